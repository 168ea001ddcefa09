#include "sup/idsequence.hpp"

#include <cstring>

namespace sup {

namespace {

// A buffer of bytes or characters (memoryview(b"12"), array('B'), array('u'),
// mmap) iterates as character codes or characters: a text in another wrapper.
bool is_text_buffer(PyObject *p) {
    if (!PyObject_CheckBuffer(p)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(p, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return true;  // a buffer that will not say what it holds is not known to hold ids
    }
    const char *format = view.format ? view.format : "B";
    // a byte order or size prefix ("<", "=", "@" ...) does not change the kind
    while (*format && std::strchr("@=<>!", *format)) ++format;
    bool text = view.itemsize == 1 || std::strchr("cbBuw", *format) != nullptr || *format == '\0';
    PyBuffer_Release(&view);
    return text;
}

}  // namespace

bool is_text_like(py::handle value) {
    PyObject *p = value.ptr();
    return PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p) || is_text_buffer(p);
}

void refuse_text_ids(py::handle value, const char *param) {
    if (!is_text_like(value)) return;
    PyErr_Format(PyExc_TypeError, "%s must be a sequence of ids, not %.200s", param, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace sup
