"""The host's compact patient statement."""

from __future__ import annotations

from sqlmodel import select


def patient_statement_compact(patient_id: int, from_date: str, to_date: str, session=None):
    from app.models import Payment

    rows = session.exec(select(Payment).where(Payment.patient_id == patient_id).order_by(Payment.id)).all()
    payments = [{"id": p.id, "amount": round(float(p.amount or 0), 2), "payment_date": str(p.payment_date)}
                for p in rows if from_date <= str(p.payment_date) <= to_date]
    return {"patient_id": patient_id, "from_date": from_date, "to_date": to_date, "payments": payments,
            "paid": round(sum(p["amount"] for p in payments), 2)}
