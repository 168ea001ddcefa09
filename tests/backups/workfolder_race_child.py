"""The child of the work-folder race: a restore of one clinic and the start-up
recovery of another clinic sharing its temporary folder, made to meet at a
chosen point of the restore. Steps: "setup" (the archives in KILLPOINT_DIR),
"restore <total|imaging> <made|held>" (says "met" on its output at the point,
then waits for a line on its input), "sweep" (the recovery, its result as
JSON). Folders come from the environment (DATABASE_URL, STORAGE_ROOT_PATH,
TMPDIR)."""

from __future__ import annotations

import json
import os
import sys
import tempfile
from pathlib import Path


def _meet() -> None:
    print("met", flush=True)
    sys.stdin.readline()


def main(argv) -> None:
    step = argv[0]
    if step == "restore" and argv[2] == "made":
        # the restore's work folder has its name, nothing else has happened to it
        real = tempfile.mkdtemp
        met = []

        def mkdtemp(*args, **kwargs):
            made = real(*args, **kwargs)
            if not met and str(kwargs.get("prefix", "")).startswith("quorvel_"):
                met.append(made)
                _meet()
            return made

        tempfile.mkdtemp = mkdtemp
    import app.services.strongroom as sr
    from sqlmodel import Session, SQLModel

    work = Path(os.environ["KILLPOINT_DIR"])
    SQLModel.metadata.create_all(sr.engine)
    with Session(sr.engine) as session:
        if step == "setup":
            session.add(sr.Patient(full_name="a patient"))
            session.commit()
            for rel in ("patients/1/photo.jpg",):
                (sr._UPLOADS_ROOT / rel).parent.mkdir(parents=True, exist_ok=True)
                (sr._UPLOADS_ROOT / rel).write_bytes(b"photo")
            (sr._STORAGE_ROOT / "imaging/x").mkdir(parents=True, exist_ok=True)
            (sr._STORAGE_ROOT / "imaging/x/1.dcm").write_bytes(b"x-ray")
            os.replace(sr.create_total_backup_file(session)["path"], work / "total.zip")
            os.replace(sr.create_imaging_backup_file(session)["path"], work / "imaging.zip")
        elif step == "restore":
            if argv[2] == "held":
                real = sr.RestoreFileTransaction

                class MeetingFirst(real):
                    def __init__(self):
                        _meet()
                        super().__init__()

                sr.RestoreFileTransaction = MeetingFirst
            if argv[1] == "total":
                sr.restore_total_backup_file(session, work / "total.zip")
            else:
                sr.restore_imaging_backup_file(session, work / "imaging.zip")
            print(json.dumps({"restored": True}), flush=True)
        elif step == "sweep":
            print(json.dumps({"removed": sr.recover_interrupted_restores(session)["work_folders_removed"]}))


if __name__ == "__main__":
    main(sys.argv[1:])
