"""Whether a cancelled exam fee bills treatment reads its lines' links one way
in every form: the single and batch invoice totals and the branch balance
main receives agree on any stored link (none, 0, a real id, an id no row can
hold), so a paid fee is carried, or not, alike everywhere."""

from __future__ import annotations

import pytest

import app.models as M
from app.services import coinrelay, tillcore

from tests.parents import patient_row


# (the cancelled fee's line link, what the replacing fee still owes)
@pytest.mark.parametrize("link, owed", [(None, 0.0), (0, 0.0), (5, 50.0), (-1, 50.0)],
                         ids=["none", "zero", "linked", "negative"])
def test_every_form_reads_a_link_alike(db_url, session, link, owed):
    pid = patient_row(session, 1)
    cancelled = M.Invoice(patient_id=pid, status="Cancelled", notes="Auto exam fee: visit")
    replacing = M.Invoice(patient_id=pid, status="Open", notes="Auto exam fee: replaced")
    session.add_all([cancelled, replacing])
    session.flush()
    session.add_all([
        M.InvoiceItem(invoice_id=cancelled.id, qty=1.0, unit_price=50.0, treatment_plan_item_id=link),
        M.Payment(invoice_id=cancelled.id, patient_id=pid, amount=50.0, method="Cash"),
        M.InvoiceItem(invoice_id=replacing.id, qty=1.0, unit_price=50.0),
    ])
    session.commit()
    single = tillcore.invoice_totals(session, replacing.id)["balance"]
    batch = tillcore.invoice_totals_many(session, [cancelled.id, replacing.id])[replacing.id]["balance"]
    branch = coinrelay._local_branch_patient_balance(session, session.get(M.Patient, pid), "BR1")["balance"]
    assert (single, batch, branch) == (owed, owed, owed)
