"""Clinical sync: record documents, snapshots, plain values and record
preparation against plain Python renditions of the same work, measured in the
same run (role state and session stubbed, so no file or database access).
On PostgreSQL: change capture on against off (1000 new appointments), the
session handlers of every sync engine loaded (clinical, attachment, and
financial when built) against none (1000 uncaptured rows), attachment
capture on against off (1000 changed attachments), and 4 000 inbound
applies (four revisions of 1 000 records) against plain ORM upserts of their
replicas; BENCH_CHARTRELAY_APPLIES=10000 gives the full run.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_chartrelay.py
"""

from __future__ import annotations

from datetime import date, datetime
from decimal import Decimal

import os

from benchlib import scratch_folder, per_call, report

import app.clinical_sync_v15_contract as contract
from app.globalmint import new_global_uid
from app.models import Appointment
from app.services import chartrelay as cr
from app.services import outpostdesk as od

APPLIES = int(os.environ.get("BENCH_CHARTRELAY_APPLIES", "4000"))
STATE = {"role_selected": True, "role": "BRANCH", "branch_code": "B1"}


def py_safe_value(value):
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, datetime):
        return value.isoformat()
    if hasattr(value, "isoformat"):
        try:
            return value.isoformat()
        except Exception:
            pass
    return str(value)


def py_role_identity():
    try:
        state = od.role_state()
    except Exception:
        return "", "", False
    role = str(state.get("role") or "")
    selected = bool(state.get("role_selected"))
    code = contract.normalize_branch_code(state.get("branch_code"))
    return code, role, selected and role in (od.ROLE_MAIN, od.ROLE_BRANCH)


def py_ownership(record):
    code, _, _ = py_role_identity()
    return contract.ownership_metadata(local_branch=code, owner_branch=getattr(record, "owner_branch_code", ""),
                                       origin_branch=getattr(record, "origin_branch_code", ""))


def py_serialize(record):
    table = getattr(record, "__table__", None)
    doc = {}
    if table is not None:
        for key in table.columns.keys():
            doc[key] = py_safe_value(getattr(record, key, None))
    doc.update(py_ownership(record))
    doc["sync_state"] = "synced_read_only" if doc.get("is_foreign") else "local_owner"
    return doc


def py_snapshot(instance, entity_spec):
    return {name: py_safe_value(getattr(instance, name, None)) for name in entity_spec["fields"]}


def _empty(value):
    return value is None or not str(value).strip()


def py_patient(session, instance, entity_spec):
    field = str(entity_spec.get("patient_field") or "")
    if field:
        pid = int(getattr(instance, field, None) or 0)
        return session.get(None, pid) if pid > 0 else None
    parent = entity_spec.get("parent_field")
    pid = int(getattr(instance, parent, None) or 0) if parent else 0
    return session.get(None, pid) if pid > 0 else None


def py_resolve_patient_uid(session, instance, entity_spec):
    patient = py_patient(session, instance, entity_spec)
    if patient is None:
        return str(getattr(instance, "patient_uid", None) or "").strip()
    return str(patient.patient_uid or patient.global_uid or "").strip()


def py_prepare(session, instance, *, actor=None, doctor=None):
    if not isinstance(instance, cr._MODEL_TYPES):
        return instance
    code, _, multi = py_role_identity()
    if not multi:
        code = contract.normalize_branch_code(getattr(instance, "owner_branch_code", "")) or "LEGACY"
    if _empty(instance.global_uid):
        instance.global_uid = new_global_uid()
    if _empty(instance.owner_branch_code):
        instance.owner_branch_code = code
    if _empty(instance.origin_branch_code):
        instance.origin_branch_code = code if _empty(instance.owner_branch_code) else instance.owner_branch_code
    entity_spec = cr._MODEL_SPECS.get(cr._TABLE_TO_ENTITY.get(str(instance.__tablename__).lower()), {})
    py_resolve_patient_uid(session, instance, entity_spec)
    if hasattr(instance, "source_actor_ref") and actor is not None:
        instance.source_actor_ref = f"{code}:{int(actor.id or 0)}"
    if hasattr(instance, "source_doctor_ref"):
        found = doctor
        if found is None and int(getattr(instance, "doctor_user_id", None) or 0) > 0:
            found = session.get(None, instance.doctor_user_id)
        if found is not None:
            instance.source_doctor_ref = f"{code}:{int(found.id or 0)}"
    return instance


class StubSession:
    info: dict = {}

    def get(self, model, key):
        return None


def appointment():
    return Appointment(id=7, patient_id=3, doctor_user_id=0, start_at=datetime(2024, 5, 6, 9, 30),
                       end_at=datetime(2024, 5, 6, 10, 0), status="Scheduled", notes="x", owner_branch_code="HQ",
                       origin_branch_code="HQ", global_uid="u")


VALUES = [None, 1, 2.5, "t", True, datetime(2024, 1, 2, 3, 4, 5, 6), date(2024, 1, 2), Decimal("1.5")] * 5


def pg_cases():
    import contextlib
    from pathlib import Path

    from sqlalchemy import event
    from sqlalchemy.orm import Session as OrmSession
    from sqlmodel import Session, SQLModel, select

    from benchlib import postgres_url, timed

    import app.db as db
    import app.services.switchyard as sy
    from app.models import ClinicalRecordReplica, Patient, SyncOutbox

    folder = scratch_folder("bench-chartrelay-")
    real_role_state = od.role_state
    od._ROLE_DIR, od._ROLE_FILE = folder, folder / "server_role.json"
    sy._EPOCH_FILE = folder / "sync_epoch_v19.json"
    od.select_role("BRANCH", branch_code="BR1")
    with postgres_url() as url:
        engine = db.create_engine_for_url(url)
        db.engine = engine
        SQLModel.metadata.create_all(engine)
        with Session(engine) as s:
            s.add(Patient(patient_uid="P-1"))
            s.commit()
            patient_id = s.exec(select(Patient)).one().id

        captured_runs = []  # timed() may stop repeating early (BENCH_TIME_BUDGET)

        def appointments(n=1000):
            if cr._RUNTIME_FLAGS["clinical_sync_enabled"]:
                captured_runs.append(n)
            with Session(engine) as s:
                s.add_all([Appointment(patient_id=patient_id, status="Scheduled", notes=f"n{i}") for i in range(n)])
                s.commit()

        def patients(n=1000):
            with Session(engine) as s:
                s.add_all([Patient(name=f"p{i}") for i in range(n)])
                s.commit()

        cr._RUNTIME_FLAGS["clinical_sync_enabled"] = True
        on = timed(appointments)
        cr._RUNTIME_FLAGS["clinical_sync_enabled"] = False
        off = timed(appointments)
        with Session(engine) as s:
            captured = len(s.exec(select(SyncOutbox)).all())
        assert captured == sum(captured_runs) > 0, (captured, captured_runs)
        # the floor of capture is an ORM outbox row per change, built and inserted
        report("capture on (1000 new appointments)", on, off, baseline="capture off", goal=1 / 6)

        # attachment capture: 1000 prepared attachments changed, capture on against off
        import app.services.filmrelay as fr
        from app.models import Attachment

        with Session(engine) as s:
            s.add_all([Attachment(patient_id=patient_id, filename=f"a{i}.png", content_type="image/png",
                                  global_uid=f"A-{i}", patient_uid="P-1", owner_branch_code="BR1",
                                  content_sha256=f"{i:064x}", storage_key=f"objects/{i}", size_bytes=100 + i)
                       for i in range(1000)])
            s.commit()
        rounds = iter(range(100))

        def change_attachments():
            n = next(rounds)
            with Session(engine) as s:
                for att in s.exec(select(Attachment)).all():
                    att.note = f"round {n}"
                s.commit()

        fr._RUNTIME_FLAGS.update(metadata_sync_enabled=True, configured=True)
        on = timed(change_attachments)
        fr._RUNTIME_FLAGS["metadata_sync_enabled"] = False
        off = timed(change_attachments)
        report("attachment capture on (1000 changed attachments)", on, off, baseline="capture off", goal=1 / 8)

        # the handlers of every engine against no handlers, for rows capture does not take
        engines = ("app.services.chartrelay", "app.services.filmrelay", "app.services.coinrelay")
        with contextlib.suppress(ImportError):
            import app.services.coinrelay  # noqa: F401  (its handlers, once it is built)
        cr._RUNTIME_FLAGS["clinical_sync_enabled"] = True
        fr._RUNTIME_FLAGS["metadata_sync_enabled"] = True
        ours = timed(patients)
        listeners = {name: [fn for fn in getattr(OrmSession.dispatch, name)._clslevel.get(OrmSession, ())
                            if getattr(fn, "__wrapped__", None) is not None and
                            getattr(fn.__wrapped__, "__module__", "") in engines]
                     for name in ("before_flush", "after_flush", "after_commit", "after_rollback")}
        loaded = sorted({fn.__wrapped__.__module__.rsplit(".", 1)[1] for fns in listeners.values() for fn in fns})
        for name, fns in listeners.items():
            for fn in fns:
                event.remove(OrmSession, name, fn)
        bare = timed(patients)
        for name, fns in listeners.items():
            for fn in fns:
                event.listen(OrmSession, name, fn)
        report(f"session handlers of {', '.join(loaded)} (1000 uncaptured rows)", ours, bare,
               baseline="no handlers", goal=1 / 1.1)

        # inbound applies against plain upserts of the same replicas
        od.select_role("MAIN", branch_code="MAIN")
        from app.models import BranchRegistry

        with Session(engine) as s:  # main takes events from registered branches only
            s.add(BranchRegistry(branch_code="BR1", branch_name="BR1"))
            s.commit()
        events = [{"entity_type": "appointment", "operation": "update", "global_uid": f"G-{i % (APPLIES // 4)}",
                   "patient_uid": "P-1", "owner_branch_code": "BR1", "origin_branch_code": "BR1",
                   "revision": i // (APPLIES // 4) + 1, "occurred_at_utc": "2025-03-01T10:00:00Z", "source_record_id": i,
                   "source_doctor_ref": "BR1:5", "source_doctor_name": "Dr", "source_actor_ref": "",
                   "source_actor_name": "", "record": {"id": i, "notes": f"rev {i}"}} for i in range(APPLIES)]

        def applies():
            with Session(engine) as s:
                for i, ev in enumerate(events):
                    cr.apply_clinical_event(s, event_uid=f"e-{i}", source_branch_code="BR1", payload=ev)
                s.rollback()

        def upsert(s, ev, event_uid):
            """The plain ORM upsert of one event's replica."""
            import hashlib
            import json

            row = s.exec(select(ClinicalRecordReplica).where(
                ClinicalRecordReplica.entity_type == ev["entity_type"],
                ClinicalRecordReplica.global_uid == ev["global_uid"])).first()
            if row is None:
                row = ClinicalRecordReplica(entity_type=ev["entity_type"], global_uid=ev["global_uid"])
            text = json.dumps(ev["record"], sort_keys=True, separators=(",", ":"))
            row.patient_uid, row.owner_branch_code = ev["patient_uid"], ev["owner_branch_code"]
            row.revision, row.operation, row.state = ev["revision"], ev["operation"], "active"
            row.payload_json, row.payload_hash = text, hashlib.sha256(text.encode()).hexdigest()
            row.sync_event_uid = event_uid
            s.add(row)

        def upserts():
            with Session(engine) as s:
                for i, ev in enumerate(events):
                    upsert(s, ev, f"e-{i}")
                    s.flush()
                s.rollback()

        ours, plain = timed(applies, repeat=1), timed(upserts, repeat=1)
        report(f"apply_clinical_event x {APPLIES}", ours / APPLIES, plain / APPLIES, baseline="ORM upsert", goal=1 / 1.5)

        # as the host's carrier runs it: a commit after each event (fresh records for each side)
        def renamed(prefix):
            return [dict(ev, global_uid=prefix + ev["global_uid"]) for ev in events]

        mine, theirs = renamed("C-"), renamed("U-")

        def applies_committed():
            with Session(engine) as s:
                for i, ev in enumerate(mine):
                    cr.apply_clinical_event(s, event_uid=f"c-{i}", source_branch_code="BR1", payload=ev)
                    s.commit()

        def upserts_committed():
            with Session(engine) as s:
                for i, ev in enumerate(theirs):
                    upsert(s, ev, f"u-{i}")
                    s.commit()

        ours, plain = timed(applies_committed, repeat=1), timed(upserts_committed, repeat=1)
        report(f"apply_clinical_event x {APPLIES}, a commit per event", ours / APPLIES, plain / APPLIES,
               baseline="ORM upsert, a commit per event", goal=1 / 1.5)
        engine.dispose()
    od.role_state = real_role_state


def main():
    pg_cases()
    od.role_state = lambda: dict(STATE)
    record = appointment()
    entity_spec = cr._MODEL_SPECS["appointment"]
    session = StubSession()
    cases = [
        ("serialize_record_with_ownership", lambda: cr.serialize_record_with_ownership(record),
         lambda: py_serialize(record), 20_000),
        ("_record_snapshot (appointment)", lambda: cr._record_snapshot(record, entity_spec),
         lambda: py_snapshot(record, entity_spec), 20_000),
        ("_safe_value (40 values)", lambda: [cr._safe_value(v) for v in VALUES],
         lambda: [py_safe_value(v) for v in VALUES], 20_000),
        ("ownership_for_record", lambda: cr.ownership_for_record(record), lambda: py_ownership(record), 50_000),
        ("prepare_clinical_record (stamped)", lambda: cr.prepare_clinical_record(session, record),
         lambda: py_prepare(session, record), 20_000),
    ]
    for label, ours, plain, number in cases:
        assert ours() == plain() or label.startswith("prepare"), label
        contract.reset()
        a, b = per_call(ours, number), per_call(plain, number)
        contract.reset()
        report(label, a, b, goal=1.0)


if __name__ == "__main__":
    main()
