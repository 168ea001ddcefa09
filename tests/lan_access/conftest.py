import io
import locale
import os
import subprocess

import pytest

from app.services import lanwarden as lw

LAN_ENV = ("QUORVEL_HOST_COMPUTER_NAME", "COMPUTERNAME", "QUORVEL_HOST_DEVICE_IDENTITY_FILE",
           "QUORVEL_PUBLIC_HTTP_PORT", "HTTP_PORT", "GATEWAY_PORT", "QUORVEL_LAN_DISCOVERY_PORT",
           "QUORVEL_PRODUCT_VARIANT", "PRODUCT_VARIANT", "QUORVEL_FIREWALL_RULES", "SystemRoot")


@pytest.fixture(autouse=True)
def lan_env(monkeypatch):
    """A clean LAN environment: none of the module's variables, an empty check
    cache and host settings that name no variant."""
    for name in LAN_ENV:
        monkeypatch.delenv(name, raising=False)
    from app.settings import settings
    monkeypatch.setattr(settings, "QUORVEL_PRODUCT_VARIANT", "", raising=False)
    monkeypatch.setattr(settings, "QUORVEL_PRODUCT_NAME", "", raising=False)
    monkeypatch.setattr(lw, "_CHECK_CACHE", {})
    return monkeypatch


class RecordingRun:
    """Stands in for `_run`: records (cmd, timeout) and answers from a rule."""

    def __init__(self, answer):
        self.calls = []
        self.answer = answer

    def __call__(self, cmd, timeout=8.0):
        self.calls.append((list(cmd), timeout))
        return self.answer(list(cmd))


@pytest.fixture
def recording_run(monkeypatch):
    """Installs a RecordingRun answering from `answer(cmd)` as the module's `_run`."""
    def install(answer):
        run = RecordingRun(answer)
        monkeypatch.setattr(lw, "_run", run)
        return run
    return install


@pytest.fixture
def windows(monkeypatch):
    monkeypatch.setattr(lw, "is_windows_install", lambda: True)


class RecordingProcess:
    """Stands in for `subprocess.run` beneath `_run`: records (argv, keywords)
    and answers (exit status, stdout bytes, stderr bytes) from a rule, the
    bytes decoded as text mode decodes them (the given encoding, else the
    platform's, and the given error handling, else strict)."""

    def __init__(self, answer):
        self.calls = []
        self.answer = answer

    def __call__(self, argv, **kw):
        self.calls.append((list(argv), kw))
        code, out, err = self.answer(list(argv))

        def text(raw):
            stream = io.TextIOWrapper(io.BytesIO(raw), encoding=kw.get("encoding") or locale.getpreferredencoding(False),
                                      errors=kw.get("errors") or "strict")
            return stream.read()

        return subprocess.CompletedProcess(argv, code, text(out), text(err))


@pytest.fixture
def recording_process(monkeypatch):
    """Installs a RecordingProcess answering from `answer(argv)` as the process runner."""
    def install(answer):
        run = RecordingProcess(answer)
        monkeypatch.setattr(subprocess, "run", run)
        return run
    return install
