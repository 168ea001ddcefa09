"""Money is bounded where it enters, on every role: a single clinic that
writes no events refuses an amount past 10^12 (or one that is no finite
number) as a branch does, so no figure it serves can be infinite."""

from __future__ import annotations

import json
from decimal import Decimal

import pytest
from sqlalchemy import func, select

import app.models as M
from app.services import carryglance, tillcore

from .moneybound import BOUND

# (what is written, whether it is money the clinic may hold)
ENTRIES = [
    ({"unit_price": float(BOUND)}, True),
    ({"unit_price": Decimal("1000000000000.00")}, True),
    ({"qty": 4, "unit_price": 250_000_000_000.0}, True),
    ({"paid": -float(BOUND)}, True),
    ({"discount": float(BOUND)}, True),
    ({"unit_price": BOUND + 0.01}, False),
    ({"unit_price": Decimal("1000000000000.01")}, False),
    ({"unit_price": 1e13}, False),
    ({"qty": 1e10, "unit_price": 1e300}, False),
    ({"qty": 2, "unit_price": 600_000_000_000.0}, False),  # each number bounded, the line not
    ({"unit_price": float("inf")}, False),
    ({"qty": float("nan")}, False),
    ({"unit_price": Decimal("NaN")}, False),
    ({"paid": BOUND + 0.01}, False),
    ({"paid": float("-inf")}, False),
    ({"paid": Decimal("-Infinity")}, False),
    ({"discount": float("nan")}, False),
    ({"discount": -1e13}, False),
]


def _write(session, pid, *, qty=1, unit_price=10.0, paid=None, discount=0.0):
    inv = M.Invoice(patient_id=pid, status="Open", discount=discount)
    session.add(inv)
    session.flush()
    session.add(M.InvoiceItem(invoice_id=inv.id, qty=qty, unit_price=unit_price))
    if paid is not None:
        session.add(M.Payment(invoice_id=inv.id, patient_id=pid, amount=paid))
    session.commit()
    return inv.id


@pytest.mark.parametrize("role, sync_on", [("", False), ("STANDALONE", True), ("MAIN", False)],
                         ids=["single_clinic", "single_clinic_sync_on", "main_sync_off"])
@pytest.mark.parametrize("entry, bounded", ENTRIES, ids=[repr(e) for e, _ in ENTRIES])
def test_money_entries_are_bounded_on_every_role(relay, session, role, sync_on, entry, bounded):
    relay.role(role, "MAIN" if role == "MAIN" else "")
    relay.flags(financial_sync_enabled=sync_on)
    pid = M.Patient(full_name="Salma")
    session.add(pid)
    session.commit()
    pid = pid.id
    if bounded:
        inv = _write(session, pid, **entry)
        totals = tillcore.invoice_totals_many(session, [inv])[inv]
        assert all(abs(v) <= 2 * BOUND for v in totals.values()), totals
    else:
        with pytest.raises(ValueError, match=r"^invalid_financial_amount: (payment|invoiceitem|invoice)\.\S+"):
            _write(session, pid, **entry)
        session.rollback()
        assert [session.scalar(select(func.count()).select_from(m)) for m in (M.Invoice, M.InvoiceItem, M.Payment)] == [0, 0, 0]
    # every user's dashboard can still be served as strict JSON
    json.dumps(carryglance.build_portable_dashboard_summary(session), allow_nan=False, default=str)


def test_a_stored_amount_changed_past_the_bound_is_refused(relay, session):
    relay.role("", "")
    pid = M.Patient(full_name="Salma")
    session.add(pid)
    session.commit()
    inv = _write(session, pid.id, paid=10.0)
    pay = session.scalars(select(M.Payment)).one()
    pay.amount = 1e13
    with pytest.raises(ValueError, match=r"^invalid_financial_amount: payment\.amount$"):
        session.commit()
    session.rollback()
    assert tillcore.invoice_totals(session, inv)["paid"] == 10.0
