"""A newcomer's patient table keyed by several columns, its notes numbered
per patient, met with the keys and histories a clinic's data takes: the key
declared in another order or of three columns, a text key whose values
differ only in normalisation or case, three patients rotating their ids, a
number given as another type, a desk merge before an older export comes
back, a table of links naming a note through both of its key columns, and a
key of text declared the way the clinic's own models declare text.

The tables are added to a build of the modules reading the catalogue
(tests/catalogue_builds.py, test_added_tables_attack.py's builds); a child
interpreter walks each history, on SQLite and on PostgreSQL."""

from __future__ import annotations

import pytest

from .test_added_tables_attack import NUMBERED_ROWS, _child, _storage, numbered_build  # noqa: F401

HEAD = r'''
import json
import unicodedata
from typing import Optional
from sqlalchemy import Column, ForeignKeyConstraint, PrimaryKeyConstraint, String
from sqlmodel import Field, Session, SQLModel, select
import app.models as models
'''

# Each shape's PatientNote, and make(patient id, number, label) writing the
# note of that number on that chart.
SHAPES = {
    "(patient_id, id)": r'''
class PatientNote(SQLModel, table=True):
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    id: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    label: str = ""


def make(patient_id, n, label):
    return PatientNote(patient_id=patient_id, id=n, label=label)
''',
    "(id, patient_id) as the columns stand": r'''
class PatientNote(SQLModel, table=True):
    id: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    label: str = ""


def make(patient_id, n, label):
    return PatientNote(patient_id=patient_id, id=n, label=label)
''',
    "a key constraint naming id before the patient": r'''
class PatientNote(SQLModel, table=True):
    __table_args__ = (PrimaryKeyConstraint("id", "patient_id"),)
    patient_id: int = Field(foreign_key="patient.id")
    id: int = Field(sa_column_kwargs={"autoincrement": False})
    label: str = ""


def make(patient_id, n, label):
    return PatientNote(patient_id=patient_id, id=n, label=label)
''',
    "(patient_id, visit, id)": r'''
class PatientNote(SQLModel, table=True):
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    visit: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    id: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    label: str = ""


def make(patient_id, n, label):
    return PatientNote(patient_id=patient_id, visit=7, id=n, label=label)
''',
    # codes equal once normalised, or once folded to one case: separate notes
    "(patient_id, code) of text": r'''
class PatientNote(SQLModel, table=True):
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    code: str = Field(sa_column=Column(String(40), primary_key=True))
    label: str = ""


CODES = {1: unicodedata.normalize("NFC", "\u00c9t"), 2: unicodedata.normalize("NFD", "\u00c9t"), 3: "\u00e9t"}


def make(patient_id, n, label):
    return PatientNote(patient_id=patient_id, code=CODES[n], label=label)
''',
    # text as the clinic's models declare it (a model field of type str)
    "(patient_id, code) of a model's str": r'''
class PatientNote(SQLModel, table=True):
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    code: str = Field(primary_key=True)
    label: str = ""


def make(patient_id, n, label):
    return PatientNote(patient_id=patient_id, code=f"n{n}", label=label)
''',
    "(patient_id, visit, seq)": r'''
class PatientNote(SQLModel, table=True):
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    visit: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    seq: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    label: str = ""


def make(patient_id, n, label):
    return PatientNote(patient_id=patient_id, visit=7, seq=n, label=label)
''',
}

LOAD = r'''
models.PatientNote = PatientNote
from app.models._core import make_references_deferrable
make_references_deferrable(SQLModel.metadata)
import app.db
import app.gatekit as gk
import app.services.chartroll as cr
import app.services.strongroom as sr

PatientNote.__table__.create(app.db.engine)


def charts(s, names, numbers):
    """Patients of these names (uid PU-<name>), each with notes of these numbers."""
    made = [models.Patient(full_name=name, patient_uid="PU-" + name) for name in names]
    s.add_all(made)
    s.flush()
    s.add_all([make(p.id, n, f"{p.full_name}{n}") for p in made for n in numbers])
    s.commit()
    return {p.full_name: p.id for p in made}


def notes(s):
    s.expire_all()
    names = dict(s.execute(select(models.Patient.id, models.Patient.full_name)).all())
    return sorted([label, names.get(p, "(gone)")]
                  for label, p in s.execute(select(PatientNote.label, PatientNote.patient_id)))


def attempt(restore):
    try:
        return ["restored", restore()]
    except Exception as e:
        return f"{type(e).__name__}: {e}"[:300]
'''


def _life(shape, code):
    return HEAD + SHAPES[shape] + LOAD + code


def _each_own(names, numbers):
    return sorted([f"{name}{n}", name] for name in names for n in numbers)


# Three patients at each other's ids in turn (a at b's, b at c's, c at a's),
# each with notes of these numbers, the document carrying no notes.
def rotated_life(numbers):
    return r'''
with Session(app.db.engine) as s:
    ids = charts(s, ("a", "b", "c"), NUMBERS)
    tables = sr.build_total_backup_payload(s)["tables"]
    tables.pop("patient_notes", None)
    turn = {ids["a"]: ids["b"], ids["b"]: ids["c"], ids["c"]: ids["a"]}
    for row in tables["patients"]:
        row["id"] = turn[row["id"]]
    outcome = attempt(lambda: gk._restore_json_backup(s, {"tables": tables})["patient_rows_removed"])
    s.rollback()
    print(json.dumps([outcome, notes(s)]))
'''.replace("NUMBERS", repr(tuple(numbers)))


# Each note follows its person under its own number, none meeting another on
# a key, whatever the key's order or length.
@pytest.mark.parametrize("shape", ["(patient_id, id)", "(id, patient_id) as the columns stand",
                                   "a key constraint naming id before the patient", "(patient_id, visit, id)",
                                   "(patient_id, code) of text"])
def test_three_patients_rotating_ids_keep_each_note_on_its_own_person(shape, numbered_build, session):
    assert _child(numbered_build, _life(shape, rotated_life((1, 2, 3)))) == [
        ["restored", {}], _each_own("abc", (1, 2, 3))]


# Two more charts of a's made since the backup and merged into a's own, the
# document carrying no notes: m's note 1 meets a's own note 1 and goes, m's
# and n's notes 3 both reach a's number 3 and go, n's note 4 follows alone.
MERGED_SINCE_LIFE = r'''
with Session(app.db.engine) as s:
    charts(s, ("a", "b"), (1, 2))
    tables = sr.build_total_backup_payload(s)["tables"]
    tables.pop("patient_notes", None)
    for name, numbers in (("m", (1, 3)), ("n", (3, 4))):
        chart = models.Patient(full_name=name, patient_uid="PU-a", master_status="merged",
                               merged_into_patient_uid="PU-a")
        s.add(chart)
        s.flush()
        s.add_all([make(chart.id, n, f"{name}{n}") for n in numbers])
    s.commit()
    outcome = attempt(lambda: gk._restore_json_backup(s, {"tables": tables})["patient_rows_removed"])
    s.rollback()
    print(json.dumps([outcome, notes(s)]))
'''


def test_merged_charts_notes_under_a_text_key_of_a_models_str_follow_or_go_one_by_one(numbered_build, session):
    assert _child(numbered_build, _life("(patient_id, code) of a model's str", MERGED_SINCE_LIFE)) == [
        ["restored", {"patientnote": 3}], sorted(_each_own("ab", (1, 2)) + [["n4", "a"]])]


# The partial restore of the patients' section, a's note 1 and b's note 2
# deleted since the export: both come back on their own person.
PARTIAL_LIFE = r'''
with Session(app.db.engine) as s:
    charts(s, ("a", "b"), (1, 2))
    section = sr.build_partial_json_backup_payload(s, "patients")
    s.execute(PatientNote.__table__.delete().where(PatientNote.label.in_(["a1", "b2"])))
    s.commit()
    outcome = attempt(lambda: sr.restore_partial_json_backup(s, section, "patients")["normalized"])
    s.rollback()
    print(json.dumps([outcome, notes(s)]))
'''


@pytest.mark.parametrize("shape", ["(patient_id, code) of text", "(patient_id, visit, seq)"])
def test_the_partial_restore_gives_back_notes_of_a_key_without_an_id_column(shape, numbered_build, session):
    assert _child(numbered_build, _life(shape, PARTIAL_LIFE)) == [["restored", []], _each_own("ab", (1, 2))]


# A JSON restore of a document with a and b at each other's ids (their notes
# following them), then, in a request of its own, the partial restore of the
# patients' section exported before it, a's note 1 and b's note 2 deleted
# between: the section names each person at the id they held then, and each
# note comes back on its own person where they stand now.
PARTIAL_AFTER_JSON_LIFE = r'''
with Session(app.db.engine) as s:
    ids = charts(s, ("a", "b"), (1, 2))
    section = sr.build_partial_json_backup_payload(s, "patients")
    tables = sr.build_total_backup_payload(s)["tables"]
    tables.pop("patient_notes")
    swap = {ids["a"]: ids["b"], ids["b"]: ids["a"]}
    for row in tables["patients"]:
        row["id"] = swap[row["id"]]
    s.execute(PatientNote.__table__.delete().where(PatientNote.label.in_(["a1", "b2"])))
    moved = attempt(lambda: gk._restore_json_backup(s, {"tables": tables})["patient_rows_removed"])
    s.commit()
    between = notes(s)
with Session(app.db.engine) as s:
    outcome = attempt(lambda: sr.restore_partial_json_backup(s, section, "patients")["normalized"])
    s.rollback()
    print(json.dumps([moved, between, outcome, notes(s)]))
'''


def test_a_partial_restore_after_a_json_restore_moved_the_patients_gives_each_note_to_its_person(numbered_build,
                                                                                               session):
    assert _child(numbered_build, _life("(patient_id, id)", PARTIAL_AFTER_JSON_LIFE)) == [
        ["restored", {}], [["a2", "a"], ["b1", "b"]], ["restored", []], _each_own("ab", (1, 2))]


# a's note 1 given its number in a form other than an integer, in a JSON
# restore and in a partial restore, a's note 1 and b's note 2 deleted since:
# the note is never written under a number guessed from it, and the clinic
# is told, the row left out and named or the document refused.
FORMS = {"1.0": 1.0, "'1'": "1", "null": None, "true": True, "2**63": 2 ** 63, "[1]": [1], "{'n': 1}": {"n": 1}}
FORMS_LIFE = r'''
out = {}
for form, value in FORMS.items():
    with Session(app.db.engine) as s:
        for model in (PatientNote, models.Patient):
            s.execute(model.__table__.delete())
        s.commit()
        charts(s, ("a", "b"), (1, 2))
        document = (sr.build_partial_json_backup_payload(s, "patients") if PARTIAL
                    else {"tables": sr.build_total_backup_payload(s)["tables"]})
        for row in document["tables"]["patient_notes"]:
            if row["label"] == "a1":
                row["id"] = value
        s.execute(PatientNote.__table__.delete().where(PatientNote.label.in_(["a1", "b2"])))
        s.commit()
        if PARTIAL:
            outcome = attempt(lambda: sr.restore_partial_json_backup(s, document, "patients")["normalized"])
        else:
            outcome = attempt(lambda: gk._restore_json_backup(s, document)["warnings"])
        s.rollback()
        left = notes(s)
        if outcome[0] == "restored":
            told = any(w.endswith("patient_notes 1") for w in outcome[1])
        else:
            told = "patient_notes" in outcome and " id " in outcome
        out[form] = [told, ["a1", "a"] in left, ["b1", "b"] in left]
print(json.dumps(out))
'''


@pytest.mark.parametrize("partial", [False, True], ids=["JSON restore", "partial restore"])
def test_a_number_given_as_another_type_is_never_guessed(partial, numbered_build, session):
    # per form: the clinic told, a's note 1 written, b's note 1 still there
    code = FORMS_LIFE.replace("PARTIAL", repr(partial)).replace("FORMS.items()", f"{FORMS!r}.items()")
    assert _child(numbered_build, _life("(patient_id, id)", code)) == dict.fromkeys(FORMS, [True, False, True])


# a's chart and d's, the same person, each with notes of their own numbers;
# the patients' section exported; d merged into a at the desk (d's note 3
# moves to a, d's note 1 stays on d, a holding a number 1); the older section
# restored: each note is where the merge left it, once.
MERGE_THEN_PARTIAL_LIFE = r'''
from pathlib import Path
import app.services.outpostdesk as od

folder = Path(ROLE_FOLDER)  # this server the network's main one: the desk merges
(folder / "server_role.json").write_text(json.dumps({"role": "MAIN", "branch_code": "HQ"}))
od._ROLE_DIR, od._ROLE_FILE = folder, folder / "server_role.json"
with Session(app.db.engine) as s:
    a, d = models.Patient(full_name="a", patient_uid="PU-a"), models.Patient(full_name="d", patient_uid="PU-d")
    s.add_all([a, d])
    s.flush()
    s.add_all([make(a.id, 1, "a1"), make(a.id, 2, "a2"), make(d.id, 1, "d1"), make(d.id, 3, "d3")])
    s.commit()
    section = sr.build_partial_json_backup_payload(s, "patients")
    cr.merge_patients(s, source_patient_id=d.id, target_patient_id=a.id, actor_user_id=None, reason="same person")
    s.commit()
    merged = notes(s)
with Session(app.db.engine) as s:
    outcome = attempt(lambda: sr.restore_partial_json_backup(s, section, "patients")["normalized"])
    s.rollback()
    print(json.dumps([merged, outcome, notes(s)]))
'''


def test_a_note_a_desk_merge_moved_is_not_given_back_to_the_merged_chart(numbered_build, session, tmp_path):
    where_the_merge_left_them = [["a1", "a"], ["a2", "a"], ["d1", "d"], ["d3", "a"]]
    code = MERGE_THEN_PARTIAL_LIFE.replace("ROLE_FOLDER", repr(str(tmp_path)))
    assert _child(numbered_build, _life("(patient_id, id)", code)) == [
        where_the_merge_left_them, ["restored", []], where_the_merge_left_them]


# A newcomer's table of links, each naming a numbered note by both columns of
# its key (the note's chart and its number) and no patient otherwise.
LINK_ROWS = NUMBERED_ROWS + """
    {.key = "note_links", .model = "NoteLink",
     .total = {"patients"}, .partial = {"patients"}, .section_at = 177,
     .delete_at = 303, .insert_at = 207},
"""

LINK_MODEL = r'''
class NoteLink(SQLModel, table=True):
    __table_args__ = (ForeignKeyConstraint(["patient_id", "note_id"], ["patientnote.patient_id", "patientnote.id"]),)
    id: Optional[int] = Field(default=None, primary_key=True)
    patient_id: int
    note_id: int
    label: str = ""


models.NoteLink = NoteLink
'''

# The modules that read the catalogue's patient tables: the JSON restore's,
# the backups' and partial restore's, the merge's, the permanent deletion's.
LINK_LOAD = r'''
import importlib
try:
    importlib.import_module(MODULE)
    print(json.dumps("loaded"))
except Exception as e:
    print(json.dumps(f"{type(e).__name__}: {e}"))
'''

REFUSED = ("RuntimeError: backup catalogue: table notelink refers to patientnote by (patient_id, note_id) -> "
           "(patient_id, id), one reference of several columns, but the restores, the merge and the permanent "
           "deletion follow a reference one column at a time: its rows would not follow their person; give "
           "patientnote a key of one column (an id of its own) and refer to its rows by that column")


@pytest.fixture(scope="module")
def linked_build(tmp_path_factory):
    from tests.catalogue_builds import MODULES, build_with

    return build_with(tmp_path_factory.mktemp("note_links"), LINK_ROWS, MODULES)


# A link naming a note through both columns of the note's key would be left
# where it stands by the restores (naming another person's note once the
# patients trade ids) and left out by the partial restore: the load refuses
# the table, naming it and why, in every module that would move its rows.
@pytest.mark.parametrize("module", ["app.gatekit", "app.services.strongroom", "app.services.chartroll",
                                    "app.services.chartdesk"])
@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
def test_a_link_to_a_note_by_both_columns_of_its_key_is_refused_at_the_load(module, linked_build, session):
    code = HEAD + SHAPES["(patient_id, id)"] + LINK_MODEL + r'''
models.PatientNote = PatientNote
from app.models._core import make_references_deferrable
make_references_deferrable(SQLModel.metadata)
''' + LINK_LOAD.replace("MODULE", repr(module))
    assert _child(linked_build, code) == REFUSED
