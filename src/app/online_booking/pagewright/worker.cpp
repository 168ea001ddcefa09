// Bringing the deployed worker up to this server's bundle, and replacing its
// connector secret. Both run under the provisioning lock against the script
// already deployed under the stored name, refuse one that is missing or not
// ours, and write locally only after the lock is left.
#include "internal.hpp"

namespace pagewright {

using namespace pybind11::literals;

namespace {

// Leaves need_in_app at its default, so updating and rotating need the in-app switch on, unlike
// deletion. A failed check raises here, before the lock is taken and, in rotate_secret, before a
// secret is generated.
py::object guarded_row(py::handle session, py::handle payload) {
    G("_allowed")(payload, py::set());
    G("_require_ready")(session);
    G("_require_owner")();
    return G("_configured_row")(session);
}

// Runs `work(client, script, tag)` on the booking script under the lock and
// the client scope; a reply of refusal, or None when the work was done.
template <class F>
py::object on_owned_script(py::handle session, py::handle row, py::handle factory, py::handle oauth_factory, F work) {
    // Holds the lock around both the ownership check and the work, so another operation that takes
    // the same lock can't replace the script between them. The return value of work is ignored: it
    // reports failure by throwing, and the catch below turns that into the reply.
    return with_scope(G("_provisioning_lock")(session), [&](py::handle acquired) -> py::object {
        if (!sup::truthy(acquired)) return fail_reply(py::str("busy"));
        try {
            return with_scope(G("_api")(session, factory, oauth_factory), [&](py::handle client) -> py::object {
                py::object owned = G("_owned_script")(client, session, row.attr("account_id"));
                py::object script = owned[py::int_(0)], tag = owned[py::int_(1)];
                // Must come before the ownership test. Owned_script reports a missing script as
                // (name, None, false), so in the other order it would be answered with
                // 'name_conflict'.
                if (tag.is_none()) return fail_reply(py::str("worker_missing"));
                if (!sup::truthy(owned[py::int_(2)])) return fail_reply(py::str("name_conflict"));
                work(client, script, tag);
                return py::none();
            });
        } catch (py::error_already_set &e) {
            return platform_failure(e, session);
        }
    });
}

// Uploads the bundle over the existing script and then records its version. It neither creates nor
// stores a connector secret, so the row keeps the one it has.
py::object update_worker(py::handle session, py::handle payload, py::handle actor_id, py::handle factory,
                         py::handle oauth_factory) {
    py::object row = guarded_row(session, payload);
    py::object refused = on_owned_script(session, row, factory, oauth_factory,
                                         [&](py::handle client, py::handle script, py::handle tag) {
        // The sitekey and branch are sent again with the upload, so the worker gets this server's
        // current values. The tag is the entry owned_script found in the listing, which ties the
        // migration state to what is really deployed.
        py::object metadata = G("worker_metadata")(
            "main_branch"_a = G("relay_branch")(),
            "sitekey"_a = G("get_setting")(session, G("KEY_TURNSTILE_SITEKEY"), ""), "turnstile_disabled"_a = false,
            "migration_tag"_a = tag);
        client.attr("upload_worker")(row.attr("account_id"), script, G("build_worker_module")(), metadata);
    });
    // A refusal returns before the version is recorded; otherwise status could take the old worker
    // for an updated one.
    if (!refused.is_none()) return refused;
    // keyed by the settings-key texts (values, not literals)
    py::dict values;
    // Status compares this value with the bundle while the worker has not reported a version of
    // its own, so it must name what was just uploaded.
    values[G("KEY_DEPLOYED_VERSION")] = G("bundled_worker_version")();
    G("rules").attr("_write_settings")(session, values);
    G("rules").attr("_commit_with_audit")(
        session, actor_id, "online_booking.worker_updated",
        py::dict("host"_a = row.attr("worker_host"), "worker_version"_a = G("bundled_worker_version")()));
    G("rules").attr("_invalidate")(values);
    return py::dict("ok"_a = true, "code"_a = "updated", "status"_a = G("status")(session));
}

// The new secret goes to the worker first and into the row second. If the account refuses it, the
// row keeps the old secret, which still matches the worker.
py::object rotate_secret(py::handle session, py::handle payload, py::handle actor_id, py::handle factory,
                         py::handle oauth_factory) {
    py::object row = guarded_row(session, payload);
    // Generated before the lock and held only in memory until the upload succeeds; on a refusal it
    // is simply dropped.
    py::str secret = new_secret();
    py::object refused = on_owned_script(session, row, factory, oauth_factory,
                                         [&](py::handle client, py::handle script, py::handle) {
        client.attr("put_secret")(row.attr("account_id"), script, "CONNECTOR_SECRET", secret);
    });
    if (!refused.is_none()) return refused;
    // Stored in sealed form; status unseals it to tell whether a secret exists and which kind it
    // is.
    sup::setattr(row, "encrypted_secret", G("crypto").attr("seal")(secret));
    // The state goes back to 'connecting' because a link made with the old secret says nothing
    // about the new one. The old error code is cleared with it, so the screen doesn't show a past
    // failure beside the fresh attempt.
    sup::setattr(row, "state", py::str("connecting"));
    sup::setattr(row, "last_error_code", py::str(""));
    sup::setattr(row, "updated_at", G("utc_now_naive")());
    session.attr("add")(row);
    // Commits the row together with the audit entry. Only the row changed, so unlike update_worker
    // there are no settings to write or invalidate.
    G("rules").attr("_commit_with_audit")(session, actor_id, "online_booking.secret_rotated",
                                          py::dict("host"_a = row.attr("worker_host")));
    return py::dict("ok"_a = true, "code"_a = "rotated", "status"_a = G("status")(session));
}

}  // namespace

void register_worker(py::module_ &m) {
    sup::def(m, "update_worker(session, payload, actor_id, factory=None, oauth_factory=None)", &update_worker,
             "Brings the deployed worker up to this server's bundle under the provisioning lock.\n"
             "Returns {'ok': True, 'code': 'updated', 'status'} or a refusal reply ('busy',\n"
             "'worker_missing', 'name_conflict', the platform's). Raises HTTPException 409 (Arabic\n"
             "detail) while online booking is off or on a branch server, and 400 for unknown payload\n"
             "fields.");
    sup::def(m, "rotate_secret(session, payload, actor_id, factory=None, oauth_factory=None)", &rotate_secret,
             "Replaces the deployed worker's connector secret under the provisioning lock and records\n"
             "the new one. Returns {'ok': True, 'code': 'rotated', 'status'} or a refusal reply as\n"
             "update_worker does. Raises the same HTTPExceptions as update_worker.");
}

}  // namespace pagewright
