"""Doctors' sessions kept open across JSON restores: a record opened before a
restore that handed its id to another person is never saved onto that
person (edited in its session, or merged into a fresh one, also as a form's
record kept detached or pickled and merged later, pickled on another server
whose clock runs ahead of the database's or behind it included), a new line
under a patient id its person left is refused, and a session or form that
opened its records after the last such restore, or a brand-new one, saves
normally. A new row naming its patient by id alone (a message log) lands
only on the person its chart showed, and saves from a chart opened after
every restore that gave that id to another person, whatever other ids later
restores moved. Among those restores, some leave a person out (their id left
empty, their records gone), and a partial "patients" restore writes a
newcomer at a free id, one a person left included: a chart opened while its person held that id is
refused there, as with any id given to another person; the clinic's own
partial export restored changes nothing and records nothing."""

import itertools
import pickle
import time
from datetime import datetime

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test
from sqlalchemy import inspect
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm.exc import ObjectDeletedError, StaleDataError
from sqlmodel import select

import app.models as m

from ..stateful import shards
from .people import patients_only

T0 = datetime(2024, 3, 1, 9, 0)
PEOPLE = ["a1b2c3d4-0000-4000-8000-00000000000%d" % i for i in range(1, 4)]
PATIENT_IDS = [1, 2, 3, 4, 5, 6]  # the first three held at the start
RX = [10, 11, 12, 13]
REFUSED = "لم يُحفظ السجل"
RECORDS = ("system.restore.patient_ids_handed_over", "system.restore.patient_ids_handed_over_at",
           "system.restore.tables_handed_over_at")
HOUR = 3600.0


class OpenCharts(RuleBasedStateMachine):
    make_session = gk = sr = None  # set by the test

    def __init__(self):
        super().__init__()
        s = self.make_session()
        patients_only(s, PEOPLE, T0)
        s.add_all([m.Prescription(id=k, patient_id=1 + k % 3, patient_uid=PEOPLE[k % 3], notes="first")
                   for k in RX])
        s.add(m.SystemSetting(key="clinic.name", value="x"))
        s.commit()
        self.gk._sync_postgres_sequence(s, m.Prescription)  # past the ids given here, whatever earlier histories drew
        s.commit()
        s.close()
        self.tabs = {}  # tab -> (session, record, person when opened, handovers seen when opened)
        self.handovers = 0  # restores that gave some prescription id to another person
        self.serial = itertools.count()
        # form -> (record id, (detached record or its pickle, person when opened, handovers seen,
        #                     its patient id, that id's moves when opened))
        self.forms = {}
        self.owners = self._owners()  # whose each record is: only a restore changes it
        self.id_moves = {i: 0 for i in PATIENT_IDS}  # restores that gave each patient id away (or left it empty)
        self.ever_held = set(range(1, len(PEOPLE) + 1))  # the patient ids some person has held
        self.newcomers = itertools.count(1)
        self.shown = {}  # tab -> (patient id, person shown, that id's moves when opened)
        self.logs = {}  # message log phone -> the person its chart showed

    def _owners(self):
        with self.make_session() as s:
            return {r.id: r.patient_uid for r in s.exec(select(m.Prescription))}

    def _holders(self):
        with self.make_session() as s:
            return {p.patient_uid: p.id for p in s.exec(select(m.Patient))}

    def _records(self):
        with self.make_session() as s:
            return {key: getattr(s.get(m.SystemSetting, key), "value", None) for key in RECORDS}

    def _close(self, tab):
        self.shown.pop(tab, None)
        session = self.tabs.pop(tab)[0]
        session.rollback()
        session.close()

    @rule(tab=st.integers(0, 2), rx=st.sampled_from(RX), keep=st.booleans())
    def open_a_chart(self, tab, rx, keep):
        if rx not in self._owners():
            return  # gone with its person
        if tab in self.tabs:
            self._close(tab)
        session = self.make_session(expire_on_commit=not keep)
        record = session.get(m.Prescription, rx)
        patient = session.get(m.Patient, record.patient_id)
        self.tabs[tab] = (session, record, patient, record.patient_uid, self.handovers)
        self.shown[tab] = (patient.id, patient.patient_uid, self.id_moves[patient.id])
        session.commit()  # the chart shown, nothing held

    @rule(data=st.data(), to=st.integers(0, 2), swap=st.booleans())
    def restore_a_document_giving_a_record_to_another(self, data, to, swap):
        opened = sorted({tab[1].id for tab in self.tabs.values() if "id" in inspect(tab[1]).dict}
                        | {rx for rx, _ in self.forms.values()})
        rx = data.draw(st.sampled_from(opened + RX[:1]))
        with self.make_session() as s:
            document = self.sr.build_json_backup_payload(s)
        holders = self._holders()
        if PEOPLE[to] not in holders or (swap and PEOPLE[(to + 1) % 3] not in holders):
            return  # a person a restore left out
        if swap:  # two persons trade their patient ids, their records following them
            a, b = holders[PEOPLE[to]], holders[PEOPLE[(to + 1) % 3]]
            trade = {a: b, b: a}
            for row in document["tables"]["patients"]:
                row["id"] = trade.get(row["id"], row["id"])
            for rows in document["tables"].values():  # the records naming their patient follow it
                if isinstance(rows, list) and rows and isinstance(rows[0], dict) and "patient_id" in rows[0]:
                    for row in rows:
                        row["patient_id"] = trade.get(row["patient_id"], row["patient_id"])
            holders = {u: trade.get(i, i) for u, i in holders.items()}
        before, held_before = self._owners(), self._holders()
        for row in document["tables"]["prescriptions"]:
            if row["id"] == rx:
                row["patient_uid"], row["patient_id"] = PEOPLE[to], holders[PEOPLE[to]]
                row["notes"] = f"for {PEOPLE[to]} in the document"
        with self.make_session() as s:
            self.gk._restore_json_backup(s, document)
        self.owners = self._owners()
        for person, pid in self._holders().items():
            if held_before[person] != pid:
                self.id_moves[pid] += 1
        if before != self.owners:
            self.handovers += 1

    @rule()
    def restore_the_clinics_own_export(self):
        with self.make_session() as s:
            document = self.sr.build_json_backup_payload(s)
        before, records = self._owners(), self._records()
        with self.make_session() as s:
            self.gk._restore_json_backup(s, document)
        assert self._owners() == before
        assert self._records() == records, "the clinic's own export changed the record of what restores gave away"

    def _moved_by_restore(self, held_before):
        """the ids some person left or came to, each counted as given away"""
        held = self._holders()
        for person, pid in held.items():
            if held_before.get(person) != pid:
                self.id_moves[pid] += 1
        for pid in set(held_before.values()) - set(held.values()):
            self.id_moves[pid] += 1  # left empty: the chart opened there means the person who left
        self.ever_held |= set(held.values())

    @precondition(lambda self: len([p for p in PEOPLE if p in self._holders()]) > 1)
    @rule(who=st.integers(0, 2))
    def restore_a_document_without_a_person(self, who):
        """the person's id left empty, their records gone with them"""
        held_before = self._holders()
        if PEOPLE[who] not in held_before:
            return
        with self.make_session() as s:
            document = self.sr.build_json_backup_payload(s)
        document["tables"]["patients"] = [r for r in document["tables"]["patients"]
                                          if r["patient_uid"] != PEOPLE[who]]
        owners = self._owners()
        with self.make_session() as s:
            self.gk._restore_json_backup(s, document)
        self.owners = self._owners()
        assert self.owners == {k: u for k, u in owners.items() if u != PEOPLE[who]}
        self.logs = {phone: person for phone, person in self.logs.items() if person != PEOPLE[who]}
        self._moved_by_restore(held_before)

    @rule(data=st.data())
    def restore_a_partial_patients_section_putting_a_newcomer_at_a_free_id(self, data):
        """a newcomer of another clinic's export, at an id that may be one a
        person left"""
        held_before = self._holders()
        free = [i for i in PATIENT_IDS if i not in held_before.values()]
        if not free:
            return
        pid = data.draw(st.sampled_from(free))
        uid = "a1b2c3d4-0000-4000-8000-0000000001%02d" % next(self.newcomers)
        with self.make_session() as s:
            model = self.sr.build_partial_json_backup_payload(s, "patients")["tables"]["patients"][0]
            self.sr.restore_partial_json_backup(s, {"section": "patients", "tables": {"patients": [
                dict(model, id=pid, patient_uid=uid, name=f"newcomer at {pid}")]}}, "patients")
        assert self._holders().get(uid) == pid
        self._moved_by_restore(held_before)

    @rule(data=st.data(), to=st.integers(0, 2))
    def restore_a_partial_prescriptions_section_giving_a_record_to_another(self, data, to):
        """another clinic's "prescriptions" section whose row at an opened
        record's id names another person held here: the stored record stays
        with its person (the row left out), new rows are added"""
        opened = sorted({tab[1].id for tab in self.tabs.values() if "id" in inspect(tab[1]).dict}
                        | {rx for rx, _ in self.forms.values()})
        rx = data.draw(st.sampled_from(opened + RX[:1]))
        holders = self._holders()
        if PEOPLE[to] not in holders:
            return  # a person a restore left out
        with self.make_session() as s:
            document = self.sr.build_partial_json_backup_payload(s, "prescriptions")
        for row in document["tables"]["prescriptions"]:
            if row["id"] == rx:
                row["patient_uid"], row["patient_id"] = PEOPLE[to], holders[PEOPLE[to]]
                row["notes"] = f"for {PEOPLE[to]} in the section"
        before = self._owners()
        with self.make_session() as s:
            self.sr.restore_partial_json_backup(s, document, "prescriptions")
        self.owners = self._owners()
        assert self._holders() == holders
        assert {k: self.owners.get(k) for k in before} == before, \
            "a partial section gave a stored record to another person"

    @rule(section=st.sampled_from(["patients", "prescriptions"]))
    def restore_the_clinics_own_partial_export(self, section):
        with self.make_session() as s:
            document = self.sr.build_partial_json_backup_payload(s, section)
        before, held, records = self._owners(), self._holders(), self._records()
        with self.make_session() as s:
            self.sr.restore_partial_json_backup(s, document, section)
        assert (self._owners(), self._holders()) == (before, held)
        assert self._records() == records, "the clinic's own export changed the record of what restores gave away"

    def _saved(self, tab, save):
        session, record, patient, person, seen = self.tabs[tab]
        now = self._owners().get(inspect(record).identity[0])  # read without a load: its row may be gone
        try:
            save(session, record, patient, person)
        except ValueError as refused:
            assert REFUSED in str(refused)
            assert seen != self.handovers, "a chart opened after the last restore that moved records was refused"
            self._close(tab)
            return False
        except (StaleDataError, ObjectDeletedError):
            assert now is None, "the edit of a record still held here found no row"
            self._close(tab)
            return False
        assert now == person, "a record opened for one person was saved onto another"
        return True

    @precondition(lambda self: self.tabs)
    @rule(data=st.data())
    def edit_the_opened_record(self, data):
        tab = data.draw(st.sampled_from(sorted(self.tabs)))

        def save(session, record, patient, person):
            record.notes = f"for {person} #{next(self.serial)}"
            session.commit()

        self._saved(tab, save)

    @precondition(lambda self: self.tabs)
    @rule(data=st.data())
    def merge_the_opened_record_into_a_fresh_session(self, data):
        tab = data.draw(st.sampled_from(sorted(self.tabs)))
        session, record, _, person, _ = self.tabs[tab]
        if "notes" not in inspect(record).dict or record not in session:
            return  # a record expired at its commit is read again when touched
        session.expunge(record)
        now = self._owners().get(record.id)
        record.notes = f"for {person} #{next(self.serial)}"
        pid, _, moves = self.shown[tab]
        self._merged(record, now, person, self.tabs[tab][4], moves != self.id_moves[pid])
        self._close(tab)

    def _merged(self, record, now, person, seen, moved):
        """`moved`: a restore gave the record's patient id away since it was
        opened (the record writes the id it was opened with)"""
        # the patient id the record writes, holding nobody now: PostgreSQL's
        # foreign key refuses it before the save's check sees it
        emptied = inspect(record).dict.get("patient_id") not in self._holders().values()
        fresh = self.make_session()
        fresh.merge(record)
        try:
            fresh.commit()
        except ValueError as refused:
            assert REFUSED in str(refused)
            assert seen != self.handovers or moved or now is None, \
                "a record opened after the last restore that moved records or its patient's id was refused"
        except IntegrityError:
            assert now is None or (emptied and moved), "a record still held here failed its keys"
        else:
            assert seen == self.handovers, "a record opened before a restore that moved records was saved"
            assert now == person, "a merged record was saved onto another person"
        fresh.rollback()
        fresh.close()

    @rule(form=st.integers(0, 1), rx=st.sampled_from(RX), pickled=st.booleans(),
          off=st.sampled_from([0.0, HOUR, -HOUR, 2.0, -2.0]))
    def keep_a_form(self, form, rx, pickled, off=0.0):
        """The record opened and kept by a form; a pickled one may be opened
        on another server of the clinic, its clock `off` seconds from the
        database's, and merged here."""
        if rx not in self._owners():
            return  # gone with its person
        ours = self.gk._process_clock
        if pickled:
            self.gk._process_clock = lambda: time.time() + off
        try:
            s = self.make_session(expire_on_commit=False)
            record = s.get(m.Prescription, rx)
            s.commit()
            s.close()  # the form keeps the record, or the web session its pickle
        finally:
            self.gk._process_clock = ours
        self.forms[form] = (rx, (pickle.dumps(record) if pickled else record, record.patient_uid, self.handovers,
                                 record.patient_id, self.id_moves[record.patient_id]))

    @precondition(lambda self: self.forms)
    @rule(data=st.data())
    def save_a_kept_form(self, data):
        _, (kept, person, seen, pid, moves) = self.forms.pop(data.draw(st.sampled_from(sorted(self.forms))))
        record = pickle.loads(kept) if isinstance(kept, bytes) else kept
        now = self._owners().get(record.id)
        record.notes = f"for {person} #{next(self.serial)}"
        self._merged(record, now, person, seen, moves != self.id_moves[pid])

    @precondition(lambda self: self.tabs)
    @rule(data=st.data())
    def add_a_line_to_the_opened_patient(self, data):
        tab = data.draw(st.sampled_from(sorted(self.tabs)))
        session = self.tabs[tab][0]
        pid, uid, _ = self.shown[tab]  # as the chart showed it: its row may be gone since
        holder = {i: u for u, i in self._holders().items()}.get(pid)

        try:
            session.add(m.Prescription(patient_id=pid, patient_uid=uid, notes=f"for {uid} #{next(self.serial)}"))
            session.commit()
        except ValueError as refused:
            assert REFUSED in str(refused)
            assert holder != uid, "a line for the patient the id still holds was refused"
            self._close(tab)
        except IntegrityError as failed:
            assert holder is None, f"a line for a patient held here failed: {failed}"
            self._close(tab)
        else:
            assert holder == uid, "a line was added under an id its person left"

    @precondition(lambda self: self.tabs)
    @rule(data=st.data())
    def write_a_message_log_for_the_opened_patient(self, data):
        """a row naming its patient by id alone: no uid to compare"""
        tab = data.draw(st.sampled_from(sorted(self.tabs)))
        session = self.tabs[tab][0]
        pid, person, moves = self.shown[tab]
        holder = {i: u for u, i in self._holders().items()}.get(pid)
        phone = f"log {next(self.serial)}"
        try:
            session.add(m.WhatsAppMessageLog(patient_id=pid, phone=phone, status="queued", created_at=T0))
            session.commit()
        except ValueError as refused:
            assert REFUSED in str(refused)
            assert moves != self.id_moves[pid], \
                "a row from a chart opened after every restore that gave its id away was refused"
            self._close(tab)
        except IntegrityError:
            assert holder is None, "a row for a patient held here failed"
            self._close(tab)
        else:
            assert holder == person, "a row naming its patient by id landed on a person its chart did not show"
            self.logs[phone] = person

    @rule(rx=st.sampled_from(RX))
    def a_fresh_session_edits(self, rx):
        s = self.make_session()
        record = s.get(m.Prescription, rx)
        if record is not None:
            record.notes = f"for {record.patient_uid} #{next(self.serial)}"
            s.commit()
        s.close()

    @invariant()
    def only_a_restore_gives_a_record_to_another_person(self):
        """no save lands on a row another person now holds"""
        owners = self._owners()
        assert {k: owners.get(k) for k in self.owners} == self.owners

    @invariant()
    def every_line_sits_on_the_person_it_was_written_for(self):
        with self.make_session() as s:
            holders = {p.id: p.patient_uid for p in s.exec(select(m.Patient))}
            for r in s.exec(select(m.Prescription)):
                assert holders.get(r.patient_id) == r.patient_uid
                if r.notes and r.notes.startswith("for "):
                    assert r.notes.split()[1] == r.patient_uid
            logs = {r.phone: holders.get(r.patient_id) for r in s.exec(select(m.WhatsAppMessageLog))}
            assert {phone: logs.get(phone) for phone in self.logs} == self.logs

    def teardown(self):
        for tab in list(self.tabs):
            self._close(tab)


def _set_up(gk, sr, make_session):
    import app.services.strongroom as module

    module._STORAGE_ROOT.mkdir(parents=True, exist_ok=True)
    OpenCharts.make_session, OpenCharts.gk, OpenCharts.sr = staticmethod(make_session), gk, sr


@shards(3)
def test_doctors_charts_kept_open_across_restores(gk, sr, make_session, chartroll, shard):
    _set_up(gk, sr, make_session)
    run_state_machine_as_test(shard.seeded(OpenCharts), settings=shard.budget(ci=12, local=300, steps=25))


class Drawn:
    """st.data() of a found case: its draws in order"""

    def __init__(self, *values):
        self.values = list(values)

    def draw(self, strategy):
        return self.values.pop(0)


@pytest.mark.parametrize("off", [HOUR, -HOUR], ids=["ahead", "behind"])
@pytest.mark.parametrize("kept_after", [False, True], ids=["kept before the restore", "kept after it"])
def test_a_form_pickled_on_a_server_whose_clock_is_off_is_judged_by_when_it_was_opened(
        gk, sr, make_session, chartroll, off, kept_after):
    """refused when opened before the restore that gave its record away (an
    hour ahead, it would look opened after it), saved when opened after it
    (an hour behind, it would look opened before it)"""
    _set_up(gk, sr, make_session)
    charts = OpenCharts()
    if not kept_after:
        charts.keep_a_form(form=0, rx=10, pickled=True, off=off)
    charts.restore_a_document_giving_a_record_to_another(data=Drawn(10), to=0, swap=False)
    if kept_after:
        charts.keep_a_form(form=0, rx=10, pickled=True, off=off)
    charts.save_a_kept_form(data=Drawn(0))
    charts.only_a_restore_gives_a_record_to_another_person()
    charts.every_line_sits_on_the_person_it_was_written_for()
    charts.teardown()


def test_found_a_form_kept_across_a_trade_of_patient_ids_saved_onto_the_other_persons_id(
        gk, sr, make_session, chartroll):
    _set_up(gk, sr, make_session)
    charts = OpenCharts()
    charts.keep_a_form(form=0, rx=12, pickled=False, off=0.0)  # PEOPLE[0]'s, at patient id 1
    charts.restore_a_document_giving_a_record_to_another(data=Drawn(12), to=0, swap=True)
    charts.save_a_kept_form(data=Drawn(0))
    charts.only_a_restore_gives_a_record_to_another_person()
    charts.every_line_sits_on_the_person_it_was_written_for()
    charts.teardown()


@pytest.mark.parametrize("pickled", [False, True], ids=["detached", "pickled"])
def test_a_form_kept_across_the_restore_that_gave_its_record_away_is_refused(gk, sr, make_session, chartroll,
                                                                            pickled):
    _set_up(gk, sr, make_session)
    charts = OpenCharts()
    charts.keep_a_form(form=0, rx=10, pickled=pickled)  # PEOPLE[1]'s
    charts.restore_a_document_giving_a_record_to_another(data=Drawn(10), to=0, swap=False)
    charts.save_a_kept_form(data=Drawn(0))
    charts.only_a_restore_gives_a_record_to_another_person()
    charts.every_line_sits_on_the_person_it_was_written_for()
    charts.teardown()


@pytest.mark.parametrize("pickled", [False, True], ids=["detached", "pickled"])
def test_found_a_form_kept_before_its_person_moved_and_the_id_they_left_was_emptied(
        gk, sr, make_session, chartroll, pickled):
    """A form keeps PEOPLE[1]'s prescription while they are patient 2; a
    restore trades them to patient 3, another leaves out the person who came
    to 2. Saving the form must keep the prescription on PEOPLE[1] at 3 or be
    refused, never put it back on patient 2, which holds nobody now.
    PostgreSQL's foreign key refuses it, and so does the save's check on
    SQLite, which would keep it under the empty id."""
    _set_up(gk, sr, make_session)
    charts = OpenCharts()
    try:
        charts.keep_a_form(form=0, rx=10, pickled=pickled)  # PEOPLE[1]'s, at patient id 2
        charts.restore_a_document_giving_a_record_to_another(data=Drawn(10), to=1, swap=True)  # ids 2, 3
        charts.restore_a_document_without_a_person(who=2)  # PEOPLE[2], now at id 2, left out
        charts.save_a_kept_form(data=Drawn(0))
        charts.only_a_restore_gives_a_record_to_another_person()
        charts.every_line_sits_on_the_person_it_was_written_for()
    finally:
        charts.teardown()


# histories the machine found, step by step
FOUND = [
    ("a chart opened between two restores that moved other ids writes a row naming its patient by id",
     lambda c: [c.restore_a_document_giving_a_record_to_another(data=Drawn(10), to=1, swap=True),  # ids 2, 3
                c.open_a_chart(tab=0, rx=10, keep=False),  # PEOPLE[1], now at id 3
                c.restore_a_document_giving_a_record_to_another(data=Drawn(10), to=2, swap=True),  # ids 1, 2
                c.write_a_message_log_for_the_opened_patient(data=Drawn(0))]),
    ("a chart opened before its person's id was left empty writes a row by id once a partial restore refilled it",
     lambda c: [c.open_a_chart(tab=0, rx=10, keep=False),  # PEOPLE[1], at id 2
                c.restore_a_document_without_a_person(who=1),  # id 2 left empty
                c.restore_a_partial_patients_section_putting_a_newcomer_at_a_free_id(data=Drawn(2)),
                c.write_a_message_log_for_the_opened_patient(data=Drawn(0))]),
    ("a chart opened after a partial restore refilled its id writes a row by id",
     lambda c: [c.restore_a_document_without_a_person(who=1),  # id 2 left empty
                c.restore_a_partial_patients_section_putting_a_newcomer_at_a_free_id(data=Drawn(2)),
                c.open_a_chart(tab=0, rx=11, keep=False),  # PEOPLE[2], at id 3
                c.restore_the_clinics_own_partial_export(section="patients"),
                c.write_a_message_log_for_the_opened_patient(data=Drawn(0))]),
    ("a chart opened before a partial prescriptions section naming another person at its record's id edits it",
     lambda c: [c.open_a_chart(tab=0, rx=10, keep=True),  # PEOPLE[1]'s
                c.restore_a_partial_prescriptions_section_giving_a_record_to_another(data=Drawn(10), to=0),
                c.edit_the_opened_record(data=Drawn(0))]),
    ("a form kept before a partial prescriptions section naming another person at its record's id is saved",
     lambda c: [c.keep_a_form(form=0, rx=10, pickled=True),
                c.restore_a_partial_prescriptions_section_giving_a_record_to_another(data=Drawn(10), to=0),
                c.save_a_kept_form(data=Drawn(0))]),
    ("a record opened before a restore moved its patient to another id is merged back",
     lambda c: [c.open_a_chart(tab=0, rx=10, keep=True),  # PEOPLE[1]'s, at id 2
                c.restore_a_document_giving_a_record_to_another(data=Drawn(10), to=1, swap=True),  # ids 2, 3
                c.merge_the_opened_record_into_a_fresh_session(data=Drawn(0))]),
]


@pytest.mark.parametrize("name, steps", FOUND, ids=[f[0] for f in FOUND])
def test_a_found_history_of_open_charts(gk, sr, make_session, chartroll, name, steps):
    _set_up(gk, sr, make_session)
    charts = OpenCharts()
    steps(charts)
    charts.only_a_restore_gives_a_record_to_another_person()
    charts.every_line_sits_on_the_person_it_was_written_for()
    charts.teardown()


@pytest.mark.parametrize("write", ["add_a_line_to_the_opened_patient", "write_a_message_log_for_the_opened_patient"])
def test_found_a_line_added_under_an_id_a_restore_left_empty(gk, sr, make_session, chartroll, write):
    """A chart of PEOPLE[1] (id 2) opened; a restore leaves that person out;
    the chart adds a row for them under id 2 (by uid and id, or by id alone).
    PostgreSQL's foreign key refuses it, and so does the save's check on
    SQLite, which would keep it under the empty id."""
    _set_up(gk, sr, make_session)
    charts = OpenCharts()
    try:
        charts.open_a_chart(tab=0, rx=10, keep=False)
        charts.restore_a_document_without_a_person(who=1)
        getattr(charts, write)(data=Drawn(0))
        charts.every_line_sits_on_the_person_it_was_written_for()
    finally:
        charts.teardown()


def _handing_chart_1_to_another_person(sr, session, kind):
    """The clinic's export of `kind` ("json" or "total") with chart 1 and its
    prescriptions given to a person this server never held, restored in
    `session`: chart 1's id changes hands."""
    doc = sr.build_json_backup_payload(session) if kind == "json" else sr.build_total_backup_payload(session)
    for chart in doc["tables"]["patients"]:
        if chart["id"] == 1:
            chart["patient_uid"], chart["global_uid"], chart["name"] = NEWCOMER, None, "newcomer"
    doc["tables"]["prescriptions"] = [dict(r, patient_uid=NEWCOMER) if r["patient_id"] == 1 else r
                                      for r in doc["tables"]["prescriptions"]]
    return doc


NEWCOMER = "a1b2c3d4-0000-4000-8000-000000000009"


@pytest.mark.parametrize("kind", ["json", "total"])
def test_the_restoring_session_saves_normally_on_what_it_reads_after_the_restore(gk, sr, session, chartroll, kind):
    # the desk goes on in the request that ran the restore: what it reads
    # afterwards is the restored clinic, not a chart opened before
    patients_only(session, PEOPLE, T0)
    session.add(m.Prescription(id=10, patient_id=1, patient_uid=PEOPLE[0], notes="first"))
    session.commit()
    doc = _handing_chart_1_to_another_person(sr, session, kind)
    if kind == "json":
        gk._restore_json_backup(session, doc)
    else:
        sr.restore_total_backup_payload(session, doc, None)
    assert session.get(m.Patient, 1).patient_uid == NEWCOMER

    rx = session.exec(select(m.Prescription).where(m.Prescription.id == 10)).one()
    rx.notes = "edited after the restore"
    session.add(m.Prescription(id=11, patient_id=1, patient_uid=NEWCOMER, notes="new line"))
    session.commit()

    session.expire_all()
    assert {(r.id, r.patient_id, r.notes) for r in session.exec(select(m.Prescription))} == {
        (10, 1, "edited after the restore"), (11, 1, "new line")}
