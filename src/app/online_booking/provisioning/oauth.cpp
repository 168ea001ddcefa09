// The OAuth 2 pieces of the platform's authorization server: the PKCE pair,
// the authorization address, and OAuthClient, which exchanges a code for
// tokens, refreshes and revokes them. Also the two helpers the REST client
// shares: the bearer-token shape test and the wait before repeating a 429.
#include "internal.hpp"

#include <cmath>

namespace provisioning {

using namespace pybind11::literals;

namespace {

// urllib.parse.quote(text, safe=""): only RFC 3986 unreserved characters stay.
py::object pct(py::handle text) { return st.quote.call(text, "safe"_a = ""); }

// The 32 bytes give a verifier of 43 characters. The challenge hashes the ASCII text of the
// verifier, not the raw bytes, because the server repeats the calculation on the text it receives
// with the code.
py::tuple pkce_pair() {
    unsigned char raw[32];
    sup::random_bytes(raw, sizeof raw);
    py::str verifier = b64url(py::bytes(reinterpret_cast<const char *>(raw), sizeof raw));
    py::str challenge = b64url(st.sha256.call(verifier.attr("encode")("ascii")).attr("digest")());
    return py::make_tuple(verifier, challenge);
}

// Builds the address only and sends nothing. The caller keeps the state and the verifier, which
// are needed once the browser comes back.
py::str authorize_url(py::handle state, py::handle code_challenge, py::handle analytics) {
    py::str scope = py::str(" ").attr("join")(G("OAUTH_SCOPES"));
    if (sup::truthy(analytics)) scope = py::str("{} {}").format(scope, G("OAUTH_ANALYTICS_SCOPE"));
    py::list pairs;
    // Names and values are both encoded, so a space between scopes becomes %20 and an ampersand in
    // the state cannot start a new parameter. With response mode "fragment" the result comes back
    // behind the # sign, a part browsers do not send to the server.
    for (auto kv : {py::make_tuple("response_type", "code"), py::make_tuple("client_id", G("OAUTH_CLIENT_ID")),
                    py::make_tuple("redirect_uri", G("OAUTH_REDIRECT_URI")), py::make_tuple("scope", scope),
                    py::make_tuple("state", state), py::make_tuple("code_challenge", code_challenge),
                    py::make_tuple("code_challenge_method", "S256"), py::make_tuple("response_mode", "fragment")})
        pairs.append(py::str("{}={}").format(pct(kv[0]), pct(kv[1])));
    return py::str("{}/oauth2/auth?{}").format(G("OAUTH_BASE"), py::str("&").attr("join")(pairs));
}

// The REST client repeats a 429 after the larger of "retry-after" and the
// backoff 1 + 2 * attempt, never more than RATE_LIMIT_MAX_WAIT_S.
double retry_wait(py::handle response, py::handle attempt) {
    // Stays 0 when the header is missing or is no number, such as the date form HTTP also allows;
    // the backoff then decides.
    double header = 0.0;
    py::object value = response.attr("headers").attr("get")("retry-after");
    if (sup::truthy(value)) {
        try {
            header = sup::to_double(value);
        } catch (py::error_already_set &e) {
            if (!sup::error_matches(e, PyExc_ValueError) && !sup::error_matches(e, PyExc_TypeError)) throw;
        }
        // A NaN would pass through both std::max and std::min below, since every comparison with
        // it is false, and would become the result.
        if (std::isnan(header)) header = 0.0;
    }
    // Attempt 0 waits 1 second and attempt 1 waits 3. With the cap of 10, a header of 2 on attempt
    // 0 gives 2, and a header of 60 gives 10.
    double backoff = 1.0 + 2.0 * sup::to_double(attempt);
    double cap = sup::to_double(G("RATE_LIMIT_MAX_WAIT_S"));
    return std::min(std::max(header, backoff), cap);
}

// ---- OAuthClient ----------------------------------------------------------

void oauth_init(py::handle self, py::handle transport) {
    // Redirects are not followed, so a form holding a code or token is not sent on to another
    // address. With trust_env off, httpx ignores proxy variables and netrc entries of the
    // environment. A transport of None selects the httpx default.
    py::object client = st.httpx.attr("Client")(
        "base_url"_a = G("OAUTH_BASE"),
        "headers"_a = py::dict("Accept"_a = "application/json", "User-Agent"_a = G("USER_AGENT")),
        "timeout"_a = G("REQUEST_TIMEOUT_S"), "follow_redirects"_a = false, "trust_env"_a = false,
        "transport"_a = transport);
    sup::setattr(self, "_client", client);
}

void oauth_close(py::handle self) { sup::getattr(self, "_client").attr("close")(); }

py::object enter(py::handle self) { return py::reinterpret_borrow<py::object>(self); }

// Closes through the object's own close method, which lets both clients share this function.
// Returning False lets an exception from the with block continue.
py::object exit_scope(py::handle self, py::handle, py::handle, py::handle) {
    self.attr("close")();
    return py::bool_(false);
}

// The single way out to the token endpoints. It returns a dict or raises, so callers can look up
// fields without testing the type. The path is checked before anything is sent.
py::object oauth_post(py::handle self, py::handle path, py::handle form) {
    if (!sup::contains(G("OAUTH_PATHS"), path)) fail("bad_path");
    py::object response;
    try {
        response = sup::getattr(self, "_client").attr("post")(path, "data"_a = form);
    } catch (py::error_already_set &e) {
        py::handle httpx = st.httpx.get();
        // Both connection errors derive from RequestError, so they must be tested first. The
        // difference matters to callers: "network" means no connection was made, while after
        // "response_lost" the server may already have acted on the request and used up a code.
        if (sup::error_matches(e, httpx.attr("ConnectError")) || sup::error_matches(e, httpx.attr("ConnectTimeout")))
            fail("network");
        if (sup::error_matches(e, httpx.attr("RequestError"))) fail("response_lost");
        throw;
    }
    // Checked before the body is read, so nothing from another host is parsed.
    if (!answered_by(response, "OAUTH_HOST")) fail("bad_host");
    py::object data = answer_json(response);
    if (!PyDict_Check(data.ptr())) data = py::dict();
    py::object status = response.attr("status_code");
    int code = status.cast<int>();
    // Tested before the general error branch, which would otherwise turn a 429 into the answer's
    // own error word or "oauth_error".
    if (code == 429) fail("rate_limited", status);
    if (code >= 400) {
        py::str word = sup::str_none_as_empty(sup::mapping_get(data, "error"));
        // The server's word becomes the error code only if the whole of it fits the pattern.
        // "invalid_grant" is passed on, while "Invalid grant!" ends as "oauth_error", so free text
        // never becomes a code.
        if (!G("_ERROR_CODE_RE").attr("fullmatch")(word).is_none()) fail(word, status);
        fail("oauth_error", status);
    }
    return data;
}

// expires_in as a positive whole number of seconds: a number cut toward zero,
// a text spelling a whole number; anything unusable, negative or zero is 3600.
long long lifetime(py::handle value) {
    // For example, 3599.9 gives 3599 and "7200" gives 7200, while "soon", 0, -5 and a missing
    // value all give 3600. A failed conversion is reset to 0 and so takes the same route as an
    // unusable value.
    long long seconds = 0;
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) || PyUnicode_Check(value.ptr())) {
        try {
            seconds = sup::to_ll(value);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            seconds = 0;
        }
    }
    if (seconds < 0) seconds = 0;
    return seconds == 0 ? 3600 : seconds;
}

// Accepts an answer only if it is complete. The token type is compared in lower case, as OAuth
// treats it without regard to case. Both tokens must pass check_token, so an answer without a
// refresh token fails with "token_invalid".
py::object oauth_tokens(py::handle self, py::handle data) {
    py::str access = sup::str_none_as_empty(sup::mapping_get(data, "access_token"));
    py::str refresh = sup::str_none_as_empty(sup::mapping_get(data, "refresh_token"));
    if (!sup::str_eq(sup::lower(sup::str_none_as_empty(sup::mapping_get(data, "token_type"))), "bearer"))
        fail("oauth_error");
    check_token(access);
    check_token(refresh);
    py::str scope = sup::str_none_as_empty(sup::mapping_get(data, "scope"));
    // Bounds the server's text to 500 characters; a shorter scope is kept whole.
    py::object cut = scope[py::slice(0, 500, 1)];
    return G("TokenSet")(access, refresh, lifetime(sup::mapping_get(data, "expires_in")), cut);
}

py::object exchange_code(py::handle self, py::handle code, py::handle code_verifier) {
    // OAuth requires the same redirect URI here as in the authorization request. Both read
    // OAUTH_REDIRECT_URI, so they agree as long as that value is not changed in between.
    py::dict form("grant_type"_a = "authorization_code", "code"_a = code, "redirect_uri"_a = G("OAUTH_REDIRECT_URI"),
                  "client_id"_a = G("OAUTH_CLIENT_ID"), "code_verifier"_a = code_verifier);
    return self.attr("_tokens")(self.attr("_post")("/oauth2/token", form));
}

// The returned set carries the refresh token from the answer, not the one passed in, so a caller
// that stores tokens has to replace the old one.
py::object refresh(py::handle self, py::handle refresh_token) {
    py::dict form("grant_type"_a = "refresh_token", "refresh_token"_a = refresh_token,
                  "client_id"_a = G("OAUTH_CLIENT_ID"));
    return self.attr("_tokens")(self.attr("_post")("/oauth2/token", form));
}

// The body of the answer is not used: returning without an exception is the sign of success.
void revoke(py::handle self, py::handle refresh_token) {
    py::dict form("token"_a = refresh_token, "token_type_hint"_a = "refresh_token",
                  "client_id"_a = G("OAUTH_CLIENT_ID"));
    self.attr("_post")("/oauth2/revoke", form);
}

}  // namespace

// Returns the token without surrounding whitespace, so " abc " gives "abc". An empty token, one of
// more than 256 characters and one with whitespace inside all fail with the same code. The inner
// test also keeps line breaks out of a header built from the result.
py::str check_token(py::handle token) {
    py::str text = sup::strip(sup::str_none_as_empty(token));
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    bool inner_space = false;
    // Python stores text with 1, 2 or 4 bytes per character. The kind tells PyUnicode_READ which
    // width to use, and the data pointer stays valid only while text is alive.
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < n && !inner_space; ++i) inner_space = Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i));
    if (n == 0 || n > 256 || inner_space) fail("token_invalid");
    return text;
}

void register_oauth(py::module_ &m) {
    sup::def(m, "pkce_pair()", &pkce_pair,
             "Returns a new PKCE pair (verifier, S256 challenge): 32 random bytes as unpadded base64url\n"
             "and the base64url SHA-256 of it. Raises nothing.");
    sup::def(m, "authorize_url(state, code_challenge, analytics=False)", &authorize_url,
             "Returns the platform's authorization address for this app: client id, redirect URI, the\n"
             "scopes (with the analytics scope when asked), the state and the S256 code challenge,\n"
             "each percent-encoded. Raises nothing ordinary.");
    sup::def(m, "_check_token(token)", &check_token);
    sup::def(m, "_retry_wait(response, attempt)", &retry_wait);

    py::object owner = st.types.attr("SimpleNamespace")();
    owner.attr("__qualname__") = "OAuthClient";
    // Binds the module and the owner once, so each entry below gives just its signature, function
    // and optional docstring.
    auto method = [&](const char *sig, auto fn, const char *doc = nullptr) {
        return sup::function(m, sig, fn, doc, owner);
    };
    py::dict ns(
        "__doc__"_a = "Client of the platform's OAuth token endpoints (one HTTP client per instance).",
        "__init__"_a = method("__init__(self, transport=None)", &oauth_init),
        "close"_a = method("close(self)", &oauth_close,
                           "Closes the client's HTTP connections. Returns None. Raises nothing ordinary."),
        "__enter__"_a = method("__enter__(self)", &enter),
        "__exit__"_a = method("__exit__(self, exc_type, exc, tb)", &exit_scope),
        "_post"_a = method("_post(self, path, form)", &oauth_post),
        "_tokens"_a = method("_tokens(self, data)", &oauth_tokens),
        "exchange_code"_a = method("exchange_code(self, code, code_verifier)", &exchange_code,
                                   "Exchanges an authorization code (with its PKCE verifier) for tokens. Returns a\n"
                                   "TokenSet. Raises CloudflareError 'oauth_error' or the OAuth error word,\n"
                                   "'rate_limited', 'network', 'response_lost', 'bad_host'."),
        "refresh"_a = method("refresh(self, refresh_token)", &refresh,
                             "Gets new tokens with a refresh token. Returns a TokenSet. Raises CloudflareError as\n"
                             "exchange_code does."),
        "revoke"_a = method("revoke(self, refresh_token)", &revoke,
                            "Revokes a refresh token at the platform. Returns None. Raises CloudflareError as\n"
                            "exchange_code does."));
    sup::add_class(m, "OAuthClient", py::tuple(), ns);
}

// CloudflareClient shares the scope methods.
py::object scope_enter(py::handle self) { return enter(self); }
// The functions behind these two wrappers sit in an unnamed namespace and are visible in this
// source file only, so other files reach them through the declarations in the shared header.
py::object scope_exit(py::handle self, py::handle a, py::handle b, py::handle c) { return exit_scope(self, a, b, c); }

}  // namespace provisioning
