// Desktop update discovery: the update status built from the discovery state
// kept in one settings row, the due rule that paces the release check, and
// the release check itself, which asks the release endpoint for the newest
// installer of this edition and records the validated answer. Nothing is
// ever downloaded; every status says "automatic_install" false.
//
// The release check, in prose: load the state and build the status; a
// disabled status ends at once ("disabled"), and so does an unforced call the
// due rule holds back ("not_due"). Otherwise the attempt time is noted and,
// in one guarded block, the query is built, the GET sent (redirects not
// followed; an own client is closed, a given one left open), a status other
// than 200 refused, the JSON body handed to the release contract and the
// validated release merged into the state, which is saved ("checked"). Any
// failure in that block becomes a failure code stored with the attempt time
// ("temporarily_unavailable"); when the failure was the save itself, the
// session is rolled back first so that it can take the failure's save.
#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/py.hpp>
#include <sup/raise_from.hpp>
#include <sup/rollback.hpp>
#include <sup/settings.hpp>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

struct State {
    sup::Imported app_settings{"app.settings"};
    sup::Imported SystemSetting{"app.models", "SystemSetting"};
    sup::Imported desktop_update_contract{"app.services.desktop_update_contract"};
    sup::Imported contract_error{"app.services.desktop_update_contract", "DesktopUpdateContractError"};
    sup::Imported httpx{"httpx"};
    sup::Imported datetime_module{"datetime"};
    sup::Imported datetime{"datetime", "datetime"};
    sup::Imported timedelta{"datetime", "timedelta"};
    sup::Imported json_dumps{"json", "dumps"};
    sup::Imported json_loads{"json", "loads"};
    sup::Keep timezone_utc;
};
State st;
sup::Globals G;

const char *const kStateKey = "desktop_update.discovery_state_v1";
const char *const kSource = "website-download-link";

py::object settings() { return st.app_settings.attr("settings"); }
py::object setting(const char *name) { return sup::getattr(settings(), name); }
py::object setting_or(const char *name, py::handle dflt) { return sup::getattr_or(settings(), name, dflt); }

// max(1, int(settings.<name>))
py::object at_least_one(const char *name) {
    py::object value = sup::to_int(setting(name));
    return sup::less(value, py::int_(1)) ? py::object(py::int_(1)) : value;
}

// str(settings.APP_VERSION or "").strip()
py::str current_version() { return sup::stripped_str_or_empty(setting("APP_VERSION")); }

// str(v or "").strip() of a state member
py::str member_text(py::handle state, const char *key) { return sup::stripped_str_or_empty(sup::mapping_get(state, key)); }

// A stored result counts while it names our source and the version it was checked for.
bool is_current(py::handle state, py::handle current) {
    return sup::equals(sup::mapping_get(state, "source"), py::str(kSource)) &&
           sup::equals(member_text(state, "checked_current_version"), current);
}

// ---- time stamps ----------------------------------------------------------------

py::object utcnow() { return st.datetime.attr("now")(st.timezone_utc.get()); }

py::object iso(py::handle value) {
    if (!sup::truthy(value)) return py::none();
    py::object text = sup::call_method(value.attr("astimezone")(st.timezone_utc.get()), "isoformat");
    return text.attr("replace")("+00:00", "Z");
}

py::object parse_iso(py::handle value) {
    py::str token = sup::stripped_str_or_empty(value);
    if (!sup::truthy(token)) return py::none();
    try {
        py::object parsed = st.datetime.attr("fromisoformat")(token.attr("replace")("Z", "+00:00"));
        return parsed.attr("astimezone")(st.timezone_utc.get());
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

// ---- edition and keys -----------------------------------------------------------------

py::object edition() { return G("normalize_edition")(setting("QUORVEL_PRODUCT_VARIANT")); }

py::object enterprise_version() {
    if (!sup::str_eq(G("_edition")(), "enterprise")) return py::none();
    py::str version = sup::upper(sup::stripped_str_or_empty(setting_or("DESKTOP_UPDATE_ENTERPRISE_VERSION", py::str(""))));
    return sup::truthy(version) ? py::object(version) : py::none();
}

[[noreturn]] void raise_keyring(py::handle cause) {
    py::object err = st.contract_error.call("invalid_update_keyring");
    if (cause) sup::raise_from(err, cause);
    sup::raise_instance(err);
}

py::object trusted_update_keys() {
    py::object raw = setting_or("DESKTOP_UPDATE_TRUSTED_PUBLIC_KEYS_JSON", py::str("{}"));
    if (!sup::truthy(raw)) raw = py::str("{}");
    py::object parsed;
    try {
        parsed = st.json_loads.call(sup::strip(sup::to_str(raw)));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        raise_keyring(e.value());
    }
    if (!PyDict_Check(parsed.ptr())) raise_keyring(py::handle());
    py::dict keys;
    for (auto kv : py::reinterpret_borrow<py::dict>(parsed)) {
        py::str name = sup::to_str(kv.first), key = sup::to_str(kv.second);
        if (sup::truthy(sup::strip(name)) && sup::truthy(sup::strip(key))) keys[name] = key;
    }
    return keys;
}

// ---- the stored state -----------------------------------------------------------------

py::object state_row(py::handle session) { return sup::setting_row(session, st.SystemSetting.get(), py::str(kStateKey)); }

py::object load_state(py::handle session) {
    py::object row = state_row(session);
    if (row.is_none()) return py::dict();
    py::object value = sup::getattr(row, "value");
    if (!sup::truthy(value)) return py::dict();
    try {
        py::object parsed = st.json_loads.call(value);
        if (PyDict_Check(parsed.ptr())) return parsed;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::dict();
}

py::object naive_utcnow() { return st.datetime.attr("now")(st.timezone_utc.get()).attr("replace")("tzinfo"_a = py::none()); }

void save_state(py::handle session, py::handle state) {
    py::object raw = st.json_dumps.call(state, "ensure_ascii"_a = false, "separators"_a = py::make_tuple(",", ":"));
    py::object row = state_row(session);
    sup::store_setting(session, st.SystemSetting.get(), row, py::str(kStateKey), raw, naive_utcnow);
    session.attr("commit")();
}

// ---- the status ---------------------------------------------------------------------

py::object base_status(py::handle state_arg) {
    py::dict state;  // a copy: the caller's mapping is never changed
    if (sup::truthy(state_arg)) state.attr("update")(state_arg);
    py::str current = current_version();
    bool enabled = sup::truthy(setting("DESKTOP_UPDATE_DISCOVERY_ENABLED"));
    py::object ed;
    try {
        ed = G("_edition")();
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, st.contract_error.get())) throw;
        ed = py::str("unsupported");
        enabled = false;
    }
    py::dict effective = is_current(state, current) ? state : py::dict();
    py::object interval = at_least_one("DESKTOP_UPDATE_INTERVAL_DAYS");
    py::object retry = at_least_one("DESKTOP_UPDATE_RETRY_HOURS");
    py::object last_success = G("_parse_iso")(sup::mapping_get(effective, "last_success_at"));
    py::object next_check = py::none();
    if (!last_success.is_none()) next_check = last_success + st.timedelta.call("days"_a = interval);
    return py::dict("ok"_a = true, "enabled"_a = enabled, "edition"_a = ed, "current_version"_a = current,
                    "latest_version"_a = sup::mapping_get(effective, "latest_version"),
                    "update_available"_a = sup::truthy(sup::mapping_get(effective, "update_available")),
                    "download_url"_a = sup::mapping_get(effective, "download_url"),
                    "filename"_a = sup::mapping_get(effective, "filename"),
                    "last_success_at"_a = sup::mapping_get(effective, "last_success_at"),
                    "last_attempt_at"_a = sup::mapping_get(state, "last_attempt_at"),
                    "next_check_at"_a = G("_iso")(next_check), "interval_days"_a = interval, "retry_hours"_a = retry,
                    "last_error_code"_a = sup::mapping_get(state, "last_error_code"), "source"_a = kSource,
                    "verified_release"_a = sup::truthy(sup::mapping_get(effective, "verified_release")),
                    "automatic_install"_a = false);
}

py::object get_update_status(py::handle session) { return G("_base_status")(G("_load_state")(session)); }

// True while a check must wait: a current success whose interval has not run
// out, or, after it ran out, a failed attempt younger than the retry period.
py::object not_due(py::handle state, py::handle now) {
    py::str current = current_version();
    if (!sup::equals(sup::mapping_get(state, "source"), py::str(kSource)) ||
        !sup::equals(member_text(state, "checked_current_version"), current))
        return py::bool_(false);
    py::object parse = G("_parse_iso");
    py::object last_success = parse(sup::mapping_get(state, "last_success_at"));
    if (!last_success.is_none()) {
        py::object due_at = last_success + st.timedelta.call("days"_a = at_least_one("DESKTOP_UPDATE_INTERVAL_DAYS"));
        if (sup::less(now, due_at)) return py::bool_(true);
    }
    py::object last_attempt = parse(sup::mapping_get(state, "last_attempt_at"));
    if (!last_attempt.is_none() && sup::truthy(sup::mapping_get(state, "last_error_code"))) {
        py::object retry_at = last_attempt + st.timedelta.call("hours"_a = at_least_one("DESKTOP_UPDATE_RETRY_HOURS"));
        return py::bool_(sup::less(now, retry_at));
    }
    return py::bool_(false);
}

// ---- the release check ----------------------------------------------------------------

py::dict with_outcome(py::handle status, const char *outcome) {
    py::dict out;
    out.attr("update")(status);
    out["status"] = outcome;
    return out;
}

// The failure code: a contract error's text, else the error's class name in lower case.
py::object failure_code(py::error_already_set &e) {
    py::object code = sup::error_matches(e, st.contract_error.get()) ? sup::to_str(e.value())
                                                          : sup::lower(e.type().attr("__name__"));
    return sup::truncate(code, 120);
}

py::object fetch_release(py::handle status, py::handle client_arg) {
    py::dict params("edition"_a = status[py::str("edition")], "current_version"_a = status[py::str("current_version")],
                    "channel"_a = "stable");
    if (sup::str_eq(status[py::str("edition")], "enterprise")) {
        py::object version = G("_enterprise_version")();
        if (sup::truthy(version)) params["enterprise_version"] = version;
    }
    py::float_ connect(sup::to_double(setting("DESKTOP_UPDATE_CONNECT_TIMEOUT_SECONDS")));
    py::float_ read(sup::to_double(setting("DESKTOP_UPDATE_READ_TIMEOUT_SECONDS")));
    py::object timeout =
        st.httpx.attr("Timeout")("connect"_a = connect, "read"_a = read, "write"_a = read, "pool"_a = connect);
    py::object url = sup::to_str(setting("DESKTOP_UPDATE_RELEASE_URL"));
    py::object response;
    if (client_arg.is_none()) {
        py::object client = st.httpx.attr("Client")("timeout"_a = timeout, "follow_redirects"_a = false);
        try {
            response = client.attr("get")(url, "params"_a = params);
        } catch (...) {
            sup::call_method(client, "close");
            throw;
        }
        sup::call_method(client, "close");
    } else {
        response = client_arg.attr("get")(url, "params"_a = params);
    }
    py::object code = sup::getattr(response, "status_code");
    if (sup::not_equals(code, py::int_(200)))
        sup::raise_instance(st.contract_error.call(py::str("release_http_") + sup::to_str(code)));
    py::object body = response.attr("json")();
    bool signed_only = sup::truthy(setting_or("DESKTOP_UPDATE_REQUIRE_SIGNED_MANIFEST", py::bool_(false)));
    py::object keys = signed_only ? G("_trusted_update_keys")() : py::dict();
    return G("validate_release_payload")(body, "edition"_a = status[py::str("edition")],
                                            "current_version"_a = status[py::str("current_version")],
                                            "trusted_public_keys"_a = keys, "require_signed"_a = signed_only,
                                            "expected_enterprise_version"_a = G("_enterprise_version")());
}

py::object check_for_updates(py::handle session, py::handle force, py::handle client) {
    py::object state = G("_load_state")(session);
    py::object status = G("_base_status")(state);
    if (!sup::truthy(status[py::str("enabled")])) return with_outcome(status, "disabled");
    py::object now = G("_utcnow")();
    if (!sup::truthy(force) && sup::truthy(G("_not_due")(state, "now"_a = now))) return with_outcome(status, "not_due");
    py::object current = status[py::str("current_version")];
    py::object stamp = G("_iso")(now);
    state[py::str("last_attempt_at")] = stamp;
    bool saving = false;
    try {
        py::object release = fetch_release(status, client);
        state[py::str("latest_version")] = release[py::str("latest_version")];
        state[py::str("update_available")] = release[py::str("update_available")];
        state[py::str("download_url")] = release[py::str("download_url")];
        state[py::str("filename")] = release[py::str("filename")];
        py::object source = release.attr("get")("release_source");
        state[py::str("source")] = sup::to_str(sup::truthy(source) ? source : py::str(kSource));
        state[py::str("checked_current_version")] = current;
        state[py::str("verified_release")] = sup::truthy(release.attr("get")("verified_release"));
        state[py::str("last_success_at")] = stamp;
        state[py::str("last_error_code")] = py::none();
        saving = true;
        G("_save_state")(session, state);
        return with_outcome(G("_base_status")(state), "checked");
    } catch (py::error_already_set &e) {
        // the failed commit left the session unusable until it is rolled back
        if (saving) sup::roll_back_for(session, e);
        if (!sup::is_ordinary(e)) throw;
        state[py::str("last_error_code")] = failure_code(e);
    }
    G("_save_state")(session, state);
    return with_outcome(G("_base_status")(state), "temporarily_unavailable");
}

}  // namespace

SUP_MODULE(patchcourier, "Desktop update discovery: the update status and the release check.") {
    G.bind(m);
    // the contract's functions are module globals, read per call
    sup::bind_names(m, st.desktop_update_contract,
                    "DesktopUpdateContractError normalize_edition validate_release_payload");
    st.timezone_utc.set(st.datetime_module.attr("timezone").attr("utc"));

    m.attr("STATE_KEY") = kStateKey;
    m.attr("DISCOVERY_SOURCE") = kSource;
    sup::def(m, "_utcnow()", &utcnow);
    sup::def(m, "_iso(value)", &iso);
    sup::def(m, "_parse_iso(value)", &parse_iso);
    sup::def(m, "_edition()", &edition);
    sup::def(m, "_enterprise_version()", &enterprise_version);
    sup::def(m, "_trusted_update_keys()", &trusted_update_keys);
    sup::def(m, "_load_state(session)", &load_state);
    sup::def(m, "_save_state(session, state)", &save_state);
    sup::def(m, "_base_status(state=None)", &base_status);
    sup::def(m, "get_update_status(session)", &get_update_status,
             "Returns the desktop update status from the stored discovery state: ok, enabled (off for\n"
             "an unsupported edition), edition, current_version, latest_version, update_available,\n"
             "download_url, filename, last_success_at, last_attempt_at, next_check_at, interval_days,\n"
             "retry_hours, last_error_code, source, verified_release and automatic_install (always\n"
             "False). Release facts checked for another version than the running one are not shown.\n"
             "Raises ValueError or TypeError for an interval setting int() refuses.");
    sup::def(m, "_not_due(state, *, now)", &not_due);
    sup::def(m, "check_for_updates(session, *, force=False, client=None)", &check_for_updates,
             "Asks the release server for the latest release when discovery is enabled and a check is\n"
             "due (or `force`), validates the answer and stores the result, committing. `client` is an\n"
             "httpx-like client to use instead of a new one. Returns the update status (as\n"
             "get_update_status) with 'status': 'disabled', 'not_due', 'checked' or\n"
             "'temporarily_unavailable' (the failure's code kept as last_error_code: the contract's\n"
             "code, 'release_http_<status>' or the error's type name). Ordinary failures of the check\n"
             "are not raised.");
}
