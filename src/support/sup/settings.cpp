/*
 * Reads settings rows through the session as text or as a flag. The flag reader goes through the
 * text reader, so the caller's NULL rule decides both.
 */
#include "sup/settings.hpp"

#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

namespace sup {

namespace {
Name n_get{"get"}, n_value{"value"};
}  // namespace

py::object setting_row(py::handle session, py::handle model, py::handle key) {
    return session.attr(n_get.get())(model, key);
}

py::str setting_text(py::handle session, py::handle model, py::handle key, py::handle dflt, NullValue rule) {
    py::object row = setting_row(session, model, key);
    // Without a row the rule plays no part.
    if (row.is_none()) return to_str(dflt);
    switch (rule) {
    case NullValue::as_str:
        return to_str(sup::getattr(row, n_value));
    case NullValue::as_empty:
        return str_none_as_empty(sup::getattr(row, n_value));
    case NullValue::as_default: {
        // An empty string is falsy and gives way to the default, as None does.
        py::object value = getattr_or(row, n_value, dflt);
        return to_str(truthy(value) ? value : py::reinterpret_borrow<py::object>(dflt));
    }
    }
    raise_value_error("unknown NULL-value rule");
}

bool is_truth_word(py::handle text, std::initializer_list<const char *> extra) {
    // " Yes " becomes "yes" and counts as true.
    py::str word = lower(strip(text));
    for (const char *w : {"1", "true", "yes", "on"})
        if (str_eq(word, w)) return true;
    for (const char *w : extra)
        if (str_eq(word, w)) return true;
    return false;
}

bool setting_bool(py::handle session, py::handle model, py::handle key, bool dflt, NullValue rule) {
    // The default travels as "1" or "0" and is parsed like stored text. A NULL value yields it
    // only under as_default; "None" and "" read as false.
    return is_truth_word(setting_text(session, model, key, py::str(dflt ? "1" : "0"), rule));
}

}  // namespace sup
