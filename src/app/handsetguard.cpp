// Checks on requests from paired mobile devices, declared by the host's mobile
// routes as request dependencies. They chain in a fixed order on the request's
// one session: the bearer token gives an active user (get_current_mobile_user),
// the device headers give that user's paired device, proven by its key and
// held to the idle rule, its last activity refreshed and committed
// (require_mobile_device), and the dependency made by require_mobile_perm
// tests one permission. The read scope tells which rows a branch server shows.
#include <sup/closure.hpp>
#include <sup/module.hpp>
#include <sup/py.hpp>
#include <sup/raise_from.hpp>

namespace handsetguard {

namespace py = pybind11;
using namespace pybind11::literals;

// Objects kept from the module's load.
struct State {
    sup::Imported os{"os"};
    sup::Imported datetime{"datetime"};
    sup::Imported fastapi{"fastapi"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported db{"app.db"};
    sup::Imported deps{"app.deps"};
    sup::Imported permissions{"app.permissions"};
    sup::Imported security{"app.security"};
    sup::Imported models{"app.models"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported handsetbond{"app.services.handsetbond"};
    // Unlike the other modules, this one is asked for inside the try of mobile_enterprise_scope,
    // so an ordinary failure to get it ends as role UNKNOWN there.
    sup::ImportedAtCall outpostdesk{"app.services.outpostdesk"};
    sup::Keep self_module;  // this module: the namespace of the dependencies made per permission
};
State st;
// Names looked up through G are this module's attributes, so each name used below has to be bound
// or set on the module at load.
sup::Globals G;

// Interned: the names of the request chain bench/bench_handsetguard.py measures
// (token, user, device). The read scope names its attributes as text.
sup::Name n_credentials{"credentials"};
sup::Name n_username{"username"};
sup::Name n_is_active{"is_active"};
sup::Name n_is_deleted{"is_deleted"};
sup::Name n_auth_version{"auth_version"};
sup::Name n_id{"id"};
sup::Name n_user_id{"user_id"};
sup::Name n_device_uid{"device_uid"};
sup::Name n_device_secret_hash{"device_secret_hash"};
sup::Name n_revoked_at{"revoked_at"};
sup::Name n_last_seen_at{"last_seen_at"};

// Counted in characters after the header text is stripped: 32 characters pass, 31 are refused.
constexpr Py_ssize_t kDeviceKeyMinChars = 32;

// raise HTTPException(status_code=status, detail=detail) [from cause]
[[noreturn]] void refuse(int status, const char *detail) {
    sup::raise_instance(G("HTTPException")("status_code"_a = status, "detail"_a = detail));
}
[[noreturn]] void refuse_from(int status, const char *detail, py::handle cause) {
    sup::raise_from(G("HTTPException")("status_code"_a = status, "detail"_a = detail), cause);
}

// ---------------------------------------------------------------- bearer token and idle rule

// max(1, int(value or 1))
py::object version_of(py::handle value) {
    // None, 0 and empty text count as version 1, and so does a negative number; "3" gives 3. Text
    // that is no number raises, which get_current_mobile_user turns into a 401.
    py::object v = sup::to_int(sup::truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::int_(1));
    return sup::less(v, py::int_(1)) ? py::int_(1) : v;
}

// The steps go from token to row: credentials, token scope, user, then version. A token of the
// wrong scope is refused before the session is queried.
py::object get_current_mobile_user(py::handle creds, py::handle session) {
    if (!sup::truthy(creds)) refuse(401, "Not authenticated");
    // The decoder is told to leave the auth version alone because it is compared below, once the
    // user's row is loaded. Dropping that comparison would leave the version unchecked in this
    // function.
    py::object claims = G("decode_access_token_payload")(sup::to_str(sup::getattr(creds, n_credentials)),
                                                        "verify_auth_version"_a = false);
    py::object scope = claims.attr("get")("scope");
    // A token without a scope counts as a desktop token and is refused below. Case and outer
    // spaces do not matter, so " Mobile " passes.
    py::str scope_text = sup::lower(sup::strip(sup::truthy(scope) ? sup::to_str(scope) : py::str("desktop")));
    // A scope made only of spaces is true as a value but empty once stripped, so the default is
    // applied a second time.
    if (py::len(scope_text) == 0) scope_text = py::str("desktop");
    if (!sup::str_eq(scope_text, "mobile")) refuse(401, "mobile_token_scope_required");
    py::str username = sup::str_or_empty(claims.attr("get")("sub"));
    py::object User = G("User");
    py::object user = session.attr("exec")(G("select")(User).attr("where")(
                                               sup::sql_eq(sup::getattr(User, n_username), username)))
                          .attr("first")();
    // A soft-deleted user is refused as the desktop check refuses it.
    if (user.is_none() || !sup::truthy(sup::getattr(user, n_is_active)) ||
        sup::truthy(sup::getattr_or(user, n_is_deleted, py::bool_(false))))
        refuse(401, "Invalid user");
    // Declared outside the try so that the comparison after it can use both. Only the conversions
    // belong inside: the refusal for differing versions must not be caught and reworded as
    // "Invalid token".
    py::object token_version, current_version;
    try {
        token_version = version_of(claims.attr("get")("ver", 1));
        current_version = version_of(sup::getattr_or(user, n_auth_version, py::int_(1)));
    } catch (py::error_already_set &e) {
        // Errors that is_ordinary does not accept travel on unchanged; the others become the 401,
        // with the original error kept as its cause.
        if (!sup::is_ordinary(e)) throw;
        refuse_from(401, "Invalid token", e.value());
    }
    // The versions must be equal, so a token with a higher number is refused as well. A token
    // without "ver" counts as 1: it passes for a user whose version is empty or 1 and fails once
    // that version is 2.
    if (!sup::equals(token_version, current_version)) refuse(401, "Session expired — please log in again");
    return user;
}

// None means that the idle rule is off. " 15 " gives a duration of 15 minutes, while "0", "", "-5"
// and "abc" all give None.
py::object idle_timeout_from_env() {
    try {
        py::object raw = G("os").attr("environ").attr("get")("QUORVEL_MOBILE_IDLE_MINUTES", "0");
        py::str text = sup::strip(sup::to_str(raw));
        if (py::len(text) == 0) text = py::str("0");
        py::object minutes;
        // The inner try deals with text that is no number and turns it into 0, which switches the
        // rule off just below. The outer try is left for the duration itself, whose range is
        // limited.
        try {
            minutes = sup::to_int(text);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            minutes = py::int_(0);
        }
        if (!sup::greater(minutes, py::int_(0))) return py::none();
        return G("timedelta")("minutes"_a = minutes);
    } catch (py::error_already_set &e) {
        // a number of minutes beyond what a duration holds
        if (!sup::is_ordinary(e)) throw;
        return py::none();
    }
}

// With a limit of 15 minutes and a last activity at 10:00, 10:14 is still within the limit and
// 10:15 is expired, since reaching the limit counts. A device with no recorded activity is not
// expired.
py::object mobile_idle_expired(py::handle last_activity_at, py::handle now) {
    if (last_activity_at.is_none()) return py::bool_(false);
    // Taken from the module attribute on each call, not from the environment: changing the
    // variable after load has no effect here, but setting the attribute does.
    py::object timeout = G("MOBILE_SERVER_IDLE_TIMEOUT");
    if (timeout.is_none()) return py::bool_(false);
    try {
        // Python refuses to subtract a naive time from an aware one. Such an ordinary error is
        // answered with false, so both times should be naive, as utc_now_naive gives them.
        py::object elapsed = sup::steal(PyNumber_Subtract(now.ptr(), last_activity_at.ptr()));
        return py::bool_(sup::greater_equal(elapsed, timeout));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::bool_(false);
    }
}

// ---------------------------------------------------------------- permissions

py::object mobile_permissions(py::handle user, py::handle session) { return G("get_user_permissions")(user, session); }

// The permission set is fetched again on each call and nothing is cached here, so the answer
// follows what the host's lookup returns at that moment.
py::object mobile_has_permission(py::handle user, py::handle session, py::handle permission) {
    return G("has_permission")(mobile_permissions(user, session), permission);
}

// The closure supplies `permission` first; user and session follow from the dependency's own
// signature. The user is handed back so that a route can take its user from this one dependency.
py::object permission_dependency(py::handle permission, py::handle user, py::handle session) {
    if (!sup::truthy(mobile_has_permission(user, session, permission))) refuse(403, "mobile_forbidden");
    return py::reinterpret_borrow<py::object>(user);
}

py::object require_mobile_perm(py::handle permission) {
    // The signature names Depends, require_mobile_device, Session and get_session as text. They
    // are found in this module's namespace, so all four must stay module attributes under these
    // names.
    py::object dependency = sup::closure(
        st.self_module.get(), "_dependency(user=Depends(require_mobile_device), session: Session = Depends(get_session))",
        &permission_dependency, permission);
    // Gives the dependency the qualified name that a function nested in require_mobile_perm would
    // have in Python.
    dependency.attr("__qualname__") = "require_mobile_perm.<locals>._dependency";
    return dependency;
}

// ---------------------------------------------------------------- the paired device

py::object validate_mobile_device(py::handle session, py::handle user, py::handle raw_uid, py::handle raw_key,
                                  py::handle touch, py::handle enforce_idle) {
    // The checks run in a fixed order: device policy, key length, pairing, key digest, idle limit.
    // The activity time is written only after all of them have passed, so a refused request leaves
    // it as it was.
    py::object uid = G("normalize_device_uid")(sup::stripped_str_or_empty(raw_uid));
    py::str key = sup::stripped_str_or_empty(raw_key);
    // The same number goes to the policy and to the query below, so both work on one user. An id
    // that gives no number becomes 0.
    py::object user_id = sup::int_or_zero(sup::getattr(user, n_id));
    // The policy runs before the key is looked at: its revocations stand
    // whatever the key.
    G("enforce_single_active_device_policy")(session, "user_id"_a = user_id);
    // A short key is refused before the device is looked up, so this answer does not tell whether
    // the uid is paired.
    if (py::len(key) < kDeviceKeyMinChars) refuse(403, "mobile_device_key_required");
    py::object Device = G("MobileDevice");
    // An unknown uid, another user's device and a revoked device all miss this query and get the
    // same refusal. The query has to follow the policy call, so that a device the policy has just
    // revoked is not accepted.
    py::object stmt = G("select")(Device)
                          .attr("where")(sup::sql_eq(sup::getattr(Device, n_device_uid), uid))
                          .attr("where")(sup::sql_eq(sup::getattr(Device, n_user_id), user_id))
                          .attr("where")(sup::getattr(Device, n_revoked_at).attr("is_")(py::none()));
    py::object row = session.attr("exec")(stmt).attr("first")();
    if (row.is_none()) refuse(403, "mobile_device_not_paired");
    py::str stored = sup::str_or_empty(sup::getattr(row, n_device_secret_hash));
    // The row holds a digest and not the key, so the presented key is digested first and the two
    // texts are compared as UTF-8 bytes.
    py::str presented = sup::to_str(G("device_secret_digest")(key));
    if (!sup::digest_equals(sup::utf8(stored), sup::utf8(presented))) refuse(403, "mobile_device_key_invalid");
    // One reading of the clock serves both the idle test and the new activity time.
    py::object now = G("utc_now_naive")();
    // The old time must be read before the touch below. After it, the elapsed time would be zero
    // and the idle limit could not be reached.
    py::object last_seen = sup::getattr_or_none(row, n_last_seen_at);
    // The refusal comes before the touch, so an expired device does not renew itself by trying
    // again: its old activity time stays and the next request is refused too.
    if (sup::truthy(enforce_idle) && sup::truthy(mobile_idle_expired(last_seen, now)))
        refuse(401, "mobile_session_idle_expired");
    if (sup::truthy(touch)) {
        sup::setattr(row, n_last_seen_at, now);
        session.attr("add")(row);
        // Commits whatever is pending in the request's session, not just this row, and that
        // includes changes the policy left uncommitted. With `touch` false this function does not
        // commit, and the caller has to.
        session.attr("commit")();
    }
    return row;
}

// The header's value as stripped text, "" when absent.
py::str header_text(py::handle request, const char *name) {
    // `name` is the module attribute that holds the header's name, such as MOBILE_DEVICE_HEADER,
    // and not the header text itself.
    return sup::stripped_str_or_empty(request.attr("headers").attr("get")(G(name)));
}

// The user has already passed get_current_mobile_user, so what remains is to tie the request to
// one of that user's devices.
py::object require_mobile_device(py::handle request, py::handle user, py::handle session) {
    py::str raw_uid = header_text(request, "MOBILE_DEVICE_HEADER");
    // Tested here so that a missing or blank id header gets its own reason and not the one for an
    // unpaired device. It also keeps the policy from running for such a request.
    if (py::len(raw_uid) == 0) refuse(403, "mobile_device_required");
    py::str raw_key = header_text(request, "MOBILE_DEVICE_KEY_HEADER");
    py::object device = validate_mobile_device(session, user, raw_uid, raw_key, py::bool_(true), py::bool_(true));
    py::object state = request.attr("state");
    // Set only after validation has succeeded, so a handler that finds these values is dealing
    // with a proven device. They come from the stored row, not from the headers.
    state.attr("quorvel_mobile_device_id") = sup::int_or_zero(sup::getattr(device, n_id));
    state.attr("quorvel_mobile_device_uid") = sup::str_or_empty(sup::getattr(device, n_device_uid));
    return py::reinterpret_borrow<py::object>(user);
}

// ---------------------------------------------------------------- read scope

py::object mobile_enterprise_scope() {
    // The whole reading is inside the try, from getting the module to normalising the code, so
    // callers receive either a complete pair or the UNKNOWN pair and never a mix.
    try {
        py::object roles = st.outpostdesk.obj();
        py::object state = roles.attr("role_state")();
        // An empty or missing state is read as an empty dict: the role then falls back to
        // ROLE_STANDALONE, and the branch code is normalised from None.
        if (!sup::truthy(state)) state = py::dict();
        py::object role = state.attr("get")("role");
        if (!sup::truthy(role)) role = roles.attr("ROLE_STANDALONE");
        py::str role_text = sup::upper(sup::strip(sup::to_str(role)));
        py::object code = roles.attr("normalize_branch_code")(state.attr("get")("branch_code"));
        return py::dict("role"_a = role_text, "branch_code"_a = code);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        // UNKNOWN matches none of the roles tested in mobile_read_scope_clause, so a server whose
        // role cannot be read shows no rows instead of all of them.
        return py::dict("role"_a = "UNKNOWN", "branch_code"_a = "");
    }
}

// None and False are both false in Python but mean opposite things here, no limit and no rows.
// Callers must test for None by identity.
py::object mobile_read_scope_clause(py::handle model) {
    py::object scope = mobile_enterprise_scope();
    py::str role = sup::upper(sup::str_or_empty(scope.attr("get")("role")));
    py::str code = sup::upper(sup::stripped_str_or_empty(scope.attr("get")("branch_code")));
    if (sup::str_eq(role, "MAIN") || sup::str_eq(role, "STANDALONE")) return py::none();
    py::object column = sup::getattr_or_none(model, "owner_branch_code");
    // All three conditions are needed. A branch server without a code, or a model without the
    // column, falls through to False. With code "b2", rows owned by "B2", by null or by "" match,
    // and rows owned by "B3" do not.
    if (!column.is_none() && sup::str_eq(role, "BRANCH") && py::len(code) > 0)
        return G("or_")(sup::sql_eq(column, code), column.attr("is_")(py::none()), sup::sql_eq(column, py::str("")));
    return py::bool_(false);
}

py::object mobile_scope_metadata(py::handle session) {
    bool ready = sup::truthy(session);
    // The clinic id lookup needs a session, so it is skipped without one. With one it may create
    // the id, so this call is not purely a read.
    py::object clinic_id = session.is_none() ? py::object(py::str("")) : G("get_or_create_clinic_id")(session);
    py::object scope = mobile_enterprise_scope();
    // The read_only, writes_enabled and radiology_enabled values are written out here and not
    // taken from the MOBILE_ attributes set at load, so a change has to be made in both places.
    // Only the API version comes from its attribute.
    return py::dict("edition"_a = "Enterprise", "api_version"_a = G("MOBILE_API_VERSION"), "read_only"_a = true,
                    "writes_enabled"_a = false, "radiology_enabled"_a = false, "clinic_identity_ready"_a = ready,
                    "clinic_id"_a = clinic_id, "branch_role"_a = sup::str_or_empty(scope.attr("get")("role")),
                    "branch_code"_a = sup::str_or_empty(scope.attr("get")("branch_code")));
}

}  // namespace handsetguard

using namespace handsetguard;

// MOBILE_SERVER_IDLE_TIMEOUT is read from the environment once, at load.
SUP_MODULE(handsetguard, "Checks on requests from paired mobile devices, and the mobile read scope.") {
    // G has to be bound first, because idle_timeout_from_env already looks up names through it
    // during this load.
    G.bind(m);
    st.self_module.set(py::reinterpret_borrow<py::object>(m));
    m.attr("os") = st.os.obj();
    sup::bind_names(m, st.datetime, "timedelta");
    sup::bind_names(m, st.fastapi, "Depends HTTPException Request");
    sup::bind_names(m, st.sqlalchemy, "or_");
    sup::bind_names(m, st.sqlmodel, "Session select");
    sup::bind_names(m, st.db, "get_session");
    sup::bind_names(m, st.deps, "bearer get_user_permissions");
    sup::bind_names(m, st.permissions, "has_permission");
    sup::bind_names(m, st.security, "decode_access_token_payload");
    sup::bind_names(m, st.models, "MobileDevice User");
    sup::bind_names(m, st.clockkit, "utc_now_naive");
    sup::bind_names(m, st.handsetbond,
                    "device_secret_digest enforce_single_active_device_policy get_or_create_clinic_id "
                    "normalize_device_uid");

    m.attr("MOBILE_API_READ_ONLY") = true;
    m.attr("MOBILE_WRITES_ENABLED") = false;
    m.attr("MOBILE_RADIOLOGY_ENABLED") = false;
    m.attr("MOBILE_DEVICE_HEADER") = "X-Quorvel-Mobile-Device-ID";
    m.attr("MOBILE_DEVICE_KEY_HEADER") = "X-Quorvel-Mobile-Device-Key";
    m.attr("MOBILE_API_VERSION") = "1";

    sup::def(m, "get_current_mobile_user(creds=Depends(bearer), session: Session = Depends(get_session))",
             &get_current_mobile_user,
             "Dependency: the active user of a mobile bearer token. The token must carry the 'mobile'\n"
             "scope and the user's current auth version. Returns the User row.\n"
             "Raises HTTPException 401: 'Not authenticated' without credentials,\n"
             "'mobile_token_scope_required' for a desktop token, 'Invalid user' for an unknown,\n"
             "inactive or deleted user, 'Invalid token' for an unreadable version and\n"
             "'Session expired — please log in again' after the user's auth version moved on; the\n"
             "token decoder's own refusal for a bad token.");
    sup::def(m, "_idle_timeout_from_env()", &idle_timeout_from_env);
    // This call needs "os" and "timedelta" on the module, so it must stay below the lines that
    // bind them.
    m.attr("MOBILE_SERVER_IDLE_TIMEOUT") = idle_timeout_from_env();
    sup::def(m, "_mobile_idle_expired(last_activity_at, now)", &mobile_idle_expired);
    sup::def(m, "mobile_permissions(user, session)", &mobile_permissions,
             "Returns the user's permission set as the desktop API computes it. Raises what that\n"
             "lookup raises.");
    sup::def(m, "mobile_has_permission(user, session, permission)", &mobile_has_permission,
             "Returns whether the user holds `permission` (by the host's permission rules, implied\n"
             "permissions included). Raises what the permission lookup raises.");
    sup::def(m, "validate_mobile_device(session, user, raw_uid, raw_key, *, touch=True, enforce_idle=True)",
             &validate_mobile_device,
             "Checks that the device uid and key belong to a paired, unrevoked device of `user`,\n"
             "after applying the single-active-device policy. With `touch` it records the device's\n"
             "last activity and commits. Returns the MobileDevice row.\n"
             "Raises HTTPException 403 'mobile_device_key_required' (key shorter than 32 characters),\n"
             "'mobile_device_not_paired' or 'mobile_device_key_invalid', and 401\n"
             "'mobile_session_idle_expired' when `enforce_idle` and the server's idle limit has passed.");
    // The signature refers to get_current_mobile_user by name, so that function is defined on the
    // module before this one.
    sup::def(m,
             "require_mobile_device(request: Request, user=Depends(get_current_mobile_user), "
             "session: Session = Depends(get_session))",
             &require_mobile_device,
             "Dependency of every mobile route: the user of the mobile token whose request names a\n"
             "paired device in the device id and key headers (validate_mobile_device, touching the\n"
             "device). Returns the user and sets request.state.quorvel_mobile_device_id and _uid.\n"
             "Raises HTTPException 403 'mobile_device_required' without the device id header, and\n"
             "the refusals of get_current_mobile_user and validate_mobile_device.");
    sup::def(m, "require_mobile_perm(permission)", &require_mobile_perm,
             "Returns a new dependency for a mobile route: it runs require_mobile_device and returns\n"
             "the user when the user holds `permission`, else raises HTTPException 403\n"
             "'mobile_forbidden'.");
    sup::def(m, "mobile_enterprise_scope()", &mobile_enterprise_scope,
             "Returns {'role': ..., 'branch_code': ...} of this server's enterprise role (upper-case,\n"
             "STANDALONE when unset) and its normalised branch code; {'role': 'UNKNOWN',\n"
             "'branch_code': ''} when the role state cannot be read. Raises nothing ordinary.");
    sup::def(m, "mobile_read_scope_clause(model)", &mobile_read_scope_clause,
             "Returns the filter that limits mobile reads of `model` to this server's scope: None\n"
             "(no limit) on a MAIN or STANDALONE server; on a BRANCH server with a code and a model\n"
             "with `owner_branch_code`, rows of that branch or of no branch; False (nothing) otherwise.\n"
             "Raises nothing ordinary.");
    sup::def(m, "mobile_scope_metadata(session=None)", &mobile_scope_metadata,
             "Returns the dict the mobile API reports about this server: edition, api_version,\n"
             "read_only (True), writes_enabled and radiology_enabled (False), clinic_identity_ready,\n"
             "clinic_id (created on first read when a session is given, '' without one), branch_role\n"
             "and branch_code. Raises the session's own errors.");
}
