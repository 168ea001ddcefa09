"""The database reads a uid as the save check does. Its checks of ids given
away compute the save check's key (app.gatekit.patient_uid_person) in SQL: a
PostgreSQL function, and on SQLite a view made of SQLite's own functions only
(another program's connection has none of ours). Both must give the save
check's key for every character it drops, every digit of every script, every
blank it strips and every way of writing a UUID. And after ids were traded,
whatever the database refuses, the save check refuses too; what the save
check refuses as an id's former person, the database refuses."""

from __future__ import annotations

import random
import sys

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from sqlalchemy import text

import app.gatekit as gk_module
import app.models as m

from ..stateful import budget
from .test_restore_ids_given_away_held_by_the_database import (  # noqa: F401  (traded: a fixture)
    PEOPLE, REFUSED, T0, U3, traded)


def _around(points):
    """Each code point with its neighbours: a range read one off shows."""
    return {c + d for c in points for d in (-1, 0, 1) if 0 < c + d <= sys.maxunicode and not 0xD800 <= c + d <= 0xDFFF}


def _cases() -> list[str]:
    fold = gk_module.patient_uid_fold()
    dropped = {c for lo, hi in fold["dropped"] for c in range(lo, hi + 1)}
    edges = [e for lo, hi in fold["dropped"] for e in (lo, hi)] + [e for lo, hi, _ in fold["digits"] for e in (lo, hi)]
    digits = [c for c in range(128, sys.maxunicode + 1) if chr(c).isdigit()]
    blanks = [c for c in range(sys.maxunicode + 1) if chr(c).isspace()]
    rng = random.Random(105)
    sampled = [c for c in rng.sample(range(sys.maxunicode + 1), 3000) if not 0xD800 <= c <= 0xDFFF]
    out = []
    for c in sorted(dropped | _around(edges) | set(digits) | set(sampled) | {0x212A, 0x130, 0xFF21, 0xFF41}):
        out.append(f"u{chr(c)}-a1")
    for b in map(chr, blanks):
        out += [f"{b}u-a{b}{b}", f"u{b}a", f"{b}\u200b{b}"]
    upper, bare = U3.upper(), U3.replace("-", "")
    out += [U3, upper, U3[:8].upper() + U3[8:], bare, bare.upper(), "{" + U3 + "}", "{" + bare + "}",
            "urn:uuid:" + U3, "URN:UUID:" + upper, "Urn:Uuid:{" + bare + "}", "{urn:uuid:" + U3 + "}",
            "urn:uuid:" + U3 + " ", " urn:uuid:" + U3, "urn:uuid: " + U3,
            U3.translate(str.maketrans("0123456789", "٠١٢٣٤٥٦٧٨٩")), U3[:4] + "\u200d" + U3[4:],
            "{" + U3, U3 + "}", "{}", "{ }", U3[:-1], U3 + "0", bare[:-1], bare + "0", U3.replace("a", "g"),
            U3[:7] + "-" + U3[7] + U3[9:], U3.replace("-", "_"), "urn:uu\u0130d:" + U3, U3.replace("d", "\u212a"),
            U3.replace("a", "\uff41"), "", " ", "\u200b", "\u200b \u00a0", "plain", "١٢٣"]
    return list(dict.fromkeys(out))


def _sql_keys(session, values) -> dict:
    if session.get_bind().dialect.name == "postgresql":
        rows = session.execute(text("SELECT v, patient_uid_person(v) FROM unnest(CAST(:vs AS text[])) AS t(v)"),
                               {"vs": values}).all()
        return dict(rows)
    # SQLite: the view the triggers read, each value as a chart's three uids
    session.execute(text("DELETE FROM patient"))
    session.execute(text(
        "INSERT INTO patient (id, name, patient_uid, global_uid, merged_into_patient_uid, created_at, updated_at, "
        "is_archived) VALUES (:i, 'k', :v, :v, :v, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 0)"),
        [{"i": i + 1, "v": v} for i, v in enumerate(values)])
    out = {}
    for i, a, b, c in session.execute(text(
            "SELECT id, uid_key, global_key, into_key FROM patient_id_handover_person")).all():
        assert a == b == c
        out[values[i - 1]] = a
    session.rollback()
    return out


def test_the_databases_key_is_the_save_checks_for_every_character_it_reads(make_session):
    values = _cases()
    s = make_session()
    try:
        keys = _sql_keys(s, values)
    finally:
        s.rollback()
        s.close()
    wrong = {v: (keys.get(v), gk_module.patient_uid_person(v)) for v in values
             if keys.get(v, "missing") != gk_module.patient_uid_person(v)}
    assert not wrong, {ascii(v): k for v, k in list(wrong.items())[:20]}
    # the cases reach every class: dropped, digits folded, stripped, a UUID by value
    folded = {gk_module.patient_uid_person(v) for v in values}
    assert {"u-a1", "u2-a1", "u9-a1", "u-a", None, U3} <= folded


# ---- every refusal of the database is the save check's

G = "3f0c1d2e-4b5a-4c6d-8e7f-90a1b2c3d4e5"  # a global uid of Sara's chart
INVISIBLE = ["\u200b", "\u200c", "\u200d", "\u2060", "\ufeff", "\u200e", "\u00ad", "\U000e0041", "\u180e"]
SCRIPTS = [0x0660, 0x06F0, 0x0966, 0xFF10, 0x1D7CE]  # zeros: Arabic-Indic, Persian, Devanagari, full-width, bold


@st.composite
def claims(draw):
    """(patient id, uid) as a writer may give them: mostly the id's former
    person (the people of PEOPLE traded ids 1<->2 and 3<->4), else another of
    the clinic's people or another text; its case, digits, hyphens, braces and
    URN changed, invisible characters and blanks strewn."""
    pid = draw(st.integers(1, 5))
    others = st.sampled_from(sorted(PEOPLE.values()) + [G, "u-nobody", "٣"]) | st.text(max_size=6)
    uid = draw(st.just(PEOPLE[pid]) | others)
    if draw(st.booleans()):
        uid = "".join(c.swapcase() if draw(st.booleans()) else c for c in uid)
    if draw(st.booleans()):
        zero = draw(st.sampled_from(SCRIPTS))
        uid = "".join(chr(zero + int(c)) if c.isascii() and c.isdigit() and draw(st.booleans()) else c for c in uid)
    if draw(st.booleans()):
        uid = uid.replace("-", "")
    if draw(st.integers(0, 3)) == 0:
        uid = draw(st.sampled_from(["{{{}}}", "urn:uuid:{}", "URN:UUID:{{{}}}"])).format(uid)
    chars = list(uid)
    for _ in range(draw(st.integers(0, 2))):
        chars.insert(draw(st.integers(0, len(chars))), draw(st.sampled_from(INVISIBLE)))
    return pid, (draw(st.sampled_from(["", " ", "\u00a0", "\u3000"])) + "".join(chars)
                 + draw(st.sampled_from(["", " ", "\t", "\u2028"])))


def _database_refuses(engine, pid, uid) -> bool:
    raw = engine.raw_connection()
    try:
        cur = raw.cursor()
        mark = "?" if engine.dialect.name == "sqlite" else "%s"
        try:
            cur.execute(f"INSERT INTO prescription (patient_id, patient_uid, notes, created_at) "
                        f"VALUES ({mark}, {mark}, 'raw', CURRENT_TIMESTAMP)", (pid, uid))
            if engine.dialect.name == "postgresql":
                # what PostgreSQL defers to the commit, judged now, uncommitted
                cur.execute("SET CONSTRAINTS ALL IMMEDIATE")
            return False
        except Exception as error:  # the driver's own error
            assert REFUSED in str(error), error
            return True
        finally:
            raw.rollback()
    finally:
        raw.close()


def _save_check_refuses(make_session, pid, uid) -> bool:
    """The flush check's own answer: the database's check of the table is
    dropped for the while (within the session's transaction on PostgreSQL;
    SQLite's driver commits DDL at once, so made again after), so that the
    database's refusal does not stand in for the flush check's."""
    from app.patienthandover import trigger_statements

    s = make_session()
    dialect = s.get_bind().dialect.name
    try:
        if dialect == "postgresql":
            s.execute(text('DROP TRIGGER "patient_id_handover_prescription" ON prescription'))
            for kind in ("person_insert", "person_update"):  # (and the check deferred to the commit)
                s.execute(text(f'DROP TRIGGER "patient_id_handover_prescription_{kind}" ON prescription'))
        else:
            for kind in ("insert", "update", "person_insert", "person_update"):
                s.execute(text(f'DROP TRIGGER "patient_id_handover_prescription_{kind}"'))
        s.add(m.Prescription(patient_id=pid, patient_uid=uid, notes="orm", created_at=T0))
        s.flush()
        return False
    except ValueError as error:
        assert REFUSED in str(error), error
        return True
    finally:
        s.rollback()
        if dialect == "sqlite":
            for statement in trigger_statements(dialect, "prescription"):
                s.connection().exec_driver_sql(statement)
            s.commit()
        s.close()


@pytest.fixture
def traded_with_a_global_uid(traded, make_session):
    s = make_session()
    s.execute(text("UPDATE patient SET global_uid = :g WHERE patient_uid = 'u-sara'"), {"g": G})
    formerly = {}
    for pid, person in s.execute(text("SELECT id_given_away, former_person FROM patient_id_handover")).all():
        formerly.setdefault(pid, set()).add(person)
    s.commit()
    s.close()
    return formerly


@settings(budget(ci=60, local=1500), suppress_health_check=[HealthCheck.function_scoped_fixture], deadline=None)
@given(claim=claims())
@example(claim=(1, "u-\u200bali"))
@example(claim=(3, "{" + U3.replace("-", "").upper() + "}"))
@example(claim=(4, "u-h\U000e0041uda"))
@example(claim=(1, "U-Ali"))  # another person to the save check: case counts outside a UUID
@example(claim=(2, " " + G.replace("-", "").upper() + " "))
def test_every_refusal_of_the_database_is_the_save_checks(traded_with_a_global_uid, engine, make_session, claim):
    formerly = traded_with_a_global_uid
    pid, uid = claim
    database = _database_refuses(engine, pid, uid)
    save_check = _save_check_refuses(make_session, pid, uid)
    assert save_check or not database, f"the database alone refused {uid!r} on {pid}"
    if save_check and gk_module.patient_uid_person(uid) in formerly.get(pid, ()):
        assert database, f"the database let the former person's {uid!r} onto {pid}"


# the chart at the id carrying the former person's uid spelt otherwise, by
# another writer's edit: the save check reads it as that person's chart
RESPELT = {
    "its patient uid": ("UPDATE patient SET patient_uid = 'u-\u200bali' WHERE id = 1", 1, "u-ali"),
    "its global uid": ("UPDATE patient SET global_uid = '{" + U3.replace("-", "").upper() + "}' WHERE id = 3", 3, U3),
    "a chart merged into it": ("UPDATE patient SET master_status = 'merged', merged_into_patient_uid = "
                               "'\ufeffu-sara\u3000' WHERE id = 2", 1, "u-ali"),
}


@pytest.mark.parametrize("case", list(RESPELT))
def test_the_chart_at_the_id_carrying_the_former_person_spelt_otherwise_takes_their_rows(traded, engine, make_session,
                                                                                         case):
    edit, pid, uid = RESPELT[case]
    s = make_session()
    s.execute(text(edit))
    s.commit()
    s.close()
    assert not _save_check_refuses(make_session, pid, uid)
    assert not _database_refuses(engine, pid, uid)
