import sys
import time

import pytest

from app.services import lanwarden as lw

PS = r"C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe"
QUERY = ("(Get-NetConnectionProfile | Where-Object { $_.IPv4Connectivity -ne 'Disconnected' })"
         ".NetworkCategory -join ','")


def test_system_tool_paths(lan_env, windows):
    lan_env.setenv("SystemRoot", r"D:\WINNT")
    assert lw._system_tool("netsh") == r"D:\WINNT\System32\netsh.exe"
    lan_env.setenv("SystemRoot", "")
    assert lw._system_tool("netsh") == r"C:\Windows\System32\netsh.exe"
    assert lw._system_tool("PowerShell.EXE") == PS
    assert lw._system_tool("powershell") == PS
    assert lw._system_tool("WhoAmI.Exe") == r"C:\Windows\System32\WhoAmI.Exe"


def test_system_tool_off_windows(lan_env):
    lan_env.setattr(lw, "is_windows_install", lambda: False)
    assert lw._system_tool("netsh") == "netsh" and lw._system_tool("powershell.exe") == "powershell.exe"


def test_run_real_programs():
    code, out = lw._run([sys.executable, "-c", "import sys; sys.stderr.write('E'); sys.stdout.write('O')"])
    assert (code, out) == (0, "OE")
    # no shell: shell characters arrive literally
    text = "$(echo no); `id` | cat > x & ;"
    assert lw._run(["printf", "%s", text]) == (0, text)
    assert lw._run([sys.executable, "-c", "raise SystemExit(3)"])[0] == 3
    # output the platform's encoding cannot read arrives with replacement characters
    assert lw._run([sys.executable, "-c", "import sys; sys.stdout.buffer.write(b'R\\xe8gle')"]) == (0, "R\ufffdgle")


@pytest.mark.parametrize("cmd", [[], ["/nonexistent/tool-xyz"], ["no-such-tool-xyz", "arg"]])
def test_run_failures(cmd):
    code, message = lw._run(cmd)
    assert code == -1 and isinstance(message, str) and message


def test_run_timeout():
    started = time.monotonic()
    code, message = lw._run(["sleep", "5"], 0.3)
    took = time.monotonic() - started
    assert code == -1 and "0.3" in message and 0.3 <= took < 3


def test_run_uses_the_tool_path(lan_env):
    seen = []
    lan_env.setattr(lw, "_system_tool", lambda name: seen.append(name) or sys.executable)
    assert lw._run(["python-stand-in", "-c", "print('hi')"]) == (0, "hi\n")
    assert seen == ["python-stand-in"]


@pytest.mark.parametrize("code, out, expected", [
    (0, "Private\r\n", True),
    (0, " DomainAuthenticated ", True),
    (0, "Private,DomainAuthenticated", True),
    (0, "Private,Public", False),
    (0, "public", False),
    (0, "", None),
    (0, " , ,", None),
    (1, "Private", None),
    (-1, "Private", None),
])
def test_network_is_private(lan_env, windows, recording_run, code, out, expected):
    run = recording_run(lambda cmd: (code, out))
    assert lw._network_is_private() is expected
    assert run.calls == [(["powershell", "-NoProfile", "-NonInteractive", "-Command", QUERY], 8.0)]


def show(name):
    return ["netsh", "advfirewall", "firewall", "show", "rule", f"name={name}"]


@pytest.mark.parametrize("rules", [None, "", " ; ;  "])
def test_no_rule_names(lan_env, windows, recording_run, rules):
    if rules is not None:
        lan_env.setenv("QUORVEL_FIREWALL_RULES", rules)
    run = recording_run(lambda cmd: pytest.fail("no tool runs"))
    assert lw._firewall_rules_present() is None
    assert lw._firewall_ok_or_repaired() is None
    lw._repair_firewall_rules()
    assert run.calls == []


def test_rules_present_stops_at_first_missing(lan_env, windows, recording_run):
    lan_env.setenv("QUORVEL_FIREWALL_RULES", " Web ;Disc; Names ")
    run = recording_run(lambda cmd: (1, "No rules match"))
    assert lw._firewall_rules_present() is False
    assert run.calls == [(show("Web"), 8.0)]
    run = recording_run(lambda cmd: (0, ""))
    assert lw._firewall_rules_present() is True
    assert [c for c, _ in run.calls] == [show("Web"), show("Disc"), show("Names")]


def add(name, protocol, ports, remote=None):
    cmd = ["netsh", "advfirewall", "firewall", "add", "rule", f"name={name}", "dir=in", "action=allow",
           f"protocol={protocol}", f"localport={ports}"]
    return cmd + ([f"remoteip={remote}"] if remote else [])


@pytest.mark.parametrize("discovery, expected_adds", [
    (None, [add("A", "TCP", "80"), add("B", "UDP", "5353,5355,137", "localsubnet")]),
    ("40080", [add("A", "TCP", "80"), add("B", "UDP", "40080", "localsubnet"),
               add("C", "UDP", "5353,5355,137", "localsubnet")]),
])
def test_repair_pairs_names_with_specifications(lan_env, windows, recording_run, discovery, expected_adds):
    lan_env.setenv("QUORVEL_FIREWALL_RULES", "A;B;C")
    if discovery:
        lan_env.setenv("QUORVEL_LAN_DISCOVERY_PORT", discovery)
    run = recording_run(lambda cmd: (1, "") if cmd[3] == "show" else (0, "Ok."))
    lw._repair_firewall_rules()
    adds = [(c, t) for c, t in run.calls if c[3] == "add"]
    assert adds == [(a, 15.0) for a in expected_adds]
    shows = [(c, t) for c, t in run.calls if c[3] == "show"]
    assert shows == [(show(n), 8.0) for n in "ABC"[:len(expected_adds)]]


def test_repair_keeps_existing_rules(lan_env, windows, recording_run):
    lan_env.setenv("QUORVEL_FIREWALL_RULES", "A;B")
    lan_env.setenv("HTTP_PORT", "8080")
    run = recording_run(lambda cmd: (0, "") if cmd[-1] == "name=A" else (1, ""))
    lw._repair_firewall_rules()
    assert [c for c, _ in run.calls] == [show("A"), show("B"), add("B", "UDP", "5353,5355,137", "localsubnet")]


def test_ok_or_repaired(lan_env, windows, recording_run):
    lan_env.setenv("QUORVEL_FIREWALL_RULES", "A;B")
    rules = {"A"}

    def answer(cmd):
        name = cmd[5][len("name="):]
        if cmd[3] == "add":
            rules.add(name)
        return (0 if name in rules else 1, "")

    run = recording_run(answer)
    assert lw._firewall_ok_or_repaired() is True
    assert [c[3] for c, _ in run.calls] == ["show", "show", "show", "show", "add", "show", "show"]
    run.calls.clear()
    assert lw._firewall_ok_or_repaired() is True
    assert [c[3] for c, _ in run.calls] == ["show", "show"]


def test_ok_or_repaired_still_missing(lan_env, windows, recording_run):
    lan_env.setenv("QUORVEL_FIREWALL_RULES", "A;B;C;D")  # D has no rule to pair with
    run = recording_run(lambda cmd: (0, "") if cmd[5] != "name=D" else (1, ""))
    assert lw._firewall_ok_or_repaired() is False
    assert not [c for c, _ in run.calls if c[3] == "add"]


@pytest.mark.parametrize("output", [
    "Nom de la règle :                     {name}\r\nActivée :                             Oui\r\n".encode("cp850"),
    "Kural Adı:                            {name}\r\nEtkin:                                Evet\r\n".encode("cp857"),
], ids=["french", "turkish"])
def test_rules_in_another_code_page_are_found(lan_env, windows, recording_process, output):
    lan_env.setenv("QUORVEL_FIREWALL_RULES", "Web;Names")
    run = recording_process(lambda argv: (0, output.replace(b"{name}", argv[-1][5:].encode()), b""))
    assert lw._firewall_ok_or_repaired() is True
    assert [argv[1:] for argv, _ in run.calls] == [show(n)[1:] for n in ("Web", "Names")]


def test_off_windows_tools_are_missing(lan_env):
    lan_env.setattr(lw, "is_windows_install", lambda: False)
    assert lw._network_is_private() is None
    lan_env.setenv("QUORVEL_FIREWALL_RULES", "A")
    assert lw._firewall_rules_present() is False
