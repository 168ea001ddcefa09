"""A clinic's history with the desk's own ways of taking money, then a
restore of its own exports: a payment of an invoice taken on the chart the
desk shows under that chart's uid (not the invoice's), and a deposit taken on
a chart with no invoice. A merge moves a chart's invoices, not their
payments, so a payment stays on the chart it was taken on through every
merge after it, and a restore leaves it there."""

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import precondition, rule, run_state_machine_as_test
from sqlmodel import select

import app.models as m

from ..stateful import shards
from .test_restore_history import KINDS, T0, ClinicHistory


class DeskPayments(ClinicHistory):
    @precondition(lambda self: self.session.exec(select(m.Invoice.id)).first() is not None)
    @rule(pick=st.integers(0, 50))
    def pay_at_the_desk(self, pick):
        """A payment of an invoice on the chart it is filed on, under the uid
        that chart holds."""
        invoices = self.session.exec(select(m.Invoice).order_by(m.Invoice.id)).all()
        inv = invoices[pick % len(invoices)]
        chart = self.session.get(m.Patient, inv.patient_id)
        self.session.add(m.Payment(invoice_id=inv.id, patient_id=chart.id, patient_uid=chart.patient_uid,
                                   amount=5.0, note=self._mark("payment"), created_at=T0))
        self.session.commit()

    @precondition(lambda self: self._patients())
    @rule(pick=st.integers(0, 50))
    def take_a_deposit(self, pick):
        """Money on a chart with no invoice yet."""
        live = self._patients()
        p = live[pick % len(live)]
        self.session.add(m.Payment(patient_id=p.id, patient_uid=p.patient_uid, amount=20.0,
                                   note=self._mark("payment"), created_at=T0))
        self.session.commit()


def _bind(gk, sr, session):
    DeskPayments.session, DeskPayments.gk, DeskPayments.sr = session, gk, sr
    return DeskPayments()


@shards(5)
def test_a_clinics_history_with_desk_payments_then_a_restore(gk, sr, session, chartroll, shard):
    _bind(gk, sr, session)
    run_state_machine_as_test(shard.seeded(DeskPayments), settings=shard.budget(ci=15, local=300, steps=30))


# Three patients and a second chart of the second one's uid; the second
# patient billed, then merged on hop by hop (2 into 3, 3 into 1, 1 into the
# second chart of 2's uid), money taken on the chart the invoice sits on
# between the hops.
def _invoices_payer(state):
    state.pay(pick=0)


def _the_charts_payer(state):
    state.pay_at_the_desk(pick=0)


def _a_deposit_on_the_invoices_chart(state):
    inv = state.session.exec(select(m.Invoice)).one()
    chart = state.session.get(m.Patient, inv.patient_id)
    state.session.add(m.Payment(patient_id=chart.id, patient_uid=chart.patient_uid, amount=20.0,
                                note=state._mark("payment"), created_at=T0))
    state.session.commit()


MONEY = {"under the invoice's uid": _invoices_payer, "under the chart's uid": _the_charts_payer,
         "a deposit on the invoice's chart": _a_deposit_on_the_invoices_chart}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("money", sorted(MONEY))
def test_payments_taken_along_a_chain_of_three_merges_stay_where_taken(gk, sr, session, chartroll, money, kind):
    state = _bind(gk, sr, session)
    for _ in range(3):
        state.register(born=1950, spelling="plain")
    state.register_with_a_uid_already_held(pick=1)
    state.bill(pick=1, lines=1)
    for pick, into in ((1, 1), (1, 2), (0, 1)):
        MONEY[money](state)
        state.merge_at_the_desk(pick=pick, into=into)
    MONEY[money](state)
    taken_on = sorted((p.note, p.patient_id) for p in session.exec(select(m.Payment)))
    assert len({on for _, on in taken_on}) == 4  # one payment on each chart of the chain
    for spelling in (None, "upper", "urn"):
        state.restore_a_fresh_export(kind=kind, spelling=spelling)
    session.expire_all()
    assert sorted((p.note, p.patient_id) for p in session.exec(select(m.Payment))) == taken_on
    state.teardown()
