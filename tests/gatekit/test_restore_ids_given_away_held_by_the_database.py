"""After a restore that gave patient ids to other people (Ali and Sara traded
ids 1 and 2), the database itself refuses a row filed on an id under the uid
of the person who left it, whoever writes it: SQL text through a session, a
bare connection, or another program that imports nothing of the clinic.
Ordinary work goes on: the id's new holder, rows without a uid, people not
involved, the moved person under their new id, the desk merge joining the
two, and the id given back by a later restore."""

from __future__ import annotations

import subprocess
import sys
from datetime import datetime

import pytest
from sqlalchemy import text
from sqlmodel import select

import app.models as m
import app.services.chartroll as desk  # the real merge: a test's stand-in replaces only the reconciliation

from tests.catalogue_builds import MODULES, build_with

from .another_program import write_prescription
from .renumbering import renumbered

T0 = datetime(2024, 3, 1, 9, 0)
REFUSED = "لم يُحفظ السجل"
U3 = "0f8fad5b-d9cb-469f-a165-70867728950e"  # a UUID uid, spelt lower case where stored
COLUMNS = "(patient_id, patient_uid, notes, created_at)"


def clinic(session, people):
    for table in reversed(m.Patient.metadata.sorted_tables):
        session.execute(table.delete())
    session.add_all([m.Patient(id=i, name=f"p{i}", patient_uid=u, created_at=T0, updated_at=T0)
                     for i, u in people.items()])
    session.add_all([m.Prescription(patient_id=i, patient_uid=u, notes=f"of {u}", created_at=T0)
                     for i, u in people.items()])
    session.commit()


def restore(gk, sr, session, kind, document):
    if kind == "json":
        gk._restore_json_backup(session, document)
    else:
        sr.restore_total_backup_payload(session, document, None)


def export(gk, sr, session, kind):
    return sr.build_json_backup_payload(session) if kind == "json" else sr.build_total_backup_payload(session)


PEOPLE = {1: "u-ali", 2: "u-sara", 3: U3, 4: "u-huda", 5: "u-omar"}


@pytest.fixture(params=["json", "total"])
def traded(request, gk, sr, make_session, chartroll, storage_root):
    """Ali and Sara traded ids 1 and 2, U3 and Huda ids 3 and 4 (another
    server's export); Omar kept 5. Returns the clinic's own export from before."""
    s = make_session()
    clinic(s, PEOPLE)
    own = export(gk, sr, s, request.param)
    restore(gk, sr, s, request.param, renumbered(export(gk, sr, s, request.param), {1: 2, 2: 1, 3: 4, 4: 3}))
    s.close()
    return request.param, own


def rx(make_session):
    with make_session() as s:
        return sorted(((r.patient_id, r.patient_uid) for r in s.exec(select(m.Prescription))), key=str)


BEFORE = sorted([(1, "u-sara"), (2, "u-ali"), (3, "u-huda"), (4, U3), (5, "u-omar")], key=str)


def values(pid, uid):
    return {"pid": pid, "uid": uid, "notes": "lab import", "at": T0}


INSERT = f"INSERT INTO prescription {COLUMNS} VALUES (:pid, :uid, :notes, :at)"

# each writes Ali's prescription onto id 1, Sara's chart now, or U3's onto 3
THROUGH_A_SESSION = {
    "bound parameters": lambda s: s.execute(text(INSERT), values(1, "u-ali")),
    "executemany": lambda s: s.execute(text(INSERT), [values(5, "u-omar"), values(1, "u-ali")]),
    "quoted names": lambda s: s.execute(text(
        'INSERT INTO "prescription" ("patient_id", "patient_uid", "notes", "created_at") '
        "VALUES (1, 'u-ali', 'x', CURRENT_TIMESTAMP)")),
    "a leading comment": lambda s: s.execute(text(
        f"/* lab import */ -- keeps its own ids\nINSERT INTO prescription {COLUMNS} "
        "VALUES (1, 'u-ali', 'x', CURRENT_TIMESTAMP)")),
    "a CTE": lambda s: s.execute(text(
        f"WITH lab (pid, uid) AS (SELECT 1, 'u-ali') INSERT INTO prescription {COLUMNS} "
        "SELECT pid, uid, 'x', CURRENT_TIMESTAMP FROM lab")),
    "INSERT ... SELECT": lambda s: s.execute(text(
        f"INSERT INTO prescription {COLUMNS} SELECT 1, patient_uid, 'copy', CURRENT_TIMESTAMP "
        "FROM prescription WHERE patient_id = 2")),
    "exec_driver_sql": lambda s: s.connection().exec_driver_sql(
        f"INSERT INTO prescription {COLUMNS} VALUES (1, 'u-ali', 'x', CURRENT_TIMESTAMP)"),
    "an UPDATE of the uid": lambda s: s.execute(text(
        "UPDATE prescription SET patient_uid = 'u-ali' WHERE patient_id = 1")),
    "an UPDATE of the patient id": lambda s: s.execute(text(
        "UPDATE prescription SET patient_id = 1 WHERE patient_uid = 'u-ali'")),
    "the uid padded": lambda s: s.execute(text(INSERT), values(1, "  u-ali\t")),
    "a UUID in upper case": lambda s: s.execute(text(INSERT), values(3, U3.upper())),
    "another patient table": lambda s: s.execute(text(
        "INSERT INTO appointment (patient_id, patient_uid, status, created_at) "
        "VALUES (1, 'u-ali', 'Scheduled', CURRENT_TIMESTAMP)")),
}


@pytest.mark.parametrize("form", list(THROUGH_A_SESSION))
def test_sql_text_filing_a_row_on_the_id_its_person_left_is_refused(traded, make_session, form):
    s = make_session()
    with pytest.raises(ValueError, match=REFUSED):
        THROUGH_A_SESSION[form](s)
        s.commit()
    s.rollback()
    assert rx(make_session) == BEFORE


ORDINARY = {
    "the id's new holder": (1, "u-sara"),
    "no uid": (1, None),
    "an empty uid": (1, ""),
    "the moved person on their new id": (2, "u-ali"),
    "a person not involved": (5, "u-omar"),
    "the UUID on its new id in upper case": (4, U3.upper()),
}


def test_ordinary_sql_text_after_the_restore_saves(traded, make_session, engine):
    s = make_session()
    for pid, uid in ORDINARY.values():
        s.execute(text(INSERT), values(pid, uid))
    s.execute(text("UPDATE prescription SET notes = 'seen' WHERE patient_id IN (1, 2)"))
    s.add(m.Prescription(patient_id=1, patient_uid="u-sara", notes="orm", created_at=T0))
    s.commit()
    assert len(rx(make_session)) == len(BEFORE) + len(ORDINARY) + 1


@pytest.mark.parametrize("pid, uid, refused", [(1, "u-ali", True), (3, U3.upper(), True), (1, "u-sara", False)],
                         ids=["Ali on Sara's id", "U3 on Huda's id", "Sara on her id"])
def test_another_program_is_refused_with_the_databases_error_and_our_text(traded, engine, make_session,
                                                                         pid, uid, refused):
    refusal = write_prescription(engine, pid, uid)
    if refused:
        assert REFUSED in refusal and "prescription" in refusal, refusal
        assert rx(make_session) == BEFORE
    else:
        assert refusal is None
        assert (1, "u-sara") in rx(make_session) and len(rx(make_session)) == len(BEFORE) + 1


def test_a_bare_connection_gets_the_databases_error_with_our_text(traded, engine, make_session):
    import sqlalchemy.exc

    raw = engine.raw_connection()
    try:
        cur = raw.cursor()
        mark = "?" if engine.dialect.name == "sqlite" else "%s"
        with pytest.raises(Exception, match=REFUSED) as caught:
            cur.execute(f"INSERT INTO prescription {COLUMNS} VALUES ({mark}, {mark}, 'x', CURRENT_TIMESTAMP)",
                        (1, "u-ali"))
        assert not isinstance(caught.value, (ValueError, sqlalchemy.exc.SQLAlchemyError))
        raw.rollback()
    finally:
        raw.close()
    # a connection of the clinic's engine: the save check's refusal
    with engine.connect() as conn:
        with pytest.raises(ValueError, match=REFUSED):
            conn.execute(text(INSERT), values(1, "u-ali"))
    assert rx(make_session) == BEFORE


@pytest.mark.parametrize("source, target, uid, respelt", [
    (2, 1, "u-ali", None),
    # a spelling no entry holds: the merge judges the person, not the text
    (4, 3, U3, U3.replace("-", "")),
], ids=["Ali into Sara", "U3 respelt into Huda"])
def test_the_desk_merge_joining_the_two_lets_the_rows_follow(traded, make_session, main_server,
                                                            source, target, uid, respelt):
    s = make_session()
    if respelt:
        s.execute(text("UPDATE patient SET patient_uid = :u WHERE id = :i"), {"u": respelt, "i": source})
        s.commit()
    desk.merge_patients(s, source_patient_id=source, target_patient_id=target, actor_user_id=None, reason="one")
    s.commit()
    assert (target, uid) in rx(make_session)  # the merge moved the source's prescription onto the survivor
    s.execute(text(INSERT), values(target, uid))
    s.commit()


def test_another_writers_merge_or_uid_edit_counts_while_it_stands(traded, make_session):
    s = make_session()
    s.execute(text("UPDATE patient SET master_status = 'merged', merged_into_patient_uid = ' u-sara' WHERE id = 2"))
    s.execute(text(INSERT), values(1, "u-ali"))
    s.commit()
    s.execute(text("UPDATE patient SET master_status = NULL, merged_into_patient_uid = NULL WHERE id = 2"))
    with pytest.raises(ValueError, match=REFUSED):
        s.execute(text(INSERT), values(1, "u-ali"))  # the merge undone: two people again
    s.rollback()
    s.execute(text("UPDATE patient SET global_uid = :u WHERE id = 3"), {"u": U3.upper()})
    s.execute(text(INSERT), values(3, U3))  # the chart itself carries the uid now
    s.commit()


def test_the_id_given_back_by_a_later_restore_takes_its_persons_rows_again(traded, gk, sr, make_session):
    kind, own = traded
    s = make_session()
    restore(gk, sr, s, kind, own)
    s.close()
    s = make_session()
    s.execute(text(INSERT), values(1, "u-ali"))
    s.execute(text(INSERT), values(3, U3))
    s.commit()
    with pytest.raises(ValueError, match=REFUSED):
        s.execute(text(INSERT), values(2, "u-ali"))  # Ali left 2 again, for Sara
    s.rollback()


def _made_before(session):
    """The database as it was before the table of ids given away: no table, no triggers."""
    if session.get_bind().dialect.name == "postgresql":
        session.execute(text("DROP TABLE patient_id_handover"))
        session.execute(text("DROP FUNCTION patient_id_handover_check() CASCADE"))
        session.execute(text("DROP FUNCTION patient_id_handover_person_check() CASCADE"))
        session.execute(text("DROP FUNCTION patient_id_handover_queued(bigint, text)"))
    else:
        for (name,) in session.execute(text(
                "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'patient_id_handover%'")).all():
            session.execute(text(f'DROP TRIGGER "{name}"'))
        session.execute(text("DROP TABLE patient_id_handover"))
    session.commit()


def test_the_migration_holds_an_existing_databases_record(traded, make_session, engine):
    from app.patienthandover import upgrade_patient_handovers

    s = make_session()
    _made_before(s)
    s.execute(text(INSERT), values(1, "u-ali"))  # nothing held it yet
    s.rollback()
    s.close()
    with engine.begin() as conn:
        checked = upgrade_patient_handovers(conn)
    assert {"prescription", "appointment", "payment", "attachment"} <= set(checked)
    with engine.begin() as conn:
        upgrade_patient_handovers(conn)  # again, without harm
        held = conn.execute(text("SELECT COUNT(*) FROM patient_id_handover")).scalar()
    s = make_session()
    for pid, uid in [(1, "u-ali"), (3, U3.upper()), (2, "u-sara")]:
        with pytest.raises(ValueError, match=REFUSED):
            s.execute(text(INSERT), values(pid, uid))
        s.rollback()
    for pid, uid in ORDINARY.values():
        s.execute(text(INSERT), values(pid, uid))
    s.commit()
    with engine.begin() as conn:
        assert conn.execute(text("SELECT COUNT(*) FROM patient_id_handover")).scalar() == held


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
def test_a_table_rebuilt_by_a_restore_keeps_its_check(gk, sr, make_session, chartroll, storage_root):
    """A file made by an older schema (no AUTOINCREMENT) has its patient tables
    rebuilt by the restore; their checks come back with them."""
    from ..olderschema import drop_autoincrement

    s = make_session()
    clinic(s, PEOPLE)
    for table in ("patient", "prescription"):
        drop_autoincrement(s, table)
    gk._restore_json_backup(s, renumbered(export(gk, sr, s, "json"), {1: 2, 2: 1}))
    sql = s.execute(text("SELECT sql FROM sqlite_master WHERE name = 'prescription'")).scalar()
    assert "AUTOINCREMENT" in sql.upper()  # rebuilt
    with pytest.raises(ValueError, match=REFUSED):
        s.execute(text(INSERT), values(1, "u-ali"))
    s.rollback()
    s.execute(text("UPDATE patient SET master_status = 'merged', merged_into_patient_uid = 'u-sara' WHERE id = 2"))
    s.execute(text(INSERT), values(1, "u-ali"))  # the check reads the rebuilt patient table
    s.commit()


NEWCOMER = r"""
import sys
from typing import Optional
from sqlalchemy import text
from sqlmodel import Field, SQLModel, create_engine

import app.models as models


class LabOrder(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: Optional[int] = Field(default=None, foreign_key="patient.id")
    patient_uid: Optional[str] = None


models.LabOrder = LabOrder
engine = create_engine("sqlite:///" + sys.argv[1])
SQLModel.metadata.create_all(engine)
with engine.begin() as conn:
    conn.execute(text("INSERT INTO patient (id, name, patient_uid, created_at, updated_at, is_archived) "
                      "VALUES (1, 'Sara', 'u-sara', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 0)"))
    conn.execute(text("INSERT INTO patient_id_handover (id_given_away, former_uid, former_person) VALUES (1, 'u-ali', 'u-ali')"))
    conn.execute(text("INSERT INTO laborder (patient_id, patient_uid) VALUES (1, 'u-sara')"))
try:
    with engine.begin() as conn:
        conn.execute(text("INSERT INTO laborder (patient_id, patient_uid) VALUES (1, 'u-ali')"))
except Exception as error:
    print(error)
    sys.exit(3)
"""


# the newcomer's table as its catalogue row adds it (a patient table without one stops the modules' load)
LAB_ORDER_ROW = """
    {.key = "lab_orders", .model = "LabOrder",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 175,
     .delete_at = 305, .insert_at = 205},
"""


@pytest.fixture(scope="module")
def newcomer_build(tmp_path_factory):
    """The modules reading the catalogue built with the newcomer's row."""
    return build_with(tmp_path_factory.mktemp("lab_orders"), LAB_ORDER_ROW, MODULES)


def test_a_patient_table_a_newcomer_adds_to_the_models_gets_its_check(tmp_path, newcomer_build):
    import os

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(newcomer_build), *filter(None, [env.get("PYTHONPATH")])])
    done = subprocess.run([sys.executable, "-c", NEWCOMER, str(tmp_path / "clinic.db")], capture_output=True,
                          text=True, timeout=120, env=env)
    assert done.returncode == 3, done.stdout + done.stderr
    assert "patient_id_handover_refused laborder" in done.stdout
