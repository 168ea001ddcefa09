// Runtime flags and their settings readers, this server's role identity, the
// acting user kept per session, and plain JSON values of record attributes.
#include "internal.hpp"

#include <shared/sync/syncruntime.hpp>
#include <shared/sync/syncrecord.hpp>

namespace coinrelay {

namespace {

// Supplies the SystemSetting model from st, so a Python caller passes only session, key and
// default; the reading itself is done by branchsync::setting_text.
py::object setting_text_fn(py::handle session, py::handle key, py::handle dflt) {
    return branchsync::setting_text(session, st.SystemSetting.get(), key, dflt);
}
// The default may be any Python object. It is truth-tested before the read, so None, 0 and '' act
// as False, and the caller gets a Python bool back.
py::object setting_bool_fn(py::handle session, py::handle key, py::handle dflt) {
    return py::bool_(branchsync::setting_bool(session, st.SystemSetting.get(), key, sup::truthy(dflt)));
}

// the flags configure_v16_runtime reads, each on by default
const branchsync::FlagSetting FLAG_SETTINGS[] = {
    {"financial_sync_enabled", "enterprise.v16.financial_sync.enabled"},
    {"owner_write_guard_enabled", "enterprise.v16.owner_write_guard.enabled"},
    {"institutional_read_enabled", "enterprise.v16.institutional_read.enabled"},
    {"financial_reconciliation_enabled", "enterprise.v16.financial_reconciliation.enabled"},
};

// Works on the dict that runtime_flags() gives, not on the copy v16_runtime_flags hands out, so
// that flag_on sees the new values on its next call.
py::object configure_v16_runtime(py::handle session) {
    py::dict flags = runtime_flags();
    return branchsync::configure_flags(session, st.SystemSetting.get(), flags, FLAG_SETTINGS, "enterprise.v16.page_size");
}

// A Python caller may change this shallow copy without switching a flag for the process.
// PyDict_Copy returns a new reference, which steal takes over without adding another.
py::object v16_runtime_flags() { return sup::steal(PyDict_Copy(runtime_flags().ptr())); }

// The tuple is read by position, so the order branch code, role, multi-branch is part of the
// contract with Python callers.
py::object role_identity_fn() {
    Identity id = role_identity();
    return py::make_tuple(id.branch_code, id.role, py::bool_(id.multi_branch));
}

py::object actor_context_fn(py::handle session) { return actor_context(session); }

void set_actor_context_fn(py::handle session, py::handle actor) { set_actor_context(session, actor); }

}  // namespace

// The functions here that configure, copy or test flags get their dict from this call, which keeps
// them on the same one.
py::dict runtime_flags() { return branchsync::runtime_flags(st.module.get(), st.flags.get()); }

py::object normalize_branch_code(py::handle value) { return st.normalize_branch_code.call(value); }

Identity role_identity() { return branchsync::role_identity(st.outpostdesk.get(), st.normalize_branch_code.get()); }

// `missing` answers for an absent key, not for a false value: with {"x": None}, flag_on("x", true)
// is false, while with an empty dict it is true.
bool flag_on(const char *key, bool missing) {
    py::dict flags = runtime_flags();
    // PyDict_GetItemString suppresses lookup errors and returns null for them too, so a failed
    // lookup also ends in `missing`.
    PyObject *value = PyDict_GetItemString(flags.ptr(), key);  // borrowed
    if (!value) return missing;
    // held while its truth test runs, which may replace the entry
    return sup::truthy(py::reinterpret_borrow<py::object>(value));
}

// Must use the same n_actor_key as set_actor_context, or the actor stored on the session would not
// be found again.
py::dict actor_context(py::handle session) { return branchsync::kept_actor(session, n_actor_key); }

void set_actor_context(py::handle session, py::handle actor) { branchsync::keep_actor(session, n_actor_key, actor); }

py::object safe_value(py::handle value) { return branchsync::plain_value(value); }

// The attributes to read come from the shape's n_fields entry, so the caller's spec decides what
// the snapshot holds.
py::dict record_snapshot(py::handle instance, py::handle shape) {
    return branchsync::snapshot(instance, sup::steal(PyObject_GetItem(shape.ptr(), n_fields.ptr())));
}

// The defaults written in the signature strings are what arrives as dflt in the C++ functions,
// which have no defaults of their own.
void register_runtime(py::module_ &m) {
    sup::def(m, "_setting_text(session, key, default='')", &setting_text_fn);
    sup::def(m, "_setting_bool(session, key, default=False)", &setting_bool_fn);
    sup::def(m, "configure_v16_runtime(session)", &configure_v16_runtime,
             "Reads the financial-sync feature flags and the page size from the system settings into\n"
             "this process's flags (financial_sync_enabled, owner_write_guard_enabled,\n"
             "institutional_read_enabled, financial_reconciliation_enabled). Returns the flags dict.\n"
             "Raises the settings read's errors.");
    sup::def(m, "v16_runtime_flags()", &v16_runtime_flags,
             "Returns a copy of this process's financial-sync flags. Raises nothing.");
    sup::def(m, "_role_identity()", &role_identity_fn);
    sup::def(m, "set_financial_actor_context(session, actor)", &set_actor_context_fn,
             "Keeps `actor` on the session as the user recorded on the financial events its flushes\n"
             "write. Returns None. Raises nothing ordinary.");
    sup::def(m, "_actor_context(session)", &actor_context_fn);
    sup::def(m, "_safe_value(value)", &safe_value);
    sup::def(m, "_record_snapshot(instance, spec)", &record_snapshot);
}

}  // namespace coinrelay
