"""The child of the killed-restore walk: one step of a small clinic's life
per run, chosen by the first argument. Its folders come from the environment
(DATABASE_URL, STORAGE_ROOT_PATH, TMPDIR); KILLPOINT_DIR holds the archives."""

from __future__ import annotations

import hashlib
import json
import os
import sys
from pathlib import Path

HOUSEKEEPING = ("backups", "logs", ".locks")  # kept by every restore, written by the operations themselves


def _write(path: Path, data: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def _tree(root: Path, skip=()) -> dict:
    out = {}
    if not root.exists():
        return out
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root).as_posix()
        if rel.split("/")[0] in skip or rel == "enterprise/sync_epoch_v19.json":
            continue
        if p.is_file():
            out[rel] = hashlib.sha256(p.read_bytes()).hexdigest()[:12]
        elif p.is_dir() and not any(p.iterdir()):
            out[rel + "/"] = "empty"
    return out


def _leftovers(sr) -> list:
    found = []
    for root in (sr._UPLOADS_ROOT, sr._STORAGE_ROOT):
        for p in root.rglob("*"):
            if p.name.startswith(".quorvel-restore-") or p.name.endswith((".tmp", ".part")):
                found.append(str(p))
    temp = Path(os.environ["TMPDIR"])
    found += [str(p) for p in temp.iterdir() if p.name.startswith("quorvel_")]
    return found


def main(step: str) -> None:
    import app.services.strongroom as sr
    from sqlmodel import Session, SQLModel, select

    work = Path(os.environ["KILLPOINT_DIR"])
    uploads, storage = sr._UPLOADS_ROOT, sr._STORAGE_ROOT
    with Session(sr.engine) as session:
        if step == "setup":
            SQLModel.metadata.create_all(sr.engine)
            session.add(sr.Patient(full_name="new patient"))
            session.commit()
            _write(uploads / "patients/1/photo.jpg", b"photo of the archive")
            _write(uploads / "patients/2/scan.jpg", b"scan of the archive")
            _write(storage / "branding/logo.png", b"logo of the archive")
            _write(storage / "imaging/x/1.dcm", b"x-ray 1 of the archive")
            _write(storage / "imaging/x/2.dcm", b"x-ray 2 of the archive")
            os.replace(sr.create_total_backup_file(session)["path"], work / "total.zip")
            os.replace(sr.create_imaging_backup_file(session)["path"], work / "imaging.zip")
            # the clinic moves on: other rows, other files, one written after the archives
            for p in session.execute(select(sr.Patient)).scalars():
                p.full_name = "old patient"
            session.commit()
            _write(uploads / "patients/1/photo.jpg", b"photo of the clinic")
            (uploads / "patients/2/scan.jpg").unlink()
            (uploads / "patients/2").rmdir()
            _write(uploads / "later/after.jpg", b"written after the archive")
            _write(storage / "branding/logo.png", b"logo of the clinic")
            _write(storage / "imaging/x/1.dcm", b"x-ray 1 of the clinic")
            (storage / "imaging/x/2.dcm").unlink()
            _write(storage / "imaging/x/3.dcm", b"x-ray 3 of the clinic")
        elif step == "total":
            sr.restore_total_backup_file(session, work / "total.zip")
        elif step == "imaging":
            sr.restore_imaging_backup_file(session, work / "imaging.zip")
        elif step.startswith("recover"):
            # the next start: what the kill left is settled, then the restore runs once more
            sr.recover_interrupted_restores(session)
            _print_state(sr, session)
            if step == "recover-then-total":
                sr.restore_total_backup_file(session, work / "total.zip")
            elif step == "recover-then-imaging":
                sr.restore_imaging_backup_file(session, work / "imaging.zip")
        _print_state(sr, session)


def _print_state(sr, session) -> None:
    from sqlmodel import select

    session.rollback()
    print(json.dumps({
        "patients": sorted(p.full_name for p in session.execute(select(sr.Patient)).scalars()),
        "uploads": _tree(sr._UPLOADS_ROOT), "storage": _tree(sr._STORAGE_ROOT, HOUSEKEEPING),
        "leftovers": _leftovers(sr)}))


if __name__ == "__main__":
    main(sys.argv[1])
