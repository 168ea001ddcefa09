"""Appointment module: the arrival stamp, one appointment document and a
batch of documents against plain Python renditions of the same work,
measured in the same run (an SQLite file database for the batch).

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_visitbook.py
"""

from __future__ import annotations

import os
import tempfile
from datetime import datetime, timedelta

from sqlmodel import Session, SQLModel, select

import app.db
import app.models as m
from app.gatekit import serialize_model
from app.services import visitbook as vb
from app.services.chartrelay import ownership_for_record
from benchlib import per_call
from benchlib import report as report_case

NOW = datetime(2024, 6, 10, 12, 0)
STAMP = datetime(2024, 6, 10, 8, 0)


def py_sync(appointment, previous_status="", *, now=None):
    current = str(getattr(appointment, "status", "") or "Scheduled").strip() or "Scheduled"
    previous = str(previous_status or "").strip()
    stamp = now if now is not None else vb.utc_now_naive()
    if current == "Arrived":
        if previous != "Arrived":
            appointment.arrived_at = stamp
    elif current == "In Treatment":
        if appointment.arrived_at is None:
            appointment.arrived_at = stamp
    elif current in ("Scheduled", "Confirmed", "No-show", "Cancelled"):
        appointment.arrived_at = None


def py_one(appointment, patient=None, doctor=None):
    doc = serialize_model(appointment)
    doc["patient_name"] = str(getattr(patient, "full_name", "") or "").strip()
    file_no = getattr(patient, "global_file_no", None)
    doc["patient_file_no"] = file_no
    doc["patient_global_file_no"] = file_no
    doc["patient_uid"] = str(getattr(appointment, "patient_uid", None) or getattr(patient, "patient_uid", None)
                             or getattr(patient, "global_uid", None) or "")
    doc["patient_phone"] = str(getattr(patient, "phone", "") or "").strip()
    doc["patient_medical_alerts"] = getattr(patient, "medical_alerts", None) or "{}"
    if doctor is not None:
        username = str(getattr(doctor, "username", "") or "").strip()
        doc["doctor_name"] = str(getattr(doctor, "full_name", "") or "").strip() or username
        doc["doctor_username"] = username
    else:
        doc["doctor_name"] = getattr(appointment, "source_doctor_name", None) or ""
        doc["doctor_username"] = ""
    doc.update(ownership_for_record(appointment))
    doc["sync_state"] = "synced_read_only" if doc.get("is_foreign") else "local_owner"
    return doc


def py_batch(session, appointments):
    rows = [a for a in (appointments or []) if a is not None]
    if not rows:
        return []
    patient_ids = sorted({int(r.patient_id) for r in rows if r.patient_id})
    doctor_ids = sorted({int(r.doctor_user_id) for r in rows if r.doctor_user_id})
    starts = [r.start_at for r in rows if r.start_at]
    search = max(min(starts), NOW) if starts else None
    patients = {int(p.id or 0): p for p in session.exec(select(m.Patient).where(m.Patient.id.in_(patient_ids)))} \
        if patient_ids else {}
    doctors = {int(u.id or 0): u for u in session.exec(select(m.User).where(m.User.id.in_(doctor_ids)))} \
        if doctor_ids else {}
    groups = {}
    if patient_ids and search is not None:
        A = m.Appointment
        stmt = select(A).where(A.patient_id.in_(patient_ids), A.start_at > search, A.status != "Cancelled") \
            .order_by(A.patient_id, A.start_at, A.id)
        for row in session.exec(stmt):
            groups.setdefault(int(row.patient_id or 0), []).append(row)
    flags = {}
    out = []
    for row in rows:
        key, start, rid = int(row.patient_id or 0), row.start_at, int(row.id or 0)
        doc = py_one(row, patients.get(key), doctors.get(int(row.doctor_user_id or 0)))
        nxt = next((c for c in groups.get(key, ()) if int(c.id or 0) != rid and c.start_at is not None
                    and start is not None and c.start_at > start and c.start_at > search), None)
        doc["next_appointment_id"] = int(nxt.id or 0) if nxt is not None else None
        doc["next_appointment_start_at"] = nxt.start_at.isoformat() if nxt is not None and nxt.start_at else ""
        entry = flags.get(rid)
        doc["is_online_booking"] = rid in flags
        doc["online_review_required"] = bool(entry and entry.get("review"))
        out.append(doc)
    return out


def report(label, ours, plain, number):
    report_case(label, per_call(ours, number), per_call(plain, number), goal=1.0)


def main():
    folder = tempfile.mkdtemp()
    engine = app.db.create_engine_for_url(f"sqlite:///{os.path.join(folder, 'bench.db')}")
    app.db.engine = engine
    SQLModel.metadata.create_all(engine)
    vb._now_local_naive = lambda: NOW
    vb._online_booking_flags = lambda session, ids: {}

    appt = m.Appointment(status="Arrived")
    ours = lambda: vb.sync_appointment_arrival_timestamp(appt, "Scheduled", now=STAMP)  # noqa: E731
    plain = lambda: py_sync(appt, "Scheduled", now=STAMP)  # noqa: E731
    report("sync_appointment_arrival_timestamp", ours, plain, 100_000)

    with Session(engine) as session:
        for pid in range(1, 41):
            session.add(m.Patient(id=pid, full_name=f" patient {pid} ", phone="0100", global_file_no=pid))
        for uid in range(1, 6):
            session.add(m.User(id=uid, username=f"dr{uid}", full_name=f"Doctor {uid}"))
        for i in range(400):
            session.add(m.Appointment(patient_id=1 + i % 40, doctor_user_id=1 + i % 5,
                                      start_at=NOW + timedelta(hours=i - 100), end_at=NOW + timedelta(hours=i - 99)))
        session.commit()
        rows = session.exec(select(m.Appointment).order_by(m.Appointment.id).limit(200)).all()
        patient, doctor = session.get(m.Patient, 1), session.get(m.User, 1)
        one = rows[0]
        assert vb.serialize_appointment_with_context(one, patient, doctor) == py_one(one, patient, doctor)
        report("serialize_appointment_with_context",
               lambda: vb.serialize_appointment_with_context(one, patient, doctor),
               lambda: py_one(one, patient, doctor), 5_000)
        assert vb.serialize_appointments_with_context(session, rows) == py_batch(session, rows)
        report("serialize_appointments (200 rows)",
               lambda: vb.serialize_appointments_with_context(session, rows),
               lambda: py_batch(session, rows), 20)
    engine.dispose()


if __name__ == "__main__":
    main()
