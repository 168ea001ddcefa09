// The task-queue application of the server and its periodic schedule, built
// once at import from the host's Redis URL and time zone.
#include <sup/module.hpp>
#include <sup/py.hpp>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

// The beat scheduler reads a plain number as an interval in seconds, so 300.0 means a run every
// five minutes.
py::dict every(const char *task, double seconds) {
    return py::dict("task"_a = task, "schedule"_a = py::float_(seconds));
}

}  // namespace

namespace {

struct State {
    sup::Imported celery{"celery"};
    sup::Imported settings{"app.settings"};
};
State st;

}  // namespace

SUP_MODULE(cronyard, "Task-queue application and its periodic schedule.") {
    py::object Celery = st.celery.attr("Celery");
    py::object settings = st.settings.attr("settings");
    m.attr("Celery") = Celery;
    m.attr("settings") = settings;

    py::list include;
    include.append("app.tasks.jobs");
    // One Redis URL serves as both message broker and result store. `include` names the module
    // that workers import to register their tasks.
    py::object app = Celery("quorvel", "broker"_a = settings.attr("REDIS_URL"),
                            "backend"_a = settings.attr("REDIS_URL"), "include"_a = include);

    // Beat sends tasks by name, so each string must match a registered task name exactly. The
    // weekly interval is 7 * 86400 = 604800 seconds.
    py::dict schedule("enterprise-sync-every-minute"_a = every("quorvel.enterprise_sync_cycle", 60.0),
                      "auto-backup-every-minute"_a = every("quorvel.auto_backup_cycle", 60.0),
                      "whatsapp-reminders-every-5-minutes"_a = every("quorvel.whatsapp_reminder_cycle", 300.0),
                      "audit-log-cleanup-weekly"_a = every("quorvel.audit_log_cleanup", 604800.0),
                      "postgres-analyze-weekly"_a = every("quorvel.postgres_analyze", 604800.0));

    py::list accept;
    accept.append("json");
    // Arguments and results must be JSON-serialisable, since no other content type is accepted.
    // Return values are dropped while errors are still stored, for 3600 seconds, which is one
    // hour. A worker process reserves one message at a time and is replaced after 200 tasks.
    app.attr("conf").attr("update")(
        "task_serializer"_a = "json", "accept_content"_a = accept, "result_serializer"_a = "json",
        "timezone"_a = settings.attr("APP_TIMEZONE"), "enable_utc"_a = true, "task_ignore_result"_a = true,
        "task_store_errors_even_if_ignored"_a = true, "result_expires"_a = 3600, "worker_prefetch_multiplier"_a = 1,
        "worker_max_tasks_per_child"_a = 200, "broker_connection_retry_on_startup"_a = true,
        "imports"_a = py::make_tuple("app.tasks.jobs"), "beat_schedule"_a = schedule);
    // Published last, once the configuration is complete.
    m.attr("cronyard") = app;
}
