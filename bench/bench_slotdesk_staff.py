"""Online booking staff side on PostgreSQL with 50 000 bookings: the staff
list of 300 rows and the summary counts, against the same queries sent by
hand as SQL text (the SQL floor).

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_slotdesk_staff.py
"""

from __future__ import annotations

from datetime import datetime, timedelta

from sqlalchemy import create_engine, insert, text
from sqlmodel import Session, SQLModel

import app.db
import app.models as m
import app.online_booking.slotdesk as sd
from app.online_booking.models import OnlineBooking, OnlineBookingOp
from benchlib import postgres_url, report, timed

BOOKINGS = 50_000
PATIENTS = 2_000
DOCTORS = 20
NOW_UTC = datetime(2025, 3, 10, 12, 0)
NOW_LOCAL = datetime(2025, 3, 10, 14, 0)


def seed(session):
    session.execute(insert(m.User), [{"id": 1 + i, "username": f"dr{i}", "full_name": f"Doctor {i}"}
                                     for i in range(DOCTORS)])
    session.execute(insert(m.Patient), [{"id": 1 + i, "name": "p", "full_name": f"Patient {i}",
                                         "phone": f"0101{i:07d}"} for i in range(PATIENTS)])
    appts, books, ops = [], [], []
    for i in range(BOOKINGS):
        start = NOW_LOCAL - timedelta(days=200) + timedelta(minutes=5 * i)
        appts.append({"id": 1 + i, "patient_id": 1 + i % PATIENTS, "doctor_user_id": 1 + i % DOCTORS,
                      "start_at": start, "end_at": start + timedelta(minutes=30), "status": "Scheduled"})
        books.append({"id": 1 + i, "appointment_id": 1 + i, "booking_code": f"B{i:07d}", "manage_token_hash": f"h{i}",
                      "phone_key": f"0101{i:07d}", "branch_code": "", "review_required": i % 7 == 0,
                      "review_reason": "", "reschedule_count": 0, "created_at": NOW_UTC - timedelta(minutes=3 * i),
                      "updated_at": NOW_UTC})
        if i % 10 == 0:
            ops.append({"op_key": f"op{i}", "booking_id": 1 + i, "op_type": "cancel", "result_json": "{}",
                        "created_at": NOW_UTC})
    session.execute(insert(m.Appointment), appts)
    session.execute(insert(OnlineBooking), books)
    session.execute(insert(OnlineBookingOp), ops)
    session.commit()
    session.execute(text("ANALYZE"))


LIST_SQL = """
SELECT b.id, b.booking_code, b.appointment_id, b.review_required, b.review_reason, b.reschedule_count, b.created_at,
       a.id, a.start_at, a.end_at, a.status, a.doctor_user_id, a.patient_id, a.visit_type
FROM online_booking b JOIN appointment a ON a.id = b.appointment_id
WHERE a.deleted_at IS NULL AND b.branch_code = ''
ORDER BY b.created_at DESC, b.id DESC LIMIT 300
"""
COUNT_SQL = ("SELECT count(b.id) FROM online_booking b JOIN appointment a ON a.id = b.appointment_id "
             "WHERE a.deleted_at IS NULL AND b.branch_code = '' ")


def sql_list(session):
    rows = session.execute(text(LIST_SQL)).all()
    patients = sorted({r[12] for r in rows})
    doctors = sorted({r[11] for r in rows if r[11]})
    session.execute(text("SELECT id, full_name, phone FROM patient WHERE id = ANY(:ids)"), {"ids": patients}).all()
    session.execute(text("SELECT id, full_name, username FROM \"user\" WHERE id = ANY(:ids)"), {"ids": doctors}).all()
    session.execute(text("SELECT booking_id FROM online_booking_op WHERE op_type = 'cancel' AND booking_id = ANY(:ids)"),
                    {"ids": [r[0] for r in rows]}).all()
    return rows


def sql_summary(session):
    day = NOW_LOCAL.replace(hour=0, minute=0)
    return [session.execute(text(COUNT_SQL + cond), params).scalar() for cond, params in (
        ("AND a.start_at >= :s AND a.start_at < :e", {"s": day, "e": day + timedelta(days=1)}),
        ("AND b.created_at >= :c", {"c": NOW_UTC - timedelta(hours=24)}),
        ("AND b.review_required = true", {}), ("", {}))]


def main():
    sd._now_local_naive = lambda: NOW_LOCAL
    sd.utc_now_naive = lambda: NOW_UTC
    with postgres_url() as url:
        engine = create_engine(url)
        app.db.engine = engine
        SQLModel.metadata.create_all(engine)
        with Session(engine) as session:
            seed(session)
            listed = sd.list_bookings(session, "all", "", 300)["items"]
            assert len(listed) == 300 and [r["booking_id"] for r in listed] == [r[0] for r in sql_list(session)]
            summary = sd.bookings_summary(session)
            assert [summary[k] for k in ("today", "new", "review", "total")] == sql_summary(session)
            module = timed(lambda: (session.expunge_all(), sd.list_bookings(session, "all", "", 300)), 7)
            floor = timed(lambda: sql_list(session), 7)
            report(f"list_bookings 300 of {BOOKINGS} (PostgreSQL)", module, floor, baseline="sql")
            module = timed(lambda: sd.bookings_summary(session), 7)
            floor = timed(lambda: sql_summary(session), 7)
            report(f"bookings_summary of {BOOKINGS} (PostgreSQL)", module, floor, baseline="sql")
        engine.dispose()


if __name__ == "__main__":
    main()
