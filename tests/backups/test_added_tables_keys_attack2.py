"""A newcomer's patient table keyed by several columns met with longer
histories: desk merges in a chain before an older export, a merged chart's
note deleted and its number taken by the survivor, numbers of a type the
table decorates, a table of lookups keyed by two columns, and a one-per-patient
row whose id is of a decorated type.

The tables are added to a build of the modules reading the catalogue
(test_added_tables_attack.py's builds); a child interpreter walks each
history, on SQLite and on PostgreSQL."""

from __future__ import annotations

import pytest

from .test_added_tables_attack import NUMBERED_ROWS, _child, _storage, numbered_build  # noqa: F401
from .test_added_tables_keys_attack import HEAD, LOAD, PARTIAL_LIFE, SHAPES, _each_own, rotated_life

DECORATED = r'''
from sqlalchemy import Integer, TypeDecorator


class PassedId(TypeDecorator):
    """An integer as the database holds it."""
    impl = Integer
    cache_ok = True


class CountedId(TypeDecorator):
    """An integer, a number given as text read as one."""
    impl = Integer
    cache_ok = True

    def process_bind_param(self, value, dialect):
        return None if value is None else int(value)
'''

SHAPES = dict(SHAPES)
SHAPES["(patient_id, id) of a decorator passing values"] = DECORATED + r'''
class PatientNote(SQLModel, table=True):
    patient_id: int = Field(sa_column=Column(PassedId, ForeignKey("patient.id"), primary_key=True))
    id: int = Field(sa_column=Column(PassedId, primary_key=True, autoincrement=False))
    label: str = ""


def make(patient_id, n, label):
    return PatientNote(patient_id=patient_id, id=n, label=label)
'''
SHAPES["(patient_id, id) of a decorator converting values"] = DECORATED + r'''
class PatientNote(SQLModel, table=True):
    patient_id: int = Field(sa_column=Column(CountedId, ForeignKey("patient.id"), primary_key=True))
    id: int = Field(sa_column=Column(CountedId, primary_key=True, autoincrement=False))
    label: str = ""


def make(patient_id, n, label):
    return PatientNote(patient_id=patient_id, id=n, label=label)
'''
# one row per patient, keyed by an id of its own of a decorated type
SHAPES["one per patient, its id of a decorator converting values"] = DECORATED + r'''
class PatientNote(SQLModel, table=True):
    id: Optional[int] = Field(default=None, sa_column=Column(CountedId, primary_key=True))
    patient_id: int = Field(foreign_key="patient.id", unique=True)
    label: str = ""


def make(patient_id, n, label):
    return PatientNote(patient_id=patient_id, label=label)
'''

HEAD = HEAD.replace("import Column,", "import Column, ForeignKey,")


def _life(shape, code):
    return HEAD + SHAPES[shape] + LOAD + code


MAIN_ROLE = r'''
from pathlib import Path
import app.services.outpostdesk as od

folder = Path(ROLE_FOLDER)  # this server the network's main one: the desk merges
(folder / "server_role.json").write_text(json.dumps({"role": "MAIN", "branch_code": "HQ"}))
od._ROLE_DIR, od._ROLE_FILE = folder, folder / "server_role.json"


def merge(s, source, target):
    cr.merge_patients(s, source_patient_id=source, target_patient_id=target, actor_user_id=None, reason="same")
    s.commit()
'''


def _merging(shape, code, tmp_path):
    return _life(shape, MAIN_ROLE.replace("ROLE_FOLDER", repr(str(tmp_path))) + code)


# c merged into b, then b into a (a holding a number 3 of its own, exported
# with it): c's note 3 went to b with the first merge and stayed there with
# the second. The patients' section exported before both merges comes back:
# c's note 3 is where the merges left it, once.
CHAIN_LIFE = r'''
with Session(app.db.engine) as s:
    ids = charts(s, ("a", "b", "c"), ())
    s.add_all([make(ids["a"], 3, "a3"), make(ids["c"], 3, "c3")])
    s.commit()
    section = sr.build_partial_json_backup_payload(s, "patients")
    merge(s, ids["c"], ids["b"])
    merge(s, ids["b"], ids["a"])
    merged = notes(s)
with Session(app.db.engine) as s:
    outcome = attempt(lambda: sr.restore_partial_json_backup(s, section, "patients")["normalized"])
    s.rollback()
    print(json.dumps([merged, outcome, notes(s)]))
'''


def test_a_note_a_chain_of_merges_moved_is_not_given_back_to_the_first_merged_chart(numbered_build, session,
                                                                                    tmp_path):
    left = [["a3", "a"], ["c3", "b"]]
    assert _child(numbered_build, _merging("(patient_id, id)", CHAIN_LIFE, tmp_path)) == [
        left, ["restored", []], left]


# The patients' section exported with d's note 3; d's note 3 deleted, then a
# writes a note 3 of its own; d merged into a (nothing of d's to move). The
# older section comes back: a's own note 3 stays a's, as written, and d's
# older copy is named as left out.
TAKEN_NUMBER_LIFE = r'''
with Session(app.db.engine) as s:
    ids = charts(s, ("a", "d"), ())
    s.add_all([make(ids["a"], 1, "a1"), make(ids["d"], 3, "d3")])
    s.commit()
    section = sr.build_partial_json_backup_payload(s, "patients")
    s.execute(PatientNote.__table__.delete().where(PatientNote.label == "d3"))
    s.add(make(ids["a"], 3, "a3 written since"))
    s.commit()
    merge(s, ids["d"], ids["a"])
    merged = notes(s)
with Session(app.db.engine) as s:
    outcome = attempt(lambda: sr.restore_partial_json_backup(s, section, "patients")["normalized"])
    s.rollback()
    print(json.dumps([merged, outcome, notes(s)]))
'''


def test_the_survivors_own_note_of_a_merged_charts_deleted_number_is_not_overwritten(numbered_build, session,
                                                                                      tmp_path):
    out = _child(numbered_build, _merging("(patient_id, id)", TAKEN_NUMBER_LIFE, tmp_path))
    assert out[0] == [["a1", "a"], ["a3 written since", "a"]]
    # the older copy of d's note 3 is left out and named, never written over
    # a's note nor back on d
    assert out[1][0] == "restored"
    assert len(out[1][1]) == 1 and "patientnote" in out[1][1][0]
    assert out[2] == out[0]


# c merged into b, then b into a, a holding no number 3: c's note 3 went to b,
# then to a. The section exported before both comes back: the note is found
# on a and stays there, once.
CHAIN_THROUGH_LIFE = CHAIN_LIFE.replace('make(ids["a"], 3, "a3"), ', "")


def test_a_note_a_chain_of_merges_carried_to_the_last_survivor_stays_there_once(numbered_build, session, tmp_path):
    left = [["c3", "a"]]
    assert _child(numbered_build, _merging("(patient_id, id)", CHAIN_THROUGH_LIFE, tmp_path)) == [
        left, ["restored", []], left]


# A one-per-patient note whose id is of a decorator converting values: a's
# note removed and written again (a new id) since the section's export; the
# older section comes back over a's stored note, the table holding no second.
ONE_PER_PATIENT_LIFE = r'''
with Session(app.db.engine) as s:
    ids = charts(s, ("a", "b"), (1,))
    section = sr.build_partial_json_backup_payload(s, "patients")
    s.execute(PatientNote.__table__.delete().where(PatientNote.label == "a1"))
    s.add(make(ids["a"], 1, "a written again"))
    s.commit()
    outcome = attempt(lambda: sr.restore_partial_json_backup(s, section, "patients")["normalized"])
    s.rollback()
    print(json.dumps([outcome, notes(s)]))
'''


def test_a_one_per_patient_row_of_a_decorated_id_is_written_over_its_patients_row(numbered_build, session):
    assert _child(numbered_build, _life("one per patient, its id of a decorator converting values",
                                        ONE_PER_PATIENT_LIFE)) == [["restored", []], _each_own("ab", (1,))]


# Notes keyed by a decorated patient id and number: whether the decorator
# passes values (read as the integers it decorates) or converts them (no key
# read, the notes judged by the patients they name), three patients rotating
# their ids keep each note on its person, and the partial restore gives back
# notes deleted since on their own person.
@pytest.mark.parametrize("shape", ["(patient_id, id) of a decorator passing values",
                                   "(patient_id, id) of a decorator converting values"])
@pytest.mark.parametrize("life, left", [(rotated_life((1, 2)), [["restored", {}], _each_own("abc", (1, 2))]),
                                        (PARTIAL_LIFE, [["restored", []], _each_own("ab", (1, 2))])],
                         ids=["ids rotated", "partial restore"])
def test_notes_of_a_decorated_patient_id_follow_their_person(shape, life, left, numbered_build, session):
    assert _child(numbered_build, _life(shape, life)) == left


# Notes naming an entry of a lookup table keyed by two columns (a code and
# its version), the lookup naming no patient: a reference of several columns
# to a table that follows no person, which every module loads.
LOOKUP_MODEL = r'''
class Treatment(SQLModel, table=True):
    code: str = Field(sa_column=Column(String(20), primary_key=True))
    version: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    title: str = ""


class PatientNote(SQLModel, table=True):
    __table_args__ = (ForeignKeyConstraint(["code", "version"], ["treatment.code", "treatment.version"]),)
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    id: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    code: Optional[str] = None
    version: Optional[int] = None
    label: str = ""


models.PatientNote = PatientNote
models.Treatment = Treatment
from app.models._core import make_references_deferrable
make_references_deferrable(SQLModel.metadata)
import importlib
out = {}
for module in ("app.gatekit", "app.services.strongroom", "app.services.chartroll", "app.services.chartdesk"):
    try:
        importlib.import_module(module)
        out[module] = "loaded"
    except Exception as e:
        out[module] = f"{type(e).__name__}: {e}"[:300]
print(json.dumps(out))
'''


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
def test_a_reference_of_two_columns_to_a_lookup_table_is_loaded(numbered_build, session):
    assert _child(numbered_build, HEAD + LOOKUP_MODEL) == dict.fromkeys(
        ["app.gatekit", "app.services.strongroom", "app.services.chartroll", "app.services.chartdesk"], "loaded")
