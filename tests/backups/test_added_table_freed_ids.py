"""A newcomer's record table filed under a patient, on its patient's
permanent delete: an id the deletion freed is never handed to a new record
(on SQLite too, the tables made by their models or found in an older file
without AUTOINCREMENT), so nothing left naming it, such as a row whose record
was removed by SQL text before, reaches another patient's new record.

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
from .aligner_tables import ROWS
from .conftest import child_env

LIFE = r'''
import json
from typing import Optional
from sqlalchemy import text
from sqlmodel import Field, Session, SQLModel, select
import app.models as models


''' + ALIGNER_MODELS + r'''

import app.db
import app.services.chartdesk as cd

from sqlalchemy.schema import CreateTable
for model in (AlignerOrder, AlignerStage):
    if OLDER_FILE:  # its CREATE TABLE issued bare, as a schema made before gave it
        with app.db.engine.begin() as connection:
            connection.execute(CreateTable(model.__table__))
    else:
        model.__table__.create(app.db.engine)
with Session(app.db.engine) as s:
    kept, doomed = models.Patient(full_name="kept"), models.Patient(full_name="doomed")
    s.add_all([kept, doomed])
    s.flush()
    kept_id, doomed_id = kept.id, doomed.id
    order = AlignerOrder(patient_id=doomed_id)
    s.add(order)
    s.flush()
    freed = order.id
    s.add(AlignerStage(aligner_order_id=freed, label="doomed's"))
    s.commit()
    s.expunge_all()
    if BY_TEXT:
        try:
            s.execute(text("DELETE FROM alignerorder WHERE id = :id"), {"id": freed})
            s.commit()
        except Exception:  # PostgreSQL holds the stage's reference: the order goes with its patient
            s.rollback()
    cd.hard_delete_patient(s, doomed_id)
    new = AlignerOrder(patient_id=kept_id)
    s.add(new)
    s.commit()
    reached = s.execute(select(AlignerStage.label).where(AlignerStage.aligner_order_id == new.id)).scalars().all()
    print(json.dumps([new.id != freed, reached]))
'''

# by what the order goes: with its patient, or by SQL text before the patient's permanent delete
HISTORIES = {"with its patient": False, "removed by SQL text first": True}
# how the tables were made: by their models now, or in the file before (on SQLite without AUTOINCREMENT)
MADE = {"by their models": False, "in an older file": True}


@pytest.fixture(scope="module")
def build(tmp_path_factory):
    return build_with(tmp_path_factory.mktemp("freed_ids"), ROWS, MODULES)


@pytest.mark.parametrize("made", MADE)
@pytest.mark.parametrize("history", HISTORIES)
def test_an_id_the_permanent_delete_freed_is_never_handed_out(history, made, build, session):
    env = child_env()
    env["PYTHONPATH"] = f"{build}:{env['PYTHONPATH']}"
    code = LIFE.replace("BY_TEXT", repr(HISTORIES[history])).replace("OLDER_FILE", repr(MADE[made]))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    # a new id, and none of the deleted patient's rows on the kept patient's new record
    assert json.loads(done.stdout.strip().splitlines()[-1]) == [True, []]
