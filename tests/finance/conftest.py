from datetime import date, datetime

import pytest

from ..invoicebooks import Books
from ..statements import sent_statements

EXAM = "Auto exam fee: visit"


@pytest.fixture(scope="session")
def L():
    import app.services.ledgerlens

    return app.services.ledgerlens


@pytest.fixture(scope="session")
def m():
    import app.models

    return app.models


@pytest.fixture(scope="session")
def C():
    import app.constants

    return app.constants


def statements(engine):
    """SQL statements sent while the block runs (the engine's own BEGIN left out)."""
    return sent_statements(engine, begin=False)


@pytest.fixture
def sql_log(engine):
    return lambda: statements(engine)


@pytest.fixture
def clinic(session):
    """Payments dated 2024-01-01, reversal rows a day later."""
    return Books(session, payment={"created_at": datetime(2024, 1, 1, 9, 0), "payment_date": date(2024, 1, 1)},
                 reversal={"created_at": datetime(2024, 1, 2, 9, 0), "payment_date": date(2024, 1, 2)})
