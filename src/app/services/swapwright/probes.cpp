// Is the restarted service really working? The readiness probe runs
// pg_isready against the local database every 0.5 seconds until it exits 0
// or the overall limit passes, always through this module's own default
// runner. The health probe sends exactly one plain-HTTP GET to a local URL
// whose path is the health path, through http.client: no proxy from the
// environment, no redirect followed. The gate then requires "ok" to be true
// and the version and product variant to be the expected ones. The polling,
// the URL check, the GET and the gate are the migration's own
// (shared/upgrade/upgradestep).
//
// Intended differences from the migration's probes (schemarewind/probes.cpp):
// - pg_isready inherits this process's environment (the runner takes none);
// - the clock and the pauses are read through the module attribute `time`,
//   so a caller may replace them;
// - the health GET is given whole seconds (at least 1);
// - the gate's keywords are `target_version` and `expected_variant`.
#include "swapwright.hpp"

namespace swapwright {

namespace {

using namespace pybind11::literals;

py::object default_readiness_probe(py::handle executable, py::handle port, py::handle host, py::handle timeout_seconds,
                                   py::handle command_timeout_seconds) {
    py::object program = G("_resolved")(executable);
    if (!upgrade::is_local_host(sup::lower(sup::strip(sup::str_or_empty(host))))) refuse("postgres_probe_must_be_local");
    return py::bool_(upgrade::postgres_accepting(program, host, port, timeout_seconds, G("time"), [&](py::handle command) {
        return G("_default_command_runner")(command, command_timeout_seconds);
    }));
}

py::object validate_health_url(py::handle url) { return upgrade::local_health_url(url, G("DEFAULT_HEALTH_PATH"), refuse); }

py::object default_health_probe(py::handle url, py::handle timeout_seconds) {
    py::object checked = G("_validate_health_url")(url);
    return upgrade::health_document(checked, upgrade::whole_seconds(timeout_seconds), refuse);
}

py::object health_gate(py::handle payload, py::handle target_version, py::handle expected_variant) {
    upgrade::check_health(payload, target_version, expected_variant, G("normalize_edition"), st.foundation_error.get(),
                      refuse);
    return py::none();
}

}  // namespace

void register_probes(py::module_ &m) {
    sup::def(m, "_default_readiness_probe(executable, port, host, timeout_seconds, command_timeout_seconds)",
             &default_readiness_probe);
    sup::def(m, "_validate_health_url(url)", &validate_health_url);
    sup::def(m, "_default_health_probe(url, timeout_seconds)", &default_health_probe);
    sup::def(m, "_health_gate(payload, *, target_version, expected_variant)", &health_gate);
}

}  // namespace swapwright
