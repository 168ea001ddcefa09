"""The partial restore, the JSON restore and the permanent delete met with
tables and documents in shapes they may not take: rows given a stored row's
id by their natural key and the rows referring to them; patient tables keyed
by several columns (the patient's, a record's, a number of the patient's own
named id); two levels of records under a one-per-patient row, and a record
listed twice; a reference made deferrable while a chart holds its table; the
AUTOINCREMENT rebuild of a permanent delete that fails; forged chart records
of a section export.

The newcomer's tables are added to a build of the modules reading the
catalogue (tests/catalogue_builds.py); a child interpreter walks them."""

from __future__ import annotations

import pytest
from sqlalchemy import select

from .aligner_tables import SEED as ALIGNER_SEED
from .history_tables import MODELS as HISTORY_MODELS
from .history_tables import ROWS as HISTORY_ROWS


@pytest.fixture(autouse=True)
def _storage(roots):
    yield


def _users_section(sr, session):
    """Stored: roles admin (1) and reception (2), users dr.a (1) and other
    (2). The document, exported from another server, has admin at id 2 and
    dr.a at id 2, with dr.a's role link and admin's permission naming them
    there."""
    session.add_all([sr.Role(id=1, name="admin"), sr.Role(id=2, name="reception"),
                     sr.User(id=1, username="dr.a", email="a@clinic.test", password_hash="$h"),
                     sr.User(id=2, username="other", email="o@clinic.test", password_hash="$h")])
    session.commit()
    return {"section": "users", "tables": {
        "roles": [{"id": 2, "name": "admin"}],
        "users": [{"id": 2, "username": "dr.a", "email": "a@clinic.test", "password_hash": "$h", "role_id": 2}],
        "user_roles": [{"id": 50, "user_id": 2, "role_id": 2}],
        "role_permissions": [{"id": 60, "role_id": 2, "permission": "patients.delete"}]}}


def test_rows_referring_to_a_row_adopted_by_its_natural_key_follow_it(sr, session):
    doc = _users_section(sr, session)
    sr.restore_partial_json_backup(session, doc, "users")
    session.expire_all()
    names = {r.id: r.name for r in session.execute(select(sr.Role)).scalars()}
    users = {u.id: u.username for u in session.execute(select(sr.User)).scalars()}
    links = [(users.get(ur.user_id), names.get(ur.role_id)) for ur in session.execute(select(sr.UserRole)).scalars()]
    grants = [(names.get(rp.role_id), rp.permission) for rp in session.execute(select(sr.RolePermission)).scalars()]
    dr = session.execute(select(sr.User).where(sr.User.username == "dr.a")).scalar_one()
    assert (links, grants, names.get(dr.role_id)) == ([("dr.a", "admin")], [("admin", "patients.delete")], "admin")


# A newcomer's patient table whose key is the patient column and a number of
# the patient's own named id (each chart numbers its notes 1, 2, ...), its row
# saying one_per_patient as the merge's load asks of a patient column in a
# unique set: the JSON restore of a document that does not carry it must leave
# each note on its own person, as it does a table keyed by id alone, a note
# following its person to another id under its own number there; and the
# partial restore must give each note back to its own person.
NUMBERED_ROWS = """
    {.key = "patient_notes", .model = "PatientNote",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 304, .insert_at = 206, .one_per_patient = true},
"""

NUMBERED_MODEL = r'''
import json
from typing import Optional
from sqlmodel import Field, Session, SQLModel, select
import app.models as models


class PatientNote(SQLModel, table=True):
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    id: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    label: str = ""


models.PatientNote = PatientNote
from app.models._core import make_references_deferrable
make_references_deferrable(SQLModel.metadata)
import app.db
import app.gatekit as gk
import app.services.chartroll  # loaded as the host loads it: its refusals come first
import app.services.strongroom as sr

PatientNote.__table__.create(app.db.engine)


def seeded(s):
    """Patients a and b, each with notes 1 and 2."""
    a, b = models.Patient(full_name="a", patient_uid="PU-a"), models.Patient(full_name="b", patient_uid="PU-b")
    s.add_all([a, b])
    s.flush()
    s.add_all([PatientNote(patient_id=p.id, id=n, label=f"{p.full_name}{n}") for p in (a, b) for n in (1, 2)])
    s.commit()
    return a, b


def notes(s):
    s.expire_all()
    names = dict(s.execute(select(models.Patient.id, models.Patient.full_name)).all())
    return sorted([label, names.get(p, "(gone)")]
                  for label, p in s.execute(select(PatientNote.label, PatientNote.patient_id)))
'''

NUMBERED_LIFE = NUMBERED_MODEL + r'''
with Session(app.db.engine) as s:
    a, b = seeded(s)
    tables = sr.build_total_backup_payload(s)["tables"]
    tables.pop("patient_notes", None)
    if "since" in HISTORY:  # a note of a's added since the backup, a number b has none of
        s.add(PatientNote(patient_id=a.id, id=3, label="a3"))
    if HISTORY == "duplicates":
        # two more charts of a's made since, merged into a's own: m's note 1
        # finds that number held by a's own note, m's and n's notes 3 both
        # follow a there, n's note 4 alone takes its number on a's chart
        for name, numbers in (("m", (1, 3)), ("n", (3, 4))):
            chart = models.Patient(full_name=name, patient_uid="PU-a", master_status="merged",
                                   merged_into_patient_uid="PU-a")
            s.add(chart)
            s.flush()
            s.add_all([PatientNote(patient_id=chart.id, id=n, label=f"{name}{n}") for n in numbers])
    s.commit()
    for row in tables["patients"]:
        if row["id"] == b.id and HISTORY == "other":
            row["full_name"], row["patient_uid"] = "c", "PU-c"
        if HISTORY.startswith("swapped"):
            row["id"] = {a.id: b.id, b.id: a.id}[row["id"]]
    try:
        removed = gk._restore_json_backup(s, {"tables": tables})["patient_rows_removed"]
        outcome = ["restored", removed]
    except Exception as e:
        s.rollback()
        outcome = f"{type(e).__name__}: {e}"[:300]
    print(json.dumps([outcome, notes(s)]))
'''

EACH_OWN = [["a1", "a"], ["a2", "a"], ["b1", "b"], ["b2", "b"]]
# what the document restores, the notes removed, the notes left
NUMBERED_HISTORIES = {
    "another person at b's id": ("other", {"patientnote": 2}, [["a1", "a"], ["a2", "a"]]),
    "the patients at each other's id": ("swapped", {}, EACH_OWN),
    "the patients at each other's id, a note added since": ("swapped since", {}, sorted(EACH_OWN + [["a3", "a"]])),
    "a's merged duplicates made since": ("duplicates", {"patientnote": 3}, sorted(EACH_OWN + [["n4", "a"]])),
}


@pytest.fixture(scope="module")
def numbered_build(tmp_path_factory):
    from tests.catalogue_builds import MODULES, build_with

    return build_with(tmp_path_factory.mktemp("numbered_notes"), NUMBERED_ROWS, MODULES)


def _child(build, code):
    import json
    import subprocess
    import sys

    from .conftest import child_env

    env = child_env()
    env["PYTHONPATH"] = f"{build}:{env['PYTHONPATH']}"
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("history", NUMBERED_HISTORIES)
def test_an_older_document_leaves_notes_numbered_per_patient_on_their_own_person(history, numbered_build, session):
    kind, removed, left = NUMBERED_HISTORIES[history]
    assert _child(numbered_build, NUMBERED_LIFE.replace("HISTORY", repr(kind))) == [["restored", removed], left]


NUMBERED_PARTIAL = NUMBERED_MODEL + r'''
with Session(app.db.engine) as s:
    a, b = seeded(s)
    section = sr.build_partial_json_backup_payload(s, "patients")
    # deleted since: a's note 1 (b's note 1 still stored) and b's note 2
    s.execute(PatientNote.__table__.delete().where(PatientNote.label.in_(["a1", "b2"])))
    s.commit()
    if UNNUMBERED:  # the document's row of a's note 2 without its number
        for row in section["tables"]["patient_notes"]:
            if row["label"] == "a2":
                del row["id"]
    try:
        outcome = ["restored", sr.restore_partial_json_backup(s, section, "patients")["normalized"]]
    except Exception as e:
        s.rollback()
        outcome = f"{type(e).__name__}: {e}"[:300]
    print(json.dumps([outcome, notes(s)]))
'''


@pytest.mark.parametrize("unnumbered", [False, True], ids=["every row whole", "a row without its number"])
def test_the_partial_restore_gives_notes_numbered_per_patient_back_to_their_own_person(unnumbered, numbered_build,
                                                                                      session):
    from .test_restore_own_appointments import LEFT_OUT

    # a row the document gives without its whole key is left out, named, and never written over another note
    warned = [LEFT_OUT.replace("appointments ", "patient_notes 1")] if unnumbered else []
    assert _child(numbered_build, NUMBERED_PARTIAL.replace("UNNUMBERED", repr(unnumbered))) == [
        ["restored", warned], EACH_OWN]


# A newcomer's one-per-patient row with two levels of records under it: a
# patient's history, its entries, and the notes on an entry. The partial
# restore writes the document's history over the one saved since under
# another id; what is filed under it, and under that, must come along.
LEVELS_ROWS = HISTORY_ROWS + """
    {.key = "entry_notes", .model = "EntryNote",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 178,
     .delete_at = 301, .insert_at = 208},
"""

LEVELS_LIFE = r'''
import json
from typing import Optional
from sqlmodel import Field, Session, SQLModel, select
import app.models as models


''' + HISTORY_MODELS + r'''


class EntryNote(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    history_entry_id: int = Field(index=True, foreign_key="historyentry.id")
    label: str = ""


models.PatientHistory, models.HistoryEntry, models.EntryNote = PatientHistory, HistoryEntry, EntryNote
from app.models._core import make_references_deferrable
make_references_deferrable(SQLModel.metadata)
import app.db
import app.services.chartroll
import app.services.strongroom as sr

for model in (PatientHistory, HistoryEntry, EntryNote):
    model.__table__.create(app.db.engine)


def seed(s, patient_id, body):
    history = PatientHistory(patient_id=patient_id, body=body)
    s.add(history)
    s.flush()
    entry = HistoryEntry(patient_history_id=history.id, label=body)
    s.add(entry)
    s.flush()
    s.add(EntryNote(history_entry_id=entry.id, label=body))
    s.flush()
    s.expunge_all()


def notes(s):
    # each note as [its label, the patient its entry's history is of]
    names = dict(s.execute(select(models.Patient.id, models.Patient.full_name)).all())
    owner = {h: names.get(p, "(gone)") for h, p in s.execute(select(PatientHistory.id, PatientHistory.patient_id))}
    entry = {e: owner.get(h, "(no history)") for e, h in s.execute(select(HistoryEntry.id,
                                                                         HistoryEntry.patient_history_id))}
    return sorted([label, entry.get(e, "(no entry)")]
                  for label, e in s.execute(select(EntryNote.label, EntryNote.history_entry_id)))


with Session(app.db.engine) as s:
    ids = {}
    for name in ("kept", "other"):
        p = models.Patient(full_name=name)
        s.add(p)
        s.flush()
        ids[name] = p.id
    seed(s, ids["kept"], "k")
    seed(s, ids["other"], "o")
    s.commit()
    section = sr.build_partial_json_backup_payload(s, "patients")
    for key in TWICE:  # the same record listed twice
        section["tables"][key] = section["tables"][key] * 2
    s.execute(EntryNote.__table__.delete().where(EntryNote.label == "k"))
    s.execute(HistoryEntry.__table__.delete().where(HistoryEntry.label == "k"))
    s.execute(PatientHistory.__table__.delete().where(PatientHistory.patient_id == ids["kept"]))
    s.commit()
    seed(s, ids["kept"], "k since")
    s.commit()
    try:
        sr.restore_partial_json_backup(s, section, "patients")
        outcome = "restored"
    except Exception as e:
        s.rollback()
        outcome = f"{type(e).__name__}: {e}"[:300]
    s.expire_all()
    print(json.dumps([outcome, notes(s)]))
'''

# which tables the document lists each row of twice
LEVELS = {"each row once": (), "the histories listed twice": ("patient_histories",),
          "the entries listed twice": ("history_entries",), "every row listed twice":
          ("patient_histories", "history_entries", "entry_notes")}


@pytest.fixture(scope="module")
def levels_build(tmp_path_factory):
    from tests.catalogue_builds import MODULES, build_with

    return build_with(tmp_path_factory.mktemp("two_levels"), LEVELS_ROWS, MODULES)


@pytest.mark.parametrize("listed", LEVELS)
def test_two_levels_under_a_one_per_patient_row_follow_it_in_the_partial_restore(listed, levels_build, session):
    code = LEVELS_LIFE.replace("TWICE", repr(LEVELS[listed]))
    assert _child(levels_build, code) == ["restored", [["k", "kept"], ["k since", "kept"], ["o", "other"]]]


# On PostgreSQL the JSON restore makes a reference of a record table found not
# deferrable so (ALTER TABLE ... ALTER CONSTRAINT) once it holds its locks on
# the patient tables. A chart open on another connection has read the stages
# table (its transaction holds that table) and then saves a patient: the
# restore waits for it at the ALTER, and it waits for the restore's lock on the
# patient table. The restore must come through (the save may wait or lose),
# not be ended by the database as a deadlock.
LOCKED_LIFE = r'''
import json
from typing import Optional
from sqlalchemy import text
from sqlmodel import Field, Session, SQLModel, select
import app.models as models

''' + __import__("tests.backups.aligner_tables", fromlist=["MODELS"]).MODELS + r'''

import app.db
import app.gatekit as gk
import app.services.chartroll
import app.services.strongroom as sr
from sqlalchemy.schema import CreateTable
from tests.lockwaits import Worker, wait_for_waiter

if OLDER_FILE:
    for model in (AlignerOrder, AlignerStage):  # made by an older schema: no reference deferrable
        with app.db.engine.begin() as connection:
            connection.execute(CreateTable(model.__table__))
else:  # made by their models as the host makes its own: nothing to alter
    from app.models._core import make_references_deferrable
    make_references_deferrable(SQLModel.metadata)
    for model in (AlignerOrder, AlignerStage):
        model.__table__.create(app.db.engine)
''' + ALIGNER_SEED + r'''

with Session(app.db.engine) as s:
    tables = document_without_stages(s)

chart = app.db.engine.connect()
chart.execute(text("SELECT count(*) FROM alignerstage"))  # an open chart's read: its transaction holds the table


def restore():
    with Session(app.db.engine) as s:
        gk._restore_json_backup(s, {"tables": tables})
        return "restored"


def save():
    chart.execute(text("INSERT INTO patient (name, full_name) VALUES ('c', 'c')"))
    chart.commit()
    return "saved"


restoring = Worker(restore)
restoring.start()
if OLDER_FILE:
    wait_for_waiter(app.db.engine, timeout=60)  # the restore's ALTER waits for the chart's read
else:
    restoring.join()  # nothing of the restore waits for the read
saving = Worker(save)
saving.start()
outcomes = []
for worker in (restoring, saving):
    try:
        outcomes.append(worker.outcome(timeout=120))
    except Exception as e:
        outcomes.append(type(e).__name__ + ": " + str(e).splitlines()[0][:160])
chart.close()
print(json.dumps(outcomes[0]))
'''


@pytest.fixture(scope="module")
def aligner_build(tmp_path_factory):
    from tests.catalogue_builds import MODULES, build_with

    from .aligner_tables import ROWS

    return build_with(tmp_path_factory.mktemp("aligner"), ROWS, MODULES)


@pytest.mark.parametrize("older_file", [
    pytest.param(True, id="its references made by an older schema"),
    pytest.param(False, id="its references deferrable from its model")])
@pytest.mark.parametrize("db_url", ["postgresql"], indirect=True)
def test_a_reference_made_deferrable_while_an_open_chart_holds_its_table(older_file, aligner_build, session):
    from tests.catalogue_builds import REPO

    assert _child(f"{aligner_build}:{REPO}", LOCKED_LIFE.replace("OLDER_FILE", repr(older_file))) == "restored"


# On SQLite a patient table found without AUTOINCREMENT is rebuilt with it as
# the permanent delete's first step. A permanent delete that fails after it
# (here the file's own trigger refusing the order's delete) must leave the
# file as it found it: nothing of the rebuild stays when the delete does not.
REBUILT_LIFE = r'''
import json
import sqlite3
from typing import Optional
from sqlalchemy import text
from sqlmodel import Field, Session, SQLModel, select
import app.models as models

''' + __import__("tests.backups.aligner_tables", fromlist=["MODELS"]).MODELS + r'''

import app.db
import app.services.chartdesk as cd
from sqlalchemy.schema import CreateTable

for model in (AlignerOrder, AlignerStage):  # made by an older schema: without AUTOINCREMENT
    with app.db.engine.begin() as connection:
        connection.execute(CreateTable(model.__table__))
with Session(app.db.engine) as s:
    p = models.Patient(full_name="p")
    s.add(p)
    s.flush()
    s.add(AlignerOrder(patient_id=p.id))
    s.commit()
    s.connection().exec_driver_sql("CREATE TRIGGER alignerorder_kept BEFORE DELETE ON alignerorder "
                                   "BEGIN SELECT RAISE(ABORT, 'orders are kept'); END")
    s.commit()
    try:
        cd.hard_delete_patient(s, p.id)
        outcome = "deleted"
    except Exception as e:
        s.rollback()
        outcome = "refused"
    s.rollback()
    schema = dict(s.execute(text("SELECT name, sql FROM sqlite_master WHERE type IN ('table', 'trigger') "
                                 "AND tbl_name LIKE 'align%'")).all())
    print(json.dumps([outcome, sorted(schema), "AUTOINCREMENT" in schema.get("alignerorder", "")]))
'''


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
def test_a_failed_permanent_delete_leaves_no_part_of_the_autoincrement_rebuild(aligner_build, session):
    assert _child(aligner_build, REBUILT_LIFE) == ["refused", ["alignerorder", "alignerorder_kept", "alignerstage"],
                                                   False]


def _forged(change):
    """The document's record of Amal's chart (id 1) changed by `change`
    (its entry, Badr's chart's created_at)."""
    def forge(document, badr_opened):
        for entry in document["row_charts"]:
            if entry["id"] == 1:
                change(entry, badr_opened)
        return document
    return forge


# row_charts of a section export forged: Amal's uid-less appointment deleted
# since must not come back on the chart at her id unless the document records
# that very chart, opened at the time the stored one was
FORGED_CHARTS = {
    "another chart's time": _forged(lambda e, badr: e.update(created_at=badr)),
    "another chart's id": _forged(lambda e, badr: e.update(id=2, created_at=badr)),
    "the same wall time in another timezone": _forged(lambda e, badr: e.update(created_at=e["created_at"] + "+02:00")),
    "the time in another format": _forged(lambda e, badr: e.update(created_at=e["created_at"].replace("T", " "))),
    "no time": _forged(lambda e, badr: e.update(created_at=None)),
}


@pytest.mark.parametrize("forged", FORGED_CHARTS)
def test_a_forged_record_of_a_chart_gives_no_deleted_row_back_on_it(forged, sr, session):
    from .test_restore_own_appointments import LEFT_OUT, _appointments, _clinic, _deleted

    _clinic(sr, session, None, False)
    document = sr.build_partial_json_backup_payload(session, "appointments")
    assert {e["id"] for e in document["row_charts"]} == {1, 2}
    badr = next(e["created_at"] for e in document["row_charts"] if e["id"] == 2)
    # Amal's chart opened at another time than Badr's
    assert badr != next(e["created_at"] for e in document["row_charts"] if e["id"] == 1)
    document = FORGED_CHARTS[forged](document, badr)
    _deleted(sr, session)
    session.commit()
    result = sr.restore_partial_json_backup(session, document, "appointments")
    assert _appointments(sr, session) == [(2, 2, "Badr's filling")]
    assert result["normalized"] == [f"{LEFT_OUT}1"]


# A newcomer's patient tables keyed without an id column, in shapes beyond a
# patient column and one more: three columns holding the patient id, and
# three holding a record's id (an order's) rather than the patient's. The
# JSON restore of a document that carries neither leaves each row on its own
# person: followed to the id the person holds now, or kept under the record
# that is still theirs.
KEYLESS_ROWS = """
    {.key = "aligner_orders", .model = "AlignerOrder",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 305, .insert_at = 206},
    {.key = "tooth_marks", .model = "ToothMark",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 177,
     .delete_at = 304, .insert_at = 207, .one_per_patient = true},
    {.key = "stage_marks", .model = "StageMark",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 178,
     .delete_at = 303, .insert_at = 208},
"""

KEYLESS_LIFE = r'''
import json
from typing import Optional
from sqlmodel import Field, Session, SQLModel, select
import app.models as models


class AlignerOrder(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(index=True, foreign_key="patient.id")


class ToothMark(SQLModel, table=True):
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    tooth: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    surface: str = Field(primary_key=True)


class StageMark(SQLModel, table=True):
    aligner_order_id: int = Field(primary_key=True, foreign_key="alignerorder.id")
    stage_no: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    label: str = Field(primary_key=True)


models.AlignerOrder, models.ToothMark, models.StageMark = AlignerOrder, ToothMark, StageMark
from app.models._core import make_references_deferrable
make_references_deferrable(SQLModel.metadata)
import app.db
import app.gatekit as gk
import app.services.chartroll
import app.services.strongroom as sr

for model in (AlignerOrder, ToothMark, StageMark):
    model.__table__.create(app.db.engine)
with Session(app.db.engine) as s:
    ids = {}
    for name in ("a", "b"):
        patient = models.Patient(full_name=name, patient_uid="PU-" + name)
        s.add(patient)
        s.flush()
        ids[name] = patient.id
        order = AlignerOrder(patient_id=patient.id)
        s.add(order)
        s.flush()
        s.add_all([ToothMark(patient_id=patient.id, tooth=11, surface="m"),
                   ToothMark(patient_id=patient.id, tooth=11, surface="d"),
                   StageMark(aligner_order_id=order.id, stage_no=1, label=name)])
    s.commit()
    s.expunge_all()
    tables = sr.build_total_backup_payload(s)["tables"]
    for key in ("tooth_marks", "stage_marks"):
        tables.pop(key, None)
    if SWAPPED:  # the patients at each other's id, their orders naming them there
        swap = {ids["a"]: ids["b"], ids["b"]: ids["a"]}
        for row in tables["patients"]:
            row["id"] = swap[row["id"]]
        for row in tables["aligner_orders"]:
            row["patient_id"] = swap[row["patient_id"]]
    try:
        gk._restore_json_backup(s, {"tables": tables})
        outcome = "restored"
    except Exception as e:
        s.rollback()
        outcome = f"{type(e).__name__}: {e}"[:300]
    s.expire_all()
    names = dict(s.execute(select(models.Patient.id, models.Patient.full_name)).all())
    order_of = dict(s.execute(select(AlignerOrder.id, AlignerOrder.patient_id)).all())
    teeth = sorted([names.get(p, "(gone)"), t, f] for p, t, f in s.execute(
        select(ToothMark.patient_id, ToothMark.tooth, ToothMark.surface)))
    stages = sorted([label, names.get(order_of.get(o), "(gone)")] for o, label in s.execute(
        select(StageMark.aligner_order_id, StageMark.label)))
    print(json.dumps([outcome, teeth, stages]))
'''


@pytest.fixture(scope="module")
def keyless_build(tmp_path_factory):
    from tests.catalogue_builds import MODULES, build_with

    return build_with(tmp_path_factory.mktemp("keyless"), KEYLESS_ROWS, MODULES)


@pytest.mark.parametrize("swapped", [False, True], ids=["the same people", "the patients at each other's id"])
def test_rows_of_three_column_keys_stay_on_their_own_person(swapped, keyless_build, session):
    assert _child(keyless_build, KEYLESS_LIFE.replace("SWAPPED", repr(swapped))) == [
        "restored", [["a", 11, "d"], ["a", 11, "m"], ["b", 11, "d"], ["b", 11, "m"]], [["a", "a"], ["b", "b"]]]
