"""Collections, cash flow, production, treatment summaries, debtors, creditors
and unpaid invoices, each against a small hand-computed clinic."""
from datetime import date, datetime, timedelta

import pytest

EXAM = "Auto exam fee: visit"


@pytest.fixture
def books(clinic, C):
    """Alice owes, Bob has paid ahead, Carol is archived."""
    a = clinic.patient("Alice")
    done = clinic.plan(a, 100, "Done", executed_final_price=100)
    clinic.plan(a, 50, "Planned")
    standalone = clinic.invoice(a, items=[(None, 50), (None, 50)], discount=20)
    linked = clinic.invoice(a, items=[(1, 100, done.id)])
    clinic.pay(linked, 60, payment_date=date(2024, 2, 1))
    refunded = clinic.pay(linked, 40, payment_date=date(2024, 4, 1))
    clinic.reverse(refunded, payment_date=date(2024, 4, 3))
    holder = clinic.invoice(a, notes=C.PATIENT_CREDIT_NOTES, status="Paid")
    clinic.pay(holder, 30, payment_date=date(2024, 2, 10))
    cancelled_fee = clinic.invoice(a, items=[(1, 25)], notes=EXAM, status="Cancelled")
    clinic.pay(cancelled_fee, 25, payment_date=date(2024, 3, 1))
    live_fee = clinic.invoice(a, items=[(1, 25)], notes=EXAM)
    cancelled = clinic.invoice(a, items=[(1, 1000)], status="Cancelled")
    clinic.pay(cancelled, 1000, payment_date=date(2024, 3, 2))

    b = clinic.patient("Bob", phone=None, global_file_no=77)
    bdone = clinic.plan(b, 0, "Done", executed_final_price=100)
    blinked = clinic.invoice(b, items=[(1, 100, bdone.id)], status="Paid")
    clinic.pay(blinked, 150, payment_date=date(2024, 1, 5))
    bstand = clinic.invoice(b, items=[(1, 10.006)], discount=0.004)

    c = clinic.patient("Carol", is_archived=True)
    clinic.pay(clinic.invoice(c, notes=C.PATIENT_CREDIT_NOTES, status="Paid"), 500)
    return dict(a=a, b=b, c=c, standalone=standalone, linked=linked, live_fee=live_fee, bstand=bstand)


def test_treatment_summaries(L, books, session, sql_log):
    a, b = books["a"].id, books["b"].id
    with sql_log() as seen:
        out = L.treatment_summaries([a, str(b), float(a), "x", None, -1, 0, "3.5"], session)
    assert len(seen) == 4 and list(out) == [a, b]
    assert out[a] == {"plan_total": 255.0, "done_total": 205.0, "paid": 115.0, "paid_total": 115.0,
                      "remaining": 140.0, "remaining_total": 140.0, "debt": 90.0, "credit": 0.0,
                      "items": 2, "last_payment_date": "2024-04-01"}
    assert out[b]["done_total"] == 100.0 + 10.01 and out[b]["credit"] == 150.0 - (100.0 + 10.01)
    assert L.treatment_summary(b, session) == out[b]
    with sql_log() as seen:
        for nothing in ("x", 0, -5, None):
            assert L.treatment_summary(nothing, session) == L._empty_treatment_summary()
        assert L.treatment_summaries(None, session) == {} and L.treatment_summaries([], session) == {}
    assert seen == []
    assert L._empty_treatment_summary() == {"plan_total": 0.0, "done_total": 0.0, "paid": 0.0, "paid_total": 0.0,
                                            "remaining": 0.0, "remaining_total": 0.0, "debt": 0.0, "credit": 0.0,
                                            "items": 0, "last_payment_date": None}


def test_summaries_do_not_round_sums(L, clinic, session):
    p = clinic.patient()
    clinic.plan(p, 0.1)
    clinic.plan(p, 0.2, " Done ")
    out = L.treatment_summary(p.id, session)
    assert (out["plan_total"], out["done_total"], out["debt"]) == (0.1 + 0.2, 0.2, 0.2)


def test_debtors(L, books, session):
    rows = L.report_debtors(session)
    # the cancelled exam fee's 25 is carried to the live one, as the treatment summary counts it
    assert rows == [{"patient_id": books["a"].id, "patient_name": "Alice", "plan_total": 255.0, "paid": 115.0,
                     "remaining": 140.0, "debt": 90.0, "last_payment": "2024-04-01"}]


def test_debtors_by_activity(L, clinic, books, session):
    quiet = clinic.patient("Quiet")
    clinic.plan(quiet, 70, "Done", created_at=datetime(2023, 5, 1), updated_at=datetime(2023, 5, 1))
    touched = clinic.patient("Touched")
    clinic.plan(touched, 60, "Done", created_at=datetime(2023, 5, 1), updated_at=datetime(2024, 3, 15))
    tiny = clinic.patient("Tiny")
    clinic.plan(tiny, 0.0001, "Done")
    assert [r["patient_name"] for r in L.report_debtors(session, include_all_dates=True, from_date="bad")] == [
        "Alice", "Quiet", "Touched"]
    march = L.report_debtors(session, from_date="2024-03-01", to_date="2024-03-31", include_all_dates=False)
    assert [r["patient_name"] for r in march] == ["Alice", "Touched"]
    assert L.report_debtors(session, from_date="2024-03-31", to_date="2024-03-01", include_all_dates=False) == []
    assert len(L.report_debtors(session, from_date="2024-03-01", include_all_dates=False)) == 3
    from fastapi import HTTPException
    with pytest.raises(HTTPException):
        L.report_debtors(session, from_date="soon", to_date="later", include_all_dates=False)
    with pytest.raises(TypeError):
        L.report_debtors(session, "2024-03-01")


def test_creditors(L, books, session):
    rows = L.report_creditors(session)
    assert rows == [{"patient_id": books["b"].id, "patient_name": "Bob", "patient_file_no": 77, "patient_phone": "",
                     "credit": 150.0 - (100.0 + 10.01)}]


@pytest.mark.parametrize("amounts, credit", [((0.004,), None), ((0.005,), 0.005), ((0.1, 0.2), 0.1 + 0.2)])
def test_creditors_threshold(L, clinic, C, session, amounts, credit):
    p = clinic.patient("")
    holder = clinic.invoice(p, notes=C.PATIENT_CREDIT_NOTES, status="Paid")
    for x in amounts:
        clinic.pay(holder, x)
    rows = L.report_creditors(session)
    assert rows == ([] if credit is None else [{"patient_id": p.id, "patient_name": "—", "patient_file_no": None,
                                                 "patient_phone": "", "credit": credit}])


def test_exam_fee_payment_follows_the_live_fee_only_in_some_reports(L, clinic, session):
    p = clinic.patient("Eve")
    fee = clinic.invoice(p, items=[(1, 50)], notes=EXAM, status="Cancelled")
    clinic.pay(fee, 50)
    assert L.report_creditors(session) == []  # without a live fee the payment does not count
    live = clinic.invoice(p, items=[(1, 20)], notes=EXAM, status="Cancelled")
    assert L.report_creditors(session) == []
    live.status = "Open"
    session.flush()
    assert L.report_creditors(session)[0]["credit"] == 30.0
    assert L.treatment_summary(p.id, session)["paid"] == 50.0
    assert L.report_debtors(session) == []  # carried to the live fee, as the invoice totals carry it
    assert [r["balance"] for r in L.report_unpaid_invoices(session)] == [20.0]


def test_unpaid_invoices(L, books, clinic, session):
    rows = L.report_unpaid_invoices(session)
    # items without a quantity add nothing here, and no exam-fee payment moves
    assert [(r["invoice_id"], r["balance"]) for r in rows] == [
        (books["linked"].id, 40.0), (books["live_fee"].id, 25.0), (books["bstand"].id, 10.006 - 0.004)]
    assert rows[0] == {"invoice_id": books["linked"].id, "patient_id": books["a"].id, "patient_name": "Alice",
                       "status": "Open", "total": 100.0, "paid": 60.0, "balance": 40.0}


@pytest.mark.parametrize("items, discount, status, paid, listed", [
    ([(2, 50), (2, 50)], 20, "Open", 100, 80.0),
    ([(1, 100)], 0, "Paid", 90, 10.0),
    ([(1, 100)], 0, "cancelled", 0, 100.0),
    ([(1, 100)], 0, "Cancelled", 0, None),
    ([(1, 0.0001)], 0, "Open", 0, None),
    ([(1, 0.0002)], 0, "Open", 0, 0.0002),
    ([(None, 50), (0, 80), (1, 5)], 0, "Open", 0, 5.0),
    ([], 0, "Open", 0, None),
    ([(1, 10)], 0, "Open", 20, None),
])
def test_unpaid_invoice_cases(L, clinic, session, items, discount, status, paid, listed):
    p = clinic.patient(None)
    inv = clinic.invoice(p, items=items, discount=discount, status=status, pays=[paid] if paid else [])
    rows = L.report_unpaid_invoices(session)
    assert [r["balance"] for r in rows] == ([] if listed is None else [pytest.approx(listed, abs=1e-12)])
    if rows:
        assert rows[0]["patient_name"] is None and rows[0]["status"] == status and rows[0]["invoice_id"] == inv.id


def test_unpaid_names_of_missing_patients(L, clinic, session, dangling):
    clinic.invoice(items=[(1, 5)]).patient_id = 987
    session.flush()
    assert [r["patient_name"] for r in L.report_unpaid_invoices(session)] == ["987"]
    import inspect

    assert inspect.signature(L.report_unpaid_invoices).return_annotation is inspect.Signature.empty
    assert inspect.signature(L.report_creditors).return_annotation == L.List[dict]


def _today():
    import app.gatekit as gk

    return gk._now_local_naive().date()


def test_collections_today_and_month(L, C, clinic, session):
    today = _today()
    empty = L.collections_today(session)
    assert empty == {"date": today.isoformat(), "count": 0, "total": 0}
    p = clinic.patient()
    inv = clinic.invoice(p)
    pay = clinic.pay(inv, 100.125, payment_date=today)
    clinic.reverse(pay, payment_date=today, created_at=datetime.utcnow())
    clinic.pay(inv, 10, payment_date=today, method=C.INTERNAL_CREDIT_PAYMENT_METHOD, note=C.PATIENT_CREDIT_APPLIED_NOTE)
    clinic.pay(inv, 7.5, payment_date=today.replace(day=1))
    clinic.pay(inv, 1000, payment_date=today.replace(day=1) - timedelta(days=1))
    assert L.collections_today(session) == {"date": today.isoformat(), "count": 1 + (today.day == 1),
                                            "total": 7.5 if today.day == 1 else 0.0}
    assert L.month_to_date(session) == {"from": today.replace(day=1).isoformat(), "to": today.isoformat(),
                                        "count": 2, "total": 7.5}


def test_cashflow_and_production(L, clinic, session, m):
    p = clinic.patient()
    inv = clinic.invoice(p)
    clinic.pay(inv, 100.1, payment_date=date(2024, 3, 5))
    session.add_all([m.Expense(amount=0.2, date="2024-03-10"),
                     m.Expense(amount=99, date="2024-03-10", include_in_clinic_total=False),
                     m.Expense(amount=5, date="2024-04-01")])
    clinic.plan(p, 100, "Done", date="2024-03-02", discount=10)
    clinic.plan(p, 40, "Done", date="2024-03-31", executed_final_price=35.555)
    clinic.plan(p, 500, "done", date="2024-03-03")
    clinic.plan(p, 500, "Done ", date="2024-03-03")
    clinic.plan(p, 500, "Planned", date="2024-03-03")
    clinic.plan(p, 500, "Done", date="2024-04-01")
    session.flush()
    assert L.report_cashflow("2024-03-01", "2024-03-31", session) == {
        "income": 100.1, "expenses": 0.2, "net": 100.1 - 0.2, "from": "2024-03-01", "to": "2024-03-31"}
    assert L.report_cashflow("2024-05-01", "2024-05-31", session)["expenses"] == 0.0
    assert L.report_production("2024-03-01", "2024-03-31", session) == {
        "count": 2, "done": 2, "total": 125.56, "from": "2024-03-01", "to": "2024-03-31"}
    assert L.report_production("2024-03-31", "2024-03-01", session)["total"] == 0


def test_route_handlers(L, books, session, engine):
    import inspect

    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    import app.db

    for fn in (L.collections_today, L.month_to_date, L.report_cashflow, L.report_production, L.treatment_summaries,
               L.treatment_summary, L.report_debtors, L.report_creditors, L.report_unpaid_invoices,
               L.patient_recent_payments):
        params = inspect.signature(fn).parameters
        assert params["session"].default.dependency is app.db.get_session
    api = FastAPI()
    api.get("/debtors")(L.report_debtors)
    api.get("/creditors")(L.report_creditors)
    api.get("/unpaid")(L.report_unpaid_invoices)
    api.get("/summary/{patient_id}")(L.treatment_summary)
    api.get("/history")(L.patient_recent_payments)
    api.get("/cashflow")(L.report_cashflow)
    api.get("/production")(L.report_production)
    api.get("/today")(L.collections_today)
    api.get("/summaries")(L.treatment_summaries)
    session.commit()
    client = TestClient(api)
    # repeated query parameters give the list; one text is one id, never its digits
    a, b = books["a"].id, books["b"].id
    both = client.get("/summaries", params=[("patient_ids", a), ("patient_ids", b)]).json()
    assert both == {str(k): v for k, v in L.treatment_summaries([a, b], session).items()}
    assert list(client.get("/summaries", params={"patient_ids": f"{a}{b}"}).json()) == [f"{a}{b}"]
    assert client.get("/summaries", params={"patient_ids": "x"}).status_code == 422
    assert client.get("/debtors").json() == L.report_debtors(session)
    march = client.get("/debtors", params={"from_date": "2024-05-01", "to_date": "2024-05-31",
                                           "include_all_dates": "false"})
    assert march.json() == []
    assert client.get("/creditors").json() == L.report_creditors(session)
    assert client.get("/unpaid").json() == L.report_unpaid_invoices(session)
    assert client.get(f"/summary/{books['a'].id}").json()["debt"] == 90.0
    hist = client.get("/history", params={"patient_id": books["a"].id, "limit": 2}).json()
    assert [h["id"] for h in hist] == [r["id"] for r in L.patient_recent_payments(books["a"].id, 2, session)]
    assert client.get("/cashflow", params={"from_date": "2024-02-01", "to_date": "2024-02-29"}).json()["income"] == 90.0
    assert client.get("/cashflow", params={"from_date": "", "to_date": "x"}).status_code == 400
    assert client.get("/production", params={"from_date": "a", "to_date": "z"}).json()["from"] == "a"
    assert client.get("/today").json()["count"] == 0
