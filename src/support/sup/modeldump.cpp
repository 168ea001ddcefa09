/*
 * Turns a model row into a dict by the first route that fits: model_dump, then the class's
 * __fields__, then the instance's own attribute dict. The middle route copies simple values
 * directly and leaves the row to the model's encoder once one value is not simple.
 */
#include "sup/modeldump.hpp"

#include "sup/errors.hpp"
#include "sup/json.hpp"
#include "sup/text.hpp"

#include <datetime.h>

namespace sup {

namespace {

// The date checks below read through this pointer, which each source file has to import for itself
// before using them.
bool datetime_api_ready() {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    return true;
}

// The value as the model layer's JSON encoding gives it, or a null handle
// when the value needs the layer's own encoder.
py::object plain_json_value(py::handle v) {
    PyObject *p = v.ptr();
    // Exact type checks keep subclasses, such as an enum deriving from str or int, out of this
    // shortcut, so they go to the model's encoder.
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_CheckExact(p))
        return py::reinterpret_borrow<py::object>(v);
    if (PyDateTime_Check(p) || PyDate_Check(p) || PyTime_Check(p)) return v.attr("isoformat")();
    return py::object();
}

}  // namespace

py::dict json_mode_dump(py::handle record) {
    // Runs once; if the import throws, the static stays uninitialised and the next call tries
    // again.
    static bool ready = datetime_api_ready();
    (void)ready;
    if (PyObject_HasAttrString(record.ptr(), "model_dump")) {
        using namespace pybind11::literals;
        return py::dict(record.attr("model_dump")("mode"_a = "json"));
    }
    PyObject *fields = PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(record.ptr())), "__fields__");
    if (fields) {
        py::object names = py::reinterpret_steal<py::object>(fields);
        py::dict out;
        for (py::handle name : names) {
            py::object value = py::reinterpret_steal<py::object>(
                check(PyObject_GetAttr(record.ptr(), name.ptr())));
            py::object plain = plain_json_value(value);
            // The fields gathered so far are dropped, so a row comes wholly from one route and not
            // from a mix.
            if (!plain) return py::dict(json_loads(record.attr("json")()));
            out[name] = plain;
        }
        return out;
    }
    // The failed __fields__ lookup left a Python error set, which must be cleared before further
    // calls.
    PyErr_Clear();
    py::dict out;
    py::object attrs = steal(PyObject_GenericGetDict(record.ptr(), nullptr));
    for (auto item : py::reinterpret_borrow<py::dict>(attrs)) {
        // Skips private entries such as SQLAlchemy's _sa_instance_state.
        if (startswith(item.first, py::str("_"))) continue;
        out[item.first] = item.second;
    }
    return out;
}

}  // namespace sup
