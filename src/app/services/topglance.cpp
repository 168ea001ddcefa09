// The home dashboard's one entry point: overdue appointments are marked as
// no-shows first, then the SQL projection answers on PostgreSQL and the
// portable projection everywhere else and whenever the SQL one fails.
//
// The SQL attempt runs inside a savepoint: a failure rolls back only what the
// attempt did (a savepoint a failed flush deactivated too), so work the caller
// had not committed survives the fallback. Only when the session's transaction
// can no longer serve (the attempt ended the savepoint, then a flush failed)
// is the session rolled back instead. An interrupt of the attempt is rolled
// back alike and goes on, with no fallback.
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/py.hpp>
#include <sup/rollback.hpp>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

sup::Globals G;  // the module's globals, read at call time

void log_failure(py::handle type_name, py::handle message) {
    try {
        G("log_runtime_event")("dashboard_postgres_projection_failed", "error_type"_a = type_name,
                               "error"_a = message.attr("__getitem__")(py::slice(0, 500, 1)));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
}

py::object build_dashboard_overview(py::handle session, py::handle actor) {
    G("auto_mark_overdue_no_show")(session);
    if (sup::truthy(G("is_postgresql")(session))) {
        py::object nested = session.attr("begin_nested")();
        try {
            py::object doc = G("build_postgres_dashboard_summary")(session, actor);
            if (!sup::is_mapping(doc)) sup::raise_runtime_error("dashboard_overview_invalid_postgres_payload");
            if (sup::truthy(nested.attr("is_active"))) nested.attr("commit")();
            return doc;
        } catch (py::error_already_set &e) {
            sup::roll_back_savepoint_or_session_for(session, nested, e);
            if (!sup::is_ordinary(e)) throw;
            log_failure(e.type().attr("__name__"), sup::to_str(e.value()));
        }
    }
    py::object doc = G("build_portable_dashboard_summary")(session, actor);
    if (!sup::is_mapping(doc)) sup::raise_runtime_error("dashboard_overview_invalid_portable_payload");
    return doc;
}

}  // namespace

namespace {

struct State {
    sup::Imported visitbook{"app.services.visitbook"};
    sup::Imported carryglance{"app.services.carryglance"};
    sup::Imported dayglance{"app.services.dayglance"};
    sup::Imported logging_utils{"app.logging_utils"};
};
State st;

}  // namespace

SUP_MODULE(topglance, "The home dashboard overview: the SQL projection on PostgreSQL, else the portable one.") {
    G.bind(m);
    sup::bind_names(m, st.visitbook, "auto_mark_overdue_no_show");
    sup::bind_names(m, st.carryglance, "build_portable_dashboard_summary");
    sup::bind_names(m, st.dayglance, "build_postgres_dashboard_summary is_postgresql");
    sup::bind_names(m, st.logging_utils, "log_runtime_event");
    sup::def(m, "build_dashboard_overview(session, actor=None)", &build_dashboard_overview,
             "Returns the dashboard's summary dict for `actor`, after marking overdue appointments as\n"
             "no-shows. On PostgreSQL the single-query summary is tried first inside a savepoint; when\n"
             "it fails or gives no mapping, the savepoint is rolled back, the failure logged, and the\n"
             "portable summary is built instead. Raises RuntimeError\n"
             "('dashboard_overview_invalid_portable_payload') when the portable summary is no mapping,\n"
             "and the portable summary's own errors.");
}
