// Schema report: expected core tables, tables present, row counts of the
// core tables and how the database address is configured.
#include <sup/module.hpp>
#include <sup/py.hpp>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

// Filled while the module body at the end of the file runs; schema_status and host_engine only
// read it afterwards.
struct State {
    sup::Imported db{"app.db"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported models{"app.models"};
    sup::Imported settings{"app.settings"};
    sup::Keep module;   // this module: its attributes are read at call time
    sup::Keep counted;  // tuple of (key, model attribute name)
    // Kept for an identity test against the module's `engine` attribute, not as the engine to
    // query.
    sup::Keep engine_at_load;
};
State st;

// The host engine: `app.db.engine` as it is now, unless this module's own
// `engine` was replaced.
py::object host_engine(py::handle mod) {
    py::object own = mod.attr("engine");
    // Identity decides, not equality. With E1 at load and `app.db.engine` later rebound to E2, an
    // untouched module attribute is still E1, so E2 is returned; had the module's `engine` been
    // set to E3, E3 would win.
    if (!own.is(st.engine_at_load.get())) return own;
    return st.db.attr("engine");
}

py::object schema_status(py::handle session) {
    // Names are looked up on the module for each call, so an attribute replaced after import takes
    // effect on the next report.
    py::object mod = st.module.obj();
    py::object inspect = mod.attr("inspect");
    py::object func = mod.attr("func");
    py::object select = mod.attr("select");
    py::object expected = mod.attr("EXPECTED_TABLES");

    // 1. tables the database reports, in code-point order
    py::object inspector = inspect(host_engine(mod));
    // PySequence_List makes a new list, so the in-place sort below leaves the inspector's own
    // result untouched.
    py::object present = sup::steal(PySequence_List(inspector.attr("get_table_names")().ptr()));
    if (PyList_Sort(present.ptr()) < 0) throw py::error_already_set();

    // 2. expected tables the database lacks, in expected order
    py::list missing;
    py::object it = sup::steal(PyObject_GetIter(expected.ptr()));
    // PyIter_Next hands over a new reference, which reinterpret_steal takes ownership of. It
    // returns null both at the end and on an error, hence the PyErr_Occurred check after the loop.
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object name = py::reinterpret_steal<py::object>(raw);
        if (!sup::contains(present, name)) missing.append(name);
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    // 3. row counts, one query each, in the caller's session
    py::dict counts;
    py::object exec = session.attr("exec");
    // The tuple's order becomes the key order of `counts`. An exception from a query leaves the
    // function before the result dict is built, so the missing tables gathered above are then not
    // returned either.
    for (py::handle pair : st.counted.get()) {
        py::object key = pair[py::int_(0)];
        py::object model = mod.attr(pair[py::int_(1)]);
        // count() is given no column, so select_from is what names the table to count.
        py::object stmt = select(func.attr("count")()).attr("select_from")(model);
        py::object value = exec(stmt).attr("one")();
        counts[key] = sup::int_or_zero(value);
    }

    // 4. address mode; the address itself is not reported
    py::object url = mod.attr("settings").attr("DATABASE_URL");
    // An address of blanks only strips to length 0 and counts as not set. PyUnicode_GET_LENGTH
    // does no type check and needs a real str; the stripped temporary lives until the end of this
    // expression.
    bool direct = PyUnicode_GET_LENGTH(sup::strip(sup::str_or_empty(url)).ptr()) > 0;

    // `ok` depends on missing names alone: tables beyond the expected ones appear in
    // `tables_present` but do not make it false.
    return py::dict("ok"_a = PyList_GET_SIZE(missing.ptr()) == 0, "schema_target"_a = mod.attr("SCHEMA_TARGET"),
                    "database_url_mode"_a = direct ? "direct" : "postgres_env", "tables_present"_a = present,
                    "missing_tables"_a = missing, "counts"_a = counts);
}

}  // namespace

SUP_MODULE(tableshape, "Schema status of the clinic core tables.") {
    st.module.set(py::reinterpret_borrow<py::object>(m));
    // The saved object and the published `engine` must be the same one, or host_engine would take
    // the attribute as replaced from the start.
    st.engine_at_load.set(st.db.attr("engine"));
    m.attr("engine") = st.engine_at_load.get();

    py::object sa = st.sqlalchemy.obj();
    m.attr("inspect") = sa.attr("inspect");
    m.attr("func") = sa.attr("func");
    py::object sqlmodel = st.sqlmodel.obj();
    m.attr("Session") = sqlmodel.attr("Session");
    m.attr("select") = sqlmodel.attr("select");
    py::object models = st.models.obj();
    const char *model_names[] = {"User",    "Role",    "Patient",    "Appointment", "TreatmentPlanItem", "Invoice",
                                 "Payment", "Expense", "Attachment", "AuditLog",    "SystemSetting"};
    // Each model named in `counted` below has to be published here, because schema_status finds it
    // by attribute name on this module.
    for (const char *name : model_names) m.attr(name) = models.attr(name);
    m.attr("settings") = st.settings.attr("settings");

    // The order here is the order of `missing_tables`.
    m.attr("EXPECTED_TABLES") = py::list(py::make_tuple(
        "auditlog", "systemsetting", "rolepermission", "userrole", "role", "user", "patient", "attachment",
        "appointment", "toothentry", "treatmentplanitem", "priceitem", "invoice", "invoiceitem", "payment", "expense"));
    m.attr("SCHEMA_TARGET") = "v11_71";
    st.counted.set(py::make_tuple(
        py::make_tuple("users", "User"), py::make_tuple("roles", "Role"), py::make_tuple("patients", "Patient"),
        py::make_tuple("appointments", "Appointment"), py::make_tuple("treatment_items", "TreatmentPlanItem"),
        py::make_tuple("invoices", "Invoice"), py::make_tuple("payments", "Payment"),
        py::make_tuple("expenses", "Expense"), py::make_tuple("attachments", "Attachment"),
        py::make_tuple("audit_log", "AuditLog"), py::make_tuple("system_settings", "SystemSetting")));

    sup::def(m, "schema_status(session)", &schema_status,
             "Reports whether the clinic's core tables exist, for the status page. Returns a dict:\n"
             "`ok` (no expected table missing), `schema_target`, `database_url_mode` ('direct' when\n"
             "DATABASE_URL is set, else 'postgres_env'), `tables_present` (sorted), `missing_tables`\n"
             "and `counts` (rows of users, roles, patients, appointments, treatment items, invoices,\n"
             "payments, expenses, attachments, audit log and system settings).\n"
             "Raises the database's own errors (a missing counted table among them) unchanged.");
}
