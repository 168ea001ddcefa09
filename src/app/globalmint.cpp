// Global identifiers of replicated rows: random (version 4) uids for new rows
// and name-based (version 5) uids that every server derives alike for an
// existing local row.
#include <sup/module.hpp>
#include <sup/py.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace {

namespace py = pybind11;

sup::Keep g_uuid_cls;   // uuid.UUID
sup::Keep g_uuid5;      // uuid.uuid5

void random_bytes(unsigned char *out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        got += static_cast<size_t>(r);
    }
}

py::object new_global_uid() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC variant
    static const char hex[] = "0123456789abcdef";
    char text[36];
    int k = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[k++] = '-';
        text[k++] = hex[b[i] >> 4];
        text[k++] = hex[b[i] & 0x0F];
    }
    return sup::steal(PyUnicode_FromStringAndSize(text, 36));
}

py::object deterministic_global_uid(py::handle node_namespace, py::handle table_name, py::handle row_id) {
    py::object ns = sup::steal(PyObject_CallOneArg(g_uuid_cls.ptr(), sup::to_str(node_namespace).ptr()));
    py::str entity = sup::lower(sup::strip(sup::str_or_empty(table_name)));
    py::object local_id = sup::to_int(row_id);
    py::object zero = py::int_(0);
    int positive = PyObject_RichCompareBool(local_id.ptr(), zero.ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (PyUnicode_GET_LENGTH(entity.ptr()) == 0 || !positive) sup::raise_value_error("invalid_globalmint_source");
    py::object source = sup::steal(PyUnicode_FromFormat("%U:%S", entity.ptr(), local_id.ptr()));
    py::object uid = sup::steal(PyObject_CallFunctionObjArgs(g_uuid5.ptr(), ns.ptr(), source.ptr(), nullptr));
    return sup::to_str(uid);
}

}  // namespace

SUP_MODULE(globalmint, "Global identifiers of replicated rows.") {
    py::object uuid = sup::import("uuid");
    g_uuid_cls.set(uuid.attr("UUID"));
    g_uuid5.set(uuid.attr("uuid5"));

    m.attr("V12_DISTRIBUTED_ENTITY_TABLES") = py::make_tuple(
        "patient", "attachment", "appointment", "toothentry", "diagnosisrecord", "treatmentplanitem",
        "prescription", "prescriptionitem", "prescriptionaftercareitem", "invoice", "invoiceitem", "payment",
        "expense", "labpayment", "doctorpayrolladjustment", "doctorpayrollpayment");
    py::dict flags;
    flags["enterprise.v12.identity_foundation.enabled"] = "0";
    flags["enterprise.v12.event_schema_registry.enabled"] = "0";
    flags["enterprise.v12.sync_entity_registry.enabled"] = "0";
    flags["enterprise.v12.identity_audit.enabled"] = "0";
    m.attr("V12_FEATURE_FLAG_DEFAULTS") = flags;

    sup::def(m, "new_global_uid()", &new_global_uid);
    sup::def(m, "deterministic_global_uid(node_namespace, table_name, row_id)", &deterministic_global_uid);
}
