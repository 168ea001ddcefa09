// Runtime flags and their settings readers, this server's role identity, the
// acting user kept per session, and plain JSON values of record attributes.
#include "internal.hpp"

#include <sup/settings.hpp>

#include <datetime.h>

namespace coinrelay {

namespace {

sup::Name n_isoformat{"isoformat"};
sup::Name n_role_state{"role_state"};
sup::Name n_role{"role"};
sup::Name n_role_selected{"role_selected"};
sup::Name n_branch_code{"branch_code"};
sup::Name n_fields{"fields"};
sup::Name n_ROLE_MAIN{"ROLE_MAIN"};
sup::Name n_ROLE_BRANCH{"ROLE_BRANCH"};


// a NULL or empty value reads as the default
py::str setting_text(py::handle session, py::handle key, py::handle dflt) {
    return sup::setting_text(session, st.SystemSetting.get(), key, dflt, sup::NullValue::as_default);
}

bool setting_bool(py::handle session, py::handle key, py::handle dflt) {
    return sup::setting_bool(session, st.SystemSetting.get(), key, sup::truthy(dflt), sup::NullValue::as_default);
}

py::object setting_text_fn(py::handle session, py::handle key, py::handle dflt) {
    return setting_text(session, key, dflt);
}
py::object setting_bool_fn(py::handle session, py::handle key, py::handle dflt) {
    return py::bool_(setting_bool(session, key, dflt));
}

const char *const BOOL_FLAGS[][2] = {
    {"financial_sync_enabled", "enterprise.v16.financial_sync.enabled"},
    {"owner_write_guard_enabled", "enterprise.v16.owner_write_guard.enabled"},
    {"institutional_read_enabled", "enterprise.v16.institutional_read.enabled"},
    {"financial_reconciliation_enabled", "enterprise.v16.financial_reconciliation.enabled"},
};

py::object configure_v16_runtime(py::handle session) {
    py::dict loaded;
    for (const auto &flag : BOOL_FLAGS) loaded[flag[0]] = py::bool_(setting_bool(session, py::str(flag[1]), Py_True));
    py::str text = setting_text(session, py::str("enterprise.v16.page_size"), py::str("50"));
    long long page_size = 50;
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0) {
        py::object n = sup::to_int(text);
        int overflow = 0;
        page_size = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        if (page_size == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) page_size = overflow > 0 ? 200 : 10;
        if (page_size > 200) page_size = 200;
        if (page_size < 10) page_size = 10;
    }
    loaded["page_size"] = page_size;
    loaded["configured"] = true;
    py::dict flags = runtime_flags();
    // one update: readers see each entry before or after it
    if (PyDict_Update(flags.ptr(), loaded.ptr()) < 0) throw py::error_already_set();
    return sup::steal(PyDict_Copy(flags.ptr()));
}

py::object v16_runtime_flags() { return sup::steal(PyDict_Copy(runtime_flags().ptr())); }

py::object role_identity_fn() {
    Identity id = role_identity();
    return py::make_tuple(id.branch_code, id.role, py::bool_(id.multi_branch));
}

py::object actor_context_fn(py::handle session) { return actor_context(session); }

void set_actor_context_fn(py::handle session, py::handle actor) { set_actor_context(session, actor); }

}  // namespace

py::dict runtime_flags() {
    PyObject *flags = PyDict_GetItemString(PyModule_GetDict(st.module.ptr()), "_RUNTIME_FLAGS");
    if (flags && PyDict_Check(flags)) return py::reinterpret_borrow<py::dict>(flags);
    return py::reinterpret_borrow<py::dict>(st.flags.get());
}

py::object normalize_branch_code(py::handle value) { return st.normalize_branch_code.call(value); }

Identity role_identity() {
    py::object state;
    try {
        state = st.outpostdesk.get().attr(n_role_state.get())();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return {py::reinterpret_borrow<py::object>(n_empty.get()), py::reinterpret_borrow<py::object>(n_empty.get()), false};
    }
    py::object role = sup::str_or_empty(sup::mapping_get(state, n_role));
    bool selected = sup::truthy(sup::mapping_get(state, n_role_selected));
    py::object branch = normalize_branch_code(sup::mapping_get(state, n_branch_code));
    bool multi = false;
    if (selected) {
        py::object main = st.outpostdesk.get().attr(n_ROLE_MAIN.get());
        py::object branch_word = st.outpostdesk.get().attr(n_ROLE_BRANCH.get());
        multi = role.equal(main) || role.equal(branch_word);
    }
    return {branch, role, multi};
}

bool flag_on(const char *key, bool missing) {
    PyObject *value = PyDict_GetItemString(runtime_flags().ptr(), key);
    if (!value) return missing;
    return sup::truthy(value);
}

py::dict actor_context(py::handle session) {
    py::object info = sup::getattr(session, n_info);
    py::object doc = sup::mapping_get(info, n_actor_key);
    if (PyDict_Check(doc.ptr())) return sup::steal(PyDict_Copy(doc.ptr()));
    if (sup::is_mapping(doc)) return sup::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), doc.ptr()));
    return py::dict();
}

py::str display_name(py::handle user) {
    py::object name = sup::getattr_or_none(user, "full_name");
    if (!sup::truthy(name)) name = sup::getattr_or_none(user, "username");
    return sup::strip(sup::str_or_empty(name));
}

void set_actor_context(py::handle session, py::handle actor) {
    if (actor.is_none()) return;
    py::dict doc("id"_a = sup::int_or_zero(sup::getattr_or_none(actor, "id")), "name"_a = display_name(actor));
    py::object info = sup::getattr(session, "info");
    if (PyObject_SetItem(info.ptr(), n_actor_key.ptr(), doc.ptr()) < 0) throw py::error_already_set();
}

py::object safe_value(py::handle value) {
    PyObject *v = value.ptr();
    if (v == Py_None || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v))
        return py::reinterpret_borrow<py::object>(v);
    if (PyDateTime_Check(v)) {
        if (PyDateTime_CheckExact(v) && PyDateTime_DATE_GET_TZINFO(v) == Py_None) return sup::iso_datetime(v);
        return sup::steal(PyObject_CallMethodNoArgs(v, n_isoformat.ptr()));
    }
    PyObject *iso = PyObject_GetAttr(v, n_isoformat.ptr());
    if (iso) {
        PyObject *out = PyObject_CallNoArgs(iso);
        Py_DECREF(iso);
        if (out) return py::reinterpret_steal<py::object>(out);
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return sup::to_str(value);
}

py::dict record_snapshot(py::handle instance, py::handle spec) {
    py::object fields = sup::steal(PyObject_GetItem(spec.ptr(), n_fields.ptr()));
    py::dict out;
    for (py::handle name : fields) {
        // getattr(instance, name, None), the name already a str
        PyObject *raw = PyObject_GetAttr(instance.ptr(), name.ptr());
        if (!raw) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            raw = Py_NewRef(Py_None);
        }
        py::object value = safe_value(py::reinterpret_steal<py::object>(raw));
        if (PyDict_SetItem(out.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

void register_runtime(py::module_ &m) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();

    sup::def(m, "_setting_text(session, key, default='')", &setting_text_fn);
    sup::def(m, "_setting_bool(session, key, default=False)", &setting_bool_fn);
    sup::def(m, "configure_v16_runtime(session)", &configure_v16_runtime);
    sup::def(m, "v16_runtime_flags()", &v16_runtime_flags);
    sup::def(m, "_role_identity()", &role_identity_fn);
    sup::def(m, "set_financial_actor_context(session, actor)", &set_actor_context_fn);
    sup::def(m, "_actor_context(session)", &actor_context_fn);
    sup::def(m, "_safe_value(value)", &safe_value);
    sup::def(m, "_record_snapshot(instance, spec)", &record_snapshot);
}

}  // namespace coinrelay
