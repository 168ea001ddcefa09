// Cross-branch visibility: the main server's visibility policy, the report
// catalogue and the cleaning of report requests, the answers a server gives
// from its own data, the network directory, the forwarding of a report to the
// member that holds it, and a branch asking its main server.
#include "internal.hpp"

#include <sup/records.hpp>

namespace peerlens {

// The single definitions of the objects that the header declares extern; the other source files of
// the module use these same two.
State st;
sup::Globals G;

// Reads the attribute anew on each call and keeps no copy, so a function replaced on that module
// is picked up by the next call.
py::object desk(const char *name) { return sup::getattr(st.outpostdesk.get(), name); }

py::object model(const char *name) { return st.models.attr(name); }

namespace {

// The base __init__ gets the code as its only argument, so str(error) is the code as well. The
// attribute lets callers read it without going through args. None is returned because Python
// requires it of __init__.
py::object denied_init(py::handle self, py::handle code) {
    py::handle(PyExc_PermissionError).attr("__init__")(self, code);
    sup::setattr(self, "code", code);
    return py::none();
}

// Keeps the order of the given names; clean_report_request walks the parameters in that order and
// fills its dict accordingly.
py::tuple names(std::initializer_list<const char *> items) {
    py::tuple out(items.size());
    size_t i = 0;
    for (const char *item : items) out[i++] = py::str(item);
    return out;
}

}  // namespace

}  // namespace peerlens

using namespace peerlens;

SUP_MODULE(peerlens, "Cross-branch visibility of figures between the servers of one clinic network.") {
    // Comes first because the registered functions find their constants and each other through G.
    G.bind(m);
    m.attr("utc_now_naive") = st.clockkit.attr("utc_now_naive");
    py::object dt = st.datetime.obj();
    m.attr("date") = dt.attr("date");
    // These are filled before the functions are registered, so none of them can be called while a
    // value is still empty.
    st.timedelta.set(dt.attr("timedelta"));
    st.combine.set(dt.attr("datetime").attr("combine"));
    st.midnight.set(dt.attr("time")());
    st.fromisoformat.set(dt.attr("date").attr("fromisoformat"));

    // Joined with the path object's / operator once, at import. The result must stay a path
    // object, because write_policy calls with_suffix on it.
    m.attr("POLICY_FILE") = desk("_ROLE_DIR").attr("__truediv__")("mutual_visibility.json");
    // Each timeout is longer than the wait it goes with: 12.5 over 10 and 34 over 30. The viewer's
    // wait of 30 is also longer than the 12.5 the main server allows a member, so a forwarded
    // report can finish within the branch's own request. Keep that order when changing a value.
    m.attr("MEMBER_WAIT_S") = 10;
    m.attr("MEMBER_TIMEOUT_S") = 12.5;
    m.attr("VIEWER_WAIT_S") = 30;
    m.attr("VIEWER_TIMEOUT_S") = 34.0;
    m.attr("APPOINTMENTS_MAX_DAYS") = 31;
    // Used twice by the appointments report, as the query's limit and as the row count that sets
    // the truncated flag.
    m.attr("APPOINTMENTS_LIMIT") = 500;
    // Checks the shape alone; clean_date adds the tests for ASCII digits and for a real calendar
    // date.
    m.attr("_DATE_RE") = st.re.attr("compile")(R"(^\d{4}-\d{2}-\d{2}$)");

    // The class does not exist yet when its __init__ is built, so a plain namespace carrying the
    // qualified name is passed as the owner.
    py::object owner = st.types.attr("SimpleNamespace")();
    owner.attr("__qualname__") = "VisibilityDenied";
    py::dict ns("__doc__"_a = "A viewer that the visibility policy does not let see the network.",
                "__init__"_a = sup::function(m, "__init__(self, code)", &denied_init, nullptr, owner));
    // Derives from PermissionError, which is an OSError in Python, so a handler for OSError around
    // a policy call catches this refusal too.
    sup::add_class(m, "VisibilityDenied", py::make_tuple(py::handle(PyExc_PermissionError)), ns);

    py::dict entry_ns("__doc__"_a = "One named report: the path a member answers it under and its parameters.");
    py::object ReportEntry = sup::add_record(m, "ReportSpec", {{"path"}, {"params", py::tuple()}}, entry_ns);
    // One catalogue entry: the path under /api/v1/enterprise/ and the parameters.
    auto report = [&](const char *path, std::initializer_list<const char *> params) {
        return ReportEntry(py::str(std::string("/api/v1/enterprise/") + path), names(params));
    };
    // The keys must be lower case, because the requested name is lowercased before the lookup.
    // They also have to match the names compared in compute_local_report, and the parameter names
    // those handled in clean_report_request.
    m.attr("REPORTS") = py::dict(
        "finance_live"_a = report("finance/live-snapshot", {}), "income_today"_a = report("reports/income/today", {}),
        "income_month"_a = report("reports/income/month", {}), "income_trend"_a = report("reports/income/trend", {}),
        "patients_search"_a = report("reports/patients/search", {"q"}),
        "patient_statement"_a =
            report("reports/patients/{patient_id}/statement", {"patient_id", "from_date", "to_date"}),
        "labs_ledger"_a = report("reports/labs/ledger", {"lab_id", "start_date", "end_date"}),
        "doctors"_a = report("reports/doctors", {"from_date", "to_date", "doctor_id"}),
        "expenses"_a = report("reports/expenses", {"from_date", "to_date"}),
        "appointments"_a = report("reports/appointments", {"from_date", "to_date"}));
    // For these two reports blank dates mean the widest range. The pair is (start, end), read by
    // position in clean_report_request.
    m.attr("_DATE_DEFAULTS") = py::dict("patient_statement"_a = py::make_tuple("1900-01-01", "2100-01-01"),
                                        "expenses"_a = py::make_tuple("1900-01-01", "2100-01-01"));

    register_policy(m);
    register_cleaning(m);
    register_local(m);
    register_directory(m);
    register_network(m);

    sup::set_all(m,
                 "POLICY_FILE REPORTS VisibilityDenied ask_main authorize_viewer clean_report_request "
                 "compute_local_report member_request network_directory network_report policy_overview read_policy "
                 "write_policy");
}
