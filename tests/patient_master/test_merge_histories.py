"""Desk merges in a clinic's history: forms opened before and after merges
(a record held in a session, a detached record, a pickled one) are saved by
a flush, by Session.merge or by adding the record back, editing its notes,
its patient or its uid; tabs still showing a merged chart file new lines on
it; the clinic's own JSON export is restored. No line ever lands on a chart
its form did not show except by the desk merge's own move, no save moves a
line onto a merged chart, a refused save changes nothing and the clinic's
own latest export comes back as it was."""

import itertools
import pickle

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test
from sqlmodel import Session, select

import app.models as m

from ..stateful import shards

UIDS = ["5f0c2a9e-0000-4000-8000-0000000000%02d" % i for i in range(1, 7)]
REFUSED = "لم يُحفظ السجل"
EDITS = ["notes", "patient", "patient and uid", "uid"]


class DeskMergeHistory(RuleBasedStateMachine):
    engine = pm = gk = sr = None  # set by the test

    def __init__(self):
        super().__init__()
        with self._session() as s:
            for table in reversed(m.Patient.metadata.sorted_tables):
                s.execute(table.delete())
            s.add(m.SystemSetting(key="clinic.name", value="x"))
            s.commit()
        self.registered = 0
        self.lines = {}  # prescription id -> the chart it must sit on
        self.forms = {}  # form -> (kind, record or its session and record, or its pickle)
        self.tabs = {}  # tab -> (patient id, uid) of the chart it shows
        self.notes = itertools.count()
        self.line_ids = itertools.count(1)  # ids given here, so that a history replays alike
        for _ in range(3):
            self.register()
        with self._session() as s:  # a line on each chart
            for chart, (uid, _, _) in self._patients().items():
                s.add(m.Prescription(id=next(self.line_ids), patient_id=chart, patient_uid=uid, notes="first"))
                self.lines[chart] = chart
            s.commit()

    def _session(self, **kwargs):
        return Session(self.engine, **kwargs)

    def _patients(self):
        with self._session() as s:
            return {p.id: (p.patient_uid, p.master_status, p.merged_into_patient_uid)
                    for p in s.exec(select(m.Patient).order_by(m.Patient.id))}

    def _rows(self):
        with self._session() as s:
            return [(r.id, r.patient_id, r.patient_uid, r.notes)
                    for r in s.exec(select(m.Prescription).order_by(m.Prescription.id))]

    def _held(self):
        return self._patients(), self._rows()

    def _survivor(self, patients, uid):
        """the chart a uid stands for, its merge links followed"""
        by_uid = {u: i for i, (u, _, _) in patients.items()}
        at = by_uid.get(uid)
        for _ in range(10):
            if at is None or patients[at][1] != "merged":
                return at
            at = by_uid.get(patients[at][2])
        return at

    def _merged_into(self, patients, chart, onto):
        by_uid = {u: i for i, (u, _, _) in patients.items()}
        at = chart
        for _ in range(10):
            if at is None or patients[at][1] != "merged":
                return False
            if patients[at][2] == patients[onto][0]:
                return True
            at = by_uid.get(patients[at][2])
        return False

    # -- the desk

    @precondition(lambda self: self.registered < len(UIDS))
    @rule()
    def register(self):
        uid = UIDS[self.registered]
        self.registered += 1
        with self._session() as s:
            self.pm.add_patient(s, id=self.registered, full_name=f"p{self.registered}", patient_uid=uid,
                                file_no=self.registered)
            s.commit()

    @rule(data=st.data())
    def merge_at_the_desk(self, data):
        patients = self._patients()
        sources = [i for i, (_, status, _) in patients.items() if status != "merged"]
        if not sources:
            return
        source = data.draw(st.sampled_from(sources))
        # any other chart, a merged one too, so long as its links do not lead back to the source
        targets = [i for i in patients if i != source and not self._merged_into(patients, i, source)]
        if not targets:
            return
        target = data.draw(st.sampled_from(targets))
        with self._session() as s:
            self.pm.cr.merge_patients(s, source_patient_id=source, target_patient_id=target, actor_user_id=1,
                                      reason="same person")
            s.commit()
        for rx, chart in self.lines.items():
            if chart == source:
                self.lines[rx] = target

    @rule(data=st.data())
    def file_a_line(self, data):
        """from a tab showing a chart (merged since or not), else from a fresh look at a chart"""
        choices = sorted(self.tabs) + [None]
        tab = data.draw(st.sampled_from(choices))
        if tab is None:
            patients = self._patients()
            chart = data.draw(st.sampled_from(sorted(patients)))
            shown = chart, patients[chart][0]
        else:
            shown = self.tabs[tab]
        with self._session() as s:
            row = m.Prescription(id=next(self.line_ids), patient_id=shown[0], patient_uid=shown[1],
                                 notes=f"line {next(self.notes)}")
            s.add(row)
            s.commit()
            self.lines[row.id] = shown[0]

    @rule(tab=st.integers(0, 1), data=st.data())
    def open_a_tab(self, tab, data):
        patients = self._patients()
        chart = data.draw(st.sampled_from(sorted(patients)))
        self.tabs[tab] = chart, patients[chart][0]

    # -- forms

    @precondition(lambda self: self.lines)
    @rule(form=st.integers(0, 2), kind=st.sampled_from(["session", "detached", "pickled"]), data=st.data())
    def open_a_form(self, form, kind, data):
        self._drop(form)
        rx = data.draw(st.sampled_from(sorted(self.lines)))
        s = self._session(expire_on_commit=False)
        record = s.get(m.Prescription, rx)
        s.commit()  # the form shown, nothing held
        if kind == "session":
            self.forms[form] = kind, (s, record)
            return
        s.close()
        self.forms[form] = kind, (pickle.dumps(record) if kind == "pickled" else record)

    def _drop(self, form):
        kind, held = self.forms.pop(form, (None, None))
        if kind == "session":
            held[0].close()

    @precondition(lambda self: self.forms)
    @rule(data=st.data(), edit=st.sampled_from(EDITS), via=st.sampled_from(["merge", "add"]))
    def save_a_form(self, data, edit, via):
        form = data.draw(st.sampled_from(sorted(self.forms)))
        kind, held = self.forms.pop(form)
        patients, rows = before = self._held()
        if kind == "session":
            s, record = held
        else:
            record = pickle.loads(held) if kind == "pickled" else held
            s = self._session()
        rx = record.id
        sitting = next(r[1] for r in rows if r[0] == rx)
        shown, shown_uid = record.patient_id, record.patient_uid  # the chart the form shows
        chart = data.draw(st.sampled_from(sorted(patients)))
        record.notes = f"saved {next(self.notes)}"
        if edit in ("patient", "patient and uid"):
            record.patient_id = chart
        if edit in ("uid", "patient and uid"):
            record.patient_uid = patients[chart][0]
        if kind != "session":
            if via == "merge":
                s.merge(record)
            else:
                s.add(record)
        # what the save writes: every value of the form merged into a fresh
        # session, else those the edit changed from what the form showed
        merged = kind != "session" and via == "merge"
        written = record.patient_id if merged or record.patient_id != shown else sitting
        written_uid = (record.patient_uid if merged or record.patient_uid != shown_uid
                       else next(r[2] for r in rows if r[0] == rx))
        onto_merged = written != sitting and patients[written][1] == "merged"
        other_person = self._survivor(patients, written_uid) != self._survivor(patients, patients[written][0])
        try:
            s.commit()
        except ValueError as refused:
            s.rollback()
            assert REFUSED in str(refused)
            assert onto_merged or other_person, f"a save the clinic may make was refused: {refused}"
            assert self._held() == before, "a refused save changed the clinic"
            return
        finally:
            s.close()
        assert not onto_merged, f"a line moved from chart {sitting} onto the merged chart {written}"
        assert not other_person, "a line was saved under a uid its chart does not hold"
        self.lines[rx] = written
        assert written in (sitting, shown, chart), "a line landed on a chart its form did not show"

    # -- the clinic's own export

    @rule()
    def restore_the_clinics_own_export(self):
        with self._session() as s:
            # the restore ends with the patient master's reconciliation: what it
            # settles of the charts registered since is no change of the export's
            self.pm.cr.reconcile_patient_master_foundation(s)
            s.commit()
            document = self.sr.build_json_backup_payload(s)
        before = self._held()
        with self._session() as s:
            self.gk._restore_json_backup(s, document)
        assert self._held() == before, "the clinic's own export changed the clinic"

    @invariant()
    def every_line_sits_where_its_history_put_it(self):
        assert {r[0]: r[1] for r in self._rows()} == self.lines

    def teardown(self):
        for form in list(self.forms):
            self._drop(form)


@pytest.fixture
def history(pm, engine):
    import app.gatekit as gk
    import app.services.strongroom as sr

    pm.role("MAIN", "HQ")
    sr._STORAGE_ROOT.mkdir(parents=True, exist_ok=True)
    DeskMergeHistory.engine, DeskMergeHistory.pm, DeskMergeHistory.gk, DeskMergeHistory.sr = engine, pm, gk, sr
    return DeskMergeHistory


@shards(5)
def test_desk_merge_histories(history, shard):
    run_state_machine_as_test(shard.seeded(history), settings=shard.budget(ci=25, local=100, steps=25))


class Drawn:
    """st.data() of a found case: its draws in order"""

    def __init__(self, *values):
        self.values = list(values)

    def draw(self, strategy):
        return self.values.pop(0)


# histories the machine found, or the ones it must keep finding, step by step:
# (rule, its arguments, the draws of its data); "a", "b", "c"... draw the
# charts in the order registered, "line" the line filed last
FOUND = [
    ("a form edited onto the chart merged into the one its line sits on",
     [("file_a_line", {}, [None, "a"]),
      ("merge_at_the_desk", {}, ["c", "a"]),
      ("open_a_form", {"form": 0, "kind": "session"}, ["line"]),
      ("save_a_form", {"edit": "patient", "via": "merge"}, [0, "c"])]),
    ("a pickled form opened before the merge merged back with its notes edited",
     [("file_a_line", {}, [None, "a"]),
      ("open_a_form", {"form": 0, "kind": "pickled"}, ["line"]),
      ("merge_at_the_desk", {}, ["a", "b"]),
      ("save_a_form", {"edit": "notes", "via": "merge"}, [0, "a"])]),
    ("a form of a line a tab filed on the merged chart saved where it sits",
     [("open_a_tab", {"tab": 0}, ["a"]),
      ("merge_at_the_desk", {}, ["a", "b"]),
      ("file_a_line", {}, [0]),
      ("open_a_form", {"form": 0, "kind": "detached"}, ["line"]),
      ("save_a_form", {"edit": "notes", "via": "merge"}, [0, "c"]),
      ("open_a_form", {"form": 1, "kind": "pickled"}, ["line"]),
      ("save_a_form", {"edit": "notes", "via": "add"}, [1, "c"]),
      ("restore_the_clinics_own_export", {}, None)]),
    ("a form held in a session set back to the chart it shows, merged since into one merged in turn",
     [("file_a_line", {}, [None, "a"]),
      ("register", {}, None),
      ("merge_at_the_desk", {}, ["a", "b"]),
      ("merge_at_the_desk", {}, ["c", "a"]),
      ("open_a_form", {"form": 0, "kind": "session"}, ["line"]),
      ("merge_at_the_desk", {}, ["b", "d"]),
      ("save_a_form", {"edit": "patient", "via": "merge"}, [0, "b"])]),
    ("a detached form added back, its patient set to the chart its stale copy was merged into",
     [("file_a_line", {}, [None, "a"]),
      ("open_a_form", {"form": 0, "kind": "detached"}, ["line"]),
      ("merge_at_the_desk", {}, ["a", "b"]),
      ("merge_at_the_desk", {}, ["b", "c"]),
      ("save_a_form", {"edit": "patient", "via": "add"}, [0, "b"])]),
    ("a form held in a session, its patient set to the chart its stale copy was merged into",
     [("file_a_line", {}, [None, "a"]),
      ("open_a_form", {"form": 0, "kind": "session"}, ["line"]),
      ("merge_at_the_desk", {}, ["a", "b"]),
      ("merge_at_the_desk", {}, ["b", "c"]),
      ("save_a_form", {"edit": "patient and uid", "via": "merge"}, [0, "b"])]),
    ("a chart holding an official number merged into an already merged one",  # its aliases move by the flush
     [("restore_the_clinics_own_export", {}, None),  # the reconciliation gives each chart its number
      ("merge_at_the_desk", {}, ["a", "b"]),
      ("merge_at_the_desk", {}, ["c", "a"])]),
    ("a chart merged into an already merged one at the desk, its line then moved by a form",
     [("merge_at_the_desk", {}, ["a", "b"]),
      ("file_a_line", {}, [None, "c"]),
      ("open_a_form", {"form": 0, "kind": "detached"}, ["line"]),
      ("merge_at_the_desk", {}, ["c", "a"]),
      ("save_a_form", {"edit": "patient and uid", "via": "merge"}, [0, "b"]),
      ("restore_the_clinics_own_export", {}, None)]),
]


@pytest.mark.parametrize("name, steps", FOUND, ids=[f[0] for f in FOUND])
def test_a_found_desk_merge_history(history, name, steps):
    _replay(history, steps)


def test_found_a_form_held_in_a_session_set_to_the_merged_chart_its_line_already_sits_on(history):
    """A doctor keeps a prescription of chart a open; the desk merges chart
    b into chart c, then chart a into chart b; the doctor sets the
    prescription's patient to chart b, where the merge has put it already.
    Nothing moves: the save is the clinic's to make."""
    _replay(history, [("open_a_form", {"form": 0, "kind": "session"}, [1]),  # the line of chart a
                      ("merge_at_the_desk", {}, ["b", "c"]),
                      ("merge_at_the_desk", {}, ["a", "b"]),
                      ("save_a_form", {"edit": "patient", "via": "merge"}, [0, "b"])])


def test_found_a_line_filed_on_a_merged_chart_moved_onto_the_chart_it_was_merged_into_merged_in_turn(history):
    """The desk merges chart a into chart b; a tab still showing chart a
    files a prescription there; the desk merges chart b into chart c. A
    doctor opens the prescription and sets its patient to chart b, itself
    merged away since: the save is refused (reopen the chart) and nothing
    changes."""
    _replay(history, [("merge_at_the_desk", {}, ["a", "b"]),
                      ("file_a_line", {}, [None, "a"]),
                      ("merge_at_the_desk", {}, ["b", "c"]),
                      ("open_a_form", {"form": 0, "kind": "session"}, ["line"]),
                      ("save_a_form", {"edit": "patient", "via": "merge"}, [0, "b"])])


def _replay(history, steps):
    h = history()
    h.every_line_sits_where_its_history_put_it()
    for step, arguments, draws in steps:
        if draws is not None:
            names = dict(zip("abcdef", sorted(h._patients())), line=max(h.lines, default=None))
            arguments = dict(arguments, data=Drawn(*[names.get(d, d) if isinstance(d, str) else d for d in draws]))
        getattr(h, step)(**arguments)
        h.every_line_sits_where_its_history_put_it()
    h.teardown()
