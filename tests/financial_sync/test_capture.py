"""Capture of money changes: outbox events, their ledger twins, revisions,
refusals and the session marks."""

import hashlib
import json
import logging
import re
import threading
from datetime import datetime

import pytest
from sqlmodel import Session, select

from app.models import (Appointment, DoctorPayrollPayment, Expense, FinancialLedgerEntry, Invoice, InvoiceItem,
                        LabPayment, Patient, Payment, SyncOutbox, User)

from ..lockwaits import wait_for_waiter
from ..statements import sent_statements
from tests.parents import add_parents_first

PAYLOAD_KEYS = ["entity_type", "operation", "global_uid", "patient_uid", "invoice_uid", "owner_branch_code",
                "origin_branch_code", "revision", "occurred_at_utc", "source_record_id", "source_doctor_ref",
                "source_doctor_name", "source_actor_ref", "source_actor_name", "amount", "record"]


@pytest.fixture
def books(session):
    add_parents_first(session, [User(id=5, username="doc", full_name="Dr Samy"), Patient(id=1, patient_uid="P-1"),
                     Patient(id=2, patient_uid="")])
    session.commit()
    return session


def outbox(session):
    return list(session.exec(select(SyncOutbox).order_by(SyncOutbox.sequence_no)).all())


def ledger(session):
    return {e.event_uid: e for e in session.exec(select(FinancialLedgerEntry)).all()}


def payload(row):
    return json.loads(row.payload)


def test_an_invoice_with_an_item_and_a_payment(capturing, books):
    inv = Invoice(patient_id=1, status="Open")
    books.add(inv)
    books.flush()
    books.add_all([InvoiceItem(invoice_id=inv.id, doctor_user_id=5, qty=2, unit_price=75.5),
                   Payment(invoice_id=inv.id, amount=100.0, received_by_user_id=5)])
    books.commit()
    rows = outbox(books)
    assert [r.entity for r in rows] == ["financial_invoice", "financial_invoice_item", "financial_payment"]
    assert [r.sequence_no for r in rows] == [rows[0].sequence_no + i for i in range(3)]
    entries = ledger(books)
    for row in rows:
        entry = entries[row.event_uid]
        assert re.fullmatch(r"v16-[0-9a-f]{32}", row.event_uid)
        assert (row.status, row.schema_version, row.base_revision, row.branch_code) == ("pending", 4, 0, "B1")
        assert row.payload_hash == hashlib.sha256(row.payload.encode()).hexdigest()
        assert (entry.payload_hash, entry.payload_json) == (row.payload_hash, row.payload)
        doc = payload(row)
        assert list(doc) == sorted(PAYLOAD_KEYS)  # canonical text: sorted keys
        assert doc["revision"] == 1 and doc["patient_uid"] == "P-1" == entry.patient_uid
        assert doc["invoice_uid"] == books.get(Invoice, inv.id).global_uid == entry.invoice_uid
        assert isinstance(entry.occurred_at_utc, datetime)
        assert doc["occurred_at_utc"] == entry.occurred_at_utc.isoformat()
        assert entry.operation == doc["operation"] == "insert" and row.event_type == doc["entity_type"] + ".insert.v16"
    item, pay = (payload(r) for r in rows[1:])
    assert (item["amount"], pay["amount"]) == (151.0, 100.0)
    assert (item["source_doctor_ref"], item["source_doctor_name"]) == ("B1:5", "Dr Samy")
    assert (pay["source_actor_ref"], pay["source_record_id"]) == ("B1:5", None)
    assert len(item["record"]) == 19 and item["record"]["unit_price"] == 75.5
    assert capturing.calls("financial_payload_hash") == []
    stored = books.get(InvoiceItem, item["record"]["id"] or 1)
    assert (stored.owner_branch_code, stored.revision, stored.source_doctor_ref) == ("B1", 1, "B1:5")


def test_the_main_server_marks_its_rows_hub(capturing, books):
    capturing.role("MAIN", "HQ")
    books.add(LabPayment(amount=40))
    books.commit()
    (row,) = outbox(books)
    doc = payload(row)
    assert row.status == "hub" and (doc["patient_uid"], doc["invoice_uid"], doc["amount"]) == ("", "", 40.0)


@pytest.mark.parametrize("quiet", [
    {"flags": {"financial_sync_enabled": False}},
    {"info": "quorvel_v16_capture_suppressed"},
    {"info": "quorvel_sync_v16_apply"},
    {"info": "quorvel_sync_legacy_apply"},
    {"role": ("STANDALONE", "B1")},
    {"role": ("MAIN", "HQ", False)},
])
def test_quiet_sessions_and_servers_capture_nothing(capturing, books, quiet):
    capturing.flags(**quiet.get("flags", {}))
    if "role" in quiet:
        capturing.role(*quiet["role"])
    if "info" in quiet:
        books.info[quiet["info"]] = 1
    books.add_all([LabPayment(amount=1), Invoice(patient_id=1)])
    books.commit()
    assert outbox(books) == [] and ledger(books) == {}


def test_a_false_mark_does_not_quiet(capturing, books):
    books.info["quorvel_sync_v16_apply"] = 0
    books.add(LabPayment(amount=1))
    books.commit()
    assert len(outbox(books)) == 1


@pytest.mark.parametrize("record, error", [
    (lambda: Payment(amount=5), (ValueError, "v16_missing_patient_uid:payment")),
    (lambda: Invoice(patient_id=2), (ValueError, "v16_missing_patient_uid:invoice")),
    (lambda: Payment(amount=5, patient_uid="P-1", owner_branch_code="b2"),
     (PermissionError, "v16_foreign_financial_mutation_blocked:payment")),
    (lambda: LabPayment(amount=5, owner_branch_code="LEGACY"),
     (PermissionError, "v16_foreign_financial_mutation_blocked:lab_payment")),
])
def test_refused_changes_fail_the_flush(capturing, books, record, error):
    capturing.fr.set_financial_actor_context(books, books.get(User, 5))
    refused = record()
    books.add(refused)
    with pytest.raises(error[0], match=f"^{error[1]}$"):
        books.flush()
    assert refused.global_uid  # given before the owner guard and the patient test
    books.rollback()
    assert not {"quorvel_v16_capture_seen", "quorvel_v16_actor", "quorvel_live_outbox_sequence_state"} & set(books.info)
    assert books.exec(select(Payment)).all() == [] and outbox(books) == []


def test_each_capture_reads_the_invoice_once(capturing, books, engine):
    # invoices the session does not hold: every capture reads its own
    with Session(engine) as other:
        invoices = [Invoice(patient_uid="P-9") for _ in range(3)]
        other.add_all(invoices)
        other.commit()
        ids, uids = [i.id for i in invoices], [i.global_uid for i in invoices]
    books.add_all([Payment(invoice_id=i, amount=5.0, patient_uid=" P-9 ") for i in ids])
    with sent_statements(engine) as sent:
        books.commit()
    # one read per capture, and no other: the money bound is the database's
    reads = [s for s in sent if re.search(r"\bFROM invoice\b", s)]
    assert sum(not re.search(r"\bIN\b", s) for s in reads) == 3 and len(reads) == 3
    docs = [payload(r) for r in outbox(books)][len(uids):]  # after the invoices' own entries
    assert [(d["patient_uid"], d["invoice_uid"]) for d in docs] == [("P-9", uid) for uid in uids]


def test_updates_number_revisions_and_name_operations(capturing, books):
    inv = Invoice(patient_id=1)
    books.add(inv)
    books.commit()
    inv.notes = "changed"
    books.commit()
    inv.notes, inv.revision = "again", 10  # the writer's own revision stays
    books.commit()
    pay = Payment(invoice_id=inv.id, amount=50.0)
    back = Payment(invoice_id=inv.id, amount=-50.0, is_reversal=True)
    books.add_all([pay, back])
    books.commit()
    inv.voided_at = datetime(2026, 2, 1)
    books.commit()
    books.delete(pay)
    books.commit()
    rows = [(payload(r)["entity_type"], r.operation, payload(r)["revision"], r.base_revision) for r in outbox(books)]
    assert rows == [("invoice", "insert", 1, 0), ("invoice", "update", 2, 1), ("invoice", "update", 10, 9),
                    ("payment", "insert", 1, 0), ("payment", "reversal", 1, 0), ("invoice", "void", 11, 10),
                    ("payment", "void", 2, 1)]
    assert books.get(Invoice, inv.id).updated_at is not None


def test_expense_changes_that_matter(capturing, books):
    e = Expense(amount=10, note="a", category="rent")
    books.add(e)
    books.commit()
    e.related_treatment_plan_item_id = 7
    books.commit()
    e.note = "b"
    books.commit()
    books.delete(e)
    books.commit()
    assert [r.operation for r in outbox(books)] == ["insert", "update", "void"]


def test_a_lab_expense_is_a_clinical_and_a_financial_event(capturing, books, monkeypatch):
    import app.services.chartrelay as cr
    monkeypatch.setitem(cr._RUNTIME_FLAGS, "clinical_sync_enabled", True)
    books.add(Expense(amount=90, lab_id=3, related_patient_id=1))
    books.add(Appointment(patient_id=1))
    books.commit()
    rows = outbox(books)
    assert sorted(r.entity for r in rows) == ["clinical_appointment", "clinical_lab_case_status", "financial_expense"]
    # one live sequence, numbered without a hole
    assert [r.sequence_no for r in rows] == [rows[0].sequence_no + i for i in range(3)]
    assert len(ledger(books)) == 1


def test_marks_are_cleared_after_commit_and_rollback(capturing, books):
    fr = capturing.fr
    for end in ("commit", "rollback"):
        fr.set_financial_actor_context(books, books.get(User, 5))
        books.add(LabPayment(amount=1))
        books.flush()
        assert "quorvel_v16_capture_seen" not in books.info and "quorvel_v16_actor" in books.info
        getattr(books, end)()
        assert not {"quorvel_v16_capture_seen", "quorvel_v16_actor",
                    "quorvel_live_outbox_sequence_state"} & set(books.info)


def test_a_failed_stamping_is_logged_and_the_event_kept(capturing, books, monkeypatch, caplog):
    import app.services.switchyard as sy

    def broken(row):
        raise OSError("epoch file unreadable")

    monkeypatch.setattr(sy, "stamp_outbox", broken)
    books.add(DoctorPayrollPayment(doctor_user_id=5, amount=300))
    with caplog.at_level(logging.WARNING, logger="app.runtime"):
        books.commit()
    (row,) = outbox(books)
    assert row.engine_version == 16 and row.event_uid in ledger(books)
    (record,) = [r for r in caplog.records if getattr(r, "event", "") == "financial_outbox_stamp_failed"]
    assert record.fields == {"event_uid": row.event_uid, "entity": "financial_doctor_payroll_payment",
                             "error": "OSError: epoch file unreadable"}


def test_stamping_writes_the_epochs(capturing, books):
    books.add(LabPayment(amount=1))
    books.commit()
    (row,) = outbox(books)
    assert row.node_instance_uid and row.shadow_only is False and row.node_epoch is not None


def test_two_transactions_number_their_events_in_disjoint_runs(capturing, pg_engine, make_session, monkeypatch):
    import app.services.chartrelay as cr
    monkeypatch.setitem(cr._RUNTIME_FLAGS, "clinical_sync_enabled", True)
    setup = make_session()
    patient = Patient(patient_uid="P-1")
    setup.add(patient)
    setup.commit()
    invoice = Invoice(patient_id=patient.id)
    setup.add_all([invoice, LabPayment(amount=0)])
    setup.commit()  # the sequence row exists
    pid, iid = patient.id, invoice.id

    def write(session):
        records = [Appointment(patient_id=pid), Invoice(patient_id=pid), Payment(invoice_id=iid, amount=5)]
        add_parents_first(session, records)
        session.flush()
        uids = [r.global_uid for r in records]
        rows = session.exec(select(SyncOutbox).where(SyncOutbox.global_uid.in_(uids))).all()
        return sorted((r.sequence_no, r.entity) for r in rows)

    first, second = make_session(), make_session()
    numbered = [write(first)]  # holds the live sequence row until commit
    errors = []

    def other():
        try:
            numbered.append(write(second))
            second.commit()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    worker = threading.Thread(target=other)
    worker.start()
    wait_for_waiter(pg_engine)
    assert len(numbered) == 1, (numbered, errors)
    first.commit()
    worker.join(30)
    assert errors == []
    # each transaction numbers its clinical and money events in one run, the second after the first
    assert [[n for n, _ in run] for run in numbered] == [[3, 4, 5], [6, 7, 8]]
    entities = ["clinical_appointment", "financial_invoice", "financial_payment"]
    assert [sorted(e for _, e in run) for run in numbered] == [entities, entities]
