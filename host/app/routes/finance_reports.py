"""The host's doctors report."""

from __future__ import annotations

from datetime import date, datetime, time, timedelta

from sqlmodel import select


def _validate_report_date_range(from_date: str, to_date: str):
    start = datetime.combine(date.fromisoformat(from_date), time())
    end = datetime.combine(date.fromisoformat(to_date), time()) + timedelta(days=1)
    return start, end


def _report_doctors_core(start, end, doctor_id: int, session):
    from app.models import Appointment, User

    stmt = select(User).where(User.is_doctor.is_(True)).order_by(User.id)
    if doctor_id:
        stmt = stmt.where(User.id == doctor_id)
    rows = []
    for user in session.exec(stmt).all():
        visits = session.exec(select(Appointment).where(
            Appointment.doctor_user_id == user.id, Appointment.start_at >= start, Appointment.start_at < end,
            Appointment.deleted_at.is_(None))).all()
        rows.append({"doctor_id": user.id, "full_name": user.full_name, "appointments": len(visits)})
    return rows
