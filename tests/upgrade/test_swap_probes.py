import json
import socket

import pytest

from app.services import liftbase as lb
from app.services import swapwright as sw
from swap_install import PG_ISREADY

E = sw.InPlaceReplacementError


def refusal(fn, *args, **kw):
    with pytest.raises(E) as info:
        fn(*args, **kw)
    return info.value


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_readiness_of_the_test_cluster(_pg_cluster, fake_clock):
    assert sw._default_readiness_probe(str(PG_ISREADY), _pg_cluster["port"], "127.0.0.1", 0, 5) is True
    assert fake_clock.sleeps == []


def test_readiness_gives_up_after_its_limit(fake_clock):
    # nothing listens: pg_isready really runs and fails; the limit of 0 still allows one second
    assert sw._default_readiness_probe(PG_ISREADY, free_port(), "127.0.0.1", 0, 5) is False
    assert fake_clock.sleeps == [0.5, 0.5]


@pytest.fixture
def fake_isready(tmp_path):
    """pg_isready exiting 2 on its first run and 0 after; argv lines in `log`."""
    path = tmp_path / "pg" / "pg_isready"
    path.parent.mkdir()
    log = tmp_path / "isready.log"
    path.write_text(f"#!/bin/sh\necho \"$@\" >> {log}\n[ -f {tmp_path}/up ] && exit 0\ntouch {tmp_path}/up\nexit 2\n")
    path.chmod(0o755)
    return path, log


def test_readiness_polls_until_accepted(fake_isready, fake_clock, tmp_path):
    path, log = fake_isready
    (tmp_path / "pg" / "link").symlink_to(path)
    assert sw._default_readiness_probe(str(tmp_path / "pg" / ".." / "pg" / "pg_isready"), 5432, "LOCALHOST", 60, 3)
    assert fake_clock.sleeps == [0.5]
    assert log.read_text().splitlines() == ["-h LOCALHOST -p 5432"] * 2
    assert str(refusal(sw._default_readiness_probe, tmp_path / "pg" / "link", 5432, "::1", 60, 3)) == \
        f"symlink_not_allowed:{tmp_path / 'pg' / 'link'}"


def test_readiness_uses_the_module_runner_with_the_resolved_path(fake_isready, fake_clock, monkeypatch):
    path, _ = fake_isready
    seen = []
    monkeypatch.setattr(sw, "_default_command_runner", lambda command, timeout: seen.append((command, timeout)) or
                        type("Done", (), {"returncode": 0})())
    assert sw._default_readiness_probe(path, 5432, "127.0.0.1", 60, 7) is True
    assert seen == [([str(path), "-h", "127.0.0.1", "-p", "5432"], 7)]


@pytest.mark.parametrize("host", ["127.0.0.2", "0.0.0.0", "", None, "db.example"])
def test_readiness_refuses_remote_hosts(fake_isready, fake_clock, host):
    path, log = fake_isready
    assert str(refusal(sw._default_readiness_probe, path, 5432, host, 60, 3)) == "postgres_probe_must_be_local"
    assert not log.exists()


def test_readiness_resolves_the_program_first(tmp_path):
    assert str(refusal(sw._default_readiness_probe, tmp_path / "nope", 5432, "10.0.0.5", 60, 3)) == \
        f"missing_path:{tmp_path / 'nope'}"


@pytest.mark.parametrize("url, result", [
    ("HTTP://LocalHost:8000/api/v1/health", "http://LocalHost:8000/api/v1/health"),
    (" http://[::1]:8000/api/v1/health ", "http://[::1]:8000/api/v1/health"),
    ("http://127.0.0.1/api/v1/health?x=1#f", "http://127.0.0.1/api/v1/health?x=1#f"),
    ("http://user@localhost:1/api/v1/health", "http://user@localhost:1/api/v1/health"),
    ("https://127.0.0.1:8000/api/v1/health", "health_probe_must_be_local_http"),
    ("http://10.0.0.5:8000/api/v1/health", "health_probe_must_be_local_http"),
    ("http://127.0.0.2/api/v1/health", "health_probe_must_be_local_http"),
    ("/api/v1/health", "health_probe_must_be_local_http"),
    ("", "health_probe_must_be_local_http"), (None, "health_probe_must_be_local_http"),
    ("http://[::1/api/v1/health", "health_probe_must_be_local_http"),
    ("http://127.0.0.1:8000/api/v1/health/", "invalid_health_path"),
    ("http://127.0.0.1:8000", "invalid_health_path"),
    ("http://127.0.0.1:8000/API/v1/health", "invalid_health_path"),
])
def test_health_url(url, result):
    if result.startswith(("health_", "invalid_")):
        assert str(refusal(sw._validate_health_url, url)) == result
    else:
        assert sw._validate_health_url(url) == result


def test_health_probe_reads_one_document(health_server, monkeypatch):
    monkeypatch.setenv("http_proxy", f"http://127.0.0.1:{free_port()}")
    monkeypatch.setenv("HTTP_PROXY", f"http://127.0.0.1:{free_port()}")
    health_server.answer({"ok": True, "app_version": "1.3.0", "extra": [1]})
    assert sw._default_health_probe(health_server.url("/api/v1/health?probe=1"), 0) == \
        {"ok": True, "app_version": "1.3.0", "extra": [1]}
    assert [path for path, _ in health_server.requests] == ["/api/v1/health?probe=1"]


@pytest.mark.parametrize("status, body, headers, code", [
    (204, b"", {}, "health_http_status_failed"),
    (201, b"{}", {}, "health_http_status_failed"),
    (503, b'{"ok": true}', {}, "health_probe_failed"),
    (302, b"", {"Location": "/api/v1/health"}, "health_probe_failed"),
    (200, b"[]", {}, "health_payload_invalid"),
    (200, b"not json", {}, "health_probe_failed"),
    (200, b'{"ok": "\xff"}', {}, "health_probe_failed"),
    (200, b"\xef\xbb\xbf{}", {}, "health_probe_failed"),
])
def test_health_probe_failures(health_server, status, body, headers, code):
    health_server.answer(status=status, body=body, headers=headers)
    err = refusal(sw._default_health_probe, health_server.url(), 5)
    assert str(err) == code and len(health_server.requests) == 1
    assert (err.__cause__ is not None) == (code == "health_probe_failed")


def test_health_probe_without_a_server():
    err = refusal(sw._default_health_probe, f"http://127.0.0.1:{free_port()}/api/v1/health", 5)
    assert str(err) == "health_probe_failed" and isinstance(err.__cause__, ConnectionRefusedError)
    assert str(refusal(sw._default_health_probe, "http://10.1.2.3/api/v1/health", 5)) == \
        "health_probe_must_be_local_http"


GOOD = {"ok": True, "app_version": " 5.7.0 ", "product_variant": "pro"}
MISSING = object()


@pytest.mark.parametrize("changes, version, variant, code", [
    ({}, "5.7.0", "PRO", None), ({}, " 5.7.0", " Pro ", None),
    ({"app_version": 5}, "5", "PRO", None),
    ({"ok": "true"}, "x", "x", "health_not_ok"), ({"ok": 1}, "5.7.0", "PRO", "health_not_ok"),
    ({"ok": None}, "5.7.0", "PRO", "health_not_ok"), ({"ok": MISSING}, "5.7.0", "PRO", "health_not_ok"),
    ({"app_version": "5.7.1"}, "5.7.0", "PRO", "health_version_mismatch"),
    ({"app_version": "5.7.0-RC"}, "5.7.0-rc", "PRO", "health_version_mismatch"),
    ({"app_version": None}, "5.7.0", "PRO", "health_version_mismatch"),
    ({"product_variant": MISSING}, "5.7.0", "PRO", "health_variant_invalid"),
    ({"product_variant": "PRO2"}, "5.7.0", "PRO", "health_variant_invalid"),
    ({}, "5.7.0", "GOLD", "health_variant_invalid"),
    ({"product_variant": "OWNER"}, "5.7.0", "PRO", "health_variant_mismatch"),
])
def test_health_gate(changes, version, variant, code):
    payload = {k: v for k, v in {**GOOD, **changes}.items() if v is not MISSING}
    if code is None:
        assert sw._health_gate(payload, target_version=version, expected_variant=variant) is None
        return
    err = refusal(sw._health_gate, payload, target_version=version, expected_variant=variant)
    assert str(err) == code
    if code == "health_variant_invalid":
        assert isinstance(err.__cause__, lb.UpgradeFoundationError)
