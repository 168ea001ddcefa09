"""A clinic's history, then a restore: registrations (one uid now and then on
two charts, uids spelt by another program), merges at the desk, the desk
deleting a merged duplicate once emptied, records of every kind, charts'
global uids as host programs leave them (given anew by the central index,
saved empty, copied onto a new person's chart, another person's uid put in
and later corrected) with records saved under them, exports of each kind,
and restores of the clinic's own exports, fresh or older, as it wrote them
or respelt by another program, or of another clinic's "patients" section
holding merged charts of our people, with a doctor's chart opened before
some of them and saved after; every chart's files on disk (uploads and
imaging), restores of another server's export of the clinic with two
patients' ids traded, and a desk session kept open across the restores that
opens, saves and reopens charts. After every step: every file sits in the
folder of its own person's chart (or set aside, named), none is lost, and
the desk's saves are accepted. After every restore: the clinic's own latest
export changes nothing; a refusal changes nothing; no record sits on a
person its source did not name (merges followed), nor is lost; another
clinic's merged chart closes no chart open here and moves no record; a
doctor's save lands on the person the doctor saw or is refused, and only
after a restore; on SQLite and on PostgreSQL.

A record's person is the person of the chart it was filed on when saved,
whatever uid it was saved under; a merge moves it as the desk moves it."""

import shutil
import uuid
from datetime import date, datetime
from pathlib import Path

import pytest
from fastapi import HTTPException
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test
from sqlalchemy import delete, text, update
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm.exc import StaleDataError
from sqlmodel import Session, select

import app.models as m

from ..stateful import shards
from .another_program import write_prescription
from .people import export_of, restore_document

T0 = datetime(2024, 3, 1, 9, 0)
KINDS = ["json", "total", "patients", "prescriptions", "appointments", "invoices", "payments"]
SQL_WRITERS = ["bound parameters", "executemany", "a CTE", "exec_driver_sql", "an update", "another program"]
MARKED = {  # model -> (marker field, how its patient is reached)
    m.Prescription: ("notes", "patient_id"),
    m.PrescriptionItem: ("drug_name", "prescription"),
    m.Appointment: ("notes", "patient_id"),
    m.Invoice: ("notes", "patient_id"),
    m.InvoiceItem: ("description", "invoice"),
    m.Payment: ("note", "patient_id"),
}
MOVED_BY_A_MERGE = (m.Appointment, m.Prescription, m.Invoice, m.TreatmentPlanItem, m.ToothEntry, m.DiagnosisRecord)
# Each example's ids count from 1 again, as in a fresh database: the id
# counters outlive the rows an example deletes, so an example replayed would
# hand out other ids than it did first, and where an older export brings back
# ids, a rule picking "the first chart" could pick another.
ID_COUNTERS_FROM_THE_START = {
    "sqlite": "DELETE FROM sqlite_sequence",
    "postgresql": "SELECT setval(format('%I.%I', schemaname, sequencename)::regclass, start_value, false) "
                  "FROM pg_sequences WHERE schemaname = current_schema() AND last_value IS NOT NULL",
}


def person(uid):
    """The person a uid names: a UUID by value, anything else stripped."""
    text = (uid or "").strip()
    try:
        return str(uuid.UUID(text))
    except ValueError:
        return text or None


def respelt(uid, how):
    if not uid:
        return uid
    uid = person(uid)
    return {"upper": uid.upper(), "braces": "{" + uid.upper() + "}", "urn": "urn:uuid:" + uid}[how]


SAVE_REFUSED = "لم يُحفظ السجل"


def names_another_person(session, rows):
    """Whether one of `rows` is saved under a uid that another person's chart
    holds as its patient uid, or a global uid only other charts carry now: a
    host form once put that uid into its chart's global uid, or the chart's
    global uid was rewritten since (the save check let the row in as that
    chart's); a new line under it, or a merge moving it, is refused."""
    charts = session.exec(select(m.Patient)).all()
    holders = {person(c.patient_uid): c.id for c in charts}
    carriers = {}  # a global uid -> the charts carrying it now
    for c in charts:
        carriers.setdefault(person(c.global_uid), set()).add(c.id)
    for row in rows:
        held_by = holders.get(person(row.patient_uid))
        if held_by is not None and held_by != row.patient_id:
            return True
        # a global uid its chart no longer carries, carried now by other charts only
        carried = carriers.get(person(row.patient_uid), set())
        if held_by is None and carried and row.patient_id not in carried:
            return True
    return False


def refused_for_another_persons_uid(session, rows, before, save):
    """`save()` run; where the save check refuses it for a row naming
    another person (names_another_person of `rows`), rolled back, and the
    clinic left as it was."""
    try:
        save()
    except ValueError as refused:
        session.rollback()
        assert SAVE_REFUSED in str(refused) and names_another_person(session, rows), refused
        assert clinic_state(session, filing=True) == before
        return True
    return False


def clinic_state(session, filing=False):
    """Patients by person, every chart (two charts of one uid each seen, in
    no order), and every marked record with the person it sits on; with
    `filing`, also the merged chart (by id) each record on one is filed on."""
    session.expire_all()
    patients = {p.id: p for p in session.exec(select(m.Patient).order_by(m.Patient.id))}
    chart = {pid: (person(p.patient_uid), p.name, p.global_file_no, p.birth_date, p.master_status,
                   person(p.merged_into_patient_uid), p.is_archived, person(p.global_uid))
             for pid, p in patients.items()}
    people = {who: (name, status, into, archived) for who, name, _, _, status, into, archived, _ in chart.values()}
    on = {pid: person(p.patient_uid) for pid, p in patients.items()}
    prescriptions = {r.id: r.patient_id for r in session.exec(select(m.Prescription))}
    invoices = {r.id: r.patient_id for r in session.exec(select(m.Invoice))}
    records, on_merged, merged_filing = {}, [], {}  # on_merged: the records filed on a merged chart
    for model, (marker, via) in MARKED.items():
        for r in session.exec(select(model)):
            pid = (r.patient_id if via == "patient_id" else
                   prescriptions.get(r.prescription_id) if via == "prescription" else invoices.get(r.invoice_id))
            if model is m.Payment and pid not in patients:  # left on a merged duplicate deleted since
                pid = invoices.get(r.invoice_id, pid)
            records[getattr(r, marker)] = on.get(pid, "nobody")
            if pid in patients and patients[pid].master_status == "merged":
                on_merged.append(getattr(r, marker))
                merged_filing[getattr(r, marker)] = pid
    links = sorted(tuple(sorted((on.get(f.left_patient_id), on.get(f.right_patient_id))))
                   for f in session.exec(select(m.PatientFamilyLink)))
    state = {"people": people, "charts": sorted(chart.values(), key=repr), "records": records,
             "on_merged": sorted(on_merged), "links": links}
    if filing:
        state["merged_filing"] = merged_filing
    return state


def chart_as_written(p):
    """A chart as a "patients" section may write it."""
    return (p.patient_uid, p.name, p.master_status, p.merged_into_patient_uid, p.is_archived, p.global_uid)


def survivor(state, who):
    """Follow the merge links of `state`'s people from `who`."""
    seen = set()
    while who in state["people"] and state["people"][who][1] == "merged" and who not in seen:
        seen.add(who)
        who = state["people"][who][2]
    return who


def survivors(state, who, seen=frozenset()):
    """Everyone `who` stands for, merges followed chart by chart: themselves
    while a chart of theirs is open, else the survivors of the patients their
    charts were merged into (one uid may go into two patients)."""
    charts = [c for c in state["charts"] if c[0] == who]
    if not charts or any(c[4] != "merged" for c in charts):
        return {who}
    out = set()
    for c in charts:
        if c[5] not in (None, who) and c[5] not in seen:
            out |= survivors(state, c[5], seen | {who})
    return out or {who}


class ClinicHistory(RuleBasedStateMachine):
    session = gk = sr = None  # set by the test

    def __init__(self):
        super().__init__()
        s = self.session
        s.rollback()
        for table in reversed(m.Patient.metadata.sorted_tables):
            s.execute(table.delete())
        s.execute(text(ID_COUNTERS_FROM_THE_START[s.get_bind().dialect.name]))
        s.commit()
        s.expunge_all()
        self.serial = 0
        self.exports = {}  # kind -> (document, state when taken)
        for root in self._roots():
            shutil.rmtree(root / "patients", ignore_errors=True)
            shutil.rmtree(root / "patients-set-aside", ignore_errors=True)
        self.files = {}  # file name -> the person whose chart it was written for (counted apart from the records' marks)
        self.desk = None  # the desk's session, kept open across the example
        self.formerly = {}  # patient id -> the uids (as stored) of the persons a restore moved off it

    def teardown(self):
        if self.desk is not None:
            self.desk.close()
        # the example's files go with it: a folder left behind would raise
        # the next test's patient ids past it
        for root in self._roots():
            shutil.rmtree(root / "patients", ignore_errors=True)
            shutil.rmtree(root / "patients-set-aside", ignore_errors=True)

    # ---- the files on disk

    def _roots(self):
        return (Path(self.sr._UPLOADS_ROOT), Path(self.sr._IMAGING_STORAGE_ROOT))

    def _file_for(self, chart):
        name = f"file-{len(self.files) + 1}"
        for root in self._roots():
            folder = root / "patients" / str(chart.id)
            folder.mkdir(parents=True, exist_ok=True)
            (folder / name).write_text(person(chart.patient_uid) or "")
        self.files[name] = person(chart.patient_uid) or ""

    @precondition(lambda self: self._patients())
    @rule(pick=st.integers(0, 50))
    def upload_a_file(self, pick):
        live = self._patients()
        self._file_for(live[pick % len(live)])

    @invariant()
    def every_file_sits_with_its_own_person_and_none_is_lost(self):
        if self.session is None or not hasattr(self, "files"):
            return
        self.session.expire_all()
        holders = {p.id: person(p.patient_uid) for p in self.session.exec(select(m.Patient))}
        self.session.commit()
        for root in self._roots():
            found = {}
            for f in (root / "patients").glob("*/*"):
                pid = int(f.parent.name)
                if pid in holders:  # a folder no chart holds is shown by none
                    assert f.read_text() == (holders[pid] or ""), (str(f), holders[pid])
                found[f.name] = f.read_text()
            for f in (root / "patients-set-aside").glob("*/*"):
                found[f.name] = f.read_text()
            assert found == self.files, root

    # ---- what a clinic does

    def _mark(self, what):
        self.serial += 1
        return f"{what}-{self.serial}"

    def _patients(self, live=True):
        rows = self.session.exec(select(m.Patient).order_by(m.Patient.id)).all()
        return [p for p in rows if not live or p.master_status != "merged"]

    @rule(spelling=st.sampled_from(["plain", "plain", "upper", "braces"]), born=st.sampled_from([1950, 2019]))
    def register(self, spelling, born):
        uid = str(uuid.uuid4())
        uid = uid if spelling == "plain" else respelt(uid, spelling)
        name = self._mark("p")
        chart = m.Patient(name=name, full_name=name, patient_uid=uid, global_file_no=1000 + self.serial,
                          birth_date=date(born, 1, 1), created_at=T0, updated_at=T0)
        self.session.add(chart)
        self.session.commit()
        self._file_for(chart)

    @precondition(lambda self: self._patients())
    @rule(pick=st.integers(0, 50))
    def register_with_a_uid_already_held(self, pick):
        held = self._patients()
        other = held[pick % len(held)]
        self.session.add(m.Patient(name=self._mark("p"), patient_uid=other.patient_uid, created_at=T0,
                                   updated_at=T0))
        self.session.commit()

    @precondition(lambda self: len(self._patients()) >= 2)
    @rule(pick=st.integers(0, 50), into=st.integers(1, 50))
    def merge_at_the_desk(self, pick, into):
        """Links the source to its survivor and moves its records by patient_id."""
        live = self._patients()
        source = live[pick % len(live)]
        target = live[(pick + into) % len(live)]
        if source.id == target.id:
            return
        s = self.session
        before = clinic_state(s, filing=True)
        moved = [row for model in MOVED_BY_A_MERGE
                 for row in s.exec(select(model).where(model.patient_id == source.id)).all()]

        def merge():
            source.master_status, source.merged_into_patient_uid = "merged", target.patient_uid
            source.is_archived = True
            s.add(source)
            s.flush()
            for model in MOVED_BY_A_MERGE:
                s.execute(update(model).where(model.patient_id == source.id).values(patient_id=target.id))
            for column in ("left_patient_id", "right_patient_id"):
                s.execute(update(m.PatientFamilyLink).where(getattr(m.PatientFamilyLink, column) == source.id)
                          .values({column: target.id}))
            for link in s.exec(select(m.PatientFamilyLink)).all():
                if link.left_patient_id == link.right_patient_id:
                    s.delete(link)
            # the desk's record of the merge, as the desk writes it
            s.add(m.PatientMergeRecord(source_patient_id=source.id, target_patient_id=target.id,
                                       source_patient_uid=source.patient_uid or source.global_uid,
                                       target_patient_uid=target.patient_uid or target.global_uid))
            s.commit()

        if refused_for_another_persons_uid(s, moved, before, merge):
            s.expunge_all()

    @precondition(lambda self: self._patients())
    @rule(pick=st.integers(0, 50), items=st.integers(0, 2))
    def prescribe(self, pick, items):
        live = self._patients()
        p = live[pick % len(live)]
        rx = m.Prescription(patient_id=p.id, patient_uid=p.patient_uid, notes=self._mark("rx"), created_at=T0)
        self.session.add(rx)
        self.session.flush()
        for _ in range(items):
            self.session.add(m.PrescriptionItem(prescription_id=rx.id, patient_uid=p.patient_uid,
                                                drug_name=self._mark("drug")))
        self.session.commit()

    @precondition(lambda self: self._patients())
    @rule(pick=st.integers(0, 50))
    def book(self, pick):
        live = self._patients()
        p = live[pick % len(live)]
        self.session.add(m.Appointment(patient_id=p.id, patient_uid=p.patient_uid, notes=self._mark("visit"),
                                       start_at=T0, created_at=T0))
        self.session.commit()

    @precondition(lambda self: self._patients())
    @rule(pick=st.integers(0, 50), lines=st.integers(0, 2))
    def bill(self, pick, lines):
        live = self._patients()
        p = live[pick % len(live)]
        inv = m.Invoice(patient_id=p.id, patient_uid=p.patient_uid, notes=self._mark("invoice"), created_at=T0)
        self.session.add(inv)
        self.session.flush()
        for _ in range(lines):
            self.session.add(m.InvoiceItem(invoice_id=inv.id, patient_uid=p.patient_uid,
                                           description=self._mark("line"), amount=10.0))
        self.session.commit()

    @precondition(lambda self: self.session.exec(select(m.Invoice.id)).first() is not None)
    @rule(pick=st.integers(0, 50))
    def pay(self, pick):
        """A payment of an invoice, on the invoice's chart (a merge moves the
        invoice, not its payments)."""
        invoices = self.session.exec(select(m.Invoice).order_by(m.Invoice.id)).all()
        inv = invoices[pick % len(invoices)]
        before = clinic_state(self.session, filing=True)
        self.session.add(m.Payment(invoice_id=inv.id, patient_id=inv.patient_id, patient_uid=inv.patient_uid,
                                   amount=5.0, note=self._mark("payment"), created_at=T0))
        refused_for_another_persons_uid(self.session, [inv], before, self.session.commit)

    @precondition(lambda self: len(self._patients()) >= 2)
    @rule(pick=st.integers(0, 50), other=st.integers(1, 50))
    def link_family(self, pick, other):
        live = self._patients()
        a, b = live[pick % len(live)], live[(pick + other) % len(live)]
        if a.id != b.id:
            self.session.add(m.PatientFamilyLink(left_patient_id=min(a.id, b.id), right_patient_id=max(a.id, b.id),
                                                 relation=self._mark("family")))
            self.session.commit()

    @precondition(lambda self: self._patients())
    @rule(pick=st.integers(0, 50))
    def delete_a_patient_and_records(self, pick):
        live = self._patients()
        p = live[pick % len(live)]
        s = self.session
        rx = select(m.Prescription.id).where(m.Prescription.patient_id == p.id)
        inv = select(m.Invoice.id).where(m.Invoice.patient_id == p.id)
        for statement in (delete(m.Payment).where(m.Payment.invoice_id.in_(inv)),
                          delete(m.Payment).where(m.Payment.patient_id == p.id),
                          delete(m.PrescriptionItem).where(m.PrescriptionItem.prescription_id.in_(rx)),
                          delete(m.InvoiceItem).where(m.InvoiceItem.invoice_id.in_(inv)),
                          delete(m.Prescription).where(m.Prescription.patient_id == p.id),
                          delete(m.Invoice).where(m.Invoice.patient_id == p.id),
                          delete(m.Appointment).where(m.Appointment.patient_id == p.id),
                          delete(m.PatientFamilyLink).where(m.PatientFamilyLink.left_patient_id == p.id),
                          delete(m.PatientFamilyLink).where(m.PatientFamilyLink.right_patient_id == p.id)):
            s.execute(statement.execution_options(synchronize_session=False))
        # a chart others were merged into stays (their link names it however its uid is spelt now)
        merged_into_it = [c for c in s.exec(select(m.Patient)).all()
                          if c.merged_into_patient_uid and person(c.merged_into_patient_uid) == person(p.patient_uid)]
        if not merged_into_it:
            s.execute(delete(m.Patient).where(m.Patient.id == p.id).execution_options(synchronize_session=False))
        s.commit()
        s.expunge_all()

    # ---- what host programs do to a chart's global uid

    def _carriers(self):
        return [p for p in self._patients() if p.global_uid]

    @precondition(lambda self: self._patients())
    @rule(pick=st.integers(0, 50))
    def the_central_index_gives_a_chart_a_new_global_uid(self, pick):
        """A host program re-registers a chart with the central index; the
        records saved under the global uid it carried before stay as saved."""
        live = self._patients()
        chart = live[pick % len(live)]
        chart.global_uid = str(uuid.uuid4())
        self.session.add(chart)
        self.session.commit()

    @precondition(lambda self: self._carriers())
    @rule(pick=st.integers(0, 50), empty=st.sampled_from([None, ""]))
    def a_host_form_saves_a_chart_with_its_global_uid_empty(self, pick, empty):
        carriers = self._carriers()
        chart = carriers[pick % len(carriers)]
        chart.global_uid = empty
        self.session.add(chart)
        self.session.commit()

    @precondition(lambda self: self._carriers())
    @rule(pick=st.integers(0, 50))
    def a_host_program_builds_a_new_persons_chart_from_another(self, pick):
        """The new person's chart copied field by field from another chart, a
        patient uid of its own given, the global uid carried over: one global
        uid on two people's charts."""
        carriers = self._carriers()
        source = carriers[pick % len(carriers)]
        fields = source.dict(exclude={"id", "patient_uid", "name", "full_name"})
        name = self._mark("p")
        self.session.add(m.Patient(name=name, full_name=name, patient_uid=str(uuid.uuid4()), **fields))
        self.session.commit()

    @precondition(lambda self: len(self._patients()) >= 2)
    @rule(pick=st.integers(0, 50), other=st.integers(1, 50))
    def a_host_form_puts_another_persons_uid_in_a_global_uid(self, pick, other):
        live = self._patients()
        chart, theirs = live[pick % len(live)], live[(pick + other) % len(live)]
        if person(chart.patient_uid) == person(theirs.patient_uid):
            return
        chart.global_uid = theirs.patient_uid
        self.session.add(chart)
        self.session.commit()

    def _miskeyed(self):
        """Charts whose global uid is another person's patient uid."""
        uids = {person(p.patient_uid) for p in self._patients(live=False)}
        return [p for p in self._patients(live=False)
                if p.global_uid and person(p.global_uid) != person(p.patient_uid) and person(p.global_uid) in uids]

    @precondition(lambda self: self._miskeyed())
    @rule(pick=st.integers(0, 50), to=st.sampled_from(["its own patient uid", "a new one"]))
    def the_host_corrects_a_global_uid(self, pick, to):
        wrong = self._miskeyed()
        chart = wrong[pick % len(wrong)]
        chart.global_uid = chart.patient_uid if to == "its own patient uid" else str(uuid.uuid4())
        self.session.add(chart)
        self.session.commit()

    @precondition(lambda self: self._carriers())
    @rule(pick=st.integers(0, 50), what=st.sampled_from(["prescription", "invoice", "payment", "visit"]))
    def a_host_program_saves_a_record_under_a_charts_global_uid(self, pick, what):
        """A record filed on a chart under the global uid the chart carries (the
        save check lets it in as that chart's); a payment of an invoice filed
        on that chart."""
        carriers = self._carriers()
        chart = carriers[pick % len(carriers)]
        pid, uid, s = chart.id, chart.global_uid, self.session
        if what == "prescription":
            s.add(m.Prescription(patient_id=pid, patient_uid=uid, notes=self._mark("rx"), created_at=T0))
        elif what == "invoice":
            s.add(m.Invoice(patient_id=pid, patient_uid=uid, notes=self._mark("invoice"), created_at=T0))
        elif what == "visit":
            s.add(m.Appointment(patient_id=pid, patient_uid=uid, notes=self._mark("visit"), start_at=T0,
                                created_at=T0))
        else:
            invoice = s.exec(select(m.Invoice.id).where(m.Invoice.patient_id == pid).order_by(m.Invoice.id)).first()
            if invoice is None:
                return
            s.add(m.Payment(invoice_id=invoice, patient_id=pid, patient_uid=uid, amount=5.0,
                            note=self._mark("payment"), created_at=T0))
        s.commit()

    # ---- the desk deleting a merged duplicate the merge emptied

    def _emptied_duplicates(self):
        s = self.session
        filed = set()
        # a payment the merge left filed on it stays (a database holding its
        # foreign keys refuses the deletion then; SQLite without them lets it through)
        for model in MOVED_BY_A_MERGE:
            filed |= set(s.exec(select(model.patient_id)).all())
        for link in s.exec(select(m.PatientFamilyLink)):
            filed |= {link.left_patient_id, link.right_patient_id}
        merged = self._patients(live=False)
        named = {person(c.merged_into_patient_uid) for c in merged if c.merged_into_patient_uid}
        return [c for c in merged
                if c.master_status == "merged" and c.id not in filed and person(c.patient_uid) not in named]

    @precondition(lambda self: self._emptied_duplicates())
    @rule(pick=st.integers(0, 50))
    def the_desk_deletes_a_merged_duplicate(self, pick):
        """A duplicate the desk merged, no record but its payments left filed
        on it and no chart merged into it, deleted; the records the merge moved
        keep its uid. A database holding its foreign keys refuses while a
        payment still names it."""
        emptied = self._emptied_duplicates()
        chart = emptied[pick % len(emptied)]
        try:
            self.session.execute(delete(m.Patient).where(m.Patient.id == chart.id)
                                 .execution_options(synchronize_session=False))
            self.session.commit()
        except IntegrityError:
            self.session.rollback()
        self.session.expunge_all()

    # ---- exports and restores

    def _export(self, kind):
        return export_of(self.sr, self.session, kind)

    def _restore(self, kind, doc):
        """Restores `doc`; the refusal's text, or None."""
        held = dict(self.session.exec(select(m.Patient.id, m.Patient.patient_uid)).all())
        try:
            restore_document(self.gk, self.sr, self.session, kind, doc)
        except (HTTPException, ValueError) as refused:
            self.session.rollback()
            return str(getattr(refused, "detail", refused))
        self.session.expire_all()
        for pid, uid in self.session.exec(select(m.Patient.id, m.Patient.patient_uid)).all():
            if pid in held and person(held[pid]) and person(uid) != person(held[pid]):
                self.formerly.setdefault(pid, set()).add(held[pid])
        return None

    # ---- host writes the session's save check never reads: SQL text, another program

    def _write_by_sql(self, writer, pid, uid, own_uid, marker):
        """A prescription (pid, uid) written past the session; None when saved, else the refusal's text."""
        s = self.session
        s.commit()
        values = {"pid": pid, "uid": uid, "notes": marker, "at": T0}
        columns = "prescription (patient_id, patient_uid, notes, created_at)"
        try:
            if writer == "another program":
                return write_prescription(s.get_bind(), pid, uid, marker)
            if writer == "bound parameters":
                s.execute(text(f"INSERT INTO {columns} VALUES (:pid, :uid, :notes, :at)"), values)
            elif writer == "executemany":
                s.execute(text(f"INSERT INTO {columns} VALUES (:pid, :uid, :notes, :at)"),
                          [values, dict(values, notes=marker + "-again")])
            elif writer == "a CTE":
                s.execute(text(f"WITH lab (pid, uid, notes) AS (SELECT :pid, :uid, :notes) "
                               f"INSERT INTO {columns} SELECT pid, uid, notes, CURRENT_TIMESTAMP FROM lab"), values)
            elif writer == "exec_driver_sql":
                mark = "?" if s.get_bind().dialect.name == "sqlite" else "%s"
                s.connection().exec_driver_sql(
                    f"INSERT INTO {columns} VALUES ({mark}, {mark}, {mark}, CURRENT_TIMESTAMP)", (pid, uid, marker))
            else:  # an update giving a record of the chart's own person the uid
                s.execute(text(f"INSERT INTO {columns} VALUES (:pid, :own, :notes, :at)"), dict(values, own=own_uid))
                s.execute(text("UPDATE prescription SET patient_uid = :uid WHERE notes = :notes"), values)
            s.commit()
        except ValueError as refused:
            s.rollback()
            return str(refused)
        return None

    @precondition(lambda self: self._patients())
    @rule(pick=st.integers(0, 50), writer=st.sampled_from(SQL_WRITERS), former=st.booleans(), upper=st.booleans())
    def a_host_script_writes_a_record_past_the_session(self, pick, writer, former, upper):
        """A lab import keeping its own ids, by SQL text or as another program: a
        record under the chart's own uid saves; under the uid of a person a
        restore moved off that id it is refused, unless a merge since joined the
        two or the chart carries that uid itself."""
        live = {p.id: p for p in self._patients()}
        left = [(pid, uid) for pid, uids in sorted(self.formerly.items()) if pid in live
                for uid in sorted(uids, key=str)]
        former = former and bool(left)
        if former:
            pid, uid = left[pick % len(left)]
        else:
            chart = list(live.values())[pick % len(live)]
            pid, uid = chart.id, chart.patient_uid
        own_uid = live[pid].patient_uid
        if upper and uid and person(uid.upper()) == person(uid):  # a UUID, spelt otherwise
            uid = uid.upper()
        before = clinic_state(self.session, filing=True)
        marker = self._mark("rx")
        refused = self._write_by_sql(writer, pid, uid, own_uid, marker)
        now = clinic_state(self.session, filing=True)
        if refused is not None:
            assert former and SAVE_REFUSED in refused, (writer, pid, uid, refused)
            assert now == before
            return
        assert marker in now["records"]
        if former:
            # saved only where the two are one now, or the chart carries the uid
            charts = self.session.exec(select(m.Patient)).all()
            self.session.commit()
            carried = any(person(c.global_uid) == person(uid) for c in charts)
            joined = survivors(now, person(uid)) & survivors(now, person(own_uid))
            assert joined or carried, (writer, pid, uid, own_uid)

    # ---- a doctor's save racing a restore: a chart opened before it, saved after

    def _open_a_chart(self, pick):
        """A prescription and its chart, read in the doctor's own session."""
        live = {p.id: p for p in self._patients()}
        shown = [r for r in self.session.exec(select(m.Prescription).order_by(m.Prescription.id)) if r.patient_id in live]
        p = live[shown[pick % len(shown)].patient_id] if shown else list(live.values())[pick % len(live)]
        doctor = Session(self.session.get_bind())
        rx = doctor.exec(select(m.Prescription).where(m.Prescription.patient_id == p.id)
                         .order_by(m.Prescription.id)).first()
        doctor.commit()  # shown; nothing held
        state = clinic_state(self.session)
        return {"doctor": doctor, "patient_id": p.id, "uid": p.patient_uid, "who": person(p.patient_uid), "rx": rx,
                "rx_id": rx.id if rx else None, "rx_on": state["records"].get(rx.notes) if rx else None}

    def _save_the_opened_chart(self, opened, restored):
        """A new prescription under the chart's id and uid, and an edit of the one
        shown: both land on the person the doctor saw, or the save is refused."""
        doctor, rx = opened["doctor"], opened["rx"]
        held = {p.id for p in self._patients(live=False)}
        marker = self._mark("rx")
        if opened["patient_id"] in held:  # a chart deleted since is not saved to
            doctor.add(m.Prescription(patient_id=opened["patient_id"], patient_uid=opened["uid"], notes=marker,
                                      created_at=T0))
        if rx is not None:
            rx.status = self._mark("edited")
        try:
            doctor.commit()
            saved = True
        except (ValueError, StaleDataError, IntegrityError):
            doctor.rollback()
            saved = False
        finally:
            doctor.close()
        now = clinic_state(self.session)
        if not saved:
            assert marker not in now["records"]
            gone = rx is not None and self.session.get(m.Prescription, opened["rx_id"]) is None
            assert restored or gone  # only a restore or a deletion since refuses
            return
        if opened["patient_id"] in held:
            assert survivor(now, now["records"][marker]) == survivor(now, opened["who"])
        if rx is not None:
            self.session.expire_all()
            row = self.session.get(m.Prescription, opened["rx_id"])
            assert survivor(now, now["records"][row.notes]) == survivor(now, opened["rx_on"])

    @precondition(lambda self: self._patients())
    @rule(pick=st.integers(0, 50), data=st.data())
    def save_a_chart_opened_before_a_restore(self, pick, data):
        opened = self._open_a_chart(pick)
        try:
            kind = data.draw(st.sampled_from(sorted(self.exports) + ["fresh"]))
            doc = self._export("json") if kind == "fresh" else self.exports[kind][0]
            refused = self._restore("json" if kind == "fresh" else kind, doc)
            self._save_the_opened_chart(opened, restored=refused is None and kind != "fresh")
        finally:
            opened["doctor"].close()

    @precondition(lambda self: len(self._patients()) >= 2)
    @rule(pick=st.integers(0, 50), into=st.integers(1, 50))
    def save_a_chart_left_open_across_a_merge(self, pick, into):
        """A tab shows a chart, the desk merges that chart into another, and the
        tab then saves a new prescription under the chart it shows."""
        shown = self._patients()[pick % len(self._patients())]
        pid, uid = shown.id, shown.patient_uid
        tab = Session(self.session.get_bind())
        tab.get(m.Patient, pid)
        tab.commit()  # shown; nothing held
        self.merge_at_the_desk(pick=pick, into=into)
        marker = self._mark("rx")
        tab.add(m.Prescription(patient_id=pid, patient_uid=uid, notes=marker, created_at=T0))
        try:
            tab.commit()
        except (ValueError, IntegrityError):
            tab.rollback()
        finally:
            tab.close()
        now = clinic_state(self.session)
        if marker in now["records"]:
            assert survivor(now, now["records"][marker]) == survivor(now, person(uid))

    @precondition(lambda self: self._patients())
    @rule(pick=st.integers(0, 50), again=st.booleans())
    def the_desk_opens_a_chart_and_saves(self, pick, again):
        """The desk's one session of the day: a prescription opened (reopened
        where the desk held it already), edited and saved; never refused."""
        if self.desk is None:
            self.desk = Session(self.session.get_bind())
        desk = self.desk
        shown = desk.exec(select(m.Prescription).order_by(m.Prescription.id)).all()
        if not shown:
            desk.commit()
            return
        rx = shown[pick % len(shown)]
        rx_id, marker = rx.id, self._mark("desk")
        rx.status = marker
        desk.commit()
        if again:  # reopened and saved once more
            rx.status = marker + "-again"
            desk.commit()
            marker += "-again"
        # the desk's objects are left untouched now: it holds no transaction
        self.session.expire_all()
        assert self.session.get(m.Prescription, rx_id).status == marker
        self.session.commit()

    @precondition(lambda self: len(self._patients(live=False)) >= 2)
    @rule(kind=st.sampled_from(["json", "total"]), pick=st.integers(0, 50), other=st.integers(1, 50))
    def restore_another_servers_export_with_ids_traded(self, kind, pick, other):
        """Another server's export of this clinic numbers two of its charts the
        other way round: each chart's rows and files go with its person."""
        charts = self._patients(live=False)
        a, b = charts[pick % len(charts)].id, charts[(pick + other) % len(charts)].id
        if a == b:
            return
        trade = {a: b, b: a}
        doc = self._export(kind)
        for key, rows in doc["tables"].items():
            for row in rows if isinstance(rows, list) else ():
                if not isinstance(row, dict):
                    continue
                if key == "patients" and row.get("id") in trade:
                    row["id"] = trade[row["id"]]
                elif key != "patients":
                    for column in ("patient_id", "left_patient_id", "right_patient_id"):
                        if row.get(column) in trade:
                            row[column] = trade[row[column]]
        before = clinic_state(self.session)
        refused = self._restore(kind, doc)
        now = clinic_state(self.session)
        if refused is not None:
            assert now == before, refused
            return
        # nothing the clinic held is lost, and no record leaves its person
        assert now["records"] == before["records"], kind

    @rule(kind=st.sampled_from(KINDS))
    def export(self, kind):
        self.exports[kind] = (self._export(kind), clinic_state(self.session))

    @rule(kind=st.sampled_from(KINDS), spelling=st.sampled_from([None, "upper", "braces", "urn"]))
    def restore_a_fresh_export(self, kind, spelling):
        """The clinic's own export, as written or respelt: nothing changes."""
        before = clinic_state(self.session)
        doc = self._export(kind)
        if spelling:  # another program rewrote the patients' uids, not the records'
            for row in doc["tables"].get("patients", []):
                if isinstance(row, dict) and row.get("patient_uid"):
                    row["patient_uid"] = respelt(row["patient_uid"], spelling)
        refused = self._restore(kind, doc)
        assert clinic_state(self.session) == before, refused
        if refused is not None:
            assert "ادمج الملفين" in refused, refused
            held = [person(p.patient_uid) for p in self._patients() if person(p.patient_uid)]
            assert len(held) != len(set(held))  # only one person on two open charts refuses

    @rule(kind=st.sampled_from(["json", "total"]))
    def restore_the_latest_export_onto_an_empty_database(self, kind):
        """The disk is lost, or the clinic moves to a new server: its latest
        export on an empty database gives back every record where it was."""
        s = self.session
        rows = [row for model in MOVED_BY_A_MERGE + (m.Payment,) for row in s.exec(select(model)).all()]
        if names_another_person(s, rows):
            # the known limit: a record saved under another person's patient uid
            # while its chart carried it as its global uid, corrected since, goes
            # to that person where nothing stored says where it was
            # (test_restore_onto_an_empty_database.py, a strict xfail)
            return
        before = clinic_state(self.session)
        doc = self._export(kind)
        for table in reversed(m.Patient.metadata.sorted_tables):
            s.execute(table.delete())
        s.commit()
        self.formerly = {}  # the new server knows no id given away but what the export says
        refused = self._restore(kind, doc)
        if refused is not None:  # one person on two open charts: the clinic merges first (the steps go on empty)
            assert "ادمج الملفين" in refused, refused
            return
        assert clinic_state(self.session) == before

    def _numbered(self):
        # a holder known by name only may be the same person renamed: only
        # an official number, or a name and a birth date, tell two people apart
        return [p for p in self._patients() if p.global_file_no is not None]

    @precondition(lambda self: self._numbered())
    @rule(pick=st.integers(0, 50))
    def restore_a_branch_reusing_a_uid(self, pick):
        """A branch installed from this archive gave one of our uids to a child:
        its "patients" section leaves our patient, and their records, alone."""
        held = self._numbered()
        ours = held[pick % len(held)]
        before = clinic_state(self.session)
        doc = {"section": "patients", "tables": {"patients": [
            {"id": ours.id, "name": "branch child", "full_name": "branch child", "patient_uid": ours.patient_uid,
             "global_file_no": 2700, "birth_date": "2019-05-01", "created_at": "2024-03-01T09:00:00"}]}}
        refused = self._restore("patients", doc)
        assert clinic_state(self.session) == before, refused

    @precondition(lambda self: self._patients())
    @rule(pick=st.integers(0, 50), named_by=st.sampled_from(["upper", "braces", "urn", "global uid"]),
          into=st.integers(0, 50), at=st.integers(1, 6))
    def restore_another_clinics_merged_chart_of_our_patient(self, pick, named_by, into, at):
        """Another clinic's "patients" section holds a chart of one of our
        people, named by their patient uid as its program spells it or by
        their chart's global uid, merged there into another of our people (or,
        `into` 0, into a chart of their own there, open under the same uid):
        no chart open here is closed by it, no record moves, and no chart of
        our person comes in merged into someone else."""
        live = self._patients()
        ours = live[pick % len(live)]
        if named_by == "global uid":
            if not ours.global_uid or person(ours.global_uid) == person(ours.patient_uid):
                return
            # a global uid another chart here carries too (a copied chart, a
            # form's mistake) names no one person: the section could mean either
            if any(person(ours.global_uid) in (person(p.patient_uid), person(p.global_uid))
                   for p in self._patients(live=False) if p.id != ours.id):
                return
            named = ours.global_uid
        else:
            named = respelt(ours.patient_uid, named_by)
        others = [p for p in live if person(p.patient_uid) not in (person(ours.patient_uid), person(ours.global_uid))]
        rows = [{"id": at, "name": ours.name, "patient_uid": named, "master_status": "merged", "is_archived": True,
                 "created_at": "2024-03-01T09:00:00"}]
        if into == 0 or not others:
            rows[0]["merged_into_patient_uid"] = named
            rows.append({"id": at + 1, "name": ours.name, "patient_uid": named, "created_at": "2024-03-01T09:00:00"})
        else:
            rows[0]["merged_into_patient_uid"] = others[into % len(others)].patient_uid
        ourselves = {person(ours.patient_uid), person(ours.global_uid)} - {None}
        before = clinic_state(self.session, filing=True)
        open_before = {p.id for p in self._patients()}
        filed_before = self._filing()
        charts_before = {p.id: chart_as_written(p) for p in self._patients(live=False)}
        refused = self._restore("patients", {"section": "patients", "tables": {"patients": rows}})
        # the section may give an id that held another person to ours: the
        # desk's next step is another request, holding none of the charts
        # read before (an edit of one would be refused as opened before)
        self.session.expunge_all()
        if refused is not None:
            assert clinic_state(self.session, filing=True) == before, refused
            return
        after = {p.id: p for p in self._patients(live=False)}
        closed = {i for i in open_before if i not in after or after[i].master_status == "merged" or after[i].is_archived}
        assert not closed, (named_by, closed)
        assert self._filing() == filed_before
        assert clinic_state(self.session)["records"] == before["records"]
        # (a chart of theirs the desk merged here already may come back spelt
        # otherwise, merged into the same patient)
        elsewhere = [(i, p.patient_uid, p.merged_into_patient_uid) for i, p in after.items()
                     if chart_as_written(p) != charts_before.get(i) and p.master_status == "merged"
                     and person(p.patient_uid) in ourselves and person(p.merged_into_patient_uid) not in ourselves
                     and not (charts_before.get(i) and charts_before[i][2] == "merged"
                              and person(charts_before[i][3]) == person(p.merged_into_patient_uid))]
        assert not elsewhere, (named_by, elsewhere)

    def _filing(self):
        """Every marked record and the chart (by id) it is filed on."""
        self.session.expire_all()
        filing = {}
        for model, (marker, via) in MARKED.items():
            for r in self.session.exec(select(model)):
                filing[getattr(r, marker)] = (r.patient_id if via == "patient_id" else
                                              r.prescription_id if via == "prescription" else r.invoice_id)
        return filing

    @precondition(lambda self: self.exports)
    @rule(data=st.data())
    def restore_an_older_export(self, data):
        kind = data.draw(st.sampled_from(sorted(self.exports)))
        doc, then = self.exports[kind]
        before = clinic_state(self.session, filing=True)
        refused = self._restore(kind, doc)
        now = clinic_state(self.session, filing=True)
        if refused is not None:
            assert now == before, refused
            return
        # every record sits on the person it had in the export or here before
        for marker, who in now["records"].items():
            allowed = {survivor(now, w) for w in (then["records"].get(marker), before["records"].get(marker))
                       if w is not None}
            allowed |= {s for w in (then["records"].get(marker), before["records"].get(marker)) if w is not None
                        for s in survivors(now, w)}
            assert survivor(now, who) in allowed, (kind, marker, who, allowed)
            # on a merged chart only where it sat there already (a section
            # leaves the merges as they are: what a merge moved stays moved)
            if marker in now["on_merged"]:
                kept = {before["records"].get(marker)}
                if kind in ("json", "total"):
                    kept.add(then["records"].get(marker))
                else:  # the very chart it was filed on (a uid may be on two)
                    chart = now["merged_filing"][marker]
                    assert before["merged_filing"].get(marker) == chart, (kind, marker, chart)
                assert who in kept, (kind, marker, who, kept)
        if kind in ("json", "total"):
            lost = {r for r, w in then["records"].items() if w != "nobody"} - set(now["records"])
            assert not lost, (kind, lost)
        # a record the export holds and the clinic held on a chart comes through any restore of it
        lost = {r for r, w in then["records"].items()
                if w != "nobody" and before["records"].get(r, "nobody") != "nobody"} - set(now["records"])
        assert not lost, (kind, lost)


@pytest.fixture(autouse=True)
def _no_patient_folders_left(sr):
    """The machine's files go with the test: a folder left behind would raise
    the next test's patient ids past it."""
    yield
    for root in (Path(sr._UPLOADS_ROOT), Path(sr._IMAGING_STORAGE_ROOT)):
        shutil.rmtree(root / "patients", ignore_errors=True)
        shutil.rmtree(root / "patients-set-aside", ignore_errors=True)


@shards(5)
def test_a_clinics_history_then_a_restore(gk, sr, session, chartroll, shard):
    _bind(gk, sr, session)
    # the fixed seed's first examples past the tenth meet the known loss of
    # records under a global uid a host form since emptied (named below)
    run_state_machine_as_test(shard.seeded(ClinicHistory), settings=shard.budget(ci=15, local=300, steps=30))


def _bind(gk, sr, session):
    ClinicHistory.session, ClinicHistory.gk, ClinicHistory.sr = session, gk, sr
    return ClinicHistory()


def test_found_a_branch_reusing_the_uid_of_our_only_patient(gk, sr, session, chartroll):
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.restore_a_branch_reusing_a_uid(pick=0)
    state.teardown()


def test_found_an_upper_case_export_of_a_booked_patient(gk, sr, session, chartroll):
    state = _bind(gk, sr, session)
    state.export(kind="json")
    state.register(born=1950, spelling="plain")
    state.book(pick=0)
    state.restore_a_fresh_export(kind="json", spelling="upper")
    state.teardown()


def test_found_a_branch_reusing_a_uid_our_numbered_holder_shared(gk, sr, session, chartroll):
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.register_with_a_uid_already_held(pick=0)
    state.delete_a_patient_and_records(pick=1)
    state.restore_a_branch_reusing_a_uid(pick=0)
    state.teardown()


def _register_after_a_chart_of_its_uid(state):
    """A numbered patient registered under a uid an unnumbered chart already
    holds (a legacy numbering): the duplicate has the lower id."""
    uid = str(uuid.uuid4())
    state.session.add(m.Patient(name=state._mark("p"), patient_uid=uid, created_at=T0, updated_at=T0))
    state.session.commit()
    name = state._mark("p")
    state.session.add(m.Patient(name=name, full_name=name, patient_uid=uid, global_file_no=1500,
                                birth_date=date(1950, 1, 1), created_at=T0, updated_at=T0))
    state.session.commit()


def _edit_after_its_duplicate(state):
    """The duplicate registered after our patient, whose phone the desk then
    corrects: on PostgreSQL the edited row is often written anew after the
    others, and a read asking for no order returns the duplicate first.
    Where the edit was given room before it (line pointers a vacuum freed),
    the table is laid out with the duplicate first all the same."""
    state.register(born=1950, spelling="plain")
    state.register_with_a_uid_already_held(pick=0)
    ours = state._numbered()[0]
    ours.phone = state._mark("phone")
    state.session.add(ours)
    state.session.commit()
    if state.session.get_bind().dialect.name == "postgresql":
        table = m.Patient.__table__.name
        conn = state.session.connection()
        conn.exec_driver_sql(f"CREATE INDEX read_order_of_the_test ON {table} (global_file_no NULLS FIRST)")
        conn.exec_driver_sql(f"CLUSTER {table} USING read_order_of_the_test")
        conn.exec_driver_sql("DROP INDEX read_order_of_the_test")
        state.session.commit()
        read = [p.patient_uid and p.global_file_no for p in state.session.exec(select(m.Patient))]
        assert read[0] is None, "the duplicate is read first"


@pytest.mark.parametrize("history", [_edit_after_its_duplicate, _register_after_a_chart_of_its_uid],
                         ids=["numbered chart edited after its duplicate", "numbered chart after its duplicate"])
def test_found_a_branch_reusing_a_uid_on_two_charts_whichever_is_read_first(gk, sr, session, chartroll, history):
    """One uid on two charts, our numbered patient and an unnumbered one: a
    branch's row under our patient's id and uid is judged against our
    patient, whichever chart the database returns first or holds the lower
    id, and is left out."""
    state = _bind(gk, sr, session)
    history(state)
    state.restore_a_branch_reusing_a_uid(pick=0)
    state.teardown()


def test_found_a_branch_row_without_an_id_judged_against_the_lowest_chart_of_its_uid(gk, sr, session, chartroll):
    """The same branch row given without an id: the holder of its uid it is
    judged against is the lowest chart, our numbered patient, whichever row
    the database returns first; it is left out."""
    state = _bind(gk, sr, session)
    _edit_after_its_duplicate(state)
    ours = state._numbered()[0]
    before = clinic_state(session)
    refused = state._restore("patients", {"section": "patients", "tables": {"patients": [
        {"name": "branch child", "full_name": "branch child", "patient_uid": ours.patient_uid,
         "global_file_no": 2700, "birth_date": "2019-05-01", "created_at": "2024-03-01T09:00:00"}]}})
    assert clinic_state(session) == before, refused
    state.teardown()


def test_found_a_second_chart_of_one_uid_merged_into_another_patient(gk, sr, session, chartroll):
    """The duplicate chart of a uid merged at the desk into a third patient:
    the records filed on the chart still open under that uid stay there."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.prescribe(items=0, pick=0)
    state.register_with_a_uid_already_held(pick=0)
    state.register(born=1950, spelling="plain")
    state.merge_at_the_desk(into=1, pick=1)
    state.restore_a_fresh_export(kind="prescriptions", spelling=None)
    state.teardown()


def test_found_one_of_two_charts_of_a_uid_merged_with_its_new_line(gk, sr, session, chartroll):
    """A line added on one chart of a uid held twice, that chart merged at the
    desk into another patient: the line stays on the survivor it was moved to."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.register(born=1950, spelling="plain")
    state.register_with_a_uid_already_held(pick=0)
    state.prescribe(items=0, pick=0)
    state.merge_at_the_desk(into=1, pick=0)
    state.restore_a_fresh_export(kind="prescriptions", spelling=None)
    state.teardown()


def test_found_both_charts_of_a_uid_merged_into_two_different_patients(gk, sr, session, chartroll):
    """Both charts of one uid merged at the desk into two different patients:
    the uid names no one survivor, and the line the first merge moved stays
    on the survivor it was moved to."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.register(born=1950, spelling="plain")
    state.register_with_a_uid_already_held(pick=0)
    state.prescribe(items=0, pick=0)
    state.register(born=1950, spelling="plain")
    state.merge_at_the_desk(into=1, pick=0)
    state.merge_at_the_desk(into=1, pick=1)
    state.restore_a_fresh_export(kind="prescriptions", spelling=None)
    state.teardown()


def test_found_a_chart_merged_into_its_duplicate_then_that_one_merged_on(gk, sr, session, chartroll):
    """Two charts of one uid joined at the desk, a third patient's chart (with
    a visit) merged into the one kept, and that one merged into a fourth: the
    visit follows to the fourth, whose merge is not refused."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.register_with_a_uid_already_held(pick=0)
    state.register(born=1950, spelling="plain")
    state.merge_at_the_desk(pick=0, into=1)
    state.book(pick=1)
    state.merge_at_the_desk(pick=1, into=1)
    state.register(born=1950, spelling="plain")
    state.merge_at_the_desk(pick=0, into=1)
    visit = session.exec(select(m.Appointment)).one()
    assert visit.patient_id == state._patients()[-1].id
    state.teardown()


def test_found_a_visit_moved_by_a_merge_then_by_a_merge_of_a_chart_its_uid_shares(gk, sr, session, chartroll):
    """A visit's chart merged into a patient, whose uid a second chart then
    takes too, and that patient's first chart merged on into a third: the
    desk's second merge moves the visit to the third, not refused."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.book(pick=0)
    state.register(born=1950, spelling="plain")
    state.merge_at_the_desk(pick=0, into=1)
    state.register_with_a_uid_already_held(pick=0)
    state.register(born=1950, spelling="plain")
    state.merge_at_the_desk(pick=0, into=2)
    visit = session.exec(select(m.Appointment)).one()
    assert visit.patient_id == state._patients()[-1].id
    state.teardown()


class _Drawn:
    """The `data` of a rule, drawing `kind` whatever it is asked for."""

    def __init__(self, kind):
        self.kind = kind

    def draw(self, strategy):
        return self.kind


def test_found_an_older_patients_section_restored_over_a_merge(gk, sr, session, chartroll):
    """The "patients" section exported before a desk merge, restored after it:
    the merged chart stays merged, and the survivor keeps the prescription the
    merge moved to it when the clinic's own export comes back."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.register(born=1950, spelling="plain")
    state.export(kind="patients")
    state.prescribe(pick=0, items=1)
    state.merge_at_the_desk(pick=0, into=1)
    state.restore_an_older_export(data=_Drawn("patients"))
    state.restore_a_fresh_export(kind="json", spelling=None)
    state.teardown()


def test_found_an_older_visit_back_on_a_uid_whose_last_chart_was_merged_into_another_of_its_charts(gk, sr, session,
                                                                                                  chartroll):
    """A visit exported, its chart deleted, its uid on three more charts, the
    last merged at the desk into the first: the older "appointments" section
    brings the visit back on a chart of its uid still open, not a merged one."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.book(pick=0)
    state.export(kind="appointments")
    state.register_with_a_uid_already_held(pick=0)
    state.delete_a_patient_and_records(pick=0)
    state.register_with_a_uid_already_held(pick=0)
    state.register_with_a_uid_already_held(pick=0)
    state.merge_at_the_desk(pick=38, into=1)
    state.restore_an_older_export(data=_Drawn("appointments"))
    assert clinic_state(session)["on_merged"] == []
    state.teardown()


@pytest.mark.parametrize("deleted", [False, True], ids=["visit kept", "visit deleted since"])
def test_found_an_older_visit_of_a_chart_merged_into_another_chart_of_its_uid(gk, sr, session, chartroll, deleted):
    """One uid on three charts; a visit booked on the second, the "appointments"
    section exported, the second chart merged at the desk into the third (and
    the third's records deleted since, or not): the older section brings the
    visit back on the chart the merge moved it to, else on the uid's lowest
    open chart, never on the archived chart it was booked on."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.register_with_a_uid_already_held(pick=0)
    state.register_with_a_uid_already_held(pick=0)
    first, second, third = (p.id for p in state._patients())
    state.book(pick=1)
    state.export(kind="appointments")
    state.merge_at_the_desk(pick=1, into=1)
    if deleted:
        state.delete_a_patient_and_records(pick=1)
    state.restore_an_older_export(data=_Drawn("appointments"))
    session.expire_all()
    assert [a.patient_id for a in session.exec(select(m.Appointment))] == [first if deleted else third]
    state.restore_a_fresh_export(kind="appointments", spelling=None)
    state.teardown()


@pytest.mark.parametrize("kind", ["prescriptions", "invoices", "appointments"])
def test_found_a_section_of_its_own_after_an_older_export_undid_a_merge(gk, sr, session, chartroll, kind):
    """An export taken before a desk merge, restored after it, moves the records
    back to the merged chart: the clinic's own export of a section then comes
    back as it is, in a fresh session too."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.register(born=1950, spelling="plain")
    state.prescribe(pick=0, items=1)
    state.bill(pick=0, lines=1)
    state.book(pick=0)
    state.export(kind="json")
    state.merge_at_the_desk(pick=0, into=1)
    state.restore_an_older_export(data=_Drawn("json"))
    state.restore_a_fresh_export(kind=kind, spelling=None)
    session.close()
    state.restore_a_fresh_export(kind=kind, spelling=None)
    state.teardown()


def test_found_a_prescription_saved_by_a_tab_left_open_across_a_merge(gk, sr, session, chartroll):
    """A new line saved on the merged chart by a tab opened before the merge: the
    clinic's own "prescriptions" section leaves it where it is filed, as its own
    JSON and total exports do."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.register(born=1950, spelling="plain")
    state.save_a_chart_left_open_across_a_merge(pick=0, into=1)
    state.restore_a_fresh_export(kind="prescriptions", spelling=None)
    state.restore_a_fresh_export(kind="json", spelling=None)
    state.restore_a_fresh_export(kind="total", spelling=None)
    state.teardown()


@pytest.mark.parametrize("kind", ["prescriptions", "invoices", "appointments"])
def test_found_an_older_section_restored_over_a_merge_keeps_the_records_on_the_survivor(gk, sr, session, chartroll,
                                                                                        kind):
    """A section exported before a desk merge, restored after it (the patients
    not restored): the records the merge moved stay on the survivor's chart, not
    on the archived one their uid still names."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.register(born=1950, spelling="plain")
    state.prescribe(pick=0, items=1)
    state.bill(pick=0, lines=1)
    state.book(pick=0)
    state.export(kind=kind)
    state.merge_at_the_desk(pick=0, into=1)
    merged = state._patients(live=False)[0]
    assert merged.master_status == "merged"
    before = clinic_state(session)
    assert state._restore(kind, state.exports[kind][0]) is None
    assert clinic_state(session) == before
    for model in (m.Prescription, m.Invoice, m.Appointment):
        assert session.exec(select(model).where(model.patient_id == merged.id)).all() == []
    state.teardown()


@pytest.mark.parametrize("spelling, edited", [(None, False), (None, True), ("upper", False), ("braces", False)],
                         ids=["alike", "alike, the open chart edited since", "upper case", "braces"])
@pytest.mark.parametrize("kind", ["appointments", "prescriptions", "invoices"])
def test_found_an_older_section_back_on_a_uid_whose_lower_chart_was_merged_into_its_higher(gk, sr, session,
                                                                                           chartroll, kind, spelling,
                                                                                           edited):
    """A record exported, its uid then on two charts (the duplicate spelt
    alike or by another program), the lower joined at the desk into the
    higher (which the desk may edit since), and the record's own chart merged into the higher: the older
    section comes back, the record on the higher, the chart still open, not
    on the merged lower one the id order finds first (a move the save check
    refuses)."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    {"appointments": lambda: state.book(pick=0), "prescriptions": lambda: state.prescribe(pick=0, items=1),
     "invoices": lambda: state.bill(pick=0, lines=1)}[kind]()
    state.export(kind=kind)
    state.register(born=1950, spelling="plain")
    state.register_with_a_uid_already_held(pick=1)
    if spelling:
        duplicate = state._patients()[-1]
        duplicate.patient_uid = respelt(duplicate.patient_uid, spelling)
        session.add(duplicate)
        session.commit()
    higher = state._patients()[-1].id
    state.merge_at_the_desk(pick=1, into=1)  # the lower chart into the higher
    state.merge_at_the_desk(pick=0, into=1)  # the record's chart into the higher
    assert [p.id for p in state._patients()] == [higher]
    if edited:  # on PostgreSQL the edited row is written anew after the merged one
        kept = session.get(m.Patient, higher)
        kept.phone = state._mark("phone")
        session.add(kept)
        session.commit()
    before = clinic_state(session)
    assert state._restore(kind, state.exports[kind][0]) is None
    assert clinic_state(session) == before
    model = {"appointments": m.Appointment, "prescriptions": m.Prescription, "invoices": m.Invoice}[kind]
    assert [r.patient_id for r in session.exec(select(model))] == [higher]
    state.teardown()


def test_found_a_branch_row_without_an_id_over_a_uid_whose_lower_chart_was_merged_into_its_higher(gk, sr, session,
                                                                                                  chartroll):
    """One uid on two charts, the lower joined at the desk into the higher: a
    "patients" row naming that uid without an id (a new phone) is written
    on the higher, the chart still open, and the merged one stays as the
    merge left it."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.register_with_a_uid_already_held(pick=0)
    lower, higher = state._patients()
    state.merge_at_the_desk(pick=0, into=1)
    merged = clinic_state(session)["charts"]
    refused = state._restore("patients", {"section": "patients", "tables": {"patients": [
        {"name": higher.name, "patient_uid": higher.patient_uid, "phone": "0790000001",
         "created_at": "2024-03-01T09:00:00"}]}})
    assert refused is None, refused
    session.expire_all()
    assert (session.get(m.Patient, lower.id).phone, session.get(m.Patient, higher.id).phone) == (None, "0790000001")
    assert clinic_state(session)["charts"] == merged


def test_found_a_visit_moved_on_through_a_uid_whose_two_charts_were_merged_into_two_patients(gk, sr, session,
                                                                                            chartroll):
    """A visit's chart merged into one of the two charts of a uid, that chart
    merged on into a third patient, the uid's other chart merged back into the
    visit's own uid, and the third patient merged into a fourth: the desk's
    last merge moves the visit to the fourth, not refused."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="upper")
    state.book(pick=0)
    state.register(born=1950, spelling="upper")
    state.register_with_a_uid_already_held(pick=1)
    state.register(born=2019, spelling="upper")
    state.register(born=2019, spelling="upper")
    state.register_with_a_uid_already_held(pick=0)
    state.merge_at_the_desk(pick=0, into=2)
    state.merge_at_the_desk(pick=1, into=1)
    state.merge_at_the_desk(pick=0, into=3)
    state.merge_at_the_desk(pick=0, into=1)
    visit = session.exec(select(m.Appointment)).one()
    assert visit.patient_id == state._patients()[0].id == 5
    state.restore_a_fresh_export(kind="json", spelling=None)
    state.teardown()


@pytest.mark.parametrize("into, lands", [(1, "with its invoice"), (2, "on its uid's lowest open chart")],
                         ids=["into another chart of its uid", "into another patient"])
def test_found_an_older_payment_back_after_a_merge_moved_its_invoice(gk, sr, session, chartroll, into, lands):
    """One uid on three charts; an invoice and its payment on the second, the
    "payments" section exported, the second chart merged at the desk (the
    invoice moves, its payment stays) and the payment deleted since: the older
    section brings the payment back on the chart its invoice is on now where
    that chart holds the payment's uid (a merge into another chart of it),
    else on the uid's lowest open chart (the invoice went to another patient),
    never on a chart of the uid neither ever sat on while the invoice's holds it."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.register_with_a_uid_already_held(pick=0)
    state.register_with_a_uid_already_held(pick=0)
    state.register(born=1950, spelling="plain")
    first = state._patients()[0].id
    state.bill(pick=1, lines=1)
    state.pay(pick=0)
    state.export(kind="payments")
    state.merge_at_the_desk(pick=1, into=into)
    session.execute(delete(m.Payment))
    session.commit()
    state.restore_an_older_export(data=_Drawn("payments"))
    session.expire_all()
    invoice = session.exec(select(m.Invoice)).one()
    expected = invoice.patient_id if lands == "with its invoice" else first
    assert [p.patient_id for p in session.exec(select(m.Payment))] == [expected]
    state.restore_a_fresh_export(kind="payments", spelling=None)
    state.restore_a_fresh_export(kind="json", spelling=None)
    state.teardown()


@pytest.mark.parametrize("deleted", [False, True], ids=["visit kept", "visit deleted since"])
def test_found_an_older_visit_of_a_uid_whose_two_charts_were_merged_into_two_patients(gk, sr, session, chartroll,
                                                                                      deleted):
    """One uid on two charts, a visit booked on the first, the "appointments"
    section exported, the first chart merged at the desk into one patient and
    the second into another (the uid names no one survivor), the visit
    deleted since or not: the older section brings the visit back on the
    patient its own chart was merged into, never on the archived chart."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.register_with_a_uid_already_held(pick=0)
    state.register(born=1950, spelling="plain")
    state.register(born=1950, spelling="plain")
    into = state._patients()[2].id
    state.book(pick=0)
    state.export(kind="appointments")
    state.merge_at_the_desk(pick=0, into=2)
    state.merge_at_the_desk(pick=0, into=2)
    if deleted:
        session.execute(delete(m.Appointment))
        session.commit()
    state.restore_an_older_export(data=_Drawn("appointments"))
    session.expire_all()
    assert [a.patient_id for a in session.exec(select(m.Appointment))] == [into]
    state.restore_a_fresh_export(kind="appointments", spelling=None)
    state.teardown()


@pytest.mark.parametrize("kind", ["payments", "json", "total"])
def test_found_a_payment_taken_on_a_chart_since_merged_into_the_payers_survivor(gk, sr, session, chartroll, kind):
    """One uid on two charts; the chart of the first, with an invoice, merged
    at the desk into another patient, a payment of that invoice then taken
    there (under the invoice's uid), and that patient merged in turn into the
    uid's other chart: the payment stays on the archived chart it was taken
    on, whose survivor is the payer, when the clinic's own export comes back."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.register(born=1950, spelling="plain")
    state.register_with_a_uid_already_held(pick=1)
    state.bill(pick=1, lines=0)
    state.merge_at_the_desk(pick=1, into=2)
    state.pay(pick=0)
    state.merge_at_the_desk(pick=0, into=1)
    taken_on = session.exec(select(m.Payment)).one().patient_id
    state.restore_a_fresh_export(kind=kind, spelling=None)
    session.expire_all()
    assert [p.patient_id for p in session.exec(select(m.Payment))] == [taken_on]
    state.teardown()


def test_found_a_survivor_whose_uid_a_restore_respelt_is_still_the_one_merged_into(gk, sr, session, chartroll):
    """A chart with a prescription is merged at the desk into a second one;
    another program respells the patients' uids in the clinic's JSON export
    (upper case), which is restored; the prescriptions section is exported,
    the survivor's records deleted, and that section restored: the
    prescription comes back on the survivor's chart. (The survivor itself
    stays: the merge link names it, however its uid is spelt now.)"""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.prescribe(pick=0, items=0)
    state.register(born=1950, spelling="plain")
    state.merge_at_the_desk(pick=0, into=1)
    state.restore_a_fresh_export(kind="json", spelling="upper")
    state.export(kind="prescriptions")
    state.delete_a_patient_and_records(pick=0)
    state.restore_an_older_export(data=_Drawn("prescriptions"))
    assert [(r.patient_id, r.notes) for r in session.exec(select(m.Prescription))] == [(2, "rx-2")]
    state.teardown()


@pytest.mark.parametrize("kind", ["json", "total", "appointments"])
def test_found_a_visit_moved_off_a_merged_duplicate_the_desk_deleted_since(gk, sr, session, chartroll, kind):
    """A visit booked, its chart merged at the desk into another patient's (the
    visit moves there), the emptied duplicate deleted: the clinic's own export
    comes back with the visit on the survivor."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.book(pick=0)
    state.register(born=1950, spelling="plain")
    state.merge_at_the_desk(into=1, pick=0)
    state.the_desk_deletes_a_merged_duplicate(pick=0)
    state.restore_a_fresh_export(kind=kind, spelling=None)
    state.teardown()


def test_found_another_clinics_chart_of_our_patient_by_global_uid_merged_into_another(gk, sr, session, chartroll):
    """A patient's chart given a new global uid by the central index, a second
    patient registered; another clinic's "patients" section holds a chart
    under that global uid at an id free here, merged there into the second
    patient: our first patient stays one open chart, with no chart of theirs
    merged elsewhere."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.the_central_index_gives_a_chart_a_new_global_uid(pick=0)
    state.register(born=1950, spelling="plain")
    state.restore_another_clinics_merged_chart_of_our_patient(pick=0, named_by="global uid", into=1, at=3)
    state.teardown()


def test_found_the_desk_merging_after_another_clinics_section_refilled_a_freed_id(gk, sr, session, chartroll):
    """Two patients registered, the clinic's empty first total export restored
    over them (their ids now free), one patient registered twice; another
    clinic's "patients" section brings a merged chart of that patient, and
    their open chart there, at the freed ids: the desk then merges the
    duplicate into the first chart from a tab left open across the merge."""
    state = _bind(gk, sr, session)
    state.export(kind="total")
    state.export(kind="patients")
    state.register(born=1950, spelling="upper")
    state.register(born=1950, spelling="plain")
    state.restore_an_older_export(data=_Drawn("total"))
    state.register(born=1950, spelling="plain")
    state.register_with_a_uid_already_held(pick=39)
    state.restore_another_clinics_merged_chart_of_our_patient(at=2, into=21, named_by="upper", pick=0)
    state.save_a_chart_left_open_across_a_merge(into=27, pick=3)
    state.teardown()


@pytest.mark.parametrize("kind", ["appointments", "json", "total"])
def test_found_a_visit_under_a_global_uid_a_host_form_since_overwrote_with_another_patients_uid(gk, sr, session,
                                                                                               chartroll, kind):
    """Two patients; the first patient's chart given a global uid by the
    central index, a host program saves a visit on it under that global uid,
    then a host form puts the second patient's uid into the first chart's
    global uid: the clinic's own export leaves the visit on the first
    patient."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="upper")
    state.register(born=2019, spelling="upper")
    state.the_central_index_gives_a_chart_a_new_global_uid(pick=0)
    state.a_host_program_saves_a_record_under_a_charts_global_uid(pick=0, what="visit")
    state.a_host_form_puts_another_persons_uid_in_a_global_uid(pick=0, other=1)
    state.restore_a_fresh_export(kind=kind, spelling=None)
    state.teardown()


@pytest.mark.parametrize("empty", [None, ""], ids=["none", "empty text"])
@pytest.mark.parametrize("kind", ["json", "total", "prescriptions"])
def test_found_a_prescription_under_a_global_uid_a_host_form_since_saved_empty(gk, sr, session, chartroll, kind,
                                                                               empty):
    """A chart given a global uid by the central index, a host program saves a
    prescription on it under that global uid, then a host form saves the chart
    with its global uid empty: the clinic's own export leaves the prescription
    on the chart."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.the_central_index_gives_a_chart_a_new_global_uid(pick=0)
    state.a_host_program_saves_a_record_under_a_charts_global_uid(pick=0, what="prescription")
    state.a_host_form_saves_a_chart_with_its_global_uid_empty(empty=empty, pick=0)
    state.restore_a_fresh_export(kind=kind, spelling=None)
    state.teardown()


def test_found_a_payment_of_an_invoice_saved_under_a_uid_since_corrected_away(gk, sr, session, chartroll):
    """Two patients; a host form puts the second patient's uid into the first
    chart's global uid, an invoice is saved on the first chart under it, the
    form then saves the chart with its global uid empty: a payment of that
    invoice under the invoice's uid now names the second patient, and is
    refused with the clinic left as it was."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.register(born=1950, spelling="plain")
    state.a_host_form_puts_another_persons_uid_in_a_global_uid(other=1, pick=0)
    state.a_host_program_saves_a_record_under_a_charts_global_uid(pick=0, what="invoice")
    state.a_host_form_saves_a_chart_with_its_global_uid_empty(empty=None, pick=0)
    state.pay(pick=0)
    state.teardown()


def test_found_a_desk_merge_of_a_chart_holding_a_line_under_a_uid_it_no_longer_carries(gk, sr, session, chartroll):
    """Three patients; a host form puts the third patient's uid into the first
    chart's global uid, a prescription is saved on the first chart under it,
    then the form puts the second patient's uid there instead: the desk's
    merge of the first chart into the second would carry a line naming the
    third patient, and is refused whole with the clinic left as it was."""
    state = _bind(gk, sr, session)
    for _ in range(3):
        state.register(born=1950, spelling="plain")
    state.a_host_form_puts_another_persons_uid_in_a_global_uid(other=2, pick=0)
    state.a_host_program_saves_a_record_under_a_charts_global_uid(pick=0, what="prescription")
    state.a_host_form_puts_another_persons_uid_in_a_global_uid(other=1, pick=0)
    state.merge_at_the_desk(into=1, pick=0)
    state.teardown()



def test_found_the_desk_deleting_a_merged_duplicate_a_payment_still_names(gk, sr, session, chartroll):
    """A patient billed and their chart copied twice by a host program (global
    uid included); a payment taken, the chart merged into its copy and the
    emptied duplicate deleted: PostgreSQL's foreign key refuses while the
    payment names it, and the chart stays; SQLite lets it through."""
    state = _bind(gk, sr, session)
    state.register(born=1950, spelling="plain")
    state.bill(lines=0, pick=0)
    state.the_central_index_gives_a_chart_a_new_global_uid(pick=0)
    state.a_host_program_builds_a_new_persons_chart_from_another(pick=0)
    state.a_host_program_builds_a_new_persons_chart_from_another(pick=0)
    state.pay(pick=0)
    state.merge_at_the_desk(into=1, pick=0)
    state.the_desk_deletes_a_merged_duplicate(pick=0)
    state.restore_the_latest_export_onto_an_empty_database(kind="json")
    state.teardown()


def test_found_a_desk_merge_of_a_chart_holding_a_line_under_a_global_uid_only_its_copies_carry_now(
        gk, sr, session, chartroll):
    """One patient's chart copied field by field into three new people's
    charts (global uid included), an invoice saved under that global uid,
    then the central index gives the first chart a new one: the desk's merge
    of the first chart into another would carry a line naming the copies'
    people, and is refused whole with the clinic left as it was."""
    state = _bind(gk, sr, session)
    state.register(born=2019, spelling="upper")
    state.the_central_index_gives_a_chart_a_new_global_uid(pick=0)
    for _ in range(3):
        state.a_host_program_builds_a_new_persons_chart_from_another(pick=0)
    state.a_host_program_saves_a_record_under_a_charts_global_uid(pick=0, what="invoice")
    state.the_central_index_gives_a_chart_a_new_global_uid(pick=0)
    state.merge_at_the_desk(into=1, pick=0)
    state.teardown()


def test_another_servers_export_with_ids_traded_beside_the_desks_day_long_session(gk, sr, session, chartroll):
    """Each chart's files go with its person through traded ids, and the desk's
    one session of the day saves before, between and after the restores."""
    state = _bind(gk, sr, session)
    try:
        for _ in range(3):
            state.register(spelling="plain", born=1950)
        state.prescribe(pick=0, items=1)
        state.prescribe(pick=1, items=0)
        state.upload_a_file(pick=1)
        state.the_desk_opens_a_chart_and_saves(pick=0, again=False)
        for kind, pick, other in (("json", 0, 1), ("total", 1, 1), ("json", 0, 2)):
            state.restore_another_servers_export_with_ids_traded(kind=kind, pick=pick, other=other)
            state.every_file_sits_with_its_own_person_and_none_is_lost()
            state.the_desk_opens_a_chart_and_saves(pick=pick, again=True)
        # the clinic's own older export, restored after such a restore and an upload made since
        state.export(kind="json")
        state.restore_another_servers_export_with_ids_traded(kind="json", pick=2, other=1)
        state.upload_a_file(pick=2)
        assert state._restore("json", state.exports["json"][0]) is None
        state.every_file_sits_with_its_own_person_and_none_is_lost()
        state.the_desk_opens_a_chart_and_saves(pick=1, again=False)
    finally:
        state.teardown()


def test_host_scripts_writing_past_the_session_after_ids_traded(gk, sr, session, chartroll):
    """Another server's export trades two charts' ids; a lab import then writes
    in every form past the session, under each chart's own uid (saved) and under
    the uid of the person who left its id (refused), before and after a desk
    merge joins one such pair."""
    state = _bind(gk, sr, session)
    try:
        for spelling in ("plain", "braces", "plain"):
            state.register(spelling=spelling, born=1950)
        state.prescribe(pick=0, items=0)
        state.restore_another_servers_export_with_ids_traded(kind="json", pick=0, other=1)
        assert state.formerly
        for writer in SQL_WRITERS:
            for former, upper in ((True, False), (True, True), (False, False), (False, True)):
                state.a_host_script_writes_a_record_past_the_session(pick=0, writer=writer, former=former,
                                                                     upper=upper)
        state.merge_at_the_desk(pick=1, into=2)
        state.restore_another_servers_export_with_ids_traded(kind="total", pick=1, other=1)
        for writer in SQL_WRITERS:
            state.a_host_script_writes_a_record_past_the_session(pick=1, writer=writer, former=True, upper=False)
        state.every_file_sits_with_its_own_person_and_none_is_lost()
    finally:
        state.teardown()
