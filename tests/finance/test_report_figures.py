"""The debtors report and the collections of the month and of today against a
plain reading of the same rows, over a generated clinic."""
import random
from collections import defaultdict
from datetime import date, datetime, timedelta, timezone

import pytest
from sqlalchemy import text
from sqlmodel import select

EXAM = "Auto exam fee: visit"


def _local_today():
    import app.gatekit as gk

    return gk._now_local_naive().date()


@pytest.fixture
def clinic_now(L, monkeypatch):
    """The clinic's now, read once and held for the module: the rows made
    around it and the figures read afterwards fall on one day, even about
    the clinic's midnight."""
    import app.gatekit as gk

    now = gk._now_local_naive()
    monkeypatch.setattr(L, "_now_local_naive", lambda: now)
    return now


@pytest.fixture
def generated(session, C, clinic_now):
    """Patients with plan items, invoices of every kind with items and payments
    around the current month, many of them in it (also on its first day):
    undated rows created about midnight UTC,
    reversals whose original lies inside or outside the month, credit
    transfers, voided rows."""
    import app.models as m

    rnd = random.Random(7)
    today = clinic_now.date()
    first = today.replace(day=1)

    def some_day():
        # half of the days inside the month so far, whatever day of the month the run falls on
        if rnd.random() < 0.5:
            return today - timedelta(days=rnd.randint(0, (today - first).days))
        return first + timedelta(days=rnd.randint(-40, 40))

    def some_time():
        return datetime.combine(some_day(), datetime.min.time()) + timedelta(hours=rnd.choice([0, 1, 21, 22, 23]),
                                                                             minutes=rnd.randint(0, 59))

    patients = [m.Patient(full_name=f"P{i}") for i in range(30)]
    session.add_all(patients)
    session.flush()
    for _ in range(90):
        session.add(m.TreatmentPlanItem(
            patient_id=rnd.choice(patients).id, status=rnd.choice(["Done", " Done ", "done", "Planned"]),
            suggested_price=rnd.choice([0.0, 10.1, 99.99, 250.0]), discount=rnd.choice([0.0, 5.5, 300.0]),
            executed_final_price=rnd.choice([None, None, 0.0, 80.25])))
    invoices = []
    for _ in range(70):
        inv = m.Invoice(patient_id=rnd.choice(patients).id, discount=rnd.choice([0.0, 0.0, 3.3, 1000.0]),
                        status=rnd.choice(["Open", "Paid", "Partially Paid", "Cancelled", " Cancelled "]),
                        notes=rnd.choice([None, None, EXAM, C.PATIENT_CREDIT_NOTES]))
        session.add(inv)
        session.flush()
        invoices.append(inv)
        for _ in range(rnd.randint(0, 3)):
            session.add(m.InvoiceItem(invoice_id=inv.id, unit_price=rnd.choice([5.0, 12.34, 0.1]),
                                      qty=rnd.choice([1.0, 2.0, 3.0]), amount=0.0,
                                      treatment_plan_item_id=rnd.choice([None, None, None, 1]),
                                      voided_at=rnd.choice([None] * 9 + [datetime(2024, 1, 1)])))
    pays = []
    for _ in range(200):
        dated = rnd.random() < 0.8
        pay = m.Payment(invoice_id=rnd.choice(invoices).id, amount=rnd.choice([0.0, 0.1, 0.2, 19.99, 250.005, -3.0]),
                        payment_date=some_day() if dated else None, created_at=some_time(),
                        method=rnd.choice(["cash", "card", C.INTERNAL_CREDIT_PAYMENT_METHOD]),
                        note=rnd.choice([None, "slip 4", C.PATIENT_CREDIT_APPLIED_NOTE]),
                        voided_at=rnd.choice([None] * 15 + [datetime(2024, 1, 1)]))
        session.add(pay)
        pays.append(pay)
    session.flush()
    for pay in rnd.sample(pays, 40):
        pay.is_reversed = True
        session.add(m.Payment(invoice_id=pay.invoice_id, amount=-pay.amount, is_reversal=True,
                              original_payment_id=pay.id, method=pay.method, note=pay.note,
                              payment_date=rnd.choice([some_day(), None]), created_at=some_time()))
    session.flush()
    return today


def _transfer(pay):
    import app.services.tillbalance as tb

    return tb.is_internal_credit_transfer_payment(pay)


def _day(pay):
    import app.gatekit as gk

    if pay.payment_date is not None:
        return pay.payment_date.isoformat()
    if pay.created_at is None:
        return ""
    return gk._utc_naive_to_local_naive(pay.created_at).date().isoformat()


def plain_collected(session, start, end, transfer=_transfer):
    import app.models as m

    pays = session.exec(select(m.Payment)).all()
    by_id = {p.id: p for p in pays}
    kept = []
    for p in pays:
        original = by_id.get(p.original_payment_id) if p.is_reversal and not transfer(p) else None
        day = (_day(original) if original is not None else "") or _day(p)
        if not start <= (day or "0000-00-00") <= end:
            continue
        if (p.is_reversal and p.is_reversed) or transfer(p) or p.voided_at:
            continue
        kept.append((day, p.id, float(p.amount or 0), p.is_reversal))
    kept.sort(reverse=True)
    return {"count": sum(1 for _, _, amount, rev in kept if amount > 0 and not rev),
            "total": round(sum(amount for _, _, amount, _ in kept), 2) if kept else 0}


def plain_debtors(session, C):
    import app.models as m

    sums = defaultdict(lambda: {"plan": 0.0, "done": 0.0, "paid": 0.0, "last": None})
    for t in session.exec(select(m.TreatmentPlanItem)).all():
        done = str(t.status or "").strip() == "Done"
        if done and t.executed_final_price is not None:
            amount = float(t.executed_final_price)
        else:
            amount = max(float(t.suggested_price or 0) - float(t.discount or 0), 0.0)
        sums[t.patient_id]["plan"] += amount
        if done:
            sums[t.patient_id]["done"] += amount
    invoices = {i.id: i for i in session.exec(select(m.Invoice)).all()}
    items = defaultdict(list)
    for it in session.exec(select(m.InvoiceItem).where(m.InvoiceItem.voided_at.is_(None))).all():
        items[it.invoice_id].append(it)
    for inv in invoices.values():
        rows = items[inv.id]
        if inv.status == "Cancelled" or (inv.notes or "") == C.PATIENT_CREDIT_NOTES or not rows:
            continue
        if any(it.treatment_plan_item_id for it in rows):
            continue
        total = max(sum(float(it.unit_price or 0) * float(it.qty or 1.0) for it in rows) - inv.discount, 0.0)
        if total > 0:
            sums[inv.patient_id]["plan"] += total
            sums[inv.patient_id]["done"] += total
    # a cancelled exam fee that bills no treatment carries its kept payments
    # while the patient has a live exam fee (as the invoice totals do)
    exam = [i for i in invoices.values() if (i.notes or "").startswith("Auto exam fee:") and i.voided_at is None]
    receiving = {i.patient_id for i in exam if i.status != "Cancelled"}
    all_lines = defaultdict(list)
    for it in session.exec(select(m.InvoiceItem)).all():
        all_lines[it.invoice_id].append(it)
    carrying = {i.id for i in exam if i.status == "Cancelled" and i.patient_id in receiving and all_lines[i.id]
                and not any(it.treatment_plan_item_id and it.voided_at is None for it in all_lines[i.id])}
    for p in session.exec(select(m.Payment).where(m.Payment.voided_at.is_(None))).all():
        inv = invoices.get(p.invoice_id)
        if inv is None:
            continue
        if inv.id in carrying:
            if not (p.amount > 0 and not p.is_reversal and not p.is_reversed):
                continue
        elif inv.status.strip() == "Cancelled" or (p.is_reversal and p.is_reversed):
            continue
        s = sums[inv.patient_id]
        s["paid"] += float(p.amount or 0)
        if p.amount > 0 and not p.is_reversal:
            s["last"] = max(s["last"] or "", _day(p)) or None
    rows = []
    for pid, name in session.exec(select(m.Patient.id, m.Patient.full_name)).all():
        s = sums[pid]
        debt = max(s["done"] - s["paid"], 0.0)
        if debt > 0.0001:
            rows.append({"patient_id": pid, "patient_name": name, "plan_total": s["plan"], "paid": s["paid"],
                         "remaining": max(s["plan"] - s["paid"], 0.0), "debt": debt, "last_payment": s["last"]})
    return sorted(rows, key=lambda r: -r["debt"])


def test_debtors_match_a_plain_reading(L, C, generated, session):
    expected = plain_debtors(session, C)
    assert len(expected) > 5 and any(r["last_payment"] for r in expected)
    assert L.report_debtors(session) == expected


def test_collections_match_a_plain_reading(L, C, generated, session):
    import app.models as m

    today = generated
    first = today.replace(day=1)
    # an unflushed payment is seen, as the session's own reads would see it
    session.add(m.Payment(invoice_id=session.exec(select(m.Invoice.id)).first(), amount=7.5, payment_date=today))
    got = L.month_to_date(session)
    month = plain_collected(session, first.isoformat(), today.isoformat())
    assert month["count"] > 5
    assert got == {"from": first.isoformat(), "to": today.isoformat(), **month}
    assert L.collections_today(session) == {"date": today.isoformat(),
                                            **plain_collected(session, today.isoformat(), today.isoformat())}


def test_a_replaced_transfer_test_sees_whole_payments(L, C, generated, session, monkeypatch):
    # a test reading more than the method and the note is given the payments themselves
    def transfer(pay):
        return pay.invoice_id % 3 == 0 or _transfer(pay)

    monkeypatch.setattr(L, "_is_internal_credit_transfer", transfer)
    today = generated
    first = today.replace(day=1)
    expected = plain_collected(session, first.isoformat(), today.isoformat(), transfer)
    assert expected != plain_collected(session, first.isoformat(), today.isoformat())
    assert L.month_to_date(session) == {"from": first.isoformat(), "to": today.isoformat(), **expected}


@pytest.fixture
def two_payments(session, clinic_now):
    """10.0 dated today and 5.0 undated, created now; flushed."""
    import app.gatekit as gk
    import app.models as m

    today = clinic_now.date()
    patient = m.Patient(full_name="A")
    session.add(patient)
    session.flush()
    inv = m.Invoice(patient_id=patient.id, status="Open")
    session.add(inv)
    session.flush()
    dated = m.Payment(invoice_id=inv.id, amount=10.0, payment_date=today, method="cash")
    undated = m.Payment(invoice_id=inv.id, amount=5.0, created_at=gk._to_utc_naive(clinic_now), method="cash")
    session.add_all([dated, undated])
    session.flush()
    return today, dated, undated


@pytest.mark.parametrize("attr, value, count, total", [
    ("amount", 99.0, 2, 104.0),
    ("amount", 0.0, 1, 5.0),
    ("payment_date", date(2020, 1, 1), 1, 5.0),
    ("voided_at", datetime(2024, 1, 1), 1, 5.0),
])
def test_collections_read_unwritten_changes_with_autoflush_off(L, session, two_payments, attr, value, count, total):
    # the payments read are the session's own objects, their changes included
    today, dated, _ = two_payments
    session.autoflush = False
    setattr(dated, attr, value)
    assert L.collections_today(session) == {"date": today.isoformat(), "count": count, "total": total}
    assert L.month_to_date(session)["total"] == total


@pytest.mark.parametrize("db_url", ["postgresql"], indirect=True)
def test_an_aware_time_counts_on_its_stored_day(L, session):
    # written, an aware time is kept as its UTC instant (here early on the
    # 1st); that is the one read, not its wall clock (the evening before)
    import app.models as m

    first = _local_today().replace(day=1)
    at = datetime.combine(first - timedelta(days=1), datetime.min.time()).replace(hour=20, tzinfo=timezone(timedelta(hours=-11)))
    pay = m.Payment(amount=5.0, created_at=at, method="cash")  # held: the session keeps its own value
    session.add(pay)
    session.flush()
    assert L.month_to_date(session)["total"] == 5.0


def test_collections_count_the_stored_rows_after_a_statement(L, session, two_payments):
    # a statement past the ORM changed the stored rows; the objects still held are stale
    today, _, _ = two_payments
    session.execute(text("UPDATE payment SET amount = 50"))
    assert L.collections_today(session) == {"date": today.isoformat(), "count": 2, "total": 100.0}


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
def test_debtors_refuse_an_unreadable_stored_time(L, session, two_payments):
    # SQLite keeps any text in a time column: a dated payment's is read as well
    session.commit()
    session.execute(text("UPDATE payment SET created_at = 'not a time' WHERE payment_date IS NOT NULL"))
    session.commit()
    with pytest.raises(ValueError):
        L.report_debtors(session)



@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
def test_collections_read_only_the_rows_they_need(L, C, session, two_payments):
    # an original stored with an unreadable day, reached by no statement of the
    # range (a transfer's reversal keeps its own day): the figures stand
    today, _, _ = two_payments
    session.commit()
    session.execute(text("INSERT INTO payment (id, amount, payment_date, created_at) VALUES (90, 1.0, '', '2020-01-01 00:00:00')"))
    session.execute(text("INSERT INTO payment (amount, method, note, payment_date, created_at, is_reversal, original_payment_id)"
                         " VALUES (-1.0, :m, :n, :d, '2020-01-01 00:00:00', 1, 90)"),
                    {"m": C.INTERNAL_CREDIT_PAYMENT_METHOD, "n": C.PATIENT_CREDIT_APPLIED_NOTE, "d": today.isoformat()})
    session.commit()
    assert L.collections_today(session) == {"date": today.isoformat(), "count": 2, "total": 15.0}

class _NoSelects:
    autoflush = True


@pytest.mark.parametrize("fn", ["month_to_date", "collections_today"])
@pytest.mark.parametrize("session_like", [None, object(), _NoSelects()], ids=["none", "object", "no-selects"])
def test_collections_refuse_what_is_not_a_session(L, fn, session_like):
    with pytest.raises(AttributeError, match="'exec'"):
        getattr(L, fn)(session_like)
