"""The host's expenses list."""

from __future__ import annotations

from sqlmodel import select


def list_expenses(from_date: str, to_date: str, include_pending: bool = True, session=None):
    from app.models import Expense

    rows = session.exec(select(Expense).where(Expense.voided_at.is_(None)).order_by(Expense.id)).all()
    return [{"id": e.id, "category": e.category, "amount": e.amount, "date": e.date}
            for e in rows if from_date <= str(e.date or "") <= to_date]
