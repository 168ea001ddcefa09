/*
 * Reads a setting as a JSON object and falls back to a new empty dict for blank text, text that
 * does not parse, or another JSON value such as [1].
 */
#include "sup/jsonsetting.hpp"

#include "sup/py.hpp"

namespace sup {

py::object read_json_object_setting(py::handle get_setting, py::handle session, py::handle key) {
    py::object raw = get_setting(session, key, py::str(""));
    py::str text = strip(str_or_empty(raw));
    if (PyUnicode_GetLength(text.ptr()) == 0) return py::dict();
    py::object parsed;
    // Only parsing is guarded: an error raised by get_setting reaches the caller.
    try {
        parsed = json_loads(text);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::dict();
    }
    if (!PyDict_Check(parsed.ptr())) return py::dict();
    return parsed;
}

}  // namespace sup
