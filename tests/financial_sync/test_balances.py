"""Branch balances, the balance read model, the institutional summary, the
ledger and the reconciliation of one patient's money."""

import json
import threading
from datetime import datetime

import pytest
from sqlmodel import select

from app.models import (FinancialLedgerEntry, FinancialRecordReplica, InstitutionalFinancialBalance, Invoice,
                        InvoiceItem, Patient, Payment)

from ..lockwaits import wait_for_waiter

ZERO = {"invoice_total": 0.0, "payment_total": 0.0, "balance": 0.0, "debt": 0.0, "credit": 0.0,
        "open_invoice_count": 0}


@pytest.fixture
def reads(relay):
    relay.role("MAIN", "HQ")
    relay.flags(institutional_read_enabled=True, financial_reconciliation_enabled=True)
    return relay


def patient(session, uid="P-1", **kw):
    p = Patient(name="Salma", patient_uid=uid, **kw)
    session.add(p)
    session.commit()
    return p


def invoice(session, p, items=(), payments=(), **kw):
    inv = Invoice(patient_id=p.id, **kw)
    session.add(inv)
    session.flush()
    session.add_all([InvoiceItem(invoice_id=inv.id, qty=1, unit_price=price) for price in items])
    session.add_all([Payment(invoice_id=inv.id, amount=amount) for amount in payments])
    session.commit()
    return inv


def replica(session, kind, uid, owner, payload=None, state="active", invoice_uid=None, revision=1, patient_uid="P-1"):
    session.add(FinancialRecordReplica(entity_type=kind, global_uid=uid, owner_branch_code=owner, state=state,
                                       invoice_uid=invoice_uid, revision=revision, patient_uid=patient_uid,
                                       payload_json=payload if isinstance(payload, str) else json.dumps(payload or {})))


def amounts(row):
    return {k: row[k] for k in ZERO}


# ---- branch balances


def test_local_balance(reads, session):
    fr, p = reads.fr, patient(session)
    assert fr._local_branch_patient_balance(session, p, "HQ") == {
        "branch_code": "HQ", **ZERO, "source_record_count": 0, "source_max_revision": 0,
        "source": "local_business_tables"}
    invoice(session, p, items=[500], status="Cancelled", revision=7)
    invoice(session, p, items=[100, 50], payments=[30], status="Partially Paid", revision=3)
    invoice(session, p, items=[10], status="cancelled")  # not "Cancelled": it counts
    invoice(session, p, items=[999], status="Open", voided_at=datetime(2026, 1, 1))
    row = fr._local_branch_patient_balance(session, p, "HQ")
    assert amounts(row) == {"invoice_total": 160.0, "payment_total": 30.0, "balance": 130.0, "debt": 130.0,
                            "credit": 0.0, "open_invoice_count": 1}
    assert (row["source_record_count"], row["source_max_revision"]) == (4, 7)


def test_overpayment_is_credit(reads, session):
    p = patient(session)
    invoice(session, p, items=[100], payments=[150], status="Paid")
    row = reads.fr._local_branch_patient_balance(session, p, "HQ")
    assert (row["balance"], row["debt"], row["credit"]) == (-50.0, 0.0, 50.0)


def test_foreign_balances(reads, session):
    item = lambda price: {"qty": 1, "unit_price": price}  # noqa: E731
    replica(session, "invoice", "I1", "b2", {"status": "Open", "discount": 150})
    replica(session, "invoice_item", "T1", "B2", item(100), invoice_uid="I1")
    replica(session, "invoice", "I2", "B2", {"status": "Partially Paid", "discount": "5"}, revision=4)
    replica(session, "invoice_item", "T2", "B2", item(60), invoice_uid="I2")
    replica(session, "payment", "Y1", "B2", {"amount": 20}, invoice_uid="I2")
    replica(session, "payment", "Y2", "B2", {"amount": 40, "is_reversed": True}, invoice_uid="I2", state="reversed")
    replica(session, "payment", "Y3", "B2", {"amount": -40, "is_reversal": True}, invoice_uid="I2", state="reversed")
    replica(session, "payment", "Y4", "B2", {"amount": 99})  # no invoice uid
    replica(session, "invoice_item", "T9", "B2", item(99), invoice_uid="NOPE")
    replica(session, "invoice", "I3", "B2", {"status": "Open"}, state="voided")
    replica(session, "invoice_item", "T3", "B2", item(70), invoice_uid="I3")
    replica(session, "invoice", "I4", "B2", {"status": "Open", "voided_at": "2026-01-01T00:00:00"})
    replica(session, "invoice_item", "T4", "B2", item(80), invoice_uid="I4")
    replica(session, "invoice", "I5", "B2", "not json")
    replica(session, "expense", "E1", "A1", {"amount": 5}, revision=9)
    replica(session, "invoice", "X1", "B2", {"status": "Open"}, patient_uid="P-OTHER")
    session.commit()
    rows = reads.fr._foreign_branch_patient_balances(session, "P-1")
    assert [r["branch_code"] for r in rows] == ["A1", "B2"]
    assert rows[0] == {"branch_code": "A1", **ZERO, "source_record_count": 1, "source_max_revision": 9,
                       "source": "financial_event_replicas"}
    # I1: 100 - 150 gives 0; I2: 60 - 5 = 55 paid 20 (the reversed pair adds 0); I5 counts with nothing
    assert amounts(rows[1]) == {"invoice_total": 55.0, "payment_total": 20.0, "balance": 35.0, "debt": 35.0,
                                "credit": 0.0, "open_invoice_count": 2}
    assert (rows[1]["source_record_count"], rows[1]["source_max_revision"]) == (14, 4)


# ---- read model


def stored(session, uid="P-1"):
    session.expire_all()
    rows = session.exec(select(InstitutionalFinancialBalance).where(
        InstitutionalFinancialBalance.patient_uid == uid)).all()
    return {r.branch_code: r for r in rows}


def balance_row(code, invoice_total=0.0, payment_total=0.0, open_count=0, count=0, revision=0):
    return {"branch_code": code, "invoice_total": invoice_total, "payment_total": payment_total,
            "balance": round(invoice_total - payment_total, 2), "open_invoice_count": open_count,
            "source_record_count": count, "source_max_revision": revision}


def test_persisting_replaces_the_patients_rows(reads, session):
    fr = reads.fr
    fr._persist_balance_rows(session, "P-1", [balance_row("HQ", 10.004), balance_row("B1"), balance_row("OLD")])
    session.commit()
    first = stored(session)
    assert sorted(first) == ["B1", "HQ", "OLD"] and first["HQ"].invoice_total == 10.0
    assert len({r.rebuilt_at for r in first.values()}) == 1
    hq_id, b1_built = first["HQ"].id, first["B1"].rebuilt_at
    fr._persist_balance_rows(session, "P-1", [balance_row(" hq ", 10.0, 4.0, 1, 2, 3), balance_row("B1")])
    session.commit()
    after = stored(session)
    assert sorted(after) == ["B1", "HQ"] and after["HQ"].id == hq_id
    assert (after["HQ"].payment_total, after["HQ"].open_invoice_count, after["HQ"].source_max_revision) == (4.0, 1, 3)
    assert after["B1"].rebuilt_at > b1_built  # renewed though unchanged
    fr._persist_balance_rows(session, "P-1", [])
    session.commit()
    assert stored(session) == {}


def test_rows_of_one_code_are_stored_as_one(reads, session):
    reads.fr._persist_balance_rows(session, "P-1", [balance_row("HQ", 100.0, 10.0, 1, 2, 3),
                                                    balance_row("hq", 50.0, 0.0, 1, 4, 9)])
    session.commit()
    (row,) = stored(session).values()
    assert (row.invoice_total, row.payment_total, row.balance) == (150.0, 10.0, 140.0)
    assert (row.open_invoice_count, row.source_record_count, row.source_max_revision) == (2, 6, 9)


# ---- summary


def test_the_summary_is_refused_until_configured(relay, session):
    p = patient(session)
    with pytest.raises(PermissionError, match="^institutional_financial_read_disabled$"):
        relay.fr.institutional_patient_financial_summary(session, patient_id=p.id)


def test_summary_totals_and_read_model(reads, session):
    p = patient(session, global_file_no=77)
    invoice(session, p, items=[100], status="Open")
    replica(session, "payment", "Y1", "A1", {"amount": 30}, invoice_uid="IA")
    replica(session, "invoice", "IA", "A1", {"status": "Open"})
    replica(session, "invoice", "IZ", "ZZ", {"status": "Paid"})
    replica(session, "invoice_item", "TZ", "ZZ", {"qty": 1, "unit_price": 0}, invoice_uid="IZ")
    session.commit()
    doc = reads.fr.institutional_patient_financial_summary(session, patient_id=p.id)
    assert list(doc) == ["patient_id", "patient_uid", "global_file_no", "branch_filter", "branches", "institutional",
                         "rebuilt_at", "source"]
    assert [r["branch_code"] for r in doc["branches"]] == ["A1", "HQ", "ZZ"]  # the local row in its place
    assert doc["institutional"] == {"invoice_total": 100.0, "payment_total": 30.0, "balance": 70.0, "debt": 70.0,
                                    "credit": 0.0, "open_invoice_count": 2}
    assert (doc["global_file_no"], doc["source"]) == (77, "real_financial_records_and_event_replicas")
    session.commit()
    assert sorted(stored(session)) == ["A1", "HQ", "ZZ"]


def test_finding_the_patient(reads, session):
    fr = reads.fr
    p = patient(session, uid="P-1", global_uid="G-1")
    assert fr.institutional_patient_financial_summary(session, patient_uid=" G-1 ")["patient_uid"] == "P-1"
    assert fr.institutional_patient_financial_summary(session, patient_id=999, patient_uid="P-1")["patient_id"] == p.id
    with pytest.raises(ValueError, match="^patient_not_found$"):
        fr.institutional_patient_financial_summary(session, patient_id=999)


@pytest.mark.parametrize("owner, code", [(None, "LEGACY"), (" b5 ", "B5")])
def test_a_standalone_server_names_its_row_by_the_patients_owner(reads, session, owner, code):
    reads.role("STANDALONE", "HQ")
    p = patient(session, owner_branch_code=owner)
    doc = reads.fr.institutional_patient_financial_summary(session, patient_id=p.id)
    assert [r["branch_code"] for r in doc["branches"]] == [code]


def test_a_branch_filter_writes_nothing(reads, session):
    p = patient(session)
    replica(session, "invoice", "IA", "A1", {"status": "Open"})
    session.commit()
    doc = reads.fr.institutional_patient_financial_summary(session, patient_id=p.id, branch_code=" a1 ")
    assert doc["branch_filter"] == "A1" and [r["branch_code"] for r in doc["branches"]] == ["A1"]
    none = reads.fr.institutional_patient_financial_summary(session, patient_id=p.id, branch_code="QQ")
    assert none["branches"] == [] and none["institutional"]["invoice_total"] == 0.0
    reads.fr.institutional_patient_financial_summary(session, patient_id=p.id, persist_read_model=False)
    assert not session.new and stored(session) == {}


def test_a_foreign_row_under_the_local_code_is_kept_and_stored_summed(reads, session):
    p = patient(session)
    invoice(session, p, items=[100], status="Open")
    replica(session, "invoice", "IH", "HQ", {"status": "Open", "discount": -20})
    session.commit()
    doc = reads.fr.institutional_patient_financial_summary(session, patient_id=p.id)
    assert [(r["branch_code"], r["source"], r["invoice_total"]) for r in doc["branches"]] == [
        ("HQ", "local_business_tables", 100.0), ("HQ", "financial_event_replicas", 20.0)]
    session.commit()
    (row,) = stored(session).values()
    assert (row.invoice_total, row.open_invoice_count) == (doc["institutional"]["invoice_total"], 2)
    # the reconciliation adds the two rows up the same way: nothing differs
    assert reads.fr.reconcile_patient_financial_read_model(session, patient_id=p.id)["difference_count"] == 0


def test_a_patient_without_uid(reads, session):
    fr = reads.fr
    p = patient(session, uid="")
    invoice(session, p, items=[40], status="Open")
    replica(session, "invoice", "IX", "A1", {"status": "Open"}, patient_uid="")
    session.add(InstitutionalFinancialBalance(patient_uid="", branch_code="A1", invoice_total=9.0))
    session.add(FinancialLedgerEntry(event_uid="v16-x", entity_type="invoice", patient_uid="", amount=1.0))
    session.commit()
    doc = fr.institutional_patient_financial_summary(session, patient_id=p.id)
    assert [(r["branch_code"], r["invoice_total"]) for r in doc["branches"]] == [("HQ", 40.0)]
    assert fr.institutional_patient_financial_ledger(session, patient_id=p.id)["items"] == []
    report = fr.reconcile_patient_financial_read_model(session, patient_id=p.id)
    assert [(d["branch_code"], d["before"]) for d in report["differences_repaired"]] == [("HQ", None)]
    session.commit()
    assert [(r.branch_code, r.invoice_total) for r in stored(session, "").values()] == [("A1", 9.0)]


def test_two_first_summaries_of_a_patient_leave_one_set_of_rows(reads, pg_engine, make_session):
    setup = make_session()
    p = patient(setup)
    invoice(setup, p, items=[100], status="Open")
    replica(setup, "invoice", "IA", "A1", {"status": "Open"})
    setup.commit()
    pid = p.id
    first, second = make_session(), make_session()
    answers, errors = [], []
    answers.append(reads.fr.institutional_patient_financial_summary(first, patient_id=pid))  # flushed, not committed

    def other():
        try:
            answers.append(reads.fr.institutional_patient_financial_summary(second, patient_id=pid))
            second.commit()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    worker = threading.Thread(target=other)
    worker.start()
    wait_for_waiter(pg_engine)
    first.commit()
    worker.join(30)
    assert errors == [] and len(answers) == 2
    assert answers[0]["institutional"] == answers[1]["institutional"]
    assert sorted(stored(make_session())) == ["A1", "HQ"]


# ---- ledger


def entry(session, uid, kind="payment", owner="B1", when=None, created=None, amount=1.234, revision=None, pu="P-1"):
    session.add(FinancialLedgerEntry(event_uid=uid, entity_type=kind, owner_branch_code=owner, occurred_at_utc=when,
                                     created_at=created or datetime(2020, 1, 1), amount=amount, revision=revision,
                                     patient_uid=pu, global_uid="g-" + uid))


def test_ledger_order_filters_and_rows(relay, session):
    fr = relay.fr  # institutional reads are off: the ledger still answers
    p = patient(session)
    day = datetime(2026, 1, 2, 9)
    entry(session, "v16-a", when=day)
    entry(session, "v16-c", when=day)
    entry(session, "v16-b", kind="invoice", when=datetime(2026, 1, 3), owner="b2")
    entry(session, "v16-d", kind="expense", created=datetime(2026, 1, 1))
    entry(session, "v16-e", kind="PAYMENT", when=day)  # never a known type
    entry(session, "v16-f", pu="P-2", when=day)
    session.commit()
    page = fr.institutional_patient_financial_ledger(session, patient_id=p.id)
    assert [r["event_uid"] for r in page["items"]] == ["v16-b", "v16-c", "v16-a", "v16-d"]
    assert list(page)[-3:] == ["patient_id", "patient_uid", "branch_filter"]
    row = page["items"][1]
    assert list(row) == ["event_uid", "entity_type", "global_uid", "invoice_uid", "owner_branch_code",
                         "origin_branch_code", "operation", "revision", "amount", "source_doctor_ref",
                         "source_doctor_name", "source_actor_ref", "source_actor_name", "occurred_at_utc"]
    assert (row["amount"], row["revision"], row["occurred_at_utc"]) == (1.23, 0, "2026-01-02T09:00:00")
    assert page["items"][3]["occurred_at_utc"] == "2026-01-01T00:00:00"  # its created_at
    kinds = fr.institutional_patient_financial_ledger(session, patient_uid="P-1", entity_types=[" Payment ", "INVOICE"])
    assert [r["event_uid"] for r in kinds["items"]] == ["v16-b", "v16-c", "v16-a"]
    unknown = fr.institutional_patient_financial_ledger(session, patient_id=p.id, entity_types=["nothing"])
    assert len(unknown["items"]) == 4
    owned = fr.institutional_patient_financial_ledger(session, patient_id=p.id, branch_code="B2")
    assert [r["event_uid"] for r in owned["items"]] == ["v16-b"] and owned["branch_filter"] == "B2"


@pytest.mark.parametrize("limit, asked", [(0, 50), (None, 50), (7, 7)])
def test_ledger_page_length(relay, session, limit, asked):
    p = patient(session)
    relay.fr.institutional_patient_financial_ledger(session, patient_id=p.id, limit=limit)
    assert relay.calls("paginate_rows")[-1]["limit"] == asked


# ---- reconciliation


def test_reconciliation(reads, session):
    fr = reads.fr
    with pytest.raises(PermissionError, match="^financial_reconciliation_disabled$"):
        reads.flags(financial_reconciliation_enabled=False)
        fr.reconcile_patient_financial_read_model(session, patient_id=1)
    reads.flags(financial_reconciliation_enabled=True)
    p = patient(session)
    invoice(session, p, items=[100], status="Open")
    replica(session, "invoice", "IA", "A1", {"status": "Open"})
    session.commit()
    first = fr.reconcile_patient_financial_read_model(session, patient_id=p.id)
    assert [(d["branch_code"], d["before"]) for d in first["differences_repaired"]] == [("A1", None), ("HQ", None)]
    assert first["difference_count"] == 2 and first["summary"]["patient_uid"] == "P-1"
    session.commit()
    before = stored(session)["HQ"].rebuilt_at
    # A1 vanishes and HQ gets an open count change only
    for r in session.exec(select(FinancialRecordReplica)).all():
        session.delete(r)
    inv = session.exec(select(Invoice)).one()
    inv.status = "Partially Paid"
    session.commit()
    again = fr.reconcile_patient_financial_read_model(session, patient_id=p.id)
    assert again["differences_repaired"] == [{"branch_code": "A1", "before": {
        "invoice_total": 0.0, "payment_total": 0.0, "balance": 0.0}, "after": None}]
    session.commit()
    rows = stored(session)
    assert sorted(rows) == ["HQ"] and rows["HQ"].rebuilt_at > before
    with pytest.raises(ValueError, match="^patient_not_found$"):
        fr.reconcile_patient_financial_read_model(session, patient_id=999)
