// Purchase orders: listing, reading, creation as a draft and the two status
// changes a user may ask for (draft -> ordered; not yet received -> cancelled).
// Receiving moves an order on to partially_received or received.
//
// A status change reads its order with a row lock, so it waits for a receipt
// of the same order in progress and decides on the status that receipt left
// (read afresh, over a copy the session may hold from before).
#include "internal.hpp"

#include <shared/money/finiteamount.hpp>

namespace purchasing {

namespace {

// Used when the limit is None or 0. The signature in module.cpp states the same number as its
// default.
constexpr long long kDefaultLimit = 100;
// A larger limit is lowered to this without an error.
constexpr long long kMaxLimit = 300;
// receipt.cpp defines the same text for its own checks. Change both, so that a refusal names the
// warehouse alike for orders and receipts.
const char *const kScopeLabel = "Purchase-order destination";

// Nothing is returned, so a denial has to arrive as an exception. Callers simply carry on after
// this line.
void assert_access(py::handle scope, py::handle warehouse_id) {
    G("assert_warehouse_access")(scope, warehouse_id, "label"_a = kScopeLabel);
}

// Pass lock = true when the caller will decide on the order's status and change it. Without the
// lock, session.get may answer with a copy the session already holds, which is enough for display
// but could miss a status another transaction has just committed.
py::object order_or_refuse(py::handle session, py::handle order_id, bool lock) {
    py::object PO = G("PurchaseOrder");
    py::object order;
    if (lock)
        order = sup::first(session, sup::with_fresh_row_lock(sup::where(select(PO), {sup::sql_eq(sup::getattr(PO, "id"), sup::to_int(order_id))})));
    else
        order = session.attr("get")(PO, sup::to_int(order_id));
    if (order.is_none()) refuse("Purchase order not found", 404, "purchase_order_not_found");
    return order;
}

// int(limit or 100), at most 300, at least 1
py::object row_limit(py::handle limit) {
    // A limit of 0 counts as not given, so None and 0 both become 100, whereas -5 stays -5 here
    // and is raised to 1 below, and 500 comes out as 300.
    py::object n = sup::to_int(sup::truthy(limit) ? py::reinterpret_borrow<py::object>(limit) : py::int_(kDefaultLimit));
    // The value is clamped while still a Python integer, before it is put into the statement.
    if (sup::greater(n, py::int_(kMaxLimit))) n = py::int_(kMaxLimit);
    if (sup::less(n, py::int_(1))) n = py::int_(1);
    return n;
}

}  // namespace

py::object list_purchase_orders(py::handle session, py::handle scope, py::handle status, py::handle limit) {
    G("_enabled_or_raise")(session);
    py::object PO = G("PurchaseOrder");
    py::object stmt = select(PO);
    // None and an empty collection mean opposite things: None adds no warehouse filter at all,
    // while an empty collection means that no warehouse is visible.
    py::object ids = sup::getattr(scope, "warehouse_ids");
    if (!ids.is_none()) {
        // Has to stay inside the None check. Moved out, it would turn an unrestricted scope into
        // an empty answer.
        if (!sup::truthy(ids)) return py::list();
        stmt = sup::where(stmt, {sup::in_sorted(sup::getattr(PO, "destination_warehouse_id"), ids)});
    }
    // The filter is cleaned and lower-cased, so "ORDERED" finds ordered orders. A word that is no
    // status is not refused; it just matches no row with a known status.
    py::str wanted = sup::lower(clean(status));
    if (PyUnicode_GET_LENGTH(wanted.ptr())) stmt = sup::where(stmt, {sup::sql_eq(sup::getattr(PO, "status"), wanted)});
    // The id settles ties between orders with the same created_at, so the cut made by the limit
    // falls in the same place each time.
    stmt = stmt.attr("order_by")(sup::getattr(PO, "created_at").attr("desc")(), sup::getattr(PO, "id").attr("desc")())
               .attr("limit")(row_limit(limit));
    py::object document = G("_order_payload");
    py::list out;
    for (py::handle row : sup::all(session, stmt)) out.append(document(session, row, "include_receipts"_a = false));
    return out;
}

py::object get_purchase_order(py::handle session, py::handle order_id, py::handle scope) {
    G("_enabled_or_raise")(session);
    // No lock, since nothing is written. The order has to be loaded before access can be checked
    // because the warehouse is on its row, so an unknown id gives 404 before 403 can arise.
    py::object order = order_or_refuse(session, order_id, false);
    assert_access(scope, sup::getattr(order, "destination_warehouse_id"));
    return G("_order_payload")(session, order);
}

py::object create_purchase_order(py::handle session, py::handle payload, py::handle actor, py::handle scope) {
    G("_enabled_or_raise")(session);
    py::object destination = G("_warehouse_or_raise")(session, sup::getattr(payload, "destination_warehouse_id"), "Destination");
    // From here on the id comes from the warehouse row that was found, so the access check and the
    // stored order use the same integer.
    py::object destination_id = sup::to_int(sup::getattr(destination, "id"));
    assert_access(scope, destination_id);
    py::object supplier_id = sup::getattr(payload, "supplier_id");
    // An order may have no supplier, in which case the lookup is skipped.
    if (sup::truthy(supplier_id)) {
        py::object supplier = session.attr("get")(G("Supplier"), sup::to_int(supplier_id));
        // A missing supplier and an inactive one give the same answer.
        if (supplier.is_none() || !sup::truthy(sup::getattr(supplier, "is_active")))
            refuse("Supplier is unavailable", 404, "supplier_unavailable");
    }
    // The lines are walked three times, for the variants, for the amounts and for the inserts, so
    // this must be a collection that can be iterated repeatedly and not a generator.
    py::object request_lines = sup::getattr(payload, "lines");
    py::object check_variant = G("_variant_material_or_raise");
    // The result is dropped; the call is made for the refusal it raises. All lines are checked
    // before the order is added to the session.
    for (py::handle line : request_lines) check_variant(session, sup::to_int(sup::getattr(line, "variant_id")));
    // quantities, costs and the amounts they give are finite numbers
    for (py::handle line : request_lines) {
        // The product needs its own test because two finite numbers can overflow: 1e200 times
        // 1e200 is infinity in a double.
        double quantity = sup::to_double(sup::getattr(line, "ordered_quantity"));
        py::object cost = sup::getattr(line, "unit_cost");
        double unit_cost = cost.is_none() ? 0.0 : sup::to_double(cost);
        if (!money::finite_amount(quantity) || !money::finite_amount(unit_cost) || !money::finite_amount(quantity * unit_cost))
            refuse("Purchase order line quantity and unit cost must be finite numbers", 400, "purchase_order_line_invalid");
    }

    py::object order = G("PurchaseOrder")("order_no"_a = G("_order_no")(), "supplier_id"_a = supplier_id,
                                          "destination_warehouse_id"_a = destination_id, "status"_a = "draft",
                                          "notes"_a = clean(sup::getattr(payload, "notes")),
                                          "created_by_user_id"_a = actor_id(actor));
    session.attr("add")(order);
    try {
        // The flush gives the order the id that its lines and the audit entry need. It sits inside
        // the try because a clash with an existing row can surface here as well as at the commit.
        session.attr("flush")();
        py::object order_id = sup::to_int(sup::getattr(order, "id"));
        py::object Line = G("PurchaseOrderLine");
        for (py::handle line : request_lines) {
            // A missing cost is stored as 0.0, the same value the check above used for it.
            py::object cost = sup::getattr(line, "unit_cost");
            session.attr("add")(Line("purchase_order_id"_a = order_id,
                                     "variant_id"_a = sup::to_int(sup::getattr(line, "variant_id")),
                                     "ordered_quantity"_a = sup::to_double(sup::getattr(line, "ordered_quantity")),
                                     "received_quantity"_a = 0.0,
                                     "unit_cost"_a = cost.is_none() ? 0.0 : sup::to_double(cost)));
        }
        // With commit false, the audit entry joins this transaction, so the order, its lines and
        // the entry are saved together or not at all.
        G("audit")(session, actor_id(actor), "create", "inventory_purchase_order", order_id,
                   py::dict("order_no"_a = sup::getattr(order, "order_no")), "commit"_a = false);
        session.attr("commit")();
        session.attr("refresh")(order);
    } catch (py::error_already_set &e) {
        // Must come before anything else uses the session: after a failed flush SQLAlchemy refuses
        // further work until the transaction is rolled back.
        sup::roll_back_for(session, e);
        if (sup::error_matches(e, G("IntegrityError")))
            sup::raise_from(domain_error("Purchase order conflicts with an existing order", 409, "purchase_order_conflict"),
                            e.value());
        throw;
    }
    return G("_order_payload")(session, order);
}

py::object update_purchase_order_status(py::handle session, py::handle order_id, py::handle payload, py::handle actor,
                                        py::handle scope) {
    G("_enabled_or_raise")(session);
    // The lock is held until the commit below, so the status checked here cannot be changed by a
    // receipt in between.
    py::object order = order_or_refuse(session, order_id, true);
    assert_access(scope, sup::getattr(order, "destination_warehouse_id"));
    // An order with an empty status is treated as a draft. It can be ordered or cancelled, and the
    // audit entry records "draft" as the old status.
    py::object current = sup::str_or_empty(sup::getattr(order, "status"));
    if (!sup::truthy(current)) current = py::str("draft");
    // Compared exactly as sent, unlike the list filter: "Ordered" with a capital is refused with
    // 400.
    py::object requested = sup::getattr(payload, "status");
    bool to_ordered = sup::str_eq(requested, "ordered");
    bool to_cancelled = sup::str_eq(requested, "cancelled");
    if (!to_ordered && !to_cancelled)
        refuse("Purchase order status can only be set to ordered or cancelled", 400, "purchase_order_status_invalid");
    // Asking for "ordered" twice therefore gives a 409 the second time, not a silent success.
    if (to_ordered && !sup::str_eq(current, "draft"))
        refuse("Only draft orders can be marked ordered", 409, "purchase_order_status_conflict");
    // A partially received order passes this check and can be cancelled, after which its remaining
    // quantity can no longer be received.
    if (to_cancelled && (sup::str_eq(current, "received") || sup::str_eq(current, "cancelled")))
        refuse("Received or cancelled orders cannot be cancelled", 409, "purchase_order_status_conflict");

    sup::setattr(order, "status", requested);
    sup::setattr(order, "updated_at", G("utc_now_naive")());
    session.attr("add")(order);
    // "from" uses the value saved in current, because the order's own status has already been
    // overwritten by now.
    G("audit")(session, actor_id(actor), "status", "inventory_purchase_order", sup::to_int(sup::getattr(order, "id")),
               py::dict("from"_a = current, "to"_a = requested), "commit"_a = false);
    session.attr("commit")();
    session.attr("refresh")(order);
    return G("_order_payload")(session, order);
}

}  // namespace purchasing
