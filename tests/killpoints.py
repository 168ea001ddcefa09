"""Kill-point support: a child interpreter killed by SIGKILL at the Nth call
of one system call (strace's fault injection), so that a test can walk every
point of an operation and check what the next run makes of the remains.

    counts = count_calls(argv, env)            # {"rename": 12, "unlink": 30, ...}
    for name, n in points(counts):
        assert killed_at(argv, env, name, n)   # True: the child died there

The calls are counted per process (the child's own; an operation that starts
programs is traced into them with `follow=True`)."""

from __future__ import annotations

import collections
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

# The calls that change what lies on disk, and the syncs that make it last.
FILE_CALLS = ("rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "mkdir", "mkdirat",
              "write", "pwrite64", "copy_file_range", "sendfile", "fsync", "fdatasync", "ftruncate", "link",
              "symlink", "utimensat", "fchmod", "chmod")

_LINE = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\(")


def strace() -> str:
    found = shutil.which("strace")
    if not found:
        pytest.skip("strace is not installed (tools/deps.txt lists it): the kill points cannot be walked")
    return found


def count_calls(argv, env, *, calls=FILE_CALLS, cwd=None, follow=False) -> dict:
    """One undisturbed run: how often each call was made. The run must succeed."""
    out = Path(env["KILLPOINT_DIR"]) / "strace.log"
    cmd = [strace(), "-qq", *(["-f"] if follow else []), "-e", "trace=" + ",".join(calls), "-o", str(out), *argv]
    done = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    counts = collections.Counter()
    for line in out.read_text().splitlines():
        m = _LINE.match(line)
        if m and m.group(1) in calls:
            counts[m.group(1)] += 1
    out.unlink()
    return dict(counts)


def points(counts: dict):
    """Every (call, n) of a counted run."""
    for name in sorted(counts):
        for n in range(1, counts[name] + 1):
            yield name, n


def killed_at(argv, env, call: str, n: int, *, cwd=None, follow=False) -> bool:
    """Runs the child with SIGKILL delivered on entering its nth `call`.
    True when it died by the signal, False when it finished first."""
    cmd = [strace(), "-qq", *(["-f"] if follow else []), "-o", "/dev/null",
           "-e", f"inject={call}:signal=KILL:when={n}", *argv]
    done = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True, timeout=600)
    if done.returncode == 0:
        return False
    assert done.returncode in (-9, 137), done.stderr
    return True


def run_child(child: Path, env: dict, step: str) -> list:
    """One undisturbed step of a child script; its output lines as JSON. The step must succeed."""
    done = subprocess.run([sys.executable, str(child), step], env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]
