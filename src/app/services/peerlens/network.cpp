// Network reports on the main server (answered here for the main's own code,
// forwarded to an active member otherwise) and a branch asking its main
// server through the relay with its branch code and token.
#include "internal.hpp"

#include <sup/raise_from.hpp>

#include <sup/orm.hpp>

namespace peerlens {

namespace {

// Drops None values only: 0, False and '' are kept. For example {'q': '', 'lab_id': None, 'page':
// 1} becomes {'q': '', 'page': 1}. A query of None gives an empty dict, and keys are turned into
// text.
py::dict query_without_nulls(py::handle query) {
    py::dict out;
    if (query.is_none()) return out;
    for (py::handle item : query.attr("items")()) {
        py::object pair = py::reinterpret_borrow<py::object>(item);
        py::object value = pair[py::int_(1)];
        if (!value.is_none()) out[sup::to_str(pair[py::int_(0)])] = value;
    }
    return out;
}

py::object network_report(py::handle session, py::handle viewer, py::handle member_code, py::handle report,
                          py::handle raw) {
    // The order matters: permission first, then the report's name and parameters, then the member.
    // A viewer without permission gets the same refusal whatever report or member it names.
    G("authorize_viewer")(viewer);
    py::object cleaned = G("clean_report_request")(report, raw);
    py::object name = cleaned[py::int_(0)], params = cleaned[py::int_(1)];
    py::str member = py::str(desk("normalize_branch_code")(member_code));
    // An empty code and the viewer's own code get the same error as an unknown branch.
    if (py::len(member) == 0 || sup::equals(member, sup::getattr(viewer, "branch_code")))
        sup::raise_value_error("member_not_found");
    // Stands before the registry lookup, so the main server needs no registry row to be asked
    // about and its answer makes no relay request.
    if (sup::equals(member, G("_main_identity")()[py::int_(0)])) return G("compute_local_report")(session, name, params);
    py::object Registry = model("BranchRegistry");
    py::object row =
        sup::first(session, st.select.call(Registry).attr("where")(sup::sql_eq(sup::getattr(Registry, "branch_code"), member)));
    // The row is looked up by code alone and its status is checked here; an inactive branch and an
    // unknown one end in the same error.
    if (row.is_none() || sup::not_equals(sup::getattr(row, "status"), py::str("active")))
        sup::raise_value_error("member_not_found");
    // The cleaned parameters are used from here on, never the raw request, so a member receives
    // just what the catalogue declares.
    py::object request = G("member_request")(name, params);
    return st.tillscope.attr("_branch_live_get")(
        row, request[py::int_(0)], request[py::int_(1)], "wait_s"_a = G("MEMBER_WAIT_S"),
        "timeout"_a = G("MEMBER_TIMEOUT_S"));
}

// Takes the relay target and the token from the stored hub connection and the branch code from the
// role state, then sends one GET request. The connection is read on each call, so a new link is
// used by the next request.
py::object ask_main(py::handle path, py::handle query) {
    py::object tie = st.outposttie.obj();
    py::object hub = st.sync_service.attr("read_hub_connection")();
    py::object target = tie.attr("target_from")(sup::mapping_get(hub, "relay"));
    py::str token = sup::str_or_empty(sup::mapping_get(hub, "branch_token"));
    // Both the target and the token are needed. The check stands before the request is built, so
    // an unlinked branch fails at once without waiting for a timeout.
    if (target.is_none() || py::len(token) == 0) sup::raise_instance(tie.attr("LinkError")("hub_not_linked"));
    py::object state = desk("role_state")();
    py::dict headers("X-Branch-Code"_a = sup::str_or_empty(sup::mapping_get(state, "branch_code")),
                     "X-Branch-Token"_a = token);
    py::object answer = tie.attr("relay_request")(target, "method"_a = "GET", "path"_a = path, "headers"_a = headers,
                                                  "query"_a = query_without_nulls(query),
                                                  "wait_s"_a = G("VIEWER_WAIT_S"), "timeout"_a = G("VIEWER_TIMEOUT_S"));
    // The relay's answer is indexed and its first element handed on; the rest is dropped.
    return answer[py::int_(0)];
}

}  // namespace

void register_network(py::module_ &m) {
    sup::def(m, "network_report(session, viewer, member_code, report, raw)", &network_report,
             "Answers a viewing branch's report request about another member: the main server\n"
             "answers from its own data; a branch is asked through the relay. Returns the report's\n"
             "answer. Raises VisibilityDenied as authorize_viewer does, the clean_report_request\n"
             "refusals, ValueError 'member_not_found' for the viewer itself, an unknown or inactive\n"
             "branch, and ConnectionError with the relay's code when the branch cannot be reached.");
    sup::def(m, "ask_main(path, query=None)", &ask_main,
             "A branch's request to its main server through the relay (GET `path`, with the query's\n"
             "non-None values and the branch's code and token). Returns the main server's answer.\n"
             "Raises LinkError 'hub_not_linked' before the branch is linked, and the relay's LinkError\n"
             "codes.");
}

}  // namespace peerlens
