// Branch roles: this server's role file and role state, role selection, the
// live outbox sequence and single outbox events, the main server's branch
// registry (detaching, backup reports, hub snapshot) and the offline and
// conflict-centre summaries.
#include "internal.hpp"

#include <sup/statefile.hpp>

namespace outpostdesk {

State st;

py::object now() {
    // The dict lookup returns a borrowed reference, or null if the name is absent, so fn is not
    // released here. The call returns a new reference, which steal takes over.
    PyObject *fn = PyDict_GetItemString(PyModule_GetDict(st.module.ptr()), "utc_now_naive");
    if (!fn) return st.utc_now.call();
    return sup::steal(PyObject_CallNoArgs(fn));
}

namespace {

// Builds a SELECT count(*) over the model's table with one equality condition, without running it.
// count() names no column, so select_from states the table. Calling __eq__ on the column yields an
// SQL condition rather than a C++ comparison of handles.
py::object count_where(py::handle model, const char *column, const char *value) {
    py::object cond = sup::getattr(model, column).attr("__eq__")(value);
    return st.select.call(st.func.attr("count")()).attr("select_from")(model).attr("where")(cond);
}

}  // namespace

}  // namespace outpostdesk

using namespace outpostdesk;

SUP_MODULE(outpostdesk, "Branch roles, branch registry and outbox sequence.") {
    // Set first because now() looks up the clock in this module's namespace.
    st.module.set(py::reinterpret_borrow<py::object>(m));
    m.attr("utc_now_naive") = st.utc_now.obj();
    py::module_ sa = st.sqlalchemy.obj();
    st.select.set(sa.attr("select"));
    st.func.set(sa.attr("func"));
    py::module_ models = st.models.obj();
    st.SystemSetting.set(models.attr("SystemSetting"));
    st.SyncOutbox.set(models.attr("SyncOutbox"));
    st.SyncSequenceState.set(models.attr("SyncSequenceState"));
    st.BranchRegistry.set(models.attr("BranchRegistry"));
    st.SyncConflict.set(models.attr("SyncConflict"));
    st.SyncInbox.set(models.attr("SyncInbox"));
    py::module_ dt = st.datetime.obj();
    st.fromisoformat.set(dt.attr("datetime").attr("fromisoformat"));
    st.utc.set(dt.attr("timezone").attr("utc"));
    st.timedelta_10min.set(dt.attr("timedelta")("minutes"_a = 10));
    st.logger.set(st.logging.attr("getLogger")("app.runtime"));

    st.blank.set(py::str(" "));
    st.hyphen.set(py::str("-"));

    // constants
    m.attr("ROLE_MAIN") = "MAIN";
    m.attr("ROLE_BRANCH") = "BRANCH";
    m.attr("ROLE_STANDALONE") = "STANDALONE";
    py::set roles;
    roles.add(py::str("MAIN"));
    roles.add(py::str("BRANCH"));
    roles.add(py::str("STANDALONE"));
    m.attr("VALID_ROLES") = roles;
    m.attr("ENTERPRISE_SUFFIX") = "Enterprise V57";
    // Accepts 3 to 20 characters: one letter or digit, 1 to 18 letters, digits or hyphens, and a
    // closing letter or digit. "A-1" matches, while "AB" is too short and "-AB" starts with a
    // hyphen. Lower-case letters do not match.
    py::object pattern = st.re.attr("compile")(R"(^[A-Z0-9][A-Z0-9\-]{1,18}[A-Z0-9]$)");
    m.attr("_BRANCH_CODE_RE") = pattern;
    st.code_match.set(pattern.attr("match"));
    py::object root = st.runtime_paths.attr("STORAGE_ROOT_PATH");
    // __truediv__ is pathlib's "/" operator. Only paths are built here; neither the directory nor
    // the role file is created or read.
    py::object role_dir = st.pathlib.attr("Path")(root).attr("__truediv__")("enterprise");
    m.attr("_ROLE_DIR") = role_dir;
    m.attr(n_ROLE_FILE.get()) = role_dir.attr("__truediv__")("server_role.json");
    m.attr("OFFLINE_WARNING_AFTER_DAYS") = 3;
    m.attr("_LAST_HUB_CONTACT_KEY") = "enterprise.last_hub_contact_at";
    m.attr("LIVE_OUTBOX_SEQUENCE_STREAM_KEY") = "enterprise.sync.live.local";
    m.attr("_LIVE_SEQUENCE_SESSION_KEY") = n_sequence_key.get();
    m.attr("HUB_SNAPSHOT_KIND") = "quorvel_hub_snapshot_v1";

    // statements built once
    py::object code_col = sup::getattr(st.BranchRegistry.get(), n_branch_code);
    st.branches_by_code.set(st.select.call(st.BranchRegistry.get()).attr("order_by")(code_col.attr("asc")()));
    st.active_by_code.set(st.select.call(st.BranchRegistry.get())
                              .attr("where")(sup::getattr(st.BranchRegistry.get(), "status").attr("__eq__")("active"))
                              .attr("order_by")(code_col.attr("asc")()));
    // FOR UPDATE holds the counter row until the transaction ends, on databases that support it,
    // so two writers cannot take the same number from it. The stream key repeats the value of
    // LIVE_OUTBOX_SEQUENCE_STREAM_KEY as a literal, so both must be changed together.
    py::object seq_stmt =
        st.select.call(st.SyncSequenceState.get())
            .attr("where")(
                sup::getattr(st.SyncSequenceState.get(), "stream_key").attr("__eq__")("enterprise.sync.live.local"))
            .attr("with_for_update")();
    // populate_existing makes the ORM overwrite an object already loaded in the session. Otherwise
    // the locked read could hand back the number loaded earlier.
    st.sequence_row.set(seq_stmt.attr("execution_options")("populate_existing"_a = true));
    // The seed is the highest number of non-shadow rows; rows without a
    // number never hide it (a descending order would put them first).
    st.sequence_seed.set(st.select.call(st.func.attr("max")(sup::getattr(st.SyncOutbox.get(), "sequence_no")))
                             .attr("where")(sup::getattr(st.SyncOutbox.get(), "shadow_only").attr("__eq__")(false)));
    // These three hold statements, not counts, so each execution counts the rows as they are at
    // that moment.
    st.pending_outbox.set(count_where(st.SyncOutbox.get(), "status", "pending"));
    st.open_conflicts.set(count_where(st.SyncConflict.get(), "status", "open"));
    st.received_inbox.set(count_where(st.SyncInbox.get(), "status", "received"));

    // functions
    register_role(m);
    register_sequence(m);
    register_registry(m);
}
