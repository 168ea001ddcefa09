// The global backup/restore lock and the carry-over of the cloud-sync
// settings across a restore from a cloud copy.
//
// Every backup or restore of the whole clinic runs inside the host task lock
// "backup-restore-global" (7200 s), tried once: a second operation fails at
// once with the busy message (a RuntimeError of the dedicated busy class) and
// nothing of it runs. Leaving the scope, however it ends, releases the lock.
#include "archives.hpp"

#include <sup/settings.hpp>

namespace strongroom {

namespace {

const char *const kBusy = "توجد عملية باك أب أو استرجاع أخرى قيد التنفيذ حالياً. حاول مرة أخرى بعد اكتمالها.";

// ---- the scope object of _backup_restore_global_lock ----

py::object lock_init(py::handle self, py::handle operation) {
    self.attr("operation") = operation;
    self.attr("_host_scope") = py::none();
    return py::none();
}

py::object lock_enter(py::handle self) {
    py::object scope = G("background_task_lock")(G("_BACKUP_RESTORE_LOCK_NAME"),
                                                 "ttl_seconds"_a = G("_BACKUP_RESTORE_LOCK_TTL_SECONDS"));
    py::object acquired = scope.attr("__enter__")();
    if (!sup::truthy(acquired)) {
        scope.attr("__exit__")(py::none(), py::none(), py::none());
        sup::raise(st.busy.get(), std::string_view(kBusy));
    }
    self.attr("_host_scope") = scope;
    return py::none();
}

py::object lock_exit(py::handle self, py::handle exc_type, py::handle exc, py::handle tb) {
    py::object scope = self.attr("_host_scope");
    self.attr("_host_scope") = py::none();
    if (!scope.is_none()) scope.attr("__exit__")(exc_type, exc, tb);
    return py::bool_(false);
}

py::object backup_restore_global_lock(py::handle operation) { return G("_BackupRestoreGlobalLock")(operation); }

// ---- cloud-sync settings ----

// The settings rows whose trimmed key starts with the cloud-sync prefix, as
// (key, row) pairs in the order read.
py::list cloud_sync_rows(py::handle session) {
    py::object prefix = G("_CLOUD_SYNC_SETTING_PREFIX");
    py::list out;
    py::object result = session.attr("execute")(G("select")(G("SystemSetting"))).attr("scalars")().attr("all")();
    for (py::handle row : result) {
        py::str key = sup::stripped_str_or_empty(sup::getattr_or_none(row, "key"));
        if (!sup::startswith(key, prefix)) continue;
        out.append(py::make_tuple(key, row));
    }
    return out;
}

py::object snapshot_cloud_sync_settings(py::handle session) {
    py::dict snapshot;
    for (py::handle pair : cloud_sync_rows(session)) {
        py::object row = pair[py::int_(1)];
        snapshot[pair[py::int_(0)]] = sup::str_or_empty(sup::getattr_or_none(row, "value"));
    }
    return snapshot;
}

// Makes the cloud-sync settings equal to the snapshot in one transaction:
// the extra keys are deleted and the snapshot's keys written, then one commit;
// a failure rolls everything back, so the old configuration stays whole.
// The cached copies of the keys touched are dropped after the commit.
py::object replace_cloud_sync_settings(py::handle session, py::handle snapshot) {
    py::dict wanted = snapshot.is_none() ? py::dict() : sup::to_dict(snapshot);
    py::object model = G("SystemSetting");
    py::list touched;
    try {
        py::list stale;
        for (py::handle pair : cloud_sync_rows(session))
            if (!wanted.contains(pair[py::int_(0)])) stale.append(pair[py::int_(0)]);
        stale.attr("sort")();
        for (py::handle key : stale) {
            py::object row = session.attr("get")(model, key);
            if (!row.is_none()) session.attr("delete")(row);
            touched.append(key);
        }
        py::object now = now_utc();
        for (auto item : wanted) {
            py::str key = sup::strip(sup::to_str(item.first));
            if (!sup::truthy(key)) continue;
            py::object value = sup::str_or_empty(item.second);
            sup::store_setting(session, model, session.attr("get")(model, key), key, value, [&] { return now; });
            touched.append(key);
        }
        session.attr("commit")();
    } catch (py::error_already_set &e) {
        session.attr("rollback")();
        throw;
    }
    py::object invalidate = st.gatekit.attr("invalidate_setting_cache");
    for (py::handle key : touched) {
        try {
            invalidate(key);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
    }
    return py::none();
}

}  // namespace

void register_lock(py::module_ &m) {
    st.busy.set(sup::add_exception(m, "BackupRestoreBusyError", PyExc_RuntimeError,
                                  "Another backup or restore of the whole clinic is running."));
    py::object owner = sup::import("types", "SimpleNamespace")();
    owner.attr("__qualname__") = "_BackupRestoreGlobalLock";
    auto method = [&](const char *sig, auto fn) { return sup::function(m, sig, fn, nullptr, owner); };
    py::dict ns("__doc__"_a = "Scope holding the global backup/restore task lock.",
                "__init__"_a = method("__init__(self, operation)", &lock_init),
                "__enter__"_a = method("__enter__(self)", &lock_enter),
                "__exit__"_a = method("__exit__(self, exc_type, exc, tb)", &lock_exit));
    sup::add_class(m, "_BackupRestoreGlobalLock", py::tuple(), ns);

    sup::def(m, "_backup_restore_global_lock(operation)", &backup_restore_global_lock);
    sup::def(m, "_snapshot_cloud_sync_settings(session)", &snapshot_cloud_sync_settings);
    sup::def(m, "_replace_cloud_sync_settings(session, snapshot)", &replace_cloud_sync_settings);
}

}  // namespace strongroom
