// Forgetting the stored Cloudflare authorization: the record is deleted and
// audited first, then, when online booking is allowed here, its refresh
// token is revoked. A failed revocation never fails the forgetting; it is
// logged by its error code (the token never).
#include "internal.hpp"

namespace pagewright {

using namespace pybind11::literals;

namespace {

void revoke(py::handle refresh, py::handle oauth_factory) {
    try {
        with_scope(G("_oauth")(oauth_factory), [&](py::handle client) { return client.attr("revoke")(refresh); });
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, G("provisioning").attr("CloudflareError"))) throw;
        G("log_runtime_event")("online_booking.cf_revoke_failed", "code"_a = e.value().attr("code"));
    }
}

py::dict forget_authorization(py::handle session, py::handle actor_id, py::handle oauth_factory) {
    py::object auth = session.attr("get")(G("OnlineBookingCfAuth"), 1);
    py::object refresh = py::none();
    if (!auth.is_none() && sup::truthy(auth.attr("refresh_token_sealed")))
        refresh = G("crypto").attr("unseal")(auth.attr("refresh_token_sealed"));
    if (!auth.is_none()) {
        session.attr("delete")(auth);
        G("rules").attr("_commit_with_audit")(session, actor_id, "online_booking.cf_authorization_forgotten",
                                              py::dict());
    }
    if (sup::truthy(refresh) && sup::truthy(G("rules").attr("feature_state")(session)["env_enabled"]))
        G("_revoke")(refresh, oauth_factory);
    return py::dict("ok"_a = true, "code"_a = "authorization_forgotten", "status"_a = G("status")(session));
}

}  // namespace

void register_forget(py::module_ &m) {
    sup::def(m, "_revoke(refresh, oauth_factory)", &revoke);
    sup::def(m, "forget_authorization(session, actor_id, oauth_factory=None)", &forget_authorization,
             "Deletes the stored Cloudflare authorization and audits it (committed), then revokes its\n"
             "refresh token when online booking is allowed here; a failed revocation is logged by its\n"
             "code, never raised. Returns {'ok': True, 'code': 'authorization_forgotten', 'status'}.\n"
             "Raises the database's errors.");
}

}  // namespace pagewright
