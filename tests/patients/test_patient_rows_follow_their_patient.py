"""A clinic's patients through generated histories of registrations, records
of every kind (family links both ways, change requests, duplicate
candidates, aliases, invoices with their payments, a treatment item's
inventory usage), merges (chains among them) and permanent deletions, on
SQLite and on PostgreSQL. After every step: no row names a patient or a
record that is gone; a merge moved every record a merge moves to its target
and left the others where they were; a deletion took the deleted patient's
records and nobody else's; an alias stays taken."""

from __future__ import annotations

import copy

import pytest
from fastapi import HTTPException
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test
from sqlmodel import select

import app.models as m

from ..stateful import shards

# model -> its patient columns; a merge moves the rows of MOVED to the target
PATIENT_COLUMNS = {
    m.Attachment: ("patient_id",), m.Appointment: ("patient_id",), m.ToothEntry: ("patient_id",),
    m.DiagnosisRecord: ("patient_id",), m.TreatmentPlanItem: ("patient_id",), m.Invoice: ("patient_id",),
    m.Payment: ("patient_id",), m.Prescription: ("patient_id",), m.Expense: ("related_patient_id",),
    m.WhatsAppMessageLog: ("patient_id",), m.PatientFileNumberLedger: ("patient_id",),
    m.PatientFileAlias: ("patient_id",), m.PatientChangeRequest: ("patient_id",),
    m.PatientDuplicateCandidate: ("left_patient_id", "right_patient_id"),
    m.PatientMergeRecord: ("source_patient_id", "target_patient_id"),
    m.PatientFamilyLink: ("left_patient_id", "right_patient_id"),
}
MOVED = (m.Attachment, m.Appointment, m.ToothEntry, m.DiagnosisRecord, m.TreatmentPlanItem, m.Invoice,
         m.Prescription, m.Expense, m.WhatsAppMessageLog, m.PatientFileAlias)
# an alias stays taken after its patient is gone, naming nobody
KEPT = (m.PatientFileAlias,)


class PatientLives(RuleBasedStateMachine):
    session = cr = cd = sr = None  # set by the test

    def __init__(self):
        super().__init__()
        s = self.session
        s.rollback()
        for table in reversed(m.Patient.metadata.sorted_tables):
            s.execute(table.delete())
        s.commit()
        s.expunge_all()
        self.serial = 0
        self.live = []        # ids of the patients held
        self.gone = set()     # ids of the patients deleted
        self.merged = set()   # ids of merged sources
        self.owner = {}       # (model, id) -> patient id, for the single-patient rows
        self.links = set()    # frozenset pairs of family links
        self.backup = None    # (total backup, the model when it was taken)

    def _next(self):
        self.serial += 1
        return self.serial

    def _pick(self, i, exclude=()):
        held = [p for p in self.live if p not in exclude]
        return held[i % len(held)] if held else None

    def _add(self, model, **fields):
        row = model(**fields)
        self.session.add(row)
        self.session.flush()
        return row

    @rule()
    def register(self):
        p = self._add(m.Patient, name=f"p{self._next()}")
        self.session.commit()
        self.live.append(p.id)

    @precondition(lambda self: self.live)
    @rule(i=st.integers(0, 30), j=st.integers(0, 30), both_ways=st.booleans(),
          request=st.sampled_from(["approved", "rejected", "pending"]))
    def give_records(self, i, j, both_ways, request):
        p = self._pick(i)
        q = self._pick(j, exclude=(p,))
        n = self._next()
        rows = [self._add(model, patient_id=p) for model in
                (m.Attachment, m.Appointment, m.ToothEntry, m.DiagnosisRecord, m.Prescription, m.WhatsAppMessageLog)]
        item = self._add(m.TreatmentPlanItem, patient_id=p, name="crown")
        self._add(m.TreatmentInventoryConsumption, treatment_plan_item_id=item.id)
        invoice = self._add(m.Invoice, patient_id=p)
        self._add(m.InvoiceItem, invoice_id=invoice.id, treatment_plan_item_id=item.id, qty=1, unit_price=10)
        payment = self._add(m.Payment, invoice_id=invoice.id, patient_id=p, amount=10, method="cash")
        self._add(m.PrescriptionItem, prescription_id=rows[4].id, drug_name="x")
        expense = self._add(m.Expense, related_patient_id=p, amount=3)
        alias = self._add(m.PatientFileAlias, patient_id=p, alias_file_no=5000 + n, alias_kind="legacy_local",
                          source_branch_code="LOCAL")
        change = self._add(m.PatientChangeRequest, request_uid=f"r{n}", patient_id=p, status=request)
        for row in (*rows, item, invoice, payment, expense, alias, change):
            self.owner[(type(row), row.id)] = p
        if q is not None:
            self._add(m.PatientFamilyLink, left_patient_id=p, right_patient_id=q)
            if both_ways:
                self._add(m.PatientFamilyLink, left_patient_id=q, right_patient_id=p)
            self.links.add(frozenset((p, q)))
            known = self.session.exec(select(m.PatientDuplicateCandidate).where(
                m.PatientDuplicateCandidate.left_patient_id == q,
                m.PatientDuplicateCandidate.right_patient_id == p)).first()
            if known is None:
                self._add(m.PatientDuplicateCandidate, left_patient_id=q, right_patient_id=p)
        self.session.commit()

    @precondition(lambda self: len(self.live) >= 2)
    @rule(i=st.integers(0, 30), j=st.integers(0, 30))
    def merge(self, i, j):
        source = self._pick(i)
        target = self._pick(j, exclude=(source,))
        pending = self.session.exec(select(m.PatientChangeRequest).where(
            m.PatientChangeRequest.patient_id.in_((source, target)),
            m.PatientChangeRequest.status == "pending")).first()
        try:
            self.cr.merge_patients(self.session, source_patient_id=source, target_patient_id=target,
                                   actor_user_id=None, reason="same person")
        except self.cr.PatientMasterConflict:
            self.session.rollback()
            assert source in self.merged or pending is not None
            return
        self.session.commit()
        assert source not in self.merged and pending is None
        self.merged.add(source)
        for key, owner in self.owner.items():
            if owner == source and key[0] in MOVED:
                self.owner[key] = target
        self.links = {frozenset(target if x == source else x for x in pair) for pair in self.links}
        self.links = {pair for pair in self.links if len(pair) == 2}

    @precondition(lambda self: self.live)
    @rule(i=st.integers(0, 30), all_requests_settled=st.booleans())
    def delete_for_good(self, i, all_requests_settled):
        p = self._pick(i)
        if all_requests_settled:
            for r in self.session.exec(select(m.PatientChangeRequest).where(m.PatientChangeRequest.patient_id == p)):
                r.status = "approved"
            self.session.commit()
        institutional = self.session.get(m.Patient, p).patient_uid is not None
        try:
            self.cd.hard_delete_patient(self.session, p)
        except HTTPException as refused:
            self.session.rollback()
            assert institutional and refused.status_code == 409
            return
        assert not institutional
        self.live.remove(p)
        self.gone.add(p)
        for key, owner in list(self.owner.items()):
            if owner == p:
                if key[0] in KEPT:
                    self.owner[key] = None
                else:
                    del self.owner[key]
        self.links = {pair for pair in self.links if p not in pair}

    def _model(self):
        return copy.deepcopy((self.live, self.gone, self.merged, self.owner, self.links))

    @rule()
    def take_a_backup(self):
        self.backup = (self.sr.build_total_backup_payload(self.session), self._model())
        self.session.commit()

    @precondition(lambda self: self.backup is not None)
    @rule()
    def restore_the_backup(self):
        payload, model = self.backup
        self.sr.restore_total_backup_payload(self.session, copy.deepcopy(payload))
        self.session.commit()
        self.live, self.gone, self.merged, self.owner, self.links = copy.deepcopy(model)
        self.gone -= set(self.live)

    @invariant()
    def every_row_names_a_held_patient(self):
        s = self.session
        s.expire_all()
        held = set(s.exec(select(m.Patient.id)).all())
        assert held == set(self.live)
        for model, columns in PATIENT_COLUMNS.items():
            for row in s.exec(select(model)):
                for column in columns:
                    value = getattr(row, column)
                    assert value is None or value in held, (model.__name__, row.id, column, value)

    @invariant()
    def every_record_on_its_patient(self):
        s = self.session
        found = {}
        for model in {key[0] for key in self.owner} | set(MOVED) | {m.Payment, m.PatientChangeRequest}:
            column = PATIENT_COLUMNS[model][0]
            for row in s.exec(select(model)):
                found[(model, row.id)] = getattr(row, column)
        assert {key: found.get(key, "missing") for key in self.owner} == self.owner
        # nothing but a merge's own aliases appears
        assert {key for key in found if key[0] is not m.PatientFileAlias} <= set(self.owner)
        links = {frozenset((f.left_patient_id, f.right_patient_id)) for f in s.exec(select(m.PatientFamilyLink))}
        assert links == self.links
        invoices = set(s.exec(select(m.Invoice.id)).all())
        assert {i.invoice_id for i in s.exec(select(m.InvoiceItem))} <= invoices
        assert {p.invoice_id for p in s.exec(select(m.Payment))} <= invoices
        items = set(s.exec(select(m.TreatmentPlanItem.id)).all())
        assert {u.treatment_plan_item_id for u in s.exec(select(m.TreatmentInventoryConsumption))} <= items
        prescriptions = set(s.exec(select(m.Prescription.id)).all())
        assert {i.prescription_id for i in s.exec(select(m.PrescriptionItem))} <= prescriptions


@pytest.fixture
def machine(session, role, storage_root):
    import app.services.chartdesk as cd
    import app.services.chartroll as cr
    import app.services.strongroom as sr

    role("MAIN", "HQ")
    PatientLives.session, PatientLives.cr, PatientLives.cd, PatientLives.sr = session, cr, cd, sr
    return PatientLives


@shards(4)
def test_patient_rows_follow_their_patient(machine, shard):
    run_state_machine_as_test(shard.seeded(machine), settings=shard.budget(ci=20, local=400, steps=25))


def test_a_backup_restored_after_a_deletion_and_a_merge(machine):
    state = machine()

    def step(name, **args):
        getattr(state, name)(**args)
        state.every_row_names_a_held_patient()
        state.every_record_on_its_patient()

    for _ in range(3):
        step("register")
    step("give_records", i=0, j=1, both_ways=True, request="approved")
    step("give_records", i=2, j=0, both_ways=False, request="rejected")
    step("take_a_backup")
    step("delete_for_good", i=2, all_requests_settled=False)
    step("merge", i=0, j=1)
    step("restore_the_backup")
    assert len(state.live) == 3 and state.owner
    step("merge", i=1, j=2)
    step("delete_for_good", i=0, all_requests_settled=True)
    state.teardown()


def test_found_payments_come_back_with_a_backup_taken_after_two_charts_were_merged_into_each_other(machine):
    """Found by the history above: the desk merges Sara's second chart into
    her first, then (the first being one more copy) her first into the
    second. Her invoice moves with the second merge, its payment stays on
    the first chart. A total backup taken then and restored at once must
    give back that payment: it is left out."""
    state = machine()

    def step(name, **args):
        getattr(state, name)(**args)
        state.every_row_names_a_held_patient()
        state.every_record_on_its_patient()

    step("register")
    step("register")
    step("give_records", i=0, j=0, both_ways=False, request="rejected")  # chart 1's, a payment with its invoice
    step("merge", i=1, j=0)  # chart 2 into chart 1
    step("merge", i=0, j=0)  # chart 1 into chart 2, merged into chart 1 already
    step("take_a_backup")
    step("restore_the_backup")
    state.teardown()
