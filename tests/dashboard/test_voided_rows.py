"""A voided payment or invoice item counts nowhere on the dashboard, as in
the figures main keeps for the branch (tillcore's invoice totals, the
branch balance coinrelay sends)."""

from __future__ import annotations

from datetime import datetime

import pytest

import app.models as M
from app.services import carryglance, coinrelay, dayglance, tillcore

from .clinic import hold_clinic_clock, make_staff
from tests.parents import patient_row

VOIDED = datetime(2025, 1, 2, 3, 4)


def _clinic(session, today, void_payment, void_item):
    """Items 300 (doctor 1) and 500 (doctor 2), payments 100 and 40 today; the second of each may be voided."""
    admin, doctors, clerk = make_staff(session)
    inv = M.Invoice(patient_id=patient_row(session, 1), status="Partial")
    session.add(inv)
    session.flush()
    session.add_all([
        M.InvoiceItem(invoice_id=inv.id, qty=1.0, unit_price=300.0, doctor_user_id=doctors[0].id),
        M.InvoiceItem(invoice_id=inv.id, qty=1.0, unit_price=500.0, doctor_user_id=doctors[1].id,
                      voided_at=VOIDED if void_item else None),
        M.Payment(invoice_id=inv.id, patient_id=inv.patient_id, amount=100.0, method="Cash", payment_date=today),
        M.Payment(invoice_id=inv.id, patient_id=inv.patient_id, amount=40.0, method="Card", payment_date=today,
                  voided_at=VOIDED.isoformat() if void_payment == "text" else VOIDED if void_payment else None),
    ])
    session.commit()
    return inv, doctors


def _main_figures(session, inv, doctors):
    """What main counts: the invoice totals and the branch balance of the patient."""
    totals = tillcore.invoice_totals(session, inv.id)
    balance = coinrelay._local_branch_patient_balance(session, session.get(M.Patient, inv.patient_id), "BR1")
    return totals, balance


def _dashboard_figures(doc, doctors):
    kpis, reports = doc["kpis"], doc["reports"]
    income = {r["doctor_id"]: r["collected_total"] for r in reports["doctor_income"]["rows"]}
    return {
        "collected_today": kpis["today_collections_total"], "count_today": kpis["today_collections_count"],
        "collected_month": kpis["month_to_date_total"], "debt": kpis["outstanding_debt_total"],
        "methods": {m["method"]: round(m["total"], 2) for m in kpis["today_payment_method_totals"]},
        "doctors": [round(income.get(d.id, 0.0), 2) for d in doctors[:2]],
    }


@pytest.mark.parametrize("void_payment, void_item, collected, debt, methods, doctors", [
    (False, False, 140.0, 660.0, {"Cash": 100.0, "Card": 40.0}, [52.5, 87.5]),
    (True, False, 100.0, 700.0, {"Cash": 100.0}, [37.5, 62.5]),
    ("text", False, 100.0, 700.0, {"Cash": 100.0}, [37.5, 62.5]),
    (False, True, 140.0, 160.0, {"Cash": 100.0, "Card": 40.0}, [140.0, 0.0]),
    (True, True, 100.0, 200.0, {"Cash": 100.0}, [100.0, 0.0]),
], ids=["none", "payment", "payment_as_text", "item", "both"])
def test_dashboard_counts_what_main_counts(db_url, session, monkeypatch, void_payment, void_item, collected, debt,
                                           methods, doctors):
    inv, staff = _clinic(session, hold_clinic_clock(monkeypatch).date(), void_payment, void_item)
    totals, balance = _main_figures(session, inv, staff)
    assert (totals["paid"], balance["payment_total"]) == (collected, collected)
    assert (totals["total"] - totals["paid"], balance["balance"]) == (debt, debt)

    documents = [carryglance.build_portable_dashboard_summary(session)]
    if db_url.startswith("postgresql"):
        documents.append(dayglance.build_postgres_dashboard_summary(session))
    expected = {"collected_today": collected, "count_today": 2 if collected == 140.0 else 1,
                "collected_month": collected, "debt": debt, "methods": methods, "doctors": doctors}
    for doc in documents:
        assert _dashboard_figures(doc, staff) == expected, doc["projection_mode"]


def test_a_voided_invoice_takes_its_payments_out(db_url, session, monkeypatch):
    """Paid 100 on a live invoice and 60 on one voided since, both today: 100
    collected, as the balances count it, on both projections and in the
    snapshot the branch sends."""
    from app.services import chainglance

    admin, doctors, clerk = make_staff(session)
    today = hold_clinic_clock(monkeypatch).date()
    pid = patient_row(session, 1)
    live, voided = M.Invoice(patient_id=pid, status="Partial"), M.Invoice(patient_id=pid, status="Paid", voided_at=VOIDED)
    session.add_all([live, voided])
    session.flush()
    for inv, paid in ((live, 100.0), (voided, 60.0)):
        session.add_all([M.InvoiceItem(invoice_id=inv.id, qty=1.0, unit_price=200.0, doctor_user_id=doctors[0].id),
                         M.Payment(invoice_id=inv.id, patient_id=pid, amount=paid, method="Cash", payment_date=today)])
    session.commit()
    balance = coinrelay._local_branch_patient_balance(session, session.get(M.Patient, pid), "BR1")
    assert balance["payment_total"] == 100.0

    documents = [carryglance.build_portable_dashboard_summary(session)]
    if db_url.startswith("postgresql"):
        documents.append(dayglance.build_postgres_dashboard_summary(session))
    documents.append(chainglance.build_local_dashboard_snapshot(session, force=True)["dashboard"])
    for doc in documents:
        figures = _dashboard_figures(doc, doctors)
        assert (figures["collected_today"], figures["count_today"], figures["collected_month"]) == (100.0, 1, 100.0)
        assert figures["methods"] == {"Cash": 100.0} and figures["doctors"] == [100.0, 0.0]
        assert doc["reports"]["daily_income"]["collections_total"] == 100.0
