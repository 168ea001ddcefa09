"""Collected money, one rule in two forms: the SQL conditions that pick the
candidate payments and the predicate applied to the rows read. Over every
amount a payment column stores and every flag value, both pick the same rows;
the predicate is float(amount or 0) > 0 with neither flag true, read as the
interpreter reads it."""

import random
from decimal import Decimal

from sqlalchemy import text
from sqlmodel import select

import app._supportcheck as sc
import app.models as m

FLAGS = [None, 0, 1, True, False]
# as handed to the database: floats, ints, Decimals and numeric texts (the
# column is NOT NULL: an absent amount is a plain value below)
AMOUNTS = [0, 0.0, -0.0, -5, -0.01, 0.004, 0.01, 12.5, 3, 10 ** 12, Decimal("7.25"), Decimal("0"),
           Decimal("-1.5"), "12.50", "0", "-4", "1e2"]


def _reference(amount, is_reversal, is_reversed):
    return float(amount or 0) > 0 and not is_reversal and not is_reversed


def _generated_amounts():
    rng = random.Random(84)
    return AMOUNTS + [round(rng.uniform(-1000, 1000), rng.randint(0, 4)) for _ in range(12)]


def test_the_sql_form_and_the_predicate_pick_the_same_payments(session):
    rows = [{"amount": a, "is_reversal": r, "is_reversed": d}
            for a in _generated_amounts() for r in FLAGS for d in FLAGS]
    session.execute(m.Payment.__table__.insert(), rows)
    if sc.dialect_name(session) == "sqlite":
        # texts the REAL column keeps as they are (rows of a database written
        # before its money bound, which refuses them now): candidates for the
        # SQL form, the predicate decides
        session.execute(text("PRAGMA ignore_check_constraints = ON"))
        for amount in ["", " 5 "]:
            session.execute(text("INSERT INTO payment (amount, created_at, is_reversal, is_reversed) "
                                 "VALUES (:a, '2024-01-01 09:00:00', 0, 0)"), {"a": amount})
        session.execute(text("PRAGMA ignore_check_constraints = OFF"))
    session.commit()
    stored = session.exec(select(m.Payment)).all()
    picked = {p.id for p in session.exec(sc.kept_collections(select, m.Payment)).all()}
    counted = {p.id for p in stored if sc.is_kept_collection(p)}
    kept_as_text = {p.id for p in stored if isinstance(p.amount, str)}
    assert counted - kept_as_text == picked - kept_as_text
    assert counted <= picked  # no collected payment is left out of the candidates
    for p in stored:
        assert sc.is_kept_collection(p) is _reference(p.amount, p.is_reversal, p.is_reversed), p
    assert 0 < len(counted) < len(stored)


class _Odd:
    """A value of no known kind: its truth and its float() are its own."""

    def __init__(self, truth, number):
        self.truth, self.number = truth, number

    def __bool__(self):
        return self.truth

    def __float__(self):
        return self.number

    def __repr__(self):
        return f"_Odd({self.truth}, {self.number})"


def _values():
    rng = random.Random(85)
    plain = [None, 0, 1, -1, 0.0, 2.5, -2.5, True, False, "", "0", "1", "abc", "1e3", " 7 ", Decimal("0"),
             Decimal("0.01"), Decimal("-3"), [], [0], float("nan"), float("inf"), -float("inf")]
    odd = [_Odd(rng.random() < 0.5, rng.uniform(-5, 5)) for _ in range(8)]
    return plain + odd


def _outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:  # the error the interpreter raises, by type
        return type(e)


def test_the_predicate_reads_amounts_and_flags_as_the_interpreter_does():
    values = _values()
    rng = random.Random(86)
    for _ in range(3000):
        amount, rev, revd = rng.choice(values), rng.choice(values), rng.choice(values)
        want = _outcome(_reference, amount, rev, revd)
        assert _outcome(sc.is_kept_collection_values, amount, rev, revd) == want, (amount, rev, revd)
        row = _Row(amount=amount, is_reversal=rev, is_reversed=revd)
        assert _outcome(sc.is_kept_collection, row) == want, (amount, rev, revd)


class _Row:
    def __init__(self, **values):
        self.__dict__.update(values)


def test_a_collection_is_one_rule_in_ledgerlens_and_carryglance():
    import types

    import app.services.carryglance as cg
    import app.services.ledgerlens as ll

    rng = random.Random(8)
    amounts = _generated_amounts() + [None, "", 0.0, float("nan"), float("inf"), -float("inf")]
    flags = FLAGS + ["", "0", "false", 2]
    for _ in range(200):
        rows = [types.SimpleNamespace(amount=rng.choice(amounts), is_reversal=rng.choice(flags))
                for _ in range(rng.randint(0, 6))]
        expected = sum(1 for r in rows if float(r.amount or 0) > 0 and not r.is_reversal)
        assert ll._collection_count(rows) == cg._positive_collection_count(rows) == expected, rows
    # a row without the attributes counts as the defaults read it (amount 0, not a reversal)
    assert ll._collection_count([types.SimpleNamespace(amount=5)]) == cg._positive_collection_count(
        [types.SimpleNamespace(amount=5)]) == 1


def test_each_payment_rule_is_one_rule_in_sql_and_in_values(session):
    """The SQL text of each rule picks the rows its value form accepts, over
    every amount and flag a payment column holds (NULL flags included)."""
    rows = [{"amount": a, "is_reversal": r, "is_reversed": d}
            for a in [-5, -0.01, 0, 0.004, 12.5, 10 ** 12] for r in (None, True, False) for d in (None, True, False)]
    session.execute(m.Payment.__table__.insert(), rows)
    session.commit()
    stored = session.exec(select(m.Payment)).all()
    forms = {
        "collection": lambda p: sc.is_collection_values(p.amount, p.is_reversal),
        "kept_collection": lambda p: sc.is_kept_collection_values(p.amount, p.is_reversal, p.is_reversed),
        "settled_reversal": lambda p: sc.is_settled_reversal_values(p.is_reversal, p.is_reversed),
    }
    for rule, value_form in forms.items():
        accepted = {p.id for p in stored if value_form(p)}
        assert 0 < len(accepted) < len(stored), rule
        for alias in ("", "payment"):
            picked = {r[0] for r in session.execute(text(f"SELECT id FROM payment WHERE {sc.payment_rule_sql(rule, alias)}"))}
            assert picked == accepted, (rule, alias)
