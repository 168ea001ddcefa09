"""Preparation, patient and doctor of clinical records, lab-case tests,
ownership, the owner write guard and record documents."""

import inspect
import re
from datetime import datetime
from types import SimpleNamespace

import pytest

from app.models import (Appointment, DiagnosisRecord, Expense, Patient, Prescription, PrescriptionAftercareItem,
                        PrescriptionItem, ToothEntry, TreatmentPlanItem, User)

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def people(session):
    """Doctor 5 and actor 12, patients 1 (uid) and 2 (global uid only), plan
    item 30 and prescription 40 of patient 2."""
    session.add_all([
        User(id=5, username="doc", full_name="  Dr Samy "),
        User(id=12, username="nour", full_name=""),
        Patient(id=1, patient_uid=" P-UID-1 ", global_uid="G-1"),
        Patient(id=2, patient_uid="", global_uid="G-2"),
        TreatmentPlanItem(id=30, patient_id=2),
        Prescription(id=40, patient_id=2),
    ])
    session.commit()
    return SimpleNamespace(doctor=session.get(User, 5), actor=session.get(User, 12))


def test_signatures(relay):
    cr = relay.cr
    expected = {
        "prepare_clinical_record": "(session, instance, *, actor=None, doctor=None)",
        "ownership_for_record": "(record)",
        "assert_local_record_owner": "(record, *, explicit_transfer=False)",
        "serialize_record_with_ownership": "(record)",
        "_patient_for_instance": "(session, instance, spec)",
        "_resolve_patient_uid": "(session, instance, spec)",
        "_doctor_snapshot": "(session, instance, branch_code)",
        "_is_lab_case": "(instance)",
        "_lab_sync_relevant_change": "(instance, operation)",
    }
    assert {name: str(inspect.signature(getattr(cr, name))) for name in expected} == expected


def test_models_that_are_not_captured_are_returned_untouched(relay, session, people):
    patient = session.get(Patient, 1)
    assert relay.cr.prepare_clinical_record(session, patient, actor=people.actor) is patient
    assert "quorvel_v15_actor" not in session.info
    assert patient.owner_branch_code is None and patient.global_uid == "G-1"


@pytest.mark.parametrize("role", [{}, {"role_word": "STANDALONE", "branch_code": "B1"},
                                  {"role_word": "MAIN", "branch_code": "HQ", "selected": False}],
                         ids=["no-role", "standalone", "unselected"])
def test_standalone_server_stamps_legacy(relay, session, people, role):
    relay.role(**role)
    a = Appointment(patient_id=1, doctor_user_id=5)
    assert relay.cr.prepare_clinical_record(session, a, actor=people.actor) is a
    assert UUID4.match(a.global_uid)
    assert (a.owner_branch_code, a.origin_branch_code) == ("LEGACY", "LEGACY")
    assert (a.source_actor_ref, a.source_actor_name) == ("LEGACY:12", "nour")
    assert (a.source_doctor_ref, a.source_doctor_name) == ("LEGACY:5", "Dr Samy")
    assert a.patient_uid == "P-UID-1"
    assert session.info["quorvel_v15_actor"] == {"id": 12, "name": "nour"}


def test_standalone_server_keeps_an_existing_owner(relay, session, people):
    relay.role("STANDALONE", "B1")
    a = Appointment(owner_branch_code=" b2 ", doctor_user_id=5)
    relay.cr.prepare_clinical_record(session, a, actor=people.actor)
    # the stored owner is kept as it is; references carry its normal form
    assert (a.owner_branch_code, a.origin_branch_code) == (" b2 ", " b2 ")
    assert (a.source_actor_ref, a.source_doctor_ref) == ("B2:12", "B2:5")


@pytest.mark.parametrize("role_word", ["MAIN", "BRANCH"])
def test_multi_branch_server_stamps_its_own_code(relay, session, people, role_word):
    relay.role(role_word, "cairo-1")
    item = TreatmentPlanItem(patient_id=2, doctor_user_id=5, owner_branch_code="   ", global_uid=" ",
                             origin_branch_code="")
    relay.cr.prepare_clinical_record(session, item, actor=people.actor, doctor=people.actor)
    assert UUID4.match(item.global_uid)
    assert (item.owner_branch_code, item.origin_branch_code) == ("CAIRO-1", "CAIRO-1")
    assert (item.source_actor_ref, item.source_doctor_ref, item.source_doctor_name) == (
        "CAIRO-1:12", "CAIRO-1:12", "nour")
    assert item.patient_uid == "G-2"


def test_preparing_again_keeps_identity_and_rewrites_references(relay, session, people):
    relay.role("BRANCH", "B1")
    a = Appointment(patient_id=1, origin_branch_code="OLD")
    relay.cr.prepare_clinical_record(session, a, actor=people.actor)
    uid = a.global_uid
    assert (a.owner_branch_code, a.origin_branch_code) == ("B1", "OLD")
    relay.role("MAIN", "HQ")
    relay.cr.prepare_clinical_record(session, a, actor=people.doctor)
    assert (a.global_uid, a.owner_branch_code, a.origin_branch_code) == (uid, "B1", "OLD")
    assert (a.source_actor_ref, a.source_actor_name) == ("HQ:5", "Dr Samy")


@pytest.mark.parametrize("doctor_user_id", [0, None, 999])
def test_doctor_references_stay_without_a_doctor(relay, session, people, doctor_user_id):
    a = Appointment(doctor_user_id=doctor_user_id, source_doctor_ref="X:1", source_doctor_name="kept")
    relay.cr.prepare_clinical_record(session, a)
    assert (a.source_doctor_ref, a.source_doctor_name) == ("X:1", "kept")
    assert a.source_actor_ref is None and "quorvel_v15_actor" not in session.info


def test_actor_of_a_model_without_references_only_sets_the_context(relay, session, people):
    entry = ToothEntry(patient_id=1)
    relay.cr.prepare_clinical_record(session, entry, actor=people.doctor)
    assert session.info["quorvel_v15_actor"] == {"id": 5, "name": "Dr Samy"}
    assert (entry.owner_branch_code, entry.patient_uid) == ("LEGACY", "P-UID-1")


def test_expense_that_is_no_lab_case_is_stamped(relay, session, people):
    expense = Expense(amount=10.0)
    relay.cr.prepare_clinical_record(session, expense)
    assert UUID4.match(expense.global_uid) and expense.owner_branch_code == "LEGACY"
    assert relay.cr._is_lab_case(expense) is False


@pytest.mark.parametrize("entity, record, expected_patient, uid", [
    ("appointment", lambda: Appointment(patient_id=1), 1, "P-UID-1"),
    ("appointment", lambda: Appointment(patient_id=77, patient_uid=" own "), None, "own"),
    ("diagnosis_record", lambda: DiagnosisRecord(patient_id=2), 2, "G-2"),
    ("prescription", lambda: Prescription(patient_id="2"), 2, "G-2"),
    ("prescription_item", lambda: PrescriptionItem(prescription_id=40), 2, "G-2"),
    ("prescription_aftercare_item", lambda: PrescriptionAftercareItem(prescription_id=40), 2, "G-2"),
    ("prescription_item", lambda: PrescriptionItem(prescription_id=41, patient_uid="  mine "), None, "mine"),
    ("lab_case_status", lambda: Expense(related_patient_id=1, related_treatment_plan_item_id=30), 1, "P-UID-1"),
    ("lab_case_status", lambda: Expense(related_patient_id=0, related_treatment_plan_item_id=30), 2, "G-2"),
    ("lab_case_status", lambda: Expense(related_treatment_plan_item_id=31), None, ""),
], ids=["appointment", "missing-patient", "diagnosis", "text-id", "item", "aftercare", "missing-prescription",
        "lab-patient", "lab-via-item", "lab-missing-item"])
def test_patient_of_a_record(relay, session, people, entity, record, expected_patient, uid):
    entity_spec = relay.cr._MODEL_SPECS[entity]
    found = relay.cr._patient_for_instance(session, record(), entity_spec)
    assert (found.id if found is not None else None) == expected_patient
    instance = record()
    before = instance.patient_uid
    assert relay.cr._resolve_patient_uid(session, instance, entity_spec) == uid
    # written only when a patient with a uid was found
    assert instance.patient_uid == (uid if expected_patient else before)


def test_patient_path_details(relay, session, people):
    cr = relay.cr
    # the parent is always looked up as a prescription; no parent field means no patient
    assert cr._patient_for_instance(session, SimpleNamespace(prescription_id=40), {"parent_field": "prescription_id"}).id == 2
    assert cr._patient_for_instance(session, SimpleNamespace(prescription_id=40), {}) is None
    # only an expense falls back to its treatment item
    assert cr._patient_for_instance(session, SimpleNamespace(related_patient_id=0, related_treatment_plan_item_id=30),
                                    {"patient_field": "related_patient_id"}) is None
    assert cr._resolve_patient_uid(session, SimpleNamespace(), {}) == ""
    with pytest.raises(ValueError):
        cr._patient_for_instance(session, SimpleNamespace(patient_id="x"), {"patient_field": "patient_id"})


def test_doctor_snapshot(relay, session, people):
    cr = relay.cr
    stored = SimpleNamespace(doctor_user_id=0, source_doctor_ref=" X:1 ", source_doctor_name=None)
    assert cr._doctor_snapshot(session, stored, "HQ") == (" X:1 ", "")
    assert cr._doctor_snapshot(session, SimpleNamespace(), "HQ") == ("", "")
    assert cr._doctor_snapshot(session, Appointment(doctor_user_id=5), "HQ") == ("HQ:5", "Dr Samy")
    assert cr._doctor_snapshot(session, Appointment(doctor_user_id="404"), "HQ") == ("HQ:404", "")


@pytest.mark.parametrize("record, expected", [
    (Appointment(), True),
    (SimpleNamespace(), True),
    (Expense(lab_id=0, related_patient_id=3), False),
    (Expense(lab_id=2), False),
    (Expense(lab_id=2, patient_uid="   "), False),
    (Expense(lab_id=2, related_patient_id=3), True),
    (Expense(lab_id=2, related_treatment_plan_item_id=9), True),
    (Expense(lab_id="2", patient_uid=" P "), True),
], ids=["appointment", "other", "no-lab", "lab-only", "blank-uid", "patient", "item", "uid"])
def test_is_lab_case(relay, record, expected):
    assert relay.cr._is_lab_case(record) is expected


def test_lab_sync_relevant_change(relay, session):
    cr = relay.cr
    expense = Expense(amount=5.0, lab_id=1, note="a")
    for operation in ("insert", "delete", "UPDATE", None):
        assert cr._lab_sync_relevant_change(expense, operation) is True
    session.add(expense)
    session.commit()
    assert cr._lab_sync_relevant_change(expense, "update") is False
    expense.note = "b"
    expense.amount = 6.0
    assert cr._lab_sync_relevant_change(expense, "update") is False
    expense.voided_at = datetime(2024, 1, 1)
    assert cr._lab_sync_relevant_change(expense, "update") is True
    session.commit()
    expense.patient_uid = "P"
    assert cr._lab_sync_relevant_change(expense, "update") is True
    # not inspectable: not relevant
    assert cr._lab_sync_relevant_change(SimpleNamespace(lab_id=1), "update") is False


def test_ownership_for_record_asks_the_contract(relay):
    relay.role("BRANCH", " b1 ")
    answer = {"owner_branch_code": "X", "origin_branch_code": "Y", "read_only": True, "is_foreign": True}
    relay.contract.script("ownership_metadata", answer)
    assert relay.cr.ownership_for_record(Appointment(owner_branch_code=" hq ", origin_branch_code=None)) is answer
    assert relay.cr.ownership_for_record(SimpleNamespace()) is answer
    assert relay.calls("ownership_metadata") == [
        {"local_branch": "B1", "owner_branch": " hq ", "origin_branch": None},
        {"local_branch": "B1", "owner_branch": "", "origin_branch": ""},
    ]


@pytest.mark.parametrize("role, owner, foreign", [
    (("BRANCH", "B1"), "B1", False),
    (("BRANCH", "B1"), "HQ", True),
    (("BRANCH", "B1"), "LEGACY", False),
    (("STANDALONE", ""), "HQ", False),
])
def test_ownership_from_the_stand_in_contract(relay, role, owner, foreign):
    relay.role(*role)
    doc = relay.cr.ownership_for_record(Appointment(owner_branch_code=owner))
    assert doc["is_foreign"] is foreign and doc["read_only"] is foreign
    assert doc["owner_branch_code"] == owner


def test_write_guard_is_off_until_configured_or_off_by_flag(relay):
    relay.role("BRANCH", "B1")
    relay.contract.script("can_mutate_record", False)
    foreign = Appointment(owner_branch_code="HQ")
    relay.guard(False)
    relay.cr.assert_local_record_owner(foreign)
    relay.guard(0)
    relay.cr.assert_local_record_owner(foreign)
    assert relay.calls("can_mutate_record") == []


@pytest.mark.parametrize("role", [("STANDALONE", "B1"), ("MAIN", "HQ", False)], ids=["standalone", "unselected"])
def test_write_guard_passes_on_a_server_that_is_not_multi_branch(relay, role):
    relay.role(*role)
    relay.guard()
    relay.contract.script("can_mutate_record", False)
    relay.cr.assert_local_record_owner(Appointment(owner_branch_code="OTHER"))
    relay.fail_role()
    relay.cr.assert_local_record_owner(Appointment(owner_branch_code="OTHER"))
    assert relay.calls("can_mutate_record") == []


def test_write_guard_follows_the_contract(relay, monkeypatch):
    relay.role("BRANCH", "b1")
    relay.guard()
    answers = iter([1, "", None, False])
    relay.contract.script("can_mutate_record", lambda **kw: next(answers))
    record = Appointment(owner_branch_code="  HQ ")
    assert relay.cr.assert_local_record_owner(record, explicit_transfer="yes") is None
    for _ in range(2):
        with pytest.raises(PermissionError) as caught:
            relay.cr.assert_local_record_owner(record)
        assert str(caught.value) == "cross_branch_record_read_only"
    assert relay.calls("can_mutate_record") == [
        {"local_branch": "B1", "owner_branch": "HQ", "explicit_transfer": "yes"},
        {"local_branch": "B1", "owner_branch": "HQ", "explicit_transfer": False},
        {"local_branch": "B1", "owner_branch": "HQ", "explicit_transfer": False},
    ]
    assert record.owner_branch_code == "  HQ "
    # a missing flag entry counts as on
    monkeypatch.delitem(relay.cr._RUNTIME_FLAGS, "owner_write_guard_enabled")
    with pytest.raises(PermissionError):
        relay.cr.assert_local_record_owner(SimpleNamespace(owner_branch_code=None))
    assert relay.calls("can_mutate_record")[-1]["owner_branch"] == ""


def test_write_guard_with_the_stand_in_contract(relay):
    relay.role("MAIN", "HQ")
    relay.guard()
    relay.cr.assert_local_record_owner(Appointment(owner_branch_code="hq"))
    relay.cr.assert_local_record_owner(Appointment(owner_branch_code=None))
    relay.cr.assert_local_record_owner(Appointment(owner_branch_code="B7"), explicit_transfer=True)
    with pytest.raises(PermissionError, match="^cross_branch_record_read_only$"):
        relay.cr.assert_local_record_owner(Appointment(owner_branch_code="B7"))


def test_record_document(relay):
    relay.role("BRANCH", "B1")
    a = Appointment(id=9, patient_id=1, start_at=datetime(2024, 3, 4, 10, 0, 0, 5), owner_branch_code="hq",
                    origin_branch_code="b1")
    doc = relay.cr.serialize_record_with_ownership(a)
    columns = list(Appointment.__table__.columns.keys())
    assert list(doc)[:len(columns)] == columns
    assert doc["start_at"] == "2024-03-04T10:00:00.000005" and doc["id"] == 9
    # ownership entries replace the columns of the same key
    assert (doc["owner_branch_code"], doc["origin_branch_code"]) == ("HQ", "B1")
    assert (doc["is_foreign"], doc["read_only"], doc["sync_state"]) == (True, True, "synced_read_only")
    relay.contract.script("ownership_metadata", {"owner_branch_code": "B1", "is_foreign": 0})
    assert relay.cr.serialize_record_with_ownership(a)["sync_state"] == "local_owner"


def test_record_document_without_a_table(relay):
    relay.contract.script("ownership_metadata", {"owner_branch_code": "", "is_foreign": "yes"})
    assert relay.cr.serialize_record_with_ownership(SimpleNamespace(x=1)) == {
        "owner_branch_code": "", "is_foreign": "yes", "sync_state": "synced_read_only"}


def test_prepared_record_is_written_by_the_callers_flush(relay, session, people):
    relay.role("MAIN", "HQ")
    a = relay.cr.prepare_clinical_record(session, Appointment(patient_id=1, doctor_user_id=5), actor=people.actor)
    assert a not in session
    session.add(a)
    session.commit()
    session.expire_all()
    stored = session.get(Appointment, a.id)
    assert (stored.owner_branch_code, stored.patient_uid, stored.source_doctor_ref) == ("HQ", "P-UID-1", "HQ:5")
    assert relay.cr.serialize_record_with_ownership(stored)["sync_state"] == "local_owner"
