"""A newcomer's patient table keyed by several columns, or of one row per
patient, met with desk merges and older exports of the patients' section: a
note the merge moved given again as it stands (its text padded, a remark
empty, values of several types, a time stamped) or of a key the restore
cannot read, notes keyed by a code written with blanks around it, the
survivor deleting a moved note between two exports restored in turn, a
section trading the charts' ids, a merge made back the other way,
one-per-patient rows of a decorated id after a merge or with their id taken
by another patient's row, and a restore killed midway then run again.

The tables are added to a build of the modules reading the catalogue
(test_added_tables_attack.py's builds); a child interpreter walks each
history, on SQLite and on PostgreSQL."""

from __future__ import annotations

import pytest

from .test_added_tables_attack import _child, _storage, numbered_build  # noqa: F401
from .test_added_tables_keys_attack2 import HEAD, MAIN_ROLE, SHAPES
from .test_added_tables_keys_attack import LOAD, PARTIAL_LIFE, _each_own

SHAPES = dict(SHAPES)
# a note whose text keeps the blanks around it as written
SHAPES["(patient_id, id), its text padded"] = SHAPES["(patient_id, id)"].replace(
    "label=label)", 'label=" " + label + " ")')
# a note of a remark left empty (a nullable text)
SHAPES["(patient_id, id), an empty remark"] = r'''
class PatientNote(SQLModel, table=True):
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    id: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    label: str = ""
    remark: Optional[str] = None


def make(patient_id, n, label):
    return PatientNote(patient_id=patient_id, id=n, label=label, remark="")
'''
# a note holding a sum, a day, a JSON document, a ratio and a flag
SHAPES["(patient_id, id), of values of several types"] = r'''
from datetime import date
from decimal import Decimal
from sqlalchemy import JSON, Date, Numeric


class PatientNote(SQLModel, table=True):
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    id: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    label: str = ""
    amount: Optional[Decimal] = Field(default=None, sa_column=Column(Numeric(10, 2)))
    seen_on: Optional[date] = Field(default=None, sa_column=Column(Date))
    extra: Optional[dict] = Field(default=None, sa_column=Column(JSON))
    ratio: Optional[float] = None
    flag: Optional[bool] = None


def make(patient_id, n, label):
    return PatientNote(patient_id=patient_id, id=n, label=label, amount=Decimal("0.10"), seen_on=date(2026, 2, 3),
                       extra={"teeth": [11, 12], "n": 1.5}, ratio=0.1, flag=False)
'''
# a note keyed by a code of text written with blanks around it
SHAPES["(patient_id, code) of a model's str, padded"] = SHAPES["(patient_id, code) of a model's str"].replace(
    'code=f"n{n}"', 'code=f" n{n} "')
# a note stamped with the time it was written, with its zone or without
SHAPES["(patient_id, id), stamped with its zone"] = r'''
from datetime import datetime, timezone
from sqlalchemy import DateTime


class PatientNote(SQLModel, table=True):
    patient_id: int = Field(primary_key=True, foreign_key="patient.id")
    id: int = Field(primary_key=True, sa_column_kwargs={"autoincrement": False})
    label: str = ""
    written_at: Optional[datetime] = Field(default=None, sa_column=Column(DateTime(timezone=True)))


def make(patient_id, n, label):
    return PatientNote(patient_id=patient_id, id=n, label=label,
                       written_at=datetime(2026, 3, 1, 9, 30, 15, 250000, tzinfo=timezone.utc))
'''
SHAPES["(patient_id, id), stamped without a zone"] = (
    SHAPES["(patient_id, id), stamped with its zone"].replace("DateTime(timezone=True)", "DateTime()")
    .replace(", tzinfo=timezone.utc", ""))


def _merging(shape, code, tmp_path):
    return (HEAD + SHAPES[shape] + LOAD.replace(".create(app.db.engine)", ".create(app.db.engine, checkfirst=True)")
            + MAIN_ROLE.replace("ROLE_FOLDER", repr(str(tmp_path))) + code)


# a's note 1 and d's note 3; the section exported; d merged into a (d's note
# 3 moves to a, a holding no number 3); SINCE; the older section restored.
MOVED_LIFE = r'''
with Session(app.db.engine) as s:
    ids = charts(s, ("a", "d"), ())
    s.add_all([make(ids["a"], 1, "a1"), make(ids["d"], 3, "d3")])
    s.commit()
    section = sr.build_partial_json_backup_payload(s, "patients")
    merge(s, ids["d"], ids["a"])
    SINCE
    merged = notes(s)
with Session(app.db.engine) as s:
    outcome = attempt(lambda: sr.restore_partial_json_backup(s, section, "patients")["normalized"])
    s.rollback()
    print(json.dumps([merged, outcome, notes(s)]))
'''


def _moved(since=""):
    return MOVED_LIFE.replace("SINCE", since or "pass")


# The moved note given again as it stands: it stays where the merge left it,
# once, and nothing is named, whatever the note holds beside its key.
@pytest.mark.parametrize("shape", [
    "(patient_id, id), stamped with its zone",
    "(patient_id, id), stamped without a zone",
    "(patient_id, id), of values of several types",
    "(patient_id, id), an empty remark",
    "(patient_id, id), its text padded",
])
def test_a_moved_note_given_again_as_it_stands_is_left_unnamed(shape, numbered_build, session, tmp_path):
    merged, outcome, left = _child(numbered_build, _merging(shape, _moved(), tmp_path))
    assert sorted([label.strip(), chart] for label, chart in merged) == [["a1", "a"], ["d3", "a"]]
    assert sorted([label.strip(), chart] for label, chart in left) == [["a1", "a"], ["d3", "a"]]
    assert outcome == ["restored", []]


# The same section as another server would export it, a and d at each
# other's ids (their notes naming them there): each note goes to its person
# where the merge left it, d's moved note found on a under a's local id,
# nothing named.
EXPORTED = '''section = sr.build_partial_json_backup_payload(s, "patients")'''
TRADED_LIFE = _moved().replace(EXPORTED, EXPORTED + '''
    trade = {ids["a"]: ids["d"], ids["d"]: ids["a"]}
    for row in section["tables"]["patients"]:
        row["id"] = trade[row["id"]]
    for row in section["tables"]["patient_notes"]:
        row["patient_id"] = trade[row["patient_id"]]''')


def test_a_section_trading_the_charts_ids_leaves_each_note_where_the_merge_left_it(numbered_build, session,
                                                                                   tmp_path):
    assert _child(numbered_build, _merging("(patient_id, id)", TRADED_LIFE, tmp_path)) == [
        [["a1", "a"], ["d3", "a"]], ["restored", []], [["a1", "a"], ["d3", "a"]]]


# The key's columns of a decorator converting values, which the restore
# cannot read: the older copy of d's note 3 is written back on d, the note
# the merge moved to a held twice.
def test_a_moved_note_of_a_decorated_key_is_not_written_back_on_the_merged_chart(numbered_build, session, tmp_path):
    merged, outcome, left = _child(numbered_build, _merging(
        "(patient_id, id) of a decorator converting values", _moved(), tmp_path))
    assert merged == [["a1", "a"], ["d3", "a"]]
    assert outcome[0] == "restored" and left == merged


# d merged into a, then a merged into d (the desk merging the survivor back
# into the archived chart, which the desk accepts as it accepts any merge
# into a merged chart): a's note 1 went to d with the second merge, the two
# charts now merged into each other. The section exported before both comes
# back: the chain of merges ends before it meets a chart again, and each
# note is held once, where the merges left it.
def test_a_merge_back_the_other_way_leaves_each_note_held_once(numbered_build, session, tmp_path):
    merged, outcome, left = _child(numbered_build, _merging(
        "(patient_id, id)", _moved('merge(s, ids["a"], ids["d"])'), tmp_path))
    assert merged == [["a1", "d"], ["d3", "d"]]
    assert outcome[0] == "restored"
    assert left == merged


# The section exported before d is merged into a (d's note 3 moving to a)
# and again after; a deletes the moved note; the two sections restored in
# turn, each in a request of its own: d's note 3 is back once, whichever
# comes first.
TWO_EXPORTS_LIFE = r'''
with Session(app.db.engine) as s:
    ids = charts(s, ("a", "d"), ())
    s.add_all([make(ids["a"], 1, "a1"), make(ids["d"], 3, "d3")])
    s.commit()
    older = sr.build_partial_json_backup_payload(s, "patients")
    merge(s, ids["d"], ids["a"])
    newer = sr.build_partial_json_backup_payload(s, "patients")
    s.execute(PatientNote.__table__.delete().where(PatientNote.label == "d3"))
    s.commit()
out = []
for section in ORDER:
    with Session(app.db.engine) as s:
        out.append(attempt(lambda: sr.restore_partial_json_backup(s, section, "patients")["normalized"])[0])
        s.rollback()
out.append(notes(s))
print(json.dumps(out))
'''


@pytest.mark.parametrize("order", [
    "(newer, older)",
    "(older, newer)",
])
def test_two_sections_restored_in_turn_after_a_merge_give_a_moved_note_back_once(order, numbered_build, session,
                                                                                 tmp_path):
    out = _child(numbered_build, _merging("(patient_id, id)", TWO_EXPORTS_LIFE.replace("ORDER", order), tmp_path))
    assert out[:2] == ["restored", "restored"]
    assert sorted(label for label, _ in out[2]) == ["a1", "d3"]


# Notes keyed by a code written with blanks around it: a partial restore,
# after notes were deleted since or a merge moved one, gives each note back
# once, under its code as stored.
@pytest.mark.parametrize("life, left", [
    (PARTIAL_LIFE, [["restored", []], _each_own("ab", (1, 2))]),
    (_moved(), [[["a1", "a"], ["d3", "a"]], ["restored", []], [["a1", "a"], ["d3", "a"]]]),
], ids=["notes deleted since", "a note a merge moved"])
def test_notes_of_a_padded_code_are_given_back_once(life, left, numbered_build, session, tmp_path):
    assert _child(numbered_build, _merging("(patient_id, code) of a model's str, padded", life, tmp_path)) == left


# One note per patient, its id of a decorator converting values.
ONE_PER_PATIENT = "one per patient, its id of a decorator converting values"

# d's note exported; d merged into a, a holding none (d's note moves to a);
# the older section restored: the restore goes through, the note staying on
# a, or left out and named, as the same table of a plain id does.
ONE_MERGED_LIFE = r'''
with Session(app.db.engine) as s:
    ids = charts(s, ("a", "d"), ())
    s.add(make(ids["d"], 1, "d's"))
    s.commit()
    section = sr.build_partial_json_backup_payload(s, "patients")
    merge(s, ids["d"], ids["a"])
    merged = notes(s)
with Session(app.db.engine) as s:
    outcome = attempt(lambda: sr.restore_partial_json_backup(s, section, "patients")["normalized"])
    s.rollback()
    print(json.dumps([merged, outcome, notes(s)]))
'''


def test_a_one_per_patient_note_of_a_decorated_id_a_merge_moved_leaves_the_restore_possible(numbered_build, session,
                                                                                            tmp_path):
    merged, outcome, left = _child(numbered_build, _merging(ONE_PER_PATIENT, ONE_MERGED_LIFE, tmp_path))
    assert merged == [["d's", "a"]]
    assert not isinstance(outcome, str), outcome
    assert left == merged


# a's note and b's exported; both deleted since, and b writing a note of its
# own at the id a's held; the section's notes listed as exported or the other
# way round: the restore gives b's back on b, and a's is back on a or named
# as left out, never lost unsaid nor written over b's.
ONE_TAKEN_LIFE = r'''
with Session(app.db.engine) as s:
    ids = charts(s, ("a", "b"), (1,))
    section = sr.build_partial_json_backup_payload(s, "patients")
    if REVERSED:
        section["tables"]["patient_notes"].reverse()
    at = {r.label: r.id for r in s.execute(select(PatientNote)).scalars()}
    s.execute(PatientNote.__table__.delete())
    s.add(PatientNote(id=at["a1"], patient_id=ids["b"], label="b written again"))
    s.commit()
    outcome = attempt(lambda: sr.restore_partial_json_backup(s, section, "patients")["normalized"])
    s.rollback()
    print(json.dumps([outcome, notes(s)]))
'''


@pytest.mark.parametrize("reversed_", [False, True], ids=["as exported", "b's note first"])
def test_a_one_per_patient_note_of_a_decorated_id_whose_id_another_holds_is_never_lost_unsaid(
        reversed_, numbered_build, session, tmp_path):
    outcome, left = _child(numbered_build, _merging(
        ONE_PER_PATIENT, ONE_TAKEN_LIFE.replace("REVERSED", repr(reversed_)), tmp_path))
    assert outcome[0] == "restored"
    assert ["b1", "b"] in left
    assert ["a1", "a"] in left or any("patient_notes" in w for w in outcome[1])


# The older section's restore killed at its first note written (the patients
# already written, nothing committed), then run again in a fresh process:
# the killed run leaves the notes as they stood, the second ends as a restore
# never killed would, d's moved note where the merge left it and a's deleted
# note back.
KILLED_LIFE = r'''
import os, sys
from pathlib import Path
from sqlalchemy import event
saved = Path(SAVED)
if STEP == "setup":
    with Session(app.db.engine) as s:
        ids = charts(s, ("a", "d"), ())
        s.add_all([make(ids["a"], 1, "a1"), make(ids["a"], 2, "a2"), make(ids["d"], 3, "d3")])
        s.commit()
        saved.write_text(json.dumps(sr.build_partial_json_backup_payload(s, "patients"), default=str))
        merge(s, ids["d"], ids["a"])
        s.execute(PatientNote.__table__.delete().where(PatientNote.label == "a2"))
        s.commit()
        print(json.dumps(notes(s)))
    sys.exit(0)
if STEP == "look":
    with Session(app.db.engine) as s:
        print(json.dumps(notes(s)))
    sys.exit(0)
section = json.loads(saved.read_text())
if STEP == "killed":
    for kind in ("after_insert", "after_update"):
        event.listen(PatientNote, kind, lambda *_: os._exit(9))
with Session(app.db.engine) as s:
    outcome = attempt(lambda: sr.restore_partial_json_backup(s, section, "patients")["normalized"])
    s.rollback()
    print(json.dumps([outcome, notes(s)]))
'''


def test_a_restore_killed_midway_then_run_again_ends_wholly_new(numbered_build, session, tmp_path):
    import json
    import subprocess
    import sys

    from .conftest import child_env

    def run(step):
        code = _merging("(patient_id, id)", KILLED_LIFE.replace("SAVED", repr(str(tmp_path / "section.json")))
                        .replace("STEP", repr(step)), tmp_path)
        env = child_env()
        env["PYTHONPATH"] = f"{numbered_build}:{env['PYTHONPATH']}"
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)

    def out(step):
        done = run(step)
        assert done.returncode == 0, done.stderr[-4000:]
        return json.loads(done.stdout.strip().splitlines()[-1])

    before = out("setup")
    assert before == [["a1", "a"], ["d3", "a"]]
    assert run("killed").returncode == 9
    assert out("look") == before
    assert out("again") == [["restored", []], [["a1", "a"], ["a2", "a"], ["d3", "a"]]]
