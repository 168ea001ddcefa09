// Mobile installation identity across a restore: whether a backup carries
// this installation's identity, and stripping a foreign one from the
// incoming tables.
#include <sup/module.hpp>
#include <sup/py.hpp>

namespace {

namespace py = pybind11;

sup::Keep g_keys;   // MOBILE_INSTALLATION_IDENTITY_SETTING_KEYS
sup::Keep g_scope;  // MOBILE_IDENTITY_SCOPE
sup::Keep s_key, s_value, s_system_settings, s_mobile_devices, s_token_key, s_clinic_key;

py::object intern(const char *s) { return sup::steal(PyUnicode_InternFromString(s)); }

// d.get(key) of a dict, None when absent.
py::object dict_get(py::handle d, const sup::Keep &key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v ? v : Py_None);
}

// str(row.get(name) or "").strip()
py::str field_text(py::handle row, const sup::Keep &name) { return sup::strip(sup::str_or_empty(dict_get(row, name))); }

bool is_identity_key(py::handle key) {
    int r = PySet_Contains(g_keys.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `value or []` iterated
py::object rows_of(py::handle value) {
    if (!sup::truthy(value)) return py::list();
    return py::reinterpret_borrow<py::object>(value);
}

py::dict settings_map(py::handle rows) {
    py::dict out;
    for (py::handle row : rows_of(rows)) {
        if (!PyDict_Check(row.ptr())) continue;
        py::str key = field_text(row, s_key);
        if (!is_identity_key(key)) continue;
        out[key] = field_text(row, s_value);
    }
    return out;
}

py::str map_text(py::handle map, const sup::Keep &key) {
    PyObject *v = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::str>(v) : py::str("");
}

bool nonempty(py::handle s) { return PyUnicode_GET_LENGTH(s.ptr()) > 0; }
bool same(py::handle a, py::handle b) {
    return sup::truthy(sup::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

py::dict decision(const char *mode, bool isolate, bool preserve_local) {
    py::dict d;
    d["mode"] = mode;
    d["isolate"] = isolate;
    d["preserve_local"] = preserve_local;
    return d;
}

py::object mobile_restore_decision(py::handle local_setting_rows, py::handle incoming_tables, py::handle backup_scope) {
    py::object tables = PyDict_Check(incoming_tables.ptr()) ? py::reinterpret_borrow<py::object>(incoming_tables)
                                                            : py::dict();
    py::dict local = settings_map(local_setting_rows);
    py::dict incoming = settings_map(dict_get(tables, s_system_settings));
    if (PyDict_GET_SIZE(incoming.ptr()) == 0) return decision("no-mobile-identity", false, true);
    py::str in_token = map_text(incoming, s_token_key), local_token = map_text(local, s_token_key);
    py::str in_clinic = map_text(incoming, s_clinic_key), local_clinic = map_text(local, s_clinic_key);
    bool same_token = nonempty(in_token) && nonempty(local_token) && same(in_token, local_token);
    bool same_legacy_clinic =
        !nonempty(in_token) && nonempty(in_clinic) && nonempty(local_clinic) && same(in_clinic, local_clinic);
    bool scoped = same(sup::strip(sup::str_or_empty(backup_scope)), g_scope.get());
    bool matches = same_token || same_legacy_clinic;
    if (scoped && matches) return decision("same-installation", false, true);
    if (!scoped && matches) return decision("legacy-ambiguous-reset", true, false);
    bool has_local = nonempty(local_token) || nonempty(local_clinic);
    return decision(scoped ? "foreign-installation" : "legacy-foreign-installation", true, has_local);
}

py::object foreign_mobile_identity_restore(py::handle local_setting_rows, py::handle incoming_tables) {
    py::object d = mobile_restore_decision(local_setting_rows, incoming_tables, g_scope.get());
    return py::bool_(sup::truthy(d["isolate"]));
}

py::object isolate_foreign_mobile_restore_tables(py::handle tables) {
    py::dict counts;
    if (!PyDict_Check(tables.ptr())) {
        counts["identity_settings_removed"] = 0;
        counts["mobile_devices_removed"] = 0;
        return counts;
    }
    py::list kept;
    long removed = 0;
    for (py::handle row : rows_of(dict_get(tables, s_system_settings))) {
        if (PyDict_Check(row.ptr()) && is_identity_key(field_text(row, s_key))) {
            ++removed;
            continue;
        }
        kept.append(row);
    }
    if (PyDict_SetItem(tables.ptr(), s_system_settings.ptr(), kept.ptr()) < 0) throw py::error_already_set();
    py::object devices = rows_of(dict_get(tables, s_mobile_devices));
    Py_ssize_t device_count = PyList_Check(devices.ptr()) ? PyList_GET_SIZE(devices.ptr()) : 0;
    if (PyDict_SetItem(tables.ptr(), s_mobile_devices.ptr(), py::list().ptr()) < 0) throw py::error_already_set();
    counts["identity_settings_removed"] = removed;
    counts["mobile_devices_removed"] = device_count;
    return counts;
}

}  // namespace

SUP_MODULE(handsetrebind, "Mobile installation identity across a restore.") {
    s_key.set(intern("key"));
    s_value.set(intern("value"));
    s_system_settings.set(intern("system_settings"));
    s_mobile_devices.set(intern("mobile_devices"));
    s_token_key.set(intern("mobile.connector.token"));
    s_clinic_key.set(intern("mobile.clinic_id"));

    m.attr("MOBILE_IDENTITY_SCOPE") = "installation-local-v1";
    py::list keys;
    for (const char *k : {"mobile.clinic_id", "mobile.transport.private_key", "mobile.transport.public_key",
                          "mobile.transport.key_id", "mobile.connector.token"})
        keys.append(k);
    m.attr("MOBILE_INSTALLATION_IDENTITY_SETTING_KEYS") = sup::steal(PyFrozenSet_New(keys.ptr()));
    g_scope.set(m.attr("MOBILE_IDENTITY_SCOPE"));
    g_keys.set(m.attr("MOBILE_INSTALLATION_IDENTITY_SETTING_KEYS"));

    sup::def(m, "_settings_map(rows)", &settings_map);
    sup::def(m, "mobile_restore_decision(local_setting_rows, incoming_tables, backup_scope='')",
             &mobile_restore_decision);
    sup::def(m, "foreign_mobile_identity_restore(local_setting_rows, incoming_tables)",
             &foreign_mobile_identity_restore);
    sup::def(m, "isolate_foreign_mobile_restore_tables(tables)", &isolate_foreign_mobile_restore_tables);
}
