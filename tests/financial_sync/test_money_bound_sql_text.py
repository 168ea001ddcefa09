"""Money written in forms whose values the statement gate cannot read is held
to the bound: SQL text run by a session is judged after it runs (every row and
invoice total of the tables it writes) and rolled back when past the bound;
SQL text on a bare connection or given to the driver is refused when it writes
a money table; a Core statement on a money table, an upsert's DO UPDATE and an
invoice's stored total are judged as the ORM's writes are. SQL text that reads
money tables or changes their schema, and text writes to other tables, run."""

from __future__ import annotations


import pytest
from sqlalchemy import insert, select, text, update

import app.models as M
from app.services import tillcore

from .test_money_bound_totals import BOUND, _invoice  # noqa: F401 (BOUND read by the cases)


def _upsert(session, target, set_):
    """INSERT ... ON CONFLICT (id) DO UPDATE of the invoice's 5.0 payment,
    beside a refund of the bound that keeps the invoice's paid figure small."""
    from sqlalchemy.dialects import postgresql, sqlite

    payment = session.scalars(select(M.Payment).where(M.Payment.amount == 5.0)).one()
    session.add(M.Payment(invoice_id=payment.invoice_id, patient_id=payment.patient_id, amount=-float(BOUND)))
    session.commit()
    dialect_insert = postgresql.insert if session.get_bind().dialect.name == "postgresql" else sqlite.insert
    stmt = dialect_insert(target).values(id=payment.id, invoice_id=payment.invoice_id, patient_id=payment.patient_id,
                                         amount=1.0)
    session.execute(stmt.on_conflict_do_update(index_elements=["id"], set_=set_(stmt)))


def _on_connection(session, run):
    with session.get_bind().connect() as conn:
        run(conn)
        conn.commit()


PAST = {
    "session_text_update": lambda s, p, i: s.execute(text("UPDATE payment SET amount = 1e13 WHERE invoice_id = :i"), {"i": i}),
    "session_text_insert": lambda s, p, i: s.execute(text(
        "INSERT INTO payment (invoice_id, patient_id, amount, created_at) VALUES (:i, :p, :a, '2026-01-02')"),
        {"i": i, "p": p, "a": 1e13}),
    "quoted_schema_spelling": lambda s, p, i: s.execute(text(
        'update "PAYMENT" set amount = 1e13' if s.get_bind().dialect.name == "sqlite" else
        'UPDATE ONLY public."payment" SET amount = 1e13')),
    "upsert_text": lambda s, p, i: s.execute(text(
        "INSERT INTO invoiceitem (id, invoice_id, qty, unit_price, amount) VALUES (:id, :i, 1, 1, 1) "
        "ON CONFLICT (id) DO UPDATE SET unit_price = 1e13"),
        {"id": s.scalars(select(M.InvoiceItem.id).where(M.InvoiceItem.invoice_id == i)).first(), "i": i}),
    "orm_upsert": lambda s, p, i: _upsert(s, M.Payment, lambda st: {"amount": 1.5e12}),
    "core_upsert_by_column": lambda s, p, i: _upsert(s, M.Payment.__table__, lambda st: {M.Payment.__table__.c.amount: 1.5e12}),
    "upsert_by_expression": lambda s, p, i: _upsert(s, M.Payment, lambda st: {"amount": st.excluded.amount * 1.5e12}),
    "upsert_moving_payment_summed": lambda s, p, i: (
        s.add(M.Invoice(patient_id=p, status="Open")), s.commit(),
        s.add(M.Payment(invoice_id=s.scalars(select(M.Invoice.id).order_by(M.Invoice.id.desc())).first(), patient_id=p, amount=5e11)),
        s.commit(),
        _upsert(s, M.Payment, lambda st: {"amount": 6e11, "invoice_id": s.scalars(select(M.Invoice.id).order_by(M.Invoice.id.desc())).first()})),
    "refund_deleted_by_text": lambda s, p, i: (
        s.add_all([M.Payment(invoice_id=i, patient_id=p, amount=9e11), M.Payment(invoice_id=i, patient_id=p, amount=-5e11),
                   M.Payment(invoice_id=i, patient_id=p, amount=5e11)]), s.commit(),
        s.execute(text("DELETE FROM payment WHERE amount < 0"))),
    "driver_sql": lambda s, p, i: s.connection().exec_driver_sql("UPDATE invoiceitem SET unit_price = 1e13"),
    "connection_text": lambda s, p, i: _on_connection(s, lambda c: c.execute(text("UPDATE payment SET amount = 1e13"))),
    "connection_driver_sql": lambda s, p, i: _on_connection(s, lambda c: c.exec_driver_sql("UPDATE payment SET amount = 1e13")),
    "invoice_total": lambda s, p, i: setattr(s.get(M.Invoice, i), "total", float("inf")),
    "invoice_total_by_statement": lambda s, p, i: s.execute(update(M.Invoice).where(M.Invoice.id == i).values(total=1e13)),
    # a Core statement on the table, through the session, summed over the invoice's payments
    "core_update_summed": lambda s, p, i: (
        s.add(M.Payment(invoice_id=i, patient_id=p, amount=1.0)), s.commit(),
        s.execute(update(M.Payment.__table__).where(M.Payment.__table__.c.invoice_id == i).values(amount=6e11))),
}


@pytest.mark.parametrize("write", list(PAST))
def test_writes_the_gate_cannot_read_are_refused(relay, session, write):
    pid, inv = _invoice(relay, session)
    with pytest.raises(ValueError, match="^invalid_financial_amount$"):
        PAST[write](session, pid, inv)
        session.commit()
    session.rollback()
    session.expire_all()
    totals = tillcore.invoice_totals(session, inv)
    assert all(abs(totals[k]) <= BOUND for k in ("subtotal", "discount", "total", "paid")), totals
    assert all(abs(v) <= BOUND for v in session.scalars(select(M.Payment.amount)))
    assert all(abs(v) <= BOUND for v in session.scalars(select(M.InvoiceItem.unit_price)))
    assert all(abs(v) <= BOUND for v in session.scalars(select(M.Invoice.total)))
    # the session stays usable
    session.add(M.Payment(invoice_id=inv, patient_id=pid, amount=1.0))
    session.commit()


def test_sql_text_that_writes_no_money_runs(relay, session):
    pid, inv = _invoice(relay, session)
    # bounded money written as text by the session is judged after it runs and kept
    session.execute(text("UPDATE payment SET amount = 50 WHERE invoice_id = :i"), {"i": inv})
    session.execute(text("INSERT INTO invoiceitem (invoice_id, qty, unit_price, amount) VALUES (:i, 4, 2.4e11, 9.6e11)"), {"i": inv})
    session.commit()
    assert tillcore.invoice_totals(session, inv)["paid"] == 50.0
    session.execute(text("UPDATE payment SET amount = 5 WHERE invoice_id = :i"), {"i": inv})
    lock = " FOR UPDATE" if session.get_bind().dialect.name == "postgresql" else ""
    assert session.execute(text(f"SELECT amount FROM payment WHERE invoice_id = :i{lock}"), {"i": inv}).scalars().all() == [5.0]
    session.execute(text("UPDATE patient SET full_name = 'Salma B' WHERE id = :p"), {"p": pid})
    session.execute(text("CREATE INDEX ix_payment_probe ON payment (amount)"))
    session.execute(text("ALTER TABLE payment ADD COLUMN probe_note VARCHAR(20)"))
    session.connection().exec_driver_sql("UPDATE patient SET full_name = 'Salma C'")
    session.commit()
    assert session.get(M.Patient, pid).full_name == "Salma C"
    assert tillcore.invoice_totals(session, inv)["paid"] == 5.0
    # a wipe on a bare connection writes no money value
    _on_connection(session, lambda c: c.execute(text("DELETE FROM payment WHERE invoice_id = :i"), {"i": inv}))
    session.expire_all()
    assert tillcore.invoice_totals(session, inv)["paid"] == 0.0


@pytest.mark.xfail(strict=True, reason="totals are bounded per session: a Core write on a bare connection is "
                                       "judged row by row only, so two payments at 6e11 sum past the bound")
def test_bare_connection_writes_keep_invoice_totals_bounded(relay, session):
    pid, inv = _invoice(relay, session)
    try:
        _on_connection(session, lambda c: c.execute(
            insert(M.Payment.__table__), [{"invoice_id": inv, "patient_id": pid, "amount": 6e11}] * 2))
    except ValueError as exc:
        assert str(exc) == "invalid_financial_amount"
    session.expire_all()
    assert abs(tillcore.invoice_totals(session, inv)["paid"]) <= BOUND
