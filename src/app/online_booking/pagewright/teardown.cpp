// Taking the booking page down: disconnect drops this server's copy of the
// connector secret (local only); delete_worker removes the worker script and
// its challenge widget from the account under the provisioning lock, then
// resets the connection and the deployment settings, and forgets the
// Cloudflare authorization unless the mobile relay shares it.
#include "internal.hpp"

namespace pagewright {

using namespace pybind11::literals;

namespace {

// Makes no request to Cloudflare and keeps worker_host, so the booking address stays on the status
// screen. Without a row nothing is written or audited, yet the reply is the same, which makes a
// repeated call harmless.
py::object disconnect(py::handle session, py::handle actor_id) {
    py::object row = session.attr("get")(G("OnlineBookingConnection"), 1);
    if (!row.is_none()) {
        sup::setattr(row, "encrypted_secret", py::str(""));
        sup::setattr(row, "state", py::str("disconnected"));
        sup::setattr(row, "last_error_code", py::str(""));
        sup::setattr(row, "updated_at", G("utc_now_naive")());
        session.attr("add")(row);
        // The audit entry and the row changes are committed together, so the log can't show a
        // disconnect that was not stored.
        G("rules").attr("_commit_with_audit")(session, actor_id, "online_booking.connector_disconnected",
                                              py::dict("host"_a = row.attr("worker_host"), "by"_a = "admin"));
    }
    return py::dict("ok"_a = true, "code"_a = "disconnected", "status"_a = G("status")(session));
}

// An ordinary error while asking counts as 'not shared', which lets delete_worker go on to forget
// the authorization. Errors that are not ordinary pass through.
bool authorization_shared(py::handle session) {
    try {
        py::object configured = st.setup.attr("configured");
        return sup::truthy(configured(session));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
}

// Works in three stages: guards, then removal in the account under the lock, then the local reset.
// The reset runs only if the middle stage returned None, so a refusal leaves the row and the
// settings as they were and the call can be repeated.
py::object delete_worker(py::handle session, py::handle payload, py::handle actor_id, py::handle factory,
                         py::handle oauth_factory) {
    // The empty set means that the operation takes no payload fields at all. These checks come
    // before the lock and the client, so a refused call costs no request.
    G("_allowed")(payload, py::set());
    G("_require_ready")(session, "need_in_app"_a = false);
    G("_require_owner")();
    py::object row = G("_configured_row")(session);
    // Sitekey and host are read before the reset blanks them: the widget removal needs the first,
    // the audit entry the second.
    py::object sitekey = G("get_setting")(session, G("KEY_TURNSTILE_SITEKEY"), "");
    py::object host = row.attr("worker_host");
    // None from this scope means that the removal went through; any other value is a reply for the
    // caller. The outer scope holds the lock and the inner one the client, so the client is closed
    // first.
    py::object refused = with_scope(G("_provisioning_lock")(session), [&](py::handle acquired) -> py::object {
        if (!sup::truthy(acquired)) return fail_reply(py::str("busy"));
        try {
            return with_scope(G("_api")(session, factory, oauth_factory), [&](py::handle client) -> py::object {
                py::object account_id = row.attr("account_id");
                py::object owned = G("_owned_script")(client, session, account_id);
                bool present = !owned[py::int_(1)].is_none();
                // A foreign script ends the operation before the widget is touched. A missing
                // script is no obstacle: if an earlier run removed the script but failed on the
                // widget, the next run finds no script, skips that deletion and goes on to the
                // widget, whose sitekey is still stored.
                if (present && !sup::truthy(owned[py::int_(2)])) return fail_reply(py::str("name_conflict"));
                if (present) client.attr("delete_worker")(account_id, owned[py::int_(0)]);
                if (sup::truthy(sitekey)) client.attr("delete_turnstile")(account_id, sitekey);
                return py::none();
            });
        } catch (py::error_already_set &e) {
            return platform_failure(e, session);
        }
    });
    if (!refused.is_none()) return refused;
    // The row itself stays, with its account_id and subdomain; what is cleared describes the
    // deployed worker and the link to it.
    sup::setattr(row, "worker_host", py::str(""));
    sup::setattr(row, "encrypted_secret", py::str(""));
    sup::setattr(row, "state", py::str("not_configured"));
    sup::setattr(row, "worker_version", py::str(""));
    sup::setattr(row, "last_error_code", py::str(""));
    sup::setattr(row, "updated_at", G("utc_now_naive")());
    session.attr("add")(row);
    // keyed by the settings-key texts (values, not literals)
    py::dict values;
    // Blanking the script name sends owned_script back to the default SCRIPT_NAME. Blanking the
    // sitekey makes ensure_turnstile look for a widget or create one instead of using the deleted
    // one.
    for (const char *key : {"KEY_TURNSTILE_SITEKEY", "KEY_TURNSTILE_MODE", "KEY_DEPLOYED_VERSION", "KEY_SCRIPT_NAME"})
        values[G(key)] = "";
    G("rules").attr("_write_settings")(session, values);
    G("rules").attr("_commit_with_audit")(session, actor_id, "online_booking.worker_deleted",
                                          py::dict("host"_a = host));
    // Comes after the commit, so that a value read again afterwards is the new one and not the old
    // one still in the database.
    G("rules").attr("_invalidate")(values);
    // Has to be last: the removal above needed the authorization to reach the account. When it is
    // shared it is kept, since forgetting it here would cut off the mobile relay too.
    if (!sup::truthy(G("_authorization_shared")(session)))
        G("forget_authorization")(session, actor_id, oauth_factory);
    return py::dict("ok"_a = true, "code"_a = "deleted", "status"_a = G("status")(session));
}

}  // namespace

void register_teardown(py::module_ &m) {
    sup::def(m, "disconnect(session, actor_id)", &disconnect,
             "Drops this server's copy of the connector secret (the deployed worker stays), audits and\n"
             "commits. Returns {'ok': True, 'code': 'disconnected', 'status'}. Raises the database's\n"
             "errors.");
    sup::def(m, "delete_worker(session, payload, actor_id, factory=None, oauth_factory=None)", &delete_worker,
             "Removes the booking worker and its challenge widget from the account under the\n"
             "provisioning lock, then resets the connection and the deployment settings and forgets\n"
             "the authorization unless the mobile relay shares it. Returns {'ok': True, 'code':\n"
             "'deleted', 'status'} or a refusal reply ('busy', 'name_conflict', the platform's).\n"
             "Raises HTTPException 409 (Arabic detail) while online booking is off or on a branch\n"
             "server, and 400 for unknown payload fields.");
    sup::def(m, "_authorization_shared(session)", &authorization_shared);
}

}  // namespace pagewright
