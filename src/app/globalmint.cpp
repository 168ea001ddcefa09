// Global identifiers of replicated rows: random (version 4) uids for new rows
// and name-based (version 5) uids that every server derives alike for an
// existing local row.
#include <sup/ids.hpp>
#include <sup/module.hpp>
#include <sup/py.hpp>


#include <cerrno>
#include <cstdint>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

// The module's load fills uuid_cls and uuid5, and deterministic_global_uid calls through both
// without testing them, so they must be set before that function can run.
struct State {
    sup::Imported uuid{"uuid"};
    sup::Keep uuid_cls;  // uuid.UUID
    sup::Keep uuid5;     // uuid.uuid5
};
State st;

py::object new_global_uid() { return py::str(sup::uuid4_text()); }

// The uid is uuid5 over the namespace and the text "table:id". Table " Patient " with row id 7
// gives "patient:7", so spelling variants of one table name lead to one uid.
py::object deterministic_global_uid(py::handle node_namespace, py::handle table_name, py::handle row_id) {
    py::object ns = sup::steal(PyObject_CallOneArg(st.uuid_cls.ptr(), sup::to_str(node_namespace).ptr()));
    py::str entity = sup::lower(sup::strip(sup::str_or_empty(table_name)));
    // The id stays a Python integer and is compared as one, so no C integer width limits it. It is
    // converted before the name is tested, so an unreadable id raises its own error even when the
    // table name is empty.
    py::object local_id = sup::to_int(row_id);
    py::object zero = py::int_(0);
    int positive = PyObject_RichCompareBool(local_id.ptr(), zero.ptr(), Py_GT);
    // The comparison gives 1, 0 or -1, and -1 means that a Python error is already set.
    if (positive < 0) throw py::error_already_set();
    if (PyUnicode_GET_LENGTH(entity.ptr()) == 0 || !positive) sup::raise_value_error("invalid_globalmint_source");
    // This text is part of every derived uid: another separator, letter case or number format
    // would give existing rows new uids.
    py::object source = sup::steal(PyUnicode_FromFormat("%U:%S", entity.ptr(), local_id.ptr()));
    py::object uid = sup::steal(PyObject_CallFunctionObjArgs(st.uuid5.ptr(), ns.ptr(), source.ptr(), nullptr));
    return sup::to_str(uid);
}

}  // namespace

SUP_MODULE(globalmint, "Global identifiers of replicated rows.") {
    py::object uuid = st.uuid.obj();
    st.uuid_cls.set(uuid.attr("UUID"));
    st.uuid5.set(uuid.attr("uuid5"));

    m.attr("V12_DISTRIBUTED_ENTITY_TABLES") = py::make_tuple(
        "patient", "attachment", "appointment", "toothentry", "diagnosisrecord", "treatmentplanitem",
        "prescription", "prescriptionitem", "prescriptionaftercareitem", "invoice", "invoiceitem", "payment",
        "expense", "labpayment", "doctorpayrolladjustment", "doctorpayrollpayment");
    // The defaults are the text "0", not false. A non-empty string is true in Python, so a reader
    // has to compare the text.
    m.attr("V12_FEATURE_FLAG_DEFAULTS") = py::dict("enterprise.v12.identity_foundation.enabled"_a = "0",
                                                   "enterprise.v12.event_schema_registry.enabled"_a = "0",
                                                   "enterprise.v12.sync_entity_registry.enabled"_a = "0",
                                                   "enterprise.v12.identity_audit.enabled"_a = "0");

    sup::def(m, "new_global_uid()", &new_global_uid,
             "Returns a new random (version 4) uid as its 36-character text, for a new replicated row.\n"
             "Raises nothing.");
    sup::def(m, "deterministic_global_uid(node_namespace, table_name, row_id)", &deterministic_global_uid,
             "Returns the name-based (version 5) uid of an existing local row as text: the same on\n"
             "every server for the same namespace uid, table name (trimmed, lowercased) and row id.\n"
             "Raises ValueError('invalid_globalmint_source') for an empty table name or a row id not\n"
             "above zero, ValueError or TypeError when the namespace is no uid text or the row id no\n"
             "integer.");
}
