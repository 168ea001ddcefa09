"""A newcomer's record filed under a table of one row per patient: the
partial restore writes the document's row of a patient over the stored one
(saved since under another id), and what is filed under that row must come
with it onto the id it is written at, never left naming an id no row holds.

The rows are added to a build of the modules reading the catalogue
(tests/catalogue_builds.py); a child interpreter walks the tables.
"""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

from tests.catalogue_builds import MODULES, build_with

from .conftest import child_env
from .history_tables import MODELS, ROWS


LIFE = r'''
import json
from typing import Optional
from sqlmodel import Field, Session, SQLModel, select
import app.models as models


''' + MODELS + r'''


models.PatientHistory, models.HistoryEntry = PatientHistory, HistoryEntry
from app.models._core import make_references_deferrable
make_references_deferrable(SQLModel.metadata)  # as the host's own models are made
import app.db
import app.services.strongroom as sr

for model in (PatientHistory, HistoryEntry):
    model.__table__.create(app.db.engine)


def seed(s, patient_id, body):
    history = PatientHistory(patient_id=patient_id, body=body)
    s.add(history)
    s.flush()
    s.add(HistoryEntry(patient_history_id=history.id, label=body))
    s.flush()
    s.expunge_all()


def entries(s):
    # each entry as [its label, the patient of the history it is filed under]
    names = dict(s.execute(select(models.Patient.id, models.Patient.full_name)).all())
    owner = {h: names.get(p, "(gone)") for h, p in s.execute(select(PatientHistory.id, PatientHistory.patient_id))}
    return sorted([label, owner.get(h, "(no history)")]
                  for label, h in s.execute(select(HistoryEntry.label, HistoryEntry.patient_history_id)))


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
    # the kept patient's history and its entry saved anew since: another history id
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
    print(json.dumps([outcome, entries(s)]))
'''


@pytest.fixture(scope="module")
def build(tmp_path_factory):
    return build_with(tmp_path_factory.mktemp("record_under_one_per_patient"), ROWS, MODULES)


def test_a_record_under_a_one_per_patient_row_follows_it_in_the_partial_restore(build, session):
    env = child_env()
    env["PYTHONPATH"] = f"{build}:{env['PYTHONPATH']}"
    done = subprocess.run([sys.executable, "-c", LIFE], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    # the document's entry under the kept patient's history (the row written over the one saved since); the entry
    # filed since stays under it too: the partial restore deletes nothing
    assert json.loads(done.stdout.strip().splitlines()[-1]) == [
        "restored", [["k", "kept"], ["k since", "kept"], ["o", "other"]]]
