"""Resolution, preparation, ownership and the owner write guard of money records."""

import re
from datetime import datetime
from types import SimpleNamespace

import pytest
from tests.parents import add_parents_first

from app.models import (DoctorPayrollAdjustment, DoctorPayrollPayment, Expense, Invoice, InvoiceItem, LabPayment,
                        Patient, Payment, User)

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def books(session):
    """Doctor 5, users 12 and 13; patient 1 (uid) and 2 (global uid only);
    invoice 10 of patient 1 without a global uid, invoice 11 without patient."""
    add_parents_first(session, [
        User(id=5, username="doc", full_name="  Dr Samy "),
        User(id=12, username="nour", full_name=""),
        User(id=13, username="omar", full_name="Omar"),
        Patient(id=1, patient_uid=" P-1 ", global_uid="G-1"),
        Patient(id=2, patient_uid="", global_uid="G-2"),
        Invoice(id=10, patient_id=1),
        Invoice(id=11, patient_id=None, patient_uid=" KEPT ", global_uid="INV-11"),
    ])
    session.commit()
    return session


def shape(relay, entity):
    return relay.fr._MODEL_SPECS[entity]


# entity, record, expected (patient uid, invoice uid or "new" for a fresh one, doctor ref, actor ref)
RESOLUTION = [
    ("invoice", lambda: Invoice(id=20, patient_id=2, global_uid="I-20"), ("G-2", "I-20", "", "")),
    ("invoice", lambda: Invoice(patient_id=0, patient_uid=" OWN "), ("OWN", "new", "", "")),
    ("invoice_item", lambda: InvoiceItem(invoice_id=10, doctor_user_id=5), ("P-1", "new", "B1:5", "")),
    ("invoice_item", lambda: InvoiceItem(invoice_id=99, patient_uid=" STORED "), ("STORED", "", "", "")),
    # the invoice has no patient: the payment's own uid, not the invoice's
    ("payment", lambda: Payment(invoice_id=11, received_by_user_id=13), ("", "INV-11", "", "B1:13")),
    ("payment", lambda: Payment(invoice_id=10, reversed_by_user_id=12), ("P-1", "new", "", "B1:12")),
    ("expense", lambda: Expense(related_patient_id=2, charged_to_doctor_id=5), ("G-2", "", "B1:5", "")),
    ("expense", lambda: Expense(related_patient_id=0, patient_uid="X"), ("X", "", "", "")),
    ("lab_payment", lambda: LabPayment(amount=5), ("", "", "", "")),
    ("doctor_payroll_adjustment", lambda: DoctorPayrollAdjustment(doctor_user_id=77, amount=1), ("", "", "B1:77", "")),
    ("doctor_payroll_payment", lambda: DoctorPayrollPayment(doctor_user_id=5, amount=1), ("", "", "B1:5", "")),
]


@pytest.mark.parametrize("entity, make, expected", RESOLUTION)
def test_resolution_table(relay, books, entity, make, expected):
    fr, s = relay.fr, shape(relay, entity)
    record = make()
    patient_uid = fr._resolve_patient_uid(books, record, s)
    invoice_uid = fr._resolve_invoice_uid(books, record, s)
    doctor = fr._doctor_snapshot(books, record, s, "B1")
    actor = fr._actor_snapshot(books, record, s, "B1")
    want_patient, want_invoice, want_doctor, want_actor = expected
    assert patient_uid == want_patient
    if want_invoice == "new":
        assert UUID4.match(invoice_uid)
        assert fr._invoice_for_instance(books, record, s).global_uid == invoice_uid
    else:
        assert invoice_uid == want_invoice
    assert (doctor[0], actor[0]) == (want_doctor, want_actor)


def test_the_patient_uid_is_written_into_the_record_and_its_invoice(relay, books):
    item = InvoiceItem(invoice_id=10)
    relay.fr._resolve_patient_uid(books, item, shape(relay, "invoice_item"))
    assert item.patient_uid == "P-1" and books.get(Invoice, 10).patient_uid == "P-1"


def test_snapshots(relay, books):
    fr = relay.fr
    assert fr._user_snapshot(books, 5, "B1") == ("B1:5", "Dr Samy")
    assert fr._user_snapshot(books, 404, "B1") == ("B1:404", "")
    assert fr._user_snapshot(books, 0, "B1") == ("", "")
    # no doctor in the shape: the stored pair, untrimmed
    pay = Payment(invoice_id=10, source_doctor_ref=" R ", source_doctor_name=None)
    assert fr._doctor_snapshot(books, pay, shape(relay, "payment"), "B1") == (" R ", "")
    # the session's acting user wins over the record's own actor
    fr.set_financial_actor_context(books, SimpleNamespace(id=5, full_name="", username="doc"))
    assert fr._actor_snapshot(books, Payment(received_by_user_id=13), shape(relay, "payment"), "B1") == ("B1:5", "doc")


@pytest.mark.parametrize("role", [{}, {"role_word": "STANDALONE", "branch_code": "B1"},
                                  {"role_word": "MAIN", "branch_code": "HQ", "selected": False}],
                         ids=["no-role", "standalone", "unselected"])
def test_standalone_server_prepares_legacy_records(relay, books, role):
    relay.role(**role)
    item = InvoiceItem(invoice_id=10, doctor_user_id=5)
    assert relay.fr.prepare_financial_record(books, item, actor=books.get(User, 12)) is item
    assert UUID4.match(item.global_uid)
    assert (item.owner_branch_code, item.origin_branch_code) == ("LEGACY", "LEGACY")
    assert (item.source_doctor_ref, item.source_doctor_name) == ("LEGACY:5", "Dr Samy")
    assert (item.source_actor_ref, item.source_actor_name) == ("LEGACY:12", "nour")
    assert item.patient_uid == "P-1"
    assert books.info["quorvel_v16_actor"] == {"id": 12, "name": "nour"}


@pytest.mark.parametrize("role_word", ["MAIN", "BRANCH"])
def test_multi_branch_preparation_keeps_what_is_set(relay, books, role_word):
    relay.role(role_word, "B1")
    inv = Invoice(patient_id=1, global_uid="  ", owner_branch_code=" ", origin_branch_code="")
    relay.fr.prepare_financial_record(books, inv)
    first = (inv.global_uid, inv.owner_branch_code, inv.origin_branch_code)
    assert UUID4.match(first[0]) and first[1:] == ("B1", "B1")
    relay.role(role_word, "B9")
    relay.fr.prepare_financial_record(books, inv)
    assert (inv.global_uid, inv.owner_branch_code, inv.origin_branch_code) == first
    other = Payment(invoice_id=10, owner_branch_code="B7")
    relay.fr.prepare_financial_record(books, other)
    assert (other.owner_branch_code, other.origin_branch_code) == ("B7", "B7")


def test_preparation_leaves_other_models_and_the_revision(relay, books):
    patient = books.get(Patient, 1)
    assert relay.fr.prepare_financial_record(books, patient, actor=books.get(User, 12)) is patient
    assert "quorvel_v16_actor" not in books.info and patient.owner_branch_code is None
    pay = Payment(invoice_id=10, revision=4)
    relay.fr.prepare_financial_record(books, pay)
    assert pay.revision == 4


@pytest.mark.parametrize("local, owner, origin, expected", [
    ("B1", "b2", None, {"owner_branch_code": "B2", "origin_branch_code": "B2", "is_foreign": True,
                        "read_only": True}),
    ("B1", "B1", "B2", {"owner_branch_code": "B1", "origin_branch_code": "B2", "is_foreign": False,
                        "read_only": False}),
    ("B1", None, None, {"owner_branch_code": "", "origin_branch_code": "", "is_foreign": False, "read_only": False}),
    ("", "B2", None, {"owner_branch_code": "B2", "origin_branch_code": "B2", "is_foreign": False,
                      "read_only": False}),
])
def test_ownership(relay, local, owner, origin, expected):
    relay.role("BRANCH", local)
    doc = relay.fr.financial_ownership_for_record(Payment(owner_branch_code=owner, origin_branch_code=origin))
    assert doc == expected and list(doc) == list(expected)


def test_owner_write_guard(relay):
    fr, foreign = relay.fr, Payment(owner_branch_code="B2")
    relay.role("BRANCH", "B1")
    fr.assert_local_financial_owner(foreign)  # not configured: the guard is off
    relay.flags(owner_write_guard_enabled=True)
    with pytest.raises(PermissionError, match="^cross_branch_financial_record_read_only$"):
        fr.assert_local_financial_owner(foreign)
    fr.assert_local_financial_owner(Payment(owner_branch_code=""))  # no owner: this server's own
    del fr._RUNTIME_FLAGS["owner_write_guard_enabled"]  # a missing entry counts as on
    with pytest.raises(PermissionError):
        fr.assert_local_financial_owner(foreign)
    relay.role("STANDALONE", "B1")
    fr.assert_local_financial_owner(foreign)
    relay.role("BRANCH", "B1")
    relay.contract.script("can_mutate_financial_record", True)
    fr.assert_local_financial_owner(foreign)
    assert relay.calls("can_mutate_financial_record")[-1] == {"local_branch": "B1", "owner_branch": "B2"}


def test_serialised_record(relay):
    relay.role("BRANCH", "B1")
    when = datetime(2026, 3, 1, 9, 30)
    doc = relay.fr.serialize_financial_record_with_ownership(
        Payment(id=3, amount=5.5, created_at=when, owner_branch_code="b2"))
    assert list(doc)[:3] == ["id", "invoice_id", "patient_id"]
    assert doc["created_at"] == "2026-03-01T09:30:00" and doc["owner_branch_code"] == "B2"
    assert list(doc)[-3:] == ["is_foreign", "read_only", "sync_state"] and doc["sync_state"] == "synced_read_only"
    assert relay.fr.serialize_financial_record_with_ownership(object()) == {
        "owner_branch_code": "", "origin_branch_code": "", "is_foreign": False, "read_only": False,
        "sync_state": "local_owner"}


def test_tombstone_reversal_and_expense_relevance(relay, books):
    fr, s = relay.fr, shape(relay, "payment")
    assert fr._tombstoned(Payment(), s, "delete") and not fr._tombstoned(Payment(), s, "update")
    assert fr._tombstoned(Payment(voided_at=datetime(2026, 1, 1)), s, "update")
    assert fr._is_reversal(Payment(is_reversed=True)) and fr._is_reversal(Payment(is_reversal=True))
    assert not fr._is_reversal(Payment()) and not fr._is_reversal(object())
    e = Expense(amount=1, note="a", related_treatment_plan_item_id=1)
    books.add(e)
    books.commit()
    assert fr._expense_financial_change(e, "insert") and fr._expense_financial_change(e, "delete")
    e.related_treatment_plan_item_id = 2
    assert not fr._expense_financial_change(e, "update")
    e.note = "b"
    assert fr._expense_financial_change(e, "update")
    assert fr._expense_financial_change(object(), "update")  # not inspectable: relevant
