/*
 * Reads a setting's text through the caller's getter and parses it, giving an empty dict unless
 * the result is a dict.
 */
#include "shared/dashboard/jsonsetting.hpp"

#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/json.hpp"
#include "sup/text.hpp"

namespace dashboard {

py::object read_json_object_setting(py::handle get_setting, py::handle session, py::handle key) {
    py::object raw = get_setting(session, key, py::str(""));
    py::str text = sup::strip(sup::str_or_empty(raw));
    if (PyUnicode_GetLength(text.ptr()) == 0) return py::dict();
    py::object parsed;
    try {
        parsed = sup::json_loads(text);
    } catch (py::error_already_set &e) {
        // Only an ordinary parse error counts as bad text; others go on to the caller.
        if (!sup::is_ordinary(e)) throw;
        return py::dict();
    }
    if (!PyDict_Check(parsed.ptr())) return py::dict();
    return parsed;
}

}  // namespace dashboard
