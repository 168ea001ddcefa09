// Cloud sync runs and their three entry points.
//
// A run takes the enabled providers, the keep count and (except in a test
// run) the priority list and the local sources, chosen once for all
// providers; it then syncs (or write-tests) each provider in turn and records
// one state and one log entry for each: the status and the log are written
// once, after every provider has been handled. After a fully successful run
// the stored priority list is read again and the files just sent leave it;
// files remembered while the run went on stay.
//
// Every run holds the task lock "backup-cloud-sync" and works on a session
// of its own. The queued road (`queue_cloud_backup_sync`) first remembers its
// files in the priority list, then runs on a daemon thread or, when asked,
// on the caller's thread, and answers every failure with a document. The
// interpreter's exit waits for the daemon threads still running: cut off in
// the middle of a copy, the process would abort and could leave a part of
// an archive in the cloud folder; sync
// now and the test run test the switch before they take the lock and let an
// unexpected error reach their caller.
#include "cloud.hpp"

namespace strongroom::cloud {

namespace {

const char *const kTestFileName = "اختبار المزامنة";

py::dict switched_off() { return py::dict("ok"_a = true, "enabled"_a = false, "providers"_a = py::list()); }

py::dict lock_busy() {
    return py::dict("ok"_a = true, "enabled"_a = true, "queued"_a = false, "reason"_a = "locked", "providers"_a = py::list());
}

py::object get(py::handle mapping, const char *key) { return sup::mapping_get(mapping, key); }

py::str resolved_text(py::handle p) { return sup::to_str(resolved(p)); }

py::dict provider_state(py::handle merged, py::handle ignored_old, bool test_only, py::handle trigger) {
    bool ok = sup::truthy(get(merged, "ok"));
    py::object status = get(merged, "status");
    return py::dict(
        "status"_a = sup::truthy(status) ? status : py::object(py::str(ok ? "connected" : "failed")),
        "last_sync_at"_a = sup::iso_datetime(now_utc()), "last_error"_a = sup::str_or_empty(get(merged, "error")),
        "last_duration_ms"_a = sup::int_or_zero(get(merged, "duration_ms")),
        "last_file"_a = sup::str_or_empty(get(merged, "first_file")),
        "last_result"_a = py::dict(
            "requested_count"_a = sup::int_or_zero(get(merged, "requested_count")),
            "synced_count"_a = sup::int_or_zero(get(merged, "synced_count")),
            "ignored_count"_a = sup::int_or_zero(get(merged, "ignored_count")),
            "deleted_count"_a = sup::int_or_zero(get(merged, "deleted_count")),
            "older_than_limit_ignored"_a = ignored_old, "test_only"_a = test_only, "trigger"_a = trigger));
}

py::dict log_entry(py::handle state, py::handle merged, py::handle runtime, py::handle ignored_old, bool test_only,
                   py::handle trigger) {
    py::object file_name = sup::str_or_empty(get(merged, "first_file"));
    if (!sup::truthy(file_name)) file_name = test_only ? sup::text(kTestFileName) : py::str("");
    py::object label = get(state, "label");
    const char *status = sup::truthy(get(merged, "ok"))                                   ? "success"
                         : !sup::equals(sup::int_or_zero(get(merged, "synced_count")), py::int_(0)) ? "partial"
                                                                                          : "failed";
    return py::dict("at"_a = sup::iso_datetime(now_utc()), "file_name"_a = file_name,
                    "destination"_a = sup::truthy(label) ? label : get(state, "key"),
                    "destination_key"_a = get(state, "key"), "runtime"_a = runtime, "status"_a = status,
                    "duration_ms"_a = sup::int_or_zero(get(merged, "duration_ms")),
                    "error"_a = sup::str_or_empty(get(merged, "error")),
                    "requested_count"_a = sup::int_or_zero(get(merged, "requested_count")),
                    "synced_count"_a = sup::int_or_zero(get(merged, "synced_count")),
                    "ignored_count"_a = sup::int_or_zero(get(merged, "ignored_count")),
                    "older_than_limit_ignored"_a = ignored_old,
                    "deleted_count"_a = sup::int_or_zero(get(merged, "deleted_count")), "trigger"_a = trigger,
                    "test_only"_a = test_only);
}

// The priority files read afresh, less those among `sources`.
py::list unsent_priority_files(py::handle session, py::handle sources) {
    py::set sent;
    for (py::handle p : sources) sent.add(resolved_text(p));
    py::object key = joined_text({G("_CLOUD_SYNC_SETTING_PREFIX"), py::str("priority_files")});
    session.attr("get")(G("SystemSetting"), key, "populate_existing"_a = true);
    py::list left;
    for (py::handle p : G("_cloud_sync_priority_files")(session))
        if (!sup::contains(sent, resolved_text(p))) left.append(p);
    return left;
}

py::object run_cloud_backup_sync(py::handle session, py::handle trigger, py::handle test_flag, py::handle preferred_files) {
    bool test_only = sup::truthy(test_flag);
    py::list enabled;
    for (py::handle state : G("_cloud_sync_provider_states")(session))
        if (sup::truthy(get(state, "enabled"))) enabled.append(state);
    if (py::len(enabled) == 0) {
        return py::dict("ok"_a = true, "enabled"_a = false, "providers"_a = py::list(), "log_entries"_a = py::list(),
                        "keep_files"_a = G("_cloud_sync_keep_files")(session));
    }
    py::object keep = G("_cloud_sync_keep_files")(session);
    py::list priority = test_only ? py::list() : new_list(G("_cloud_sync_priority_files")(session));
    py::list requested;
    if (sup::truthy(preferred_files))
        for (py::handle f : preferred_files) requested.append(f);
    for (py::handle f : priority) requested.append(f);
    py::list sources;
    py::int_ local_count(0), ignored_old(0);
    if (!test_only) {
        py::object latest = G("_latest_local_backup_files");
        sources = new_list(latest(session, keep, "preferred_files"_a = requested));
        Py_ssize_t all = py::len(latest(session, 200, "preferred_files"_a = requested));
        local_count = py::int_(all);
        ignored_old = py::int_(std::max<Py_ssize_t>(0, all - py::len(sources)));
    }
    py::object payload = G("_cloud_sync_status_payload")(session);
    py::object statuses = sup::mapping_get(payload, "providers");
    if (!sup::is_dict(statuses)) statuses = py::dict();
    py::str runtime = G("_cloud_sync_runtime_kind")();

    py::list merged_all, entries;
    for (py::handle state : enabled) {
        py::object result = test_only ? G("_test_provider_sync")(state)
                                      : G("_sync_files_to_provider")("provider"_a = state, "local_files"_a = sources,
                                                                     "keep_count"_a = keep, "trigger"_a = trigger);
        py::dict merged = sup::to_dict(state);
        merged.attr("update")(result);
        merged_all.append(merged);
        statuses[get(state, "key")] = provider_state(merged, ignored_old, test_only, trigger);
        entries.append(log_entry(state, merged, runtime, ignored_old, test_only, trigger));
    }
    bool ok = true;
    for (py::handle merged : merged_all) ok = ok && sup::truthy(get(merged, "ok"));

    if (!test_only && ok && py::len(priority) > 0)
        G("_persist_cloud_sync_priority_files")(session, unsent_priority_files(session, sources));
    G("_persist_cloud_sync_status")(session, statuses);
    G("_append_cloud_sync_log_entries")(session, entries);
    return py::dict("ok"_a = ok, "enabled"_a = true, "providers"_a = merged_all, "log_entries"_a = entries,
                    "keep_files"_a = keep, "ignored_old_count"_a = ignored_old, "total_local_files"_a = local_count);
}

py::object open_session() { return G("Session")(G("engine")); }

py::object lock_scope() {
    return G("background_task_lock")(G("_CLOUD_SYNC_LOCK_NAME"), "ttl_seconds"_a = 3600);
}

// The queued road's body: locked, on a session of its own, every failure a
// document.
py::object queued_run(py::handle trigger, py::handle files) {
    try {
        return sup::with_scope(lock_scope(), [&](py::handle acquired) -> py::object {
            if (!sup::truthy(acquired)) return lock_busy();
            return sup::with_scope(open_session(), [&](py::handle session) -> py::object {
                if (!sup::truthy(G("_cloud_sync_enabled")(session))) return switched_off();
                py::object result = G("_run_cloud_backup_sync")(session, "trigger"_a = trigger, "test_only"_a = false,
                                                                 "preferred_files"_a = files);
                G("log_runtime_event")("cloud_backup_sync_completed", "trigger"_a = trigger,
                                       "ok"_a = sup::mapping_get(result, "ok"),
                                       "providers"_a = sup::mapping_get(result, "providers"));
                return result;
            });
        });
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        G("log_exception")("cloud_backup_sync_failed", e.value(), "trigger"_a = trigger);
        return py::dict("ok"_a = false, "enabled"_a = true, "queued"_a = false, "reason"_a = "exception",
                        "providers"_a = py::list(), "error"_a = error_text(e));
    }
}

py::object queue_cloud_backup_sync(py::handle trigger, py::handle preferred_files, py::handle synchronous) {
    py::list normalized;
    if (sup::truthy(preferred_files)) {
        for (py::handle entry : preferred_files)
            if (sup::truthy(sup::stripped_str_or_empty(entry))) normalized.append(sup::to_str(entry));
    }
    if (py::len(normalized) > 0) {
        try {
            sup::with_scope(open_session(), [&](py::handle session) {
                G("_remember_cloud_sync_priority_files")(session, normalized);
            });
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            G("log_exception")("cloud_backup_priority_persist_failed", e.value(), "trigger"_a = trigger,
                               "files"_a = new_list(normalized));
        }
    }
    py::object trig = py::reinterpret_borrow<py::object>(trigger);
    if (sup::truthy(synchronous)) {
        py::object doc = queued_run(trig, normalized);
        if (doc.is_none())
            doc = py::dict("ok"_a = true, "enabled"_a = true, "queued"_a = false, "providers"_a = py::list());
        doc[py::str("queued")] = false;
        doc[py::str("trigger")] = trig;
        return doc;
    }
    py::list files = new_list(normalized);
    py::cpp_function worker([trig, files]() { return queued_run(trig, files); });
    py::object thread = st.threading.attr("Thread")("target"_a = worker,
                                                  "name"_a = joined_text({py::str("quorvel-cloud-sync-"), trig}), "daemon"_a = true);
    thread.attr("start")();
    st.sync_threads.get().attr("add")(thread);
    return py::dict("queued"_a = true, "trigger"_a = trig, "preferred_files"_a = normalized);
}

py::object direct_run(const char *trigger, bool test_only) {
    return sup::with_scope(open_session(), [&](py::handle session) -> py::object {
        if (!sup::truthy(G("_cloud_sync_enabled")(session))) return switched_off();
        return sup::with_scope(lock_scope(), [&](py::handle acquired) -> py::object {
            if (!sup::truthy(acquired)) return lock_busy();
            return G("_run_cloud_backup_sync")(session, "trigger"_a = trigger, "test_only"_a = test_only);
        });
    });
}

// At exit: every queued run still going is waited for.
void join_sync_threads() {
    for (py::handle thread : new_list(st.sync_threads.get())) thread.attr("join")();
}

py::object run_cloud_backup_sync_now() { return direct_run("manual-now", false); }
py::object run_cloud_backup_sync_test() { return direct_run("test", true); }

}  // namespace

void register_runs(py::module_ &m) {
    st.sync_threads.set(st.weakref.attr("WeakSet")());
    st.atexit.attr("register")(py::cpp_function(&join_sync_threads));
    sup::def(m, "_run_cloud_backup_sync(session, /, *, trigger, test_only=False, preferred_files=None)", &run_cloud_backup_sync);
    sup::def(m, "queue_cloud_backup_sync(*, trigger, preferred_files=None, synchronous=False)", &queue_cloud_backup_sync,
             "Sends the newest backups to the enabled cloud folders, the given files remembered first\n"
             "in the priority list: on a daemon thread (the interpreter's exit waits for it), or on the\n"
             "caller's thread with `synchronous`. Returns {'queued': True, 'trigger', 'preferred_files'}\n"
             "for a queued run; a synchronous one returns the run's document ('locked' while another\n"
             "run holds the lock, 'exception' with the error for a failure). Raises nothing ordinary.");
    sup::def(m, "run_cloud_backup_sync_now()", &run_cloud_backup_sync_now,
             "Syncs the newest backups to every enabled cloud folder now, in its own session under the\n"
             "sync lock, each provider's state and log entry recorded. Returns {'ok', 'enabled',\n"
             "'providers', 'log_entries', 'keep_files', ...}, {'ok': True, 'enabled': False} while cloud\n"
             "sync is off, or the 'locked' reply. Raises the run's unexpected errors.");
    sup::def(m, "run_cloud_backup_sync_test()", &run_cloud_backup_sync_test,
             "Write-tests every enabled cloud folder, as run_cloud_backup_sync_now runs, without\n"
             "sending backups. Returns the run's document as run_cloud_backup_sync_now does. Raises the\n"
             "run's unexpected errors.");
}

}  // namespace strongroom::cloud
