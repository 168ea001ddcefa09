from datetime import date, datetime

import pytest

from ..invoicebooks import Books
from ..statements import sent_statements

EXAM = "Auto exam fee: visit"


@pytest.fixture
def tc():
    import app.services.tillcore

    return app.services.tillcore


@pytest.fixture
def m():
    import app.models

    return app.models


def statements(engine):
    """SQL statements sent to the database while the block runs (the BEGIN
    that the SQLite engine sends itself left out)."""
    return sent_statements(engine, begin=False)


@pytest.fixture
def books(session):
    """Payments without a date of their own, reversal rows dated 2024-06-01."""
    return Books(session, payment={"created_at": datetime(2024, 1, 1, 9, 0)}, reversal={"payment_date": date(2024, 6, 1)})
