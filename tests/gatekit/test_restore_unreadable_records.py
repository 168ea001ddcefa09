"""A stored record of what a restore handed over that cannot be read (nested
past the interpreter's recursion limit, or no JSON at all) is no record: a
payment's edit, a deletion in a patient table and the restores go on as
without one, never with a bare RecursionError."""

from datetime import datetime

import pytest
from sqlmodel import select

import app.models as m

T0 = datetime(2024, 3, 1, 9, 0)
KEYS = ("system.restore.patient_ids_handed_over", "system.restore.patient_ids_handed_over_at",
        "system.restore.tables_handed_over_at")
VALUES = {
    "nested past the recursion limit": "[" * 200000 + "]" * 200000,
    "an object nested past it": '{"a": ' * 100000 + "1" + "}" * 100000,
    "no JSON": "{'1': ['u-x']",
    "a number too large to read": "1" * 5000,
}


@pytest.fixture(params=KEYS)
def key(request):
    return request.param


@pytest.fixture(params=list(VALUES), ids=list(VALUES))
def damaged(request):
    return VALUES[request.param]


def clinic(session, key, value):
    for table in reversed(m.Patient.metadata.sorted_tables):
        session.execute(table.delete())
    session.add(m.Patient(id=1, name="Ali", patient_uid="u-ali", created_at=T0, updated_at=T0))
    session.flush()
    session.add(m.Payment(id=1, patient_id=1, patient_uid="u-ali", amount=20.0, created_at=T0))
    session.add(m.Prescription(id=1, patient_id=1, patient_uid="u-ali", notes="amoxicillin"))
    session.add(m.SystemSetting(key=key, value=value))
    session.commit()


def test_an_unreadable_record_refuses_no_payment_edit_and_no_deletion(gk, session, key, damaged):
    clinic(session, key, damaged)

    session.get(m.Payment, 1).amount = 25.0
    session.commit()
    session.delete(session.get(m.Prescription, 1))
    session.commit()

    session.expire_all()
    assert session.get(m.Payment, 1).amount == 25.0 and session.get(m.Prescription, 1) is None


@pytest.mark.parametrize("kind", ["json", "total", "prescriptions"])
def test_an_unreadable_record_refuses_no_restore(gk, sr, session, chartroll, key, damaged, kind):
    clinic(session, key, damaged)
    from .people import restore_own_export

    restore_own_export(gk, sr, session, kind)

    session.expire_all()
    assert session.exec(select(m.Patient.patient_uid)).all() == ["u-ali"]
    assert session.get(m.Payment, 1).amount == 20.0
