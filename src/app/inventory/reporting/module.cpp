// Inventory reports over the warehouses a caller's access scope lets it see:
// the central dashboard and the keyed reports of one envelope. Reads only.
#include "internal.hpp"

namespace reporting {

// Holds the helpers the report sources share and sets up the Python module. At load, the globals
// object is bound to the module, imported names and REPORT_KEYS are put on it, and the report
// functions are registered. The reports then fetch models, services and each other by name through
// those globals, so a name missing here fails when a report runs, not when the code is built.
sup::Globals G;

py::object select(py::handle what) { return G("select")(what); }

py::object scope_ids(py::handle scope) { return sup::getattr(scope, "warehouse_ids"); }

py::object warehouse_filter(py::handle scope) {
    py::object ids = scope_ids(scope);
    // None has to stay None, since callers read it as "no restriction"; an empty set would mean
    // the opposite.
    if (ids.is_none()) return ids;
    return sup::steal(PySet_New(ids.ptr()));
}

// None gives false, an empty collection true, and {3} false.
bool sees_nothing(py::handle ids) { return !ids.is_none() && !sup::truthy(ids); }

// Reads the whole table without a filter. Later code reads the columns by attribute, so a caller
// must name each one it needs, such as material_id for the step from variant to material.
py::dict rows_by_id(py::handle session, const char *model, std::initializer_list<const char *> columns) {
    py::object M = G(model);
    py::tuple what(columns.size() + 1);
    what[0] = sup::getattr(M, "id");
    size_t i = 1;
    for (const char *name : columns) what[i++] = sup::getattr(M, name);
    // The tuple becomes the positional arguments, as in select(M.id, M.name). The id is always
    // first, which is why the loop below takes its key from position 0.
    py::object stmt = sup::steal(PyObject_Call(G("select").ptr(), what.ptr(), nullptr));
    py::dict out;
    for (py::handle row : session.attr("execute")(stmt)) out[sup::to_int(row[py::int_(0)])] = row;
    return out;
}

// A null id becomes key 0 and normally finds nothing, so callers can pass optional ids straight in
// and get None back.
py::object lookup(py::handle table, py::handle id) {
    py::object key = sup::int_or_zero(id);
    // Returns a borrowed reference, hence the borrow below. Null means either a missing key or an
    // error, and only the error check separates the two.
    PyObject *hit = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

py::object name_or_empty(py::handle row) { return row.is_none() ? py::object(py::str("")) : sup::getattr(row, "name"); }

}  // namespace reporting

using namespace reporting;

namespace reporting {
State st;
}  // namespace reporting

SUP_MODULE(reporting, "Inventory dashboard and keyed inventory reports.") {
    // Functions registered below are reached through G as well: G("_stock_report") finds the entry
    // defined further down.
    G.bind(m);

    sup::bind_names(m, st.sqlmodel, "Session select");
    sup::bind_names(m, st.sqlalchemy, "func");
    sup::bind_names(m, st.clockkit, "utc_now_naive");
    sup::bind_names(m, st.service,
                    "InventoryDomainError _enabled_or_raise inventory_overview list_batches list_movements list_stocks");
    sup::bind_names(m, st.access, "InventoryAccessScope");
    sup::bind_names(m, st.models,
                    "BranchLearningState InventoryBatch InventoryMaterial InventoryMovement InventoryMovementLine "
                    "MaterialVariant ProcedureConsumptionProfile PurchaseOrder StockAdjustment "
                    "TreatmentInventoryConsumption Warehouse");

    // Must agree with the key tests in rows_for: a key missing here is answered with 404 even if a
    // builder for it exists.
    py::set keys;
    for (const char *key : {"stock_by_warehouse", "movements", "expiry", "count_variance", "consumption", "learning",
                            "waste", "transfers", "inventory_value"})
        keys.add(key);
    m.attr("REPORT_KEYS") = keys;

    sup::def(m, "_visible_warehouses(session, scope)", &visible_warehouses);
    sup::def(m, "_stock_report(session, scope)", &stock_report);
    sup::def(m, "_variant_costs(session, scope)", &variant_costs);
    sup::def(m, "central_dashboard(session, *, scope)", &central_dashboard,
             "Returns the inventory overview of the warehouses the scope may see, extended with\n"
             "`estimated_inventory_value` (stock quantity times unit cost, rounded to 2 places),\n"
             "`open_purchase_orders`, `branches` (one row per branch code, sorted: warehouses, stock\n"
             "and low-stock positions, expiring and expired batches, estimated value), `scope` and\n"
             "`generated_at`. Raises InventoryDomainError 409 'inventory_disabled'.");
    sup::def(m, "_count_variance_report(session, scope)", &count_variance_report);
    sup::def(m, "_consumption_report(session, scope)", &consumption_report);
    sup::def(m, "_learning_report(session, scope)", &learning_report);
    // The default None lists all movement types.
    sup::def(m, "_movement_report(session, scope, movement_type=None)", &movement_report);
    sup::def(m, "inventory_report(session, report_key, *, scope)", &inventory_report,
             "Returns one named report over the warehouses the scope may see as a dict: report (the\n"
             "key, trimmed and lowercased), rows, row_count, generated_at and scope. The keys are\n"
             "REPORT_KEYS. Raises InventoryDomainError 409 'inventory_disabled' and 404\n"
             "'inventory_report_not_found' for any other key.");
}
