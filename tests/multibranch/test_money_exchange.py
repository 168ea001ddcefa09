"""Money records carried between main and a branch: replicas and ledger
entries on the receiver, repeats that change nothing, and the refusals."""

from __future__ import annotations

import copy
import json
from datetime import datetime

import pytest
from sqlmodel import select

from app.models import (ClinicalRecordReplica, DoctorPayrollPayment, Expense, FinancialLedgerEntry,
                        FinancialRecordReplica, Invoice, InvoiceItem, LabPayment, Patient, Payment, SyncConflict,
                        SyncOutbox)

from .moneyservers import money_flags_kept, money_server_setup  # noqa: F401 (fixtures)


def patient_on(server, uid="P-1"):
    with server.session() as s:
        p = Patient(name="Salma", patient_uid=uid)
        s.add(p)
        s.commit()
        return p.id


def branch_books(pair):
    """At the branch: an invoice with two items, two payments, one reversed;
    a second invoice voided; a lab expense, a lab payment, a payroll payment."""
    pid = patient_on(pair.branch)
    with pair.branch.session() as s:
        inv, gone = Invoice(patient_id=pid, status="Partially Paid"), Invoice(patient_id=pid, status="Open")
        s.add_all([inv, gone])
        s.flush()
        s.add_all([InvoiceItem(invoice_id=inv.id, qty=2, unit_price=100.0, description="crown"),
                   InvoiceItem(invoice_id=inv.id, qty=1, unit_price=50.0, description="x-ray"),
                   InvoiceItem(invoice_id=gone.id, qty=1, unit_price=70.0)])
        first, second = Payment(invoice_id=inv.id, amount=80.0), Payment(invoice_id=inv.id, amount=40.0)
        s.add_all([first, second])
        s.commit()
        # the second payment is reversed by a negative row
        s.add(Payment(invoice_id=inv.id, amount=-40.0, is_reversal=True, original_payment_id=second.id))
        second.is_reversed, second.reversed_at = True, datetime(2026, 1, 5)
        gone.voided_at = datetime(2026, 1, 6)
        s.add_all([Expense(amount=30.0, lab_id=4, related_patient_id=pid, category="lab"),
                   LabPayment(amount=25.0), DoctorPayrollPayment(doctor_user_id=9, amount=500.0)])
        s.commit()
        return inv.id


def latest(server):
    """(entity type, global uid) -> (revision, record payload hash) of the last event of each record."""
    out = {}
    import hashlib
    for row in server.rows(SyncOutbox, order_by=SyncOutbox.sequence_no):
        doc = json.loads(row.payload)
        if not row.entity.startswith("financial_"):
            continue
        text = json.dumps(doc["record"], sort_keys=True, separators=(",", ":"), ensure_ascii=False, default=str)
        out[(doc["entity_type"], doc["global_uid"])] = (doc["revision"], hashlib.sha256(text.encode()).hexdigest())
    return out


def held(server):
    return {(r.entity_type, r.global_uid): (r.revision, r.payload_hash) for r in server.rows(FinancialRecordReplica)}


def counts(server):
    return [len(server.rows(m)) for m in (FinancialRecordReplica, FinancialLedgerEntry, SyncConflict,
                                          ClinicalRecordReplica)]


def test_money_records_reach_the_other_server(pair):
    branch_books(pair)
    patient_on(pair.main)
    with pair.main.session() as s:
        p = s.exec(select(Patient)).one()
        inv = Invoice(patient_id=p.id, status="Open")
        s.add(inv)
        s.flush()
        s.add_all([InvoiceItem(invoice_id=inv.id, qty=1, unit_price=300.0), Payment(invoice_id=inv.id, amount=100.0)])
        s.commit()

    done = pair.exchange()
    assert {d.outcome for d in done} == {"applied"}, [d for d in done if d.outcome != "applied"]

    sent = latest(pair.branch)
    assert held(pair.main) == sent
    kinds = sorted(k for k, _ in sent)
    assert kinds == ["doctor_payroll_payment", "expense", "invoice", "invoice", "invoice_item", "invoice_item",
                     "invoice_item", "lab_payment", "payment", "payment", "payment"]
    # every money event of the branch is a ledger entry at main, with its own uid and payload
    branch_events = {r.event_uid: r for r in pair.branch.rows(SyncOutbox) if r.entity.startswith("financial_")}
    main_entries = {e.event_uid: e for e in pair.main.rows(FinancialLedgerEntry)}
    for uid, row in branch_events.items():
        assert main_entries[uid].payload_json == json.dumps(json.loads(row.payload), sort_keys=True,
                                                            separators=(",", ":"), ensure_ascii=False)
    states = {(r.entity_type, r.state) for r in pair.main.rows(FinancialRecordReplica)}
    assert ("invoice", "voided") in states and ("payment", "reversed") in states
    # the lab expense is also a clinical event
    assert [r.entity_type for r in pair.main.rows(ClinicalRecordReplica)] == ["lab_case_status"]
    # main's records at the branch
    assert held(pair.branch) == latest(pair.main) and len(held(pair.branch)) == 3

    # carrying everything again adds no row on either side
    before = counts(pair.main), counts(pair.branch)
    again = pair.exchange()
    assert {d.outcome for d in again} == {"applied"}
    assert (counts(pair.main), counts(pair.branch)) == before


def test_refused_events(pair):
    invoice_id = branch_books(pair)
    pair.carry(pair.branch, pair.main)
    first_events = pair.outbox_events(pair.branch)

    # the sender is not the owner
    envelope = copy.deepcopy(first_events[0])
    envelope["payload"]["owner_branch_code"] = "BR7"
    [d] = pair.carry(pair.branch, pair.main, events=[envelope])
    assert (d.outcome, d.error) == ("conflict", "")
    assert [c.conflict_kind for c in pair.main.rows(SyncConflict)] == ["sender_not_owner"]

    # an older revision sent again changes nothing
    with pair.branch.session() as s:
        item = s.exec(select(InvoiceItem).where(InvoiceItem.invoice_id == invoice_id)).first()
        item.unit_price = 120.0
        s.commit()
        key = ("invoice_item", item.global_uid)
    pair.carry(pair.branch, pair.main)
    assert held(pair.main)[key][0] == 2
    before = counts(pair.main)
    old = [e for e in first_events if e["payload"]["global_uid"] == key[1]]
    assert [d.outcome for d in pair.carry(pair.branch, pair.main, events=old)] == ["applied"]
    assert held(pair.main)[key] == latest(pair.branch)[key] and counts(pair.main) == before

    # a write to a record the receiver owns: a conflict, the record untouched, no ledger entry
    patient_on(pair.main)
    with pair.main.session() as s:
        own = Invoice(patient_id=s.exec(select(Patient)).one().id, status="Open", notes="main's")
        s.add(own)
        s.commit()
        own_uid, own_id = own.global_uid, own.id
    [mine] = [e for e in pair.outbox_events(pair.main) if e["payload"]["global_uid"] == own_uid]
    with pair.main.session() as s:
        import app.services.coinrelay as coinrelay
        forged = copy.deepcopy(mine["payload"])
        forged["revision"], forged["record"]["notes"] = 2, "changed elsewhere"
        entries = len(s.exec(select(FinancialLedgerEntry)).all())
        s.info["quorvel_sync_v16_apply"] = True
        assert coinrelay.apply_financial_event(s, event_uid="forged-1", source_branch_code="MAIN",
                                               payload=forged) == "conflict"
        s.commit()
        assert s.get(Invoice, own_id).notes == "main's"
        assert len(s.exec(select(FinancialLedgerEntry)).all()) == entries
        [conflict] = s.exec(select(SyncConflict).where(SyncConflict.event_uid == "forged-1")).all()
        assert conflict.conflict_kind == "foreign_write_to_financial_owner"


def summary_at(server, **kw):
    import app.services.coinrelay as coinrelay

    with server.session() as s:
        p = s.exec(select(Patient)).one()
        doc = coinrelay.institutional_patient_financial_summary(s, patient_id=p.id, **kw)
        s.commit()
        return doc


def test_main_sees_the_branch_balance_the_branch_computes(pair):
    import app.services.coinrelay as coinrelay

    invoice_id = branch_books(pair)
    patient_on(pair.main)
    with pair.main.session() as s:
        inv = Invoice(patient_id=s.exec(select(Patient)).one().id, status="Open")
        s.add(inv)
        s.flush()
        s.add_all([InvoiceItem(invoice_id=inv.id, qty=1, unit_price=300.0), Payment(invoice_id=inv.id, amount=100.0)])
        s.commit()
    assert {d.outcome for d in pair.exchange()} == {"applied"}

    at_branch = summary_at(pair.branch)
    at_main = summary_at(pair.main)
    branch_own = {r["source"]: r for r in at_branch["branches"]}["local_business_tables"]
    main_own = {r["source"]: r for r in at_main["branches"]}["local_business_tables"]
    seen_at_main = {r["branch_code"]: r for r in at_main["branches"] if r["source"] == "financial_event_replicas"}
    keys = ["invoice_total", "payment_total", "balance", "debt", "credit", "open_invoice_count"]
    assert branch_own["branch_code"] == "BR1" and branch_own["invoice_total"] == 250.0
    assert {k: seen_at_main["BR1"][k] for k in keys} == {k: branch_own[k] for k in keys}
    assert branch_own["payment_total"] == 80.0  # the reversed payment and its reversal cancel out
    totals = at_main["institutional"]
    assert totals["invoice_total"] == round(branch_own["invoice_total"] + main_own["invoice_total"], 2)
    assert totals["payment_total"] == round(branch_own["payment_total"] + main_own["payment_total"], 2)
    assert totals["open_invoice_count"] == branch_own["open_invoice_count"] + main_own["open_invoice_count"]

    # the ledger at main holds both servers' entries, newest first
    with pair.main.session() as s:
        page = coinrelay.institutional_patient_financial_ledger(s, patient_id=s.exec(select(Patient)).one().id,
                                                                limit=100)
    owners = {r["owner_branch_code"] for r in page["items"]}
    assert owners == {"BR1", "MAIN"}
    times = [(r["occurred_at_utc"], r["event_uid"]) for r in page["items"]]
    assert times == sorted(times, reverse=True)

    # a further change at the branch: the reconciliation at main reports that branch alone
    with pair.main.session() as s:
        coinrelay.reconcile_patient_financial_read_model(s, patient_id=s.exec(select(Patient)).one().id)
        s.commit()
    with pair.branch.session() as s:
        s.add(Payment(invoice_id=invoice_id, amount=20.0))
        s.commit()
    pair.carry(pair.branch, pair.main)
    with pair.main.session() as s:
        report = coinrelay.reconcile_patient_financial_read_model(s, patient_id=s.exec(select(Patient)).one().id)
        s.commit()
    assert [d["branch_code"] for d in report["differences_repaired"]] == ["BR1"]
    (diff,) = report["differences_repaired"]
    assert diff["after"]["payment_total"] == diff["before"]["payment_total"] + 20.0
