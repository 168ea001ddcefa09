// Purchase order numbers and the documents of orders, their lines, their
// receipts and the receipt lines. Numbers are floats, never rounded; missing
// related rows show as empty text, "unit", false or null.
#include "internal.hpp"

namespace purchasing {

namespace {

py::object attr_if(py::handle row, const char *name, py::object dflt) {
    return row.is_none() ? dflt : sup::getattr(row, name);
}

py::object by_id_if_set(py::handle session, const char *model, py::handle id) {
    return sup::truthy(id) ? session.attr("get")(G(model), sup::to_int(id)) : py::object(py::none());
}

}  // namespace

py::object order_no() {
    py::str day = G("date").attr("today")().attr("strftime")("%Y%m%d");
    py::str hex = G("uuid").attr("uuid4")().attr("hex");
    py::str six = sup::upper(py::reinterpret_steal<py::str>(sup::check(PyUnicode_Substring(hex.ptr(), 0, 6))));
    return py::str("PO-{}-{}").format(day, six);
}

py::object order_line_payload(py::handle session, py::handle line) {
    py::object variant = session.attr("get")(G("MaterialVariant"), sup::to_int(sup::getattr(line, "variant_id")));
    py::object material = variant.is_none() ? py::object(py::none())
                                            : session.attr("get")(G("InventoryMaterial"),
                                                                  sup::to_int(sup::getattr(variant, "material_id")));
    double ordered = sup::float_none_as_zero(sup::getattr(line, "ordered_quantity"));
    double received = sup::float_none_as_zero(sup::getattr(line, "received_quantity"));
    py::dict doc;
    doc["id"] = sup::getattr(line, "id");
    doc["variant_id"] = sup::getattr(line, "variant_id");
    doc["material_name"] = attr_if(material, "name", py::str(""));
    doc["variant_name"] = attr_if(variant, "name", py::str(""));
    doc["sku"] = attr_if(material, "sku", py::str(""));
    doc["unit"] = attr_if(material, "base_unit", py::str("unit"));
    doc["tracks_expiry"] = py::bool_(!material.is_none() && sup::truthy(sup::getattr(material, "tracks_expiry")));
    doc["ordered_quantity"] = ordered;
    doc["received_quantity"] = received;
    doc["remaining_quantity"] = ordered - received > 0.0 ? ordered - received : 0.0;
    doc["unit_cost"] = sup::float_none_as_zero(sup::getattr(line, "unit_cost"));
    return doc;
}

py::object receipt_payload(py::handle session, py::handle row) {
    py::object L = G("PurchaseOrderReceiptLine");
    py::object stmt = sup::where(select(L), {sup::sql_eq(sup::getattr(L, "receipt_id"), sup::to_int(sup::getattr(row, "id")))})
                          .attr("order_by")(sup::getattr(L, "id"));
    py::list lines;
    for (py::handle line : sup::all(session, stmt)) {
        py::dict doc;
        doc["id"] = sup::getattr(line, "id");
        doc["purchase_order_line_id"] = sup::getattr(line, "purchase_order_line_id");
        doc["variant_id"] = sup::getattr(line, "variant_id");
        doc["quantity"] = sup::float_none_as_zero(sup::getattr(line, "quantity"));
        doc["unit_cost"] = sup::float_none_as_zero(sup::getattr(line, "unit_cost"));
        doc["batch_no"] = sup::getattr(line, "batch_no");
        doc["expiry_date"] = sup::getattr(line, "expiry_date");
        lines.append(doc);
    }
    py::dict doc;
    for (const char *key : {"id", "receipt_uid", "idempotency_key", "purchase_order_id", "destination_warehouse_id",
                            "movement_id", "expense_id"})
        doc[key] = sup::getattr(row, key);
    doc["total_amount"] = sup::float_none_as_zero(sup::getattr(row, "total_amount"));
    doc["note"] = sup::getattr(row, "note");
    doc["created_by_user_id"] = sup::getattr(row, "created_by_user_id");
    doc["created_at"] = sup::iso_datetime_or_none(sup::getattr(row, "created_at"));
    doc["lines"] = lines;
    return doc;
}

py::object order_payload(py::handle session, py::handle row, py::handle include_receipts) {
    py::object supplier = by_id_if_set(session, "Supplier", sup::getattr(row, "supplier_id"));
    py::object warehouse = by_id_if_set(session, "Warehouse", sup::getattr(row, "destination_warehouse_id"));
    py::object order_id = sup::to_int(sup::getattr(row, "id"));

    py::object L = G("PurchaseOrderLine");
    py::object line_doc = G("_order_line_payload");
    py::list lines;
    for (py::handle line : sup::all(session, sup::where(select(L), {sup::sql_eq(sup::getattr(L, "purchase_order_id"), order_id)})
                                                 .attr("order_by")(sup::getattr(L, "id"))))
        lines.append(line_doc(session, line));

    py::list receipts;
    if (sup::truthy(include_receipts)) {
        py::object R = G("PurchaseOrderReceipt");
        py::object stmt = sup::where(select(R), {sup::sql_eq(sup::getattr(R, "purchase_order_id"), order_id)})
                              .attr("order_by")(sup::getattr(R, "created_at").attr("desc")(), sup::getattr(R, "id").attr("desc")());
        py::object receipt_doc = G("_receipt_payload");
        for (py::handle receipt : sup::all(session, stmt)) receipts.append(receipt_doc(session, receipt));
    }

    py::dict doc;
    doc["id"] = sup::getattr(row, "id");
    doc["order_no"] = sup::getattr(row, "order_no");
    doc["supplier_id"] = sup::getattr(row, "supplier_id");
    doc["supplier_name"] = attr_if(supplier, "name", py::str(""));
    doc["destination_warehouse_id"] = sup::getattr(row, "destination_warehouse_id");
    doc["destination_warehouse_name"] = attr_if(warehouse, "name", py::str(""));
    doc["destination_branch_code"] = attr_if(warehouse, "branch_code", py::none());
    doc["status"] = sup::getattr(row, "status");
    doc["notes"] = sup::getattr(row, "notes");
    doc["created_by_user_id"] = sup::getattr(row, "created_by_user_id");
    doc["created_at"] = sup::iso_datetime_or_none(sup::getattr(row, "created_at"));
    doc["updated_at"] = sup::iso_datetime_or_none(sup::getattr(row, "updated_at"));
    doc["lines"] = lines;
    doc["receipts"] = receipts;
    return doc;
}

}  // namespace purchasing
