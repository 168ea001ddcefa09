"""The money bound is the database's own: every writer is held to it (the ORM,
Core, SQL text in any spelling, a bare connection) and its refusal reaches
the caller as the module's refusal naming the table and field; statements
that write no money, and other databases of the process, are left alone;
an existing database gets the bound from the host's migration step, its
rows past the bound named and kept; the readers keep their figures finite
whatever an older row holds; the JSON restore refuses a document's money
past the bound and takes the clinic's own export whatever its figures."""

from __future__ import annotations

import datetime
import json
import logging
import re
import sys

import pytest
from sqlalchemy import Column, Float, Integer, MetaData, String, Table, insert, select, text, update

import app.models as M
from app.moneybound import MONEY_COLUMNS, upgrade_money_bounds
from app.services import carryglance, tillcore

from .moneybound import BOUND, REFUSAL
from .moneybound import open_invoice as _clinic

def _literal(value, dialect):
    if value != value:
        return "'NaN'::float8" if dialect == "postgresql" else "(0.0 / 0)"
    if value in (float("inf"), float("-inf")):
        sign = "-" if value < 0 else ""
        return f"'{sign}Infinity'::float8" if dialect == "postgresql" else f"{sign}1e999"
    return repr(float(value))


# the spellings a reader of statement text did not see, each one UPDATE of payment {id}
SPELLINGS = {
    "schema_dot": lambda d: ("UPDATE main . payment" if d == "sqlite" else "UPDATE public . payment") + " SET amount = {v} WHERE id = {id}",
    "block_comment": lambda d: "UPDATE /* host fix */ payment SET amount = {v} WHERE id = {id}",
    "line_comment": lambda d: "UPDATE -- x\n payment SET amount = {v} WHERE id = {id}",
    "quoted_glued": lambda d: 'UPDATE"payment"SET amount = {v} WHERE id = {id}',
    "unicode_escape": lambda d: ('UPDATE U&"pay\\006dent" SET amount = {v} WHERE id = {id}' if d == "postgresql"
                                 else "UPDATE [payment] SET amount = {v} WHERE id = {id}"),
}


def _run_text(session, how, sql):
    if how == "session":
        session.execute(text(sql))
    elif how == "driver":
        session.connection().exec_driver_sql(sql)
    else:
        session.commit()  # the session's own transaction ended, as a host's other connection finds it
        with session.get_bind().connect() as conn:
            conn.exec_driver_sql(sql) if how == "bare_driver" else conn.execute(text(sql))
            conn.commit()
    session.commit()


@pytest.mark.parametrize("how", ["session", "driver", "bare", "bare_driver"])
@pytest.mark.parametrize("spelling", list(SPELLINGS))
@pytest.mark.parametrize("value", [1e13, float("inf"), float("-inf"), float("nan")], ids=["1e13", "inf", "-inf", "nan"])
def test_sql_text_past_the_bound_is_refused_by_the_database(relay, session, how, spelling, value):
    relay.role("", "")
    _, inv, pay = _clinic(session)
    dialect = session.get_bind().dialect.name
    sql = SPELLINGS[spelling](dialect).format(v=_literal(value, dialect), id=pay)
    with pytest.raises(ValueError, match=r"^invalid_financial_amount: payment\.amount$"):
        _run_text(session, how, sql)
    session.rollback()
    assert session.scalars(select(M.Payment.amount).where(M.Payment.id == pay)).one() == 5.0
    json.dumps(carryglance.build_portable_dashboard_summary(session), allow_nan=False, default=str)


def test_a_view_over_payments_is_held_as_the_table(relay, session):
    relay.role("", "")
    _, inv, pay = _clinic(session)
    if session.get_bind().dialect.name != "postgresql":
        pytest.skip("an auto-updatable view")
    session.execute(text("CREATE TEMP VIEW money_view AS SELECT id, amount FROM payment"))
    with pytest.raises(ValueError, match=r"^invalid_financial_amount: payment\.amount$"):
        session.execute(text("UPDATE money_view SET amount = 'Infinity' WHERE id = :id"), {"id": pay})
    session.rollback()


def _upsert(session, table, values, set_):
    from sqlalchemy.dialects import postgresql, sqlite

    dialect_insert = postgresql.insert if session.get_bind().dialect.name == "postgresql" else sqlite.insert
    stmt = dialect_insert(table).values(**values)
    return stmt.on_conflict_do_update(index_elements=["id"], set_=set_(stmt))


# (write, the field its refusal names)
ORM_WRITES = {
    "flush": (lambda s, p, i, y: s.add(M.Payment(invoice_id=i, patient_id=p, amount=1e13)), "payment.amount"),
    "flush_line_product": (lambda s, p, i, y: s.add(M.InvoiceItem(invoice_id=i, qty=1e7, unit_price=1e7)),
                           "invoiceitem.qty \\* unit_price"),
    "flush_discount": (lambda s, p, i, y: setattr(s.get(M.Invoice, i), "discount", float("nan")), "invoice.discount"),
    "orm_insert": (lambda s, p, i, y: s.execute(insert(M.Payment).values(invoice_id=i, patient_id=p, amount=float("inf"))),
                   "payment.amount"),
    "orm_update": (lambda s, p, i, y: s.execute(update(M.Payment).where(M.Payment.id == y).values(amount=-1e13)),
                   "payment.amount"),
    "orm_update_by_expression": (lambda s, p, i, y: s.execute(update(M.Payment).values(amount=M.Payment.amount * 1e12)),
                                 "payment.amount"),
    "insert_from_select": (lambda s, p, i, y: s.execute(insert(M.InvoiceItem).from_select(
        ["invoice_id", "qty", "unit_price"], select(M.InvoiceItem.invoice_id, M.InvoiceItem.qty, M.InvoiceItem.unit_price * 1e12))),
        "invoiceitem\\.(unit_price|qty \\* unit_price)"),
    "query_update": (lambda s, p, i, y: s.query(M.InvoiceItem).filter(M.InvoiceItem.invoice_id == i).update(
        {"unit_price": 1e13}, synchronize_session=False), "invoiceitem\\.(unit_price|qty \\* unit_price)"),
    "bulk_insert_mappings": (lambda s, p, i, y: s.bulk_insert_mappings(M.Payment, [{"invoice_id": i, "patient_id": p,
                                                                                     "amount": 1e13}]), "payment.amount"),
    "bulk_save_objects": (lambda s, p, i, y: s.bulk_save_objects([M.Payment(invoice_id=i, patient_id=p, amount=1e13)]),
                          "payment.amount"),
    "bulk_update_mappings": (lambda s, p, i, y: s.bulk_update_mappings(M.Payment, [{"id": y, "amount": 1e13}]),
                             "payment.amount"),
    "upsert": (lambda s, p, i, y: s.execute(_upsert(s, M.Payment.__table__, dict(id=y, invoice_id=i, patient_id=p, amount=1.0),
                                                    lambda st: {"amount": st.excluded.amount * 1e13})), "payment.amount"),
    "core_on_bare_connection": (lambda s, p, i, y: _bare(s, lambda c: c.execute(
        update(M.Payment.__table__).where(M.Payment.__table__.c.id == y).values(amount=1e13))), "payment.amount"),
}


def _bare(session, run):
    with session.get_bind().connect() as conn:
        run(conn)
        conn.commit()


@pytest.mark.parametrize("write", list(ORM_WRITES))
def test_every_orm_and_core_form_is_refused_with_the_field_named(relay, session, write):
    relay.role("", "")
    pid, inv, pay = _clinic(session)
    change, field = ORM_WRITES[write]
    with pytest.raises(ValueError, match=f"^invalid_financial_amount: {field}$"):
        change(session, pid, inv, pay)
        session.commit()
    session.rollback()
    assert tillcore.invoice_totals(session, inv)["paid"] == 5.0
    session.add(M.Payment(invoice_id=inv, patient_id=pid, amount=1.0))  # the session stays usable
    session.commit()


def test_sums_of_bounded_rows_are_taken_and_counted(relay, session):
    """Totals need no bound of their own: three payments at the bound are three payments."""
    relay.role("", "")
    pid, inv, _ = _clinic(session)
    session.add_all([M.Payment(invoice_id=inv, patient_id=pid, amount=float(BOUND)) for _ in range(3)])
    session.add_all([M.InvoiceItem(invoice_id=inv, qty=1, unit_price=float(BOUND)) for _ in range(2)])
    session.commit()
    totals = tillcore.invoice_totals(session, inv)
    assert (totals["subtotal"], totals["paid"]) == (2e12 + 10.0, 3e12 + 5.0)
    json.dumps(carryglance.build_portable_dashboard_summary(session), allow_nan=False, default=str)


ORDINARY = [
    ("session", "SELECT 'insert into payment values (1e999)' AS probe"),
    ("session", "UPDATE invoice SET note = '' WHERE id = {inv}"),
    ("bare", "UPDATE payment SET method = 'cash' WHERE id = {pay}"),
    ("bare", "UPDATE invoice SET note = 'update invoice set discount = 1e999' WHERE id = {inv}"),
    ("session", "UPDATE patient SET full_name = full_name WHERE id = {pid} /* into payment */"),
    ("session", "UPDATE payment SET amount = amount WHERE id = {pay}"),
    ("bare", "CREATE TABLE IF NOT EXISTS migration_probe (id INTEGER PRIMARY KEY, note TEXT)"),
]


@pytest.mark.parametrize("how, sql", ORDINARY)
def test_statements_that_write_no_money_past_the_bound_run(relay, session, how, sql):
    relay.role("", "")
    pid, inv, pay = _clinic(session)
    statement = sql.format(inv=inv, pay=pay, pid=pid)
    if how == "session":
        session.execute(text(statement))
        session.commit()
    else:
        _bare(session, lambda c: c.execute(text(statement)))
    # an import's upsert of bounded amounts
    session.execute(_upsert(session, M.Payment.__table__, dict(id=pay, invoice_id=inv, patient_id=pid, amount=7.0),
                            lambda st: {"amount": st.excluded.amount}))
    session.commit()
    assert tillcore.invoice_totals(session, inv)["paid"] == 7.0


def test_another_database_with_the_same_table_names_is_its_own(relay, session, tmp_path):
    """A reporting copy or a previous program's data: no column of the clinic's
    is asked of it, and no money of ours is judged there."""
    import app.db

    relay.role("", "")
    other = app.db.create_engine_for_url(f"sqlite:///{tmp_path / 'other.db'}")
    meta = MetaData()
    tables = [Table(name, meta, Column("id", Integer, primary_key=True), Column("amount", Float), Column("name", String))
              for name in ("patient", "invoice", "payment")]
    meta.create_all(other)
    try:
        with other.begin() as conn:
            for table in tables:
                conn.execute(insert(table).values(id=1, amount=1e300, name="x"))
                conn.execute(update(table).where(table.c.id == 1).values(amount=float("inf"), name="y"))
            conn.execute(text("UPDATE payment SET amount = 1e999"))
        with other.connect() as conn:
            assert conn.execute(text("SELECT amount FROM payment")).scalar() == float("inf")
    finally:
        other.dispose()


def _our_listeners(target):
    """Every listener of our compiled modules ``target`` (an engine, its
    dialect or its pool) runs, its class's included: (event, name) pairs."""
    found = []
    for name in dir(target.dispatch):
        if name.startswith("_"):
            continue
        try:
            listeners = list(getattr(target.dispatch, name))
        except TypeError:
            continue
        found += [(name, f.__name__) for f in listeners if _of_our_modules(f)]
    return found


def _of_our_modules(listener):
    """Whether ``listener`` is a function of one of our compiled modules (the
    host's own Python listeners are not)."""
    module = getattr(listener, "__module__", "") or ""
    return module.startswith("app.") and (getattr(sys.modules.get(module), "__file__", "") or "").endswith(".so")


def _another_engine_used(tmp_path):
    """Another engine of the process, a session and a bare connection run on it."""
    import app.db
    from sqlmodel import Session

    other = app.db.create_engine_for_url(f"sqlite:///{tmp_path / 'other.db'}")
    with Session(other) as s:
        s.execute(text("SELECT 1"))
        s.commit()
    with other.connect() as conn:
        conn.execute(text("SELECT 1"))
    return other


def test_our_refusals_listen_on_the_clinics_engine_alone(relay, session, tmp_path):
    """Another engine of the process, sessions begun on it included, carries
    none of our refusals' hooks, its dialect included; the clinic's engine,
    bound after import, carries them on its own dialect alone (no engine
    event) and still answers money past the bound with the clear refusal."""
    import app.db
    import app.gatekit  # noqa: F401

    relay.role("", "")
    other = _another_engine_used(tmp_path)
    try:
        assert [found for target in (other, other.dialect, other.pool) for found in _our_listeners(target)
                if found[1].startswith("_refuse_at_")] == []
        assert "do_commit" not in vars(other.dialect)  # nor the commit's hook
    finally:
        other.dispose()
    clinic = session.get_bind()
    assert clinic is app.db.engine
    _, _, pay = _clinic(session)  # the clinic's engine found at its first session
    session.commit()
    on_its_dialect = [found for found in _our_listeners(clinic.dialect) if found[1].startswith("_refuse_at_")]
    # one hook at each cursor call, however many of our modules are imported
    assert sorted(when for when, _ in on_its_dialect) == ["do_execute", "do_execute_no_params", "do_executemany"]
    assert [found for found in _our_listeners(clinic) if found[1].startswith("_refuse_at_")] == []
    # and the commit's, which has no dialect event: the dialect's own do_commit
    assert vars(clinic.dialect)["do_commit"].__func__.__name__ == "_refuse_at_do_commit"
    assert not [f for f in clinic.dispatch.handle_error if _of_our_modules(f) and "refus" in f.__name__]
    with clinic.connect() as conn:
        with pytest.raises(ValueError, match=r"^invalid_financial_amount: payment\.amount$"):
            conn.execute(text("UPDATE payment SET amount = 1e13 WHERE id = :i"), {"i": pay})


# the writes the database refuses, each followed on the same connection by
# an ordinary one: the connection and its transaction as a failed statement
# leaves them (a session rolls back and carries on; a bare connection's
# transaction too)
REFUSED_WRITES = {
    "one row": lambda conn, pay: conn.execute(text("UPDATE payment SET amount = 1e13 WHERE id = :i"), {"i": pay}),
    "executemany": lambda conn, pay: conn.execute(
        text("UPDATE payment SET amount = :a WHERE id = :i"), [{"a": 5.0, "i": pay}, {"a": 1e13, "i": pay}]),
    "driver text, no parameters": lambda conn, pay: conn.exec_driver_sql(
        f"UPDATE payment SET amount = 1e13 WHERE id = {pay}"),
}


@pytest.mark.parametrize("form", list(REFUSED_WRITES))
@pytest.mark.parametrize("through", ["session", "bare", "a copy of the engine with other options"])
def test_a_refusal_leaves_the_connection_usable(relay, session, form, through):
    from sqlmodel import Session

    relay.role("", "")
    _, _, pay = _clinic(session)
    session.commit()
    before = session.execute(text("SELECT amount FROM payment WHERE id = :i"), {"i": pay}).scalar()
    session.commit()
    if through == "a copy of the engine with other options":  # its dialect the clinic engine's own
        copy = Session(session.get_bind().execution_options(isolation_level="SERIALIZABLE"))
        with pytest.raises(ValueError, match=r"^invalid_financial_amount: payment\.amount$") as refused:
            REFUSED_WRITES[form](copy.connection(), pay)
        copy.rollback()
        copy.execute(text("UPDATE payment SET note = 'after' WHERE id = :i"), {"i": pay})
        copy.commit()
        copy.close()
    elif through == "session":
        with pytest.raises(ValueError, match=r"^invalid_financial_amount: payment\.amount$") as refused:
            REFUSED_WRITES[form](session.connection(), pay)
        session.rollback()
        session.execute(text("UPDATE payment SET note = 'after' WHERE id = :i"), {"i": pay})
        session.commit()
    else:
        with session.get_bind().connect() as conn:
            with pytest.raises(ValueError, match=r"^invalid_financial_amount: payment\.amount$") as refused:
                REFUSED_WRITES[form](conn, pay)
            conn.rollback()
            conn.execute(text("UPDATE payment SET note = 'after' WHERE id = :i"), {"i": pay})
            conn.commit()
    # the driver's own error is kept as the refusal's cause
    assert refused.value.__cause__ is not None
    assert session.execute(text("SELECT amount, note FROM payment WHERE id = :i"), {"i": pay}).one() == (before, "after")


def _events_seen_in_a_fresh_process(db_url, statement, engine="app.db.engine"):
    """Whether a bare connection, its engine and the engine's dialect run
    SQLAlchemy's per-statement event dispatch (their ``_has_events``, as
    "True" or "False"), after ``statement`` ran on ``engine`` (the Python that
    makes it) through a session, then through that connection. It runs in a
    new interpreter on the clinic's database, with our modules imported and
    the clinic's engine found at its first session: SQLAlchemy never clears
    an Engine's or a Connection's ``_has_events`` once any test of this worker
    listened an Engine-class listener, so the check is made where nothing
    else listened."""
    import os
    import subprocess

    code = "\n".join([
        "import app.db, app.gatekit, app.services.coinrelay, app.services.tillcore",
        "from sqlalchemy import create_engine, text",
        "from sqlmodel import Session",
        "with Session(app.db.engine) as s:",
        "    s.execute(text('SELECT 1'))",
        f"engine = {engine}",
        "with Session(engine) as s:",
        f"    s.execute(text({statement!r}))",
        "    s.commit()",
        "with engine.connect() as conn:",
        f"    conn.execute(text({statement!r}))",
        "    print(conn._has_events, engine._has_events, engine.dialect._has_events)",
    ])
    done = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, DATABASE_URL=db_url),
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.split()


def test_no_listener_of_ours_runs_on_another_engine(relay, session, db_url, tmp_path):
    """Another engine of the process runs no listener of our modules: none on
    it, its dialect or its pool, nor on their classes (which every engine
    runs); an ordinary statement there runs without SQLAlchemy's
    per-statement event dispatch."""
    import app.gatekit  # noqa: F401

    relay.role("", "")
    other = _another_engine_used(tmp_path)
    try:
        assert [found for target in (other, other.dialect, other.pool) for found in _our_listeners(target)] == []
    finally:
        other.dispose()
    # a plain engine: the host's own SQLite engines listen for savepoints
    fresh = f"sqlite:///{tmp_path / 'other-fresh.db'}"
    seen = _events_seen_in_a_fresh_process(db_url, "SELECT 1", f"create_engine({fresh!r})")
    assert seen == ["False", "False", "False"]


def test_the_clinics_ordinary_statements_run_without_engine_events(relay, session, db_url):
    """With the modules imported, the clinic's engine carries no engine event
    of ours: a statement there runs without SQLAlchemy's per-statement event
    dispatch, its cursor through the hooks of the engine's own dialect alone
    (PostgreSQL: the host's SQLite engine has a savepoint listener of its own)."""
    import app.gatekit  # noqa: F401

    relay.role("", "")
    clinic = session.get_bind()
    if clinic.dialect.name != "postgresql":
        pytest.skip("the host's SQLite engine listens for savepoints itself")
    _, _, pay = _clinic(session)  # the clinic's engine found at its first session
    session.commit()
    assert [found for found in _our_listeners(clinic)] == []
    seen = _events_seen_in_a_fresh_process(db_url, f"UPDATE payment SET note = 'cash' WHERE id = {pay}")
    assert seen == ["False", "False", "True"]


# ---- the migration step on a database made before the bound


def _drop_money_constraints(session):
    """The money tables as a schema without the bound left them."""
    if session.get_bind().dialect.name == "postgresql":
        for table in MONEY_COLUMNS:
            for name in session.execute(text(
                    "SELECT conname FROM pg_constraint WHERE conrelid = CAST(:t AS regclass) AND conname LIKE 'money_bound_%'"),
                    {"t": table}).scalars().all():
                session.execute(text(f'ALTER TABLE "{table}" DROP CONSTRAINT "{name}"'))
        session.commit()
        return
    # A CHECK constraint is no part of the file's format: the table's text in
    # the schema is written without it, as SQLite's own advice for dropping a
    # constraint has it (a rebuild renaming the table re-reads every trigger
    # and view of the schema, seconds for each test), and every connection
    # reads the schema afresh (its version moved on; the pool's closed).
    version = session.execute(text("PRAGMA schema_version")).scalar()
    session.execute(text("PRAGMA writable_schema = ON"))
    for table in MONEY_COLUMNS:
        sql = session.execute(text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = :n"), {"n": table}).scalar()
        bare = re.sub(r",\s*CONSTRAINT money_bound_\w+ CHECK \((?:[^()]|\((?:[^()]|\([^()]*\))*\))*\)", "", sql)
        assert "money_bound_" not in bare
        session.execute(text("UPDATE sqlite_master SET sql = :s WHERE type = 'table' AND name = :n"), {"s": bare, "n": table})
    session.execute(text(f"PRAGMA schema_version = {int(version) + 1}"))
    session.execute(text("PRAGMA writable_schema = OFF"))
    session.commit()
    session.get_bind().dispose()
    assert session.execute(text("PRAGMA integrity_check")).scalar() == "ok"
    assert "money_bound_" not in "".join(session.execute(text("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL")).scalars())


def test_the_migration_names_the_rows_past_the_bound_and_keeps_them(relay, session, caplog):
    relay.role("", "")
    pid, inv, pay = _clinic(session)
    dialect = session.get_bind().dialect.name
    _drop_money_constraints(session)
    session.execute(text(f"UPDATE payment SET amount = {_literal(float('inf'), dialect)} WHERE id = :id"), {"id": pay})
    session.execute(text("INSERT INTO invoiceitem (invoice_id, qty, unit_price, amount) VALUES (:i, 1e7, 1e7, 0)"), {"i": inv})
    session.execute(text("UPDATE invoice SET discount = 1e13 WHERE id = :i"), {"i": inv})
    session.commit()
    line = session.scalars(select(M.InvoiceItem.id).where(M.InvoiceItem.qty == 1e7)).one()

    # tillcore's figures stay finite, the rows named
    with caplog.at_level(logging.WARNING, logger="app.runtime"):
        totals = tillcore.invoice_totals(session, inv)
        assert tillcore.invoice_totals_many(session, [inv])[inv] == totals
    assert (totals["subtotal"], totals["discount"], totals["paid"]) == (10.0, 0.0, 0.0)
    named = caplog.text
    assert f"table=payment id={pay} field=amount" in named and f"table=invoiceitem id={line} field=qty * unit_price" in named
    assert f"table=invoice id={inv} field=discount" in named

    session.commit()  # the migration takes the tables' locks
    with session.get_bind().connect() as conn:
        past = upgrade_money_bounds(conn)
        conn.commit()
    assert sorted((r["table"], r["id"], r["field"]) for r in past) == sorted(
        [("payment", pay, "amount"), ("invoiceitem", line, "qty * unit_price"), ("invoice", inv, "discount")])
    with session.get_bind().connect() as conn:
        assert upgrade_money_bounds(conn) == past  # runs again without harm, the rows still there
        conn.commit()
    assert session.scalars(select(M.Payment.amount).where(M.Payment.id == pay)).one() == float("inf")

    # from now on every writer is held to the bound
    for sql in ("UPDATE payment SET amount = 1e13 WHERE id = {p}",
                "INSERT INTO payment (invoice_id, patient_id, amount, created_at) VALUES ({i}, {pid}, 1e13, '2026-01-02')",
                "UPDATE invoiceitem SET unit_price = 1e6 WHERE id = {line}"):
        with pytest.raises(ValueError, match=REFUSAL):
            _bare(session, lambda c: c.execute(text(sql.format(p=pay, i=inv, pid=pid, line=line))))
    # a named row corrected is taken; bounded writes are
    _bare(session, lambda c: c.execute(text("UPDATE payment SET amount = 5 WHERE id = :p"), {"p": pay}))
    _bare(session, lambda c: c.execute(text("UPDATE invoiceitem SET qty = 1, unit_price = 2 WHERE id = :l"), {"l": line}))
    session.expire_all()
    assert tillcore.invoice_totals(session, inv)["paid"] == 5.0


def _guards(session):
    """The money bound's guards on the money tables: {name: validated} of the
    constraints and the names of the triggers (a PostgreSQL NOT VALID
    constraint read as not validated)."""
    if session.get_bind().dialect.name == "postgresql":
        checks = dict(session.execute(text(
            "SELECT conname, convalidated FROM pg_constraint WHERE conname LIKE 'money_bound_%'")).all())
        triggers = session.execute(text(
            "SELECT tgname FROM pg_trigger WHERE tgname LIKE 'money_bound_%' AND NOT tgisinternal")).scalars().all()
    else:
        checks = {}
        for sql in session.execute(text("SELECT sql FROM sqlite_master WHERE type = 'table'")).scalars():
            checks.update({name: True for name in re.findall(r"CONSTRAINT (money_bound_\w+) CHECK", sql or "")})
        triggers = session.execute(text(
            "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'money_bound_%'")).scalars().all()
    return checks, sorted(triggers)


def test_a_row_kept_past_the_bound_stays_editable_in_its_other_columns(relay, session):
    """Both databases alike: while a stored row breaks the bound, a write of
    its other columns is taken and a write of its money is held to the bound;
    once the clinic corrected every such row, the migration run again holds
    the bound as a validated constraint."""
    relay.role("", "")
    pid, inv, pay = _clinic(session)
    dialect = session.get_bind().dialect.name
    _drop_money_constraints(session)
    session.execute(text(f"UPDATE payment SET amount = {_literal(float('inf'), dialect)} WHERE id = :id"), {"id": pay})
    session.execute(text("UPDATE invoice SET discount = 1e13 WHERE id = :i"), {"i": inv})
    session.commit()
    with session.get_bind().connect() as conn:
        assert len(upgrade_money_bounds(conn)) == 2
        conn.commit()

    # ordinary work on the rows kept: every writer, the money left as it is
    _bare(session, lambda c: c.execute(text("UPDATE payment SET method = 'cash', note = 'checked' WHERE id = :p"), {"p": pay}))
    _bare(session, lambda c: c.execute(text("UPDATE invoice SET status = 'Closed' WHERE id = :i"), {"i": inv}))
    row = session.get(M.Payment, pay)
    row.note = "seen at the desk"
    session.commit()
    session.execute(update(M.Invoice).where(M.Invoice.id == inv).values(status="Open"))
    session.commit()
    session.expire_all()
    assert session.get(M.Payment, pay).amount == float("inf") and session.get(M.Payment, pay).note == "seen at the desk"
    assert session.get(M.Invoice, inv).discount == 1e13
    # its money written is held to the bound, another row's too
    for sql in ("UPDATE payment SET amount = 1e13 WHERE id = {p}", "UPDATE invoice SET discount = 2e13 WHERE id = {i}",
                "INSERT INTO payment (invoice_id, patient_id, amount, created_at) VALUES ({i}, {pid}, 1e13, '2026-01-02')"):
        with pytest.raises(ValueError, match=REFUSAL):
            _bare(session, lambda c: c.execute(text(sql.format(p=pay, i=inv, pid=pid))))

    # the rows corrected, the migration again: the bound a validated constraint
    _bare(session, lambda c: (c.execute(text("UPDATE payment SET amount = 5 WHERE id = :p"), {"p": pay}),
                              c.execute(text("UPDATE invoice SET discount = 0 WHERE id = :i"), {"i": inv})))
    session.commit()  # the migration takes the tables' locks
    with session.get_bind().connect() as conn:
        assert upgrade_money_bounds(conn) == []
        conn.commit()
    checks, triggers = _guards(session)
    if dialect == "postgresql":
        assert triggers == [] and all(checks.values())
        assert {"money_bound_payment_amount", "money_bound_invoice_discount"} <= set(checks)
    with pytest.raises(ValueError, match=REFUSAL):
        _bare(session, lambda c: c.execute(text("UPDATE payment SET amount = 1e13 WHERE id = :p"), {"p": pay}))
    _bare(session, lambda c: c.execute(text("UPDATE payment SET note = 'ok' WHERE id = :p"), {"p": pay}))


# ---- the JSON restore


def _export(session):
    import app.services.strongroom as sr

    return sr.build_json_backup_payload(session)


def _restore(session, document):
    import app.gatekit as gk

    return gk._restore_json_backup(session, document)


@pytest.mark.parametrize("value", ["NaN", "Infinity", "-Infinity", "1e13"])
@pytest.mark.parametrize("table, field", [("payments", "amount"), ("invoice_items", "unit_price"), ("invoices", "discount")])
def test_a_documents_money_past_the_bound_is_refused_naming_the_field(relay, session, value, table, field):
    relay.role("", "")
    _, inv, _ = _clinic(session)
    document = json.loads(json.dumps(_export(session), default=str))
    rows = document["tables"][table]
    assert rows, sorted(document["tables"])
    rows[0][field] = float(value)
    document = json.loads(json.dumps(document))  # as the document arrives: NaN and Infinity as JSON reads them
    with pytest.raises(Exception) as raised:
        _restore(session, document)
    session.rollback()
    shown = str(getattr(raised.value, "detail", raised.value))
    model = {"payments": "payment", "invoice_items": "invoiceitem", "invoices": "invoice"}[table]
    assert f"invalid_financial_amount: {model}.{field}" in shown, shown
    assert tillcore.invoice_totals(session, inv)["paid"] == 5.0


def test_the_clinics_own_export_restores_whatever_a_page_holds(relay, session):
    """998 payments on one invoice, then on another 6e11, 1, -1e12 and the 1
    corrected to 6e11: each payment bounded, the paid figure too, and the
    restore's pages fall where they fall."""
    relay.role("", "")
    pid, inv, _ = _clinic(session)
    other = M.Invoice(patient_id=pid, status="Open")
    session.add(other)
    session.commit()
    session.add_all([M.Payment(invoice_id=inv, patient_id=pid, amount=1.0) for _ in range(997)])
    session.commit()
    session.add_all([M.Payment(invoice_id=other.id, patient_id=pid, amount=a) for a in (6e11, 1.0, -1e12)])
    session.commit()
    one = session.scalars(select(M.Payment).where(M.Payment.invoice_id == other.id, M.Payment.amount == 1.0)).one()
    one.amount = 6e11
    session.commit()
    before = tillcore.invoice_totals_many(session, [inv, other.id])
    _restore(session, json.loads(json.dumps(_export(session), default=str)))
    session.expire_all()
    assert tillcore.invoice_totals_many(session, [inv, other.id]) == before


# ---- the dashboards over a row kept from before the bound


@pytest.mark.parametrize("value", [float("inf"), float("-inf"), float("nan")], ids=["inf", "-inf", "nan"])
def test_the_dashboards_stay_finite_over_a_payment_kept_past_the_bound(relay, session, caplog, value):
    from app.services import ledgerlens

    relay.role("", "")
    pid, inv, pay = _clinic(session)
    session.add(M.Payment(invoice_id=inv, patient_id=pid, amount=20.0))
    session.commit()
    dialect = session.get_bind().dialect.name
    if dialect == "sqlite" and value != value:
        pytest.skip("SQLite stores a NaN as NULL, which the NOT NULL amount refuses")
    _drop_money_constraints(session)
    created = session.scalars(select(M.Payment.created_at).where(M.Payment.id == pay)).one()
    session.execute(text("INSERT INTO payment (invoice_id, patient_id, amount, created_at) "
                         f"VALUES (:i, :p, {_literal(value, dialect)}, :c)"), {"i": inv, "p": pid, "c": created})
    session.commit()
    past = session.scalars(select(M.Payment.id).where(M.Payment.id.notin_([pay]), M.Payment.amount != 20.0)).one()
    session.expire_all()

    # the hand count of the bounded rows: 5 + 20 collected today, 25 paid
    # against a 10 invoice, so 15 of credit
    with caplog.at_level(logging.WARNING, logger="app.runtime"):
        doc = carryglance.build_portable_dashboard_summary(session)
        today = ledgerlens.collections_today(session)
        month = ledgerlens.month_to_date(session)
        creditors = ledgerlens.report_creditors(session)
        boards = [doc, today, month, creditors]
        if dialect == "postgresql":
            from app.services import dayglance

            home = dayglance.build_postgres_dashboard_summary(session)
            assert home["kpis"]["today_collections_total"] == 25.0
            assert home["kpis"]["outstanding_credit_total"] == 15.0
            boards.append(home)
    json.dumps(boards, allow_nan=False, default=str)
    assert (today["count"], today["total"]) == (2, 25.0)
    assert (month["count"], month["total"]) == (2, 25.0)
    assert [c["credit"] for c in creditors if c.get("patient_id", c.get("id")) == pid] == [15.0]
    assert f"table=payment id={past} field=amount" in caplog.text


# ---- every money reader over a row kept from before the bound


def _main_branch_row(session, c):
    from app.services import coinrelay

    row = coinrelay._local_branch_patient_balance(session, session.get(M.Patient, c.pid), "BR1")
    return {k: row[k] for k in ("invoice_total", "payment_total", "balance")}


def _income_trend(session, c):
    from app.services import peerlens

    return peerlens._income_trend(session)


def _item_allocations(session, c):
    # a payment settling nothing has [] (the row past the bound among them)
    return {k: v for k, v in tillcore.invoice_payment_item_allocations_many(session, [c.inv]).items() if v}


ALL_MONEY = {"payment", "invoice", "invoiceitem"}
# reader -> (the figures it gives, the money tables it reads); a reader of
# collections reads no payment of a negative amount or a NaN (not above 0)
READERS = {
    "invoice_totals": (lambda s, c: tillcore.invoice_totals(s, c.inv), ALL_MONEY),
    "invoice_totals_many": (lambda s, c: tillcore.invoice_totals_many(s, [c.inv])[c.inv], ALL_MONEY),
    "paid_excluding_payment": (lambda s, c: tillcore.invoice_paid_excluding_payment(s, c.inv, c.pay), {"payment"}),
    "item_allocations": (_item_allocations, ALL_MONEY),
    "treatment_billing": (lambda s, c: tillcore.treatment_billing_totals_many(s, [c.tpi]), ALL_MONEY),
    "branch_balance_for_main": (_main_branch_row, ALL_MONEY),
    "branch_income_trend": (_income_trend, {"payment", "collections"}),
}

# where the row past the bound is kept: (table, the fields naming it, the SQL storing it)
KEPT_ROWS = {
    "payment": ("payment", "amount", "INSERT INTO payment (invoice_id, patient_id, amount, payment_date, created_at) "
                                     "SELECT invoice_id, patient_id, {v}, payment_date, created_at FROM payment WHERE id = :y"),
    "discount": ("invoice", "discount", "UPDATE invoice SET discount = {v} WHERE id = :i"),
    "line": ("invoiceitem", "(unit_price|amount)", "INSERT INTO invoiceitem (invoice_id, treatment_plan_item_id, qty, "
                                                   "unit_price, amount) VALUES (:i, :t, 1, {v}, {v})"),
}


@pytest.mark.parametrize("value", [float("inf"), float("-inf"), float("nan"), 1e15], ids=["inf", "-inf", "nan", "1e15"])
@pytest.mark.parametrize("kept", list(KEPT_ROWS))
@pytest.mark.parametrize("reader", list(READERS))
def test_every_reader_stays_finite_over_a_row_kept_past_the_bound(relay, session, caplog, reader, kept, value):
    """A figure over a row stored before the bound is the figure of the
    bounded rows, and the row is named."""
    from types import SimpleNamespace

    relay.role("", "")
    dialect = session.get_bind().dialect.name
    if dialect == "sqlite" and value != value:
        pytest.skip("SQLite stores a NaN as NULL")
    pid, inv, pay = _clinic(session)
    plan = M.TreatmentPlanItem(patient_id=pid, name="Crown", price=10.0)
    session.add(plan)
    session.flush()
    session.execute(update(M.InvoiceItem).where(M.InvoiceItem.invoice_id == inv).values(treatment_plan_item_id=plan.id))
    today = datetime.date.today()
    session.execute(update(M.Payment).where(M.Payment.id == pay).values(payment_date=today))
    session.add(M.Payment(invoice_id=inv, patient_id=pid, amount=20.0, payment_date=today))
    session.commit()
    c = SimpleNamespace(pid=pid, inv=inv, pay=pay, tpi=plan.id)
    read, tables = READERS[reader]
    bounded = read(session, c)  # the figures of the bounded rows alone
    if reader == "invoice_totals":  # and their hand count
        assert {k: bounded[k] for k in ("subtotal", "discount", "total", "paid")} == {
            "subtotal": 10.0, "discount": 0.0, "total": 10.0, "paid": 25.0}
    if reader == "branch_income_trend":
        assert sum(day["total"] for day in bounded["days"]) == 25.0
    _drop_money_constraints(session)
    table, field, sql = KEPT_ROWS[kept]
    session.execute(text(sql.format(v=_literal(value, dialect))), {"i": inv, "y": pay, "t": c.tpi})
    session.commit()
    session.expire_all()
    with caplog.at_level(logging.WARNING, logger="app.runtime"):
        figures = read(session, c)
    json.dumps(figures, allow_nan=False, default=str)
    assert figures == bounded
    if table in tables and ("collections" not in tables or value > 0):
        assert re.search(f"money_row_past_the_bound table={table} id=\\d+ field={field} ", caplog.text), caplog.text


def _replica(uid, kind, payload, invoice_uid="INV-1"):
    return M.FinancialRecordReplica(global_uid=uid, patient_uid="P-main", owner_branch_code="BR1", entity_type=kind,
                                    invoice_uid=invoice_uid if kind != "invoice" else None,
                                    payload_json=json.dumps(payload))


# where a branch's record past the bound is kept at main: (its replica, the field named)
KEPT_REPLICAS = {
    "payment": (lambda v: _replica("PAY-X", "payment", {"amount": v}), "amount"),
    "line": (lambda v: _replica("ITEM-X", "invoice_item", {"qty": 1, "unit_price": v}), "unit_price"),
    "discount": (None, "discount"),
}


@pytest.mark.parametrize("value", [float("inf"), float("-inf"), float("nan"), 1e15], ids=["inf", "-inf", "nan", "1e15"])
@pytest.mark.parametrize("kept", list(KEPT_REPLICAS))
def test_mains_figures_of_a_branch_stay_finite_over_a_replica_kept_past_the_bound(relay, session, caplog, kept, value):
    """A branch's record replicated at main before the bound (its payload's
    JSON reads Infinity, NaN or 10^15) counts nothing in main's figures of
    the branch, and its replica is named."""
    relay.role("", "")
    invoice = {"status": "Open", "discount": 0.0}
    session.add_all([_replica("INV-1", "invoice", invoice), _replica("ITEM-1", "invoice_item", {"qty": 1, "unit_price": 10.0}),
                     _replica("PAY-1", "payment", {"amount": 5.0}), _replica("PAY-2", "payment", {"amount": 20.0})])
    session.commit()

    def figures():
        (row,) = relay.fr._foreign_branch_patient_balances(session, "P-main")
        return {k: row[k] for k in ("invoice_total", "payment_total", "balance")}

    assert figures() == {"invoice_total": 10.0, "payment_total": 25.0, "balance": -15.0}
    make, field = KEPT_REPLICAS[kept]
    if make is None:
        row = session.scalars(select(M.FinancialRecordReplica).where(M.FinancialRecordReplica.global_uid == "INV-1")).one()
        row.payload_json = json.dumps(dict(invoice, discount=value))
    else:
        session.add(make(value))
    session.commit()
    with caplog.at_level(logging.WARNING, logger="app.runtime"):
        got = figures()
    assert got == {"invoice_total": 10.0, "payment_total": 25.0, "balance": -15.0}
    assert re.search(f"money_row_past_the_bound table=financial_record_replicas id=\\d+ field={field} ", caplog.text), caplog.text
