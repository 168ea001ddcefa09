// Inventory purchasing: suppliers, purchase orders and their statuses, and
// the receipt of ordered goods into stock, once per receipt request.
#include "internal.hpp"

namespace purchasing {

sup::Globals G;

py::object domain_error(const char *message, int status, const char *code) {
    return G("InventoryDomainError")(message, status, code);
}

void refuse(const char *message, int status, const char *code) {
    sup::raise_instance(domain_error(message, status, code));
}

void refuse_after_rollback(py::handle session, const char *message, int status, const char *code) {
    session.attr("rollback")();
    refuse(message, status, code);
}

py::object clean(py::handle value) { return G("_clean")(value); }

py::object select(py::handle model) { return G("select")(model); }

py::object actor_id(py::handle actor) { return sup::getattr(actor, "id"); }

}  // namespace purchasing

using namespace purchasing;

namespace purchasing {
State st;
}  // namespace purchasing

SUP_MODULE(purchasing, "Inventory suppliers, purchase orders and their receipt into stock.") {
    G.bind(m);

    m.attr("uuid") = st.uuid.obj();
    sup::bind_names(m, st.datetime, "date");
    sup::bind_names(m, st.sqlmodel, "Session select");
    sup::bind_names(m, st.exc, "IntegrityError");
    sup::bind_names(m, st.clockkit, "utc_now_naive");
    sup::bind_names(m, st.gatekit, "audit");
    sup::bind_names(m, st.service,
                    "InventoryDomainError _clean _enabled_or_raise _pg_xact_lock _variant_material_or_raise "
                    "_warehouse_or_raise post_movement");
    sup::bind_names(m, st.access, "InventoryAccessScope assert_warehouse_access");
    sup::bind_names(m, st.schemas,
                    "MovementCreate MovementLineInput PurchaseOrderCreate PurchaseOrderReceive PurchaseOrderStatusUpdate "
                    "SupplierCreate SupplierUpdate");
    sup::bind_names(m, st.app_inventory_models,
                    "InventoryBatch InventoryMaterial MaterialVariant PurchaseOrder PurchaseOrderLine "
                    "PurchaseOrderReceipt PurchaseOrderReceiptLine Supplier Warehouse");
    sup::bind_names(m, st.app_models, "Expense User");

    sup::def(m, "_supplier_payload(row)", &supplier_payload);
    sup::def(m, "list_suppliers(session, *, include_inactive=False)", &list_suppliers);
    sup::def(m, "create_supplier(session, payload)", &create_supplier);
    sup::def(m, "update_supplier(session, supplier_id, payload)", &update_supplier);

    sup::def(m, "_order_no()", &order_no);
    sup::def(m, "_order_line_payload(session, line)", &order_line_payload);
    sup::def(m, "_receipt_payload(session, row)", &receipt_payload);
    sup::def(m, "_order_payload(session, row, *, include_receipts=True)", &order_payload);

    sup::def(m, "list_purchase_orders(session, *, scope, status=None, limit=100)", &list_purchase_orders);
    sup::def(m, "get_purchase_order(session, order_id, *, scope)", &get_purchase_order);
    sup::def(m, "create_purchase_order(session, payload, actor, *, scope)", &create_purchase_order);
    sup::def(m, "update_purchase_order_status(session, order_id, payload, actor, *, scope)",
             &update_purchase_order_status);

    sup::def(m, "receive_purchase_order(session, order_id, payload, actor, *, scope, allow_financial_posting)",
             &receive_purchase_order);
    sup::def(m, "_receipt_request_hash(order_id, payload)", &receipt_request_hash);
    sup::def(m, "_post_receipt_expense(session, *, receipt_uid, total_amount, warehouse, actor, order)",
             &post_receipt_expense);
}
