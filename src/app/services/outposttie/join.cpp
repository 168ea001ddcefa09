// Joining a main server by link code.
//
// The code is decoded and this server checked: a main server cannot join, and
// a branch holding a token and a valid relay of another main server (host,
// relay branch and clinic compared, not the key) is refused. The pairing
// request goes through the relay; an answer without a branch token is a
// refusal. Then the role file, the epoch file and the hub connection are
// written, the file-number block imported, the session committed, the first
// sync cycle run and the session committed again. Joins in one process are
// serialised for the whole call, so a second join sees the first's hub
// connection when it checks the link.
#include "internal.hpp"

namespace outposttie {

namespace {

// The join lock, waited for without the interpreter lock.
struct JoinLock {
    JoinLock() {
        py::gil_scoped_release released;
        st.join_mutex.lock();
    }
    ~JoinLock() { st.join_mutex.unlock(); }
    JoinLock(const JoinLock &) = delete;
    JoinLock &operator=(const JoinLock &) = delete;
};

bool same_main(py::handle a, py::handle b) {
    for (const char *field : {"host", "branch", "clinic"})
        if (!sup::equals(sup::getattr(a, field), sup::getattr(b, field))) return false;
    return true;
}

// str(a or b or "")
py::str either_text(py::handle a, py::handle b) { return sup::str_or_empty(sup::truthy(a) ? a : b); }

py::object connect_with_link_code(py::handle session, py::handle text) {
    JoinLock hold;
    py::object link = G("decode_link_code")(text);
    py::object target = link[py::str("target")];

    py::object role = desk("current_role")();
    if (sup::equals(role, desk("ROLE_MAIN"))) raise_link("main_cannot_join");

    py::object sync = st.sync_service.obj();
    py::object hub = sup::getattr(sync, "read_hub_connection")();
    py::object stored = target_from(sup::mapping_get(hub, "relay"));
    if (sup::equals(role, desk("ROLE_BRANCH")) && py::len(sup::str_or_empty(sup::mapping_get(hub, "branch_token"))) > 0 &&
        !stored.is_none() && !same_main(stored, target))
        raise_link("already_linked_to_another_main");

    py::object state = desk("role_state")();
    py::dict body("pairing_code"_a = link[py::str("secret")],
                  "branch_name"_a = sup::str_or_empty(sup::mapping_get(state, "branch_name")),
                  "instance_id"_a = G("get_instance_id")());
    py::object answer = G("relay_request")(target, "method"_a = "POST", "path"_a = "/api/v1/enterprise/sync/pair",
                                           "body"_a = body)[py::int_(0)];

    py::str token = sup::str_or_empty(sup::mapping_get(answer, "branch_token"));
    if (py::len(token) == 0) raise_link("pairing_rejected");
    py::object code_source = sup::mapping_get(answer, "branch_code");
    if (!sup::truthy(code_source)) code_source = link[py::str("branch_code")];
    py::object branch_code = desk("normalize_branch_code")(code_source);

    desk("apply_role_transition")(desk("ROLE_BRANCH"), "reason"_a = "link_code", "branch_code"_a = branch_code,
                                  "branch_name"_a = either_text(sup::mapping_get(answer, "branch_name"),
                                                               sup::mapping_get(state, "branch_name")));
    st.switchyard.attr("bump_node_epoch")("reason"_a = "authenticated_repair_or_pair");

    py::object hub_name = sup::mapping_get(answer, "hub_branch_name");
    py::object relay = target.attr("as_dict")();
    py::object main_name = link[py::str("main_name")];
    py::object paired_at = sup::iso_datetime(G("utc_now_naive")());
    sup::getattr(sync, "write_hub_connection")(
        py::dict("relay"_a = relay, "branch_token"_a = token,
                 "hub_identity_secret"_a = sup::str_or_empty(sup::mapping_get(answer, "hub_identity_secret")),
                 "hub_branch_code"_a = sup::str_or_empty(sup::mapping_get(answer, "hub_branch_code")),
                 "hub_branch_name"_a = either_text(hub_name, main_name), "paired_at"_a = paired_at));

    py::object block = sup::mapping_get(answer, "patient_file_number_block");
    if (sup::is_mapping(block))
        st.chartroll.attr("import_file_number_block")(session, block);
    session.attr("commit")();
    py::object result = sup::getattr(sync, "run_branch_sync_cycle")(session, "force"_a = true);
    session.attr("commit")();
    return py::dict("ok"_a = true, "branch_code"_a = branch_code, "hub_branch_name"_a = sup::str_or_empty(hub_name),
                    "sync"_a = result);
}

}  // namespace

void register_join(py::module_ &m) {
    sup::def(m, "connect_with_link_code(session, text)", &connect_with_link_code,
             "Joins this server to a main server with a link code, one join at a time: pairs through\n"
             "the relay, turns this server into that branch, records the hub connection, imports its\n"
             "file-number block, commits and runs a first sync. Returns {'ok': True, 'branch_code',\n"
             "'hub_branch_name', 'sync'}. Raises LinkError: decode_link_code's codes,\n"
             "'main_cannot_join' on a main server, 'already_linked_to_another_main',\n"
             "'pairing_rejected', and relay_request's codes.");
}

}  // namespace outposttie
