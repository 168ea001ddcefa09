"""Loopback ports a test's own servers listen on, never another test's.

A port read off a socket bound to port 0 and closed again is free only for
that moment: the kernel hands the same number to the next bind(0) of any
process, so a server a test starts (or restarts) on it later may find another
test's server there, and its client talks to the wrong one. `reserve_port()`
gives ports from below the kernel's ephemeral range, which bind(0) never
hands out, each held by a lock file for the life of the process that took it,
so every test of every run on this machine gets a port of its own:

    port = reserve_port()
    server = subprocess.Popen([..., str(port)])
"""

from __future__ import annotations

import fcntl
import os
import random
import socket
import tempfile
from pathlib import Path

# below Linux's default ephemeral range (32768-60999), above the well-known ports
_FIRST, _LAST = 20000, 32767
_held: list[int] = []


def _folder() -> Path:
    # one folder for the machine (runs side by side share the range), not the
    # run's own temporary folder
    base = Path("/tmp") if os.path.isdir("/tmp") else Path(tempfile.gettempdir())
    folder = base / f"clinic-test-ports-{os.getuid()}"
    folder.mkdir(mode=0o700, exist_ok=True)
    return folder


def _bindable(port: int) -> bool:
    with socket.socket() as sock:
        try:
            sock.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def reserve_port() -> int:
    """A loopback port no other test holds: locked for this process's life."""
    folder = _folder()
    start = random.SystemRandom().randrange(_FIRST, _LAST + 1)
    span = _LAST - _FIRST + 1
    for step in range(span):
        port = _FIRST + (start - _FIRST + step) % span
        fd = os.open(folder / f"{port}.lock", os.O_CREAT | os.O_RDWR, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        if not _bindable(port):
            os.close(fd)
            continue
        _held.append(fd)  # kept open: the lock lasts as long as the process
        return port
    raise RuntimeError("no free loopback port left for the tests")
