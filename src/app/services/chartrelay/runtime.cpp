// Runtime flags and their settings readers, this server's role identity, the
// acting user kept per session, and plain JSON values of record attributes.
#include "internal.hpp"

#include <shared/sync/syncruntime.hpp>

namespace chartrelay {

namespace {

py::object setting_text_fn(py::handle session, py::handle key, py::handle dflt) {
    return branchsync::setting_text(session, st.SystemSetting.get(), key, dflt);
}
// The default passes through truthiness before the read, so 0, None or an empty text given as
// default all act as False. The text reader above hands its default on as it is.
py::object setting_bool_fn(py::handle session, py::handle key, py::handle dflt) {
    return py::bool_(branchsync::setting_bool(session, st.SystemSetting.get(), key, sup::truthy(dflt)));
}

// the flags configure_v15_runtime reads, each on by default
const branchsync::FlagSetting FLAG_SETTINGS[] = {
    {"clinical_sync_enabled", "enterprise.v15.clinical_sync.enabled"},
    {"cross_branch_read_enabled", "enterprise.v15.cross_branch_read.enabled"},
    {"owner_write_guard_enabled", "enterprise.v15.owner_write_guard.enabled"},
    {"institutional_timeline_enabled", "enterprise.v15.institutional_timeline.enabled"},
};

// Works on the live flags dict that runtime_flags() returns, not on a copy, so what is read here
// is what the timeline's gate and page size see on their next call.
py::object configure_v15_runtime(py::handle session) {
    py::dict flags = runtime_flags();
    return branchsync::configure_flags(session, st.SystemSetting.get(), flags, FLAG_SETTINGS, "enterprise.v15.page_size");
}

// The copy is shallow and new at each call, so a Python caller that changes the result leaves this
// process's flags as they were. C++ code that needs the live dict calls runtime_flags() instead.
py::object v15_runtime_flags() { return sup::steal(PyDict_Copy(runtime_flags().ptr())); }

// Callers unpack this tuple by position: branch code, role, then the multi-branch flag as a Python
// bool.
py::object role_identity_fn() {
    Identity id = role_identity();
    return py::make_tuple(id.branch_code, id.role, py::bool_(id.multi_branch));
}

}  // namespace

// Reads under the same session key that set_actor_context writes. The two must keep sharing
// n_actor_key, or the kept actor is no longer found.
py::object actor_context(py::handle session) { return branchsync::kept_actor(session, n_actor_key); }

namespace {

void set_actor_context_fn(py::handle session, py::handle actor) { set_actor_context(session, actor); }

}  // namespace

py::dict runtime_flags() { return branchsync::runtime_flags(st.module.get(), st.flags.get()); }

// Returns the function itself, looked up on the module at each call, so a replacement set on the
// module is used from then on. utc_now() is the one that calls it.
py::object clock() { return st.module.attr("utc_now_naive"); }
py::object utc_now() { return clock()(); }

py::object normalize_branch_code(py::handle value) { return st.normalize_branch_code.call(value); }

Identity role_identity() { return branchsync::role_identity(st.outpostdesk.get(), st.normalize_branch_code.get()); }

// Asks for the role state directly and tolerates failure, whereas role_identity() lets its errors
// reach the caller. Use this one where an unknown branch must not stop the work.
py::object local_branch_code() {
    py::object state;
    try {
        state = st.outpostdesk.get().attr(n_role_state.get())();
    } catch (py::error_already_set &e) {
        // Only ordinary errors turn into the fallback value. Anything else is rethrown, so that a
        // request to stop the process is not swallowed here.
        if (!sup::is_ordinary(e)) throw;
        return py::reinterpret_borrow<py::object>(n_empty.get());
    }
    return normalize_branch_code(sup::mapping_get(state, n_branch_code));
}

void set_actor_context(py::handle session, py::handle actor) { branchsync::keep_actor(session, n_actor_key, actor); }

py::object safe_value(py::handle value) { return branchsync::plain_value(value); }

// The spec's fields entry decides which attributes are copied. It is fetched with a plain item
// lookup, so a dict spec without that entry raises KeyError rather than giving an empty snapshot.
py::dict record_snapshot(py::handle instance, py::handle entity_spec) {
    return branchsync::snapshot(instance, sup::steal(PyObject_GetItem(entity_spec.ptr(), n_fields.ptr())));
}

void register_runtime(py::module_ &m) {
    sup::def(m, "_setting_text(session, key, default='')", &setting_text_fn);
    sup::def(m, "_setting_bool(session, key, default=False)", &setting_bool_fn);
    sup::def(m, "configure_v15_runtime(session)", &configure_v15_runtime,
             "Reads the clinical-sync feature flags and the page size from the system settings into\n"
             "this process's flags (clinical_sync_enabled, cross_branch_read_enabled,\n"
             "owner_write_guard_enabled, institutional_timeline_enabled). Returns the flags dict.\n"
             "Raises the settings read's errors.");
    sup::def(m, "v15_runtime_flags()", &v15_runtime_flags,
             "Returns a copy of this process's clinical-sync flags. Raises nothing.");
    sup::def(m, "_role_identity()", &role_identity_fn);
    sup::def(m, "set_actor_context(session, actor)", &set_actor_context_fn,
             "Keeps `actor` on the session as the user recorded on the clinical events its flushes\n"
             "write. Returns None. Raises nothing ordinary.");
    sup::def(m, "_actor_context(session)", &actor_context);
    sup::def(m, "_safe_value(value)", &safe_value);
    sup::def(m, "_record_snapshot(instance, spec)", &record_snapshot);
}

}  // namespace chartrelay
