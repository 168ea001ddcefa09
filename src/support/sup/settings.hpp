// The host's key/value settings rows (a model with `key`, `value` and
// `updated_at`, keyed by `key`): typed readers and the write.
//
//     py::str mode = sup::setting_text(session, SystemSetting, key, py::str(""), sup::NullValue::as_empty);
//     bool on = sup::setting_bool(session, SystemSetting, key, true, sup::NullValue::as_default);
//
// A row whose value is NULL reads differently per module, so the rule is
// always named by the caller.
#pragma once

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/truth.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace sup {

namespace py = pybind11;

enum class NullValue {
    as_str,      // str(row.value): a NULL value reads "None"
    as_empty,    // "" if row.value is None else str(row.value)
    as_default,  // str(getattr(row, "value", default) or default): NULL and "" read as the default
};

// session.get(model, key): the identity map first, then the database.
py::object setting_row(py::handle session, py::handle model, py::handle key);
// The setting's text: str(dflt) without a row, else the row's value by `rule`.
py::str setting_text(py::handle session, py::handle model, py::handle key, py::handle dflt, NullValue rule);

// text.strip().lower() in ("1", "true", "yes", "on") plus any `extra` words
// (given lower-case).
bool is_truth_word(py::handle text, std::initializer_list<const char *> extra = {});
// is_truth_word(setting_text(session, model, key, "1" if dflt else "0", rule))
bool setting_bool(py::handle session, py::handle model, py::handle key, bool dflt, NullValue rule);

// Writes `value` into `row`, the settings row of `key` already read by the
// caller: an existing row gets the value and updated_at = now(); a missing
// one (None) is made as model(key=key, value=value). The row is added to the
// session and returned.
template <class Now>
py::object store_setting(py::handle session, py::handle model, py::handle row, py::handle key, py::handle value,
                         Now &&now) {
    using namespace pybind11::literals;
    py::object stored;
    if (row.is_none()) {
        stored = model("key"_a = key, "value"_a = value);
    } else {
        stored = py::reinterpret_borrow<py::object>(row);
        sup::setattr(stored, "value", value);
        sup::setattr(stored, "updated_at", now());
    }
    session.attr("add")(stored);
    return stored;
}

// A module's settings functions over its settings model (`Model()`), a NULL
// value read by `Rule`, a write stamped with `Now()`: the readers and the
// write for its own code, and the module functions `_setting_row`,
// `_setting_text`, `_setting_bool` and `_set_setting` built on them.
//
//     py::handle settings_model() { return st.SystemSetting.get(); }
//     using Settings = sup::SettingsOf<settings_model, sup::NullValue::as_empty, now>;
//     sup::def(m, "_setting_bool(session, key, default=True)", &Settings::flag_fn);
template <py::handle (*Model)(), NullValue Rule, py::object (*Now)()>
struct SettingsOf {
    static py::object row(py::handle session, py::handle key) { return setting_row(session, Model(), key); }
    static py::str text(py::handle session, py::handle key, py::handle dflt) {
        return setting_text(session, Model(), key, dflt, Rule);
    }
    static bool flag(py::handle session, py::handle key, bool dflt) {
        return setting_bool(session, Model(), key, dflt, Rule);
    }
    // the row of `key` holding str(value)
    static py::object store(py::handle session, py::handle key, py::handle value) {
        py::object found = row(session, key);
        return store_setting(session, Model(), found, key, to_str(value), Now);
    }

    static py::object row_fn(py::handle session, py::handle key) { return row(session, key); }
    static py::object text_fn(py::handle session, py::handle key, py::handle dflt) { return text(session, key, dflt); }
    static py::object flag_fn(py::handle session, py::handle key, py::handle dflt) {
        return py::bool_(flag(session, key, truthy(dflt)));
    }
    static py::object store_fn(py::handle session, py::handle key, py::handle value) {
        store(session, key, value);
        return py::none();
    }
};

}  // namespace sup
