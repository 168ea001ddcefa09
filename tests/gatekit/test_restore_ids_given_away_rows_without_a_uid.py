"""A row naming its patient by id alone (no uid, or a blank one) after a
restore gave that id to another person (Ali and Sara traded ids 1 and 2):
the database cannot tell when its writer read the id, but it can tell a
transaction that began before the id changed hands. PostgreSQL refuses such
a row from a writer whose transaction began before the restore gave the id
away, whoever writes it (SQL text in a session, a bare connection, another
program), with the save check's advice; the same writers beginning after
the restore save, as every writer on SQLite does (a SQLite transaction that
read before a restore cannot write after it). An id no restore gave away,
and a row under its person's uid, save whenever the writer began."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest
from sqlalchemy import text
from sqlmodel import select

import app.models as m

from .test_restore_ids_given_away_held_by_the_database import (
    PEOPLE, T0, clinic, export, renumbered, restore)

STALE = "فُتح قبل استرجاع نسخة احتياطية"
COLUMNS = "(patient_id, patient_uid, notes, created_at)"


def rx(make_session):
    with make_session() as s:
        return sorted(((r.patient_id, r.patient_uid, r.notes) for r in s.exec(select(m.Prescription))), key=str)


class InASession:
    """SQL text in a session of the clinic's engine"""

    def __init__(self, engine, make_session):
        self.s = make_session()

    def begin(self):
        self.s.execute(text("SELECT id FROM patient WHERE patient_uid = 'u-ali'")).all()

    def write(self, pid, uid):
        self.s.execute(text(f"INSERT INTO prescription {COLUMNS} VALUES (:pid, :uid, 'lab', :at)"),
                       {"pid": pid, "uid": uid, "at": T0})
        self.s.commit()

    def end(self):
        self.s.rollback()
        self.s.close()


class OnABareConnection:
    """the driver's own connection"""

    def __init__(self, engine, make_session):
        self.raw = engine.raw_connection()
        self.mark = "?" if engine.dialect.name == "sqlite" else "%s"

    def begin(self):
        cur = self.raw.cursor()
        cur.execute("SELECT id FROM patient WHERE patient_uid = 'u-ali'")
        cur.fetchall()

    def write(self, pid, uid):
        self.raw.cursor().execute(f"INSERT INTO prescription {COLUMNS} VALUES ({self.mark}, {self.mark}, 'lab', "
                                  "CURRENT_TIMESTAMP)", (pid, uid))
        self.raw.commit()

    def end(self):
        self.raw.rollback()
        self.raw.close()


PROGRAM = r"""
import json, sys
dialect, args, kwargs = json.loads(sys.argv[1])
if dialect == "sqlite":
    import sqlite3 as driver
else:
    import psycopg2 as driver
conn = driver.connect(*args, **kwargs)
mark = "?" if dialect == "sqlite" else "%s"
cur = conn.cursor()
cur.execute("SELECT id FROM patient WHERE patient_uid = 'u-ali'")
cur.fetchall()
print("read", flush=True)
pid, uid = json.loads(sys.stdin.readline())
try:
    cur.execute(f"INSERT INTO prescription (patient_id, patient_uid, notes, created_at) "
                f"VALUES ({mark}, {mark}, 'lab', CURRENT_TIMESTAMP)", (pid, uid))
    conn.commit()
except Exception as error:
    print(type(error).__name__, getattr(error, "pgerror", None) or error, flush=True)
    sys.exit(3)
assert not [name for name in sys.modules if name == "app" or name.startswith("app.")]
"""


class AnotherProgram:
    """a program importing nothing of the clinic, only the driver"""

    def __init__(self, engine, make_session):
        args, kwargs = engine.dialect.create_connect_args(engine.url)
        kwargs = {k: v for k, v in kwargs.items() if isinstance(v, (str, int, float))}
        self.spec = json.dumps([engine.dialect.name, list(args), kwargs])
        self.child = None

    def begin(self):
        self.child = subprocess.Popen([sys.executable, "-c", PROGRAM, self.spec], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.child.stdout.readline() == "read\n", self.child.stderr.read()

    def write(self, pid, uid):
        out, err = self.child.communicate(json.dumps([pid, uid]) + "\n", timeout=120)
        if self.child.returncode == 3:
            raise RuntimeError(out)
        assert self.child.returncode == 0, out + err

    def end(self):
        if self.child is not None and self.child.poll() is None:
            self.child.kill()
            self.child.wait()


WRITERS = [InASession, OnABareConnection, AnotherProgram]


@pytest.fixture(params=["json", "total"])
def trade(request, gk, sr, make_session, chartroll, storage_root):
    """The clinic, and the restore of another server's export trading Ali's
    and Sara's ids (1 and 2), to run when the test says"""
    s = make_session()
    clinic(s, PEOPLE)
    document = renumbered(export(gk, sr, s, request.param), {1: 2, 2: 1})
    s.close()

    def run():
        with make_session() as r:
            restore(gk, sr, r, request.param, document)
    return run


# (patient id, uid): by id alone onto an id given away, and what stays ordinary
# whenever the writer began
BY_ID_ALONE = [(1, None), (2, "  "), (2, "\u200b")]
ALWAYS_SAVED = [(5, None), (1, "u-sara"), (2, "u-ali")]


@pytest.mark.parametrize("writer", WRITERS, ids=lambda w: w.__doc__)
@pytest.mark.parametrize("pid, uid", BY_ID_ALONE + ALWAYS_SAVED, ids=repr)
def test_a_writer_that_began_before_the_restore_files_no_row_by_an_id_given_away(
        trade, engine, make_session, writer, pid, uid):
    w = writer(engine, make_session)
    try:
        w.begin()
        trade()
        before = rx(make_session)
        refused = (pid, uid) in BY_ID_ALONE and engine.dialect.name == "postgresql"
        if refused:
            with pytest.raises(Exception) as caught:
                w.write(pid, uid)
            said = getattr(caught.value, "pgerror", None) or str(caught.value)
            assert STALE in said and f"رقم {pid} " in said, said
            # a module's caller gets the text alone, other writers the database's error
            assert isinstance(caught.value, ValueError) == (writer is InASession), repr(caught.value)
            assert rx(make_session) == before
        else:
            w.write(pid, uid)
            assert rx(make_session) == sorted(before + [(pid, uid, "lab")], key=str)
    finally:
        w.end()


@pytest.mark.parametrize("writer", WRITERS, ids=lambda w: w.__doc__)
def test_a_writer_that_began_after_the_restore_files_rows_by_id_alone(trade, engine, make_session, writer):
    trade()
    before = rx(make_session)
    for pid, uid in BY_ID_ALONE:
        w = writer(engine, make_session)
        try:
            w.begin()
            w.write(pid, uid)
        finally:
            w.end()
    assert rx(make_session) == sorted(before + [(p, u, "lab") for p, u in BY_ID_ALONE], key=str)


@pytest.mark.parametrize("uid", [None, " \u200b "], ids=["no uid", "a blank uid"])
def test_the_orm_refuses_a_row_by_id_alone_from_a_session_opened_before_the_restore(
        trade, engine, make_session, uid):
    """As for a table naming its patient by id alone: the save check refuses
    it from a session holding objects since before the restore, and a
    session opened after it saves the same row"""
    s = make_session()
    s.get(m.Patient, 1)
    trade()
    before = rx(make_session)
    with pytest.raises(ValueError, match=STALE):
        s.add(m.Prescription(patient_id=1, patient_uid=uid, notes="lab", created_at=T0))
        s.commit()
    s.rollback()
    s.close()
    assert rx(make_session) == before
    with make_session() as fresh:
        fresh.add(m.Prescription(patient_id=1, patient_uid=uid, notes="lab", created_at=T0))
        fresh.commit()
    assert rx(make_session) == sorted(before + [(1, uid, "lab")], key=str)


def test_the_migration_stamps_the_entries_of_a_table_made_before_their_time(trade, engine, make_session):
    """A database whose entries were held before they kept the time their id
    was given away: the migration adds it from the restores' record, and a
    writer that began before the restore is refused after it"""
    from app.patienthandover import upgrade_patient_handovers

    w = OnABareConnection(engine, make_session)
    try:
        w.begin()
        trade()
        with engine.begin() as conn:
            stamped = dict(conn.execute(text("SELECT DISTINCT id_given_away, given_at FROM patient_id_handover")).all())
            conn.execute(text("ALTER TABLE patient_id_handover DROP COLUMN given_at"))
        assert sorted(stamped) == [1, 2] and None not in stamped.values()
        for _ in range(2):  # again, without harm
            with engine.begin() as conn:
                upgrade_patient_handovers(conn)
        with engine.begin() as conn:
            assert dict(conn.execute(text(
                "SELECT DISTINCT id_given_away, given_at FROM patient_id_handover")).all()) == stamped
        before = rx(make_session)
        if engine.dialect.name == "postgresql":
            with pytest.raises(Exception, match=STALE):
                w.write(1, None)
            assert rx(make_session) == before
        else:
            w.write(1, None)
    finally:
        w.end()
