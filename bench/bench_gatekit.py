"""Toolkit hot paths against plain Python renditions of the same loops.

  serialize_model     30 000 patient rows
  _restore_json_backup a document of 25 000 patients, on PostgreSQL
                       (BENCH_GATEKIT_PATIENTS=50000 for a large clinic)
  the save checks      every session's flushes with the restore's save checks
                       listening, against the same flushes without them
                       (BENCH_GATEKIT_SAVES=2000 saves of each kind, SQLite)
  the statement gate   insert statements with the gate on the rows written
                       past the flush listening, against the same statements
                       without it: a setting (no patient table) and a new
                       prescription naming its patient (SQLite); a bare
                       connection's updates of a message log line (a table
                       naming its patient by id alone), its status and its
                       patient (SQLite and PostgreSQL)

The restore's floor (floor_restore) is its own work as bare SQL on a DB-API
connection: the same statements, locks and commits in their order (the
settings and users read, every patient-bound table locked with the patient
table, the stored patients' uids, the largest ids, whose each bound row is
before and after, the foreign keys deferred, the deletions, the rows in pages
of 1000, the sequences, the time stamp and the audit row), with its Python
work done plainly: the document check of every field, each row's values from
its columns' kinds and defaults, the patients placed by patient_uid, the
patient folders' largest id. Goal: 0.6 of the floor. The plain Python
rendition (py_restore) is reported beside it without a goal: it takes no
lock, checks no field, places no patient and follows no bound row, so its
ratio compares unlike work.

Each side runs once untimed, then the three in turn three times (each
restoring over the previous run's 25 000 patients); the median run of each
is reported. Measured at full size (25 000 patients, this machine at load
24 on 15 cores, best of two runs then): the module 3.86 s, the floor 3.11 s
(0.80), the Python rendition 8.12 s (2.10x); at load 40: 4.71 s, 3.26 s
(0.69), 10 s (2.13x); medians of three at load 46-51: 4.51 s, 3.43 s
(0.76), 10.6 s (2.36x). Of the
floor's time 1.6 s is the commit: the foreign keys deferred to it check each
of the 14 references to every patient deleted (25 000 x 14 lookups); the
module pays the same. Statement by statement the module's time beyond the
floor is Python (perf: 88 % of its CPU samples in the interpreter): its rows
validated through their models (in part a batch ahead on a worker thread,
which shares the interpreter lock), the session's executemany binding each
row (0.25 s), the document check (0.17 s) and the placement of the patients
by uid (0.14 s).

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_gatekit.py
PostgreSQL: BENCH_DATABASE_URL names an empty database, otherwise a throwaway
cluster is started from /usr/lib/postgresql/15/bin for the run.
"""

from __future__ import annotations

import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import types
import uuid
from collections.abc import Mapping
from datetime import datetime

os.environ.setdefault("DATABASE_URL", f"sqlite:///{tempfile.gettempdir()}/bench-gatekit-unused.db")
_work = tempfile.mkdtemp(prefix="bench-gatekit-")  # every database of this run, removed at its end

from fastapi import HTTPException  # noqa: E402
from fastapi.encoders import jsonable_encoder  # noqa: E402
from pydantic import validate_model  # noqa: E402
from sqlalchemy import text  # noqa: E402
from sqlmodel import Session, SQLModel, delete, select  # noqa: E402

import app.models as m  # noqa: E402
from benchlib import paired, postgres_url, report  # noqa: E402

PATIENTS = int(os.environ.get("BENCH_GATEKIT_PATIENTS", "25000"))
GOAL_OF_FLOOR = 3 / 5
SAVES = int(os.environ.get("BENCH_GATEKIT_SAVES", "2000"))
# a bare connection's update of a message log line: its status (the gate
# reads the statement's columns), and its patient (judged: one more read of
# the patient it goes to, FOR SHARE, and on PostgreSQL the table's lock)
GOALS_OF_LOG_UPDATES = {("status", "SQLite"): 0.8, ("status", "PG"): 0.8, ("patient", "SQLite"): 0.4,
                        ("patient", "PG"): 0.5}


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


# ---------------------------------------------------------------- the floor

def _references(table, by_squeezed):
    """(column, referenced table) of a table: a column's foreign key, else the
    table its name ends with ("left_patient_id" -> patient,
    "treatment_plan_item_id" -> treatmentplanitem, the longest run)."""
    out = []
    for column in table.columns:
        target = next((fk.column.table.name for fk in column.foreign_keys), "")
        if not target and column.name.endswith("_id"):
            words = column.name[:-3].split("_")
            for i in range(len(words)):
                target = by_squeezed.get("".join(words[i:]), "")
                if target:
                    break
        if target and target != table.name:
            out.append((column.name, target))
    return out


def _bound_tables(metadata):
    """The tables with an id whose rows belong to a patient through their
    references (directly or by way of another such table), each with the
    columns that say whose its rows are."""
    by_squeezed = {name.replace("_", ""): name for name in metadata.tables}
    refs = {t.name: _references(t, by_squeezed) for t in metadata.sorted_tables}
    bound = set()
    changed = True
    while changed:
        changed = False
        for name, targets in refs.items():
            if name not in bound and any(t == "patient" or t in bound for _, t in targets):
                bound.add(name)
                changed = True
    return [(t, [c for c, target in refs[t.name] if target == "patient" or target in bound])
            for t in metadata.sorted_tables if t.name in bound and "id" in t.columns]


def _column_kinds(table):
    """{column: (kind the document check wants, converter, default)} of a table,
    worked out once."""
    from sqlalchemy import JSON, Boolean, DateTime, Integer

    model = next(mdl for _, mdl in INSERTION if mdl.__table__ is table)
    kinds = {}
    for column in table.columns:
        name = column.name
        if name.endswith("_uid"):
            check = "uid"
        elif (name == "id" or name.endswith("_id")) and isinstance(column.type, Integer):
            check = "whole"
        elif isinstance(column.type, JSON):
            check = "any"
        else:
            check = "scalar"
        if isinstance(column.type, DateTime):
            convert = lambda v: datetime.fromisoformat(v) if isinstance(v, str) else v  # noqa: E731
        elif isinstance(column.type, Boolean):
            convert = bool
        elif isinstance(column.type, Integer):
            convert = int
        elif isinstance(column.type, JSON):
            convert = None
        else:
            convert = str
        field = model.__fields__.get(name)
        default = (field.default_factory, None) if field is not None and field.default_factory else (
            None, field.default if field is not None else None)
        kinds[name] = (check, convert, default)
    return kinds


def _check_row(key, kinds, row):
    """The document check of one row: a mapping whose uid fields are text,
    whose id fields whole numbers and whose other fields no list or mapping."""
    if not isinstance(row, Mapping):
        raise HTTPException(400, f"ملف النسخة الاحتياطية غير صالح: الجدول {key} ليس قائمة سجلات")
    for field, value in row.items():
        kind = kinds.get(field)
        if value is None or kind is None:
            continue
        check = kind[0]
        if check == "uid":
            ok = isinstance(value, str) and not any(ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f for c in value.strip())
        elif check == "whole":
            ok = not isinstance(value, bool) and (isinstance(value, int) or (
                isinstance(value, str) and value.strip().lstrip("+-").isdigit()) or (
                isinstance(value, float) and value == int(value)))
        elif check == "scalar":
            ok = not isinstance(value, (Mapping, list, tuple))
        else:
            ok = True
        if not ok:
            raise HTTPException(400, f"ملف النسخة الاحتياطية غير صالح: الحقل {field} في الجدول {key} من نوع غير صالح")


def _row_values(kinds, row):
    out = []
    for name, (_, convert, (factory, default)) in kinds.items():
        value = row.get(name)
        if value is None:
            value = factory() if factory else default
        elif convert is not None:
            value = convert(value)
        out.append(value)
    return tuple(out)


def _uid_key(value):
    text_ = str(value or "").strip()
    if not text_:
        return None
    try:
        return uuid.UUID(text_)
    except ValueError:
        return text_.lower()


def floor_restore(gk, conn, payload):
    """One JSON restore as bare SQL on a DB-API connection: the statements,
    locks and commits the restore makes for this document in their order, and
    its Python work done plainly (the document check of every field, each row's
    values from its columns' kinds and defaults, the patients placed by
    patient_uid among the stored ones, the patient folders' largest id).

    Before the deletion: the settings and the users read (kept settings,
    password hashes), every patient-bound table locked with the patient table,
    the stored patients' uids read, the largest id of every table emptied in
    one statement, the uids and each bound table's owners read again (whose
    each row is before). Then the foreign keys deferred, the tables emptied,
    the rows written in pages of 1000, each bound table's owners read once
    more (whose each row is after), commit; each core table's sequence set
    past its rows (a commit each), every sequence past the ids removed in one
    statement, commit; the restore time stamped (its setting looked up,
    written), commit; the audit row in a savepoint, commit."""
    from psycopg2.extras import execute_values

    tables = payload.get("tables") if isinstance(payload, Mapping) else None
    if not isinstance(tables, Mapping):
        raise HTTPException(400, "ملف النسخة الاحتياطية غير صالح")
    kinds = {key: _column_kinds(model.__table__) for key, model in INSERTION}
    for key, _ in INSERTION:
        if key in tables:
            if not isinstance(tables[key], list):
                raise HTTPException(400, f"ملف النسخة الاحتياطية غير صالح: الجدول {key} ليس قائمة سجلات")
            for row in tables[key]:
                _check_row(key, kinds[key], row)
    keep_blocks = "patient_file_number_blocks" not in tables
    metadata = m.Patient.metadata
    bound = _bound_tables(metadata)
    cur = conn.cursor()
    cur.execute("SELECT key, value, updated_at FROM systemsetting")
    kept = [r for r in cur.fetchall() if str(r[0] or "").startswith("enterprise.v14.")]
    user = m.User.__table__
    cur.execute(f'SELECT {", ".join(user.columns.keys())} FROM "user"')
    at = {name: i for i, name in enumerate(user.columns.keys())}
    by_user, by_email = {}, {}
    for username, hash_, email in ((r[at["username"]], r[at["password_hash"]], r[at["email"]]) for r in cur.fetchall()):
        if str(hash_ or "").strip():
            by_user[str(username or "").strip().lower()] = hash_.strip()
            by_email[str(email or "").strip().lower()] = hash_.strip()
    cur.execute("LOCK TABLE patient, " + ", ".join(f'"{t.name}"' for t, _ in bound)
                + " IN SHARE ROW EXCLUSIVE MODE")
    cur.execute("SELECT id, patient_uid FROM patient")
    stored = {_uid_key(uid): pid for pid, uid in cur.fetchall() if uid}
    placed = []
    for row in tables.get("patients") or []:
        uid = _uid_key(row.get("patient_uid"))
        placed.append(row if uid is None or uid not in stored else dict(row, id=stored[uid]))
    emptied = [mdl.__table__ for mdl in DELETION] + [t for t, _ in bound if t.name not in
                                                      {mdl.__table__.name for mdl in DELETION}]
    emptied = [t for t in emptied if "id" in t.columns]
    cur.execute("SELECT " + ", ".join(f'(SELECT MAX(id) FROM "{t.name}")' for t in emptied))
    tops = dict(zip((t.name for t in emptied), (v or 0 for v in cur.fetchone())))
    folder_top = 0
    for root in (gk.UPLOADS_ROOT, gk.STORAGE_ROOT / "imaging"):
        folder = root / "patients"
        if folder.is_dir():
            folder_top = max([folder_top] + [int(p.name) for p in folder.iterdir() if p.name.isdigit()])

    def owners():
        cur.execute("SELECT id, patient_uid FROM patient")
        seen = {pid: uid for pid, uid in cur.fetchall()}
        for table, cols in bound:
            cur.execute(f'SELECT id, {", ".join(cols)} FROM "{table.name}"')
            cur.fetchall()
        return seen

    owners()
    cur.execute("SET CONSTRAINTS ALL DEFERRED")
    for model in DELETION:
        if keep_blocks and model is m.PatientFileNumberBlock:
            continue
        cur.execute(f'DELETE FROM "{model.__table__.name}"')
    restored = {}
    for key, model in INSERTION:
        rows = placed if key == "patients" else tables.get(key) or []
        values = []
        for row in rows:
            if model is m.User and not str(row.get("password_hash") or "").strip():
                h = by_user.get(str(row.get("username") or "").strip().lower()) or by_email.get(
                    str(row.get("email") or "").strip().lower())
                if h:
                    row = dict(row, password_hash=h)
            values.append(_row_values(kinds[key], row))
        if values:
            names = ", ".join(kinds[key])
            execute_values(cur, f'INSERT INTO "{model.__table__.name}" ({names}) VALUES %s', values, page_size=1000)
        restored[key] = len(values)
    owners()
    conn.commit()
    for _, model in INSERTION:
        name = model.__table__.name
        if "id" not in model.__table__.columns:
            continue
        cur.execute(f"SELECT setval(pg_get_serial_sequence('\"{name}\"', 'id'), "
                    f'COALESCE((SELECT MAX(id) FROM "{name}"), 1), true)')
        conn.commit()
    cur.execute("SELECT " + ", ".join(
        f"setval(pg_get_serial_sequence('\"{t.name}\"', 'id'), GREATEST(COALESCE((SELECT MAX(id) FROM \"{t.name}\"), 1), "
        f"{max(tops[t.name], folder_top) if t.name == 'patient' else tops[t.name]}), true)" for t in emptied))
    conn.commit()
    for key, value, _ in kept:
        cur.execute("UPDATE systemsetting SET value = %s WHERE key = %s", (value, key))
    if kept:
        conn.commit()
    now = datetime.utcnow()
    cur.execute("SELECT key, value, updated_at FROM systemsetting WHERE key = %s", ("system.last_manual_restore_at",))
    cur.fetchall()
    cur.execute("INSERT INTO systemsetting (key, value, updated_at) VALUES (%s, %s, %s)",
                ("system.last_manual_restore_at", now.isoformat(), now))
    conn.commit()
    cur.execute("SAVEPOINT audit")
    cur.execute("INSERT INTO auditlog (actor_user_id, action, entity, entity_id, detail, meta, created_at) "
                "VALUES (NULL, 'restore', 'system', NULL, NULL, %s, %s) RETURNING id",
                (json.dumps({"kind": "json", "restored": restored}), now))
    cur.execute("RELEASE SAVEPOINT audit")
    conn.commit()
    return {"ok": True, "restored": restored}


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
            if fn is floor_restore:
                conn = engine.raw_connection()
                try:
                    start = time.perf_counter()
                    out = fn(gk, conn, doc)
                    took = time.perf_counter() - start
                finally:
                    conn.close()
            else:
                with Session(engine) as s:
                    start = time.perf_counter()
                    out = fn(gk, s, doc) if fn is py_restore else fn(s, doc)
                    took = time.perf_counter() - start
            assert out["restored"]["patients"] == PATIENTS
            with engine.connect() as conn:
                assert conn.execute(text("SELECT COUNT(*) FROM patient")).scalar() == PATIENTS
            return took

        sides = (gk._restore_json_backup, floor_restore, py_restore)
        for fn in sides:  # warm-up: each side once, untimed
            run(fn)
        # the sides in turn, so that all see the same table state and a
        # change of the machine's load falls on all of them; the median run
        # of each, which a burst of load on one run moves less than the best
        runs = [[], [], []]
        for _ in range(3):
            for taken, fn in zip(runs, sides):
                taken.append(run(fn))
        ours, floor, python = (statistics.median(taken) for taken in runs)
        engine.dispose()
    case = f"_restore_json_backup, {PATIENTS} patients (PG)"
    report(case, ours, floor, baseline="floor", goal=GOAL_OF_FLOOR)
    report(case, ours, python)


def bench_save_checks(gk):
    """A flush that saves no patient row, an edit of a patient's record and a
    new record naming its patient, with and without the checks."""
    from sqlalchemy import event
    from sqlalchemy.orm import Session as OrmSession

    import app.db

    path = os.path.join(tempfile.mkdtemp(prefix="saves-", dir=_work), "clinic.db")
    engine = app.db.create_engine_for_url(f"sqlite:///{path}")
    SQLModel.metadata.create_all(engine)
    with Session(engine) as s:
        s.add(m.Patient(id=1, name="p1", patient_uid="u-1"))
        s.add(m.SystemSetting(key="clinic.name", value="0"))
        s.flush()
        s.add(m.Prescription(id=1, patient_id=1, patient_uid="u-1", notes="0"))
        s.commit()
    listeners = [(OrmSession, "after_flush", gk._refuse_rows_of_another_person, {}),
                 (OrmSession, "after_begin", gk._stamp_session_start, {})]
    for mapper in m.Patient.__mapper__.registry.mappers:
        for name, fn, kw in [("after_insert", gk._note_inserted_row, {}), ("after_update", gk._note_edited_row, {}),
                             ("before_update", gk._note_row_before_update, {}),
                             ("after_delete", gk._note_edited_row, {}), ("load", gk._note_loaded_row, {"raw": True})]:
            if event.contains(mapper, name, fn):
                listeners.append((mapper, name, fn, kw))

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
            for target, name, fn, _ in listeners:
                event.remove(target, name, fn)
            try:
                run()
            finally:
                for target, name, fn, kw in listeners:
                    event.listen(target, name, fn, **kw)
        return bare

    for kind, label, goal in [("setting", "a setting", 0.9), ("edit", "an edited prescription", 0.5),
                              ("new", "a new prescription", None)]:
        run = saves(kind)
        ours, bare = paired(run, unchecked(run))
        report(f"save checks: {SAVES} flushes of {label} (SQLite)", ours, bare, baseline="unchecked", goal=goal)
    engine.dispose()


def gate_listeners(gk, engine):
    """The statement gate's own listeners (its hooks at the cursors of
    `engine`, where it is the clinic's), taken off for the baseline's runs
    and put back after (nothing is recorded)."""
    from sqlalchemy import event
    from sqlalchemy.orm import Session as OrmSession

    listeners = [(engine, "do_execute", gk._refuse_at_do_execute),
                 (engine, "do_executemany", gk._refuse_at_do_executemany),
                 (engine, "do_execute_no_params", gk._refuse_at_do_execute_no_params),
                 (OrmSession, "after_begin", gk._note_session_connection),
                 (OrmSession, "after_transaction_end", gk._forget_session_connections),
                 (m.Prescription.__mapper__, "before_insert", gk._note_flush_start),
                 (OrmSession, "after_flush", gk._note_flush_end),
                 (OrmSession, "after_soft_rollback", gk._note_flush_end)]
    return [entry for entry in listeners if event.contains(*entry)]


def ungated(listeners, run):
    from sqlalchemy import event

    def bare():
        for target, name, fn in listeners:
            event.remove(target, name, fn)
        try:
            run()
        finally:
            for target, name, fn in listeners:
                event.listen(target, name, fn)
    return bare


def bench_statement_gate(gk):
    """Insert statements of a setting and of a prescription naming its
    patient, with and without the gate."""
    from sqlalchemy import insert

    import app.db

    path = os.path.join(tempfile.mkdtemp(prefix="statements-", dir=_work), "clinic.db")
    engine = app.db.create_engine_for_url(f"sqlite:///{path}")
    SQLModel.metadata.create_all(engine)
    with Session(engine) as s:
        s.add(m.Patient(id=1, name="p1", patient_uid="u-1"))
        s.commit()
    listeners = gate_listeners(gk, engine)

    def statements(kind):
        def run():
            with Session(engine) as s:
                for i in range(SAVES):
                    if kind == "setting":
                        s.execute(insert(m.SystemSetting).values(key=f"k{i}", value=str(i)))
                    else:
                        s.execute(insert(m.Prescription).values(patient_id=1, patient_uid="u-1", notes=str(i)))
                s.rollback()
        return run

    for kind, label, goal in [("setting", "a setting", 0.9), ("new", "a prescription naming its patient", 0.5)]:
        run = statements(kind)
        ours, bare = paired(run, ungated(listeners, run))
        report(f"statement gate: {SAVES} inserts of {label} (SQLite)", ours, bare, baseline="ungated", goal=goal)
    engine.dispose()


def bench_message_log_updates(gk):
    """Updates of a message log line (a table naming its patient by id, no
    uid) by a bare connection, with and without the gate: its status (the
    gate reads its columns only), and its patient (judged: on PostgreSQL the
    table's lock, the patient it goes to read FOR SHARE; on SQLite that read
    under the write lock)."""
    import app.db

    log = m.WhatsAppMessageLog.__table__

    def cases(engine, where):
        with Session(engine) as s:
            s.add_all([m.Patient(id=1, name="p1", patient_uid="u-1"), m.Patient(id=2, name="p2", patient_uid="u-2")])
            s.flush()
            s.add(m.WhatsAppMessageLog(id=1, patient_id=1, phone="0100"))
            s.commit()
        listeners = gate_listeners(gk, engine)

        def updates(kind):
            def run():
                with engine.connect() as conn:
                    for i in range(SAVES):
                        values = {"status": str(i)} if kind == "status" else {"patient_id": 1 + i % 2}
                        conn.execute(log.update().where(log.c.id == 1).values(values))
                    conn.rollback()
            return run

        for kind in ("status", "patient"):
            run = updates(kind)
            ours, bare = paired(run, ungated(listeners, run))
            report(f"statement gate: {SAVES} updates of a message log line's {kind}, bare connection ({where})", ours,
                   bare, baseline="ungated", goal=GOALS_OF_LOG_UPDATES[kind, where])
        engine.dispose()

    path = os.path.join(tempfile.mkdtemp(prefix="messages-", dir=_work), "clinic.db")
    engine = app.db.create_engine_for_url(f"sqlite:///{path}")
    SQLModel.metadata.create_all(engine)
    cases(engine, "SQLite")
    with postgres_url() as url:
        engine = app.db.create_engine_for_url(url)
        with engine.begin() as conn:
            conn.execute(text("DROP SCHEMA public CASCADE; CREATE SCHEMA public"))
        SQLModel.metadata.create_all(engine)
        cases(engine, "PG")


def main():
    import app.gatekit as gk

    try:
        bench_save_checks(gk)
        bench_statement_gate(gk)
        bench_message_log_updates(gk)
        bench_serialize(gk)
        bench_restore(gk)
    finally:
        shutil.rmtree(_work, ignore_errors=True)


if __name__ == "__main__":
    main()
