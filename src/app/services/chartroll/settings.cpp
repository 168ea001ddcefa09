// Settings of the patient master (read uncached through the caller's
// session) and this server's (role, branch code) pair.
#include "internal.hpp"

#include <sup/settings.hpp>

namespace chartroll {

namespace {
// A template argument must be known at compile time, while the model is a runtime Python object;
// passing this function lets the model be fetched when it is called.
py::handle settings_model() { return st.SystemSetting.get(); }
}  // namespace

// a NULL value reads as the empty text: the row exists, its text decides
using Settings = sup::SettingsOf<settings_model, sup::NullValue::as_empty, now>;

py::object setting_row(py::handle session, py::handle key) { return Settings::row(session, key); }
py::str setting_text(py::handle session, py::handle key, py::handle dflt) { return Settings::text(session, key, dflt); }
bool setting_bool(py::handle session, py::handle key, bool dflt) { return Settings::flag(session, key, dflt); }

// Blank or unreadable text falls back to the default, and whichever value results is then bounded.
// With default 30 and maximum 100000, "abc" gives 30 and "250000" gives 100000. The default is
// bounded too.
py::object setting_int(py::handle session, py::handle key, py::handle dflt, py::handle minimum, py::handle maximum) {
    py::object value;
    try {
        py::str text = setting_text(session, key, sup::to_str(dflt));
        value = PyUnicode_GET_LENGTH(text.ptr()) == 0 ? sup::to_int(dflt) : sup::to_int(text);
    } catch (py::error_already_set &e) {
        // Only errors that is_ordinary accepts lead to the default; others go on to the caller.
        if (!sup::is_ordinary(e)) throw;
        value = py::object();
    }
    // This conversion stands outside the try, so a default that is itself no integer raises
    // instead of being swallowed.
    if (!value) value = sup::to_int(dflt);
    py::object hi = sup::to_int(maximum);
    py::object lo = sup::to_int(minimum);
    // The minimum is applied last and wins if it exceeds the maximum.
    return pmax(pmin(value, hi), lo);
}

py::object set_setting(py::handle session, py::handle key, py::handle value) { return Settings::store(session, key, value); }

py::str normalize(py::handle code) {
    return py::reinterpret_steal<py::str>(
        sup::check(PyObject_CallOneArg(st.outpostdesk.attr("normalize_branch_code").ptr(), code.ptr())));
}

py::tuple local_branch_identity() {
    py::object state = st.outpostdesk.attr("role_state")();
    py::object standalone = st.outpostdesk.attr("ROLE_STANDALONE");
    py::object raw = sup::mapping_get(state, "role");
    // A falsy role reads as ROLE_STANDALONE. The role is stripped and upper-cased before the
    // comparison below, which takes the constant as it stands.
    py::str role = sup::upper(sup::strip(sup::to_str(sup::truthy(raw) ? raw : standalone)));
    py::str code = normalize(sup::mapping_get(state, "branch_code"));
    // A code that normalizes to nothing still needs a value: LOCAL for a standalone server, MAIN
    // for other roles. It is tested after normalizing, so input that becomes empty there is
    // covered.
    if (PyUnicode_GET_LENGTH(code.ptr()) == 0) code = py::str(sup::equals(role, standalone) ? "LOCAL" : "MAIN");
    return py::make_tuple(role, code);
}

namespace {

py::object identity_fn() { return local_branch_identity(); }

}  // namespace

void register_settings(py::module_ &m) {
    sup::def(m, "_setting_row(session, key)", &Settings::row_fn);
    sup::def(m, "_setting_text(session, key, default='')", &Settings::text_fn);
    sup::def(m, "_setting_bool(session, key, default=True)", &Settings::flag_fn);
    sup::def(m, "_setting_int(session, key, default, *, minimum=1, maximum=100000)", &setting_int);
    sup::def(m, "_set_setting(session, key, value)", &Settings::store_fn);
    sup::def(m, "_local_branch_identity()", &identity_fn);
}

}  // namespace chartroll
