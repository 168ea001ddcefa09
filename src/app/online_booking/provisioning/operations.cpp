// The REST operations of CloudflareClient: accounts, the Workers subdomain,
// Worker scripts and challenge widgets. Each guards its identifiers, builds
// one path from fixed pieces and the guarded values, sends one request
// through _call and reads the answer's "result" leniently.
#include "internal.hpp"

namespace provisioning {

using namespace pybind11::literals;

namespace {

// put_secret accepts these names and refuses others before a request is sent, so a Worker that
// needs a new secret needs its name added here first.
const char *const kSecretNames[] = {"CONNECTOR_SECRET", "TURNSTILE_SECRET", "IP_HASH_KEY", "MOBILE_CONNECTOR_SECRET"};

// Joins the pieces with nothing between them and escapes nothing, so an id or name must have
// passed its guard before it gets here; "/accounts/", an id and "/workers/subdomain" become one
// path.
py::str join(std::initializer_list<py::object> parts) {
    py::list l;
    for (const auto &p : parts) l.append(p);
    return py::str("").attr("join")(l);
}

// Literals need this wrapper because join takes Python objects, not C strings.
py::object s(const char *text) { return py::str(text); }

// str(result.get(key) or "") of an object result, "" for anything else.
py::str member_text(py::handle result, const char *key) {
    // Also covers the None that _call gives for an allowed 404, so callers need no separate test
    // for a missing object.
    if (!sup::is_dict(result)) return py::str("");
    return sup::str_or_empty(sup::mapping_get(result, key));
}

// ---- accounts and subdomain ----

py::list list_accounts(py::handle self) {
    // One request for a page of up to 50 entries; no following page is read.
    py::object result = call(self, "GET", s("/accounts"), py::none(), py::none(), py::dict("per_page"_a = 50));
    py::list accounts;
    if (!PyList_Check(result.ptr())) return accounts;
    for (py::handle entry : result) {
        // A null or otherwise falsy entry becomes an empty dict, which has no id and drops out at
        // the id check below; a truthy entry that is no object is skipped at once.
        py::object item = sup::truthy(entry) ? py::reinterpret_borrow<py::object>(entry) : py::dict();
        if (!sup::is_dict(item)) continue;
        py::str id = sup::str_or_empty(sup::mapping_get(item, "id"));
        // An entry with a malformed id is left out rather than failing the whole list, so the id
        // of each returned Account also passes acct in the later operations.
        if (!valid_account_id(id)) continue;
        py::str name = sup::str_or_empty(sup::mapping_get(item, "name"));
        // The cut counts characters, not bytes: a name of 150 characters keeps its first 120.
        accounts.append(G("Account")(id, name[py::slice(0, 120, 1)]));
    }
    return accounts;
}

// An empty text has three sources: a 404, an error carrying code 10007, and a name that fails
// valid_subdomain. Other failures reach the caller as they are, so an empty answer is not used to
// hide a refused token or a network error.
py::str get_subdomain(py::handle self, py::handle account_id) {
    py::object result;
    try {
        // The last argument allows a 404, which _call then returns as None instead of raising;
        // member_text turns that into an empty text.
        result = call(self, "GET", join({s("/accounts/"), acct(account_id), s("/workers/subdomain")}), py::none(),
                      py::none(), py::none(), true);
    } catch (py::error_already_set &e) {
        // Only a CloudflareError has the status and cf_codes read below; any other exception
        // passes through untouched.
        if (!is_cloudflare_error(e)) throw;
        py::object err = e.value();
        // _call already turns a plain 404 into None, so the code test matters when 10007 arrives
        // with another status: an answer of 400 with cf_codes (10007,) gives an empty text, while
        // 400 with other codes is raised again.
        if (sup::equals(err.attr("status"), py::int_(404)) || sup::contains(err.attr("cf_codes"), py::int_(10007)))
            return py::str("");
        throw;
    }
    py::str name = member_text(result, "subdomain");
    return valid_subdomain(name) ? name : py::str("");
}

// The wish is validated before any request. The answer's name wins when it is present and valid,
// otherwise the requested one is returned: asked for "clinic-a", an answer naming "clinic-b"
// returns "clinic-b", and an answer without a name returns "clinic-a".
py::object create_subdomain(py::handle self, py::handle account_id, py::handle subdomain) {
    if (!valid_subdomain(subdomain)) fail("bad_subdomain");
    py::object result = call(self, "PUT", join({s("/accounts/"), acct(account_id), s("/workers/subdomain")}),
                             py::dict("subdomain"_a = subdomain));
    py::str name = member_text(result, "subdomain");
    py::object chosen = sup::truthy(name) ? py::object(name) : py::reinterpret_borrow<py::object>(subdomain);
    // A confirmed name that fails the pattern is dropped in favour of the request, which passed
    // the same check at the top, so the result always has the form of a subdomain label.
    return valid_subdomain(chosen) ? chosen : py::reinterpret_borrow<py::object>(subdomain);
}

// ---- Worker scripts ----

py::object script_path(py::handle account_id, py::handle name, const char *tail = "") {
    // The account is guarded before the script, so with both wrong the failure is bad_account.
    // Both guards throw, which means no path is built from a refused value.
    py::object a = acct(account_id);
    py::object n = script(name);
    return join({s("/accounts/"), a, s("/workers/scripts/"), n, s(tail)});
}

// Maps each script name to its migration tag. Iterating the dict gives the names, and a name
// listed twice keeps its last tag.
py::dict list_scripts(py::handle self, py::handle account_id) {
    py::object result = call(self, "GET", join({s("/accounts/"), acct(account_id), s("/workers/scripts")}));
    py::dict scripts;
    if (!PyList_Check(result.ptr())) return scripts;
    for (py::handle entry : result) {
        if (!sup::is_dict(entry)) continue;
        py::object id = sup::mapping_get(entry, "id");
        // Only text can serve as a script name here; an entry with a missing or non-text id is
        // skipped.
        if (!PyUnicode_Check(id.ptr())) continue;
        // A script without a tag stays in the dict with an empty text, so membership tells whether
        // the script exists and the value only which tag it carries.
        scripts[id] = sup::str_or_empty(sup::mapping_get(entry, "migration_tag"));
    }
    return scripts;
}

// A 404 and a result that is no object both come out as None. The ownership checks
// is_quorvel_script and is_quorvel_mobile_script accept that None and answer false for it.
py::object script_settings(py::handle self, py::handle account_id, py::handle name) {
    py::object result = call(self, "GET", script_path(account_id, name, "/settings"), py::none(), py::none(),
                             py::none(), true);
    return sup::is_dict(result) ? result : py::none();
}

// Sends a multipart PUT of two parts, the metadata as JSON and the module source. The name in
// main_module links them: the platform looks for the entry module in the part of that name, so the
// part must be called exactly as the metadata says.
py::object upload_worker(py::handle self, py::handle account_id, py::handle name, py::handle module_source,
                         py::handle metadata) {
    py::str main = sup::str_or_empty(sup::mapping_get(metadata, "main_module"));
    // The fallback names the module part only; the metadata document is serialised as the caller
    // gave it.
    if (!sup::truthy(main)) main = py::str("worker.js");
    // Compact separators drop the optional spaces, and ensure_ascii escapes every other character,
    // so the part is plain ASCII whatever the bindings contain.
    py::object document = st.json_dumps.call(metadata, "separators"_a = py::make_tuple(",", ":"), "ensure_ascii"_a = true);
    // The source is encoded here, so the part's bytes are UTF-8 and do not depend on how the HTTP
    // client would encode text.
    py::bytes program(sup::utf8(module_source));
    py::list files;
    // None in the file name position makes the HTTP client send this part as a form field without
    // a file name, yet still with its JSON content type.
    files.append(py::make_tuple("metadata", py::make_tuple(py::none(), document, "application/json")));
    // The part's field name and file name are both main. The content type marks the source as an
    // ES module; a classic script type would make its import and export statements invalid.
    files.append(py::make_tuple(main, py::make_tuple(main, program, "application/javascript+module")));
    py::object result = call(self, "PUT", script_path(account_id, name), py::none(), files);
    return sup::is_dict(result) ? result : py::dict();
}

// A missing script is an error here: no 404 is allowed, so _call raises api_error with status 404.
void enable_workers_dev(py::handle self, py::handle account_id, py::handle name) {
    call(self, "POST", script_path(account_id, name, "/subdomain"),
         py::dict("enabled"_a = true, "previews_enabled"_a = false));
}

// The secret name is checked before the path is built, so a wrong name is reported as
// bad_secret_name even when the account or script is wrong too. The value goes into the JSON body
// only, never into the path.
void put_secret(py::handle self, py::handle account_id, py::handle name, py::handle secret_name, py::handle value) {
    bool known = false;
    for (const char *allowed : kSecretNames) known = known || sup::str_eq(secret_name, allowed);
    if (!known) fail("bad_secret_name");
    call(self, "PUT", script_path(account_id, name, "/secrets"),
         py::dict("name"_a = secret_name, "text"_a = value, "type"_a = "secret_text"));
}

// A 404 comes back from _call as None and gives false; an answer with a result other than null
// gives true. Other failures raise.
bool delete_worker(py::handle self, py::handle account_id, py::handle name) {
    // The flag is the text "true" because it travels in the query string, as force=true.
    return !call(self, "DELETE", script_path(account_id, name), py::none(), py::none(), py::dict("force"_a = "true"),
                 true)
                .is_none();
}

// ---- challenge widgets ----

py::object widget_path(py::handle account_id, py::handle key, const char *tail = "") {
    // The account is guarded before the site key, in the same order as in script_path.
    py::object a = acct(account_id);
    py::object k = sitekey(key);
    return join({s("/accounts/"), a, s("/challenges/widgets/"), k, s(tail)});
}

py::list list_turnstile(py::handle self, py::handle account_id) {
    // As in list_accounts, one page of up to 50 entries is asked for.
    py::object result = call(self, "GET", join({s("/accounts/"), acct(account_id), s("/challenges/widgets")}),
                             py::none(), py::none(), py::dict("per_page"_a = 50));
    py::list widgets;
    if (!PyList_Check(result.ptr())) return widgets;
    // Objects are kept exactly as they came, site keys unchecked; a key taken from them meets its
    // guard in widget_path when it is used.
    for (py::handle entry : result)
        if (sup::is_dict(entry)) widgets.append(entry);
    return widgets;
}

// Creates the widget for exactly one host and returns the two values together, so a caller never
// gets a site key without its secret.
py::tuple create_turnstile(py::handle self, py::handle account_id, py::handle hostname, py::handle name) {
    // The display name is cut to 60 characters before it is sent.
    py::object display = name[py::slice(0, 60, 1)];
    py::list domains;
    domains.append(hostname);
    py::dict body("name"_a = display, "domains"_a = domains, "mode"_a = "managed");
    py::object result = call(self, "POST", join({s("/accounts/"), acct(account_id), s("/challenges/widgets")}), body);
    py::str key = member_text(result, "sitekey");
    py::str secret = member_text(result, "secret");
    // The key is matched here directly and not through sitekey(), so that a malformed answer is
    // reported as turnstile_failed; bad_sitekey stays reserved for a wrong argument from the
    // caller. A key that passes is also fit for widget_path later.
    if (G("_SITEKEY_RE").attr("fullmatch")(key).is_none() || !sup::truthy(secret)) fail("turnstile_failed");
    return py::make_tuple(key, secret);
}

py::str rotate_turnstile_secret(py::handle self, py::handle account_id, py::handle key) {
    // With invalidate_immediately false the old secret is not cut off at once, which leaves time
    // to store the new one in the Worker with put_secret.
    py::object result = call(self, "POST", widget_path(account_id, key, "/rotate_secret"),
                             py::dict("invalidate_immediately"_a = false));
    py::str secret = member_text(result, "secret");
    // An empty secret is a failure here, unlike in turnstile_secret: a caller that stored it would
    // overwrite a working value with nothing.
    if (!sup::truthy(secret)) fail("turnstile_failed");
    return secret;
}

// Gives an empty text for a widget that is gone and equally for an answer that carries no secret,
// so an empty result alone does not prove that the widget is missing.
py::str turnstile_secret(py::handle self, py::handle account_id, py::handle key) {
    return member_text(call(self, "GET", widget_path(account_id, key), py::none(), py::none(), py::none(), true),
                       "secret");
}

void delete_turnstile(py::handle self, py::handle account_id, py::handle key) {
    // The 404 is allowed, so deleting a widget that is already gone raises nothing and a repeated
    // clean-up can run through.
    call(self, "DELETE", widget_path(account_id, key), py::none(), py::none(), py::none(), true);
}

}  // namespace

// Builds each function with its Python signature and owner and returns them in a dict keyed by
// method name. The signature text also sets the defaults, such as the widget name, so the C++
// functions receive every argument filled in.
py::dict register_operations(py::module_ &m, py::handle owner) {
    auto method = [&](const char *sig, auto fn, const char *doc = nullptr) {
        return sup::function(m, sig, fn, doc, owner);
    };
    return py::dict(
        "list_accounts"_a = method("list_accounts(self)", &list_accounts,
                                   "Returns the accounts the token may use, as Account(id, name) (names cut to 120\n"
                                   "characters). Raises CloudflareError: 'unauthorized' (401), 'forbidden' (403),\n"
                                   "'rate_limited', 'timeout', 'network', 'api_error', 'bad_host'."),
        "get_subdomain"_a = method("get_subdomain(self, account_id)", &get_subdomain,
                                   "Returns the account's workers.dev subdomain, or '' when it has none or an invalid one.\n"
                                   "Raises CloudflareError 'bad_account' and the API's codes."),
        "create_subdomain"_a = method("create_subdomain(self, account_id, subdomain)", &create_subdomain,
                                      "Claims a workers.dev subdomain for the account. Returns the subdomain the platform\n"
                                      "confirms (the one asked for when it names none). Raises CloudflareError\n"
                                      "'bad_subdomain', 'bad_account' and the API's codes."),
        "list_scripts"_a = method("list_scripts(self, account_id)", &list_scripts,
                                  "Returns the account's Worker script names. Raises CloudflareError 'bad_account' and\n"
                                  "the API's codes."),
        "script_settings"_a = method("script_settings(self, account_id, script)", &script_settings,
                                     "Returns a script's settings document (its bindings), or None when the script is\n"
                                     "missing. Raises CloudflareError 'bad_account', 'bad_script' and the API's codes."),
        "upload_worker"_a = method("upload_worker(self, account_id, script, module_source, metadata)", &upload_worker,
                                   "Uploads a Worker script as one ES module with its metadata document. Returns the\n"
                                   "platform's result (a dict). Raises CloudflareError 'bad_account', 'bad_script' and the\n"
                                   "API's codes."),
        "enable_workers_dev"_a = method("enable_workers_dev(self, account_id, script)", &enable_workers_dev,
                                        "Serves a script on its workers.dev host (previews off). Returns None. Raises\n"
                                        "CloudflareError 'bad_account', 'bad_script' and the API's codes."),
        "put_secret"_a = method("put_secret(self, account_id, script, name, value)", &put_secret,
                                "Sets one of the worker's known secrets. Returns None. Raises CloudflareError\n"
                                "'bad_secret_name', 'bad_account', 'bad_script' and the API's codes."),
        "delete_worker"_a = method("delete_worker(self, account_id, script)", &delete_worker,
                                   "Deletes a script (forced). Returns True when it was there, False when it was already\n"
                                   "gone. Raises CloudflareError 'bad_account', 'bad_script' and the API's codes."),
        "list_turnstile"_a = method("list_turnstile(self, account_id)", &list_turnstile,
                                    "Returns the account's challenge widgets (dicts). Raises CloudflareError 'bad_account'\n"
                                    "and the API's codes."),
        "create_turnstile"_a =
            method("create_turnstile(self, account_id, hostname, name=TURNSTILE_WIDGET_NAME)", &create_turnstile,
                   "Creates a managed challenge widget for a host. Returns (sitekey, secret). Raises\n"
                   "CloudflareError 'turnstile_failed' for an answer without both, 'bad_account' and the\n"
                   "API's codes."),
        "rotate_turnstile_secret"_a = method("rotate_turnstile_secret(self, account_id, sitekey)", &rotate_turnstile_secret,
                                             "Gives a challenge widget a new secret (the old one not invalidated at once). Returns\n"
                                             "the new secret. Raises CloudflareError 'turnstile_failed', 'bad_account',\n"
                                             "'bad_sitekey' and the API's codes."),
        "turnstile_secret"_a = method("turnstile_secret(self, account_id, sitekey)", &turnstile_secret,
                                      "Returns a challenge widget's secret, or '' when the widget is missing. Raises\n"
                                      "CloudflareError 'bad_account', 'bad_sitekey' and the API's codes."),
        "delete_turnstile"_a = method("delete_turnstile(self, account_id, sitekey)", &delete_turnstile,
                                      "Deletes a challenge widget. Returns True when it was there, False when already gone.\n"
                                      "Raises CloudflareError 'bad_account', 'bad_sitekey' and the API's codes."));
}

}  // namespace provisioning
