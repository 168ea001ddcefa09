// Suppliers of inventory materials: listed, created and updated, never
// deleted (a supplier out of use is made inactive). Names are unique.
#include "internal.hpp"

namespace purchasing {

namespace {

// Lists suppliers and writes them through the caller's session, handing rows back as plain dicts.
// Both writers run the enabled check first, then build or load a row, pass it to the shared store
// step and only then make the payload from the refreshed row. A taken name surfaces from the
// commit, not from a lookup beforehand, and becomes a 409. The array names the text fields an
// update may change.
const char *const kSupplierTexts[] = {"name", "phone", "email", "notes"};

// A SQLAlchemy session whose flush failed refuses further work until it is rolled back, so that
// comes before the raise. The database error stays attached as the cause.
[[noreturn]] void supplier_exists(py::handle session, const py::error_already_set &e) {
    session.attr("rollback")();
    sup::raise_from(domain_error("Supplier name already exists", 409, "supplier_exists"), e.value());
}

// add, commit and refresh; an integrity error means the name is taken
void store(py::handle session, py::handle row) {
    try {
        session.attr("add")(row);
        session.attr("commit")();
        // The commit may expire the loaded attributes. Reading the row again also brings in what
        // the database filled in, such as the id, before the payload is built.
        session.attr("refresh")(row);
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, G("IntegrityError"))) throw;
        supplier_exists(session, e);
    }
}

}  // namespace

py::object supplier_payload(py::handle row) {
    return py::dict("id"_a = sup::getattr(row, "id"), "name"_a = sup::getattr(row, "name"),
                    "phone"_a = sup::getattr(row, "phone"), "email"_a = sup::getattr(row, "email"),
                    "notes"_a = sup::getattr(row, "notes"),
                    "is_active"_a = py::bool_(sup::truthy(sup::getattr(row, "is_active"))),
                    "created_at"_a = sup::iso_datetime_or_none(sup::getattr(row, "created_at")),
                    "updated_at"_a = sup::iso_datetime_or_none(sup::getattr(row, "updated_at")));
}

py::object list_suppliers(py::handle session, py::handle include_inactive) {
    G("_enabled_or_raise")(session);
    py::object S = G("Supplier");
    py::object stmt = select(S);
    // Any truthy include_inactive drops the filter, so active and inactive suppliers come back
    // together.
    if (!sup::truthy(include_inactive)) stmt = sup::where(stmt, {sup::sql_eq(sup::getattr(S, "is_active"), py::bool_(true))});
    stmt = stmt.attr("order_by")(sup::getattr(S, "name"), sup::getattr(S, "id"));
    py::object document = G("_supplier_payload");
    py::list out;
    for (py::handle row : sup::all(session, stmt)) out.append(document(row));
    return out;
}

py::object create_supplier(py::handle session, py::handle payload) {
    G("_enabled_or_raise")(session);
    py::object row = G("Supplier")("name"_a = clean(sup::getattr(payload, "name")), "phone"_a = clean(sup::getattr(payload, "phone")),
                                   "email"_a = clean(sup::getattr(payload, "email")),
                                   "notes"_a = clean(sup::getattr(payload, "notes")), "is_active"_a = true);
    store(session, row);
    return G("_supplier_payload")(row);
}

py::object update_supplier(py::handle session, py::handle supplier_id, py::handle payload) {
    G("_enabled_or_raise")(session);
    py::object row = session.attr("get")(G("Supplier"), sup::to_int(supplier_id));
    if (row.is_none()) refuse("Supplier not found", 404, "supplier_not_found");
    // Only fields the caller set are in this dict. A body with just a phone changes phone and
    // updated_at, while a field sent as null does count as sent and goes through clean.
    py::dict sent = payload.attr("dict")("exclude_unset"_a = true);
    for (const char *field : kSupplierTexts)
        if (sent.contains(field)) sup::setattr(row, field, clean(sent[field]));
    // A null sent here is falsy and so makes the supplier inactive.
    if (sent.contains("is_active")) sup::setattr(row, "is_active", py::bool_(sup::truthy(sent["is_active"])));
    sup::setattr(row, "updated_at", G("utc_now_naive")());
    store(session, row);
    return G("_supplier_payload")(row);
}

}  // namespace purchasing
