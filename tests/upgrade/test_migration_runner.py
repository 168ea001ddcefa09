"""The migration's command runner, checked command, service control and probes."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from app.services import liftbase as lb
from app.services import schemarewind as sr
from .conftest import ALEMBIC_PYTHON, PG_ISREADY, RecordingRunner

E = sr.MigrationRollbackError
PY = str(ALEMBIC_PYTHON)
SHOW = "import json, os, sys; print(json.dumps({'cwd': os.getcwd(), 'env': dict(os.environ)})); sys.exit(3)"


def test_default_runner_environment_and_folder(tmp_path, monkeypatch):
    monkeypatch.setenv("QUORVEL_TEST_VAR", "server")
    updates = {"QUORVEL_TEST_VAR": "child", sr._INTERNAL_CWD_KEY: str(tmp_path)}
    done = sr._default_command_runner([PY, "-c", SHOW], updates, 30)
    seen = json.loads(done.stdout)
    assert done.returncode == 3 and seen["cwd"] == str(tmp_path)
    assert seen["env"]["QUORVEL_TEST_VAR"] == "child" and sr._INTERNAL_CWD_KEY not in seen["env"]
    assert updates == {"QUORVEL_TEST_VAR": "child", sr._INTERNAL_CWD_KEY: str(tmp_path)}
    import os

    assert os.environ["QUORVEL_TEST_VAR"] == "server"


def test_default_runner_text_and_failures(tmp_path):
    done = sr._default_command_runner((PY, "-c", "import sys; sys.stdout.write('a\\r\\nb'); sys.stderr.write('e')"), None, 5)
    assert (done.stdout, done.stderr) == ("a\nb", "e")
    missing = tmp_path / "bin" / "pg_isready.exe"
    with pytest.raises(E, match="^command_execution_failed:pg_isready.exe$") as info:
        sr._default_command_runner([str(missing)], {}, 5)
    assert isinstance(info.value.__cause__, OSError)
    with pytest.raises(E, match=f"^command_execution_failed:{ALEMBIC_PYTHON.name}$") as info:
        sr._default_command_runner([PY, "-c", "import time; time.sleep(30)"], {}, 0.5)
    assert type(info.value.__cause__).__name__ == "TimeoutExpired" and info.value.__cause__.timeout == 1


@pytest.mark.parametrize("windows, started", [(True, "C:\\Windows\\System32\\sc.exe"), (False, "sc.exe")])
def test_sc_exe_is_the_system_copy_on_windows(monkeypatch, windows, started):
    monkeypatch.setattr(sr, "_is_windows", lambda: windows)
    monkeypatch.setenv("SystemRoot", "C:\\Windows")
    with pytest.raises(E, match="^command_execution_failed:sc.exe$") as info:
        sr._default_command_runner(["SC.EXE".lower(), "query", "QuorvelServer"], {}, 5)
    assert info.value.__cause__.filename == started


def test_run_checked(tmp_path):
    runner = RecordingRunner((0, "ok", ""))
    done = sr._run_checked(("a", 1), runner=runner, env_updates=None, timeout_seconds=7, error_code="x_failed")
    assert done.stdout == "ok" and runner.calls == [(["a", "1"], {}, 7)]
    env = {"PGHOST": "::1"}
    sr._run_checked(["a"], runner=runner, env_updates=env, timeout_seconds=7, error_code="x", working_directory=tmp_path)
    assert runner.calls[-1][1] == {"PGHOST": "::1", sr._INTERNAL_CWD_KEY: str(tmp_path.resolve())} and env == {"PGHOST": "::1"}
    with pytest.raises(E, match="^database_restore_failed$"):
        sr._run_checked(["a"], runner=RecordingRunner((1, "out", "err")), env_updates={}, timeout_seconds=1,
                        error_code="database_restore_failed")
    with pytest.raises(E, match="^missing_path:"):
        sr._run_checked(["a"], runner=runner, env_updates={}, timeout_seconds=1, error_code="x",
                        working_directory=tmp_path / "gone")
    # a real child starts in the given folder and does not see the reserved key
    done = sr._run_checked([PY, "-c", SHOW.replace("sys.exit(3)", "pass")], runner=sr._default_command_runner,
                           env_updates={}, timeout_seconds=10, error_code="x", working_directory=tmp_path)
    seen = json.loads(done.stdout)
    assert seen["cwd"] == str(tmp_path.resolve()) and sr._INTERNAL_CWD_KEY not in seen["env"]


RUNNING = "SERVICE_NAME: QuorvelServer\n        STATE              : 4  RUNNING\n"
STOPPED = "SERVICE_NAME: QuorvelServer\n        STATE              : 1  STOPPED\n"
START_PENDING = "SERVICE_NAME: QuorvelServer\n        STATE              : 2  START_PENDING\n"


@pytest.mark.parametrize("answer, outcome", [
    ((0, RUNNING, ""), "RUNNING"),
    ((0, "state: running", ""), "RUNNING"),
    ((0, "STOPPED then RUNNING", ""), "RUNNING"),
    ((0, None, STOPPED), "STOPPED"),
    ((1060, STOPPED, ""), "STOPPED"),
    ((1060, "[SC] OpenService FAILED 1060", ""), "service_query_failed:QuorvelServer"),
    ((0, START_PENDING, ""), "service_state_unknown:QuorvelServer"),
    ((0, None, None), "service_state_unknown:QuorvelServer"),
])
def test_service_state(answer, outcome):
    runner = RecordingRunner(answer)
    try:
        got = sr._service_state("QuorvelServer", runner=runner, timeout_seconds=60)
    except E as error:
        got = str(error)
    assert got == outcome and runner.calls == [(["sc.exe", "query", "QuorvelServer"], {}, 60)]


@pytest.fixture
def clock(monkeypatch):
    """time.monotonic and time.sleep on a fake clock; returns the list of pauses."""
    import time

    now, pauses = [100.0], []
    monkeypatch.setattr(time, "monotonic", lambda: now[0])

    def sleep(seconds):
        pauses.append(seconds)
        now[0] += seconds

    monkeypatch.setattr(time, "sleep", sleep)
    return pauses


def test_start_and_stop(clock):
    runner = RecordingRunner((0, STOPPED, ""), (0, "", ""), (0, STOPPED, ""), (0, RUNNING, ""))
    sr._start_service("QuorvelPostgreSQL", runner=runner, timeout_seconds=60)
    assert runner.commands == [["sc.exe", "query", "QuorvelPostgreSQL"], ["sc.exe", "start", "QuorvelPostgreSQL"],
                               ["sc.exe", "query", "QuorvelPostgreSQL"], ["sc.exe", "query", "QuorvelPostgreSQL"]]
    assert {timeout for _, _, timeout in runner.calls} == {60} and clock == [0.25]
    assert all(env == {} for _, env, _ in runner.calls)
    already = RecordingRunner((0, STOPPED, ""))
    sr._stop_service("QuorvelServer", runner=already, timeout_seconds=60)
    assert len(already.calls) == 1
    with pytest.raises(E, match="^service_stop_failed:QuorvelServer$"):
        sr._stop_service("QuorvelServer", runner=RecordingRunner((0, RUNNING, ""), (5, "", "")), timeout_seconds=60)
    # a pending state ends the wait at once
    pending = RecordingRunner((0, STOPPED, ""), (0, "", ""), (0, START_PENDING, ""))
    with pytest.raises(E, match="^service_state_unknown:QuorvelServer$"):
        sr._start_service("QuorvelServer", runner=pending, timeout_seconds=60)
    assert len(pending.calls) == 3
    with pytest.raises(E, match="^service_state_unknown:QuorvelServer$"):
        sr._stop_service("QuorvelServer", runner=RecordingRunner((0, START_PENDING, "")), timeout_seconds=60)


@pytest.mark.parametrize("timeout, queries", [(2, 8), (0, 4), (2.9, 8)])
def test_wait_times_out_at_the_deadline(clock, timeout, queries):
    runner = RecordingRunner((0, STOPPED, ""))
    with pytest.raises(E, match="^service_state_timeout:QuorvelServer:RUNNING$"):
        sr._wait_service_state("QuorvelServer", "RUNNING", runner=runner, timeout_seconds=timeout)
    assert len(runner.calls) == queries and all(t == timeout for _, _, t in runner.calls)


def test_readiness_probe_on_the_test_cluster(pg_databases, tmp_path):
    env = pg_databases.create()
    port = int(env["PGPORT"])
    assert sr._default_readiness_probe(str(PG_ISREADY), port, "127.0.0.1", 0, 10, env) is True
    assert sr._default_readiness_probe(str(PG_ISREADY), 1, "LOCALHOST", 0, 10, env) is False
    for host in ("127.0.0.2", "0.0.0.0", "db"):
        with pytest.raises(E, match="^postgres_probe_must_be_local$"):
            sr._default_readiness_probe(str(PG_ISREADY), port, host, 5, 5, env)
    with pytest.raises(E, match="^missing_path:"):
        sr._default_readiness_probe(str(tmp_path / "pg_isready"), port, "10.0.0.1", 5, 5, env)


def test_readiness_probe_command_and_pauses(clock, monkeypatch):
    calls = []
    answers = [2, 0]

    def fake(command, env_updates, timeout_seconds):
        calls.append((command, env_updates, timeout_seconds))
        import subprocess

        return subprocess.CompletedProcess(command, answers.pop(0), "", "")

    monkeypatch.setattr(sr, "_default_command_runner", fake)
    env = {"PGHOST": "localhost"}
    assert sr._default_readiness_probe(str(PG_ISREADY), 5432, " LocalHost", 60, 7, env) is True
    assert calls[0] == ([str(PG_ISREADY), "-h", " LocalHost", "-p", "5432"], env, 7) and clock == [0.5]


@pytest.mark.parametrize("url, out", [
    ("HTTP://LocalHost:8000/api/v1/health", "http://LocalHost:8000/api/v1/health"),
    ("  http://[::1]:8000/api/v1/health?x=1#f ", "http://[::1]:8000/api/v1/health?x=1#f"),
    ("http://user@127.0.0.1/api/v1/health", "http://user@127.0.0.1/api/v1/health"),
    ("https://127.0.0.1/api/v1/health", "health_probe_must_be_local_http"),
    ("http://10.0.0.5/api/v1/health", "health_probe_must_be_local_http"),
    ("http://127.0.0.1.nip.io/api/v1/health", "health_probe_must_be_local_http"),
    (None, "health_probe_must_be_local_http"),
    ("", "health_probe_must_be_local_http"),
    ("/api/v1/health", "health_probe_must_be_local_http"),
    ("http://[::1/api/v1/health", "health_probe_must_be_local_http"),
    ("http://localhost/api/v1/health/", "invalid_health_path"),
    ("http://localhost", "invalid_health_path"),
    ("http://localhost/API/v1/health", "invalid_health_path"),
])
def test_health_url(url, out):
    try:
        got = sr._validate_health_url(url)
    except E as error:
        got = str(error)
    assert got == out


@pytest.fixture
def health_server():
    """A loopback server answering /api/v1/health with the (status, body) set in `reply`."""
    reply = {"status": 200, "body": b"{}"}

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(reply["status"])
            self.send_header("Content-Length", str(len(reply["body"])))
            self.end_headers()
            self.wfile.write(reply["body"])

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/api/v1/health", reply
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("status, body, outcome", [
    (200, b'{"ok": true, "app_version": "1.3.0"}', {"ok": True, "app_version": "1.3.0"}),
    (204, b"", "health_http_status_failed"),
    (503, b'{"ok": false}', "health_probe_failed"),
    (302, b"", "health_probe_failed"),
    (200, b"not json", "health_probe_failed"),
    (200, b'{"ok": "\xff"}', "health_probe_failed"),
    (200, b"[]", "health_payload_invalid"),
])
def test_health_probe(health_server, status, body, outcome):
    url, reply = health_server
    reply.update(status=status, body=body)
    try:
        got = sr._default_health_probe(url, 5)
    except E as error:
        got = str(error)
    assert got == outcome


def test_health_probe_refused_connection_and_url():
    import socket

    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    with pytest.raises(E, match="^health_probe_failed$") as info:
        sr._default_health_probe(f"http://127.0.0.1:{port}/api/v1/health", 0)
    assert isinstance(info.value.__cause__, OSError)
    with pytest.raises(E, match="^health_probe_must_be_local_http$"):
        sr._default_health_probe("http://192.0.2.1/api/v1/health", 1)


GOOD = {"ok": True, "app_version": " 5.7.0 ", "product_variant": "pro"}


@pytest.mark.parametrize("payload, version, variant, code", [
    (GOOD, "5.7.0", "PRO", None),
    ({**GOOD, "app_version": 5}, "5", "PRO", None),
    ({**GOOD, "ok": "true"}, "x", "nothing", "health_not_ok"),
    ({**GOOD, "ok": 1}, "5.7.0", "PRO", "health_not_ok"),
    ({"app_version": "5.7.0"}, "5.7.0", "PRO", "health_not_ok"),
    ({**GOOD, "app_version": "5.7.1"}, "5.7.0", "PRO", "health_version_mismatch"),
    ({**GOOD, "app_version": None}, "5.7.0", "PRO", "health_version_mismatch"),
    ({"ok": True, "app_version": "5.7.0"}, "5.7.0", "PRO", "health_variant_invalid"),
    (GOOD, "5.7.0", "PRO2", "health_variant_invalid"),
    ({**GOOD, "product_variant": "OWNER"}, "5.7.0", "PRO", "health_variant_mismatch"),
])
def test_health_gate(payload, version, variant, code):
    if code is None:
        assert sr._health_gate(payload, version=version, variant=variant) is None
        return
    with pytest.raises(E) as info:
        sr._health_gate(payload, version=version, variant=variant)
    assert str(info.value) == code
    if code == "health_variant_invalid":
        assert isinstance(info.value.__cause__, lb.UpgradeFoundationError)
