"""Folders a child run as the unprivileged account can read.

A checkout inside a private folder (one of `mktemp -d`, 0700) is out of that
account's reach; its children then import and run a copy, made once per
process under /tmp and removed at exit."""

from __future__ import annotations

import atexit
import os
import shutil
import tempfile
from pathlib import Path

_COPIES: dict[tuple[str, ...], list[str]] = {}


def _passable(folder: Path) -> bool:
    return all(p.stat().st_mode & 0o001 for p in [folder, *folder.parents])


def reachable_by_anyone(folders: list[Path]) -> list[str]:
    """`folders` themselves when every folder on their way lets others pass, otherwise their copies."""
    if all(_passable(f) for f in folders):
        return [str(f) for f in folders]
    key = tuple(str(f) for f in folders)
    if key not in _COPIES:
        root = Path(tempfile.mkdtemp(prefix="clinic-reachable-", dir="/tmp"))
        copies = []
        for n, folder in enumerate(folders):
            shutil.copytree(folder, root / str(n) / folder.name, symlinks=True)
            copies.append(str(root / str(n) / folder.name))
        for where, _dirs, files in os.walk(root):
            os.chmod(where, 0o755)
            for name in files:
                os.chmod(os.path.join(where, name), 0o755)
        atexit.register(shutil.rmtree, root, True)
        _COPIES[key] = copies
    return list(_COPIES[key])
