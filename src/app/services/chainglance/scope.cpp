// The multi-branch home dashboard for a scope: this server alone ("local"
// or any other text), one registered branch ("branch:<registry id>") or all
// of them merged ("all", also for a blank scope), with a block telling which
// sources it shows, which branches have no usable snapshot and which are
// stale. This server's dashboard is always built afresh; branch dashboards
// come from the snapshots stored on the active registry rows, read with one
// query, a row carrying this server's own code never among them.
#include <sup/orm.hpp>

#include "internal.hpp"

namespace chainglance {

namespace {

// Gives the same (annotated dashboard, meta) pair that the branch loop in dashboard_scope_payload
// appends, so index 0 is the dashboard and index 1 its meta whichever way a source was made.
py::tuple local_source(py::handle session) {
    // `force` skips reuse of the cached snapshot, yet the rebuild still refreshes that cache under
    // `_SNAPSHOT_CACHE_LOCK`; the lock is not re-entrant, so a caller must not hold it.
    py::object snapshot = G("build_local_dashboard_snapshot")(session, "force"_a = true);
    py::object role = G("role_state")();
    py::object now = G("utc_now_naive")();
    py::dict meta = G("_branch_meta")(
        "branch_id"_a = 0, "branch_code"_a = sup::to_str(or_else(sup::mapping_get(role, "branch_code"), py::str("MAIN"))),
        "branch_name"_a = sup::to_str(or_else(sup::mapping_get(role, "branch_name"), py::str("الفرع الرئيسي"))),
        "reported_at"_a = now, "generated_at"_a = sup::mapping_get(snapshot, "generated_at"),
        "connection_state"_a = "connected");
    py::object dashboard = G("annotate_dashboard")(snapshot["dashboard"], meta);
    return py::make_tuple(dashboard, meta);
}

// scope text: "all" for a blank scope, else str(scope).strip().lower()
py::str scope_text(py::handle scope) {
    if (!sup::truthy(scope)) return py::str("all");
    return sup::lower(sup::strip(sup::to_str(scope)));
}

// int() of the text after the first ":" of "branch:<id>", 0 when it is no integer.
py::object branch_number(py::str text) {
    // Index 1 exists because the caller has already checked the "branch:" prefix. Splitting once
    // keeps later colons: "branch:1:2" leaves "1:2", which is no integer and gives 0.
    py::str rest = text.attr("split")(":", 1)[py::int_(1)];
    try {
        return sup::to_int(rest);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::int_(0);
    }
}

// The name falls back to the code, since this entry may also supply the dashboard's label.
py::dict missing_entry(py::handle row) {
    py::object code = sup::getattr(row, "branch_code");
    return py::dict("branch_id"_a = sup::getattr(row, "id"), "branch_code"_a = code,
                    "branch_name"_a = or_else(sup::getattr(row, "branch_name"), code));
}

py::object dashboard_scope_payload(py::handle session, py::handle scope) {
    py::str text = scope_text(scope);
    bool all = sup::str_eq(text, "all");
    // Anything without the prefix lands here, even "branch" or a bare "12", and returns before the
    // registry is queried.
    if (!all && !sup::startswith(text, py::str("branch:"))) {
        py::tuple source = G("_local_source")(session);
        py::object dashboard = source[0], meta = source[1];
        py::list shown;
        shown.append(meta);
        // This block has no `latest_reported_at` or `snapshot_schema_version`, unlike the one
        // built for the other scopes.
        dashboard["enterprise_scope_meta"] =
            py::dict("scope"_a = "local", "read_only"_a = false, "label"_a = meta["branch_name"], "source_count"_a = 1,
                     "sources"_a = shown, "missing_sources"_a = py::list(), "stale_sources"_a = py::list());
        return dashboard;
    }

    py::object normalize = G("normalize_branch_code");
    py::object role = G("role_state")();
    // Both codes are normalised before they are compared, so a row spelling this server's code
    // differently is still dropped and "all" does not count this server twice.
    py::object own = normalize(or_else(sup::mapping_get(role, "branch_code"), py::str("MAIN")));
    py::object registry = G("BranchRegistry");
    py::list rows = sup::all(session, G("select")(registry)
                                          .attr("where")(sup::sql_eq(registry.attr("status"), py::str("active")))
                                          .attr("order_by")(registry.attr("branch_code")));
    // The filter also covers "branch:<id>": asking for the id of this server's own row matches
    // nothing and ends in the empty dashboard with no missing entry.
    py::list kept;
    for (py::handle row : rows)
        if (!sup::equals(normalize(sup::getattr(row, "branch_code")), own)) kept.append(row);

    py::list missing, sources, to_load;
    if (all) {
        sources.append(G("_local_source")(session));
        to_load = kept;
    } else {
        py::object wanted = branch_number(text);
        // A null id counts as 0, the same number an unreadable scope gives, so "branch:abc" can
        // match only a row whose id is null or 0.
        for (py::handle row : kept)
            if (sup::equals(or_else(sup::getattr(row, "id"), py::int_(0)), wanted)) to_load.append(row);
    }
    for (py::handle row : to_load) {
        // The stored text is validated again on loading, so a snapshot kept under another schema
        // version turns up as missing instead of being merged.
        py::object snapshot = G("load_branch_snapshot")(row);
        if (snapshot.is_none()) {
            missing.append(missing_entry(row));
            continue;
        }
        py::object code = sup::getattr(row, "branch_code");
        // Code and name come from the registry row, not from the snapshot's own fields, so the
        // registry decides how a branch is labelled.
        py::dict meta = G("_branch_meta")(
            "branch_id"_a = sup::getattr(row, "id"), "branch_code"_a = code,
            "branch_name"_a = or_else(sup::getattr(row, "branch_name"), code),
            "reported_at"_a = sup::getattr(row, "dashboard_reported_at"),
            "generated_at"_a = sup::mapping_get(snapshot, "generated_at"),
            "connection_state"_a = sup::getattr(row, "connection_state"));
        sources.append(py::make_tuple(G("annotate_dashboard")(snapshot["dashboard"], meta), meta));
    }

    py::object dashboard;
    py::object label;
    if (all) {
        dashboard = G("aggregate_dashboards")(sources);
        label = py::str("كل الفروع");
    } else if (py::len(sources)) {
        // The copy keeps the scope block added below out of the dashboard still held in `sources`.
        dashboard = sup::deep_copy(sources[0][py::int_(0)]);
        label = sources[0][py::int_(1)]["branch_name"];
    } else {
        dashboard = G("_empty_dashboard")();
        // An entry in `missing` means the row was found without a usable snapshot; with no such
        // row the generic label is used.
        label = py::len(missing) ? py::object(missing[0]["branch_name"]) : py::object(py::str("الفرع"));
    }

    py::list metas, stale;
    // The empty text sorts before every other, so it remains the answer when no source carries a
    // time.
    py::str latest("");
    for (py::handle source : sources) {
        py::object meta = source[py::int_(1)];
        metas.append(meta);
        if (sup::truthy(meta["stale"])) stale.append(meta);
        // The time of receipt wins over the time of generation. Times are compared as texts:
        // "2024-05-02T08:00:00" replaces "2024-05-01T09:30:00".
        py::str reported = sup::str_or_empty(or_else(meta["reported_at"], meta["generated_at"]));
        if (sup::greater(reported, latest)) latest = reported;
    }
    // `scope` is the normalised text, so " ALL " is reported as "all", and `source_count` leaves
    // out the missing branches.
    dashboard["enterprise_scope_meta"] = py::dict(
        "scope"_a = text, "read_only"_a = true, "label"_a = label, "source_count"_a = py::len(sources),
        "sources"_a = metas, "missing_sources"_a = missing, "stale_sources"_a = stale, "latest_reported_at"_a = latest,
        "snapshot_schema_version"_a = G("SNAPSHOT_SCHEMA_VERSION"));
    return dashboard;
}

}  // namespace

void register_scope(py::module_ &m) {
    // dashboard_scope_payload looks this name up through `G` at each call, so it has to be
    // registered on the module.
    sup::def(m, "_local_source(session)", &local_source);
    sup::def(m, "dashboard_scope_payload(session, scope)", &dashboard_scope_payload,
             "Returns the dashboard for a main server's scope, with `enterprise_scope_meta` (scope,\n"
             "read_only, label, sources, missing and stale sources, latest report): 'all' (the\n"
             "default) combines this server's dashboard with every active branch's stored snapshot;\n"
             "'branch:<id>' shows one branch's snapshot (an empty dashboard when it has none); any\n"
             "other scope is this server's own dashboard, editable. Raises the database's and the\n"
             "dashboard's own errors.");
}

}  // namespace chainglance
