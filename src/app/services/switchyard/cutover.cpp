// Cutover state and runtime flags, reconciliation metrics, node health, and
// the reconciliation run and status document.
#include "internal.hpp"

namespace switchyard {

namespace {

const char *const kEpochKeys[] = {"node_epoch", "restore_epoch", "authority_epoch"};

py::object col(py::handle model, const char *name) { return sup::getattr(model, name); }
py::object eq(py::handle expr, py::handle value) { return expr.attr("__eq__")(value); }
py::object ne(py::handle expr, py::handle value) { return expr.attr("__ne__")(value); }
py::object lower(py::handle expr) { return g_func.attr("lower")(expr); }
py::object upper(py::handle expr) { return g_func.attr("upper")(expr); }
py::object in(py::handle expr, std::initializer_list<const char *> values) {
    py::list l;
    for (const char *v : values) l.append(py::str(v));
    return expr.attr("in_")(l);
}
py::object any_of(std::initializer_list<py::object> conds) {
    py::tuple t(conds.size());
    size_t i = 0;
    for (const auto &c : conds) t[i++] = c;
    return sup::steal(PyObject_Call(g_or.ptr(), t.ptr(), nullptr));
}

py::object engine_version_of(py::handle state) {
    py::object v = sup::getattr(state, "active_engine_version");
    if (!sup::truthy(v)) return global("V19_ENGINE_VERSION");
    return sup::to_int(v);
}

py::object get_or_create_cutover_state(py::handle session) {
    py::object state = session.attr("get")(g_SyncCutoverState.get(), py::str("enterprise-v19"));
    if (!state.is_none()) return state;
    py::object phase = global("normalize_phase")(
        setting_text(session, py::str("enterprise.v19.cutover.phase"), py::str("LIVE")));
    py::str version_text = setting_text(session, py::str("enterprise.v19.active_engine_version"), py::str("19"));
    py::object version = sup::truthy(version_text) ? sup::to_int(version_text) : py::object(py::int_(19));
    bool legacy = setting_bool(session, py::str("enterprise.v19.legacy_fallback.enabled"), false);
    py::dict kw;
    kw["state_key"] = "enterprise-v19";
    kw["phase"] = phase;
    kw["active_engine_version"] = version;
    kw["legacy_fallback_enabled"] = legacy;
    state = call_kw(g_SyncCutoverState.get(), kw);
    session.attr("add")(state);
    session.attr("flush")();
    return state;
}

py::object configure_v19_runtime(py::handle session) {
    py::dict epoch = ensure_local_epoch_state();
    py::object state = get_or_create_cutover_state(session);
    py::dict update;
    update["configured"] = true;
    update["active_engine_version"] = engine_version_of(state);
    update["phase"] = global("normalize_phase")(sup::getattr(state, "phase"));
    update["legacy_fallback_enabled"] = py::bool_(sup::truthy(sup::getattr(state, "legacy_fallback_enabled")));
    update["epoch_enforcement_enabled"] =
        py::bool_(setting_bool(session, py::str("enterprise.v19.epoch_enforcement.enabled"), true));
    update["commercial_ready"] = py::bool_(sup::truthy(sup::getattr(state, "commercial_ready")));
    update["node_instance_uid"] = epoch["node_instance_uid"];
    for (const char *key : kEpochKeys) update[key] = sup::to_int(epoch[key]);
    py::object runtime = global("_RUNTIME");
    runtime.attr("update")(update);
    return sup::steal(PyDict_Copy(runtime.ptr()));
}

py::object runtime_flags() {
    py::object runtime = global("_RUNTIME");
    return sup::steal(PyDict_Copy(runtime.ptr()));
}

// ---- metrics ------------------------------------------------------------------

long long count(py::handle session, py::handle model, py::handle conditions) {
    py::object stmt = g_select.call(g_func.attr("count")()).attr("select_from")(model);
    if (PyTuple_GET_SIZE(conditions.ptr()) > 0)
        stmt = sup::steal(PyObject_Call(stmt.attr("where").ptr(), conditions.ptr(), nullptr));
    return sup::to_ll(sup::int_or_zero(session.attr("execute")(stmt).attr("scalar")()));
}

py::object count_fn(py::handle session, py::handle model, py::handle conditions) {
    return py::int_(count(session, model, conditions));
}

long long count_of(py::handle session, py::handle model, std::initializer_list<py::object> conds) {
    py::tuple t(conds.size());
    size_t i = 0;
    for (const auto &c : conds) t[i++] = c;
    return count(session, model, t);
}

long long distinct_count(py::handle session, py::handle column, std::initializer_list<py::object> conds) {
    py::tuple t(conds.size());
    size_t i = 0;
    for (const auto &c : conds) t[i++] = c;
    py::object stmt = g_select.call(g_func.attr("count")(g_func.attr("distinct")(column)));
    stmt = sup::steal(PyObject_Call(stmt.attr("where").ptr(), t.ptr(), nullptr));
    return sup::to_ll(sup::int_or_zero(session.attr("execute")(stmt).attr("scalar")()));
}

py::set pair_keys(py::handle session, py::handle stmt) {
    py::set keys;
    for (py::handle row : session.attr("execute")(stmt).attr("all")()) {
        keys.add(py::make_tuple(sup::str_or_empty(row[py::int_(0)]), sup::str_or_empty(row[py::int_(1)])));
    }
    return keys;
}

long long financial_difference(py::handle session) {
    py::handle frr = g_FinancialRecordReplica.get();
    py::object source = g_select.call(col(frr, "patient_uid"), col(frr, "owner_branch_code"))
                            .attr("where")(ne(col(frr, "patient_uid"), py::str("")),
                                           eq(col(frr, "state"), py::str("active")))
                            .attr("distinct")();
    py::handle ifb = g_InstitutionalFinancialBalance.get();
    py::object read = g_select.call(col(ifb, "patient_uid"), col(ifb, "branch_code")).attr("distinct")();
    py::set source_keys = pair_keys(session, source);
    py::set read_keys = pair_keys(session, read);
    long long n = 0;
    for (py::handle key : source_keys) {
        int has = PySet_Contains(read_keys.ptr(), key.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) ++n;
    }
    return n;
}

py::object financial_difference_fn(py::handle session) { return py::int_(financial_difference(session)); }

py::dict reconciliation_metrics(py::handle session) {
    py::none null;
    py::str empty("");
    py::handle conflict = g_SyncConflict.get(), dead = g_SyncDeadLetter.get(), outbox = g_SyncOutbox.get(),
               inbox = g_SyncInbox.get(), shadow = g_SyncShadowComparison.get(), peer = g_SyncPeerEpoch.get(),
               patient = g_Patient.get(), clinical = g_ClinicalRecordReplica.get(),
               financial = g_FinancialRecordReplica.get(), manifest = g_AttachmentManifest.get();

    long long open_conflicts = count_of(session, conflict, {eq(lower(col(conflict, "status")), py::str("open"))});
    long long open_dead_letters = count_of(session, dead, {in(upper(col(dead, "status")), {"OPEN", "REQUEUED"})});
    long long open_backlog = count_of(session, outbox, {in(lower(col(outbox, "status")), {"pending", "retry"})});
    long long unapplied_inbox = count_of(session, inbox, {in(lower(col(inbox, "status")), {"received", "retry"})});
    long long rejected_inbox = count_of(session, inbox, {eq(lower(col(inbox, "status")), py::str("rejected"))});
    long long shadow_mismatches = count_of(
        session, shadow, {in(upper(col(shadow, "result")), {"DIVERGED", "UNAVAILABLE", "UNSUPPORTED_ENTITY"})});
    long long split_brain_risk =
        count_of(session, peer, {eq(lower(col(peer, "last_decision")), py::str("split_brain_risk"))});
    py::object last_error = col(inbox, "last_error");
    long long stale_epoch_events =
        count_of(session, inbox,
                 {any_of({last_error.attr("like")("%stale_%epoch%"), last_error.attr("like")("%clone_or_repair%"),
                          last_error.attr("like")("%split_brain%")})});
    py::object patient_uid = col(patient, "patient_uid"), file_no = col(patient, "global_file_no");
    long long missing_patient =
        count_of(session, patient,
                 {col(patient, "deleted_at").attr("is_")(null),
                  any_of({patient_uid.attr("is_")(null), eq(patient_uid, empty), file_no.attr("is_")(null)})});
    long long missing_clinical = count_of(session, clinical,
                                          {any_of({eq(col(clinical, "global_uid"), empty),
                                                   eq(col(clinical, "patient_uid"), empty),
                                                   eq(col(clinical, "owner_branch_code"), empty)})});
    long long missing_financial = count_of(
        session, financial,
        {any_of({eq(col(financial, "global_uid"), empty), eq(col(financial, "owner_branch_code"), empty)})});
    long long missing_attachment = count_of(
        session, manifest,
        {any_of({eq(col(manifest, "attachment_uid"), empty), eq(col(manifest, "owner_branch_code"), empty)})});
    long long patient_total = count_of(session, patient, {patient_uid.attr("isnot")(null), ne(patient_uid, empty)});
    long long patient_distinct =
        distinct_count(session, patient_uid, {patient_uid.attr("isnot")(null), ne(patient_uid, empty)});
    long long file_total = count_of(session, patient, {file_no.attr("isnot")(null)});
    long long file_distinct = distinct_count(session, file_no, {file_no.attr("isnot")(null)});

    long long duplicate = std::max(0LL, patient_total - patient_distinct) + std::max(0LL, file_total - file_distinct);
    long long financial_missing = financial_difference(session);
    long long failed_attachments = count_of(
        session, manifest, {in(upper(col(manifest, "binary_state")), {"FAILED", "CORRUPT", "QUARANTINED"})});
    long long missing_global = missing_patient + missing_clinical + missing_financial + missing_attachment;
    long long unexplained = financial_missing + failed_attachments;

    py::dict out;
    out["open_conflicts"] = open_conflicts;
    out["open_dead_letters"] = open_dead_letters;
    out["open_backlog"] = open_backlog;
    out["unapplied_inbox"] = unapplied_inbox;
    out["rejected_inbox"] = rejected_inbox;
    out["stale_epoch_events"] = stale_epoch_events;
    out["missing_global_identity"] = missing_global;
    out["duplicate_global_identity"] = duplicate;
    out["split_brain_risk"] = split_brain_risk;
    out["shadow_mismatches"] = shadow_mismatches;
    out["unexplained_reconciliation_differences"] = unexplained;
    out["financial_read_model_missing"] = financial_missing;
    out["failed_attachments"] = failed_attachments;
    return out;
}

py::object reconciliation_metrics_fn(py::handle session) { return reconciliation_metrics(session); }

// ---- node health --------------------------------------------------------------

py::dict node_health(py::handle session) {
    long local = 1;
    py::dict out;
    if (sup::truthy(outpost("is_main")())) {
        py::object stale_before = now() - g_timedelta_15min.obj();
        py::handle br = g_BranchRegistry.get();
        py::object stmt = g_select.call(br).attr("where")(eq(col(br, "status"), py::str("active")));
        py::list rows = sup::all(session, stmt);
        long n = 0, healthy = 0;
        py::str connected("connected");
        for (py::handle row : rows) {
            ++n;
            py::object state = sup::getattr(row, "connection_state");
            int same = PyObject_RichCompareBool(state.ptr(), connected.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (!same) continue;
            py::object seen = sup::getattr(row, "last_seen_at");
            if (seen.is_none()) continue;
            if (!less(seen, stale_before)) ++healthy;
        }
        out["node_count"] = n + 1;
        out["healthy_node_count"] = healthy + 1;
        out["required_nodes"] = 3;
        return out;
    }
    py::object role = outpost("current_role")();
    int is_branch = PyObject_RichCompareBool(role.ptr(), outpost("ROLE_BRANCH").ptr(), Py_EQ);
    if (is_branch < 0) throw py::error_already_set();
    long hub = is_branch ? 1 : 0;
    out["node_count"] = local + hub;
    out["healthy_node_count"] = local + hub;
    out["required_nodes"] = 1;
    return out;
}

py::object node_health_fn(py::handle session) { return node_health(session); }

// ---- reconciliation run and status ----------------------------------------------

py::object item(py::handle mapping, const char *key) {
    return sup::steal(PyObject_GetItem(mapping.ptr(), py::str(key).ptr()));
}

py::object run_reconciliation(py::handle session, py::handle scope, py::handle actor_user_id) {
    py::dict kw;
    kw["scope"] = cut(sup::truthy(scope) ? sup::to_str(scope) : py::str("all"), 64);
    kw["actor_user_id"] = actor_user_id;
    py::object run = call_kw(g_SyncReconciliationRun.get(), kw);
    session.attr("add")(run);
    session.attr("flush")();

    py::dict metrics = reconciliation_metrics(session);
    py::dict nodes = node_health(session);
    py::object state = get_or_create_cutover_state(session);
    py::dict gate_kw;
    gate_kw["phase"] = sup::getattr(state, "phase");
    gate_kw["metrics"] = metrics;
    gate_kw["required_nodes"] = nodes["required_nodes"];
    gate_kw["healthy_nodes"] = nodes["healthy_node_count"];
    py::object gate = call_kw(global("cutover_gate"), gate_kw);

    sup::setattr(run, "node_count", nodes["node_count"]);
    sup::setattr(run, "healthy_node_count", nodes["healthy_node_count"]);
    sup::setattr(run, "unexplained_differences", sup::to_int(item(item(gate, "reconciliation"), "unexplained_differences")));
    sup::setattr(run, "metrics_json", json_sorted(metrics));
    sup::setattr(run, "details_json", json_sorted(gate));
    bool ready = sup::truthy(item(gate, "ready"));
    py::str run_status(ready ? "CLEAN" : "BLOCKED");
    sup::setattr(run, "status", run_status);
    sup::setattr(run, "completed_at", now());
    session.attr("add")(run);

    py::object run_uid = sup::getattr(run, "run_uid");
    sup::setattr(state, "last_reconciliation_uid", run_uid);
    sup::setattr(state, "reconciliation_clean", py::bool_(ready));
    bool commercial = ready && sup::str_eq(sup::to_str(global("normalize_phase")(sup::getattr(state, "phase"))), "LIVE");
    sup::setattr(state, "commercial_ready", py::bool_(commercial));
    sup::setattr(state, "updated_at", now());
    py::dict details;
    details["gate"] = gate;
    details["metrics"] = metrics;
    sup::setattr(state, "details_json", json_sorted(details));
    session.attr("add")(state);

    bool stored = sup::truthy(sup::getattr(state, "commercial_ready"));
    set_setting(session, py::str("enterprise.v19.commercial_ready"), py::str(stored ? "1" : "0"));
    session.attr("flush")();

    py::dict out;
    out["run_uid"] = run_uid;
    out["status"] = run_status;
    out["metrics"] = metrics;
    out["nodes"] = nodes;
    out["gate"] = gate;
    out["commercial_ready"] = py::bool_(commercial);
    return out;
}

py::object status(py::handle session) {
    py::object state = get_or_create_cutover_state(session);
    py::dict epoch = ensure_local_epoch_state();
    py::object last_uid = sup::getattr(state, "last_reconciliation_uid");
    py::object latest = py::none();
    if (sup::truthy(last_uid)) latest = first_where(session, g_SyncReconciliationRun.get(), "run_uid", last_uid);
    py::dict out;
    out["version"] = "V19";
    out["active_engine_version"] = engine_version_of(state);
    out["phase"] = global("normalize_phase")(sup::getattr(state, "phase"));
    out["legacy_fallback_enabled"] = py::bool_(sup::truthy(sup::getattr(state, "legacy_fallback_enabled")));
    out["reconciliation_clean"] = py::bool_(sup::truthy(sup::getattr(state, "reconciliation_clean")));
    out["commercial_ready"] = py::bool_(sup::truthy(sup::getattr(state, "commercial_ready")));
    out["last_reconciliation_uid"] = last_uid;
    out["last_reconciliation_status"] = latest.is_none() ? py::object(py::str("")) : sup::getattr(latest, "status");
    out["pilot_branch_code"] = sup::getattr(state, "pilot_branch_code");
    out["second_branch_code"] = sup::getattr(state, "second_branch_code");
    py::dict node;
    node["node_instance_uid"] = epoch["node_instance_uid"];
    for (const char *key : kEpochKeys) node[key] = sup::to_int(epoch[key]);
    out["node_epoch"] = node;
    return out;
}

}  // namespace

void register_cutover(py::module_ &m) {
    py::dict runtime;
    runtime["configured"] = false;
    runtime["active_engine_version"] = m.attr("V19_ENGINE_VERSION");
    runtime["phase"] = "LIVE";
    runtime["legacy_fallback_enabled"] = false;
    runtime["epoch_enforcement_enabled"] = true;
    runtime["commercial_ready"] = false;
    m.attr("_RUNTIME") = runtime;
    sup::def(m, "get_or_create_cutover_state(session)", &get_or_create_cutover_state);
    sup::def(m, "configure_v19_runtime(session)", &configure_v19_runtime);
    sup::def(m, "runtime_flags()", &runtime_flags);
    sup::def(m, "_count(session, model, *conditions)", &count_fn);
    sup::def(m, "_financial_read_model_difference(session)", &financial_difference_fn);
    sup::def(m, "reconciliation_metrics(session)", &reconciliation_metrics_fn);
    sup::def(m, "node_health(session)", &node_health_fn);
    sup::def(m, "run_reconciliation(session, *, scope='all', actor_user_id=None)", &run_reconciliation);
    sup::def(m, "status(session)", &status);
}

}  // namespace switchyard
