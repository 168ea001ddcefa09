// Connect and repair: one pass that deploys the booking worker to the
// clinic's account. Under the provisioning lock the account, subdomain,
// script and widget are settled, the worker secrets made and the worker
// uploaded and switched on; a Cloudflare failure is worded by the step in
// progress. Only after the lock is left are the connection row, the
// settings and the audit record written and committed together.
#include "internal.hpp"

namespace pagewright {

using namespace pybind11::literals;

namespace {

py::object provisioning() { return G("provisioning"); }

// Reduces the client's account objects to plain id and name pairs, which the refusal replies carry
// so that the user can choose.
py::list account_documents(py::handle accounts) {
    py::list out;
    for (py::handle a : accounts) out.append(py::dict("id"_a = a.attr("id"), "name"_a = a.attr("name")));
    return out;
}

// What the locked part settled; `reply` is set when it ended with a refusal.
struct Deployment {
    py::object reply;
    // These stay null until deploy settles them. provision reads them only after the locked part
    // ended without a refusal, when all of them are set.
    py::object account, subdomain, script, tag, conflict, host, master, sitekey;
    // The two flags are never both true. A plain connect leaves both false, since no secret was
    // meant to be kept.
    bool regenerated = false, master_kept = false;
};

void deploy(Deployment &d, py::handle client, py::handle session, py::handle wanted, bool keep_master,
            py::object &stage) {
    py::object accounts = client.attr("list_accounts")();
    if (py::len(accounts) == 0) {
        d.reply = fail_reply(py::str("no_account"));
        return;
    }
    py::dict by_id;
    for (py::handle a : accounts) by_id[a.attr("id")] = a;
    py::object row = session.attr("get")(G("OnlineBookingConnection"), 1);
    py::object current = row.is_none() ? py::str("") : py::object(row.attr("account_id"));
    // A named account wins, then the one already connected, then a sole account. With accounts A
    // and B and a connection to A, an unnamed request takes A. If the connection was to C, neither
    // rule fits and the user is asked to choose.
    if (sup::truthy(wanted)) {
        if (!sup::contains(by_id, wanted)) {
            // When the secret is to be kept, the account is fixed by the existing connection, so
            // offering a choice makes no sense and the refusal is a mismatch.
            d.reply = fail_reply(py::str(keep_master ? "account_mismatch" : "choose_account"),
                                 py::dict("accounts"_a = account_documents(accounts)));
            return;
        }
        d.account = by_id[wanted];
    } else if (sup::truthy(current) && sup::contains(by_id, current)) {
        d.account = by_id[current];
    } else if (py::len(accounts) == 1) {
        d.account = accounts[py::int_(0)];
    } else {
        d.reply = fail_reply(py::str("choose_account"), py::dict("accounts"_a = account_documents(accounts)));
        return;
    }
    py::object account_id = d.account.attr("id");
    // A deployment that keeps the secret must stay in the connected account, even when the account
    // was picked by the fallback rules above.
    if (keep_master && sup::truthy(current) && !sup::equals(account_id, current)) {
        d.reply = fail_reply(py::str("account_mismatch"));
        return;
    }
    stage = py::str("subdomain_unavailable");
    d.subdomain = G("_ensure_subdomain")(client, session, account_id);
    // Cleared so that a failure while choosing the script is not reported as a subdomain problem.
    stage = py::str("");
    py::object choice =
        G("_choose_script")(client, account_id, G("get_setting")(session, G("KEY_SCRIPT_NAME"), ""));
    d.script = choice[py::int_(0)];
    d.tag = choice[py::int_(1)];
    d.conflict = choice[py::int_(2)];
    // No usable script name was found. This returns before the widget and the upload, so nothing
    // is deployed under a name in conflict.
    if (d.script.is_none()) {
        d.reply = fail_reply(py::str("name_conflict"));
        return;
    }
    // The host is built from subdomain and script, so both must be settled first. The widget below
    // is then requested for this host.
    d.host = provisioning().attr("worker_host")(d.subdomain, d.script);
    py::object stored = py::none();
    if (!row.is_none() && sup::truthy(row.attr("encrypted_secret")))
        stored = G("crypto").attr("unseal")(row.attr("encrypted_secret"));
    // The stored secret is reused only if keeping was asked for, one exists and it does not start
    // with "bk:". In every other case a new one is made, and `regenerated` tells a caller who
    // wanted to keep it that it changed.
    if (keep_master && sup::truthy(stored) && !sup::startswith(sup::to_str(stored), py::str("bk:"))) {
        d.master = stored;
        d.master_kept = true;
    } else {
        d.master = new_secret();
        d.regenerated = keep_master;
    }
    // This key is new on every deployment, even when the connector secret is kept.
    py::str ip_hash_key = new_secret();
    stage = py::str("turnstile_failed");
    py::object widget = G("_ensure_turnstile")(client, session, account_id, d.host);
    d.sitekey = widget[py::int_(0)];
    // Set before the metadata is built, so that the upload and the switching on are both reported
    // as deploy_failed.
    stage = py::str("deploy_failed");
    py::dict secrets("CONNECTOR_SECRET"_a = d.master, "TURNSTILE_SECRET"_a = widget[py::int_(1)],
                     "IP_HASH_KEY"_a = ip_hash_key);
    py::object metadata = G("worker_metadata")("main_branch"_a = G("relay_branch")(), "sitekey"_a = d.sitekey,
                                               "turnstile_disabled"_a = false, "secrets_map"_a = secrets,
                                               "migration_tag"_a = d.tag);
    // The script has to be uploaded before its public address can be switched on.
    client.attr("upload_worker")(account_id, d.script, G("build_worker_module")(), metadata);
    client.attr("enable_workers_dev")(account_id, d.script);
}

// Platform work runs inside the lock and fills d. Database work follows once the lock is released.
// A non-None reply from the locked part ends the call before any of the connection fields or
// settings below are written.
py::object provision(py::handle session, py::handle wanted, py::handle actor_id, py::handle factory,
                     py::handle oauth_factory, py::handle keep_master_flag) {
    bool keep_master = sup::truthy(keep_master_flag);
    Deployment d;
    py::object reply = with_scope(G("_provisioning_lock")(session), [&](py::handle acquired) -> py::object {
        if (!sup::truthy(acquired)) return fail_reply(py::str("busy"));
        // Declared outside the try and passed by reference, so the catch block still knows which
        // step deploy had reached.
        py::object stage = py::str("");
        try {
            // The client's scope lies inside the lock's, so the client is closed before the lock
            // is released.
            with_scope(G("_api")(session, factory, oauth_factory), [&](py::handle client) {
                deploy(d, client, session, wanted, keep_master, stage);
                return py::object(py::none());
            });
        } catch (py::error_already_set &e) {
            // The platform's own subdomain error overrides the recorded step. If it comes up while
            // the worker is being switched on, the reply says subdomain_unavailable and not
            // deploy_failed.
            if (sup::error_matches(e, provisioning().attr("CloudflareError")) &&
                sup::str_eq(e.value().attr("code"), "subdomain_unavailable"))
                stage = py::str("subdomain_unavailable");
            return platform_failure(e, session, stage);
        }
        // A null reply means deploy ran to its end. It becomes None, which the test below takes as
        // leave to go on.
        return d.reply ? d.reply : py::object(py::none());
    });
    if (!reply.is_none()) return reply;

    // A migration tag came with the chosen script only if there was one to carry on from. It
    // decides the audit event and is reported to the caller.
    bool reinstall = !d.tag.is_none();
    py::object version = G("bundled_worker_version")();
    py::object row = G("_row")(session);
    sup::setattr(row, "account_id", d.account.attr("id"));
    sup::setattr(row, "subdomain", d.subdomain);
    sup::setattr(row, "worker_host", d.host);
    // The connector secret is sealed before it is stored. Neither the audit detail nor the reply
    // contains it.
    sup::setattr(row, "encrypted_secret", G("crypto").attr("seal")(d.master));
    // The row starts as "connecting" and the former error code is cleared, so an old failure is
    // not shown against the new deployment.
    sup::setattr(row, "state", py::str("connecting"));
    sup::setattr(row, "last_error_code", py::str(""));
    sup::setattr(row, "updated_at", G("utc_now_naive")());
    session.attr("add")(row);
    // keyed by the settings-key texts (values, not literals)
    py::dict values;
    values[G("KEY_TURNSTILE_SITEKEY")] = d.sitekey;
    values[G("KEY_TURNSTILE_MODE")] = "managed";
    values[G("KEY_ACCOUNT_NAME")] = d.account.attr("name");
    values[G("KEY_DEPLOYED_VERSION")] = version;
    values[G("KEY_SCRIPT_NAME")] = d.script;
    // A successful deployment also turns online booking on, in the same batch as the other
    // settings.
    values[G("rules").attr("KEY_ENABLED")] = "1";
    G("rules").attr("_write_settings")(session, values);
    py::dict detail("host"_a = d.host, "worker_version"_a = version, "turnstile"_a = "managed",
                    "reinstall"_a = reinstall, "master_kept"_a = d.master_kept, "script"_a = d.script);
    G("rules").attr("_commit_with_audit")(session, actor_id,
                                          reinstall ? "online_booking.worker_updated" : "online_booking.worker_deployed",
                                          detail);
    // Cached settings are dropped after the commit step and before status is read for the reply,
    // so that the reply shows the new values.
    G("rules").attr("_invalidate")(values);
    return py::dict("ok"_a = true, "code"_a = keep_master ? "repaired" : "deployed", "reinstall"_a = reinstall,
                    "name_conflict_resolved"_a = sup::truthy(d.conflict), "master_regenerated"_a = d.regenerated,
                    "status"_a = G("status")(session));
}

// Returns the connection row only when it has both a host and a valid account id, and raises a 409
// otherwise. Callers can use the account id without checking it again.
py::object configured_row(py::handle session) {
    py::object row = session.attr("get")(G("OnlineBookingConnection"), 1);
    if (row.is_none() || !sup::truthy(row.attr("worker_host")) ||
        !sup::truthy(provisioning().attr("valid_account_id")(row.attr("account_id"))))
        http_error(409, "صفحة الحجز مش متربطة بحساب Cloudflare.");
    return row;
}

py::object connect(py::handle session, py::handle payload, py::handle actor_id, py::handle factory,
                   py::handle oauth_factory) {
    py::list fields;
    fields.append("account_id");
    py::object body = G("_allowed")(payload, py::set(fields));
    G("_require_ready")(session, "need_in_app"_a = false);
    G("_require_owner")();
    // A missing, null or blank account id becomes an empty string, which deploy takes as no wish.
    py::str wanted = sup::strip(sup::str_or_empty(sup::mapping_get(body, "account_id")));
    // With keep_master false, connecting again over an existing connection replaces the connector
    // secret too.
    return provision(session, wanted, actor_id, factory, oauth_factory, py::bool_(false));
}

// Takes no fields and deploys to the account in the connection row, so the caller cannot redirect
// a repair. The row is read after the readiness and owner checks, so those refusals come before
// the one for an unconnected page.
py::object repair(py::handle session, py::handle payload, py::handle actor_id, py::handle factory,
                  py::handle oauth_factory) {
    G("_allowed")(payload, py::set());
    G("_require_ready")(session);
    G("_require_owner")();
    py::object row = G("_configured_row")(session);
    return provision(session, row.attr("account_id"), actor_id, factory, oauth_factory, py::bool_(true));
}

}  // namespace

void register_provision(py::module_ &m) {
    // The star makes keep_master keyword-only for Python callers, and the authorization flow
    // passes it by name. connect and repair call the C++ function directly and give it as the last
    // argument.
    sup::def(m, "_provision(session, wanted, actor_id, factory, oauth_factory, *, keep_master)", &provision);
    sup::def(m, "_configured_row(session)", &configured_row);
    sup::def(m, "connect(session, payload, actor_id, factory=None, oauth_factory=None)", &connect,
             "Deploys the booking worker to the clinic's Cloudflare account under the provisioning\n"
             "lock (account, subdomain, script, challenge widget, secrets, upload), then records the\n"
             "connection, settings and audit in one commit. Returns {'ok': True, 'code': 'deployed',\n"
             "...} or a refusal {'ok': False, 'code': 'busy' | 'no_account' | 'choose_account'\n"
             "(with the accounts) | 'account_mismatch' | 'name_conflict' | 'cf_unavailable' |\n"
             "'rate_limited' | the re-authorization signal | the step that failed}. Raises\n"
             "HTTPException 409 (Arabic detail) while online booking is off or on a branch server, and\n"
             "400 for unknown payload fields.");
    sup::def(m, "repair(session, payload, actor_id, factory=None, oauth_factory=None)", &repair,
             "Deploys the worker again to the connected account, keeping its connector secret.\n"
             "Returns {'ok': True, 'code': 'repaired', ...} or a refusal reply as connect does. Raises\n"
             "HTTPException 409 (Arabic detail) while online booking is off, on a branch server or\n"
             "before the page is connected, and 400 for unknown payload fields.");
}

}  // namespace pagewright
