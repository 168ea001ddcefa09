#include "sup/idsequence.hpp"

namespace sup {

bool is_text_like(py::handle value) {
    PyObject *p = value.ptr();
    return PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p);
}

void refuse_text_ids(py::handle value, const char *param) {
    if (!is_text_like(value)) return;
    PyErr_Format(PyExc_TypeError, "%s must be a sequence of ids, not %.200s", param, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace sup
