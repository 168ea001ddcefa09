// What provisioning settles in the account before the upload: the script
// name (reuse our own script, step around foreign ones), the Workers
// subdomain (keep the account's, else claim a suggested one), and the
// challenge widget with a secret (the stored one, else an adopted one of our
// name on exactly this host, else a new one). Also the script already
// deployed under the stored name, for the worker operations.
#include "internal.hpp"

namespace pagewright {

using namespace pybind11::literals;

namespace {

py::object provisioning() { return G("provisioning"); }

// Costs one settings request per name, so both callers first look the name up in the script
// listing and ask about ownership only for a script that exists.
bool is_own(py::handle client, py::handle account_id, py::handle name) {
    return sup::truthy(provisioning().attr("is_quorvel_script")(client.attr("script_settings")(account_id, name)));
}

bool cf_error_is(const py::error_already_set &e) { return sup::error_matches(e, provisioning().attr("CloudflareError")); }

// Returns (name, listing entry, conflict). The entry is None when the name is free, and conflict
// tells whether a foreign script was stepped over. Example: the preferred name belongs to a
// foreign script and SCRIPT_NAME is free, so the result is (SCRIPT_NAME, None, true).
py::tuple choose_script(py::handle client, py::handle account_id, py::handle preferred) {
    py::object scripts = client.attr("list_scripts")(account_id);
    py::list candidates;
    // The order here is the priority. An empty or invalid preferred name drops out, and a
    // preferred name equal to SCRIPT_NAME is listed once, so its ownership is not asked twice.
    for (py::object name : {py::reinterpret_borrow<py::object>(preferred), py::object(provisioning().attr("SCRIPT_NAME")),
                            py::object(provisioning().attr("ALT_SCRIPT_NAME"))})
        if (sup::truthy(provisioning().attr("valid_script_name")(name)) && !sup::contains(candidates, name))
            candidates.append(name);
    bool conflict = false;
    for (py::handle name : candidates) {
        if (!sup::contains(scripts, name)) return py::make_tuple(name, py::none(), conflict);
        if (is_own(client, account_id, name)) return py::make_tuple(name, scripts[name], conflict);
        conflict = true;
    }
    // Reached when each candidate is foreign, and also when no candidate was valid. The None name
    // is what sets this apart from a usable result with conflict true.
    return py::make_tuple(py::none(), py::none(), true);
}

// Returns (name, listing entry, ours). The third value means ownership here, not conflict as in
// choose_script. A missing script gives (name, None, false), so a caller must test the entry for
// None before it reads the flag, or it would take a missing script for a foreign one.
py::tuple owned_script(py::handle client, py::handle session, py::handle account_id) {
    py::object name = G("get_setting")(session, G("KEY_SCRIPT_NAME"), "");
    if (!sup::truthy(name)) name = provisioning().attr("SCRIPT_NAME");
    py::object scripts = client.attr("list_scripts")(account_id);
    if (!sup::contains(scripts, name)) return py::make_tuple(name, py::none(), false);
    return py::make_tuple(name, scripts[name], is_own(client, account_id, name));
}

py::object ensure_subdomain(py::handle client, py::handle session, py::handle account_id) {
    py::object existing = client.attr("get_subdomain")(account_id);
    if (sup::truthy(existing)) return existing;
    // The page's own clinic name wins over the general one. If both are empty, suggest_subdomain
    // still yields a usable label that starts with 'clinic'.
    py::object base = G("get_setting")(session, G("PAGE_KEYS")["clinic_name"], "");
    if (!sup::truthy(base)) base = G("get_setting")(session, "clinic.name", "");
    long long attempts = sup::to_ll(G("SUBDOMAIN_ATTEMPTS"));
    for (long long i = 0; i < attempts; ++i) {
        try {
            // The suggestion is made anew on each pass. Its random ending differs between tries,
            // apart from a rare repeat, so a retry does not simply ask for the refused name again.
            return client.attr("create_subdomain")(account_id, G("suggest_subdomain")(base));
        } catch (py::error_already_set &e) {
            // Only a CloudflareError with code 'api_error' uses up an attempt; any other error
            // leaves the loop at once.
            if (!cf_error_is(e) || !sup::str_eq(e.value().attr("code"), "api_error")) throw;
        }
    }
    sup::raise_instance(provisioning().attr("CloudflareError")("subdomain_unavailable"));
}

// Tries to rotate the secret first and falls back to reading the current one. The result may be
// empty, so ensure_turnstile tests it before relying on the sitekey.
py::object widget_secret(py::handle client, py::handle account_id, py::handle sitekey) {
    try {
        return client.attr("rotate_turnstile_secret")(account_id, sitekey);
    } catch (py::error_already_set &e) {
        if (!cf_error_is(e)) throw;
        py::object code = e.value().attr("code");
        // These codes go to the caller unchanged. Any other Cloudflare code ends the rotation
        // attempt only, and control drops to the read below.
        for (const char *passed_on : {"unauthorized", "rate_limited", "timeout", "network"})
            if (sup::str_eq(code, passed_on)) throw;
    }
    return client.attr("turnstile_secret")(account_id, sitekey);
}

// The domain list must equal [host] exactly: a widget for the host plus a second domain is
// refused, and so is one with no domains, because an empty list differs from [host].
bool qualifies(py::handle widget, py::handle host) {
    if (!PyDict_Check(widget.ptr())) return false;
    py::object domains = sup::mapping_get(widget, "domains");
    py::list expected;
    expected.append(host);
    return sup::equals(sup::mapping_get(widget, "name"), provisioning().attr("TURNSTILE_WIDGET_NAME")) &&
           sup::equals(sup::truthy(domains) ? domains : py::list(), expected) &&
           sup::truthy(sup::mapping_get(widget, "sitekey"));
}

py::tuple ensure_turnstile(py::handle client, py::handle session, py::handle account_id, py::handle host) {
    py::object sitekey = G("get_setting")(session, G("KEY_TURNSTILE_SITEKEY"), "");
    py::object secret = sup::truthy(sitekey) ? widget_secret(client, account_id, sitekey) : py::str("");
    // Entered without a stored sitekey, and also when the stored one gave no secret. The old
    // sitekey is cleared so that it can't be paired with another widget's secret.
    if (!sup::truthy(secret)) {
        sitekey = py::str("");
        for (py::handle widget : client.attr("list_turnstile")(account_id)) {
            if (!qualifies(widget, host)) continue;
            py::str key = sup::to_str(widget["sitekey"]);
            py::object found = widget_secret(client, account_id, key);
            if (sup::truthy(found)) {
                sitekey = key;
                secret = found;
                // Stopping at the first success matters because widget_secret tries to rotate:
                // going on would change the secrets of further matching widgets.
                break;
            }
        }
    }
    // Sitekey and secret are set together in the loop, so an empty sitekey means that no existing
    // widget could be used.
    if (!sup::truthy(sitekey)) {
        py::object made = client.attr("create_turnstile")(account_id, host);
        sitekey = made[py::int_(0)];
        secret = made[py::int_(1)];
    }
    // keyed by the settings-key texts (values, not literals)
    py::dict values;
    values[G("KEY_TURNSTILE_SITEKEY")] = sitekey;
    values[G("KEY_TURNSTILE_MODE")] = "managed";
    G("rules").attr("_write_settings")(session, values);
    // The sitekey is committed before the caller goes on, so a later failure doesn't lose track of
    // the widget. The secret is not among the written settings; the caller gets it in the returned
    // pair.
    session.attr("commit")();
    G("rules").attr("_invalidate")(py::list(values));
    return py::make_tuple(sitekey, secret);
}

}  // namespace

void register_selection(py::module_ &m) {
    sup::def(m, "_choose_script(client, account_id, preferred)", &choose_script);
    sup::def(m, "_owned_script(client, session, account_id)", &owned_script);
    sup::def(m, "_ensure_subdomain(client, session, account_id)", &ensure_subdomain);
    sup::def(m, "_widget_secret(client, account_id, sitekey)", &widget_secret);
    sup::def(m, "_ensure_turnstile(client, session, account_id, host)", &ensure_turnstile);
}

}  // namespace pagewright
