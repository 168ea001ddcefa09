"""Helpers for the backup file tests: archives on disk and child processes
that run with a file-size limit or as an unprivileged account."""

from __future__ import annotations

import os
import pwd
import resource
import shutil
import subprocess
import sys
import tempfile
import textwrap
import zipfile
from pathlib import Path

import pytest

from app.services import vaultshelf

_TESTS = str(Path(__file__).resolve().parents[1])
if _TESTS not in sys.path:  # other areas' conftests load this file by its path, outside the package
    sys.path.insert(0, _TESTS)
from reachable import reachable_by_anyone  # noqa: E402


def make_archive(path: Path, members: dict | None = None, *, stored: bool = False) -> Path:
    members = {"manifest.json": b"{}", "data/rows.json": b"[1, 2, 3]" * 50} if members is None else members
    path.parent.mkdir(parents=True, exist_ok=True)
    method = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(path, "w", method) as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return path


@pytest.fixture
def archive(tmp_path):
    return lambda name="backup.zip", members=None, **kw: make_archive(tmp_path / name, members, **kw)


def _module_folders() -> list[Path]:
    build = Path(vaultshelf.__file__).resolve().parents[2]
    host = Path(sys.modules["app.settings"].__file__).resolve().parents[1] if "app.settings" in sys.modules else None
    return [build] + ([host] if host else [])


def _child_env(as_nobody: bool = False) -> dict:
    folders = _module_folders()
    if as_nobody and os.getuid() == 0:
        paths = reachable_by_anyone(folders)
    else:
        paths = [str(f) for f in folders] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


def run_child(script: str, *, fsize_limit: int | None = None, as_nobody: bool = False) -> subprocess.CompletedProcess:
    """Runs `script` in a fresh /usr/bin/python3; its stdout is returned."""

    def limit():
        if fsize_limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize_limit, fsize_limit))
        if as_nobody and os.getuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

    done = subprocess.run(
        ["/usr/bin/python3", "-c", textwrap.dedent(script)],
        env=_child_env(as_nobody), capture_output=True, text=True, timeout=120, preexec_fn=limit, cwd="/",
    )
    assert done.returncode == 0, done.stderr
    return done


@pytest.fixture
def shared_dir():
    """A folder the unprivileged child can reach (tmp_path's parents are private)."""
    path = Path(tempfile.mkdtemp(prefix="vault-shared-", dir="/tmp"))
    path.chmod(0o777)
    yield path
    shutil.rmtree(path, ignore_errors=True)
