// Readiness and health probes. pg_isready runs again and again through this
// module's default runner, with the connection variables as its environment,
// until it reports that connections are accepted or the overall limit passes.
// The health probe sends one plain GET (no proxy, no redirect followed) to a
// local URL whose path is the health path, and the gate checks the document
// against the version and product variant the installation must now run. The
// polling, the URL check, the GET and the gate are the replacement's own
// (shared/upgrade/upgradestep).
//
// Intended differences from the replacement's probes (swapwright/probes.cpp):
// - pg_isready is given the plan's connection variables as its environment
//   (the replacement's runner takes no environment);
// - the clock and the pauses are the interpreter's `time` module itself, not
//   a module attribute a caller may replace;
// - the health GET is given the timeout as it is, raised to 1 when below it
//   (the replacement gives whole seconds);
// - the gate's keywords are `version` and `variant` (the replacement's
//   `target_version` and `expected_variant`).
#include "schemarewind.hpp"

namespace schemarewind {

namespace {

using namespace pybind11::literals;

py::object default_readiness_probe(py::handle executable, py::handle port, py::handle host, py::handle timeout_seconds,
                                   py::handle command_timeout_seconds, py::handle postgres_env) {
    py::object program = G("_resolved")(executable);
    if (!upgrade::is_local_host(sup::lower(sup::strip(sup::to_str(host))))) refuse("postgres_probe_must_be_local");
    return py::bool_(upgrade::postgres_accepting(program, host, port, timeout_seconds, st.time.get(), [&](py::handle command) {
        return G("_default_command_runner")(command, postgres_env, command_timeout_seconds);
    }));
}

py::object validate_health_url(py::handle url) { return upgrade::local_health_url(url, G("DEFAULT_HEALTH_PATH"), refuse); }

py::object default_health_probe(py::handle url, py::handle timeout_seconds) {
    py::object checked = G("_validate_health_url")(url);
    py::object limit = sup::less(timeout_seconds, py::int_(1)) ? py::object(py::int_(1))
                                                               : py::reinterpret_borrow<py::object>(timeout_seconds);
    return upgrade::health_document(checked, limit, refuse);
}

void health_gate(py::handle payload, py::handle version, py::handle variant) {
    upgrade::check_health(payload, version, variant, G("normalize_edition"), st.foundation_error.get(), refuse);
}

}  // namespace

void register_probes(py::module_ &m) {
    sup::def(m,
             "_default_readiness_probe(executable, port, host, timeout_seconds, command_timeout_seconds, postgres_env)",
             &default_readiness_probe);
    sup::def(m, "_validate_health_url(url)", &validate_health_url);
    sup::def(m, "_default_health_probe(url, timeout_seconds)", &default_health_probe);
    sup::def(m, "_health_gate(payload, *, version, variant)", &health_gate);
}

}  // namespace schemarewind
