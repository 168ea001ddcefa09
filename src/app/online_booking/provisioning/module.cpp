// Client of the edge platform that carries the public booking page: OAuth 2
// with PKCE and the token endpoints, and the REST API for accounts, the
// Workers subdomain, Worker scripts and challenge widgets. Strict by design:
// identifiers are checked before they reach a request path, answers must come
// from the expected host, and every failure is one CloudflareError with a
// short snake_case code.
#include "internal.hpp"

namespace provisioning {

// Defined once here for all source files of the module. G finds names only after the module body
// has bound it.
sup::Globals G;
State st;

// The class is looked up by name at the moment of failure, so it must be registered by then. This
// holds for calls made after load, since the module body adds it.
[[noreturn]] void fail(py::handle code, py::handle status, py::handle cf_codes) {
    py::object err = G("CloudflareError")(code, status, cf_codes);
    // `raise ... from None`: the error of the HTTP client is not attached.
    err.attr("__suppress_context__") = true;
    sup::raise_instance(err);
}

bool is_cloudflare_error(const py::error_already_set &e) { return sup::error_matches(e, G("CloudflareError")); }

py::object answer_json(py::handle response) {
    try {
        return sup::json_loads(response.attr("content"));
    } catch (py::error_already_set &e) {
        // ValueError covers both malformed JSON and bytes that are not valid text, as both Python
        // errors derive from it. RecursionError comes from extremely deep nesting. JSON that is
        // valid but no object, such as a list, is returned as it is, so callers must test the
        // type.
        if (!sup::error_matches(e, PyExc_ValueError) && !sup::error_matches(e, PyExc_RecursionError)) throw;
        return py::dict();
    }
}

// Takes the name of a module global, such as "OAUTH_HOST", not a host name. The comparison uses
// the request that belongs to this answer.
bool answered_by(py::handle response, const char *host_constant) {
    return sup::equals(response.attr("request").attr("url").attr("host"), G(host_constant));
}

namespace {

// CloudflareError(code, status=0, cf_codes=())
void error_init(py::handle self, py::handle code, py::handle status, py::handle cf_codes) {
    // Called on the type, so self is passed explicitly. It sets the exception's args to the code
    // alone, which makes str(error) the bare code.
    py::handle exception_init = reinterpret_cast<PyObject *>(PyExc_Exception);
    exception_init.attr("__init__")(self, code);
    sup::setattr(self, "code", code);
    sup::setattr(self, "status", sup::int_or_zero(status));
    // Stored as a tuple, so a list passed in can change later without changing the error: [1, 2]
    // is kept as (1, 2).
    sup::setattr(self, "cf_codes", py::tuple(py::reinterpret_borrow<py::object>(cf_codes)));
}

// Returns the class so that the caller can attach a docstring. Setting __module__ makes the class
// findable under this module's name, which pickling needs.
py::object register_record(py::module_ &m, const char *name, py::list fields) {
    py::object cls = st.dataclasses.attr("make_dataclass")(name, fields);
    cls.attr("__module__") = m.attr("__name__");
    m.attr(name) = cls;
    return cls;
}

}  // namespace

}  // namespace provisioning

using namespace provisioning;

SUP_MODULE(provisioning, "Edge platform client: OAuth with PKCE and the REST API of the booking page's account.") {
    using namespace pybind11::literals;
    // Comes first because the functions registered below read their constants through G.
    G.bind(m);
    py::object re_compile = st.re.attr("compile");

    m.attr("API_HOST") = "api.cloudflare.com";
    // Built once at load. Replacing API_HOST afterwards does not change this value, and the same
    // goes for the other values derived from an attribute.
    m.attr("API_BASE") = py::str("https://{}/client/v4").format(m.attr("API_HOST"));
    m.attr("SCRIPT_NAME") = "booking";
    m.attr("ALT_SCRIPT_NAME") = "quorvel-booking";
    m.attr("MOBILE_SCRIPT_NAME") = "quorvel-mobile";
    m.attr("MOBILE_ALT_SCRIPT_NAME") = "quorvel-mobile-clinic";
    m.attr("MOBILE_SCRIPT_NAMES") = py::make_tuple(m.attr("MOBILE_SCRIPT_NAME"), m.attr("MOBILE_ALT_SCRIPT_NAME"));
    m.attr("WORKERS_DEV_DOMAIN") = "workers.dev";
    m.attr("REQUEST_TIMEOUT_S") = 30.0;
    m.attr("OAUTH_HOST") = "dash.cloudflare.com";
    m.attr("OAUTH_BASE") = py::str("https://{}").format(m.attr("OAUTH_HOST"));
    // The complete list of paths oauth_post accepts; a new token endpoint has to be added here as
    // well.
    m.attr("OAUTH_PATHS") = py::make_tuple("/oauth2/token", "/oauth2/revoke");
    // Public client: it proves itself with the PKCE verifier, there is no secret.
    m.attr("OAUTH_CLIENT_ID") = "5b1d0c3e8f2a4d6b9c7e1f3a5d8b2c4e";
    m.attr("OAUTH_REDIRECT_HOST") = "connect.quorvel.app";
    m.attr("OAUTH_REDIRECT_URI") = py::str("https://{}/oauth/cloudflare/callback").format(m.attr("OAUTH_REDIRECT_HOST"));
    m.attr("OAUTH_SCOPES") = py::make_tuple("account-settings.read", "challenge-widgets.write",
                                            "workers-scripts.admin", "offline_access");
    m.attr("OAUTH_ANALYTICS_SCOPE") = "account-analytics.read";
    m.attr("OAUTH_ISSUER") = m.attr("OAUTH_BASE");
    m.attr("TURNSTILE_WIDGET_NAME") = "Quorvel Online Booking";
    m.attr("RATE_LIMIT_RETRIES") = 2;
    m.attr("RATE_LIMIT_MAX_WAIT_S") = 10.0;
    m.attr("USER_AGENT") = "Quorvel-OnlineBooking";
    // Kept as a module attribute so the waiting function can be replaced in one place.
    m.attr("_sleep") = st.time.attr("sleep");

    m.attr("_ACCOUNT_RE") = re_compile("^[0-9a-f]{32}$");
    // One to 63 characters, with no hyphen at either end: "a" and "a-b" match, "-a" and "a-" do
    // not.
    m.attr("_SUBDOMAIN_RE") = re_compile("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$");
    m.attr("_SCRIPT_RE") = re_compile("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$");
    m.attr("_SITEKEY_RE") = re_compile("^[0-9A-Za-z_x-]{8,64}$");
    // Limits which error words of an answer may become an error code; oauth_post uses a fixed code
    // for the rest.
    m.attr("_ERROR_CODE_RE") = re_compile("^[a-z_]{1,40}$");

    {
        // The methods are created before their class exists, so this object supplies the class
        // name for them.
        py::object owner = st.types.attr("SimpleNamespace")();
        owner.attr("__qualname__") = "CloudflareError";
        py::dict ns("__doc__"_a = "The one error of the edge client: code, HTTP status (0 without an answer), cf_codes.",
                    "__init__"_a = sup::function(m, "__init__(self, code, status=0, cf_codes=())", &error_init, nullptr,
                                                 owner));
        sup::add_class(m, "CloudflareError", py::make_tuple(py::handle(PyExc_Exception)), ns);
    }

    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    register_record(m, "Account", py::list(py::make_tuple(py::make_tuple("id", str_type), py::make_tuple("name", str_type))))
        .attr("__doc__") = "One account the access token may use: its id and name.";
    // the tokens stay out of the repr: a token set in a log line shows no credential
    py::object field = st.dataclasses.attr("field");
    // oauth_tokens fills these fields by position, so their order must stay access token, refresh
    // token, lifetime, scope.
    register_record(m, "TokenSet",
           py::list(py::make_tuple(py::make_tuple("access_token", str_type, field(py::arg("repr") = false)),
                                   py::make_tuple("refresh_token", str_type, field(py::arg("repr") = false)),
                                   py::make_tuple("expires_in", int_type), py::make_tuple("scope", str_type))))
        .attr("__doc__") = "The tokens of an authorization: access and refresh token (kept out of the repr), their\n"
                           "lifetime in seconds and the scope.";

    register_vocabulary(m);
    register_oauth(m);
    {
        py::object owner = st.types.attr("SimpleNamespace")();
        owner.attr("__qualname__") = "CloudflareClient";
        // Merges the methods of two source files into one class namespace. pybind11 raises at load
        // if both define the same name, so neither can silently replace the other.
        py::dict ns("__doc__"_a = "Client of the platform's REST API v4 under one account's access token.",
                    **register_rest(m, owner), **register_operations(m, owner));
        sup::add_class(m, "CloudflareClient", py::tuple(), ns);
    }
    register_ownscript(m);
}
