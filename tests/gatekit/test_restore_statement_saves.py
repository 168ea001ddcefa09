"""Saves written past the flush (insert and update statements, parameter
rows, multi-values, upserts, the bulk writes, Core statements through a
session or a bare connection) are judged before they run as a flushed row
is: a row naming a patient id and a uid of another person, a former holder
of the id included, is refused; a patient the statement gives as an SQL
expression is refused; an update or deletion by a session holding records
from before a restore that handed the table's ids to other persons is
refused. The right patient saves normally."""

import pytest
from sqlalchemy import delete, func, insert, literal, update
from sqlalchemy.dialects import postgresql, sqlite
from sqlmodel import select

import app.models as m

from .test_restore_handover_record import U3, clinic, handing_over

REFUSED = "لم يُحفظ السجل"
RX = m.Prescription
T = RX.__table__
# after the restore: u-1 at id 1, u-9 at id 3 (U3 left it), U3 at id 4
FORMER_HOLDER, CONTRADICTING, RIGHT = (3, U3), (1, U3), (4, U3)


def row(pair, notes="written past the flush"):
    return {"patient_id": pair[0], "patient_uid": pair[1], "notes": notes}


def upsert(session, values):
    dialect = postgresql if session.get_bind().dialect.name == "postgresql" else sqlite
    return dialect.insert(RX).values(id=7, **values)


def on_bare_connection(session, stmt):
    session.close()
    with session.get_bind().begin() as conn:
        conn.execute(stmt)


def moved(session, stmt):
    session.execute(stmt)


# each form writes prescription 7 (an update or an upsert) or new rows
# (an insert) naming `pair`
FORMS = {
    "insert values": lambda s, p: s.execute(insert(RX).values(**row(p))),
    "insert with parameter rows": lambda s, p: s.execute(insert(RX), [row(p), row(p, "second")]),
    "insert multi-values": lambda s, p: s.execute(insert(RX).values([row(RIGHT, "first"), row(p)])),
    "insert values beside a parameter row": lambda s, p: s.execute(
        insert(RX).values(patient_id=p[0], notes="x"), {"patient_uid": p[1]}),
    "core insert through the session": lambda s, p: s.execute(T.insert(), [row(p)]),
    "core insert on a bare connection": lambda s, p: on_bare_connection(s, T.insert().values(**row(p))),
    "bulk_insert_mappings": lambda s, p: s.bulk_insert_mappings(RX, [row(RIGHT), row(p)]),
    "bulk_save_objects": lambda s, p: s.bulk_save_objects([RX(**row(p))]),
    "upsert do update": lambda s, p: s.execute(upsert(s, row(p)).on_conflict_do_update(
        index_elements=["id"], set_={"patient_id": p[0], "patient_uid": p[1]})),
    "upsert do update from the inserted row": lambda s, p: s.execute(
        (lambda u: u.on_conflict_do_update(index_elements=["id"], set_={
            "patient_id": u.excluded.patient_id, "patient_uid": u.excluded.patient_uid}))(upsert(s, row(p)))),
    "update statement": lambda s, p: s.execute(
        update(RX).where(RX.id == 7).values(patient_id=p[0], patient_uid=p[1])),
    "update in ordered values": lambda s, p: s.execute(
        update(RX).where(RX.id == 7).ordered_values((RX.patient_uid, p[1]), (RX.patient_id, p[0]))),
    "bulk_update_mappings": lambda s, p: s.bulk_update_mappings(
        RX, [{"id": 7, "patient_id": p[0], "patient_uid": p[1]}]),
    "core update on a bare connection": lambda s, p: on_bare_connection(
        s, T.update().where(T.c.id == 7).values(patient_id=p[0], patient_uid=p[1])),
}


def prescriptions(make_session):
    with make_session() as s:
        return sorted((r.patient_id, r.patient_uid) for r in s.exec(select(RX)))


@pytest.fixture
def handed_over(gk, sr, make_session, chartroll):  # noqa: F811
    gk._restore_json_backup(make_session(), handing_over(clinic(make_session, sr)))
    assert prescriptions(make_session) == [(1, "u-1"), (1, "u-1")]
    return make_session


@pytest.mark.parametrize("pair", [FORMER_HOLDER, CONTRADICTING], ids=["former holder", "contradicting"])
@pytest.mark.parametrize("form", list(FORMS))
def test_a_statement_naming_a_person_its_patient_is_not_is_refused_before_it_runs(handed_over, form, pair):
    late = handed_over()
    with pytest.raises(ValueError, match=REFUSED):
        FORMS[form](late, pair)
        late.commit()
    late.rollback()
    late.close()
    assert prescriptions(handed_over) == [(1, "u-1"), (1, "u-1")]


@pytest.mark.parametrize("form", list(FORMS))
def test_a_statement_naming_the_right_patient_saves(handed_over, form):
    late = handed_over()
    FORMS[form](late, RIGHT)
    late.commit()
    late.close()
    rows = prescriptions(handed_over)
    assert RIGHT in rows
    assert set(rows) <= {(1, "u-1"), RIGHT}


# a patient the gate cannot read before the statement runs
UNREAD = {
    "an expression for the id": lambda s: s.execute(
        insert(RX).values(patient_id=literal(4) + 0, patient_uid=U3, notes="x")),
    "an expression for the uid": lambda s: s.execute(
        update(RX).where(RX.id == 7).values(patient_id=4, patient_uid=func.lower(U3))),
    "insert from a select": lambda s: s.execute(insert(RX).from_select(
        ["patient_id", "patient_uid", "notes"], select(m.Patient.id, m.Patient.patient_uid, m.Patient.name))),
    "an upsert setting an expression": lambda s: s.execute(upsert(s, row(RIGHT)).on_conflict_do_update(
        index_elements=["id"], set_={"patient_uid": func.upper(U3)})),
}


@pytest.mark.parametrize("form", list(UNREAD))
def test_a_patient_given_as_an_sql_expression_is_refused(handed_over, form):
    late = handed_over()
    with pytest.raises(ValueError, match=REFUSED):
        UNREAD[form](late)
    late.rollback()
    late.close()
    assert prescriptions(handed_over) == [(1, "u-1"), (1, "u-1")]


def test_a_row_moved_by_its_patient_id_alone_and_other_tables_pass(handed_over):
    s = handed_over()
    # the desk merge's form: the source linked to its survivor, then its rows moved by patient id
    s.execute(update(m.Patient).where(m.Patient.id == 1).values(master_status="merged", merged_into_patient_uid=U3))
    s.execute(update(RX).where(RX.patient_id == 1).values(patient_id=4))
    s.execute(insert(m.SystemSetting).values(key="clinic.phone", value="1"))
    s.commit()
    s.close()
    assert prescriptions(handed_over) == [(4, "u-1"), (4, "u-1")]


def test_a_row_moved_by_its_patient_id_alone_onto_another_person_is_refused(handed_over):
    s = handed_over()
    with pytest.raises(ValueError, match=REFUSED):
        s.execute(update(RX).where(RX.patient_id == 1).values(patient_id=4))  # no merge links u-1 to U3
    s.rollback()
    s.close()
    assert prescriptions(handed_over) == [(1, "u-1"), (1, "u-1")]


EDITS = {
    "update statement": lambda s: s.execute(update(RX).where(RX.id == 8).values(notes="edited")),
    "delete statement": lambda s: s.execute(delete(RX).where(RX.id == 8)),
    "bulk_update_mappings": lambda s: s.bulk_update_mappings(RX, [{"id": 8, "notes": "edited"}]),
}


@pytest.mark.parametrize("form", list(EDITS))
def test_an_edit_statement_by_a_session_holding_records_from_before_the_restore_is_refused(
        gk, sr, make_session, chartroll, form):  # noqa: F811
    document = handing_over(clinic(make_session, sr))
    doctor = make_session()
    opened = doctor.get(RX, 7)  # held: the session's records are from before the restore
    doctor.commit()
    gk._restore_json_backup(make_session(), document)
    with pytest.raises(ValueError, match=REFUSED + ": السجل رقم 8 "):
        EDITS[form](doctor)
        doctor.commit()
    doctor.rollback()
    doctor.close()
    del opened
    fresh = make_session()
    EDITS[form](fresh)
    fresh.commit()
    fresh.close()
    with make_session() as check:
        assert [r.notes for r in check.exec(select(RX).where(RX.id == 8))] in ([], ["edited"])


RACING = {
    "insert statement": lambda s: s.execute(insert(RX).values(**row(FORMER_HOLDER))),
    "bulk_insert_mappings": lambda s: s.bulk_insert_mappings(RX, [row(FORMER_HOLDER)]),
    "core insert on a bare connection": lambda s: on_bare_connection(s, T.insert().values(**row(FORMER_HOLDER))),
}


def json_restore_held_by_a_desk(gk, sr, pg_engine):  # noqa: F811
    """A JSON restore handing ids over, its locks taken, waiting on a desk
    that holds a setting it rewrites: (the desk, the restore's session, its
    worker)."""
    from sqlalchemy import text
    from sqlmodel import Session

    from ..lockwaits import Worker, wait_for_waiter

    document = handing_over(clinic(lambda **kw: Session(pg_engine, **kw), sr))
    desk = Session(pg_engine)
    desk.execute(text(f'SELECT * FROM "{m.SystemSetting.__tablename__}" FOR UPDATE'))
    restorer = Session(pg_engine)
    restoring = Worker(lambda: gk._restore_json_backup(restorer, document))
    restoring.start()
    wait_for_waiter(pg_engine)
    return desk, restorer, restoring


@pytest.mark.parametrize("form", list(RACING))
def test_a_statement_waiting_on_a_json_restore_is_judged_against_what_it_wrote(gk, sr, pg_engine, chartroll, form):  # noqa: F811
    """The save starts while the restore holds its locks: it waits for the
    restore, then reads the patients the restore wrote and is refused."""
    from sqlmodel import Session

    from .test_restore_racing_save import refused_behind_the_restore

    desk, restorer, restoring = json_restore_held_by_a_desk(gk, sr, pg_engine)
    late = Session(pg_engine)

    def save():
        RACING[form](late)
        late.commit()

    refused_behind_the_restore(pg_engine, save, restoring, desk, late, restorer)
    with Session(pg_engine) as check:
        assert sorted((r.patient_id, r.patient_uid) for r in check.exec(select(RX))) == [(1, "u-1"), (1, "u-1")]


def test_a_session_that_ran_a_restore_runs_the_next_one_and_saves(gk, sr, make_session, chartroll):  # noqa: F811
    """The restores' own statements (their deletions, their rows) pass the
    gate: the session of a restore that handed ids over, holding records,
    restores again."""
    document = handing_over(clinic(make_session, sr))
    admin = make_session()
    held = admin.get(RX, 7)  # noqa: F841 (held from before the restores)
    admin.commit()
    gk._restore_json_backup(admin, document)
    held_too = admin.get(RX, 7)  # noqa: F841
    with make_session() as s:
        again = sr.build_json_backup_payload(s)
    again["tables"]["prescriptions"] = [dict(r, patient_id=4, patient_uid=U3) for r in again["tables"]["prescriptions"]]
    gk._restore_json_backup(admin, again)
    admin.close()
    assert prescriptions(make_session) == [RIGHT, RIGHT]
    fresh = make_session()
    fresh.execute(update(RX).where(RX.id == 7).values(notes="after both"))
    fresh.commit()
    fresh.close()
