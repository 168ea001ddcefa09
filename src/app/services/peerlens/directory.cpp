// The network directory and the member request of a named report. The
// directory is answered from the main server's own data: its summary computed
// now, the branches' figures as they last reported them; no branch is
// contacted.
#include "internal.hpp"

#include <sup/orm.hpp>

namespace peerlens {

namespace {

// Each part has a fallback: a blank code becomes MAIN and a blank name becomes the code, so an
// empty role state gives ('MAIN', 'MAIN'). network_report compares the requested member with this
// same code, so the directory and the forwarding agree on which member is the main server.
py::object main_identity() {
    py::object state = desk("role_state")();
    py::str code = py::str(desk("normalize_branch_code")(sup::mapping_get(state, "branch_code")));
    if (py::len(code) == 0) code = py::str("MAIN");
    py::str name = sup::stripped_str_or_empty(sup::mapping_get(state, "branch_name"));
    if (py::len(name) == 0) name = code;
    return py::make_tuple(code, name);
}

py::object member_request(py::handle report, py::handle params) {
    py::object report_entry = G("REPORTS")[report];
    // A new dict is filled, so the caller's params stay unchanged. The patient id is left out
    // because it travels in the path.
    py::dict query;
    for (auto item : py::reinterpret_borrow<py::dict>(py::dict(py::reinterpret_borrow<py::object>(params))))
        if (!sup::str_eq(item.first, "patient_id")) query[item.first] = item.second;
    // Reports without a patient id get 0 here, which has no effect because their paths hold no
    // {patient_id} to replace. For patient 42 the statement path becomes
    // /api/v1/enterprise/reports/patients/42/statement.
    py::object patient = params.attr("get")("patient_id", 0);
    py::object path = sup::getattr(report_entry, "path").attr("replace")("{patient_id}", sup::to_str(patient));
    return py::make_tuple(path, query);
}

py::object branch_summary(py::handle row) {
    py::object reported = sup::getattr(row, "finance_reported_at");
    // None for the whole summary means that the branch has no report time stored, which keeps
    // "nothing reported" apart from reported figures that are zero.
    if (reported.is_none()) return py::none();
    return py::dict("today_collected"_a = sup::float_or_zero(sup::getattr(row, "finance_today_collected")),
                    "month_collected"_a = sup::float_or_zero(sup::getattr(row, "finance_month_collected")),
                    "open_invoices"_a = sup::int_or_zero(sup::getattr(row, "finance_open_invoices")),
                    "outstanding"_a = sup::float_or_zero(sup::getattr(row, "finance_outstanding")),
                    "reported_at"_a = sup::iso_datetime(reported));
}

py::object network_directory(py::handle session, py::handle viewer) {
    // Runs before anything else, so a refused viewer causes neither a finance computation nor a
    // registry query.
    G("authorize_viewer")(viewer);
    py::object identity = G("_main_identity")();
    py::list members;
    // The main server is put first and the branches follow in code order. It is this server that
    // answers, so its state is fixed as connected and it has no last-seen time.
    members.append(py::dict(
        "member_code"_a = identity[py::int_(0)], "member_name"_a = identity[py::int_(1)], "kind"_a = "MAIN",
        "connection_state"_a = "connected", "last_seen_at"_a = py::none(),
        "summary"_a = st.tillscope.attr("compute_local_finance_summary")(session)));
    // Taken once before the loop, so the rows are all measured against the same moment. At 12:00
    // the cutoff is 11:50: a branch last seen at exactly 11:50 still counts as connected, one seen
    // at 11:49 is shown as offline.
    py::object cutoff = G("utc_now_naive")() - st.timedelta.call("minutes"_a = 10);
    py::object viewer_code = sup::getattr(viewer, "branch_code");
    py::object Registry = model("BranchRegistry");
    py::object stmt = st.select.call(Registry)
                          .attr("where")(sup::sql_eq(sup::getattr(Registry, "status"), py::str("active")))
                          .attr("order_by")(sup::getattr(Registry, "branch_code").attr("asc")());
    for (py::handle row : sup::exec_all(session, stmt)) {
        py::object code = sup::getattr(row, "branch_code");
        // The viewer's own row is skipped, so the list holds the other members.
        if (sup::equals(code, viewer_code)) continue;
        py::object seen = sup::getattr(row, "last_seen_at");
        // The stored state alone is not enough: the sighting must be recent as well. The test for
        // None has to stand before the comparison, because Python raises TypeError when None is
        // ordered against a datetime.
        bool connected = sup::str_eq(sup::getattr(row, "connection_state"), "connected") && !seen.is_none() &&
                         sup::greater_equal(seen, cutoff);
        py::object name = sup::getattr(row, "branch_name");
        members.append(py::dict("member_code"_a = code, "member_name"_a = sup::truthy(name) ? name : code,
                                "kind"_a = "BRANCH", "connection_state"_a = connected ? "connected" : "offline",
                                "last_seen_at"_a = sup::iso_or_none(seen), "summary"_a = branch_summary(row)));
    }
    // Both flags can be constant because a disabled policy or a viewer without permission has
    // already raised in authorize_viewer.
    return py::dict("enabled"_a = true, "granted"_a = true, "viewer_code"_a = viewer_code, "members"_a = members,
                    "generated_at"_a = sup::iso_datetime(G("utc_now_naive")()));
}

}  // namespace

void register_directory(py::module_ &m) {
    // Registered as a module function because network_directory and network_report reach it
    // through G.
    sup::def(m, "_main_identity()", &main_identity);
    sup::def(m, "member_request(report, params)", &member_request,
             "Returns (path, query) with which a member answers a cleaned report request: the report's\n"
             "path with the patient id put in, and the other parameters as the query. Raises KeyError\n"
             "for an unknown report.");
    sup::def(m, "network_directory(session, viewer)", &network_directory,
             "Returns what a branch allowed to view the network sees: {'enabled', 'granted',\n"
             "'viewer_code', 'members', 'generated_at'}, the members being the main server (with its\n"
             "live finance summary) and every other active branch (connected when seen in the last 10\n"
             "minutes, with its last reported finance summary). Raises VisibilityDenied as\n"
             "authorize_viewer does.");
}

}  // namespace peerlens
