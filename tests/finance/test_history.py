"""A patient's payment history: labels, folded reversals, states and actions."""
from datetime import date, datetime

import pytest


def _by_id(rows):
    return {r["id"]: r for r in rows}


def test_unknown_patient_or_no_payments(L, clinic, session, sql_log):
    with sql_log() as seen:
        assert L.patient_recent_payments(404, 20, session) == []
    assert len(seen) == 1
    p = clinic.patient()
    clinic.invoice(p)
    with sql_log() as seen:
        assert L.patient_recent_payments(p.id, session=session) == []
    assert len(seen) == 2



@pytest.mark.parametrize("patient_id", [2**63, 2**64 + 7, -2**63 - 1, 10**30])
def test_a_patient_id_past_64_bits_names_no_patient(L, clinic, session, patient_id):
    # SQLite's driver cannot bind such a number: the route answered 500
    inv = clinic.invoice(clinic.patient())
    clinic.pay(inv, 10, payment_date=date(2024, 1, 1))
    assert L.patient_recent_payments(patient_id, 20, session) == []


@pytest.fixture
def labelled(clinic, C):
    p = clinic.patient()
    crown = clinic.plan(p, 500, title="Crown", id=42)
    blank = clinic.plan(p, 100, title="", id=43)
    invs = {
        "crown": clinic.invoice(p, items=[{"qty": 1, "unit_price": 500, "description": "x",
                                           "treatment_plan_item_id": crown.id}]),
        "untitled": clinic.invoice(p, items=[{"description": "Filling", "treatment_plan_item_id": blank.id}]),
        "gone": clinic.invoice(p, items=[{"description": "", "treatment_plan_item_id": 999}]),
        "holder": clinic.invoice(p, items=[(1, 1), (1, 2)], notes=C.PATIENT_CREDIT_NOTES),
        "single": clinic.invoice(p, items=[{"description": ""}]),
        "named": clinic.invoice(p, items=[{"description": "Cleaning"}]),
        "none": clinic.invoice(p),
        "many": clinic.invoice(p, items=[(1, 1), (1, 1), (1, 1)], status="Cancelled"),
    }
    pays = {k: clinic.pay(inv, 10, payment_date=date(2024, 2, i + 1)) for i, (k, inv) in enumerate(invs.items())}
    return p, invs, pays


def test_labels_and_statuses(L, labelled, session):
    p, invs, pays = labelled
    rows = _by_id(L.patient_recent_payments(p.id, 20, session))
    related = {k: rows[pay.id]["related"] for k, pay in pays.items()}
    i = {k: inv.id for k, inv in invs.items()}
    assert related == {
        "crown": "Crown — #42", "untitled": "Filling — #43", "gone": " — #999", "holder": "رصيد دائن",
        "single": f"فاتورة — #{i['single']}", "named": f"Cleaning — #{i['named']}",
        "none": f"فاتورة #{i['none']}", "many": f"فاتورة #{i['many']}",
    }
    assert rows[pays["many"].id]["invoice_status"] == "Cancelled"
    # newest accounting day first
    assert [r["id"] for r in L.patient_recent_payments(p.id, 3, session)] == [
        pays["many"].id, pays["none"].id, pays["named"].id]


@pytest.fixture
def folded(C, clinic, session):
    """One invoice's payments in every lifecycle, by name."""
    p = clinic.patient()
    inv = clinic.invoice(p, items=[(1, 300)])
    named = {}
    named["refunded"] = pay = clinic.pay(inv, 100, payment_date=date(2024, 3, 1), note="cash")
    named["older"] = clinic.reverse(pay, note="refund one", created_at=datetime(2024, 3, 2, 9))
    named["newer"] = newer = clinic.reverse(pay, note="refund two", created_at=datetime(2024, 3, 3, 9))
    newer.is_reversed = True
    named["undone"] = undone_only = clinic.pay(inv, 50, payment_date=date(2024, 3, 5))
    undone = clinic.reverse(undone_only, note="Converted from delete request", created_at=datetime(2024, 3, 6))
    undone.is_reversed = True
    named["deleting"] = deleting = clinic.pay(inv, 20, payment_date=date(2024, 3, 7))
    named["drq"] = clinic.reverse(deleting, note="x Converted from delete request", created_at=datetime(2024, 3, 8))
    named["credit_refund"] = clinic.pay(inv, -30, note=f"{C.PATIENT_CREDIT_REFUND_NOTE_PREFIX}: back",
                                        payment_date=date(2024, 3, 9))
    named["audit"] = clinic.pay(inv, -5, is_reversal=True, note="manual", payment_date=date(2024, 3, 10))
    named["plain"] = clinic.pay(inv, 7, payment_date=date(2024, 3, 11))
    session.flush()
    return p, named


ACTIONS = ("can_reverse", "can_undo_reversal", "can_edit", "can_delete")
T, F = True, False

# row, lifecycle state, history (names and kinds, newest reversal first), active refunds, history
# count, actions in ACTIONS order
FOLDED = [
    ("plain", "active", [("plain", "payment")], [], 0, (T, F, T, T)),
    ("refunded", "refunded", [("refunded", "payment"), ("newer", "refund_undone"), ("older", "refund")],
     ["older"], 2, (F, T, F, F)),
    ("undone", "active", [("undone", "payment"), (None, "refund_undone")], [], 1, (T, F, T, T)),
    ("deleting", "refunded", [("deleting", "payment"), ("drq", "delete_request_refund")], ["drq"], 1,
     (F, T, F, F)),
    ("credit_refund", "active", [("credit_refund", "credit_refund")], [], 0, (F, F, F, F)),
    ("audit", "audit_only", [("audit", "refund")], ["audit"], 0, (F, T, F, F)),
]


@pytest.mark.parametrize("name, state, history, active, count, actions", FOLDED, ids=[c[0] for c in FOLDED])
def test_folded_reversals_and_actions(L, folded, session, name, state, history, active, count, actions):
    p, named = folded
    rows = _by_id(L.patient_recent_payments(p.id, 20, session))
    # reversals with an original are folded into it, never listed themselves
    assert set(rows) == {named[k].id for k in ("plain", "refunded", "undone", "deleting", "credit_refund", "audit")}
    r = rows[named[name].id]
    ids = [named[k].id for k in active]
    assert (r["lifecycle_state"], r["active_refund_ids"], r["active_refund_id"], r["history_count"]) == (
        state, ids, ids[0] if ids else 0, count)
    assert [(h["kind"]) for h in r["history"]] == [k for _, k in history]
    assert [h["id"] for h, (n, _) in zip(r["history"], history) if n] == [named[n].id for n, _ in history if n]
    assert tuple(r[k] for k in ACTIONS) == actions


def test_folded_row_fields(L, folded, session):
    p, named = folded
    rows = _by_id(L.patient_recent_payments(p.id, 20, session))
    r = rows[named["refunded"].id]
    assert r["latest_history_note"] == "refund two"
    assert r["history"][1]["payment_date"] == "2024-03-01"  # a reversal stands on its payment's day
    assert rows[named["undone"].id]["is_reversed"] is True
    r = rows[named["audit"].id]
    assert (r["amount"], r["note"], r["payment_date"]) == (-5.0, "manual", "2024-03-10")
    assert list(r) == ["id", "created_at", "payment_date", "amount", "note", "latest_history_note", "related",
                       "invoice_id", "invoice_status", "is_reversal", "is_reversed", "lifecycle_state", "history",
                       "history_count", "active_refund_id", "active_refund_ids", "can_reverse",
                       "can_undo_reversal", "can_edit", "can_delete"]
    assert list(r["history"][0]) == ["id", "created_at", "payment_date", "amount", "note", "kind",
                                     "is_reversal", "is_reversed"]


def test_window_and_limits(L, clinic, session, sql_log):
    p = clinic.patient()
    inv = clinic.invoice(p)
    old = clinic.pay(inv, 10, payment_date=date(2020, 1, 1))
    for i in range(125):
        clinic.pay(inv, 1, payment_date=date(2024, 1, 1))
    rev = clinic.reverse(old, payment_date=date(2024, 6, 1))
    gone = clinic.pay(inv, -1, is_reversal=True, original_payment_id=99999, payment_date=date(2024, 7, 1))
    for limit, n in [(None, 20), (0, 20), (500, 100), (-3, 1), ("7", 7), (10**20, 100), (-10**20, 1), ("1" + "0" * 30, 100)]:
        assert len(L.patient_recent_payments(p.id, limit, session)) == n
    # the reversed payment lies outside the window of 120 and is read by id;
    # an orphaned reversal is not listed
    with sql_log() as seen:
        rows = _by_id(L.patient_recent_payments(p.id, 20, session))
    assert len(seen) <= 5 and any("payment.id IN" in q for q in seen)
    assert gone.id not in rows and rev.id not in rows
