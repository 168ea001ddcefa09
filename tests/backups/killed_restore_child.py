"""The child of the killed-restore and killed-backup walks: one step of a
small clinic's life per run, chosen by the first argument. Its folders come
from the environment (DATABASE_URL, STORAGE_ROOT_PATH, TMPDIR, REDIS_URL);
KILLPOINT_DIR holds the archives and the cloud folder."""

from __future__ import annotations

import hashlib
import json
import os
import signal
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

    # the copy to the cloud folders runs on a thread of its own after a backup: not part of these walks
    sr.queue_cloud_backup_sync = lambda **kwargs: {"queued": False}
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
        elif step == "setup-cloud":
            # the archive carries the other server's cloud-sync settings; this server then has its own
            cloud = work / "cloud"
            (cloud / "Quorvel Backups").mkdir(parents=True)
            providers = json.dumps({"custom": {"enabled": True, "path": str(cloud)}})
            _settings(session, {"enabled": "1", "providers": providers, "keep_files": "9", "status": "archive"})
            made = sr.create_total_backup_file(session)["path"]
            os.replace(made, cloud / "Quorvel Backups" / sr._cloud_destination_filename(made))
            _settings(session, {"enabled": "1", "providers": providers, "keep_files": "3", "status": "this server"})
        elif step == "backup":
            sr.create_total_backup_file(session)
        elif step == "cloud":
            sr.restore_cloud_backup_file(session, "custom:" + _cloud_copy(work).name)
        elif step == "cloud-killed-after-commit":
            # killed the moment the database has committed, before the file transaction's commit
            real = sr.RestoreFileTransaction

            class KilledAtCommit(real):
                def commit(self):
                    os.kill(os.getpid(), signal.SIGKILL)

            sr.RestoreFileTransaction = KilledAtCommit
            sr.restore_cloud_backup_file(session, "custom:" + _cloud_copy(work).name)
        elif step == "total":
            sr.restore_total_backup_file(session, work / "total.zip")
        elif step == "imaging":
            sr.restore_imaging_backup_file(session, work / "imaging.zip")
        elif step.startswith("recover"):
            # the next start: what the kill left is settled, then the restore runs once more
            sr.recover_interrupted_restores(session)
            _print_state(sr, session)
            if step == "recover-then-backup":
                sr.create_total_backup_file(session)
            elif step == "recover-then-cloud":
                sr.restore_cloud_backup_file(session, "custom:" + _cloud_copy(work).name)
            elif step == "recover-then-total":
                sr.restore_total_backup_file(session, work / "total.zip")
            elif step == "recover-then-imaging":
                sr.restore_imaging_backup_file(session, work / "imaging.zip")
        _print_state(sr, session)


def _settings(session, values: dict) -> None:
    from app.models import SystemSetting

    for key, value in values.items():
        session.merge(SystemSetting(key="system.backup.cloud_sync." + key, value=value))
    session.commit()


def _cloud_copy(work: Path) -> Path:
    (copy,) = (work / "cloud" / "Quorvel Backups").iterdir()
    return copy


def _print_state(sr, session) -> None:
    from sqlmodel import select

    session.rollback()
    print(json.dumps({
        "patients": sorted(p.full_name for p in session.execute(select(sr.Patient)).scalars()),
        "uploads": _tree(sr._UPLOADS_ROOT), "storage": _tree(sr._STORAGE_ROOT, HOUSEKEEPING),
        "leftovers": _leftovers(sr), "cloud_sync": sr._snapshot_cloud_sync_settings(session)}))


if __name__ == "__main__":
    main(sys.argv[1])
