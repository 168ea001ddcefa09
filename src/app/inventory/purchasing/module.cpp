// Inventory purchasing: suppliers, purchase orders and their statuses, and
// the receipt of ordered goods into stock, once per receipt request.
#include "internal.hpp"

namespace purchasing {

// The single definition behind the extern in internal.hpp. A lookup such as G("select") works once
// the module body below has bound the names.
sup::Globals G;

// Builds the exception without raising it. That lets the catch blocks in the order and receipt
// code pass it to sup::raise_from together with the database error that caused it, while refuse
// raises it straight away.
py::object domain_error(const char *message, int status, const char *code) {
    return G("InventoryDomainError")(message, status, code);
}

// Leaves the transaction as it stands. Use it where nothing has been written yet or where a
// surrounding catch block does the rollback.
void refuse(const char *message, int status, const char *code) {
    sup::raise_instance(domain_error(message, status, code));
}

// The rollback has to come first, since refuse does not return. It also ends the transaction, and
// with it the locks the transaction holds.
void refuse_after_rollback(py::handle session, const char *message, int status, const char *code) {
    session.attr("rollback")();
    refuse(message, status, code);
}

// Text that reaches a comparison, a stored column or the receipt fingerprint goes through this one
// helper, so that the same input gives the same value in each place.
py::object clean(py::handle value) { return G("_clean")(value); }

py::object select(py::handle model) { return G("select")(model); }

// Reads the attribute as it is, without converting it, for the created_by_user_id columns and the
// audit calls.
py::object actor_id(py::handle actor) { return sup::getattr(actor, "id"); }

}  // namespace purchasing

using namespace purchasing;

namespace purchasing {
// Has to be defined ahead of the module body, which reads its fields by this name.
State st;
}  // namespace purchasing

// The body binds G, then the imported names, then the functions. The functions resolve both groups
// through G when they are called, so a name missing here shows up at the first call that needs it
// and not at compile time.
SUP_MODULE(purchasing, "Inventory suppliers, purchase orders and their receipt into stock.") {
    G.bind(m);

    // The whole module is bound, not one function of it, because the receipt code calls
    // G("uuid").attr("uuid4").
    m.attr("uuid") = st.uuid.obj();
    // The class itself is bound: receiving parses expiry texts with date.fromisoformat, and the
    // expense is dated with date.today().
    sup::bind_names(m, st.datetime, "date");
    sup::bind_names(m, st.sqlmodel, "Session select");
    // The catch blocks compare a caught error with this class to tell a constraint clash, which
    // becomes a 409, from other failures, which are thrown on unchanged.
    sup::bind_names(m, st.exc, "IntegrityError");
    sup::bind_names(m, st.clockkit, "utc_now_naive");
    sup::bind_names(m, st.gatekit, "audit");
    // Adjacent string literals join into one space-separated list, so each piece but the last must
    // end with a space or two names would run together.
    sup::bind_names(m, st.service,
                    "InventoryDomainError _clean _enabled_or_raise _pg_xact_lock _variant_material_or_raise "
                    "_warehouse_or_raise post_movement");
    sup::bind_names(m, st.access, "InventoryAccessScope assert_warehouse_access");
    // MovementCreate and MovementLineInput are called as constructors when a receipt builds its
    // stock movement.
    sup::bind_names(m, st.schemas,
                    "MovementCreate MovementLineInput PurchaseOrderCreate PurchaseOrderReceive PurchaseOrderStatusUpdate "
                    "SupplierCreate SupplierUpdate");
    sup::bind_names(m, st.app_inventory_models,
                    "InventoryBatch InventoryMaterial MaterialVariant PurchaseOrder PurchaseOrderLine "
                    "PurchaseOrderReceipt PurchaseOrderReceiptLine Supplier Warehouse");
    sup::bind_names(m, st.app_models, "Expense User");

    // The helpers with a leading underscore are registered because the C++ code calls them back
    // through G by these exact names. Renaming one here breaks those calls at run time.
    sup::def(m, "_supplier_payload(row)", &supplier_payload);
    sup::def(m, "list_suppliers(session, *, include_inactive=False)", &list_suppliers,
             "Returns the suppliers as a list of dicts (id, name, phone, email, notes, is_active,\n"
             "created_at, updated_at as ISO text), by name then id; inactive ones only with\n"
             "`include_inactive`. Raises InventoryDomainError 409 'inventory_disabled' when inventory\n"
             "management is off.");
    sup::def(m, "create_supplier(session, payload)", &create_supplier,
             "Creates an active supplier from a SupplierCreate payload (texts trimmed) and commits.\n"
             "Returns its dict as list_suppliers gives it. Raises InventoryDomainError 409\n"
             "'inventory_disabled', and 409 'supplier_exists' (after a rollback) when the name is taken.");
    sup::def(m, "update_supplier(session, supplier_id, payload)", &update_supplier,
             "Updates the fields a SupplierUpdate payload sets (name, phone, email, notes, is_active)\n"
             "and commits. Returns the supplier's dict. Raises InventoryDomainError 409\n"
             "'inventory_disabled', 404 'supplier_not_found' and 409 'supplier_exists' (after a\n"
             "rollback) when the new name is taken.");

    sup::def(m, "_order_no()", &order_no);
    sup::def(m, "_order_line_payload(session, line)", &order_line_payload);
    sup::def(m, "_receipt_payload(session, row)", &receipt_payload);
    // The default of True matters inside the module: reading, creating and updating an order call
    // this without the argument and get the receipts, while the list passes False.
    sup::def(m, "_order_payload(session, row, *, include_receipts=True)", &order_payload);

    // The default limit repeats kDefaultLimit in orders.cpp, which stands in when a caller passes
    // None or 0. Keep the two equal.
    sup::def(m, "list_purchase_orders(session, *, scope, status=None, limit=100)", &list_purchase_orders,
             "Returns the purchase orders whose destination the scope may see, newest first, at most\n"
             "`limit` (1 to 300), optionally of one status, each as a dict without its receipts.\n"
             "An empty scope gives []. Raises InventoryDomainError 409 'inventory_disabled'.");
    sup::def(m, "get_purchase_order(session, order_id, *, scope)", &get_purchase_order,
             "Returns one purchase order's dict with its lines and receipts. Raises InventoryDomainError\n"
             "409 'inventory_disabled', 404 'purchase_order_not_found' and 403\n"
             "'warehouse_access_denied' when its destination is outside the scope.");
    // scope is keyword-only and has no default, so a caller cannot leave out the warehouse
    // restriction by accident.
    sup::def(m, "create_purchase_order(session, payload, actor, *, scope)", &create_purchase_order,
             "Creates a draft purchase order with its lines from a PurchaseOrderCreate payload, audits\n"
             "it and commits. Returns the order's dict. Raises InventoryDomainError 409\n"
             "'inventory_disabled'; the destination's 404 'warehouse_not_found' or 409\n"
             "'warehouse_inactive'; 403 'warehouse_access_denied'; 404 'supplier_unavailable'; a line's\n"
             "404 'variant_unavailable' or 'material_unavailable'; 400 'purchase_order_line_invalid' for\n"
             "a quantity or cost that is no finite amount; and 409 'purchase_order_conflict' (after a\n"
             "rollback) on a clash with an existing order.");
    sup::def(m, "update_purchase_order_status(session, order_id, payload, actor, *, scope)",
             &update_purchase_order_status,
             "Moves an order to 'ordered' (from draft only) or 'cancelled' (unless received or\n"
             "cancelled), under a row lock so it waits for a receipt of the same order; audits and\n"
             "commits. Returns the order's dict. Raises InventoryDomainError 409 'inventory_disabled',\n"
             "404 'purchase_order_not_found', 403 'warehouse_access_denied', 400\n"
             "'purchase_order_status_invalid' for any other status and 409\n"
             "'purchase_order_status_conflict'.");

    // allow_financial_posting has no default either: the caller must state whether this user may
    // post expenses.
    sup::def(m, "receive_purchase_order(session, order_id, payload, actor, *, scope, allow_financial_posting)",
             &receive_purchase_order,
             "Receives goods of an ordered or partly received order into its destination warehouse once\n"
             "per idempotency key: posts the receipt movement, raises the lines' received quantities,\n"
             "moves the order to partially_received or received, optionally posts the expense, audits\n"
             "and commits. Returns the receipt's dict with `idempotent_replay` (True when the key was\n"
             "already received with the same data: nothing is posted again) and `order`.\n"
             "Raises InventoryDomainError (the session rolled back): 409 'inventory_disabled'; 400\n"
             "'receipt_idempotency_key_required'; 409 'receipt_idempotency_reused' for the key with\n"
             "other data; 404 'purchase_order_not_found'; 409 'purchase_order_not_receivable'; 403\n"
             "'warehouse_access_denied'; 400 'purchase_order_line_mismatch',\n"
             "'purchase_order_receipt_quantity_invalid', 'batch_details_required' or\n"
             "'purchase_order_receipt_cost_invalid'; 409 'purchase_order_over_receipt'; 403\n"
             "'financial_posting_forbidden'; 409 'receipt_audit_incomplete' or\n"
             "'purchase_order_receipt_conflict'; and the warehouse, variant and movement refusals.");
    sup::def(m, "_receipt_request_hash(order_id, payload)", &receipt_request_hash);
    // The receipt code calls this through G with keywords, so the parameter names in this
    // signature are part of the contract between the two.
    sup::def(m, "_post_receipt_expense(session, *, receipt_uid, total_amount, warehouse, actor, order)",
             &post_receipt_expense);
}
