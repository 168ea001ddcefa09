// The automatic backup cycle and its worker.
//
// A cycle decides once whether a scheduled backup is due; when it is, it
// writes one "quorvel-auto-backup" archive, places verified copies in the
// "scheduled" folder of every usable destination, trims them to the keep
// count, records the outcome through the schedule probe and, with cloud sync
// on, runs the cloud sync before it returns. Seven outcomes: disabled,
// not_due, no_destinations, permission_denied, write_failed, locked (the
// global lock's busy error) and completed.
//
// The worker is a coroutine object: asyncio runs it like `async def`. Its
// loop: stop event set -> end; take the task lock "auto_backup_cycle"; when
// taken, run one cycle on a worker thread of the event loop and await it; log
// any error as "auto_backup_failed"; wait on the stop event for at most
// _AUTO_BACKUP_WAIT_SECONDS; repeat. A cancellation ends it at once, leaving
// the task lock on the way out.
#include "imaging.hpp"

namespace strongroom {

namespace {

py::object advance(py::handle self);
void resume(py::handle self, py::error_already_set *failure);

py::dict outcome(bool ok, const char *reason) {
    return py::dict("ok"_a = ok, "ran"_a = false, "reason"_a = reason);
}

void probe(py::handle session, py::handle now, const char *status, const char *reason) {
    G("_record_auto_backup_probe")(session, now, "status"_a = status, "reason"_a = reason);
}

py::object cycle_in(py::handle session, bool force, py::handle now) {
    py::object enabled = G("_setting_bool")(G("get_setting")(session, "system.auto_backup.enabled", "0"), false);
    if (!sup::truthy(enabled) && !force) {
        probe(session, now, "skipped", "disabled");
        return outcome(true, "disabled");
    }
    if (!force && !sup::truthy(G("_is_due")(session, now))) {
        probe(session, now, "skipped", "not_due");
        return outcome(true, "not_due");
    }
    py::object interval = G("_setting_int")(G("get_setting")(session, "system.auto_backup.interval_minutes", "1440"), 1440);
    if (sup::compare_bool(interval, py::int_(5), Py_LT)) interval = py::int_(5);
    py::object keep = G("_configured_backup_keep_files")(session, "kind"_a = "auto");
    py::object destinations = G("_backup_destination_runtime_specs")(session);
    if (!sup::truthy(destinations)) {
        probe(session, now, "failed", "no_destinations");
        return outcome(false, "no_destinations");
    }
    py::tuple preflight = G("_preflight_backup_destinations")(destinations, "scheduled");
    destinations = preflight[0];
    if (!sup::truthy(destinations)) {
        probe(session, now, "failed", "permission_denied");
        return py::dict("ok"_a = false, "ran"_a = false, "reason"_a = "permission_denied", "warnings"_a = preflight[1]);
    }
    py::object prepared = G("_prepare_backup_slot_in_destinations")(destinations, "scheduled", keep,
                                                                    "pattern"_a = "quorvel_auto_backup_*.zip");
    py::object segment = sup::to_str(G("_enterprise_backup_name_segment")()).attr("strip")("_");
    py::object identity = G("_new_backup_identity")(session, "prefix"_a = "quorvel_auto_backup", "backup_type"_a = "AUTO",
                                                    "extension"_a = "zip", "extra_token"_a = segment);
    py::object filename = identity["suggested_filename"];

    py::object files_summary, section_tables;
    BackupCopies copies;
    try {
        bool copied = sup::with_scope(G("_backup_restore_global_lock")("auto_backup_cycle"), [&](py::handle) {
            recover_restore_leftovers(session);
            py::list skipped;  // entries of the trees left out of the archive
            py::tuple written = G("_create_full_backup_archive")(session, "filename"_a = filename,
                                                                 "archive_kind"_a = "quorvel-auto-backup",
                                                                 "backup_identity"_a = identity, "warnings"_a = skipped);
            files_summary = written[2];
            section_tables = written[3];
            copies = finish_manual_backup(written[0], destinations, "scheduled", keep, "quorvel_auto_backup", filename,
                                          skipped);
            return sup::truthy(copies.successes);
        });
        if (!copied) {
            probe(session, now, "failed", "write_failed");
            return py::dict("ok"_a = false, "ran"_a = false, "reason"_a = "write_failed", "warnings"_a = copies.warnings);
        }
    } catch (py::error_already_set &e) {
        // Only the global lock's own busy error means "locked"; any other
        // error goes to the caller, whatever its text.
        if (!sup::error_matches(e, st.busy.get())) throw;
        probe(session, now, "skipped", "locked");
        return py::dict("ok"_a = true, "ran"_a = false, "reason"_a = "locked", "message"_a = error_text(e));
    }

    py::str path = copies.path;
    py::str stamp = sup::iso_datetime(now);
    G("set_setting")(session, "system.auto_backup.last_run_at", stamp);
    G("set_setting")(session, "system.auto_backup.last_file", path);
    probe(session, now, "completed", "");
    G("set_setting")(session, "system.last_manual_backup_at", stamp);
    py::object cloud;
    if (sup::truthy(G("_cloud_sync_enabled")(session))) {
        py::list preferred;
        preferred.append(path);
        cloud = G("queue_cloud_backup_sync")("trigger"_a = "auto-backup", "preferred_files"_a = preferred,
                                             "synchronous"_a = true);
    } else {
        cloud = py::dict("queued"_a = false);
    }
    G("log_runtime_event")("auto_backup_completed", "file"_a = path, "interval_minutes"_a = interval,
                           "keep_files"_a = keep, "pruned_files"_a = copies.removed, "copies"_a = copies.results,
                           "warnings"_a = copies.warnings, "cloud_sync"_a = cloud);
    return py::dict("ok"_a = true, "ran"_a = true, "file"_a = path, "name"_a = filename,
                    "backup_id"_a = identity["backup_id"], "backup_type"_a = identity["backup_type"],
                    "generated_local_at"_a = identity["generated_local_at"],
                    "generated_timezone"_a = identity["generated_timezone"],
                    "filename_schema"_a = identity["filename_schema"], "ref"_a = copies.ref,
                    "destination_key"_a = copies.destination_key, "destination_label"_a = copies.destination_label,
                    "directory"_a = sup::to_str(path_of(path).attr("parent")), "prepared_removed"_a = prepared,
                    "removed"_a = copies.removed, "copies"_a = copies.results, "warnings"_a = copies.warnings,
                    "files"_a = files_summary, "sections"_a = section_tables, "cloud_sync"_a = cloud);
}

py::object run_auto_backup_cycle(py::handle force) {
    py::object now = now_utc();
    py::object session = st.Session.get()(G("engine"));
    return sup::with_scope(session, [&](py::handle s) { return cycle_in(s, sup::truthy(force), now); });
}

// ---- the worker coroutine ----
//
// Phases: 0 test the stop event; 1 awaiting the cycle's thread; 2 awaiting the
// bounded wait on the stop event; 3 finished. `inner` is the iterator of the
// awaitable being awaited; its results come back through `resume`.

enum Phase { kTest = 0, kCycle = 1, kWait = 2, kDone = 3 };

long phase_of(py::handle self) { return sup::to_ll(self.attr("_phase")); }
void set_phase(py::handle self, Phase p) { self.attr("_phase") = py::int_(static_cast<int>(p)); }

[[noreturn]] void finish(py::handle self) {
    set_phase(self, kDone);
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
}

void leave_lock(py::handle self, py::handle type, py::handle value, py::handle tb) {
    py::object scope = self.attr("_lock");
    self.attr("_lock") = py::none();
    if (!scope.is_none()) scope.attr("__exit__")(type, value, tb);
}

void log_failure(py::handle error) { G("log_exception")("auto_backup_failed", error); }

// Runs the loop until something must be awaited (returned) or the worker ends.
py::object advance(py::handle self) {
    for (;;) {
        long phase = phase_of(self);
        if (phase == kDone) finish(self);
        if (phase != kTest) sup::raise_runtime_error("auto backup worker resumed out of turn");
        if (sup::truthy(self.attr("stop_event").attr("is_set")())) finish(self);
        try {
            py::object scope = G("background_task_lock")("auto_backup_cycle", "ttl_seconds"_a = 3600);
            py::object acquired = scope.attr("__enter__")();
            if (sup::truthy(acquired)) {
                self.attr("_lock") = scope;
                py::object loop = st.asyncio.attr("get_running_loop")();
                py::object future = loop.attr("run_in_executor")(py::none(), G("run_auto_backup_cycle"));
                self.attr("_inner") = future.attr("__await__")();
                set_phase(self, kCycle);
                return py::none();
            }
            scope.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            try {
                leave_lock(self, e.type(), e.value(), py::none());
            } catch (py::error_already_set &again) {
                if (!sup::is_ordinary(again)) throw;
            }
            log_failure(e.value());
        }
        self.attr("_inner") = st.asyncio.attr("wait_for")(self.attr("stop_event").attr("wait")(),
                                                        G("_AUTO_BACKUP_WAIT_SECONDS")).attr("__await__")();
        set_phase(self, kWait);
        return py::none();
    }
}

// The awaited step ended: with its result, or with the error `failure`.
void resume(py::handle self, py::error_already_set *failure) {
    long phase = phase_of(self);
    self.attr("_inner") = py::none();
    if (phase == kCycle) {
        if (failure && !sup::is_ordinary(*failure)) {  // cancelled: leave the lock and end
            set_phase(self, kDone);
            leave_lock(self, failure->type(), failure->value(), py::none());
            throw *failure;
        }
        try {
            if (failure)
                leave_lock(self, failure->type(), failure->value(), py::none());
            else
                leave_lock(self, py::none(), py::none(), py::none());
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            log_failure(e.value());
        }
        if (failure) log_failure(failure->value());
        self.attr("_inner") = st.asyncio.attr("wait_for")(self.attr("stop_event").attr("wait")(),
                                                        G("_AUTO_BACKUP_WAIT_SECONDS")).attr("__await__")();
        set_phase(self, kWait);
        return;
    }
    // the bounded wait: a time-out or the event set both go back to the test
    set_phase(self, kTest);
    if (failure && !failure->matches(PyExc_TimeoutError)) {
        set_phase(self, kDone);
        throw *failure;
    }
}

// One step of the coroutine protocol: `value` sent, or `error` thrown, into
// the awaited iterator; loops until that iterator yields (returned to the
// event loop) or the worker ends (StopIteration, or the error that ends it).
py::object step(py::handle self, py::object value, py::object error) {
    for (;;) {
        py::object inner = self.attr("_inner");
        if (inner.is_none()) {
            if (error) {  // nothing awaited: the thrown error ends the worker
                set_phase(self, kDone);
                leave_lock(self, py::none(), py::none(), py::none());
                PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
                throw py::error_already_set();
            }
            advance(self);
            value = py::none();
            continue;
        }
        try {
            return error ? inner.attr("throw")(error) : inner.attr("send")(value);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_StopIteration))
                resume(self, nullptr);
            else
                resume(self, &e);
        }
        value = py::none();
        error = py::object();
    }
}

py::object worker_init(py::handle self, py::handle stop_event) {
    self.attr("stop_event") = stop_event;
    self.attr("_phase") = py::int_(static_cast<int>(kTest));
    self.attr("_inner") = py::none();
    self.attr("_lock") = py::none();
    return py::none();
}

py::object worker_self(py::handle self) { return py::reinterpret_borrow<py::object>(self); }

py::object worker_send(py::handle self, py::handle value) {
    return step(self, py::reinterpret_borrow<py::object>(value), py::object());
}

py::object worker_next(py::handle self) { return step(self, py::none(), py::object()); }

py::object worker_throw(py::handle self, py::handle type, py::handle value, py::handle) {
    py::object error;
    if (PyExceptionInstance_Check(type.ptr()))
        error = py::reinterpret_borrow<py::object>(type);
    else if (!value.is_none() && PyExceptionInstance_Check(value.ptr()))
        error = py::reinterpret_borrow<py::object>(value);
    else if (value.is_none())
        error = py::reinterpret_borrow<py::object>(type)();
    else
        error = py::reinterpret_borrow<py::object>(type)(value);
    if (!PyExceptionInstance_Check(error.ptr()))
        sup::raise(PyExc_TypeError, std::string_view("exceptions must derive from BaseException"));
    return step(self, py::none(), error);
}

py::object worker_close(py::handle self) {
    if (phase_of(self) == kDone) return py::none();
    set_phase(self, kDone);
    py::object inner = self.attr("_inner");
    self.attr("_inner") = py::none();
    if (!inner.is_none() && py::hasattr(inner, "close")) inner.attr("close")();
    leave_lock(self, py::none(), py::none(), py::none());
    return py::none();
}

py::object auto_backup_worker(py::handle stop_event) { return G("_AutoBackupWorker")(stop_event); }

}  // namespace

void register_cycle(py::module_ &m) {
    m.attr("_AUTO_BACKUP_WAIT_SECONDS") = 60;
    sup::def(m, "run_auto_backup_cycle(force=False)", &run_auto_backup_cycle,
             "Runs one automatic backup cycle in its own session: when a scheduled backup is due (or\n"
             "`force`), writes a 'quorvel-auto-backup' archive, places verified copies in every usable\n"
             "destination's scheduled folder, trims them to the keep count, records the outcome and,\n"
             "with cloud sync on, syncs. Returns {'ok', 'ran', 'reason': 'disabled' | 'not_due' |\n"
             "'no_destinations' | 'permission_denied' | 'write_failed' | 'locked' (another backup or\n"
             "restore holds the lock)} or, when completed, {'ok': True, 'ran': True, 'file', 'name',\n"
             "...}. Raises the database's unexpected errors.");

    py::object owner = st.types.attr("SimpleNamespace")();
    owner.attr("__qualname__") = "_AutoBackupWorker";
    auto method = [&](const char *sig, auto fn) { return sup::function(m, sig, fn, nullptr, owner); };
    py::dict ns("__doc__"_a = "The automatic backup worker: a coroutine that runs cycles until its stop event is set.",
                "__init__"_a = method("__init__(self, stop_event)", &worker_init),
                "__await__"_a = method("__await__(self)", &worker_self), "__iter__"_a = method("__iter__(self)", &worker_self),
                "__next__"_a = method("__next__(self)", &worker_next), "send"_a = method("send(self, value)", &worker_send),
                "throw"_a = method("throw(self, typ, val=None, tb=None)", &worker_throw),
                "close"_a = method("close(self)", &worker_close));
    py::object cls = sup::add_class(m, "_AutoBackupWorker", py::tuple(), ns);
    st.abc.attr("Coroutine").attr("register")(cls);
    sup::def(m, "auto_backup_worker(stop_event)", &auto_backup_worker,
             "Returns the automatic backup worker, a coroutine asyncio runs like an async def: until\n"
             "`stop_event` is set it takes the task lock, runs one cycle on a worker thread, logs any\n"
             "error as 'auto_backup_failed' and waits up to a minute. Raises nothing when made.");
}

}  // namespace strongroom
