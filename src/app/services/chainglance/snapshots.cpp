// This server's dashboard snapshot and the snapshots branches send to the
// main server.
//
// A snapshot is the home dashboard trimmed to travel (today's appointments
// and four report row lists cut to 120 rows, recent patients to 40, the other
// reports' rows dropped), wrapped with the schema version, the generation
// time and this server's branch code and name. The local one is built under
// `_SNAPSHOT_CACHE_LOCK` (waited for with the interpreter lock released; not
// re-entrant) and reused for SNAPSHOT_REFRESH_SECONDS on the monotonic clock
// unless a rebuild is forced; a failed build leaves the cache as it was. A
// branch's snapshot is stored on its registry row as compact JSON text after
// checking its version, its dashboard and its size in UTF-8 bytes.
#include <shared/money/finiteamount.hpp>
#include <sup/scope.hpp>

#include "internal.hpp"

namespace chainglance {

namespace {

const char *const KEPT_REPORTS[] = {"debtors", "creditors", "treatment_followups", "doctor_income"};

bool keeps_rows(py::handle key) {
    for (const char *name : KEPT_REPORTS)
        if (sup::str_eq(key, name)) return true;
    return false;
}

py::list head(py::handle rows, Py_ssize_t n) { return rows[py::slice(0, n, 1)]; }

// json.dumps(snapshot, ensure_ascii=False, separators=(",", ":"), default=str)
py::str snapshot_text(py::handle snapshot) {
    return py::reinterpret_steal<py::str>(
        sup::check(PyObject_Call(st.dumps.ptr(), py::make_tuple(snapshot).ptr(), st.compact.ptr())));
}

py::dict trim_rows(py::handle payload) {
    py::dict copy = sup::deep_copy(sup::is_dict(payload) ? payload : py::dict());
    py::object reports = sup::mapping_get(copy, "reports");
    if (sup::is_dict(reports)) {
        long long limit = G("_MAX_REMOTE_ROWS").cast<long long>();
        for (auto item : py::reinterpret_borrow<py::dict>(reports)) {
            py::handle report = item.second;
            if (!sup::is_dict(report)) continue;
            py::object rows = sup::mapping_get(report, "rows");
            if (!sup::is_list(rows)) continue;
            report["rows"] = keeps_rows(item.first) ? head(rows, limit) : py::list();
        }
    }
    py::object appointments = sup::mapping_get(copy, "today_appointments");
    if (sup::is_list(appointments))
        copy["today_appointments"] = head(appointments, G("_MAX_REMOTE_ROWS").cast<long long>());
    py::object recent = sup::mapping_get(copy, "recent_patients");
    if (sup::is_list(recent)) copy["recent_patients"] = head(recent, 40);
    return copy;
}

py::object dashboard_overview_payload(py::handle session, py::handle actor) {
    return G("build_dashboard_overview")(session, actor);
}

py::dict build_snapshot(py::handle session) {
    py::object role = G("role_state")();
    py::object dashboard = G("_trim_rows")(G("_dashboard_overview_payload")(session, py::none()));
    py::object generated = sup::mapping_get(dashboard, "generated_at");
    if (!sup::truthy(generated)) generated = sup::iso_datetime(G("utc_now_naive")());
    return py::dict("schema_version"_a = G("SNAPSHOT_SCHEMA_VERSION"), "generated_at"_a = sup::to_str(generated),
                    "branch_code"_a = G("normalize_branch_code")(sup::mapping_get(role, "branch_code")),
                    "branch_name"_a = sup::stripped_str_or_empty(sup::mapping_get(role, "branch_name")),
                    "dashboard"_a = dashboard);
}

py::object build_local_dashboard_snapshot(py::handle session, py::handle force) {
    py::object monotonic = G("monotonic");
    py::object now = monotonic();
    return sup::with_scope(G("_SNAPSHOT_CACHE_LOCK"), [&](py::handle) -> py::object {
        py::object cached = G("_snapshot_cache_payload");
        if (!sup::truthy(force) && !cached.is_none() &&
            sup::less(now - G("_snapshot_cache_at"), G("SNAPSHOT_REFRESH_SECONDS")))
            return sup::deep_copy(cached);
        py::dict snapshot = build_snapshot(session);
        py::dict ns = py::reinterpret_borrow<py::dict>(G.dict());
        ns["_snapshot_cache_payload"] = sup::deep_copy(snapshot);
        ns["_snapshot_cache_at"] = monotonic();
        return snapshot;
    });
}

// Whether every number of a snapshot is a bounded amount (shared/money/finiteamount:
// finite, at most 10^12 in magnitude): figures beyond it would make the merged
// dashboard of every branch unwritable or infinite. Deeper than 64 levels is
// not a snapshot either.
bool numbers_bounded(py::handle value, int depth = 0) {
    if (depth > 64) return false;
    PyObject *o = value.ptr();
    if (PyBool_Check(o)) return true;
    if (PyUnicode_Check(o)) return true;  // a text is read where it is summed (a number beyond the bound is 0)
    if (PyFloat_Check(o) || PyLong_Check(o) || PyNumber_Check(o)) return money::reads_as_finite(value);  // Decimal too
    if (PyDict_Check(o)) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &v))
            if (!numbers_bounded(v, depth + 1)) return false;
        return true;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        for (py::handle item : value)
            if (!numbers_bounded(item, depth + 1)) return false;
    }
    return true;
}

py::object validate_snapshot(py::handle snapshot) {
    if (!sup::is_dict(snapshot)) return py::none();
    if (!sup::equals(integer(sup::mapping_get(snapshot, "schema_version")), G("SNAPSHOT_SCHEMA_VERSION")))
        return py::none();
    if (!sup::is_dict(sup::mapping_get(snapshot, "dashboard"))) return py::none();
    if (!numbers_bounded(sup::mapping_get(snapshot, "dashboard"))) return py::none();
    try {
        py::int_ size(sup::utf8(snapshot_text(snapshot)).size());
        if (sup::greater(size, G("MAX_SNAPSHOT_BYTES"))) return py::none();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();  // a value JSON cannot write, or text UTF-8 cannot encode
    }
    return py::reinterpret_borrow<py::object>(snapshot);
}

bool store_branch_snapshot(py::handle branch, py::handle snapshot, py::handle received_at) {
    py::object valid = G("validate_snapshot")(snapshot);
    if (valid.is_none()) return false;
    py::object at = received_at.is_none() ? G("utc_now_naive")() : py::reinterpret_borrow<py::object>(received_at);
    sup::setattr(branch, "dashboard_snapshot_json", snapshot_text(valid));
    sup::setattr(branch, "dashboard_reported_at", at);
    return true;
}

py::object load_branch_snapshot(py::handle branch) {
    py::object parsed;
    try {
        py::object raw = or_else(sup::getattr(branch, "dashboard_snapshot_json"), py::str("{}"));
        parsed = sup::json_loads(raw);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
    return G("validate_snapshot")(parsed);
}

}  // namespace

void register_snapshots(py::module_ &m) {
    st.compact.set(py::dict("ensure_ascii"_a = false, "separators"_a = py::make_tuple(",", ":"),
                           "default"_a = st.builtins.obj().attr("str")));
    sup::def(m, "_trim_rows(payload)", &trim_rows);
    sup::def(m, "_dashboard_overview_payload(session, actor)", &dashboard_overview_payload);
    sup::def(m, "build_local_dashboard_snapshot(session, *, force=False)", &build_local_dashboard_snapshot,
             "Returns the dashboard snapshot this server sends to the main server: schema_version,\n"
             "generated_at, branch_code, branch_name and the dashboard (report rows trimmed to the\n"
             "kept reports and row limits). A snapshot younger than SNAPSHOT_REFRESH_SECONDS is reused\n"
             "unless `force`; the caller gets its own copy. Raises the dashboard's own errors.");
    sup::def(m, "validate_snapshot(snapshot)", &validate_snapshot,
             "Returns `snapshot` when it is a branch snapshot the main server may store: a dict of the\n"
             "current schema version with a dashboard dict whose numbers are all finite amounts, and\n"
             "at most MAX_SNAPSHOT_BYTES as JSON; None otherwise. Raises nothing ordinary.");
    sup::def(m, "store_branch_snapshot(branch, snapshot, *, received_at=None)", &store_branch_snapshot,
             "Stores a valid snapshot on the branch row (as compact JSON) with the time it was\n"
             "received (now by default); the caller commits. Returns True when stored, False when the\n"
             "snapshot is refused. Raises nothing ordinary.");
    sup::def(m, "load_branch_snapshot(branch)", &load_branch_snapshot,
             "Returns the snapshot stored on the branch row when it still passes validate_snapshot, or\n"
             "None (nothing stored, unreadable or refused). Raises nothing ordinary.");
}

}  // namespace chainglance
