"""A session whose rows are narrower than the statement's columns: every
function that reads row cells by position raises instead of reading past the
row (the statements' own columns are what the code indexes)."""

import pytest
from sqlalchemy import create_engine


class Result:
    def __init__(self, rows):
        self.rows = list(rows)

    def all(self):
        return list(self.rows)

    def first(self):
        return self.rows[0] if self.rows else None

    def fetchmany(self, size):
        batch, self.rows = self.rows[:size], self.rows[size:]
        return batch

    def scalars(self):
        return self

    def close(self):
        pass


class NarrowSession:
    """Answers every statement with the same narrow row."""

    autoflush = False

    def __init__(self, row):
        self.row = row
        self.bind = create_engine("sqlite://")

    def get_bind(self):
        return self.bind

    def execute(self, stmt, params=None):
        return Result([self.row])

    exec = execute

    def get(self, model, key):
        return None


def tillcore(name):
    import app.services.tillcore

    return getattr(app.services.tillcore, name)


def ledgerlens(name):
    import app.services.ledgerlens

    return getattr(app.services.ledgerlens, name)


@pytest.mark.parametrize("call,row", [
    (lambda s: tillcore("invoice_totals")(s, 1), (1,)),
    (lambda s: tillcore("invoice_totals_many")(s, [1]), (1, 2)),
    (lambda s: tillcore("invoice_paid_excluding_payment")(s, 1, 2), (1,)),
    (lambda s: tillcore("invoice_payment_item_allocations_many")(s, [1]), (1,)),
    (lambda s: tillcore("treatment_billing_totals_many")(s, [1]), ()),
    (lambda s: ledgerlens("report_creditors")(s), (1, 2)),
    (lambda s: ledgerlens("report_production")("2024-01-01", "2024-12-31", s), (1,)),
    (lambda s: ledgerlens("report_debtors")(s), (1,)),
    (lambda s: ledgerlens("report_unpaid_invoices")(s), (1,)),
    (lambda s: ledgerlens("treatment_summaries")([1], s), (1,)),
], ids=["invoice_totals", "invoice_totals_many", "invoice_paid_excluding_payment",
        "invoice_payment_item_allocations_many", "treatment_billing_totals_many", "report_creditors",
        "report_production", "report_debtors", "report_unpaid_invoices", "treatment_summaries"])
def test_narrow_rows_raise(call, row):
    with pytest.raises(ValueError, match="not enough values to unpack"):
        call(NarrowSession(row))
