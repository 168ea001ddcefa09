// The connection row, this server's relay branch, the booking address, the
// suggested Workers subdomain, the status document of the setup screen, the
// version order, the guards every setup operation runs first, and the shape
// of a refused reply.
#include "internal.hpp"

namespace pagewright {

using namespace pybind11::literals;

namespace {

// The connection is a single row with the fixed id 1; the result is None until that row has been
// created.
py::object connection(py::handle session) { return session.attr("get")(G("OnlineBookingConnection"), 1); }

py::object role() { return G("edition").attr("provisioning_role")(); }

// Adds a missing row to the session but doesn't commit it, so the caller has to. Status uses
// connection() instead, which lets it report an unconfigured server without creating anything.
py::object row(py::handle session) {
    py::object found = connection(session);
    if (!found.is_none()) return found;
    py::object created = G("OnlineBookingConnection")("id"_a = 1);
    session.attr("add")(created);
    return created;
}

// Trims and lowers the code so that addresses built from it agree: ' Giza ' becomes 'giza'.
py::str relay_branch() {
    py::object code = G("edition").attr("local_branch_code")();
    return sup::lower(sup::strip(sup::to_str(sup::truthy(code) ? code : py::str("main"))));
}

py::str booking_url(py::handle host, py::handle branch) {
    if (!sup::truthy(host)) return py::str("");
    py::str code = sup::lower(sup::strip(sup::str_or_empty(branch)));
    if (!sup::truthy(code) && sup::str_eq(role(), "branch")) code = relay_branch();
    if (sup::truthy(code)) return py::str("https://{}/b/{}").format(host, code);
    return py::str("https://{}/").format(host);
}

// Example: 'Café 12' is folded and lowered to 'cafe-12', then gets an ending such as '-3fa9'. A
// name in Arabic letters leaves nothing usable and becomes 'clinic' plus the ending.
py::str suggest_subdomain(py::handle name) {
    // NFKD splits an accented letter into its base letter and a mark. The ASCII step below then
    // drops just the mark; without the split the whole letter would be lost.
    py::object folded = st.normalize.call("NFKD", sup::str_none_as_empty(name));
    py::str ascii = folded.attr("encode")("ascii", "ignore").attr("decode")("ascii");
    py::str label = st.non_alnum.attr("sub")("-", sup::lower(ascii));
    // Stripping before the cut keeps leading dashes from using up the 40 characters. The cut can
    // itself end on a dash, hence the second strip: with a dash in position 40 the label shrinks
    // to 39, and the join below doesn't produce a double dash.
    label = py::str(label.attr("strip")("-"))[py::slice(0, 40, 1)];
    label = label.attr("strip")("-");
    if (py::len(label) < 3) label = py::str("clinic");
    // Two bytes give four hex digits, or 65,536 endings per label. The longest result is 40 + 1 +
    // 4 = 45 characters, within the 63 that DNS allows for a label.
    unsigned char raw[2];
    sup::random_bytes(raw, sizeof raw);
    return py::str("{}-{}").format(label, sup::hex(raw, sizeof raw));
}

// Makes versions compare as numbers: '1.10.0' becomes (1, 10, 0), which is above (1, 9, 0), while
// as text it would sort below '1.9.0'. An empty value counts as '0'.
py::tuple version_tuple(py::handle value) {
    py::str text = sup::truthy(value) ? sup::to_str(value) : py::str("0");
    py::list parts;
    for (py::handle piece : text.attr("split")(".")) {
        try {
            parts.append(sup::to_int(piece));
        } catch (py::error_already_set &e) {
            if (!sup::error_matches(e, PyExc_ValueError)) throw;
            // One piece that is not a number discards the whole value, not just that piece:
            // '1.2-beta' becomes (0), which ranks below '0.1'.
            return py::make_tuple(0);
        }
    }
    return py::tuple(parts);
}

py::object setting(py::handle session, const char *key_constant) { return G("get_setting")(session, G(key_constant), ""); }

// Gathers its answer from the connection row, the settings and the edition. With no row, each
// value taken from it gets a default, so the reply has the same keys before and after setup.
// Disconnect, delete_worker, update_worker and rotate_secret call it after their commit, so their
// replies describe the new state.
py::dict status(py::handle session) {
    py::object found = connection(session);
    bool has_row = !found.is_none();
    py::object feature = G("rules").attr("feature_state")(session);
    py::object server_role = role();
    py::object host = has_row ? py::object(found.attr("worker_host")) : py::str("");
    py::object reported = has_row ? py::object(found.attr("worker_version")) : py::str("");
    py::object deployed = setting(session, "KEY_DEPLOYED_VERSION");
    py::object bundled = bundled_worker_version();
    py::object last_seen = has_row ? py::object(found.attr("last_seen_at")) : py::none();
    bool fresh = false;
    if (sup::is_datetime(last_seen)) {
        // Both times must be without a time zone, since Python refuses to subtract a mixed pair.
        // The limit is inclusive, and a last_seen_at ahead of this clock gives a negative age,
        // which counts as fresh.
        py::object age = G("utc_now_naive")() - last_seen;
        fresh = sup::less_equal(age, st.timedelta.call("seconds"_a = G("CONNECTED_FRESH_S")));
    }
    // The unsealed text serves only to tell whether a secret exists and of which kind; the reply
    // carries those two facts, not the secret. A stored value that unseals to nothing counts as no
    // secret.
    py::object secret = py::none();
    if (has_row && sup::truthy(found.attr("encrypted_secret")))
        secret = G("crypto").attr("unseal")(found.attr("encrypted_secret"));
    bool has_secret = sup::truthy(secret);
    bool branch_server = sup::str_eq(server_role, "branch");

    // A host without a stored script name shows the default SCRIPT_NAME, the same fallback that
    // owned_script uses, so the screen names the script the worker operations would act on.
    py::object script_name = setting(session, "KEY_SCRIPT_NAME");
    if (!sup::truthy(script_name))
        script_name = sup::truthy(host) ? G("provisioning").attr("SCRIPT_NAME") : py::str("");
    py::str kind("");
    if (has_secret) kind = py::str(sup::startswith(sup::to_str(secret), py::str("bk:")) ? "branch_key" : "master");
    py::object key_version = py::int_(1);  // int(row.key_version or 1)
    if (has_row && sup::truthy(found.attr("key_version"))) key_version = sup::to_int(found.attr("key_version"));
    // What the worker itself reported outranks what was recorded at deployment. Example: nothing
    // reported, '1.9.0' recorded and '1.10.0' bundled gives an update; once the worker reports
    // '1.10.0' there is none, whatever the record says.
    py::object compared_with = sup::truthy(reported) ? reported : deployed;
    // A branch server is not offered an update, in line with require_owner, which refuses the
    // operation there.
    bool update = sup::truthy(host) && !branch_server &&
                  sup::greater(version_tuple(bundled), version_tuple(compared_with));
    return py::dict(
        "role"_a = server_role, "branch_code"_a = relay_branch(),
        "feature_ready"_a = sup::truthy(feature["effective_enabled"]),
        "env_enabled"_a = sup::truthy(feature["env_enabled"]),
        "authorization"_a = branch_server ? py::str("none") : authorization(session),
        "account_id"_a = has_row ? py::object(found.attr("account_id")) : py::str(""),
        "account_name"_a = setting(session, "KEY_ACCOUNT_NAME"),
        "subdomain"_a = has_row ? py::object(found.attr("subdomain")) : py::str(""), "script_name"_a = script_name,
        "worker_host"_a = host, "booking_url"_a = booking_url(host, py::str("")), "connected_secret"_a = has_secret,
        "secret_kind"_a = kind, "turnstile_mode"_a = setting(session, "KEY_TURNSTILE_MODE"),
        "turnstile_sitekey_set"_a = sup::truthy(setting(session, "KEY_TURNSTILE_SITEKEY")),
        "bundled_worker_version"_a = bundled, "deployed_worker_version"_a = deployed,
        "reported_worker_version"_a = reported, "update_available"_a = update,
        "state"_a = has_row ? py::object(found.attr("state")) : py::str("not_configured"),
        "last_seen_at"_a = sup::is_datetime(last_seen) ? py::object(sup::iso_datetime(last_seen)) : py::none(),
        "last_seen_fresh"_a = fresh, "last_error_code"_a = has_row ? py::object(found.attr("last_error_code")) : py::str(""),
        "key_version"_a = key_version, "live_server"_a = setting(session, "KEY_LIVE_SERVER"),
        "rival_server"_a = setting(session, "KEY_RIVAL_SERVER"),
        "connect_wait_s"_a = G("CONNECT_WAIT_S"));
}

// The environment switch is required in either case, the in-app switch only when need_in_app is
// true. Delete_worker passes false, so the page can still be taken down after it has been switched
// off in the app.
void require_ready(py::handle session, py::handle need_in_app) {
    py::object feature = G("rules").attr("feature_state")(session);
    if (!sup::truthy(feature["env_enabled"]) ||
        (sup::truthy(need_in_app) && !sup::truthy(feature["effective_enabled"])))
        http_error(409, "فعّل الحجز الأونلاين أولًا (مفتاح التشغيل).");
}

// Stops a branch server with a 409 before anything in the account is touched; delete_worker,
// update_worker and rotate_secret all run it.
void require_owner() {
    if (sup::str_eq(role(), "branch")) http_error(409, "سيرفر الفرع بيتربط بكود الفرع اللي بيطلّعه MAIN.");
}

// A falsy payload, such as None or an empty list, passes as an empty dict, and anything else must
// be a mapping. With an empty allowed set, as the worker operations pass, a single key is enough
// for a 400. An accepted payload comes back as the same object, not a copy.
py::object allowed(py::handle payload, py::handle allowed_keys) {
    if (!sup::truthy(payload)) return py::dict();
    if (!sup::is_mapping(payload)) http_error(400, "بيانات غير صحيحة.");
    py::list unknown;
    for (py::handle key : payload)
        if (!sup::contains(allowed_keys, key)) unknown.append(key);
    if (py::len(unknown) > 0) {
        // Sorted so that the message doesn't depend on the order in which the keys were sent.
        unknown.attr("sort")();
        py::str names = py::str(", ").attr("join")(unknown);
        sup::raise_instance(G("HTTPException")(400, py::str("حقول غير معروفة: ") + names));
    }
    return py::reinterpret_borrow<py::object>(payload);
}

// Lets Python callers give the extra fields as keywords. The cast doesn't check the type, so extra
// has to be a dict already.
py::dict fail_entry(py::handle code, py::handle extra) { return fail_reply(code, py::reinterpret_borrow<py::dict>(extra)); }

}  // namespace

// Builds an ordinary reply for refusals that are not raised as HTTP errors. Extras are written
// last, so one named 'ok' or 'code' would replace the value set here.
py::dict fail_reply(py::handle code, py::dict extra) {
    py::dict reply("ok"_a = false, "code"_a = code);
    for (auto item : extra) reply[item.first] = item.second;
    return reply;
}

void register_status(py::module_ &m) {
    sup::def(m, "_row(session)", &row);
    sup::def(m, "relay_branch()", &relay_branch,
             "Returns this server's branch in the booking addresses (its branch code in lower case,\n"
             "'main' without one). Raises nothing ordinary.");
    sup::def(m, "booking_url(host, branch='')", &booking_url,
             "Returns the public booking address on a worker host ('https://<host>/', or\n"
             "'https://<host>/b/<branch>' for a branch, a branch server's own by default); '' without\n"
             "a host. Raises nothing ordinary.");
    sup::def(m, "suggest_subdomain(name)", &suggest_subdomain,
             "Returns a Workers subdomain suggestion from a clinic name: ASCII letters and digits in\n"
             "lower case with '-' (at most 40, 'clinic' when too short) and four random hex digits.\n"
             "Raises nothing ordinary.");
    sup::def(m, "_version_tuple(value)", &version_tuple);
    sup::def(m, "status(session)", &status,
             "Returns the setup screen's status of the booking page: role, branch, feature state,\n"
             "authorization, account, subdomain, script, worker host and booking URL, secret, challenge\n"
             "mode, bundled/deployed/reported worker versions and update_available, state, last seen\n"
             "(and whether fresh), last error, key version, live and rival server. Raises the\n"
             "database's errors.");
    sup::def(m, "_require_ready(session, need_in_app=True)", &require_ready);
    sup::def(m, "_require_owner()", &require_owner);
    sup::def(m, "_allowed(payload, allowed)", &allowed);
    sup::def(m, "_fail(code, **extra)", &fail_entry);
}

}  // namespace pagewright
