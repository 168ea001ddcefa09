"""Helpers for the backup file tests: archives on disk and child processes
that run with a file-size limit or as an unprivileged account."""

from __future__ import annotations

import atexit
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


_REACHABLE: list[str] = []


def _reachable_by_anyone(folders: list[Path]) -> list[str]:
    """The module folders as the unprivileged account can read them: the folders themselves when
    every folder on their way lets others pass, otherwise one copy per process in a folder of its own
    under /tmp (a checkout inside a private folder, such as one of mktemp -d, is out of its reach)."""
    def passable(folder: Path) -> bool:
        return all(p.stat().st_mode & 0o001 for p in [folder, *folder.parents])

    if all(passable(f) for f in folders):
        return [str(f) for f in folders]
    if not _REACHABLE:
        root = Path(tempfile.mkdtemp(prefix="clinic-modules-", dir="/tmp"))
        for n, folder in enumerate(folders):
            shutil.copytree(folder, root / str(n), symlinks=True)
            _REACHABLE.append(str(root / str(n)))
        for where, dirs, files in os.walk(root):
            os.chmod(where, 0o755)
            for name in files:
                os.chmod(os.path.join(where, name), 0o755)
        atexit.register(shutil.rmtree, root, True)
    return list(_REACHABLE)


def _child_env(as_nobody: bool = False) -> dict:
    folders = _module_folders()
    if as_nobody and os.getuid() == 0:
        paths = _reachable_by_anyone(folders)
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
