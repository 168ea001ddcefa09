// Windows network profile and firewall rules: the tool path and runner, the
// private-network test, the presence test of the named firewall rules and the
// repair that adds the missing ones. Answers are True, False or None (the
// server cannot tell); a tool that is missing, fails or hangs never raises.
#include "internal.hpp"

namespace lanwarden {
namespace {

const char *const kProfileQuery =
    "(Get-NetConnectionProfile | Where-Object { $_.IPv4Connectivity -ne 'Disconnected' }).NetworkCategory -join ','";

py::object system_tool(py::handle name) {
    if (!sup::truthy(G("is_windows_install")())) return py::reinterpret_borrow<py::object>(name);
    py::object root = env_get("SystemRoot");
    if (!sup::truthy(root)) root = py::str("C:\\Windows");
    py::object system = st.ntpath_join.call(root, "System32");
    py::object lowered = sup::lower(name);
    if (sup::str_eq(lowered, "powershell") || sup::str_eq(lowered, "powershell.exe"))
        return st.ntpath_join.call(system, "WindowsPowerShell", "v1.0", "powershell.exe");
    py::object exe = py::reinterpret_borrow<py::object>(name);
    if (!sup::truthy(lowered.attr("endswith")(".exe"))) exe = exe + py::str(".exe");
    return st.ntpath_join.call(system, exe);
}

// (exit status, stdout + stderr); (-1, message) for any failure.
py::object run(py::handle cmd, py::handle timeout) {
    try {
        py::list argv = sup::steal(PySequence_List(cmd.ptr()));
        if (py::len(argv)) argv[0] = G("_system_tool")(argv[0]);
        // The platform's encoding, with replacement: a tool's message in another
        // code page (netsh on a French or Turkish Windows) still reads, so its
        // exit status is not lost to a decoding error.
        py::dict kw("capture_output"_a = true, "text"_a = true, "errors"_a = "replace", "timeout"_a = timeout,
                    "shell"_a = false);
        py::object no_window = sup::getattr_or(st.subprocess.get(), "CREATE_NO_WINDOW", py::none());
        if (!no_window.is_none()) kw["creationflags"] = no_window;  // only where the platform has the flag
        py::object done = st.subprocess.attr("run")(argv, **kw);
        py::object out = sup::str_or_empty(sup::getattr(done, "stdout")) + sup::str_or_empty(sup::getattr(done, "stderr"));
        return py::make_tuple(sup::getattr(done, "returncode"), out);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::make_tuple(-1, sup::to_str(e.value()));
    }
}

// The rule names of QUORVEL_FIREWALL_RULES: split at ";", trimmed, empties dropped.
py::list firewall_rule_names() {
    py::list names;
    for (py::handle piece : env_text("QUORVEL_FIREWALL_RULES").attr("split")(";")) {
        py::str name = sup::strip(piece);
        if (sup::truthy(name)) names.append(name);
    }
    return names;
}

// The exit status of `_run(cmd, timeout)`.
py::object run_status(py::list cmd, double timeout) { return unpack2(G("_run")(cmd, timeout)).first; }

bool rule_exists(py::handle name) {
    py::list cmd;
    for (const char *a : {"netsh", "advfirewall", "firewall", "show", "rule"}) cmd.append(a);
    cmd.append(py::str("name=") + py::reinterpret_borrow<py::object>(name));
    return sup::equals(run_status(cmd, 8.0), py::int_(0));
}

py::object network_is_private() {
    py::list cmd;
    for (const char *a : {"powershell", "-NoProfile", "-NonInteractive", "-Command", kProfileQuery}) cmd.append(a);
    auto [status, output] = unpack2(G("_run")(cmd, 8.0));
    if (sup::not_equals(status, py::int_(0))) return py::none();
    py::list categories;
    for (py::handle piece : sup::strip(sup::to_str(output)).attr("split")(",")) {
        py::str category = sup::lower(sup::strip(piece));
        if (sup::truthy(category)) categories.append(category);
    }
    if (!py::len(categories)) return py::none();
    for (py::handle category : categories) {
        if (!sup::str_eq(category, "private") && !sup::str_eq(category, "domainauthenticated")) return py::bool_(false);
    }
    return py::bool_(true);
}

py::object firewall_rules_present() {
    py::list names = firewall_rule_names();
    if (!py::len(names)) return py::none();
    for (py::handle name : names) {
        if (!rule_exists(name)) return py::bool_(false);
    }
    return py::bool_(true);
}

// Pairs the configured names with the rule specifications by position and
// adds each paired rule that is missing; existing rules are left as they are.
void repair_firewall_rules() {
    py::list names = firewall_rule_names();
    py::list specs;
    specs.append(py::make_tuple("TCP", sup::to_str(G("http_port")()), py::none()));
    py::object discovery = G("discovery_port")();
    if (sup::not_equals(discovery, py::int_(0)))
        specs.append(py::make_tuple("UDP", sup::to_str(discovery), "localsubnet"));
    specs.append(py::make_tuple("UDP", "5353,5355,137", "localsubnet"));
    size_t pairs = std::min(py::len(names), py::len(specs));
    for (size_t i = 0; i < pairs; ++i) {
        py::object name = names[i];
        if (rule_exists(name)) continue;
        py::tuple rule_entry = specs[i];
        py::list cmd;
        for (const char *a : {"netsh", "advfirewall", "firewall", "add", "rule"}) cmd.append(a);
        cmd.append(py::str("name=") + name);
        cmd.append("dir=in");
        cmd.append("action=allow");
        cmd.append(py::str("protocol=") + rule_entry[0]);
        cmd.append(py::str("localport=") + rule_entry[1]);
        if (!rule_entry[2].is_none()) cmd.append(py::str("remoteip=") + rule_entry[2]);
        G("_run")(cmd, 15.0);
    }
}

py::object firewall_ok_or_repaired() {
    py::object present = G("_firewall_rules_present")();
    if (present.is_none() || sup::truthy(present)) return present;
    G("_repair_firewall_rules")();
    return G("_firewall_rules_present")();
}

}  // namespace

void register_windows(py::module_ &m) {
    sup::def(m, "_system_tool(name)", &system_tool);
    sup::def(m, "_run(cmd, timeout=8.0)", &run);
    sup::def(m, "_network_is_private()", &network_is_private);
    sup::def(m, "_firewall_rules_present()", &firewall_rules_present);
    sup::def(m, "_repair_firewall_rules()", &repair_firewall_rules);
    sup::def(m, "_firewall_ok_or_repaired()", &firewall_ok_or_repaired);
}

}  // namespace lanwarden
