"""A clinic whose imaging folder is its uploads folder mounted a second time
(a bind mount, as a container given one host folder under both paths has
it): one run, inside a mount namespace of its own (`unshare -m`), on SQLite.
Ali at 1 and Sara at 2, an X-ray each in the one folder; another server's
copy trading their ids is restored (the first argument: "json", "total",
"file": a total archive without imaging, taken while their ids were
traded, restored by its file once they are traded back; or "killed": the
JSON restore stopped dead once its folders are moved, before its database
commit, by a run of its own, then the host's start-up recovery); the charts
and the files are printed as one JSON line. Its folders
come from the environment (DATABASE_URL, STORAGE_ROOT_PATH, TMPDIR)."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from datetime import datetime
from pathlib import Path

from renumbering import traded  # beside this script

T0 = datetime(2024, 3, 1, 9, 0)


def cut() -> None:
    """The JSON restore of the traded copy, the process ended once its folders are moved."""
    import app.gatekit as gk
    import app.services.rewindjournal as rj
    import app.services.strongroom as sr
    from sqlmodel import Session

    moving = rj.RestoreFileTransaction.move_trees

    def move_then_die(self, moves, root):
        moving(self, moves, root)
        os._exit(0)

    rj.RestoreFileTransaction.move_trees = move_then_die
    with Session(sr.engine) as session:
        gk._restore_json_backup(session, traded(sr.build_json_backup_payload(session)))
    raise SystemExit("the restore was not stopped at its folder moves")


def main(kind: str) -> None:
    if kind == "cut":
        return cut()
    storage = Path(os.environ["STORAGE_ROOT_PATH"])
    uploads, imaging = storage.parent / "uploads", storage / "imaging"
    (uploads / "patients").mkdir(parents=True)
    imaging.mkdir(parents=True)
    subprocess.run(["mount", "--bind", str(uploads), str(imaging)], check=True)

    import app.gatekit as gk
    import app.models as m
    import app.services.chartroll as chartroll
    import app.services.strongroom as sr
    from sqlmodel import Session, SQLModel, select

    chartroll.reconcile_patient_master_foundation = lambda session, limit=10000: {"updated": 0}
    SQLModel.metadata.create_all(sr.engine)
    with Session(sr.engine) as session:
        session.add_all([m.Patient(id=1, name="Ali", patient_uid="u-ali", created_at=T0, updated_at=T0),
                         m.Patient(id=2, name="Sara", patient_uid="u-sara", created_at=T0, updated_at=T0)])
        session.commit()
        for pid, owner in ((1, "ali"), (2, "sara")):
            (uploads / "patients" / str(pid)).mkdir()
            (uploads / "patients" / str(pid) / "xray.png").write_text(owner)
        if kind == "json":
            gk._restore_json_backup(session, traded(sr.build_json_backup_payload(session)))
        elif kind == "file":
            session.add(m.SystemSetting(key="system.backup.include_imaging_files", value="0"))
            session.commit()
            gk._restore_json_backup(session, traded(sr.build_json_backup_payload(session)))
            made = sr.create_total_backup_file(session)
            gk._restore_json_backup(session, traded(sr.build_json_backup_payload(session)))
            sr.restore_total_backup_file(session, made["path"])
        elif kind == "killed":
            subprocess.run([sys.executable, __file__, "cut"], check=True)  # the same mount namespace
            session.expire_all()
            sr.recover_interrupted_restores(session)
        else:
            sr.restore_total_backup_payload(session, traded(sr.build_total_backup_payload(session)), None)
        session.expire_all()
        holders = {p.id: p.patient_uid for p in session.exec(select(m.Patient))}
        shown = {p.relative_to(uploads).as_posix(): p.read_text()
                 for p in sorted((uploads / "patients").rglob("*")) if p.is_file()}
        left = [p.name for root in (uploads, imaging) for p in root.iterdir() if p.name.startswith(".quorvel-restore-")]
        print(json.dumps({"holders": holders, "files": shown, "journals": left}, sort_keys=True))


if __name__ == "__main__":
    main(sys.argv[1])
