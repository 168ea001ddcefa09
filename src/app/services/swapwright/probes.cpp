// Is the restarted service really working? The readiness probe runs
// pg_isready against the local database every 0.5 seconds until it exits 0
// or the overall limit passes, always through this module's own default
// runner. The health probe sends exactly one plain-HTTP GET to a local URL
// whose path is the health path, through http.client: no proxy from the
// environment, no redirect followed. The gate then requires "ok" to be true
// and the version and product variant to be the expected ones.
#include "swapwright.hpp"


namespace swapwright {

namespace {

using namespace pybind11::literals;

sup::Name n_returncode{"returncode"};
sup::Name n_scheme{"scheme"};
sup::Name n_netloc{"netloc"};
sup::Name n_path{"path"};
sup::Name n_query{"query"};
sup::Name n_fragment{"fragment"};
sup::Name n_hostname{"hostname"};
sup::Name n_port{"port"};
sup::Name n_status{"status"};
sup::Name n_read{"read"};
sup::Name n_close{"close"};
sup::Name n_getresponse{"getresponse"};

constexpr double kReadinessPauseSeconds = 0.5;

py::object default_readiness_probe(py::handle executable, py::handle port, py::handle host, py::handle timeout_seconds,
                                   py::handle command_timeout_seconds) {
    py::object program = G("_resolved")(executable);
    if (!is_local_host(sup::lower(sup::strip(sup::str_or_empty(host))))) refuse("postgres_probe_must_be_local");
    py::object deadline = G("time").attr("monotonic")() + whole_seconds(timeout_seconds);
    py::list command;
    command.append(sup::to_str(program));
    command.append("-h");
    command.append(sup::to_str(host));
    command.append("-p");
    command.append(sup::to_str(sup::to_int(port)));
    while (sup::less(G("time").attr("monotonic")(), deadline)) {
        py::object result = G("_default_command_runner")(command, command_timeout_seconds);
        if (sup::equals(sup::to_int(sup::getattr(result, n_returncode)), py::int_(0))) return py::bool_(true);
        G("time").attr("sleep")(kReadinessPauseSeconds);
    }
    return py::bool_(false);
}

py::object validate_health_url(py::handle url) {
    py::str text = sup::stripped_str_or_empty(url);
    py::object parts;
    py::object hostname;
    try {
        parts = st.urllib_parse.attr("urlsplit")(text);
        hostname = sup::getattr(parts, n_hostname);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        refuse.from("health_probe_must_be_local_http", e);
    }
    py::str scheme = sup::lower(sup::getattr(parts, n_scheme));
    if (!sup::str_eq(scheme, "http") || hostname.is_none() || !is_local_host(hostname))
        refuse("health_probe_must_be_local_http");
    if (!sup::equals(sup::getattr(parts, n_path), G("DEFAULT_HEALTH_PATH"))) refuse("invalid_health_path");
    return st.urllib_parse.attr("urlunsplit")(py::make_tuple(scheme, sup::getattr(parts, n_netloc),
                                                             sup::getattr(parts, n_path), sup::getattr(parts, n_query),
                                                             sup::getattr(parts, n_fragment)));
}

// One GET; the body of a 200 answer, or the failure raised as the probe's code.
py::object fetch_health_body(py::handle checked, py::handle seconds) {
    py::object parts = st.urllib_parse.attr("urlsplit")(checked);
    py::object target = sup::getattr(parts, n_path);
    if (py::len(sup::getattr(parts, n_query))) target = target + py::str("?") + sup::getattr(parts, n_query);
    py::object connection = st.http_client.attr("HTTPConnection")(sup::getattr(parts, n_hostname),
                                                                  sup::getattr(parts, n_port), "timeout"_a = seconds);
    try {
        connection.attr("request")("GET", target);
        py::object response = sup::call_method(connection, n_getresponse);
        py::object status = sup::getattr(response, n_status);
        py::object body = sup::call_method(response, n_read);
        sup::call_method(response, n_close);
        if (sup::less(status, py::int_(200)) || sup::greater(status, py::int_(299)))
            sup::raise_value_error("health answer with status " + std::string(py::str(status)));
        if (!sup::equals(status, py::int_(200))) refuse("health_http_status_failed");
        sup::call_method(connection, n_close);
        return body;
    } catch (py::error_already_set &) {
        sup::call_method(connection, n_close);
        throw;
    }
}

py::object default_health_probe(py::handle url, py::handle timeout_seconds) {
    py::object checked = G("_validate_health_url")(url);
    py::object document;
    try {
        py::object body = fetch_health_body(checked, whole_seconds(timeout_seconds));
        document = sup::json_loads(body.attr("decode")("utf-8"));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e) || refuse.matches(e)) throw;
        refuse.from("health_probe_failed", e);
    }
    if (!PyDict_Check(document.ptr())) refuse("health_payload_invalid");
    return document;
}

py::object health_gate(py::handle payload, py::handle target_version, py::handle expected_variant) {
    if (sup::mapping_get(payload, "ok").ptr() != Py_True) refuse("health_not_ok");
    if (!sup::equals(sup::strip(sup::str_or_empty(sup::mapping_get(payload, "app_version"))), sup::stripped_str_or_empty(target_version)))
        refuse("health_version_mismatch");
    py::object reported, expected;
    try {
        reported = G("normalize_edition")(sup::str_or_empty(sup::mapping_get(payload, "product_variant")));
        expected = G("normalize_edition")(expected_variant);
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, st.foundation_error.get())) throw;
        refuse.from("health_variant_invalid", e);
    }
    if (!sup::equals(reported, expected)) refuse("health_variant_mismatch");
    return py::none();
}

}  // namespace

void define_probes(py::module_ &m) {
    sup::def(m, "_default_readiness_probe(executable, port, host, timeout_seconds, command_timeout_seconds)",
             &default_readiness_probe);
    sup::def(m, "_validate_health_url(url)", &validate_health_url);
    sup::def(m, "_default_health_probe(url, timeout_seconds)", &default_health_probe);
    sup::def(m, "_health_gate(payload, *, target_version, expected_variant)", &health_gate);
}

}  // namespace swapwright
