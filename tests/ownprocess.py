"""A process known by a pid written down somewhere (a pidfile, a server's
state file), stopped or asked after without ever reaching another process
that has since been given the same pid: pids come round again within minutes
on a busy machine.

A pid is written down with its start time, read while the process is known
to be alive; a later look-up opens a pidfd and keeps it only when the process
behind it started at that time. Signals and waits then go through the pidfd,
which names that one process whatever becomes of its pid.

The start time is in clock ticks (a hundredth of a second): a pid comes round
only after the whole pid space has been handed out, far later than that.

    text = record(server.pid)        # "4242 81733": pid and start time
    alive(text)                      # False once it ended, whoever has 4242 now
    stop(text, signal.SIGTERM)       # that process only; waits for its end
"""

from __future__ import annotations

import contextlib
import os
import select
import signal as _signal


def start_time(pid: int) -> int | None:
    """The process's start time in clock ticks since boot, or None when no
    process has that pid."""
    try:
        with open(f"/proc/{pid}/stat") as fh:
            fields = fh.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return int(fields[19])  # the 22nd field; the first two precede the ")"


def record(pid: int) -> str:
    """The pid and start time of a process that is alive now, as one line of
    text. Raises ProcessLookupError when there is no such process."""
    started = start_time(pid)
    if started is None:
        raise ProcessLookupError(pid)
    return f"{pid} {started}"


def pid_of(text: str) -> int:
    """The pid of a record."""
    return int(text.split()[0])


def opened(text: str) -> int | None:
    """A pidfd of exactly the recorded process, or None when it has ended and
    been reaped (its pid free, or another process's by now). The caller closes
    the descriptor."""
    pid, started = (int(part) for part in text.split())
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return None
    # the descriptor names whoever had the pid when it was opened: kept only
    # if that is the recorded process
    if start_time(pid) != started:
        os.close(fd)
        return None
    return fd


def _ended(fd: int, timeout: float | None) -> bool:
    ready, _, _ = select.select([fd], [], [], timeout)
    return bool(ready)


def alive(text: str) -> bool:
    """Whether the recorded process is still running (not ended, not a zombie)."""
    fd = opened(text)
    if fd is None:
        return False
    try:
        return not _ended(fd, 0)
    finally:
        os.close(fd)


def send(text: str, sig: int) -> bool:
    """Sends sig to the recorded process if it has not ended; returns whether
    it was sent."""
    fd = opened(text)
    if fd is None:
        return False
    try:
        _signal.pidfd_send_signal(fd, sig)
    except ProcessLookupError:
        return False
    finally:
        os.close(fd)
    return True


def stop(text: str, sig: int, timeout: float | None = 15.0, *, reap: bool = True) -> bool:
    """Sends sig to the recorded process, if it is still running, and waits
    for its end; SIGKILL after `timeout` seconds (None: waits as long as it
    takes). Reaps it when it is a child of this process, unless `reap` is
    False (a Popen that will reap it itself). Returns False, having sent
    nothing, when the process had already gone."""
    fd = opened(text)
    if fd is None:
        return False
    try:
        with contextlib.suppress(ProcessLookupError):
            _signal.pidfd_send_signal(fd, sig)
        if not _ended(fd, timeout):
            with contextlib.suppress(ProcessLookupError):
                _signal.pidfd_send_signal(fd, _signal.SIGKILL)
            _ended(fd, None)
        if reap:
            with contextlib.suppress(ChildProcessError):
                os.waitid(os.P_PIDFD, fd, os.WEXITED | os.WNOHANG)
    finally:
        os.close(fd)
    return True


def signal_group(child, sig: int) -> bool:
    """Sends sig to the process group led by `child` (a Popen started in a
    session or group of its own) while the group is surely still its own: as
    long as the leader is not reaped, even a zombie, no other process can
    be given its pid and so lead a group of that number. Popen reaps on
    wait(), communicate() and a poll() that sees the end. Returns whether the
    signal was sent."""
    if child.returncode is not None:
        return False
    try:
        os.killpg(child.pid, sig)
    except ProcessLookupError:
        return False
    return True
