// File numbers of a patient: the official (clinic-wide) and the local number
// read as positive integers, the pending test, and the payload view in which
// API clients see the official number as `file_no`.
#include <sup/module.hpp>
#include <sup/py.hpp>

namespace {

namespace py = pybind11;

sup::Keep s_empty, s_file_no, s_global_file_no, s_is_archived, s_local_file_no, s_display_file_no, s_file_no_pending;

bool is_empty_text(py::handle v) {
    if (PyUnicode_CheckExact(v.ptr())) return PyUnicode_GET_LENGTH(v.ptr()) == 0;
    if (PyLong_CheckExact(v.ptr())) return false;
    int r = PyObject_RichCompareBool(v.ptr(), s_empty.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// int(v), or None when v is None or "" or the conversion fails.
py::object file_number(py::handle v) {
    if (v.is_none() || is_empty_text(v)) return py::none();
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    try {
        return sup::to_int(v);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

py::object attr_or_none(py::handle obj, const sup::Keep &name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

py::object positive_number(py::handle patient, const sup::Keep &name) {
    if (patient.is_none()) return py::none();
    py::object n = file_number(attr_or_none(patient, name));
    if (n.is_none()) return n;
    int sign = PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_GT);
    if (sign < 0) throw py::error_already_set();
    return sign ? n : py::none();
}

py::object official_patient_file_no(py::handle patient) { return positive_number(patient, s_global_file_no); }

py::object legacy_local_file_no(py::handle patient) { return positive_number(patient, s_file_no); }

py::object patient_file_number_pending(py::handle patient) {
    if (patient.is_none()) return py::bool_(false);
    if (!official_patient_file_no(patient).is_none()) return py::bool_(false);
    return py::bool_(!sup::truthy(attr_or_none(patient, s_is_archived)));
}

py::object dict_get(py::handle d, const sup::Keep &key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

void dict_set(py::handle d, const sup::Keep &key, py::handle v) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

py::object apply_official_patient_identity_payload(py::handle data) {
    py::object out;
    if (data.is_none() || !sup::truthy(data))
        out = py::dict();
    else
        out = sup::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), data.ptr()));
    py::object local = dict_get(out, s_file_no);
    py::object official = file_number(dict_get(out, s_global_file_no));
    bool pending = official.is_none() && !sup::truthy(dict_get(out, s_is_archived));
    dict_set(out, s_local_file_no, local);
    dict_set(out, s_file_no, official);
    dict_set(out, s_display_file_no, official);
    dict_set(out, s_file_no_pending, pending ? Py_True : Py_False);
    return out;
}

void intern(sup::Keep &k, const char *s) {
    k.set(py::reinterpret_steal<py::object>(sup::check(PyUnicode_InternFromString(s))));
}

}  // namespace

SUP_MODULE(chartserial, "The file-number view of a patient and its payload.") {
    s_empty.set(py::str(""));
    intern(s_file_no, "file_no");
    intern(s_global_file_no, "global_file_no");
    intern(s_is_archived, "is_archived");
    intern(s_local_file_no, "local_file_no");
    intern(s_display_file_no, "display_file_no");
    intern(s_file_no_pending, "file_no_pending");

    sup::def(m, "official_patient_file_no(patient)", &official_patient_file_no);
    sup::def(m, "legacy_local_file_no(patient)", &legacy_local_file_no);
    sup::def(m, "patient_file_number_pending(patient)", &patient_file_number_pending);
    sup::def(m, "apply_official_patient_identity_payload(data)", &apply_official_patient_identity_payload);
}
