// The task-queue application of the server and its periodic schedule, built
// once at import from the host's Redis URL and time zone.
#include <sup/module.hpp>
#include <sup/py.hpp>

namespace {

namespace py = pybind11;

py::dict every(const char *task, double seconds) {
    py::dict entry;
    entry["task"] = task;
    entry["schedule"] = py::float_(seconds);
    return entry;
}

}  // namespace

SUP_MODULE(cronyard, "Task-queue application and its periodic schedule.") {
    py::object Celery = sup::import("celery", "Celery");
    py::object settings = sup::import("app.settings", "settings");
    m.attr("Celery") = Celery;
    m.attr("settings") = settings;

    py::list include;
    include.append("app.tasks.jobs");
    py::object app = Celery("quorvel", py::arg("broker") = settings.attr("REDIS_URL"),
                            py::arg("backend") = settings.attr("REDIS_URL"), py::arg("include") = include);

    py::dict schedule;
    schedule["enterprise-sync-every-minute"] = every("quorvel.enterprise_sync_cycle", 60.0);
    schedule["auto-backup-every-minute"] = every("quorvel.auto_backup_cycle", 60.0);
    schedule["whatsapp-reminders-every-5-minutes"] = every("quorvel.whatsapp_reminder_cycle", 300.0);
    schedule["audit-log-cleanup-weekly"] = every("quorvel.audit_log_cleanup", 604800.0);
    schedule["postgres-analyze-weekly"] = every("quorvel.postgres_analyze", 604800.0);

    py::list accept;
    accept.append("json");
    py::dict conf;
    conf["task_serializer"] = "json";
    conf["accept_content"] = accept;
    conf["result_serializer"] = "json";
    conf["timezone"] = settings.attr("APP_TIMEZONE");
    conf["enable_utc"] = true;
    conf["task_ignore_result"] = true;
    conf["task_store_errors_even_if_ignored"] = true;
    conf["result_expires"] = 3600;
    conf["worker_prefetch_multiplier"] = 1;
    conf["worker_max_tasks_per_child"] = 200;
    conf["broker_connection_retry_on_startup"] = true;
    conf["imports"] = py::make_tuple("app.tasks.jobs");
    conf["beat_schedule"] = schedule;
    sup::steal(PyObject_Call(app.attr("conf").attr("update").ptr(), py::tuple().ptr(), conf.ptr()));
    m.attr("cronyard") = app;
}
