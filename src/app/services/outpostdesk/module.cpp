// Branch roles: this server's role file and role state, role selection, the
// live outbox sequence and single outbox events, the main server's branch
// registry (detaching, backup reports, hub snapshot) and the offline and
// conflict-centre summaries.
#include "internal.hpp"

#include <sup/statefile.hpp>

namespace outpostdesk {

sup::Keep g_module;
sup::Keep g_utc_now;
sup::Keep g_select, g_func, g_code_match;
sup::Keep g_SystemSetting, g_SyncOutbox, g_SyncSequenceState, g_BranchRegistry, g_SyncConflict, g_SyncInbox;
sup::Keep g_fromisoformat, g_utc, g_timedelta_10min, g_logger;
sup::Keep g_stmt_branches_by_code, g_stmt_active_by_code, g_stmt_sequence_row, g_stmt_sequence_seed,
    g_stmt_pending_outbox, g_stmt_open_conflicts, g_stmt_received_inbox;

py::object now() {
    PyObject *fn = PyDict_GetItemString(PyModule_GetDict(g_module.ptr()), "utc_now_naive");
    if (!fn) return g_utc_now.call();
    return sup::steal(PyObject_CallNoArgs(fn));
}

py::object first_where(py::handle session, py::handle model, const char *column, py::handle value) {
    return sup::first_where(session, g_select.get(), model, column, value);
}

namespace {

py::object count_where(py::handle model, const char *column, const char *value) {
    py::object cond = sup::getattr(model, column).attr("__eq__")(value);
    return g_select.call(g_func.attr("count")()).attr("select_from")(model).attr("where")(cond);
}

}  // namespace

}  // namespace outpostdesk

using namespace outpostdesk;

SUP_MODULE(outpostdesk, "Branch roles, branch registry and outbox sequence.") {
    g_module.set(py::reinterpret_borrow<py::object>(m));
    g_utc_now.set(sup::import("app.clockkit", "utc_now_naive"));
    m.attr("utc_now_naive") = g_utc_now.obj();
    py::module_ sa = py::module_::import("sqlalchemy");
    g_select.set(sa.attr("select"));
    g_func.set(sa.attr("func"));
    py::module_ models = py::module_::import("app.models");
    g_SystemSetting.set(models.attr("SystemSetting"));
    g_SyncOutbox.set(models.attr("SyncOutbox"));
    g_SyncSequenceState.set(models.attr("SyncSequenceState"));
    g_BranchRegistry.set(models.attr("BranchRegistry"));
    g_SyncConflict.set(models.attr("SyncConflict"));
    g_SyncInbox.set(models.attr("SyncInbox"));
    py::module_ dt = py::module_::import("datetime");
    g_fromisoformat.set(dt.attr("datetime").attr("fromisoformat"));
    g_utc.set(dt.attr("timezone").attr("utc"));
    py::dict minutes;
    minutes["minutes"] = 10;
    g_timedelta_10min.set(call_kw(dt.attr("timedelta"), minutes));
    g_logger.set(sup::import("logging", "getLogger")("app.runtime"));

    m.attr("ROLE_MAIN") = "MAIN";
    m.attr("ROLE_BRANCH") = "BRANCH";
    m.attr("ROLE_STANDALONE") = "STANDALONE";
    py::set roles;
    roles.add(py::str("MAIN"));
    roles.add(py::str("BRANCH"));
    roles.add(py::str("STANDALONE"));
    m.attr("VALID_ROLES") = roles;
    m.attr("ENTERPRISE_SUFFIX") = "Enterprise V57";
    py::object pattern = sup::import("re", "compile")(R"(^[A-Z0-9][A-Z0-9\-]{1,18}[A-Z0-9]$)");
    m.attr("_BRANCH_CODE_RE") = pattern;
    g_code_match.set(pattern.attr("match"));
    py::object root = sup::import("app.runtime_paths", "STORAGE_ROOT_PATH");
    py::object role_dir = sup::import("pathlib", "Path")(root).attr("__truediv__")("enterprise");
    m.attr("_ROLE_DIR") = role_dir;
    m.attr("_ROLE_FILE") = role_dir.attr("__truediv__")("server_role.json");
    m.attr("OFFLINE_WARNING_AFTER_DAYS") = 3;
    m.attr("_LAST_HUB_CONTACT_KEY") = "enterprise.last_hub_contact_at";
    m.attr("LIVE_OUTBOX_SEQUENCE_STREAM_KEY") = "enterprise.sync.live.local";
    m.attr("_LIVE_SEQUENCE_SESSION_KEY") = "quorvel_live_outbox_sequence_state";
    m.attr("HUB_SNAPSHOT_KIND") = "quorvel_hub_snapshot_v1";

    py::object code_col = sup::getattr(g_BranchRegistry.get(), "branch_code");
    g_stmt_branches_by_code.set(g_select.call(g_BranchRegistry.get()).attr("order_by")(code_col.attr("asc")()));
    g_stmt_active_by_code.set(g_select.call(g_BranchRegistry.get())
                                  .attr("where")(sup::getattr(g_BranchRegistry.get(), "status").attr("__eq__")("active"))
                                  .attr("order_by")(code_col.attr("asc")()));
    py::dict populate;
    populate["populate_existing"] = true;
    py::object seq_stmt = g_select.call(g_SyncSequenceState.get())
                              .attr("where")(sup::getattr(g_SyncSequenceState.get(), "stream_key")
                                                 .attr("__eq__")("enterprise.sync.live.local"))
                              .attr("with_for_update")();
    g_stmt_sequence_row.set(call_kw(seq_stmt.attr("execution_options"), populate));
    // The seed is the highest number of non-shadow rows; rows without a
    // number never hide it (a descending order would put them first).
    g_stmt_sequence_seed.set(
        g_select.call(g_func.attr("max")(sup::getattr(g_SyncOutbox.get(), "sequence_no")))
            .attr("where")(sup::getattr(g_SyncOutbox.get(), "shadow_only").attr("__eq__")(false)));
    g_stmt_pending_outbox.set(count_where(g_SyncOutbox.get(), "status", "pending"));
    g_stmt_open_conflicts.set(count_where(g_SyncConflict.get(), "status", "open"));
    g_stmt_received_inbox.set(count_where(g_SyncInbox.get(), "status", "received"));

    register_role(m);
    register_sequence(m);
    register_registry(m);
}
