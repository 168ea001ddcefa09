// The stored Cloudflare authorization (record 1 of OnlineBookingCfAuth, its
// tokens sealed): its state, storing the tokens of a grant or a refresh,
// marking it lost, and a current access token for every platform operation.
//
// A token with more than ACCESS_REFRESH_MARGIN_S seconds left is returned
// without a lock. Otherwise the record is read again under its row lock
// (FOR UPDATE on PostgreSQL) so that of several callers finding it stale
// together, the first refreshes and commits while the others wait, then see
// the fresh token and return it without a second refresh. A transient
// refresh failure rolls back and leaves the tokens as they were; a refusal
// marks the authorization lost.
#include "internal.hpp"

namespace pagewright {

using namespace pybind11::literals;

namespace {

// None when nothing was ever stored. The session may answer with an object it has already loaded,
// which is why access_token reads the row again with populate_existing once it needs the lock.
py::object record(py::handle session) { return session.attr("get")(G("OnlineBookingCfAuth"), 1); }

py::object unseal(py::handle sealed) { return G("crypto").attr("unseal")(sealed); }

bool is_reauth(py::handle code) { return sup::equals(code, G("REAUTH")); }

[[noreturn]] void needs_reauthorization() {
    py::object err = G("_NeedsReauthorization")();
    // This may be raised while a refresh error is being handled; the flag keeps that error out of
    // the printed traceback.
    err.attr("__suppress_context__") = true;
    sup::raise_instance(err);
}

// Blanks both tokens and sets the REAUTH mark, then commits, which also ends a row lock held by
// access_token. Other changes pending in the session are committed with it.
void mark_reauthorization(py::handle session) {
    py::object auth = record(session);
    // Record 1 is created when absent, so that authorization() answers REAUTH afterwards and not
    // "none".
    if (auth.is_none()) auth = G("OnlineBookingCfAuth")("id"_a = 1);
    sup::setattr(auth, "access_token_sealed", py::str(""));
    sup::setattr(auth, "refresh_token_sealed", py::str(""));
    sup::setattr(auth, "access_expires_at", py::none());
    sup::setattr(auth, "last_error_code", G("REAUTH"));
    session.attr("add")(auth);
    session.attr("commit")();
}

// Stores both tokens sealed and commits. `first` is true for a new grant and false for a refresh,
// and decides which timestamp is set and whether the account list is reset.
void store_tokens(py::handle session, py::handle auth, py::handle tokens, py::handle first) {
    // Read once, so the expiry and the timestamp below share one moment: expires_in 3600 stored at
    // 12:00 gives an expiry of 13:00.
    py::object now = G("utc_now_naive")();
    py::object crypto = G("crypto");
    sup::setattr(auth, "access_token_sealed", crypto.attr("seal")(tokens.attr("access_token")));
    sup::setattr(auth, "refresh_token_sealed", crypto.attr("seal")(tokens.attr("refresh_token")));
    py::object lifetime = st.timedelta.call("seconds"_a = sup::to_int(tokens.attr("expires_in")));
    sup::setattr(auth, "access_expires_at", now + lifetime);
    py::object scope = tokens.attr("scope");
    // A reply that names no scope leaves the scopes recorded earlier.
    if (sup::truthy(scope)) sup::setattr(auth, "granted_scopes", scope);
    if (sup::truthy(first)) {
        sup::setattr(auth, "obtained_at", now);
        // A new grant may cover other accounts, so the list starts again as an empty JSON array; a
        // refresh keeps it.
        sup::setattr(auth, "granted_account_ids", py::str("[]"));
    } else {
        sup::setattr(auth, "last_refresh_at", now);
    }
    // Clears the REAUTH mark. If it stayed, access_token would refuse the tokens just stored.
    sup::setattr(auth, "last_error_code", py::str(""));
    session.attr("add")(auth);
    session.attr("commit")();
}

py::object oauth(py::handle oauth_factory) {
    if (!oauth_factory.is_none()) return oauth_factory();
    return G("provisioning").attr("OAuthClient")();
}

bool transient_refresh_failure(py::handle exc) {
    if (sup::contains(G("TRANSIENT_OAUTH_ERRORS"), exc.attr("code"))) return true;
    // A missing or empty status counts as 0 and so is not transient: 503 is, 400 is not unless its
    // code is in the listed set.
    return sup::greater_equal(sup::int_or_zero(sup::getattr_or_none(exc, "status")), py::int_(500));
}

// The record's access token while it has more than the margin left, else None.
py::object usable_access_token(py::handle auth) {
    py::object sealed = auth.attr("access_token_sealed");
    if (!sup::truthy(sealed)) return py::none();
    py::object token = unseal(sealed);
    py::object expires = auth.attr("access_expires_at");
    if (!sup::truthy(token) || expires.is_none()) return py::none();
    py::object left = expires - G("utc_now_naive")();
    // Strictly greater: with a margin of 60 seconds, a token with 61 left is used and one with
    // exactly 60 is refreshed.
    if (!sup::greater(left, st.timedelta.call("seconds"_a = G("ACCESS_REFRESH_MARGIN_S")))) return py::none();
    return token;
}

py::object access_token(py::handle session, py::handle oauth_factory) {
    py::object auth = record(session);
    // Checked before the access token is looked at, so a record without a refresh token is refused
    // even if its access token has time left.
    if (auth.is_none() || !sup::truthy(auth.attr("refresh_token_sealed")) || is_reauth(auth.attr("last_error_code")))
        needs_reauthorization();
    py::object token = usable_access_token(auth);
    if (!token.is_none()) return token;

    py::object model = G("OnlineBookingCfAuth");
    py::object stmt = G("select")(model).attr("where")(sup::sql_eq(model.attr("id"), py::int_(1)));
    // populate_existing overwrites the object loaded by the first read. Without it the session
    // would hand back the old attributes, and a caller that waited for the lock would refresh
    // again.
    stmt = stmt.attr("with_for_update")().attr("execution_options")("populate_existing"_a = true);
    auth = session.attr("execute")(stmt).attr("scalars")().attr("first")();
    if (auth.is_none()) {
        // Forgotten meanwhile: there is no grant left to refresh.
        session.attr("rollback")();
        needs_reauthorization();
    }
    token = usable_access_token(auth);
    if (!token.is_none()) {
        // Nothing was changed; the commit ends the transaction and lets the next waiting caller
        // have the row.
        session.attr("commit")();
        return token;
    }
    py::object sealed_refresh = auth.attr("refresh_token_sealed");
    // Another caller may have marked the record lost while this one waited, leaving this field
    // blank. A token that unseals to nothing takes the same way out.
    py::object refresh_token = sup::truthy(sealed_refresh) ? unseal(sealed_refresh) : py::none();
    if (!sup::truthy(refresh_token)) {
        mark_reauthorization(session);
        needs_reauthorization();
    }
    py::object tokens;
    try {
        // Runs while the row lock is held, so waiting callers stay blocked for the length of this
        // request. The lock ends with the rollback or with the commit in mark_reauthorization or
        // store_tokens.
        tokens = with_scope(oauth(oauth_factory), [&](py::handle client) {
            return client.attr("refresh")(refresh_token);
        });
    } catch (py::error_already_set &e) {
        py::object cf_error = G("provisioning").attr("CloudflareError");
        // Errors of other kinds go on to the caller unchanged and do not mark the authorization
        // lost.
        if (!sup::error_matches(e, cf_error)) throw;
        if (transient_refresh_failure(e.value())) {
            // Frees the lock with the stored tokens untouched, so a later call can try the same
            // refresh token again. The caller sees "cf_unavailable" whatever the original code
            // was.
            session.attr("rollback")();
            py::object err = cf_error("cf_unavailable");
            err.attr("__suppress_context__") = true;
            sup::raise_instance(err);
        }
        mark_reauthorization(session);
        needs_reauthorization();
    }
    // Stored and committed before the token is handed out, so waiting callers find the new pair.
    store_tokens(session, auth, tokens, py::bool_(false));
    return tokens.attr("access_token");
}

py::object api(py::handle session, py::handle factory, py::handle oauth_factory) {
    py::object make = factory.is_none() ? py::object(G("provisioning").attr("CloudflareClient"))
                                        : py::reinterpret_borrow<py::object>(factory);
    // Raises when there is no usable grant, so `make` is never called without a token.
    py::object token = access_token(session, oauth_factory);
    return make(token);
}

// Turns a platform error into a failure reply. "unauthorized" also marks the stored authorization
// lost, which commits the session; the other codes leave the record alone.
py::dict cf_fail(py::handle session, py::handle exc, py::handle stage) {
    py::object code = exc.attr("code");
    if (sup::str_eq(code, "unauthorized")) {
        mark_reauthorization(session);
        return fail_reply(G("REAUTH"));
    }
    for (const char *lost : {"timeout", "network", "response_lost", "cf_unavailable"})
        if (sup::str_eq(code, lost)) return fail_reply(py::str("cf_unavailable"));
    if (sup::str_eq(code, "rate_limited")) return fail_reply(py::str("rate_limited"));
    // For the remaining codes a given stage replaces the error's own code, so the reply tells
    // which step failed; with an empty stage the code itself is passed on.
    return fail_reply(sup::truthy(stage) ? py::reinterpret_borrow<py::object>(stage) : code);
}

}  // namespace

py::str authorization(py::handle session) {
    py::object auth = record(session);
    if (auth.is_none()) return py::str("none");
    // Read before the token is judged, because marking blanks the refresh token: by the blank
    // field alone a lost authorization would look like "none".
    bool marked = is_reauth(auth.attr("last_error_code"));
    py::object sealed = auth.attr("refresh_token_sealed");
    if (!sup::truthy(sealed) && !marked) return py::str("none");
    if (marked) return py::str(G("REAUTH"));
    // Judged from the record alone, without asking the platform: a refresh token that no longer
    // unseals needs a new authorization, just like a marked one.
    return sup::truthy(unseal(sealed)) ? py::str("ok") : py::str(G("REAUTH"));
}

void register_auth(py::module_ &m) {
    sup::def(m, "_authorization(session)", &authorization);
    sup::def(m, "_mark_reauthorization(session)", &mark_reauthorization);
    sup::def(m, "_store_tokens(session, auth, tokens, *, first)", &store_tokens);
    // forget.cpp reaches this function through the module's globals as "_oauth", so the registered
    // name has to stay.
    sup::def(m, "_oauth(oauth_factory)", &oauth);
    sup::def(m, "_transient_refresh_failure(exc)", &transient_refresh_failure);
    sup::def(m, "_access_token(session, oauth_factory)", &access_token);
    sup::def(m, "_api(session, factory, oauth_factory)", &api);
    sup::def(m, "_cf_fail(session, exc, stage='')", &cf_fail);
}

}  // namespace pagewright
