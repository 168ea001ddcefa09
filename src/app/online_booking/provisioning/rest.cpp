// The REST request core: a checked path under API_BASE, one HTTP session per
// client, the host of every answer checked, 429 repeated at most
// RATE_LIMIT_RETRIES times, and every unwanted answer one CloudflareError
// carrying the answer's status and the platform's error codes. graphql posts
// one query, never repeated.
#include "internal.hpp"

namespace provisioning {

using namespace pybind11::literals;

namespace {

// The token is checked before a client exists, so a refused one leaves no session to close. The
// Authorization header is set once on the session and goes out with every request made through it.
// Redirects are not followed, so a redirect comes back as an answer of its own, and trust_env
// false keeps proxy settings and netrc entries of the environment out of the requests. A transport
// of None selects the HTTP client's own.
void client_init(py::handle self, py::handle token, py::handle transport) {
    py::str checked = check_token(token);
    py::object client = st.httpx.attr("Client")(
        "base_url"_a = G("API_BASE"),
        "headers"_a = py::dict("Authorization"_a = py::str("Bearer {}").format(checked), "User-Agent"_a = G("USER_AGENT")),
        "timeout"_a = G("REQUEST_TIMEOUT_S"), "follow_redirects"_a = false, "trust_env"_a = false,
        "transport"_a = transport);
    sup::setattr(self, "_client", client);
}

// The client cannot send again after this; operations must come before the close.
void client_close(py::handle self) { sup::getattr(self, "_client").attr("close")(); }

// Accepts only a path that starts with one slash. A full URL fails the first test, "//host/x" the
// second, and "/accounts/../user" the third, so a path can neither name another host nor climb out
// of the API base. An empty piece between two slashes is caught as well.
bool path_ok(py::handle path) {
    if (!PyUnicode_Check(path.ptr())) return false;
    py::str p = py::reinterpret_borrow<py::str>(path);
    return sup::startswith(p, py::str("/")) && !p.contains("//") && !p.contains("..");
}

// One request through the session; time-outs are "timeout", the rest of the
// HTTP client's request errors "network".
py::object send(py::handle self, py::handle method, py::handle path, py::dict kwargs) {
    try {
        return sup::getattr(self, "_client").attr("request")(method, path, **kwargs);
    } catch (py::error_already_set &e) {
        py::handle httpx = st.httpx.get();
        // TimeoutException must be tested first: in httpx it is itself a RequestError, so the
        // other order would report every time-out as "network".
        if (sup::error_matches(e, httpx.attr("TimeoutException"))) fail("timeout");
        if (sup::error_matches(e, httpx.attr("RequestError"))) fail("network");
        throw;
    }
}

// int(entry.get("code") or 0) of each object in body["errors"]; a code that is
// not a whole number counts as 0, an "errors" that is no list gives none.
py::tuple error_codes(py::handle body) {
    // For example, errors of [{"code": "10007"}, "x", {"code": "abc"}] give (10007, 0): the number
    // in text form is converted, the entry that is no object is skipped, and the unreadable code
    // keeps its place as 0.
    py::list codes;
    if (!PyDict_Check(body.ptr())) return py::tuple(codes);
    py::object errors = sup::mapping_get(body, "errors");
    if (!PyList_Check(errors.ptr())) return py::tuple(codes);
    for (py::handle entry : errors) {
        if (!PyDict_Check(entry.ptr())) continue;
        py::object code = py::int_(0);
        try {
            code = sup::int_or_zero(sup::mapping_get(entry, "code"));
        } catch (py::error_already_set &e) {
            // Only ordinary conversion errors are swallowed; anything else, such as an interrupt,
            // must still end the request.
            if (!sup::is_ordinary(e)) throw;
        }
        codes.append(code);
    }
    return py::tuple(codes);
}

// The path is checked, then the request is sent and repeated on 429, and the final answer is
// sorted in a fixed order: allowed 404, the three named statuses, then everything else that is no
// success. Only a JSON object whose "success" is not false gets as far as its "result".
py::object rest_call(py::handle self, py::handle method, py::handle path, py::handle json_body, py::handle files,
                     py::handle params, py::handle allow_404) {
    if (!path_ok(path)) fail("bad_path");
    py::dict kwargs;
    // None means "not given", so the key is left out; an empty dict or list is still passed on.
    if (!json_body.is_none()) kwargs["json"] = json_body;
    if (!files.is_none()) kwargs["files"] = files;
    if (!params.is_none()) kwargs["params"] = params;
    long long retries = sup::to_ll(G("RATE_LIMIT_RETRIES"));
    py::object response;
    // The first try is attempt 0, so a limit of 2 allows three requests with two waits between
    // them. A 429 on the last attempt leaves the loop and becomes rate_limited below.
    for (long long attempt = 0;; ++attempt) {
        response = send(self, method, path, kwargs);
        // Checked on every attempt and before the status is read, so neither a wait time nor a
        // body is taken from an answer of another host.
        if (!answered_by(response, "API_HOST")) fail("bad_host");
        if (response.attr("status_code").cast<long long>() != 429 || attempt >= retries) break;
        G("_sleep")(G("_retry_wait")(response, attempt));
    }
    py::object status = response.attr("status_code");
    long long code = status.cast<long long>();
    // This comes before the body is parsed, so a 404 without JSON still counts as "missing".
    if (sup::truthy(allow_404) && code == 404) return py::none();
    py::object body = answer_json(response);
    // The codes are read before the status is judged so that each failure below can carry them;
    // get_subdomain depends on that.
    py::tuple codes = error_codes(body);
    if (code == 401) fail("unauthorized", status, codes);
    if (code == 403) fail("forbidden", status, codes);
    if (code == 429) fail("rate_limited", status, codes);
    // An answer below 400 whose body is no JSON object is a failure too, since there would be no
    // result to read.
    if (code >= 400 || !PyDict_Check(body.ptr())) fail("api_error", status, codes);
    py::object success = sup::mapping_get(body, "success");
    // Only a literal false fails the request. An answer that has no "success" member is accepted.
    if (success.is(py::bool_(false))) fail("api_error", status, codes);
    return sup::mapping_get(body, "result");
}

// The status is judged before the body is parsed, and errors in the body count even when the
// status is 200, which is how GraphQL reports a failed query. A 429 raises at once, without the
// waiting and repeating of rest_call.
py::object graphql(py::handle self, py::handle query, py::handle variables) {
    py::dict kwargs("json"_a = py::dict("query"_a = query, "variables"_a = variables));
    py::object response = send(self, py::str("POST"), py::str("/graphql"), kwargs);
    if (!answered_by(response, "API_HOST")) fail("bad_host");
    py::object status = response.attr("status_code");
    long long code = status.cast<long long>();
    if (code == 401) fail("unauthorized", status);
    if (code == 403) fail("forbidden", status);
    if (code == 429) fail("rate_limited", status);
    py::object body = answer_json(response);
    if (code >= 400 || !PyDict_Check(body.ptr())) fail("api_error", status);
    py::object errors = sup::mapping_get(body, "errors");
    py::list messages;
    if (PyList_Check(errors.ptr()))
        for (py::handle entry : errors)
            if (PyDict_Check(entry.ptr())) messages.append(sup::str_or_empty(sup::mapping_get(entry, "message")));
    // The number of entries decides, not their text: an error object with an empty message still
    // fails the query.
    if (py::len(messages) > 0) {
        py::str said = sup::lower(py::str(" ").attr("join")(messages));
        // Matched against the lower-cased messages as parts of words, so "Not authorized" and
        // "authorization failed" both hit "authoriz" and become forbidden; a message like "unknown
        // field" stays api_error.
        for (const char *word : {"authoriz", "permission", "access"})
            if (said.contains(word)) fail("forbidden", status);
        fail("api_error", status);
    }
    py::object data = sup::mapping_get(body, "data");
    // A null or empty "data" becomes an empty dict, so callers can look up members without a test
    // for None.
    return sup::truthy(data) ? data : py::dict();
}

}  // namespace

// Goes through the object's _call attribute instead of calling rest_call directly, so a subclass
// or instance that replaces _call sees every operation. The keywords must match the names in the
// signature registered below.
py::object call(py::handle self, const char *method, py::handle path, py::handle json_body, py::handle files,
                py::handle params, bool allow_404) {
    return self.attr("_call")(method, path, "json_body"_a = json_body, "files"_a = files, "params"_a = params,
                              "allow_404"_a = allow_404);
}

// Returns the client's core methods keyed by name. Everything after the star in the signature of
// _call is keyword-only, which is why call passes those arguments by name.
py::dict register_rest(py::module_ &m, py::handle owner) {
    auto method = [&](const char *sig, auto fn, const char *doc = nullptr) {
        return sup::function(m, sig, fn, doc, owner);
    };
    return py::dict(
        "__init__"_a = method("__init__(self, token, transport=None)", &client_init),
        "close"_a = method("close(self)", &client_close,
                           "Closes the client's HTTP connections. Returns None. Raises nothing ordinary."),
        "__enter__"_a = method("__enter__(self)", &scope_enter),
        "__exit__"_a = method("__exit__(self, exc_type, exc, tb)", &scope_exit),
        "_call"_a = method("_call(self, method, path, *, json_body=None, files=None, params=None, allow_404=False)",
                           &rest_call),
        "graphql"_a = method("graphql(self, query, variables)", &graphql,
                             "Runs a GraphQL analytics query. Returns the answer's data (a dict). Raises\n"
                             "CloudflareError: 'unauthorized' (401), 'forbidden' (403), 'rate_limited', 'timeout',\n"
                             "'network', 'api_error', 'bad_host'."));
}

}  // namespace provisioning
