// Applying a branch code on a branch server: a cloud-services code ("QVCS1."
// after whitespace removal) goes to the cloud-services branch settings as it
// was given, on any server; a booking-page code is checked (server role,
// code, branch) and stored in connection row 1 with its key sealed under
// "bk:", then committed with its audit entry.
#include "internal.hpp"

namespace outposttags {

namespace {

constexpr const char *kNotBranch = "كود الفرع بيتلصق على سيرفر الفرع بس.";
constexpr const char *kBadCode = "كود الفرع غير صحيح.";
constexpr const char *kOtherBranch = "الكود ده لفرع تاني.";

// host.split(".")[1] when the host holds three or more dots, else ""
py::object subdomain_of(py::handle host) {
    py::list labels = host.attr("split")(".");
    return py::len(labels) >= 4 ? py::object(labels[1]) : py::object(py::str(""));
}

py::object apply_code(py::handle session, py::handle text, py::handle actor_id) {
    if (sup::startswith(without_whitespace(text), py::str(kCloudPrefix))) {
        py::object settings = st.branch_settings.obj();
        return settings.attr("apply_code")(session, text, actor_id);
    }
    if (!sup::str_eq(G("edition").attr("provisioning_role")(), "branch")) http_error(409, kNotBranch);
    py::object decoded = decode_code(text);
    if (decoded.is_none()) http_error(400, kBadCode);
    py::object host = sup::mapping_get(decoded, "host");
    py::object branch = sup::mapping_get(decoded, "branch");
    py::object version = sup::mapping_get(decoded, "key_version");
    if (!sup::equals(branch, norm(G("edition").attr("local_branch_code")()))) http_error(400, kOtherBranch);

    py::object row = connection_row(session);
    if (row.is_none()) row = G("OnlineBookingConnection")("id"_a = 1);
    sup::setattr(row, "worker_host", host);
    sup::setattr(row, "subdomain", subdomain_of(host));
    sup::setattr(row, "key_version", version);
    sup::setattr(row, "encrypted_secret",
                 G("crypto").attr("seal")(py::str("bk:") + sup::mapping_get(decoded, "branch_key")));
    sup::setattr(row, "state", py::str("connecting"));
    sup::setattr(row, "last_error_code", py::str(""));
    sup::setattr(row, "updated_at", G("utc_now_naive")());
    session.attr("add")(row);
    G("rules").attr("_commit_with_audit")(session, actor_id, "online_booking.branch_code_applied",
                                          py::dict("branch"_a = branch, "key_version"_a = version, "host"_a = host));
    py::object url = py::str("https://") + host + py::str("/b/") + branch;
    return py::dict("ok"_a = true, "branch"_a = branch, "key_version"_a = version, "booking_url"_a = url);
}

}  // namespace

void register_apply(py::module_ &m) {
    sup::def(m, "apply_code(session, text, actor_id)", &apply_code,
             "Applies a code pasted on a branch server. A cloud-services code ('QVCS1.') is handed\n"
             "to the cloud settings; a branch code connects this branch's booking page: host, key\n"
             "version and sealed branch key stored, state 'connecting', audited and committed.\n"
             "Returns {'ok': True, 'branch', 'key_version', 'booking_url'}. Raises HTTPException\n"
             "(Arabic detail) 409 off a branch server, 400 for an invalid code and 400 for another\n"
             "branch's code.");
}

}  // namespace outposttags
