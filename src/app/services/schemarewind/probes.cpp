// Readiness and health probes. pg_isready runs again and again through this
// module's default runner, with the connection variables as its environment,
// until it reports that connections are accepted or the overall limit passes.
// The health probe sends one plain GET (no proxy, no redirect followed) to a
// local URL whose path is the health path, and the gate checks the document
// against the version and product variant the installation must now run.
#include "schemarewind.hpp"

namespace schemarewind {

namespace {

using namespace pybind11::literals;

sup::Name n_returncode{"returncode"};
sup::Name n_scheme{"scheme"};
sup::Name n_netloc{"netloc"};
sup::Name n_path{"path"};
sup::Name n_query{"query"};
sup::Name n_fragment{"fragment"};
sup::Name n_hostname{"hostname"};
sup::Name n_status{"status"};

sup::Keep urlsplit, urlunsplit, HTTPConnection, json_loads;

py::object monotonic() { return st.time.attr("monotonic")(); }

py::object default_readiness_probe(py::handle executable, py::handle port, py::handle host, py::handle timeout_seconds,
                                   py::handle command_timeout_seconds, py::handle postgres_env) {
    py::object program = G("_resolved")(executable);
    if (!is_local_host(sup::lower(sup::strip(sup::to_str(host))))) refuse("postgres_probe_must_be_local");
    py::object deadline = monotonic() + py::float_(whole_seconds(timeout_seconds));
    py::list command;
    command.append(sup::to_str(program));
    command.append("-h");
    command.append(sup::to_str(host));
    command.append("-p");
    command.append(sup::to_str(sup::to_int(port)));
    while (sup::less(monotonic(), deadline)) {
        py::object done = G("_default_command_runner")(command, postgres_env, command_timeout_seconds);
        if (sup::equals(sup::to_int(sup::getattr(done, n_returncode)), py::int_(0))) return py::bool_(true);
        st.time.attr("sleep")(0.5);
    }
    return py::bool_(false);
}

py::object validate_health_url(py::handle url) {
    py::object parts;
    try {
        parts = urlsplit.call(sup::stripped_str_or_empty(url));
    } catch (py::error_already_set &e) {
        // a text that does not split (an unclosed "[" in the host) names no local host
        if (!e.matches(PyExc_ValueError)) throw;
        refuse.from("health_probe_must_be_local_http", e);
    }
    py::object host = sup::getattr(parts, n_hostname);
    py::object scheme = sup::lower(sup::getattr(parts, n_scheme));
    if (!sup::str_eq(scheme, "http") || host.is_none() || !is_local_host(host)) refuse("health_probe_must_be_local_http");
    py::object path = sup::getattr(parts, n_path);
    if (!sup::equals(path, G("DEFAULT_HEALTH_PATH"))) refuse("invalid_health_path");
    return urlunsplit.call(py::make_tuple(scheme, sup::getattr(parts, n_netloc), path, sup::getattr(parts, n_query),
                                          sup::getattr(parts, n_fragment)));
}

// One GET; the answer is read whole and closed on every path.
py::object default_health_probe(py::handle url, py::handle timeout_seconds) {
    py::object checked = G("_validate_health_url")(url);
    py::object limit = sup::less(timeout_seconds, py::int_(1)) ? py::object(py::int_(1))
                                                               : py::reinterpret_borrow<py::object>(timeout_seconds);
    py::object document;
    try {
        py::object parts = urlsplit.call(checked);
        py::object target = sup::getattr(parts, n_path);
        py::object query = sup::getattr(parts, n_query);
        if (sup::truthy(query)) target = target + py::str("?") + query;
        py::object connection = HTTPConnection.call(sup::getattr(parts, n_hostname), sup::getattr(parts, "port"),
                                                    "timeout"_a = limit);
        try {
            connection.attr("request")("GET", target);
            py::object answer = connection.attr("getresponse")();
            py::object status = sup::getattr(answer, n_status);
            py::bytes body = answer.attr("read")();
            if (sup::greater(status, py::int_(200)) && sup::less_equal(status, py::int_(299)))
                refuse("health_http_status_failed");
            if (!sup::equals(status, py::int_(200))) sup::raise(PyExc_OSError, py::str("HTTP status ") + sup::to_str(status));
            document = json_loads.call(body.attr("decode")("utf-8"));
        } catch (...) {
            connection.attr("close")();
            throw;
        }
        connection.attr("close")();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e) || refuse.matches(e)) throw;
        refuse.from("health_probe_failed", e);
    }
    if (!PyDict_Check(document.ptr())) refuse("health_payload_invalid");
    return document;
}

py::object reported_text(py::handle payload, const char *key) {
    return sup::str_or_empty(payload.attr("get")(key));
}

void health_gate(py::handle payload, py::handle version, py::handle variant) {
    if (payload.attr("get")("ok").ptr() != Py_True) refuse("health_not_ok");
    if (!sup::equals(sup::strip(reported_text(payload, "app_version")), sup::strip(sup::str_or_empty(version))))
        refuse("health_version_mismatch");
    py::object reported, expected;
    try {
        reported = G("normalize_edition")(reported_text(payload, "product_variant"));
        expected = G("normalize_edition")(variant);
    } catch (py::error_already_set &e) {
        if (!e.matches(st.foundation_error.get())) throw;
        refuse.from("health_variant_invalid", e);
    }
    if (!sup::equals(reported, expected)) refuse("health_variant_mismatch");
}

}  // namespace

void define_probes(py::module_ &m) {
    urlsplit.set(sup::import("urllib.parse", "urlsplit"));
    urlunsplit.set(sup::import("urllib.parse", "urlunsplit"));
    HTTPConnection.set(sup::import("http.client", "HTTPConnection"));
    json_loads.set(sup::import("json", "loads"));
    sup::def(m,
             "_default_readiness_probe(executable, port, host, timeout_seconds, command_timeout_seconds, postgres_env)",
             &default_readiness_probe);
    sup::def(m, "_validate_health_url(url)", &validate_health_url);
    sup::def(m, "_default_health_probe(url, timeout_seconds)", &default_health_probe);
    sup::def(m, "_health_gate(payload, *, version, variant)", &health_gate);
}

}  // namespace schemarewind
