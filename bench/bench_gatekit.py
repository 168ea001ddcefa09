"""Toolkit hot paths against plain Python renditions of the same loops.

  serialize_model     30 000 patient rows
  _restore_json_backup a document of 25 000 patients, on PostgreSQL
                       (BENCH_GATEKIT_PATIENTS=50000 for a large clinic)
  the save checks      every session's flushes with the restore's save checks
                       listening, against the same flushes without them
                       (BENCH_GATEKIT_SAVES=2000 saves of each kind, SQLite)

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_gatekit.py
PostgreSQL: BENCH_DATABASE_URL names an empty database, otherwise a throwaway
cluster is started from /usr/lib/postgresql/15/bin for the run.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
import types
from collections.abc import Mapping
from datetime import datetime

os.environ.setdefault("DATABASE_URL", f"sqlite:///{tempfile.gettempdir()}/bench-gatekit-unused.db")

from fastapi import HTTPException  # noqa: E402
from fastapi.encoders import jsonable_encoder  # noqa: E402
from pydantic import validate_model  # noqa: E402
from sqlalchemy import text  # noqa: E402
from sqlmodel import Session, SQLModel, delete, select  # noqa: E402

import app.models as m  # noqa: E402
from benchlib import paired, postgres_url, report  # noqa: E402

PATIENTS = int(os.environ.get("BENCH_GATEKIT_PATIENTS", "25000"))
SAVES = int(os.environ.get("BENCH_GATEKIT_SAVES", "2000"))


# ---------------------------------------------------------------- renditions

def py_serialize_model(obj):
    if obj is None:
        return None
    if hasattr(obj, "__table__"):
        data = {}
        for column in obj.__table__.columns:
            try:
                data[column.key] = getattr(obj, column.key)
            except Exception:
                data[column.key] = None
        if str(getattr(obj.__table__, "name", "") or "").lower() == "patient":
            from app.chartserial import apply_official_patient_identity_payload

            data = apply_official_patient_identity_payload(data)
        return jsonable_encoder(data)
    if hasattr(obj, "model_dump"):
        return jsonable_encoder(obj.model_dump(mode="json"))
    if hasattr(obj, "dict"):
        return jsonable_encoder(obj.dict())
    return jsonable_encoder(obj)


INSERTION = [
    ("system_settings", m.SystemSetting), ("roles", m.Role), ("users", m.User),
    ("role_permissions", m.RolePermission), ("user_roles", m.UserRole),
    ("patient_file_number_blocks", m.PatientFileNumberBlock), ("patients", m.Patient),
    ("patient_file_number_ledger", m.PatientFileNumberLedger), ("patient_file_aliases", m.PatientFileAlias),
    ("patient_duplicate_candidates", m.PatientDuplicateCandidate), ("patient_merge_records", m.PatientMergeRecord),
    ("patient_change_requests", m.PatientChangeRequest), ("appointments", m.Appointment),
    ("tooth_entries", m.ToothEntry), ("diagnosis_records", m.DiagnosisRecord),
    ("treatment_plan_items", m.TreatmentPlanItem), ("price_list", m.PriceItem), ("invoices", m.Invoice),
    ("invoice_items", m.InvoiceItem), ("payments", m.Payment), ("lab_vendors", m.LabVendor),
    ("expenses", m.Expense), ("lab_payments", m.LabPayment),
]
DELETION = [
    m.PatientChangeRequest, m.PatientMergeRecord, m.PatientDuplicateCandidate, m.PatientFileAlias,
    m.PatientFileNumberLedger, m.PatientFileNumberBlock, m.InvoiceItem, m.Payment, m.LabPayment, m.Appointment,
    m.TreatmentPlanItem, m.DiagnosisRecord, m.ToothEntry, m.Expense, m.LabVendor, m.UserRole, m.RolePermission,
    m.Invoice, m.Attachment, m.AuditLog, m.Patient, m.PriceItem, m.User, m.Role, m.SystemSetting,
]


def py_model_from_backup_row(gk, model, row):
    row = gk._prepare_legacy_payment_row_for_restore(model, row)
    if isinstance(row, Mapping):
        _, _, error = validate_model(model, row)
        if error:
            raise error
    if hasattr(model, "model_validate"):
        return model.model_validate(row)
    if hasattr(model, "parse_obj"):
        return model.parse_obj(row)
    return model(**row)


def py_restore(gk, session, payload, actor=None):
    from app.cache import invalidate_restored_data_caches

    tables = payload.get("tables") if isinstance(payload, Mapping) else None
    if not isinstance(tables, Mapping):
        raise HTTPException(400, "ملف النسخة الاحتياطية غير صالح")
    keep_blocks = "patient_file_number_blocks" not in tables
    kept = []
    if keep_blocks:
        try:
            kept = [s.dict() for s in session.exec(select(m.SystemSetting)).all()
                    if str(s.key or "").startswith("enterprise.v14.")]
        except Exception:
            kept = []
    snapshot = gk.snapshot_auth_session_user(session, actor) if actor else {}
    by_user, by_email = {}, {}
    for u in session.exec(select(m.User)).all():
        h = str(u.password_hash or "").strip()
        if h:
            if str(u.username or "").strip().lower():
                by_user[str(u.username).strip().lower()] = h
            if str(u.email or "").strip().lower():
                by_email[str(u.email).strip().lower()] = h
    try:
        for model in DELETION:
            if keep_blocks and model is m.PatientFileNumberBlock:
                continue
            session.exec(delete(model))
        restored = {}
        for key, model in INSERTION:
            count = 0
            for row in tables.get(key) or []:
                if not isinstance(row, Mapping):
                    continue
                if model is m.User and not str(row.get("password_hash") or "").strip():
                    h = by_user.get(str(row.get("username") or "").strip().lower()) or by_email.get(
                        str(row.get("email") or "").strip().lower())
                    if h:
                        row = dict(row, password_hash=h)
                session.add(py_model_from_backup_row(gk, model, row))
                count += 1
            session.flush()
            restored[key] = count
        session.commit()
        for _, model in INSERTION:
            gk._sync_postgres_sequence(session, model)
        if keep_blocks:
            for s in kept:
                k = str(s.get("key") or "").strip()
                if not k:
                    continue
                row = session.get(m.SystemSetting, k) or m.SystemSetting(key=k)
                row.value = str(s.get("value") or "")
                session.add(row)
            restored["v14_target_state_preserved"] = True
            restored["v14_settings_preserved"] = len(kept)
            session.commit()
        from app.services.chartroll import reconcile_patient_master_foundation

        restored["enterprise_v14_patient_reconcile"] = (reconcile_patient_master_foundation(session) or {}).get(
            "updated", 0)
        session.commit()
        gk.set_setting(session, "system.last_manual_restore_at", gk.utc_now_naive().isoformat())
        session.commit()
        kept_user = gk.preserve_auth_session_user(session, snapshot) if snapshot else None
        preserved = bool(kept_user and kept_user.get("auth_session"))
        gk.audit(session, None, "restore", "system", None, {"kind": "json", "restored": restored,
                                                            "attachments_skipped": True, "audit_skipped": True,
                                                            "session_preserved": preserved})
        invalidate_restored_data_caches()
        return {"ok": True, "restored": restored}
    except HTTPException:
        raise
    except Exception as exc:
        session.rollback()
        raise HTTPException(400, "تعذر استرجاع النسخة الاحتياطية: " + str(exc)) from None


# ---------------------------------------------------------------- cases

def bench_serialize(gk):
    t0 = datetime(2024, 1, 1, 8, 30)
    patients = [m.Patient(id=i, name=f"مريض {i}", phone=f"0100{i:06d}", file_no=str(i),
                          global_file_no=(1000 + i) if i % 3 else None, created_at=t0, updated_at=t0)
                for i in range(1, 30_001)]
    assert [gk.serialize_model(p) for p in patients[:50]] == [py_serialize_model(p) for p in patients[:50]]
    ours, python = paired(lambda: [gk.serialize_model(p) for p in patients],
                          lambda: [py_serialize_model(p) for p in patients])
    report("serialize_model x 30 000 patients", ours, python, goal=1.0)


def document(n):
    t0 = "2024-01-01T08:30:00"
    return {"tables": {
        "system_settings": [{"key": "clinic.name", "value": "عيادة"}],
        "users": [{"id": 1, "username": "boss", "email": "b@x.org", "password_hash": ""}],
        "patients": [{"id": i, "name": f"مريض {i}", "phone": f"0100{i:06d}", "file_no": str(i),
                      "global_file_no": 1000 + i, "created_at": t0, "updated_at": t0} for i in range(1, n + 1)],
    }}


def bench_restore(gk):
    import app.db

    sys.modules["app.services.chartroll"] = types.SimpleNamespace(
        reconcile_patient_master_foundation=lambda session, limit=10000: {"updated": 0})
    with postgres_url() as url:
        engine = app.db.create_engine_for_url(url)
        app.db.engine = engine
        with engine.begin() as conn:
            conn.execute(text("DROP SCHEMA public CASCADE; CREATE SCHEMA public"))
        SQLModel.metadata.create_all(engine)
        doc = document(PATIENTS)

        def run(fn):
            with Session(engine) as s:  # a user whose hash the restore keeps
                s.exec(delete(m.User))
                s.add(m.User(username="boss", email="b@x.org", password_hash="h"))
                s.commit()
            with Session(engine) as s:
                start = time.perf_counter()
                out = fn(gk, s, doc) if fn is py_restore else fn(s, doc)
                took = time.perf_counter() - start
                assert out["restored"]["patients"] == PATIENTS
            return took

        run(gk._restore_json_backup)  # warm-up
        ours, python = float("inf"), float("inf")
        for _ in range(2):  # interleaved, so that both see the same table state
            ours = min(ours, run(gk._restore_json_backup))
            python = min(python, run(py_restore))
        engine.dispose()
    report(f"_restore_json_backup, {PATIENTS} patients (PG)", ours, python, goal=3.0)


def bench_save_checks(gk):
    """A flush that saves no patient row, an edit of a patient's record and a
    new record naming its patient, with and without the checks."""
    from sqlalchemy import event
    from sqlalchemy.orm import Session as OrmSession

    import app.db

    path = os.path.join(tempfile.mkdtemp(prefix="bench-gatekit-saves-"), "clinic.db")
    engine = app.db.create_engine_for_url(f"sqlite:///{path}")
    SQLModel.metadata.create_all(engine)
    with Session(engine) as s:
        s.add(m.Patient(id=1, name="p1", patient_uid="u-1"))
        s.add(m.SystemSetting(key="clinic.name", value="0"))
        s.flush()
        s.add(m.Prescription(id=1, patient_id=1, patient_uid="u-1", notes="0"))
        s.commit()
    listeners = [(OrmSession, "after_flush", gk._refuse_rows_of_another_person),
                 (OrmSession, "after_begin", gk._stamp_session_start)]
    for mapper in m.Patient.__mapper__.registry.mappers:
        for name, fn in [("after_insert", gk._note_inserted_row), ("after_update", gk._note_edited_row),
                         ("after_delete", gk._note_edited_row)]:
            if event.contains(mapper, name, fn):
                listeners.append((mapper, name, fn))

    def saves(kind):
        def run():
            with Session(engine) as s:
                setting, prescription = s.get(m.SystemSetting, "clinic.name"), s.get(m.Prescription, 1)
                for i in range(SAVES):
                    if kind == "setting":
                        setting.value = str(i)
                    elif kind == "edit":
                        prescription.notes = str(i)
                    else:
                        s.add(m.Prescription(patient_id=1, patient_uid="u-1", notes=str(i)))
                    s.flush()
                s.rollback()
        return run

    def unchecked(run):
        def bare():
            for target, name, fn in listeners:
                event.remove(target, name, fn)
            try:
                run()
            finally:
                for target, name, fn in listeners:
                    event.listen(target, name, fn)
        return bare

    for kind, label, goal in [("setting", "a setting", 0.9), ("edit", "an edited prescription", 0.5),
                              ("new", "a new prescription", None)]:
        run = saves(kind)
        ours, bare = paired(run, unchecked(run))
        report(f"save checks: {SAVES} flushes of {label} (SQLite)", ours, bare, baseline="unchecked", goal=goal)
    engine.dispose()


def main():
    import app.gatekit as gk

    bench_save_checks(gk)
    bench_serialize(gk)
    bench_restore(gk)


if __name__ == "__main__":
    main()
