"""Money written in forms no one reads before they run is held to the bound
by the database: SQL text run by a session, on a bare connection or given to
the driver, a Core statement on a money table and an upsert's DO UPDATE are
refused for a value past the bound, with the refusal naming its table and
field; the same forms writing bounded values are taken, whatever the sums
they leave. SQL text that reads money tables or changes their schema, and
text writes to other tables, run."""

from __future__ import annotations


import math

import pytest
from sqlalchemy import insert, select, text, update

import app.models as M
from app.services import tillcore

from .moneybound import BOUND, refused
from .moneybound import single_clinic_invoice as _invoice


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
    # a Core statement on the table, through the session, summed over the invoice's payments
    "core_update_summed": lambda s, p, i: (
        s.add(M.Payment(invoice_id=i, patient_id=p, amount=1.0)), s.commit(),
        s.execute(update(M.Payment.__table__).where(M.Payment.__table__.c.invoice_id == i).values(amount=6e11))),
}


# every value each of these writes is bounded: only the sums they leave pass 10^12
SUMMED = {"upsert_moving_payment_summed", "refund_deleted_by_text", "core_update_summed"}


@pytest.mark.parametrize("write", list(PAST))
def test_writes_no_one_reads_are_held_by_the_database(relay, session, write):
    pid, inv = _invoice(relay, session)
    if refused(session, lambda: PAST[write](session, pid, inv)):
        assert write not in SUMMED, "a write of bounded values was refused"
    else:
        assert write in SUMMED, "a value past the bound was stored"
    session.rollback()
    session.expire_all()
    assert all(abs(v) <= BOUND for v in session.scalars(select(M.Payment.amount)))
    assert all(abs(v) <= BOUND for v in session.scalars(select(M.InvoiceItem.unit_price)))
    totals = tillcore.invoice_totals(session, inv)
    paid = session.scalars(select(M.Payment.amount).where(M.Payment.invoice_id == inv)).all()
    assert totals["paid"] == round(math.fsum(paid), 2), totals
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


def test_bare_connection_writes_of_bounded_payments_are_counted(relay, session):
    pid, inv = _invoice(relay, session)
    _on_connection(session, lambda c: c.execute(
        insert(M.Payment.__table__), [{"invoice_id": inv, "patient_id": pid, "amount": 6e11}] * 2))
    session.expire_all()
    assert tillcore.invoice_totals(session, inv)["paid"] == 1.2e12 + 5.0
