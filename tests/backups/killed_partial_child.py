"""The child of the killed partial-restore walk: one step per run, chosen by
the first argument, on an SQLite file an older schema made (its patient and
prescription tables without AUTOINCREMENT, which the restore rebuilds). Its
folders come from the environment as for killed_restore_child.py."""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from olderschema import drop_autoincrement  # noqa: E402

U1, U2, U3 = ("6f1c2a8e-0000-4000-8000-00000000000%d" % i for i in range(1, 4))


def main(step: str) -> None:
    import app.services.strongroom as sr
    from app.models import Prescription
    from sqlmodel import Session, SQLModel

    work = Path(os.environ["KILLPOINT_DIR"])
    with Session(sr.engine) as session:
        if step == "setup":
            SQLModel.metadata.create_all(sr.engine)
            session.add_all([sr.Patient(id=1, full_name="p1", patient_uid=U1),
                             sr.Patient(id=2, full_name="p2", patient_uid=U2)])
            session.flush()
            session.add_all([Prescription(id=1, patient_id=1, patient_uid=U1, notes="warfarin"),
                             Prescription(id=2, patient_id=2, patient_uid=U2, notes="aspirin")])
            session.commit()
            for table in ("patient", "prescription"):
                drop_autoincrement(session, table)
            for kind in ("patients", "prescriptions"):
                doc = sr.build_partial_json_backup_payload(session, kind)
                (work / f"{kind}.json").write_text(json.dumps(doc, default=str))
            # the clinic moves on: renamed, rewritten, a new patient and line, one line gone
            session.get(sr.Patient, 2).full_name = "p2 renamed"
            session.get(Prescription, 1).notes = "warfarin 5mg"
            session.delete(session.get(Prescription, 2))
            session.add(sr.Patient(id=3, full_name="p3", patient_uid=U3))
            session.flush()
            session.add(Prescription(id=3, patient_id=3, patient_uid=U3, notes="amoxicillin"))
            session.commit()
        elif step.startswith("recover-then-"):
            sr.recover_interrupted_restores(session)
            _print_state(session)
            _restore(sr, session, work, step.removeprefix("recover-then-"))
        elif step != "state":
            _restore(sr, session, work, step)
        _print_state(session)


def _restore(sr, session, work: Path, kind: str) -> None:
    sr.restore_partial_json_backup(session, json.loads((work / f"{kind}.json").read_text()), kind)


def _print_state(session) -> None:
    from sqlalchemy import text

    session.rollback()
    rows = lambda sql: [list(r) for r in session.execute(text(sql))]  # noqa: E731
    print(json.dumps({
        "patients": rows("SELECT id, full_name, patient_uid FROM patient ORDER BY id"),
        "prescriptions": rows("SELECT id, patient_id, patient_uid, notes FROM prescription ORDER BY id"),
        "tables": rows("SELECT name, sql LIKE '%AUTOINCREMENT%' FROM sqlite_master WHERE type = 'table' "
                       "AND name NOT LIKE 'sqlite_%' ORDER BY name")}))


if __name__ == "__main__":
    main(sys.argv[1])
