// Purchase order numbers and the documents of orders, their lines, their
// receipts and the receipt lines. Numbers are floats, never rounded; missing
// related rows show as empty text, "unit", false or null.
#include "internal.hpp"

namespace purchasing {

namespace {

// The default stands in for a missing row only. A row that exists but holds None in the attribute
// gives None, not the default.
py::object attr_if(py::handle row, const char *name, py::object dflt) {
    return row.is_none() ? dflt : sup::getattr(row, name);
}

// A null or zero id gives None without a lookup, and an id without a row gives None from the
// session. attr_if treats both alike, so the payloads need no further test.
py::object by_id_if_set(py::handle session, const char *model, py::handle id) {
    return sup::truthy(id) ? session.attr("get")(G(model), sup::to_int(id)) : py::object(py::none());
}

}  // namespace

// A day of 5 March 2024 and a hex text starting "9f3a1c" give "PO-20240305-9F3A1C". The tail is
// random and not a sequence, so numbers of one day do not sort by creation; six hex digits allow
// 16,777,216 values a day.
py::object order_no() {
    // date.today() is the server's local date, so the day changes at local midnight and not at
    // midnight UTC.
    py::str day = G("date").attr("today")().attr("strftime")("%Y%m%d");
    py::str hex = G("uuid").attr("uuid4")().attr("hex");
    // PyUnicode_Substring returns a new reference, which is why the result is stolen and not
    // borrowed.
    py::str six = sup::upper(py::reinterpret_steal<py::str>(sup::check(PyUnicode_Substring(hex.ptr(), 0, 6))));
    return py::str("PO-{}-{}").format(day, six);
}

// Goes from the line to its variant and from there to the material. The line must have a
// variant_id that reads as an integer; the variant or material row itself may be missing.
py::object order_line_payload(py::handle session, py::handle line) {
    py::object variant = session.attr("get")(G("MaterialVariant"), sup::to_int(sup::getattr(line, "variant_id")));
    // Without a variant there is no material id to follow, so both count as missing and the
    // material's fields take their defaults.
    py::object material = variant.is_none() ? py::object(py::none())
                                            : session.attr("get")(G("InventoryMaterial"),
                                                                  sup::to_int(sup::getattr(variant, "material_id")));
    double ordered = sup::float_none_as_zero(sup::getattr(line, "ordered_quantity"));
    double received = sup::float_none_as_zero(sup::getattr(line, "received_quantity"));
    // The remaining quantity does not go below zero: 10 ordered and 4 received leave 6, while 10
    // ordered and 12 received leave 0. The received quantity is still shown as 12.
    return py::dict("id"_a = sup::getattr(line, "id"), "variant_id"_a = sup::getattr(line, "variant_id"),
                    "material_name"_a = attr_if(material, "name", py::str("")),
                    "variant_name"_a = attr_if(variant, "name", py::str("")),
                    "sku"_a = attr_if(material, "sku", py::str("")),
                    "unit"_a = attr_if(material, "base_unit", py::str("unit")),
                    "tracks_expiry"_a = py::bool_(!material.is_none() && sup::truthy(sup::getattr(material, "tracks_expiry"))),
                    "ordered_quantity"_a = ordered, "received_quantity"_a = received,
                    "remaining_quantity"_a = ordered - received > 0.0 ? ordered - received : 0.0,
                    "unit_cost"_a = sup::float_none_as_zero(sup::getattr(line, "unit_cost")));
}

py::object receipt_payload(py::handle session, py::handle row) {
    py::object L = G("PurchaseOrderReceiptLine");
    // Sorting by id gives the lines the same order on each read, which the database does not
    // promise without it.
    py::object stmt = sup::where(select(L), {sup::sql_eq(sup::getattr(L, "receipt_id"), sup::to_int(sup::getattr(row, "id")))})
                          .attr("order_by")(sup::getattr(L, "id"));
    py::list lines;
    for (py::handle line : sup::all(session, stmt)) {
        lines.append(py::dict("id"_a = sup::getattr(line, "id"),
                              "purchase_order_line_id"_a = sup::getattr(line, "purchase_order_line_id"),
                              "variant_id"_a = sup::getattr(line, "variant_id"),
                              "quantity"_a = sup::float_none_as_zero(sup::getattr(line, "quantity")),
                              "unit_cost"_a = sup::float_none_as_zero(sup::getattr(line, "unit_cost")),
                              "batch_no"_a = sup::getattr(line, "batch_no"), "expiry_date"_a = sup::getattr(line, "expiry_date")));
    }
    return py::dict("id"_a = sup::getattr(row, "id"), "receipt_uid"_a = sup::getattr(row, "receipt_uid"),
                    "idempotency_key"_a = sup::getattr(row, "idempotency_key"),
                    "purchase_order_id"_a = sup::getattr(row, "purchase_order_id"),
                    "destination_warehouse_id"_a = sup::getattr(row, "destination_warehouse_id"),
                    "movement_id"_a = sup::getattr(row, "movement_id"), "expense_id"_a = sup::getattr(row, "expense_id"),
                    "total_amount"_a = sup::float_none_as_zero(sup::getattr(row, "total_amount")),
                    "note"_a = sup::getattr(row, "note"), "created_by_user_id"_a = sup::getattr(row, "created_by_user_id"),
                    "created_at"_a = sup::iso_datetime_or_none(sup::getattr(row, "created_at")), "lines"_a = lines);
}

// Supplier and warehouse are optional, but the order needs an id that reads as an integer, since
// lines and receipts are selected by it. The order must therefore be stored before it is shown.
py::object order_payload(py::handle session, py::handle row, py::handle include_receipts) {
    py::object supplier = by_id_if_set(session, "Supplier", sup::getattr(row, "supplier_id"));
    py::object warehouse = by_id_if_set(session, "Warehouse", sup::getattr(row, "destination_warehouse_id"));
    py::object order_id = sup::to_int(sup::getattr(row, "id"));

    py::object L = G("PurchaseOrderLine");
    // Looked up by its module name and not called directly, so a replacement set on the module is
    // used here too. The receipts below do the same.
    py::object line_doc = G("_order_line_payload");
    py::list lines;
    for (py::handle line : sup::all(session, sup::where(select(L), {sup::sql_eq(sup::getattr(L, "purchase_order_id"), order_id)})
                                                 .attr("order_by")(sup::getattr(L, "id"))))
        lines.append(line_doc(session, line));

    // The list is in the result in either case. An empty one can mean that the order has no
    // receipts or that they were not asked for.
    py::list receipts;
    if (sup::truthy(include_receipts)) {
        py::object R = G("PurchaseOrderReceipt");
        // Newest receipts come first. Where two share a created_at, the higher id comes first, so
        // the order stays fixed.
        py::object stmt = sup::where(select(R), {sup::sql_eq(sup::getattr(R, "purchase_order_id"), order_id)})
                              .attr("order_by")(sup::getattr(R, "created_at").attr("desc")(), sup::getattr(R, "id").attr("desc")());
        py::object receipt_doc = G("_receipt_payload");
        // Each receipt runs a query of its own for its lines, so the cost grows with the number of
        // receipts; leaving them out avoids all of it.
        for (py::handle receipt : sup::all(session, stmt)) receipts.append(receipt_doc(session, receipt));
    }

    // Without a warehouse its name is empty text but its branch code is null, so a reader has to
    // allow for both forms.
    return py::dict("id"_a = sup::getattr(row, "id"), "order_no"_a = sup::getattr(row, "order_no"),
                    "supplier_id"_a = sup::getattr(row, "supplier_id"), "supplier_name"_a = attr_if(supplier, "name", py::str("")),
                    "destination_warehouse_id"_a = sup::getattr(row, "destination_warehouse_id"),
                    "destination_warehouse_name"_a = attr_if(warehouse, "name", py::str("")),
                    "destination_branch_code"_a = attr_if(warehouse, "branch_code", py::none()),
                    "status"_a = sup::getattr(row, "status"), "notes"_a = sup::getattr(row, "notes"),
                    "created_by_user_id"_a = sup::getattr(row, "created_by_user_id"),
                    "created_at"_a = sup::iso_datetime_or_none(sup::getattr(row, "created_at")),
                    "updated_at"_a = sup::iso_datetime_or_none(sup::getattr(row, "updated_at")), "lines"_a = lines,
                    "receipts"_a = receipts);
}

}  // namespace purchasing
