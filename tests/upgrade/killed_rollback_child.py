"""The child of the killed-rollback walk: the file side of a rollback to the
safety snapshot (the program tree, then the runtime files) on a small
installation under KILLPOINT_DIR, one step per run."""

from __future__ import annotations

import hashlib
import json
import os
import sys
from pathlib import Path

TX = "tx-1"


def _write(path: Path, data: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def _tree(root: Path) -> dict:
    out = {}
    if not root.exists():
        return out
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root).as_posix()
        if p.is_file():
            out[rel] = hashlib.sha256(p.read_bytes()).hexdigest()[:12]
        elif p.is_dir() and not any(p.iterdir()):
            out[rel + "/"] = "empty"
    return out


def main(step: str) -> None:
    base = Path(os.environ["KILLPOINT_DIR"])
    snap, root, data = base / "snapshot", base / "apps" / "Quorvel Pro", base / "ProgramData"
    if step == "setup":
        _write(snap / "program" / "app.exe", b"program 1.4.0")
        _write(snap / "program" / "bin" / "core.dll", b"core 1.4.0")
        _write(snap / "program" / "uploads" / "old.png", b"the snapshot's copy of a clinic file")
        _write(snap / "runtime" / "backend.env", b"DATABASE_URL=postgresql://clinic:secret@127.0.0.1/clinic 1.4.0\n")
        _write(snap / "runtime" / "runtime-info.env", b"VERSION=1.4.0\n")
        _write(root / "app.exe", b"program 1.5.0")
        _write(root / "bin" / "core.dll", b"core 1.5.0")
        _write(root / "bin" / "extra.dll", b"only in 1.5.0")
        _write(root / "uploads" / "2026" / "xray.png", b"an x-ray written after the snapshot")
        _write(root / "IMAGING" / "scan.dcm", b"DICM")
        (root / "logs").mkdir()
        _write(data / "runtime" / "backend.env", b"DATABASE_URL=postgresql://clinic:secret@127.0.0.1/clinic 1.5.0\n")
        _write(data / "runtime" / "runtime-info.env", b"VERSION=1.5.0\n")
        return
    from app.services import schemarewind as sr

    if step == "rollback":
        sr._restore_program(snap, root, TX)
        sr._restore_runtime_files(snap, data)
    elif step == "next-start":
        # the rollback run again, as the next attempt does, then once more
        for _ in range(2):
            sr._restore_program(snap, root, TX)
            sr._restore_runtime_files(snap, data)
            _print_state(root, data)
        return
    _print_state(root, data)


def _print_state(root: Path, data: Path) -> None:
    beside = sorted(p.name for p in root.parent.iterdir() if p != root)
    temps = sorted(p.name for p in (data / "runtime").iterdir() if p.name.endswith(".tmp"))
    print(json.dumps({"program": _tree(root), "runtime": _tree(data / "runtime"), "leftovers": beside + temps}))


if __name__ == "__main__":
    main(sys.argv[1])
