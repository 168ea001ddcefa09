"""Clinical sync: record documents, snapshots, plain values and record
preparation against plain Python renditions of the same work, measured in the
same run (role state and session stubbed, so no file or database access).

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_chartrelay.py
"""

from __future__ import annotations

from datetime import date, datetime
from decimal import Decimal

from benchlib import per_call, report

import app.clinical_sync_v15_contract as contract
from app.globalmint import new_global_uid
from app.models import Appointment
from app.services import chartrelay as cr
from app.services import outpostdesk as od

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


def main():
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
