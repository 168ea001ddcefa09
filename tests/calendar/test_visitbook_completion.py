"""Treatment completion: the item's own invoice, the billing lock, the
patient's credit, and the all-or-nothing failure path."""

import logging
import math
import threading
from datetime import datetime

import pytest
from fastapi import HTTPException
from sqlalchemy import event, func, select

from app.constants import PATIENT_CREDIT_NOTES, TREATMENT_BILLING_LOCK_NAMESPACE
from app.models import Invoice, InvoiceItem, Patient, Payment, TreatmentPlanItem
from app.services import visitbook as vb

from ..lockwaits import wait_for_waiter
from ..statements import sent_statements

BAD_PRICE = "القيمة المالية للعلاج غير صالحة"
BAD_FINAL = "القيمة النهائية للعلاج غير صالحة"
FAILED = "فشل إنشاء فاتورة الإجراء تلقائياً، لم يتم حفظ فاتورة جزئية"
OLD = datetime(2024, 1, 1, 8, 0)


@pytest.fixture
def drops(monkeypatch):
    seen = []
    monkeypatch.setattr(vb, "invalidate_prefix", lambda prefix: seen.append(prefix))
    return seen


@pytest.fixture
def events(caplog):
    caplog.set_level(logging.ERROR, logger="app.runtime")
    return lambda name: [r for r in caplog.records if getattr(r, "event", None) == name]


def item_of(session, suggested=300.0, discount=50.0, final=None, doctor=7, status="Planned"):
    patient = Patient(full_name="Mona")
    session.add(patient)
    session.flush()
    item = TreatmentPlanItem(patient_id=patient.id, doctor_user_id=doctor, title="Filling", status=status,
                             suggested_price=suggested, discount=discount, executed_final_price=final,
                             updated_at=OLD)
    session.add(item)
    session.commit()
    return item


def give_credit(session, patient_id, amount):
    holder = Invoice(patient_id=patient_id, notes=PATIENT_CREDIT_NOTES, status="Paid", discount=0.0)
    session.add(holder)
    session.flush()
    session.add(Payment(invoice_id=holder.id, patient_id=patient_id, amount=amount, method="cash",
                        created_at=OLD))
    session.commit()


def count(session, model):
    return session.execute(select(func.count()).select_from(model)).scalar()


@pytest.mark.parametrize("suggested, discount, final, billed, status", [
    (300.0, 50.0, None, 250.0, "Open"),
    (100.0, 150.0, None, 0.0, "Paid"),
    (None, None, None, 0.0, "Paid"),
    (300.0, 0.0, 120.0, 120.0, "Open"),
    (300.0, 0.0, 0.0, 0.0, "Paid"),
])
def test_item_billed_through_its_own_invoice(session, drops, suggested, discount, final, billed, status):
    item = item_of(session, suggested, discount, final)
    inv = vb.complete_treatment_item(session, item, 1)
    assert isinstance(inv, Invoice)
    assert (inv.patient_id, inv.discount, inv.notes, inv.status) == (
        item.patient_id, 0.0, f"Auto from treatment #{item.id}", status)
    lines = session.execute(select(InvoiceItem).where(InvoiceItem.invoice_id == inv.id)).scalars().all()
    assert [(l.description, l.qty, l.unit_price, l.treatment_plan_item_id, l.doctor_user_id) for l in lines] == [
        ("Filling", 1.0, billed, item.id, 7)]
    assert item.executed_final_price == billed
    assert (item.updated_at == OLD) is (final is not None)
    assert drops == ["reports"]


@pytest.mark.parametrize("doctor", [None, 0])
def test_item_without_doctor(session, drops, doctor):
    item = item_of(session, doctor=doctor)
    inv = vb.complete_treatment_item(session, item, 1)
    line = session.execute(select(InvoiceItem).where(InvoiceItem.invoice_id == inv.id)).scalar_one()
    assert line.doctor_user_id is None


@pytest.mark.parametrize("suggested, discount, final, detail", [
    (-1.0, 0.0, None, BAD_PRICE),
    (300.0, -5.0, None, BAD_PRICE),
    (math.inf, 0.0, None, BAD_PRICE),
    (300.0, math.nan, None, BAD_PRICE),
    (300.0, 0.0, -1.0, BAD_FINAL),
    (300.0, 0.0, math.inf, BAD_FINAL),
])
def test_bad_prices_refused_and_nothing_kept(session, drops, events, suggested, discount, final, detail):
    item = item_of(session)
    item.suggested_price, item.discount, item.executed_final_price = suggested, discount, final
    with pytest.raises(HTTPException) as info:
        vb.complete_treatment_item(session, item, 1)
    assert (info.value.status_code, info.value.detail) == (400, detail)
    assert count(session, Invoice) == 0 and count(session, InvoiceItem) == 0
    assert session.get(TreatmentPlanItem, item.id).executed_final_price is None
    assert events("auto_treatment_billing_transaction_failed") == [] and drops == []


def test_second_call_bills_nothing_also_after_cancelling(session, drops):
    item = item_of(session, status="Done")
    inv = vb.complete_treatment_item(session, item, 1)
    assert vb.complete_treatment_item(session, item, 1) is None
    inv.status = "Cancelled"
    session.commit()
    assert vb.complete_treatment_item(session, item, 1) is None
    assert count(session, Invoice) == 1 and count(session, InvoiceItem) == 1


def test_credit_is_applied_and_the_returned_invoice_shows_it(session, drops):
    item = item_of(session)
    give_credit(session, item.patient_id, 1000.0)
    inv = vb.complete_treatment_item(session, item, 5)
    assert inv.status == "Paid"
    paid = session.execute(select(func.sum(Payment.amount)).where(Payment.invoice_id == inv.id)).scalar()
    assert paid == pytest.approx(250.0)


def test_without_commit_the_caller_owns_the_transaction(session, make_session, drops):
    item = item_of(session)
    inv = vb.complete_treatment_item(session, item, 1, commit=False)
    assert inv.id is not None and item.executed_final_price == 250.0 and drops == []
    other = make_session()
    assert count(other, Invoice) == 0
    session.rollback()
    assert count(session, Invoice) == 0
    assert session.get(TreatmentPlanItem, item.id).executed_final_price is None


def fail_line_flush(session):
    def hook(s, context, instances):
        if any(isinstance(obj, InvoiceItem) for obj in s.new):
            raise RuntimeError("disk full")

    event.listen(session, "before_flush", hook)


def fail_credit(monkeypatch):
    def broken(*args, **kwargs):
        raise ValueError("credit broken")

    monkeypatch.setattr(vb, "_apply_credit_to_open_invoices", broken)


def fail_totals(monkeypatch):
    monkeypatch.setattr(vb, "invoice_totals", lambda s, i: {"balance": "lots"})


@pytest.mark.parametrize("breakage", ["line_flush", "credit", "totals"])
def test_failure_inside_leaves_nothing_saved(session, monkeypatch, drops, events, breakage):
    item = item_of(session)
    item_id, patient_id = item.id, item.patient_id
    give_credit(session, patient_id, 1000.0)
    if breakage == "line_flush":
        fail_line_flush(session)
    elif breakage == "credit":
        fail_credit(monkeypatch)
    else:
        fail_totals(monkeypatch)
    with pytest.raises(HTTPException) as info:
        vb.complete_treatment_item(session, item, 1)
    assert (info.value.status_code, info.value.detail) == (500, FAILED)
    assert info.value.__cause__ is not None
    logged = events("auto_treatment_billing_transaction_failed")
    assert [r.fields for r in logged] == [{"patient_id": patient_id, "treatment_item_id": item_id}]
    assert logged[0].exc_info[1] is info.value.__cause__
    assert count(session, Invoice) == 1 and count(session, InvoiceItem) == 0  # only the credit holder
    assert count(session, Payment) == 1
    assert session.get(TreatmentPlanItem, item_id).executed_final_price is None
    assert drops == []


def test_http_error_inside_passes_unchanged(session, monkeypatch, drops, events):
    item = item_of(session)

    def refuse(*args, **kwargs):
        raise HTTPException(409, "busy")

    monkeypatch.setattr(vb, "_apply_credit_to_open_invoices", refuse)
    with pytest.raises(HTTPException) as info:
        vb.complete_treatment_item(session, item, 1)
    assert (info.value.status_code, info.value.detail) == (409, "busy")
    assert count(session, Invoice) == 0 and events("auto_treatment_billing_transaction_failed") == []


def test_after_commit_failures_are_logged_and_the_invoice_returned(session, monkeypatch, events):
    item = item_of(session)

    def broken(prefix):
        raise ConnectionError("cache down")

    monkeypatch.setattr(vb, "invalidate_prefix", broken)
    real_refresh = session.refresh

    def refresh(obj, *args, **kwargs):
        if isinstance(obj, Invoice):
            raise RuntimeError("connection lost")
        return real_refresh(obj, *args, **kwargs)

    monkeypatch.setattr(session, "refresh", refresh)
    inv = vb.complete_treatment_item(session, item, 1)
    monkeypatch.undo()
    assert isinstance(inv, Invoice)
    fields = {"patient_id": item.patient_id, "treatment_item_id": item.id}
    assert [r.fields for r in events("auto_treatment_billing_refresh_failed")] == [fields]
    assert [r.fields for r in events("auto_treatment_billing_cache_invalidation_failed")] == [fields]
    assert events("auto_treatment_billing_transaction_failed") == []
    assert inv.status == "Open" and count(session, InvoiceItem) == 1


def test_lock_taken_on_postgresql_only(session, engine, drops):
    item = item_of(session)
    with sent_statements(engine, with_params=True) as seen:
        vb.complete_treatment_item(session, item, 1)
    locks = [p for s, p in seen if "pg_advisory_xact_lock" in s and TREATMENT_BILLING_LOCK_NAMESPACE in dict(p).values()]
    assert len(locks) == (1 if engine.dialect.name == "postgresql" else 0)


def test_concurrent_completions_create_one_invoice(pg_engine, make_session, drops):
    setup = make_session()
    item = item_of(setup)
    first, second, watcher = make_session(), make_session(), make_session()
    mine = first.get(TreatmentPlanItem, item.id)
    # the first completion holds the lock inside its own transaction
    first_inv = vb.complete_treatment_item(first, mine, 1, commit=False)
    result = {}

    def other():
        result["value"] = vb.complete_treatment_item(second, second.get(TreatmentPlanItem, item.id), 1)

    worker = threading.Thread(target=other)
    worker.start()
    try:
        wait_for_waiter(pg_engine, namespace=TREATMENT_BILLING_LOCK_NAMESPACE)
        first.commit()
    finally:
        worker.join(30)
    assert first_inv.id and result["value"] is None
    assert count(watcher, InvoiceItem) == 1
