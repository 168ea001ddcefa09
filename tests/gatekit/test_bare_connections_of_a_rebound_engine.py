"""The host binds app.db.engine after our modules are imported (its start,
a test's own database): that engine is the clinic's from the moment it is
bound, its bare connections held by the statement gate and their money
refused with the clear refusal, before any session ever begins on it."""

import pytest
from sqlalchemy import text, update

import app.models as m

from .test_restore_statement_patient_id import REFUSED, RX, clinic, stored

MONEY_REFUSED = r"^invalid_financial_amount: payment\.amount$"


def monkeypatched(monkeypatch, db, engine):
    monkeypatch.setattr(db, "engine", engine)


def assigned(monkeypatch, db, engine):
    monkeypatch.setattr(db, "engine", db.engine)  # put back at teardown
    db.engine = engine


def move_onto_another_person(conn, pay):
    conn.execute(update(RX).where(RX.id == 62).values(patient_id=2))  # line of patient 3 (C) onto B


def money_past_the_bound(conn, pay):
    conn.execute(text("UPDATE payment SET amount = 1e13 WHERE id = :i"), {"i": pay})


# (name, how the host binds it, the connection's options, the bare write, its refusal)
CASES = [
    ("a move, bound by monkeypatch", monkeypatched, {}, move_onto_another_person, REFUSED),
    ("a move, assigned, on an autocommit copy", assigned, {"isolation_level": "AUTOCOMMIT"},
     move_onto_another_person, REFUSED),
    ("money, bound by monkeypatch", monkeypatched, {}, money_past_the_bound, MONEY_REFUSED),
    ("money, assigned, on an autocommit copy", assigned, {"isolation_level": "AUTOCOMMIT"}, money_past_the_bound,
     MONEY_REFUSED),
]


def a_payment(make_session):
    s = make_session()
    inv = m.Invoice(patient_id=1, status="Open")
    s.add(inv)
    s.flush()
    pay = m.Payment(invoice_id=inv.id, patient_id=1, amount=5.0)
    s.add(pay)
    s.commit()
    pid = pay.id
    s.close()
    return pid


@pytest.mark.parametrize("bind, options, write, refusal", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_bare_connection_is_the_first_use_of_a_rebound_engine(gk, make_session, db_url, monkeypatch, bind,
                                                                  options, write, refusal):
    import app.db

    clinic(make_session)
    pay = a_payment(make_session)
    before = stored(make_session)
    bound = app.db.create_engine_for_url(db_url)
    try:
        bind(monkeypatch, app.db, bound)
        engine = bound.execution_options(**options) if options else bound
        with engine.connect() as conn:
            with pytest.raises(ValueError, match=refusal):
                write(conn, pay)
                conn.commit()
            conn.rollback()
            assert conn.execute(text("SELECT amount FROM payment WHERE id = :i"), {"i": pay}).scalar() == 5.0
    finally:
        bound.dispose()
    assert stored(make_session) == before

