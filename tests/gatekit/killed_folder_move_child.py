"""The child of the killed folder-move walk: one step per run, chosen by the
first argument ("setup", "json", "total", "state", "recover-then-json",
"recover-then-total"; "cut-json", "cut-total": the restore stopped dead once
its database commit is written, before its file transaction's; "json-onward":
the JSON restore of the clinic as set up but Sara at id 3 and a new
patient, Omar, at id 2; "recover"). Its folders come from the environment (DATABASE_URL,
STORAGE_ROOT_PATH, TMPDIR); KILLPOINT_DIR holds the other server's export,
whose ids are Ali's and Sara's traded. With IMAGING_PATIENTS_SHARE (a folder,
on another disk), the setup makes the imaging's patients folder a link to its
"patients"."""

from __future__ import annotations

import json
import os
import sys
from datetime import datetime
from pathlib import Path

from renumbering import traded  # beside this script

T0 = datetime(2024, 3, 1, 9, 0)
PEOPLE = {"u-ali": "ali", "u-sara": "sara"}


def _roots(sr):
    return (Path(sr._UPLOADS_ROOT), Path(sr._IMAGING_STORAGE_ROOT))


def _onward(document):
    """Sara's rows at id 3, and Omar's own row at id 2."""
    for key, rows in document["tables"].items():
        for row in rows if isinstance(rows, list) else ():
            if key == "patients" and row["id"] == 2:
                omar = dict(row, name="Omar", patient_uid="u-omar")
                row["id"] = 3
            elif isinstance(row, dict) and row.get("patient_id") == 2:
                row["patient_id"] = 3
    document["tables"]["patients"].append(omar)
    return document


def _state(sr, session):
    from sqlmodel import select

    import app.models as m

    session.rollback()
    holders = {p.id: p.patient_uid for p in session.execute(select(m.Patient)).scalars()}
    folders = {}
    for root in _roots(sr):
        for p in sorted((root / "patients").rglob("*")):
            if p.is_file():
                folders[f"{root.name}/{p.relative_to(root).as_posix()}"] = p.read_text()
    places = {*_roots(sr), *((root / "patients").resolve() for root in _roots(sr) if (root / "patients").is_dir())}
    leftovers = [str(p) for place in sorted(places) for p in place.iterdir() if p.name.startswith(".quorvel-restore-")]
    leftovers += [str(p) for p in Path(os.environ["TMPDIR"]).iterdir() if p.name.startswith("quorvel_")]
    print(json.dumps({"holders": holders, "folders": folders, "leftovers": leftovers}, sort_keys=True))


def main(step: str) -> None:
    import app.gatekit as gk
    import app.services.strongroom as sr
    from sqlmodel import Session, SQLModel

    import app.models as m

    # the patient master's reconciliation after the JSON restore's commit is not part of this walk
    import app.services.chartroll as chartroll
    chartroll.reconcile_patient_master_foundation = lambda session, limit=10000: {"updated": 0}
    work = Path(os.environ["KILLPOINT_DIR"])
    with Session(sr.engine) as session:
        if step == "setup":
            SQLModel.metadata.create_all(sr.engine)
            session.add_all([m.Patient(id=1, name="Ali", patient_uid="u-ali", created_at=T0, updated_at=T0),
                             m.Patient(id=2, name="Sara", patient_uid="u-sara", created_at=T0, updated_at=T0)])
            session.commit()
            share = os.environ.get("IMAGING_PATIENTS_SHARE")
            if share:
                (Path(share) / "patients").mkdir(parents=True)
                Path(sr._IMAGING_STORAGE_ROOT).mkdir(parents=True, exist_ok=True)
                (Path(sr._IMAGING_STORAGE_ROOT) / "patients").symlink_to(Path(share) / "patients",
                                                                       target_is_directory=True)
            for root in _roots(sr):
                for pid, uid in ((1, "u-ali"), (2, "u-sara")):
                    folder = root / "patients" / str(pid)
                    folder.mkdir(parents=True, exist_ok=True)
                    (folder / "xray.png").write_text(PEOPLE[uid])
                    (folder / "notes").mkdir()
                    (folder / "notes" / "scan.png").write_text(PEOPLE[uid])
            (work / "json.json").write_text(json.dumps(traded(sr.build_json_backup_payload(session)), default=str))
            (work / "total.json").write_text(json.dumps(traded(sr.build_total_backup_payload(session)), default=str))
            (work / "onward.json").write_text(json.dumps(_onward(sr.build_json_backup_payload(session)), default=str))
        elif step == "json":
            gk._restore_json_backup(session, json.loads((work / "json.json").read_text()))
        elif step == "total":
            sr.restore_total_backup_payload(session, json.loads((work / "total.json").read_text()), None)
        elif step.startswith("cut-"):
            import app.services.rewindjournal as rj

            def cut(tx):
                sys.stdout.flush()
                os._exit(0)

            rj.RestoreFileTransaction.commit = cut
            main(step[len("cut-"):])
            return
        elif step == "json-onward":
            gk._restore_json_backup(session, json.loads((work / "onward.json").read_text()))
        elif step == "recover":
            sr.recover_interrupted_restores(session)
        elif step.startswith("recover-then-"):
            # the next start: what the kill left is settled, then the restore runs once more
            sr.recover_interrupted_restores(session)
            _state(sr, session)
            main_step = step[len("recover-then-"):]
            session.close()
            main(main_step)
            return
        _state(sr, session)


if __name__ == "__main__":
    main(sys.argv[1])
