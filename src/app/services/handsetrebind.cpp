// Mobile installation identity across a restore: whether a backup carries
// this installation's identity, and stripping a foreign one from the
// incoming tables.
//
// Imports nothing, at load or at call time.
#include <sup/module.hpp>
#include <sup/py.hpp>

namespace handsetrebind {

namespace py = pybind11;
using namespace pybind11::literals;

// Objects kept from the module's load.
struct State {

    // Both objects are set once while the module loads. The functions read them from here and not
    // from the module attributes, so replacing an attribute later does not change a decision.
    sup::Keep keys;   // MOBILE_INSTALLATION_IDENTITY_SETTING_KEYS
    sup::Keep scope;  // MOBILE_IDENTITY_SCOPE
};
State st;

// Of the identity keys, only these two decide whether a backup belongs to this installation. The
// transport keys are removed with the rest but are not compared.
const char *const TOKEN_KEY = "mobile.connector.token";
const char *const CLINIC_KEY = "mobile.clinic_id";

// str(row.get(key) or "").strip()
py::str field_text(py::handle row, const char *key) { return sup::stripped_str_or_empty(sup::mapping_get(row, key)); }

bool is_identity_key(py::handle key) { return sup::contains(st.keys.get(), key); }

// `value or []` iterated
py::object rows_of(py::handle value) {
    // Null and empty values become an empty list, so the callers can loop without a test of their
    // own.
    if (!sup::truthy(value)) return py::list();
    return py::reinterpret_borrow<py::object>(value);
}

// Reduces setting rows to the identity keys among them. Keys and values are stripped, and when a
// key occurs twice the later row wins.
py::dict settings_map(py::handle rows) {
    py::dict out;
    for (py::handle row : rows_of(rows)) {
        if (!PyDict_Check(row.ptr())) continue;
        py::str key = field_text(row, "key");
        if (!is_identity_key(key)) continue;
        // An empty value is stored too. A row with key "mobile.clinic_id" and a blank value gives
        // a map with one entry, so the backup does not count as having no identity.
        out[key] = field_text(row, "value");
    }
    return out;
}

// settings.get(key, ""), of a map settings_map made
py::str setting_or_empty(py::handle settings, const char *key) {
    py::object value = sup::mapping_get(settings, key);
    // The cast relies on settings_map having stored strings only; do not pass a map from
    // elsewhere.
    return value.is_none() ? py::str("") : py::reinterpret_borrow<py::str>(value);
}

py::dict decision(const char *mode, bool isolate, bool preserve_local) {
    return py::dict("mode"_a = mode, "isolate"_a = isolate, "preserve_local"_a = preserve_local);
}

py::object mobile_restore_decision(py::handle local_setting_rows, py::handle incoming_tables, py::handle backup_scope) {
    // Anything but a dict is treated as a backup without tables, which leads to
    // "no-mobile-identity".
    py::object tables =
        PyDict_Check(incoming_tables.ptr()) ? py::reinterpret_borrow<py::object>(incoming_tables) : py::dict();
    py::dict local = settings_map(local_setting_rows);
    py::dict incoming = settings_map(sup::mapping_get(tables, "system_settings"));
    if (py::len(incoming) == 0) return decision("no-mobile-identity", false, true);
    py::str in_token = setting_or_empty(incoming, TOKEN_KEY), local_token = setting_or_empty(local, TOKEN_KEY);
    py::str in_clinic = setting_or_empty(incoming, CLINIC_KEY), local_clinic = setting_or_empty(local, CLINIC_KEY);
    // Both tokens must be non-empty, so two missing tokens do not count as a match.
    bool same_token = sup::truthy(in_token) && sup::truthy(local_token) && sup::equals(in_token, local_token);
    // The clinic id is consulted only when the backup has no token. With tokens "a" and "b" and
    // the same clinic id on both sides, the backup is still foreign.
    bool same_legacy_clinic = !sup::truthy(in_token) && sup::truthy(in_clinic) && sup::truthy(local_clinic) &&
                              sup::equals(in_clinic, local_clinic);
    bool scoped = sup::equals(sup::stripped_str_or_empty(backup_scope), st.scope.get());
    bool matches = same_token || same_legacy_clinic;
    if (scoped && matches) return decision("same-installation", false, true);
    // A match without the scope marker is isolated as well, and this is the one result that
    // isolates without keeping the local identity.
    if (!scoped && matches) return decision("legacy-ambiguous-reset", true, false);
    // The local identity is worth keeping if either value is set. A server with neither a token
    // nor a clinic id gets preserve_local false.
    bool has_local = sup::truthy(local_token) || sup::truthy(local_clinic);
    return decision(scoped ? "foreign-installation" : "legacy-foreign-installation", true, has_local);
}

py::object foreign_mobile_identity_restore(py::handle local_setting_rows, py::handle incoming_tables) {
    // The scope is passed in as given, so the "legacy" modes cannot come up here; only a scoped
    // foreign identity yields true.
    py::object d = mobile_restore_decision(local_setting_rows, incoming_tables, st.scope.get());
    return py::bool_(sup::truthy(d["isolate"]));
}

py::object isolate_foreign_mobile_restore_tables(py::handle tables) {
    if (!PyDict_Check(tables.ptr())) {
        return py::dict("identity_settings_removed"_a = 0, "mobile_devices_removed"_a = 0);
    }
    // The rows to keep go into a new list, so the list being looped over is not changed on the
    // way.
    py::list kept;
    long removed = 0;
    py::dict doc = py::reinterpret_borrow<py::dict>(tables);
    for (py::handle row : rows_of(sup::mapping_get(doc, "system_settings"))) {
        // The dict test comes first because field_text reads the row as a mapping. Rows of another
        // shape are kept as they are.
        if (PyDict_Check(row.ptr()) && is_identity_key(field_text(row, "key"))) {
            ++removed;
            continue;
        }
        kept.append(row);
    }
    doc["system_settings"] = kept;  // the caller's tables, changed in place
    py::object devices = rows_of(sup::mapping_get(doc, "mobile_devices"));
    Py_ssize_t device_count = PyList_Check(devices.ptr()) ? PyList_GET_SIZE(devices.ptr()) : 0;
    // Devices are dropped without looking at their contents, and the key exists afterwards even if
    // the backup had none.
    doc["mobile_devices"] = py::list();
    return py::dict("identity_settings_removed"_a = removed, "mobile_devices_removed"_a = device_count);
}

}  // namespace handsetrebind

using namespace handsetrebind;

SUP_MODULE(handsetrebind, "Mobile installation identity across a restore.") {
    m.attr("MOBILE_IDENTITY_SCOPE") = "installation-local-v1";
    py::list keys;
    for (const char *k : {"mobile.clinic_id", "mobile.transport.private_key", "mobile.transport.public_key",
                          "mobile.transport.key_id", "mobile.connector.token"})
        keys.append(k);
    // PyFrozenSet_New returns a new reference, which sup::steal takes over. Being frozen, the set
    // cannot be changed through the module attribute.
    m.attr("MOBILE_INSTALLATION_IDENTITY_SETTING_KEYS") = sup::steal(PyFrozenSet_New(keys.ptr()));
    // These two must be set before the first call, since the scope comparison and the key test
    // read them.
    st.scope.set(m.attr("MOBILE_IDENTITY_SCOPE"));
    st.keys.set(m.attr("MOBILE_INSTALLATION_IDENTITY_SETTING_KEYS"));

    sup::def(m, "_settings_map(rows)", &settings_map);
    sup::def(m, "mobile_restore_decision(local_setting_rows, incoming_tables, backup_scope='')",
             &mobile_restore_decision,
             "Decides what a restore does with the mobile installation identity (clinic id, transport\n"
             "keys, connector token) of a backup's system settings against this server's. Returns\n"
             "{'mode', 'isolate', 'preserve_local'}: 'no-mobile-identity' (nothing to isolate) when the\n"
             "backup holds none; 'same-installation' for a backup of this installation taken with the\n"
             "installation-local scope; 'legacy-ambiguous-reset' for a matching backup without that\n"
             "scope; otherwise 'foreign-installation' or 'legacy-foreign-installation', isolated, the\n"
             "local identity kept when there is one. Raises nothing for rows of any shape.");
    sup::def(m, "foreign_mobile_identity_restore(local_setting_rows, incoming_tables)",
             &foreign_mobile_identity_restore,
             "Returns whether a scoped backup's mobile identity must be isolated (it is not this\n"
             "installation's), by mobile_restore_decision. Raises nothing for rows of any shape.");
    sup::def(m, "isolate_foreign_mobile_restore_tables(tables)", &isolate_foreign_mobile_restore_tables,
             "Removes, in place, the mobile identity settings and every mobile device from a backup's\n"
             "tables. Returns {'identity_settings_removed': n, 'mobile_devices_removed': n}; both 0\n"
             "and nothing changed when `tables` is no dict. Raises nothing for rows of any shape.");
}
