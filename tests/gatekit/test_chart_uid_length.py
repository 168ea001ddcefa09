"""A chart's uids (patient uid, global uid, merge link) and a chart table
row's own patient uid are at most 256 characters, whoever writes them, on
both databases alike: a longer one is refused with the refusal's own text,
never PostgreSQL's bare index error; the longest, in characters of four
bytes each in every column at once, saves; a chart or a row holding a
longer uid from before the check is still edited, and the migration step
installs the check again without harm."""

from __future__ import annotations

import random

import pytest
from sqlalchemy import text

import app.models as m
from app.patienthandover import upgrade_patient_handovers

from .refusals import refused_in_a_session
from .test_restore_ids_given_away_held_by_the_database import T0

TOO_LONG = "المعرّف الموحد أطول من 256 حرفاً"
# (table, column): a chart's three uids, and a chart table row's own uid
COLUMNS = [("patient", "patient_uid"), ("patient", "global_uid"), ("patient", "merged_into_patient_uid"),
           ("prescription", "patient_uid")]
MODELS = {"patient": m.Patient, "prescription": m.Prescription}


def _wide(count: int, seed: int) -> str:
    """`count` characters of four bytes each, drawn so that nothing compresses"""
    draw = random.Random(seed)
    return "".join(chr(draw.randrange(0x20000, 0x2A6D0)) for _ in range(count))


@pytest.fixture
def ali(make_session):
    with make_session() as s:
        for table in reversed(m.Patient.metadata.sorted_tables):
            s.execute(table.delete())
        s.add(m.Patient(id=1, name="p1", patient_uid="u-ali", created_at=T0, updated_at=T0))
        s.commit()


def _charts(make_session):
    with make_session() as s:
        return [tuple(r) for r in s.execute(text(
            "SELECT id, patient_uid, global_uid, merged_into_patient_uid FROM patient ORDER BY id"))]


def _rows(make_session):
    with make_session() as s:
        return [tuple(r) for r in s.execute(text("SELECT id, patient_id, patient_uid, notes FROM prescription "
                                                 "ORDER BY id"))]


def _a_prescription_of_ali(make_session, uid="u-ali"):
    with make_session() as s:
        s.add(m.Prescription(id=1, patient_id=1, patient_uid=uid, notes="of Ali", created_at=T0))
        s.commit()


def _bare(engine, sql, params):
    raw = engine.raw_connection()
    try:
        mark = "?" if engine.dialect.name == "sqlite" else "%s"
        raw.cursor().execute(sql.format(mark=mark), params)
        raw.commit()
    finally:
        raw.close()


def by_orm_new_chart(s, e, table, column, uid):
    if table == "prescription":
        s.add(m.Prescription(id=7, patient_id=1, patient_uid=uid, notes="p7"))
    else:
        s.add(m.Patient(id=7, name="p7", **{"patient_uid": "u-seven", column: uid}))


def by_orm_edit(s, e, table, column, uid):
    setattr(s.get(MODELS[table], 1), column, uid)


def by_sql_text_insert(s, e, table, column, uid):
    if table == "prescription":
        s.execute(text("INSERT INTO prescription (id, patient_id, patient_uid, notes, created_at) "
                       "VALUES (7, 1, :uid, 'p7', CURRENT_TIMESTAMP)"), {"uid": uid})
        return
    named = {"patient_uid": "'u-seven'", column: ":uid"}
    s.execute(text(f"INSERT INTO patient (id, name, {', '.join(named)}, created_at, updated_at, is_archived) "
                   f"VALUES (7, 'p7', {', '.join(named.values())}, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, false)"),
              {"uid": uid})


def by_sql_text_update(s, e, table, column, uid):
    s.execute(text(f"UPDATE {table} SET {column} = :uid WHERE id = 1"), {"uid": uid})


def by_a_bare_connection(s, e, table, column, uid):
    _bare(e, f"UPDATE {table} SET {column} = {{mark}} WHERE id = 1", (uid,))


WRITERS = [by_orm_new_chart, by_orm_edit, by_sql_text_insert, by_sql_text_update, by_a_bare_connection]


@pytest.mark.parametrize("table, column", COLUMNS, ids=lambda v: v)
@pytest.mark.parametrize("writer", WRITERS, ids=lambda f: f.__name__.replace("_", " "))
def test_a_uid_past_the_longest_is_refused_in_words_by_every_writer(ali, engine, make_session, writer, table, column):
    if table == "prescription":
        _a_prescription_of_ali(make_session)
    before = _charts(make_session), _rows(make_session)
    # one past the longest; and past what one index entry of PostgreSQL holds
    for uid in ["u-" + "x" * 255, _wide(700, 1), "".join(random.Random(2).choices("0123456789abcdef", k=3000))]:
        refused_in_a_session(make_session, TOO_LONG, lambda s: writer(s, engine, table, column, uid))
        assert (_charts(make_session), _rows(make_session)) == before


def test_the_longest_uids_save_in_every_column_at_once(ali, engine, make_session):
    """256 characters of four bytes each as a chart's uid, global uid and
    merge link: through the ORM, SQL text and a bare connection, new and
    corrected; and as the uid of rows filed on the chart"""
    uid, other, link = _wide(256, 3), _wide(256, 4), _wide(256, 5)
    with make_session() as s:
        s.add(m.Patient(id=7, name="p7", patient_uid=uid, global_uid=other, master_status="merged",
                        merged_into_patient_uid=link))
        s.commit()
    with make_session() as s:
        s.execute(text("UPDATE patient SET patient_uid = :a, global_uid = :b, merged_into_patient_uid = :c "
                       "WHERE id = 1"), {"a": _wide(256, 6), "b": _wide(256, 7), "c": _wide(256, 8)})
        s.commit()
    _bare(engine, "UPDATE patient SET patient_uid = {mark}, merged_into_patient_uid = {mark} WHERE id = 7",
          (link, uid))
    assert _charts(make_session) == [(1, _wide(256, 6), _wide(256, 7), _wide(256, 8)), (7, link, other, uid)]
    ali = _wide(256, 6)
    with make_session() as s:
        s.add(m.Prescription(id=1, patient_id=1, patient_uid=ali, notes="by the ORM", created_at=T0))
        s.execute(text("INSERT INTO prescription (id, patient_id, patient_uid, notes, created_at) "
                       "VALUES (2, 1, :uid, 'by SQL text', CURRENT_TIMESTAMP)"), {"uid": ali})
        s.commit()
    _bare(engine, "INSERT INTO prescription (id, patient_id, patient_uid, notes, created_at) "
          "VALUES (3, 1, {mark}, 'bare', CURRENT_TIMESTAMP)", (ali,))
    assert _rows(make_session) == [(1, 1, ali, "by the ORM"), (2, 1, ali, "by SQL text"), (3, 1, ali, "bare")]


def _drop_the_check(engine):
    drop = "DROP TRIGGER IF EXISTS {0} ON {1}" if engine.dialect.name == "postgresql" else "DROP TRIGGER IF EXISTS {0}"
    with engine.begin() as conn:
        for table in ("patient", "prescription"):
            for name in (f"{table}_uid_length_insert", f"{table}_uid_length_update"):
                conn.execute(text(drop.format(name, table)))


def test_a_chart_holding_a_longer_uid_from_before_the_check_is_edited_and_migrated(ali, engine, make_session):
    longer = "u-" + "y" * 298
    _drop_the_check(engine)  # a database made before the check
    with make_session() as s:
        s.get(m.Patient, 1).patient_uid = longer
        s.add(m.Prescription(id=1, patient_id=1, patient_uid=longer, notes="x", created_at=T0))
        s.commit()
    for _ in range(2):  # again, without harm
        with engine.begin() as conn:
            upgrade_patient_handovers(conn)
    with make_session() as s:
        chart = s.get(m.Patient, 1)
        chart.name, chart.global_uid = "Ali, edited", "g-ali"
        s.commit()
    with make_session() as s:  # a writer giving every column again
        s.execute(text("UPDATE prescription SET patient_uid = patient_uid, notes = 'x, edited' WHERE id = 1"))
        s.commit()
    for model in (m.Patient, m.Prescription):
        refused_in_a_session(make_session, TOO_LONG,
                             lambda s: setattr(s.get(model, 1), "patient_uid", longer + "z"))
    with make_session() as s:
        s.get(m.Patient, 1).patient_uid = "u-ali"
        s.get(m.Prescription, 1).patient_uid = "u-ali"
        s.commit()
    assert _charts(make_session) == [(1, "u-ali", "g-ali", None)]
    assert _rows(make_session) == [(1, 1, "u-ali", "x, edited")]


# the patient tables whose rows hold a uid and no patient id, and what else a
# new row of each must be given by SQL text
UID_ONLY = {"invoiceitem": {"amount": "0"}, "expense": {
    "amount": "0", "include_in_clinic_total": "false", "created_at": "CURRENT_TIMESTAMP",
    "updated_at": "CURRENT_TIMESTAMP"}, "prescriptionaftercareitem": {}, "prescriptionitem": {"drug_name": "'x'"}}


def _model_of(table):
    from sqlmodel import SQLModel

    return next(mapper.class_ for mapper in SQLModel._sa_registry.mappers if mapper.local_table.name == table)


def test_the_tables_holding_a_uid_and_no_patient_id_are_these():
    from sqlmodel import SQLModel

    from app.patienthandover import uid_only_tables

    assert sorted(uid_only_tables(SQLModel.metadata)) == sorted(UID_ONLY)


def _a_row_of(make_session, table, uid="u-ali"):
    with make_session() as s:
        s.add(_model_of(table)(id=1, patient_uid=uid))
        s.commit()


def _uids(make_session, table):
    with make_session() as s:
        return [tuple(r) for r in s.execute(text(f"SELECT id, patient_uid FROM {table} ORDER BY id"))]


def _sql_text_insert_of(s, table, uid):
    named = {"id": "7", "patient_uid": ":uid", **UID_ONLY[table]}
    s.execute(text(f"INSERT INTO {table} ({', '.join(named)}) VALUES ({', '.join(named.values())})"), {"uid": uid})


UID_ONLY_WRITERS = {
    "an ORM new row": lambda s, e, table, uid: s.add(_model_of(table)(id=7, patient_uid=uid)),
    "an ORM edit": lambda s, e, table, uid: setattr(s.get(_model_of(table), 1), "patient_uid", uid),
    "SQL text, an insert": lambda s, e, table, uid: _sql_text_insert_of(s, table, uid),
    "SQL text, an update": lambda s, e, table, uid: by_sql_text_update(s, e, table, "patient_uid", uid),
    "a bare connection": lambda s, e, table, uid: by_a_bare_connection(s, e, table, "patient_uid", uid),
}


@pytest.mark.parametrize("table", sorted(UID_ONLY))
@pytest.mark.parametrize("writer", list(UID_ONLY_WRITERS))
def test_a_uid_past_the_longest_in_a_table_without_a_patient_id_is_refused_in_words(
        ali, engine, make_session, writer, table):
    _a_row_of(make_session, table)
    before = _uids(make_session, table)
    for uid in ["u-" + "x" * 255, _wide(700, 1), "".join(random.Random(2).choices("0123456789abcdef", k=3000))]:
        refused_in_a_session(make_session, TOO_LONG, lambda s: UID_ONLY_WRITERS[writer](s, engine, table, uid))
        assert _uids(make_session, table) == before
    # the longest saves, by the same writer
    with make_session() as s:
        UID_ONLY_WRITERS[writer](s, engine, table, _wide(256, 9))
        s.commit()
    assert _wide(256, 9) in {uid for _, uid in _uids(make_session, table)}


def test_the_migration_gives_the_tables_without_a_patient_id_their_check(ali, engine, make_session):
    drop = "DROP TRIGGER IF EXISTS {0} ON {1}" if engine.dialect.name == "postgresql" else "DROP TRIGGER IF EXISTS {0}"
    with engine.begin() as conn:  # a database made before their check
        for table in UID_ONLY:
            for name in (f"{table}_uid_length_insert", f"{table}_uid_length_update"):
                conn.execute(text(drop.format(name, table)))
    longer = "u-" + "y" * 298
    _a_row_of(make_session, "prescriptionitem", longer)  # written before the check
    for _ in range(2):  # again, without harm
        with engine.begin() as conn:
            upgrade_patient_handovers(conn)
    with make_session() as s:  # a row holding a longer uid from before is still edited
        s.get(_model_of("prescriptionitem"), 1).drug_name = "edited"
        s.commit()
    for table in UID_ONLY:
        refused_in_a_session(make_session, TOO_LONG, lambda s: _sql_text_insert_of(s, table, longer))
    refused_in_a_session(make_session, TOO_LONG, lambda s: setattr(
        s.get(_model_of("prescriptionitem"), 1), "patient_uid", longer + "z"))
    assert _uids(make_session, "prescriptionitem") == [(1, longer)]
