"""The host's dental-lab ledger."""

from __future__ import annotations

from sqlmodel import select


def lab_ledger(lab_id: int = 0, include_pending: bool = True, page: int = 1, per_page: int = 0,
               start_date: str = "", end_date: str = "", session=None):
    from app.models import Expense

    stmt = select(Expense).where(Expense.lab_id.is_not(None)).order_by(Expense.id)
    if lab_id:
        stmt = stmt.where(Expense.lab_id == lab_id)
    rows = [e for e in session.exec(stmt).all()
            if (not start_date or str(e.date or "") >= start_date) and (not end_date or str(e.date or "") <= end_date)]
    return {"lab_id": lab_id, "rows": [{"id": e.id, "date": e.date, "amount": e.amount} for e in rows],
            "total": round(sum(float(e.amount or 0) for e in rows), 2)}
