"""gatekit's JSON restore of a document older than a newcomer's patient
table (the document does not carry it): the table's rows stay only where
they still belong to the same people; none is left readable as the person
the document now puts at its patient's id.

The rows are added to a build of the modules reading the catalogue
(tests/catalogue_builds.py); a child interpreter walks the tables.
"""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

from tests.catalogue_builds import MODULES, build_with

from .aligner_tables import MODELS as ALIGNER_MODELS
from .aligner_tables import ROWS as ALIGNER_ROWS
from .aligner_tables import SEED as ALIGNER_SEED
from .conftest import child_env

# each table planted: its model (its references made deferrable as the host's models make their own, unless its
# model is left as declared: its CREATE TABLE makes them so, or its table made before: none is), its catalogue row
PLANTED = {
    "by an id column": ('''
class PatientNote(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int = Field(index=True, foreign_key="patient.id")
    label: str = ""
''', """
    {.key = "patient_notes", .model = "PatientNote",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 304, .insert_at = 206},
"""),
    "by an id column, its model left as declared": None,
    "by an id column, its table made in an older database": None,
    "by a composite key holding the patient column": ('''
class PatientNote(SQLModel, table=True):
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    label: str = Field(primary_key=True)
''', """
    {.key = "patient_notes", .model = "PatientNote",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 176,
     .delete_at = 304, .insert_at = 206, .one_per_patient = true},
"""),
}

LIFE = r'''
import json
from typing import Optional
from sqlmodel import Field, Session, SQLModel, select
import app.models as models

MODEL

models.PatientNote = PatientNote
if DEFERRABLE:
    from app.models._core import make_references_deferrable
    make_references_deferrable(SQLModel.metadata)
import app.db
import app.gatekit as gk
import app.services.strongroom as sr

if OLDER_FILE:  # its CREATE TABLE issued bare, as a schema made before gave it: no reference deferrable
    from sqlalchemy.schema import CreateTable
    with app.db.engine.begin() as connection:
        connection.execute(CreateTable(PatientNote.__table__))
else:
    PatientNote.__table__.create(app.db.engine)
with Session(app.db.engine) as s:
    a, b = models.Patient(full_name="a", patient_uid="PU-a"), models.Patient(full_name="b", patient_uid="PU-b")
    s.add_all([a, b])
    s.flush()
    # a note of each patient's own, and one of one label on each (a composite key two rows trading ids share)
    s.add_all([PatientNote(patient_id=p.id, label=label) for p in (a, b) for label in (p.full_name, "chart")])
    s.commit()
    tables = sr.build_total_backup_payload(s)["tables"]
    # a document from before the table (the same people, another person at b's id, or a and b at each other's id)
    del tables["patient_notes"]
    for row in tables["patients"]:
        if row["id"] == b.id and HISTORY == "other":
            row["full_name"], row["patient_uid"] = "c", "PU-c"
        if HISTORY == "swapped":
            row["id"] = {a.id: b.id, b.id: a.id}[row["id"]]
    gk._restore_json_backup(s, {"tables": tables})
    s.expire_all()
    names = dict(s.execute(select(models.Patient.id, models.Patient.full_name)).all())
    print(json.dumps(sorted([label, names.get(p, "(gone)")]
                            for label, p in s.execute(select(PatientNote.label, PatientNote.patient_id)))))
'''


# what an older document leaves of the table: each row on its own person (followed to the id it holds now), none
# on another
HISTORIES = {"the same people": ("same", [["a", "a"], ["b", "b"], ["chart", "a"], ["chart", "b"]]),
             "another person at a patient's id": ("other", [["a", "a"], ["chart", "a"]]),
             "the patients at each other's id": ("swapped", [["a", "a"], ["b", "b"], ["chart", "a"], ["chart", "b"]])}
# (planted, history, dialect) meeting a fault, and the fault
FAULTS = {}

@pytest.mark.parametrize("history", HISTORIES)
@pytest.mark.parametrize("planted", PLANTED)
def test_an_older_document_leaves_each_row_on_its_own_person(planted, history, session, tmp_path, request):
    fault = FAULTS.get((planted, history, session.get_bind().dialect.name))
    if fault:
        request.node.add_marker(pytest.mark.xfail(strict=True, reason=fault))
    deferrable = PLANTED[planted] is not None
    model, rows = PLANTED[planted] or PLANTED["by an id column"]
    kind, left = HISTORIES[history]
    (tmp_path / "build").mkdir()
    build = build_with(tmp_path / "build", rows, MODULES)
    env = child_env()
    env["PYTHONPATH"] = f"{build}:{env['PYTHONPATH']}"
    code = LIFE.replace("MODEL", model).replace("HISTORY", repr(kind)).replace("DEFERRABLE", repr(deferrable))
    code = code.replace("OLDER_FILE", repr(planted.endswith("in an older database")))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == left


# a record table added after the table it is filed under: the document carries the orders, not their stages
RECORD_ROWS = ALIGNER_ROWS

RECORD_LIFE = r'''
import json
from typing import Optional
from sqlmodel import Field, Session, SQLModel, select
import app.models as models


''' + ALIGNER_MODELS + r'''

if not OLDER_FILE:
    from app.models._core import make_references_deferrable
    make_references_deferrable(SQLModel.metadata)
import app.db
import app.gatekit as gk
import app.services.strongroom as sr

from sqlalchemy.schema import CreateTable
for model in (AlignerOrder, AlignerStage):
    if OLDER_FILE:  # its CREATE TABLE issued bare, as a schema made before gave it: no reference deferrable
        with app.db.engine.begin() as connection:
            connection.execute(CreateTable(model.__table__))
    else:
        model.__table__.create(app.db.engine)
''' + ALIGNER_SEED + r'''

with Session(app.db.engine) as s:
    tables = document_without_stages(s)
    if SWAPPED:  # each patient's order at the other's order's id
        ids = [row["id"] for row in tables["aligner_orders"]]
        for row, id in zip(tables["aligner_orders"], reversed(ids)):
            row["id"] = id
    gk._restore_json_backup(s, {"tables": tables})
    s.expire_all()
    names = dict(s.execute(select(models.Patient.id, models.Patient.full_name)).all())
    print(json.dumps(sorted([label, names.get(p, "(gone)")] for label, p in s.execute(
        select(AlignerStage.label, AlignerOrder.patient_id).join(AlignerOrder)))))
'''

# the document's orders: the same, or each at the other patient's order's id (no stage may then stay)
ORDERS = {"the same orders": (False, [["a", "a"], ["b", "b"]]), "the orders swapped": (True, [])}
# how the tables were made: by their models now, or in the database before
MADE = {"by their models": False, "in an older database": True}


@pytest.mark.parametrize("made", MADE)
@pytest.mark.parametrize("orders", ORDERS)
def test_an_older_document_carrying_the_records_keeps_what_is_filed_under_them(orders, made, session, tmp_path):
    swapped, left = ORDERS[orders]
    (tmp_path / "build").mkdir()
    build = build_with(tmp_path / "build", RECORD_ROWS, MODULES)
    env = child_env()
    env["PYTHONPATH"] = f"{build}:{env['PYTHONPATH']}"
    code = RECORD_LIFE.replace("SWAPPED", repr(swapped)).replace("OLDER_FILE", repr(MADE[made]))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == left
