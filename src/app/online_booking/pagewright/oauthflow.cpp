// Linking the clinic's Cloudflare account: oauth_start records a pending
// authorization (the hash of a random nonce, the sealed PKCE verifier, the
// user and the cleaned return origin) and answers the authorization address;
// oauth_complete checks the returned state (single use, same user and
// origin, 600 s), uses it up with one conditional UPDATE committed at once,
// exchanges the code, stores the tokens and hands over to
// _after_authorization, which records the granted accounts and then
// re-authorizes, re-provisions or connects.
#include "internal.hpp"

namespace pagewright {

using namespace pybind11::literals;

namespace {

py::object provisioning() { return G("provisioning"); }

// Start and completion both go through this function, so the row can be found again by hash while
// the nonce itself is never stored.
py::str state_hash(py::handle nonce) { return sup::sha256_hex(py::str(nonce)); }

// Gives the origin as lower-case scheme and network location, or an empty string when it is
// malformed or does not belong to the host that served the request. The caller turns the empty
// string into a 400.
py::str clean_origin(py::handle value, py::handle request_host) {
    py::str text = sup::strip(sup::str_none_as_empty(value));
    py::object parts, request;
    py::object port, request_port;
    try {
        parts = st.urlsplit.call(text);
        // The leading slashes make urlsplit read a bare "host:port" as the network location.
        // Without them the host would not be found.
        request = st.urlsplit.call(py::str("//") + sup::strip(sup::str_none_as_empty(request_host)));
        // The port is parsed when the attribute is read and raises ValueError for a non-number or
        // a value above 65535, so both reads must stay inside the try.
        port = parts.attr("port");
        request_port = request.attr("port");
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_ValueError)) throw;
        return py::str("");
    }
    py::str empty("");
    py::object scheme = parts.attr("scheme"), host = parts.attr("hostname");
    if (py::len(text) > 255 || !(sup::str_eq(scheme, "http") || sup::str_eq(scheme, "https")) || !sup::truthy(host))
        return empty;
    // Even a bare trailing slash counts as a path and is refused. User name and password are
    // compared with None because an empty user name before an "@" would pass a truth test.
    if (sup::truthy(parts.attr("path")) || sup::truthy(parts.attr("query")) || sup::truthy(parts.attr("fragment")) ||
        !parts.attr("username").is_none() || !parts.attr("password").is_none())
        return empty;
    py::object request_name = request.attr("hostname");
    if (!sup::truthy(request_name) || !sup::equals(host, request_name)) return empty;
    // The port is compared only when the request host names one. With request port 8443 an origin
    // on 8443 passes, while one on 8444 or without a port is refused.
    if (!request_port.is_none() && !sup::equals(port, request_port)) return empty;
    return sup::lower(py::str("{}://{}").format(scheme, parts.attr("netloc")));
}

// Field, readiness, owner and origin checks all come before the first database change, so a
// refused start leaves earlier pending rows as they were.
py::dict oauth_start(py::handle session, py::handle payload, py::handle actor_id, py::handle request_host) {
    py::list fields;
    fields.append("return_origin");
    py::object body = G("_allowed")(payload, py::set(fields));
    G("_require_ready")(session, "need_in_app"_a = false);
    G("_require_owner")();
    py::str origin = clean_origin(sup::str_or_empty(sup::mapping_get(body, "return_origin")), request_host);
    if (!sup::truthy(origin)) http_error(400, "return_origin غير صحيح.");
    py::object now = G("utc_now_naive")();
    py::object pending = G("OnlineBookingOAuthPending");
    py::object keep_from = now - st.timedelta.call("seconds"_a = G("OAUTH_PENDING_KEEP_S"));
    // Every pending row is visited, whoever started it. Rows older than a day are deleted, and
    // younger unused ones are marked used and lose their verifier, so only the newest attempt can
    // be completed. If a user starts twice, returning with the first state gives state_replayed.
    for (py::handle row : session.attr("execute")(G("select")(pending)).attr("scalars")().attr("all")()) {
        if (sup::less(row.attr("created_at"), keep_from)) {
            session.attr("delete")(row);
        } else if (row.attr("used_at").is_none()) {
            sup::setattr(row, "used_at", now);
            sup::setattr(row, "verifier_sealed", py::str(""));
        }
    }
    unsigned char raw[32];
    sup::random_bytes(raw, sizeof raw);
    py::object nonce = G("_b64url")(py::bytes(reinterpret_cast<const char *>(raw), sizeof raw));
    // The first half of the pair, the verifier, is sealed into the row. The second half goes into
    // the authorization address below.
    py::object pair = provisioning().attr("pkce_pair")();
    session.attr("add")(pending(
        "state_hash"_a = state_hash(nonce), "verifier_sealed"_a = G("crypto").attr("seal")(pair[py::int_(0)]),
        "actor_id"_a = actor_id, "return_origin"_a = origin, "created_at"_a = now,
        "expires_at"_a = now + st.timedelta.call("seconds"_a = G("OAUTH_PENDING_TTL_S"))));
    // The row is committed before the address is handed out, so the returning request can find it
    // from another session.
    session.attr("commit")();
    // The state is the nonce, a dot and the encoded origin. The origin part is encoded, not
    // encrypted, and oauth_complete compares it with the origin stored in the row.
    py::str state = py::str("{}.{}").format(nonce, G("_b64url")(origin.attr("encode")("utf-8")));
    return py::dict("ok"_a = true, "authorize_url"_a = provisioning().attr("authorize_url")(state, pair[py::int_(1)]));
}

py::dict fail(const char *code) { return fail_reply(py::str(code)); }

// The origin sealed into the state's second part, or None when it does not decode.
py::object decoded_origin(py::str encoded) {
    // Restores the padding that base64 needs to reach a multiple of four. A length of 10 leaves 2
    // and adds two signs, 11 adds one, and 12 gives 4, which the outer remainder turns into none.
    long long missing = (4 - static_cast<long long>(py::len(encoded)) % 4) % 4;
    py::str padded = encoded + py::str(std::string(static_cast<size_t>(missing), '='));
    try {
        return st.b64decode.call(padded).attr("decode")("utf-8");
    } catch (py::error_already_set &e) {
        // Bad base64 and bad UTF-8 both raise subclasses of ValueError, so this one test covers
        // both decoding steps.
        if (!sup::error_matches(e, PyExc_ValueError)) throw;
        return py::none();
    }
}

// Refusals before the UPDATE leave the pending row unused. From the commit on, the state is spent
// whatever follows, and the user has to start again after a denial, a bad code or a failed
// exchange.
py::object oauth_complete(py::handle session, py::handle payload, py::handle actor_id, py::handle factory,
                          py::handle oauth_factory) {
    py::list fields;
    for (const char *f : {"code", "state", "error", "iss"}) fields.append(f);
    py::object body = G("_allowed")(payload, py::set(fields));
    G("_require_ready")(session, "need_in_app"_a = false);
    G("_require_owner")();

    py::str state = sup::str_or_empty(sup::mapping_get(body, "state"));
    // partition gives three parts even without a dot. The third is then empty, and the next check
    // refuses the state.
    py::tuple split = state.attr("partition")(".");
    py::str nonce = split[0], encoded = split[2];
    if (!sup::truthy(nonce) || !sup::truthy(encoded) || py::len(state) > 1024) return fail("state_invalid");
    py::object origin = decoded_origin(encoded);
    if (origin.is_none()) return fail("state_invalid");
    py::object pending = G("OnlineBookingOAuthPending");
    py::object stmt = G("select")(pending).attr("where")(sup::sql_eq(pending.attr("state_hash"), state_hash(nonce)));
    py::object row = session.attr("execute")(stmt).attr("scalars")().attr("first")();
    // An unknown nonce, another user and another origin get the same answer, so the reply does not
    // tell which of them failed.
    if (row.is_none() || sup::not_equals(row.attr("actor_id"), actor_id) ||
        sup::not_equals(row.attr("return_origin"), origin))
        return fail("state_invalid");
    // Use is tested before age, so a state that is both used and expired is reported as replayed.
    if (!row.attr("used_at").is_none()) return fail("state_replayed");
    py::object now = G("utc_now_naive")();
    // The limit itself is still accepted: a row created at 12:00:00 works at 12:10:00 and is
    // expired after that.
    if (sup::less(row.attr("expires_at"), now)) return fail("state_expired");
    // The verifier has to be read here because the UPDATE below blanks the column. An empty value
    // is not refused until after the state is used up.
    py::object sealed = row.attr("verifier_sealed");
    py::object verifier = sup::truthy(sealed) ? G("crypto").attr("unseal")(sealed) : py::none();

    // The used_at IS NULL condition lets the database decide between two simultaneous returns: one
    // changes the row and gets a rowcount of 1, the other gets 0 and is refused. The check on the
    // loaded row above cannot settle that race. Session objects are not synchronized, and the row
    // is not read again afterwards.
    py::object use_up = G("update")(pending)
                            .attr("where")(sup::sql_eq(pending.attr("id"), row.attr("id")),
                                           pending.attr("used_at").attr("is_")(py::none()))
                            .attr("values")("used_at"_a = now, "verifier_sealed"_a = "")
                            .attr("execution_options")("synchronize_session"_a = false);
    py::object result = session.attr("execute")(use_up);
    // Committing before the exchange makes the use permanent, so an error from the platform cannot
    // roll it back and make the state usable again.
    session.attr("commit")();
    if (!sup::equals(result.attr("rowcount"), py::int_(1))) return fail("state_replayed");

    py::str error = sup::str_or_empty(sup::mapping_get(body, "error"));
    // Only access_denied is reported as a denial. Any other error text from the platform becomes
    // oauth_cancelled and is not passed on.
    if (sup::truthy(error)) return fail(sup::str_eq(error, "access_denied") ? "oauth_denied" : "oauth_cancelled");
    py::object iss = sup::mapping_get(body, "iss");
    // The issuer is optional: a missing or empty one is accepted, but one that is present has to
    // match exactly.
    if (sup::truthy(iss) && !sup::equals(iss, provisioning().attr("OAUTH_ISSUER"))) return fail("state_invalid");
    py::str code = sup::str_or_empty(sup::mapping_get(body, "code"));
    if (!sup::truthy(code) || py::len(code) > 2048 || !st.white_space.attr("search")(code).is_none())
        return fail("code_rejected");
    if (!sup::truthy(verifier)) return fail("state_invalid");

    py::object tokens;
    try {
        tokens = with_scope(G("_oauth")(oauth_factory),
                            [&](py::handle client) { return client.attr("exchange_code")(code, verifier); });
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, provisioning().attr("CloudflareError"))) throw;
        py::object word = e.value().attr("code");
        // Connection troubles are kept apart from a refused code: "timeout" gives cf_unavailable,
        // "rate_limited" keeps its name, and all remaining codes become code_rejected.
        for (const char *lost : {"network", "timeout", "response_lost"})
            if (sup::str_eq(word, lost)) return fail("cf_unavailable");
        return fail(sup::str_eq(word, "rate_limited") ? "rate_limited" : "code_rejected");
    }
    py::object auth = session.attr("get")(G("OnlineBookingCfAuth"), 1);
    // The authorization lives in a single row with id 1, so linking again updates that row instead
    // of adding a second one.
    if (auth.is_none()) auth = G("OnlineBookingCfAuth")("id"_a = 1);
    G("_store_tokens")(session, auth, tokens, "first"_a = true);
    return G("_after_authorization")(session, actor_id, factory, oauth_factory);
}

// Three outcomes follow the account listing: a page that is already connected is re-authorized,
// one whose connector secret is gone is provisioned again, and everything else goes to connect.
// The lookups through G use the module's current functions.
py::object after_authorization(py::handle session, py::handle actor_id, py::handle factory, py::handle oauth_factory) {
    py::object accounts;
    try {
        accounts = with_scope(G("_api")(session, factory, oauth_factory),
                              [&](py::handle client) { return client.attr("list_accounts")(); });
    } catch (py::error_already_set &e) {
        return platform_failure(e, session);
    }
    py::list ids;
    for (py::handle a : accounts) ids.append(a.attr("id"));
    py::object auth = session.attr("get")(G("OnlineBookingCfAuth"), 1);
    // The granted ids are recorded even when the list is empty, before the no_account refusal
    // below.
    if (!auth.is_none()) sup::setattr(auth, "granted_account_ids", sup::json_dumps(ids));
    G("rules").attr("_commit_with_audit")(session, actor_id, "online_booking.cf_authorized",
                                          py::dict("accounts"_a = py::len(ids)));
    if (py::len(ids) == 0) return fail("no_account");
    py::object row = session.attr("get")(G("OnlineBookingConnection"), 1);
    if (!row.is_none() && sup::truthy(row.attr("worker_host")) &&
        sup::truthy(provisioning().attr("valid_account_id")(row.attr("account_id")))) {
        // An existing page stays with its account. If the new grant does not cover that account,
        // the link is refused rather than moved elsewhere.
        if (!sup::contains(ids, row.attr("account_id"))) return fail("account_mismatch");
        // Without a stored secret the worker has to be deployed again. Since keep_master is true
        // but there is nothing to keep, deploy makes a new secret and the reply says
        // master_regenerated.
        if (!sup::truthy(row.attr("encrypted_secret")))
            return G("_provision")(session, row.attr("account_id"), actor_id, factory, oauth_factory,
                                   "keep_master"_a = true);
        // The worker is updated only when a newer one is bundled and booking is effectively
        // enabled. Otherwise the renewed grant alone is reported.
        if (sup::truthy(G("status")(session)["update_available"]) &&
            sup::truthy(G("rules").attr("feature_state")(session)["effective_enabled"])) {
            py::object updated = G("update_worker")(session, py::dict(), actor_id, factory, oauth_factory);
            // Only a real True counts as success. Any other reply from update_worker is returned
            // unchanged in place of the re-authorized one.
            if (!sup::mapping_get(updated, "ok").is(py::bool_(true))) return updated;
        }
        return py::dict("ok"_a = true, "code"_a = "reauthorized", "status"_a = G("status")(session));
    }
    // The empty payload names no account, so deploy picks one itself or answers choose_account
    // when several are possible.
    return G("connect")(session, py::dict(), actor_id, factory, oauth_factory);
}

}  // namespace

void register_oauthflow(py::module_ &m) {
    // The helper is put on this module because oauth_start finds it through G. This needs
    // m.provisioning to be set already.
    m.attr("_b64url") = m.attr("provisioning").attr("_b64url");
    sup::def(m, "_state_hash(nonce)", &state_hash);
    sup::def(m, "_clean_origin(value, request_host)", &clean_origin);
    sup::def(m, "oauth_start(session, payload, actor_id, request_host)", &oauth_start,
             "Starts linking the clinic's Cloudflare account: records a pending authorization (nonce\n"
             "hash, sealed PKCE verifier, user, return origin) and returns {'ok': True,\n"
             "'authorize_url'}. Raises HTTPException 409 (Arabic detail) while online booking is off or\n"
             "on a branch server, and 400 for unknown payload fields or a bad return origin.");
    sup::def(m, "oauth_complete(session, payload, actor_id, factory=None, oauth_factory=None)", &oauth_complete,
             "Completes the Cloudflare link: checks the returned state (single use, same user and\n"
             "origin, ten minutes), exchanges the code, stores the tokens, then re-authorizes,\n"
             "re-provisions or connects. Returns the operation's reply; a refusal is {'ok': False,\n"
             "'code': 'state_invalid' | 'state_replayed' | 'state_expired' | 'oauth_denied' |\n"
             "'oauth_cancelled' | 'code_rejected' | ...}. Raises HTTPException 409 (Arabic detail)\n"
             "while online booking is off or on a branch server, and 400 for unknown payload fields.");
    sup::def(m, "_after_authorization(session, actor_id, factory, oauth_factory)", &after_authorization);
}

}  // namespace pagewright
