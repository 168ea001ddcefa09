"""The child of the killed permanent-deletion walk: one step per run, chosen
by the first argument ("setup", "delete", "state", "recover-then-delete";
"cut-delete": the deletion of patient 1 stopped dead once its database
commit is written, before its file transaction's; "delete-2", "recover").
Its folders come from the environment (DATABASE_URL, STORAGE_ROOT_PATH,
TMPDIR). Patient 1 is deleted; patient 2 keeps their folders."""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path


def _roots(sr):
    return (Path(sr._UPLOADS_ROOT), Path(sr._IMAGING_STORAGE_ROOT))


def _state(sr, session):
    from sqlmodel import select

    import app.models as m

    session.rollback()
    patients = sorted(p.id for p in session.execute(select(m.Patient)).scalars())
    rows = sorted([t.patient_id, t.tooth] for t in session.execute(select(m.ToothEntry)).scalars())
    folders = {}
    for root in _roots(sr):
        for p in sorted((root / "patients").rglob("*")):
            if p.is_file():
                folders[f"{root.name}/{p.relative_to(root).as_posix()}"] = p.read_text()
    leftovers = [str(p) for root in _roots(sr) for p in root.iterdir() if p.name.startswith(".quorvel-restore-")]
    print(json.dumps({"patients": patients, "rows": rows, "folders": folders, "leftovers": leftovers},
                     sort_keys=True))


def main(step: str) -> None:
    import app.services.chartdesk as cd
    import app.services.strongroom as sr
    from sqlmodel import Session, SQLModel

    import app.models as m

    with Session(sr.engine) as session:
        if step == "setup":
            SQLModel.metadata.create_all(sr.engine)
            for pid, name in ((1, "doomed"), (2, "kept")):
                session.add(m.Patient(id=pid, name=name))
                session.add(m.ToothEntry(patient_id=pid, tooth="11"))
            session.commit()
            for root in _roots(sr):
                for pid, name in ((1, "doomed"), (2, "kept")):
                    folder = root / "patients" / str(pid)
                    (folder / "notes").mkdir(parents=True)
                    (folder / "xray.png").write_text(name)
                    (folder / "notes" / "scan.png").write_text(name)
        elif step == "delete":
            # the next run meets the patient gone when the kill came after the commit
            if session.get(m.Patient, 1) is not None:
                cd.hard_delete_patient(session, 1)
        elif step == "cut-delete":
            import app.services.rewindjournal as rj

            def cut(tx):
                sys.stdout.flush()
                os._exit(0)

            rj.RestoreFileTransaction.commit = cut
            cd.hard_delete_patient(session, 1)
        elif step == "delete-2":
            cd.hard_delete_patient(session, 2)
        elif step == "recover":
            sr.recover_interrupted_restores(session)
        elif step.startswith("recover-then-"):
            # the next start: what the kill left is settled, then the deletion runs once more
            sr.recover_interrupted_restores(session)
            _state(sr, session)
            session.close()
            main(step[len("recover-then-"):])
            return
        _state(sr, session)


if __name__ == "__main__":
    main(sys.argv[1])
