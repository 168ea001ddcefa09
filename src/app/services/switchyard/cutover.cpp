// Cutover state and runtime flags, reconciliation metrics, node health, and
// the reconciliation run and status document.
#include "internal.hpp"

namespace switchyard {

namespace {

// Folds the column inside the SQL statement, so rows match whatever case they were stored in.
// Literals compared with this must be all lower case, and those compared with upper() all upper
// case, or no row can match.
py::object lower(py::handle expr) { return st.func.attr("lower")(expr); }
py::object upper(py::handle expr) { return st.func.attr("upper")(expr); }
// Builds an SQL IN test from plain C strings. The values are turned into a Python list of str
// first, since in_ takes one sequence and not separate arguments.
py::object in(py::handle expr, std::initializer_list<const char *> values) {
    py::list l;
    for (const char *v : values) l.append(py::str(v));
    return expr.attr("in_")(l);
}
// Joins the conditions with SQL OR. or_ takes them as separate positional arguments, hence the
// call through an argument tuple. A row that meets several of the conditions is still one row, so
// a count over this never counts it twice.
py::object any_of(std::initializer_list<py::object> conds) {
    py::tuple t(conds.size());
    size_t i = 0;
    for (const auto &c : conds) t[i++] = c;
    return sup::steal(PyObject_Call(st.or_.ptr(), t.ptr(), nullptr));
}

// A None or 0 in the row falls back to the module's V19_ENGINE_VERSION, looked up at call time;
// any other value is passed through int().
py::object engine_version_of(py::handle state) {
    py::object v = sup::getattr(state, "active_engine_version");
    if (!sup::truthy(v)) return G("V19_ENGINE_VERSION");
    return sup::to_int(v);
}

// The cutover state is a single row under the fixed key "enterprise-v19". The settings only seed
// it: once the row exists it is returned as it stands, and a later change to the phase, engine
// version or legacy fallback setting does not reach it through this function.
py::object get_or_create_cutover_state(py::handle session) {
    py::object state = session.attr("get")(st.SyncCutoverState.get(), py::str("enterprise-v19"));
    if (!state.is_none()) return state;
    py::object phase =
        G("normalize_phase")(setting_text(session, py::str("enterprise.v19.cutover.phase"), py::str("LIVE")));
    // A blank setting gives 19 instead of failing in int(""). The text "0" is not blank, so 0 is
    // stored, and engine_version_of then reads that 0 as V19_ENGINE_VERSION.
    py::str version_text = setting_text(session, py::str("enterprise.v19.active_engine_version"), py::str("19"));
    py::object version = sup::truthy(version_text) ? sup::to_int(version_text) : py::object(py::int_(19));
    bool legacy = setting_bool(session, py::str("enterprise.v19.legacy_fallback.enabled"), false);
    state = st.SyncCutoverState.get()("state_key"_a = "enterprise-v19", "phase"_a = phase,
                                      "active_engine_version"_a = version, "legacy_fallback_enabled"_a = legacy);
    session.attr("add")(state);
    // The flush sends the INSERT within the caller's transaction, so a database error surfaces
    // here and a rollback by the caller takes the row away again.
    session.attr("flush")();
    return state;
}

// Gathers every value before it touches _RUNTIME, so an exception from the epoch state, the
// database or a conversion leaves the earlier flags whole. Epoch enforcement is read from its
// setting on each call and counts as on when unset, while phase, engine version and legacy
// fallback come from the state row.
py::object configure_v19_runtime(py::handle session) {
    py::dict epoch = ensure_local_epoch_state();
    py::object state = get_or_create_cutover_state(session);
    py::dict update(
        "configured"_a = true, "active_engine_version"_a = engine_version_of(state),
        "phase"_a = G("normalize_phase")(sup::getattr(state, "phase")),
        "legacy_fallback_enabled"_a = py::bool_(sup::truthy(sup::getattr(state, "legacy_fallback_enabled"))),
        "epoch_enforcement_enabled"_a =
            py::bool_(setting_bool(session, py::str("enterprise.v19.epoch_enforcement.enabled"), true)),
        "commercial_ready"_a = py::bool_(sup::truthy(sup::getattr(state, "commercial_ready"))),
        "node_instance_uid"_a = epoch[n_node_instance_uid.get()], "node_epoch"_a = sup::to_int(epoch[n_node_epoch.get()]),
        "restore_epoch"_a = sup::to_int(epoch[n_restore_epoch.get()]),
        "authority_epoch"_a = sup::to_int(epoch[n_authority_epoch.get()]));
    // The shared dict is updated in place, not replaced, so whoever already holds it sees the new
    // flags. The update overwrites the six starting keys and adds the four node identity and epoch
    // keys.
    py::object runtime = G("_RUNTIME");
    runtime.attr("update")(update);
    // Returns a shallow copy, so a caller that adds or changes keys does not alter the process's
    // flags.
    return sup::steal(PyDict_Copy(runtime.ptr()));
}

// Reads neither the database nor the epoch state. Before configure_v19_runtime has run, the result
// has "configured" false and lacks the node identity and epoch keys, so a reader must not take
// those keys for granted.
py::object runtime_flags() {
    py::object runtime = G("_RUNTIME");
    return sup::steal(PyDict_Copy(runtime.ptr()));
}

// ---- metrics ------------------------------------------------------------------

long long count(py::handle session, py::handle model, py::handle conditions) {
    // Counts rows in the database instead of loading them. select_from is needed because count()
    // without a column names no table of its own.
    py::object stmt = st.select.call(st.func.attr("count")()).attr("select_from")(model);
    // PyTuple_GET_SIZE does not check its argument, so conditions must be a real tuple. Without
    // conditions the WHERE clause is left out and the whole table is counted; several conditions
    // are joined with AND.
    if (PyTuple_GET_SIZE(conditions.ptr()) > 0)
        stmt = sup::steal(PyObject_Call(stmt.attr("where").ptr(), conditions.ptr(), nullptr));
    return sup::to_ll(sup::int_or_zero(session.attr("execute")(stmt).attr("scalar")()));
}

py::object count_fn(py::handle session, py::handle model, py::handle conditions) {
    return py::int_(count(session, model, conditions));
}

// The form of count() for C++ callers: packs the braced list into the tuple that count() requires.
long long count_of(py::handle session, py::handle model, std::initializer_list<py::object> conds) {
    py::tuple t(conds.size());
    size_t i = 0;
    for (const auto &c : conds) t[i++] = c;
    return count(session, model, t);
}

// Counts the different values of one column. There is no select_from here, as the column itself
// names the table. SQL leaves NULL out of COUNT(DISTINCT), so the matching total must leave NULL
// out as well before the two are subtracted.
long long distinct_count(py::handle session, py::handle column, std::initializer_list<py::object> conds) {
    py::tuple t(conds.size());
    size_t i = 0;
    for (const auto &c : conds) t[i++] = c;
    py::object stmt = st.select.call(st.func.attr("count")(st.func.attr("distinct")(column)));
    stmt = sup::steal(PyObject_Call(stmt.attr("where").ptr(), t.ptr(), nullptr));
    return sup::to_ll(sup::int_or_zero(session.attr("execute")(stmt).attr("scalar")()));
}

// The statement must select at least two columns; the first two become the key. Both sides of the
// comparison go through the same text conversion, so their keys compare by value, and the set
// drops repeated pairs.
py::set pair_keys(py::handle session, py::handle stmt) {
    py::set keys;
    for (py::handle row : session.attr("execute")(stmt).attr("all")()) {
        keys.add(py::make_tuple(sup::str_or_empty(row[py::int_(0)]), sup::str_or_empty(row[py::int_(1)])));
    }
    return keys;
}

// Counts the patient and branch pairs that have an active financial record but no balance row. It
// looks one way only: with source pairs (P1,B1), (P1,B2), (P2,B1) and balance pairs (P1,B1),
// (P3,B1) the result is 2, and the extra (P3,B1) adds nothing. Many records of one pair count
// once.
long long financial_difference(py::handle session) {
    py::handle frr = st.FinancialRecordReplica.get();
    py::object source = st.select.call(sup::getattr(frr, "patient_uid"), sup::getattr(frr, "owner_branch_code"))
                            .attr("where")(sup::sql_ne(sup::getattr(frr, "patient_uid"), py::str("")),
                                           sup::sql_eq(sup::getattr(frr, "state"), py::str("active")))
                            .attr("distinct")();
    py::handle ifb = st.InstitutionalFinancialBalance.get();
    py::object read =
        st.select.call(sup::getattr(ifb, "patient_uid"), sup::getattr(ifb, n_branch_code)).attr("distinct")();
    py::set source_keys = pair_keys(session, source);
    py::set read_keys = pair_keys(session, read);
    long long n = 0;
    for (py::handle key : source_keys) {
        // PySet_Contains gives -1 with a Python exception set when hashing or comparing fails.
        // That must be thrown, since a plain truth test would take -1 for "present".
        int has = PySet_Contains(read_keys.ptr(), key.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) ++n;
    }
    return n;
}

py::object financial_difference_fn(py::handle session) { return py::int_(financial_difference(session)); }

// Each figure comes from its own query, and the groups may overlap: a rejected inbox event whose
// error text names a stale epoch counts under both rejected_inbox and stale_epoch_events.
py::dict reconciliation_metrics(py::handle session) {
    py::none null;
    py::str empty("");
    py::handle conflict = st.SyncConflict.get(), dead = st.SyncDeadLetter.get(), outbox = st.SyncOutbox.get(),
               inbox = st.SyncInbox.get(), shadow = st.SyncShadowComparison.get(), peer = st.SyncPeerEpoch.get(),
               patient = st.Patient.get(), clinical = st.ClinicalRecordReplica.get(),
               financial = st.FinancialRecordReplica.get(), manifest = st.AttachmentManifest.get();

    long long open_conflicts =
        count_of(session, conflict, {sup::sql_eq(lower(sup::getattr(conflict, "status")), py::str("open"))});
    // A requeued dead letter still counts as open until its status moves on to something else.
    long long open_dead_letters =
        count_of(session, dead, {in(upper(sup::getattr(dead, "status")), {"OPEN", "REQUEUED"})});
    long long open_backlog =
        count_of(session, outbox, {in(lower(sup::getattr(outbox, "status")), {"pending", "retry"})});
    long long unapplied_inbox =
        count_of(session, inbox, {in(lower(sup::getattr(inbox, "status")), {"received", "retry"})});
    long long rejected_inbox =
        count_of(session, inbox, {sup::sql_eq(lower(sup::getattr(inbox, "status")), py::str("rejected"))});
    // A comparison recorded as unavailable or unsupported weighs the same as a diverged one.
    long long shadow_mismatches =
        count_of(session, shadow,
                 {in(upper(sup::getattr(shadow, "result")), {"DIVERGED", "UNAVAILABLE", "UNSUPPORTED_ENTITY"})});
    long long split_brain_risk =
        count_of(session, peer, {sup::sql_eq(lower(sup::getattr(peer, "last_decision")), py::str("split_brain_risk"))});
    py::object last_error = sup::getattr(inbox, "last_error");
    // In LIKE, "_" stands for exactly one character and "%" for any run of them, so
    // "%stale_%epoch%" matches "stale_node_epoch" and also "stale epoch", but not "staleepoch".
    // The event's status plays no part, and a NULL last_error never matches.
    long long stale_epoch_events =
        count_of(session, inbox,
                 {any_of({last_error.attr("like")("%stale_%epoch%"), last_error.attr("like")("%clone_or_repair%"),
                          last_error.attr("like")("%split_brain%")})});
    py::object patient_uid = sup::getattr(patient, "patient_uid"), file_no = sup::getattr(patient, "global_file_no");
    // Patients with deleted_at set are left out. A patient lacking both the uid and the file
    // number counts once, because the tests share one OR.
    long long missing_patient =
        count_of(session, patient,
                 {sup::getattr(patient, "deleted_at").attr("is_")(null),
                  any_of({patient_uid.attr("is_")(null), sup::sql_eq(patient_uid, empty), file_no.attr("is_")(null)})});
    long long missing_clinical = count_of(session, clinical,
                                          {any_of({sup::sql_eq(sup::getattr(clinical, "global_uid"), empty),
                                                   sup::sql_eq(sup::getattr(clinical, "patient_uid"), empty),
                                                   sup::sql_eq(sup::getattr(clinical, "owner_branch_code"), empty)})});
    long long missing_financial =
        count_of(session, financial,
                 {any_of({sup::sql_eq(sup::getattr(financial, "global_uid"), empty),
                          sup::sql_eq(sup::getattr(financial, "owner_branch_code"), empty)})});
    long long missing_attachment =
        count_of(session, manifest,
                 {any_of({sup::sql_eq(sup::getattr(manifest, "attachment_uid"), empty),
                          sup::sql_eq(sup::getattr(manifest, "owner_branch_code"), empty)})});
    // Missing uids are left out of both the total and the distinct count; otherwise every patient
    // with an empty uid after the first would also show up as a duplicate.
    long long patient_total =
        count_of(session, patient, {patient_uid.attr("isnot")(null), sup::sql_ne(patient_uid, empty)});
    long long patient_distinct =
        distinct_count(session, patient_uid, {patient_uid.attr("isnot")(null), sup::sql_ne(patient_uid, empty)});
    long long file_total = count_of(session, patient, {file_no.attr("isnot")(null)});
    long long file_distinct = distinct_count(session, file_no, {file_no.attr("isnot")(null)});

    // Total minus distinct gives the surplus rows, not the number of shared values: uids A, A, A,
    // B give 4 - 2 = 2, file numbers 1, 1, 2 give 3 - 2 = 1, together 3. A patient repeated in
    // both columns counts in both terms. The floor at zero keeps a change between the two queries
    // from giving a negative number.
    long long duplicate = std::max(0LL, patient_total - patient_distinct) + std::max(0LL, file_total - file_distinct);
    long long financial_missing = financial_difference(session);
    long long failed_attachments = count_of(
        session, manifest, {in(upper(sup::getattr(manifest, "binary_state")), {"FAILED", "CORRUPT", "QUARANTINED"})});
    // missing_financial counts financial records without an identity, while financial_missing
    // counts pairs absent from the balances. The first belongs to this sum, the second to the
    // unexplained differences below.
    long long missing_global = missing_patient + missing_clinical + missing_financial + missing_attachment;
    // Both parts are also reported under their own keys, so adding those keys to this one would
    // count them twice.
    long long unexplained = financial_missing + failed_attachments;

    py::dict out("open_conflicts"_a = open_conflicts, "open_dead_letters"_a = open_dead_letters,
                 "open_backlog"_a = open_backlog, "unapplied_inbox"_a = unapplied_inbox,
                 "rejected_inbox"_a = rejected_inbox, "stale_epoch_events"_a = stale_epoch_events,
                 "missing_global_identity"_a = missing_global, "duplicate_global_identity"_a = duplicate,
                 "split_brain_risk"_a = split_brain_risk, "shadow_mismatches"_a = shadow_mismatches,
                 "unexplained_reconciliation_differences"_a = unexplained,
                 "financial_read_model_missing"_a = financial_missing, "failed_attachments"_a = failed_attachments);
    return out;
}

py::object reconciliation_metrics_fn(py::handle session) { return reconciliation_metrics(session); }

// ---- node health --------------------------------------------------------------

py::dict node_health(py::handle session) {
    // This server counts itself as one healthy node in either role, simply because it is running
    // this code.
    long local = 1;
    if (sup::truthy(st.outpostdesk.attr("is_main")())) {
        // The limit is taken once, before the loop, so all branches are measured against the same
        // moment.
        py::object stale_before = now() - st.timedelta_15min.obj();
        py::handle br = st.BranchRegistry.get();
        py::object stmt = st.select.call(br).attr("where")(sup::sql_eq(sup::getattr(br, "status"), py::str("active")));
        py::list rows = sup::all(session, stmt);
        long n = 0, healthy = 0;
        py::str connected("connected");
        for (py::handle row : rows) {
            ++n;
            py::object state = sup::getattr(row, "connection_state");
            // A negative result means the comparison raised, and has to be thrown before the value
            // is used as a truth value. The match is exact, so a differently cased state is not
            // "connected".
            int same = PyObject_RichCompareBool(state.ptr(), connected.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (!same) continue;
            py::object seen = sup::getattr(row, "last_seen_at");
            if (seen.is_none()) continue;
            // A branch last seen exactly at the limit is still healthy. One never seen, or not
            // connected, was skipped above but stays in n, so it widens the gap between the node
            // count and the healthy count.
            if (!sup::less(seen, stale_before)) ++healthy;
        }
        // The added one is this server. With three active branches of which one is stale the
        // result is 4 nodes, 3 healthy, 3 required; with a single healthy branch it is 2 and 2,
        // below the required three.
        return py::dict("node_count"_a = n + 1, "healthy_node_count"_a = healthy + 1, "required_nodes"_a = 3);
    }
    py::object role = st.outpostdesk.attr(n_current_role)();
    int is_branch = PyObject_RichCompareBool(role.ptr(), st.outpostdesk.attr("ROLE_BRANCH").ptr(), Py_EQ);
    if (is_branch < 0) throw py::error_already_set();
    // Away from main the figures follow from the role alone, with no query: a branch reports 2
    // nodes and 2 healthy, any other role 1 and 1.
    long hub = is_branch ? 1 : 0;
    return py::dict("node_count"_a = local + hub, "healthy_node_count"_a = local + hub, "required_nodes"_a = 1);
}

py::object node_health_fn(py::handle session) { return node_health(session); }

// ---- reconciliation run and status ----------------------------------------------

py::object run_reconciliation(py::handle session, py::handle scope, py::handle actor_user_id) {
    // An empty or None scope is recorded as "all", and longer text is cut to 64. The run's uid is
    // not given here, so it has to come from the model or the database.
    py::object run = st.SyncReconciliationRun.get()(
        "scope"_a = sup::truncate(sup::truthy(scope) ? sup::to_str(scope) : py::str("all"), 64),
        "actor_user_id"_a = actor_user_id);
    session.attr("add")(run);
    // Flushed before the metrics are gathered, so the run has its row, and defaults applied at
    // insert are filled in, by the time run_uid is read below.
    session.attr("flush")();

    py::dict metrics = reconciliation_metrics(session);
    py::dict nodes = node_health(session);
    py::object state = get_or_create_cutover_state(session);
    // The gate is looked up through G at call time, so a replaced cutover_gate is the one asked.
    // It must return a mapping with "ready" and a "reconciliation" part holding
    // "unexplained_differences", as both are read below without a fallback.
    py::object gate = G("cutover_gate")("phase"_a = sup::getattr(state, "phase"), "metrics"_a = metrics,
                                        "required_nodes"_a = nodes["required_nodes"],
                                        "healthy_nodes"_a = nodes["healthy_node_count"]);

    sup::setattr(run, "node_count", nodes["node_count"]);
    sup::setattr(run, "healthy_node_count", nodes["healthy_node_count"]);
    sup::setattr(run, "unexplained_differences", sup::to_int(sup::getitem(sup::getitem(gate, "reconciliation"), "unexplained_differences")));
    sup::setattr(run, "metrics_json", json_sorted(metrics));
    sup::setattr(run, "details_json", json_sorted(gate));
    // This one verdict decides the run's status, the state's reconciliation_clean and, together
    // with the phase, commercial readiness.
    bool ready = sup::truthy(sup::getitem(gate, "ready"));
    py::str run_status(ready ? "CLEAN" : "BLOCKED");
    sup::setattr(run, "status", run_status);
    sup::setattr(run, "completed_at", now());
    session.attr("add")(run);

    py::object run_uid = sup::getattr(run, "run_uid");
    sup::setattr(state, "last_reconciliation_uid", run_uid);
    // Written on every run, so a blocked run withdraws the clean mark, and with it the commercial
    // readiness, that an earlier run had given.
    sup::setattr(state, "reconciliation_clean", py::bool_(ready));
    // A ready gate in any phase but LIVE gives a CLEAN run with commercial_ready false. The phase
    // is normalized again because the row may hold another spelling of it.
    bool commercial = ready && sup::str_eq(sup::to_str(G("normalize_phase")(sup::getattr(state, "phase"))), "LIVE");
    sup::setattr(state, "commercial_ready", py::bool_(commercial));
    sup::setattr(state, "updated_at", now());
    py::dict details("gate"_a = gate, "metrics"_a = metrics);
    sup::setattr(state, "details_json", json_sorted(details));
    session.attr("add")(state);

    // The setting repeats the state row's flag as "1" or "0". It is written before the final flush
    // and with the same session, so that run, state and setting stay in step; the commit is left
    // to the caller.
    bool stored = sup::truthy(sup::getattr(state, "commercial_ready"));
    set_setting(session, py::str("enterprise.v19.commercial_ready"), py::str(stored ? "1" : "0"));
    session.attr("flush")();

    py::dict out("run_uid"_a = run_uid, "status"_a = run_status, "metrics"_a = metrics, "nodes"_a = nodes,
                 "gate"_a = gate, "commercial_ready"_a = py::bool_(commercial));
    return out;
}

// Not purely a read: on a database without the cutover row this call creates and flushes one, so
// the caller has to commit to keep it.
py::object status(py::handle session) {
    py::object state = get_or_create_cutover_state(session);
    py::dict epoch = ensure_local_epoch_state();
    py::object last_uid = sup::getattr(state, "last_reconciliation_uid");
    py::object latest = py::none();
    // Without a recorded uid no query is made. In that case, and when the uid no longer finds a
    // run, the reported status is an empty string and not None.
    if (sup::truthy(last_uid))
        latest = sup::first_where(session, st.select.get(), st.SyncReconciliationRun.get(), "run_uid", last_uid);
    py::dict node("node_instance_uid"_a = epoch[n_node_instance_uid.get()], "node_epoch"_a = sup::to_int(epoch[n_node_epoch.get()]),
                  "restore_epoch"_a = sup::to_int(epoch[n_restore_epoch.get()]),
                  "authority_epoch"_a = sup::to_int(epoch[n_authority_epoch.get()]));
    // The outer "node_epoch" holds the whole node dict, which has a number of its own under the
    // same name, so the epoch itself is at result["node_epoch"]["node_epoch"].
    return py::dict(
        "version"_a = "V19", "active_engine_version"_a = engine_version_of(state),
        "phase"_a = G("normalize_phase")(sup::getattr(state, "phase")),
        "legacy_fallback_enabled"_a = py::bool_(sup::truthy(sup::getattr(state, "legacy_fallback_enabled"))),
        "reconciliation_clean"_a = py::bool_(sup::truthy(sup::getattr(state, "reconciliation_clean"))),
        "commercial_ready"_a = py::bool_(sup::truthy(sup::getattr(state, "commercial_ready"))),
        "last_reconciliation_uid"_a = last_uid,
        "last_reconciliation_status"_a = latest.is_none() ? py::object(py::str("")) : sup::getattr(latest, "status"),
        "pilot_branch_code"_a = sup::getattr(state, "pilot_branch_code"),
        "second_branch_code"_a = sup::getattr(state, "second_branch_code"), "node_epoch"_a = node);
}

}  // namespace

// V19_ENGINE_VERSION must already be on the module when this runs, or registration fails with
// AttributeError. These starting flags hold until configure_v19_runtime is called: epoch
// enforcement is on and commercial readiness off, the stricter value of each.
void register_cutover(py::module_ &m) {
    py::dict runtime("configured"_a = false, "active_engine_version"_a = m.attr(n_V19_ENGINE_VERSION.get()),
                     "phase"_a = "LIVE", "legacy_fallback_enabled"_a = false, "epoch_enforcement_enabled"_a = true,
                     "commercial_ready"_a = false);
    // Kept as a module attribute because the functions above find it through G on every call; a
    // replacement has to be a dict, as PyDict_Copy refuses anything else.
    m.attr("_RUNTIME") = runtime;
    sup::def(m, "get_or_create_cutover_state(session)", &get_or_create_cutover_state,
             "Returns the sync cutover state row, creating it (flushed, not committed) from the phase,\n"
             "engine version and legacy-fallback settings when there is none. Raises ValueError or\n"
             "TypeError for an engine-version setting int() refuses, and the database's errors.");
    sup::def(m, "configure_v19_runtime(session)", &configure_v19_runtime,
             "Loads this process's sync-cutover flags from the cutover state, the settings and the\n"
             "epoch file (engine version, phase, legacy fallback, epoch enforcement, commercial\n"
             "readiness, node identity and epochs). Returns a copy of the flags. Raises OSError for\n"
             "the epoch file and the database's errors.");
    sup::def(m, "runtime_flags()", &runtime_flags,
             "Returns a copy of this process's sync-cutover flags. Raises nothing.");
    // The starred parameter reaches count() as the tuple it needs, and may be empty to count a
    // whole table.
    sup::def(m, "_count(session, model, *conditions)", &count_fn);
    sup::def(m, "_financial_read_model_difference(session)", &financial_difference_fn);
    sup::def(m, "reconciliation_metrics(session)", &reconciliation_metrics_fn,
             "Returns the counts the cutover gate reads: open conflicts and dead letters, outbox\n"
             "backlog, unapplied and rejected inbox events, stale-epoch events, missing and duplicate\n"
             "global identities, split-brain risks, shadow mismatches, financial read-model gaps,\n"
             "failed attachments and the unexplained differences. Read only; raises the database's\n"
             "errors.");
    sup::def(m, "node_health(session)", &node_health_fn,
             "Returns {'node_count', 'healthy_node_count', 'required_nodes'}: at main this server and\n"
             "its active branches (healthy when connected in the last 15 minutes, three required);\n"
             "elsewhere this server and its hub (one required). Raises the database's errors.");
    // The signature's default covers only a left-out scope; an explicit None or empty string is
    // turned into "all" inside run_reconciliation.
    sup::def(m, "run_reconciliation(session, *, scope='all', actor_user_id=None)", &run_reconciliation,
             "Runs one reconciliation: records the run with its metrics, node health and the cutover\n"
             "gate's verdict (CLEAN or BLOCKED), and marks the server commercially ready when clean in\n"
             "the LIVE phase (flushed, not committed). Returns {'run_uid', 'status', 'metrics',\n"
             "'nodes', 'gate', 'commercial_ready'}. Raises the database's errors.");
    sup::def(m, "status(session)", &status,
             "Returns the sync cutover status: version, active engine, phase, legacy fallback,\n"
             "reconciliation_clean, commercial_ready, the last reconciliation's uid and status, pilot\n"
             "and second branch, and this node's identity and epochs. Raises the database's and the\n"
             "epoch file's errors.");
}

}  // namespace switchyard
