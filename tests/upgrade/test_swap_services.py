import subprocess
import time

import pytest

from app.services import swapwright as sw
from swap_install import ScRunner, sc_text

E = sw.InPlaceReplacementError
B = sw.DEFAULT_BACKEND_SERVICE


def refusal(fn, *args, **kw):
    with pytest.raises(E) as info:
        fn(*args, **kw)
    return info.value


@pytest.fixture
def script(tmp_path):
    def make(name, body):
        path = tmp_path / "bin" / name
        path.parent.mkdir(exist_ok=True)
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(0o755)
        return path
    return make


@pytest.mark.parametrize("command", [[], [""], ["   ", "x"], ()])
def test_runner_refuses_an_empty_command(command):
    assert str(refusal(sw._default_command_runner, command, 5)) == "missing_command"


def test_runner_with_real_programs(script, tmp_path, monkeypatch):
    prog = script("crlf", "printf 'a\\r\\nb\\rc\\n'; printf 'warn\\r\\n' >&2; exit 3\n")
    done = sw._default_command_runner([prog, "arg"], 5)
    assert (done.returncode, done.stdout, done.stderr) == (3, "a\nb\nc\n", "warn\n")
    assert done.args == [str(prog), "arg"]
    # the standard input is the null device
    assert sw._default_command_runner(["/bin/cat"], 5).stdout == ""
    # a bare name is looked up on the search path
    monkeypatch.setenv("PATH", str(prog.parent) + ":/usr/bin:/bin")
    assert sw._default_command_runner(["crlf"], 5).returncode == 3

    err = refusal(sw._default_command_runner, [tmp_path / "pg" / "bin" / "pg_isready.exe", "-h"], 5)
    assert str(err) == "command_failed:pg_isready.exe" and isinstance(err.__cause__, FileNotFoundError)
    assert str(refusal(sw._default_command_runner, ["no-such-program-here"], 5)) == "command_failed:no-such-program-here"


def test_runner_time_limit(script):
    slow = script("slow", "sleep 0.7\n")
    for limit in (0, 0.5, -3):  # raised to one second
        assert sw._default_command_runner([slow], limit).returncode == 0
    hang = script("hang", "sleep 30\n")
    started = time.monotonic()
    err = refusal(sw._default_command_runner, [hang], 1.9)
    assert str(err) == "command_failed:hang" and isinstance(err.__cause__, subprocess.TimeoutExpired)
    assert err.__cause__.timeout == 1 and time.monotonic() - started < 10


def test_sc_exe_comes_from_the_system_folder_on_windows(script, monkeypatch):
    planted = script("sc.exe", "echo planted; exit 0\n")
    monkeypatch.setenv("PATH", str(planted.parent) + ":/usr/bin:/bin")
    monkeypatch.setenv("SystemRoot", "D:\\Win")
    assert sw._default_command_runner(["sc.exe", "query", B], 5).stdout == "planted\n"
    monkeypatch.setattr(sw, "_is_windows", lambda: True)
    assert sw._program_path("SC.EXE") == "D:\\Win\\System32\\sc.exe"
    err = refusal(sw._default_command_runner, ["sc.exe", "query", B], 5)
    assert str(err) == "command_failed:sc.exe" and err.__cause__.filename == "D:\\Win\\System32\\sc.exe"
    monkeypatch.delenv("SystemRoot")
    assert sw._windows_system_program("sc.exe") == "C:\\Windows\\System32\\sc.exe"


def answer(code, out, err=""):
    return lambda command, timeout_seconds: subprocess.CompletedProcess(command, code, out, err)


@pytest.mark.parametrize("code, out, err, state", [
    (0, sc_text(B, "RUNNING"), "", "RUNNING"), (0, sc_text(B, "STOPPED"), "", "STOPPED"),
    (0, "state : 4 running", "", "RUNNING"), (0, "STOPPED then RUNNING", "", "RUNNING"),
    (0, "", "STOPPED", "STOPPED"), (0, None, None, "OTHER"),
    (0, sc_text(B, "START_PENDING"), "", "OTHER"), (0, sc_text(B, "STOP_PENDING"), "", "OTHER"),
    (1, sc_text(B, "STOPPED"), "", "service_query_failed:QuorvelServer"),
    (1060, "[SC] OpenService FAILED 1060:", "", "service_query_failed:QuorvelServer"),
])
def test_service_state(code, out, err, state):
    run = answer(code, out, err)
    if state.startswith("service_"):
        assert str(refusal(sw._service_state, B, runner=run, timeout_seconds=5)) == state
    else:
        assert sw._service_state(B, runner=run, timeout_seconds=5) == state


def test_start_polls_through_pending_states(fake_clock):
    sc = ScRunner(states={B: "STOPPED"}, pending=3)
    sw._start_service(B, runner=sc, timeout_seconds=60)
    assert sc.calls == [(["sc.exe", "query", B], 60), (["sc.exe", "start", B], 60)] + \
        [(["sc.exe", "query", B], 10)] * 3
    assert fake_clock.sleeps == [0.25, 0.25] and sc.states[B] == "RUNNING"


def test_stop_and_start_when_already_there():
    sc = ScRunner(states={B: "STOPPED"})
    sw._stop_service(B, runner=sc, timeout_seconds=60)
    sc.states[B] = "RUNNING"
    sw._start_service(B, runner=sc, timeout_seconds=60)
    assert [c[0][1] for c in sc.calls] == ["query", "query"]


def test_a_pending_service_is_sent_the_command(fake_clock):
    sc = ScRunner(states={B: "STOP_PENDING"})
    sw._stop_service(B, runner=sc, timeout_seconds=5)
    assert sc.verbs() == [("stop", B)] and [t for _, t in sc.calls] == [5, 5, 5]


@pytest.mark.parametrize("verb, fn, code", [("stop", sw._stop_service, "service_stop_failed:QuorvelServer"),
                                            ("start", sw._start_service, "service_start_failed:QuorvelServer")])
def test_command_refused(fake_clock, verb, fn, code):
    sc = ScRunner(states={B: "STOP_PENDING"}, fail={(verb, B): 5})
    assert str(refusal(fn, B, runner=sc, timeout_seconds=60)) == code
    assert len(sc.calls) == 2 and fake_clock.sleeps == []


def test_wait_times_out_at_its_deadline(fake_clock):
    sc = ScRunner(states={B: "START_PENDING"})
    start = fake_clock.now
    assert str(refusal(sw._wait_service_state, B, "RUNNING", runner=sc, timeout_seconds=2.9)) == \
        "service_state_timeout:QuorvelServer:RUNNING"
    assert fake_clock.now >= start + 2 and fake_clock.sleeps == [0.25] * 8
    assert {t for _, t in sc.calls} == {2}
    # a first query already there returns without sleeping
    fake_clock.sleeps.clear()
    sw._wait_service_state(B, "OTHER", runner=sc, timeout_seconds=0)
    assert fake_clock.sleeps == []


def test_errors_pass_through_unchanged(fake_clock):
    def broken(command, timeout_seconds):
        raise OSError("runner broke")

    with pytest.raises(OSError, match="runner broke"):
        sw._stop_service(B, runner=broken, timeout_seconds=5)
    sc = ScRunner(states={"Other": "RUNNING"})
    assert str(refusal(sw._wait_service_state, B, "RUNNING", runner=sc, timeout_seconds=60)) == \
        "service_query_failed:QuorvelServer"
    assert len(sc.calls) == 1
