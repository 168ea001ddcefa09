from datetime import date, datetime
from decimal import Decimal

import pytest
from pydantic import BaseModel, ValidationError
from sqlalchemy import text

from app.models import Appointment, Invoice, Patient, Payment
from tests.parents import patient_row


def test_serialize_none_and_plain_values(gk):
    class Doc(BaseModel):
        when: datetime
        n: Decimal

    assert gk.serialize_model(None) is None
    assert gk.serialize_model(Doc(when=datetime(2024, 1, 2, 3), n=Decimal("1.5"))) == {"when": "2024-01-02T03:00:00", "n": 1.5}
    assert gk.serialize_model({"d": date(2024, 1, 2), "_sa_x": 1, 3: "k"}) == {"d": "2024-01-02", 3: "k"}
    assert gk.serialize_model([datetime(2024, 1, 2)]) == ["2024-01-02T00:00:00"]


def test_serialize_appointment_columns(gk, session):
    a = Appointment(patient_id=patient_row(session, 3), start_time=datetime(2024, 5, 6, 9, 30, 0, 15),
                    status="Scheduled",
                    created_at=datetime(2024, 1, 1))
    session.add(a)
    session.commit()
    doc = gk.serialize_model(a)
    assert {k: doc[k] for k in ("id", "patient_id", "doctor_id", "start_time", "end_time", "status", "created_at")} == {
        "id": a.id, "patient_id": 3, "doctor_id": None, "start_time": "2024-05-06T09:30:00.000015",
        "end_time": None, "status": "Scheduled", "created_at": "2024-01-01T00:00:00"}
    assert list(doc) == [c.key for c in Appointment.__table__.columns]


@pytest.mark.parametrize("global_no, archived, expected", [
    (1207, False, {"file_no": 1207, "display_file_no": 1207, "file_no_pending": False}),
    (None, False, {"file_no": None, "display_file_no": None, "file_no_pending": True}),
    (None, True, {"file_no": None, "display_file_no": None, "file_no_pending": False}),
])
def test_serialize_patient_official_number(gk, global_no, archived, expected):
    doc = gk.serialize_model(Patient(id=4, name="م", file_no=55, global_file_no=global_no, is_archived=archived,
                                     created_at=datetime(2024, 1, 1), updated_at=datetime(2024, 1, 1)))
    assert doc["local_file_no"] == 55 and doc["global_file_no"] == global_no
    assert {k: doc[k] for k in expected} == expected


def test_serialize_unreadable_attribute_becomes_null(gk):
    class Flaky:
        __table__ = Invoice.__table__
        id, total = 1, 5.0

        @property
        def note(self):
            raise RuntimeError("lazy load failed")

    doc = gk.serialize_model(Flaky())
    assert list(doc) == [c.key for c in Invoice.__table__.columns]
    assert doc["note"] is None and doc["total"] == 5.0 and doc["id"] == 1


@pytest.mark.parametrize("rows, expected", [
    (None, []), ([], []), ([(3,), (5,)], [3, 5]), ([7, "8", None, "x", 9.9, " -2 ", "12.5", True, [4, 1]],
                                                 [7, 8, 9, -2, 1, 4]),
    ([float("nan"), float("inf"), object(), 3, 3], [3, 3]),
])
def test_scalar_ids(gk, rows, expected):
    assert gk._scalar_ids(rows) == expected


def test_scalar_ids_empty_tuple_row_raises(gk):
    with pytest.raises(IndexError):
        gk._scalar_ids([()])


@pytest.mark.parametrize("row, expected", [
    ({"payment_date": "", "paid_at": "2024-02-29 09:00"}, "2024-02-29"),
    ({"payment_date": "n/a", "paid_at": "n/a", "created_at": "n/a"}, None),
    ({"created_at": "2024-13-45"}, "2024-13-45"),
    ({"payment_date": "paid 2023-05-06 cash"}, "2023-05-06"),
    ({"paid_at": datetime(2022, 3, 4, 23, 59)}, "2022-03-04"),
    ({"received_at": date(2021, 1, 2)}, "2021-01-02"),
    ({"date": "   ", "updated_at": "x 1999-12-31"}, "1999-12-31"),
    ([("payment_date", "2024-01-01")], None),
    ("2024-01-01", None),
])
def test_legacy_payment_date(gk, row, expected):
    assert gk._legacy_payment_date_from_backup_row(row) == expected


def test_prepare_payment_row(gk):
    row = {"payment_date": "  ", "paid_at": "2023-01-02"}
    out = gk._prepare_legacy_payment_row_for_restore(Payment, row)
    assert out == {"payment_date": "2023-01-02", "paid_at": "2023-01-02"} and row["payment_date"] == "  "
    assert gk._prepare_legacy_payment_row_for_restore(Invoice, row) is row
    for same in ({"payment_date": "2020-01-01", "paid_at": "2023-01-02"}, {"payment_date": None}, ["x"]):
        assert gk._prepare_legacy_payment_row_for_restore(Payment, same) is same
    Sub = type("SubPayment", (), {})
    assert gk._prepare_legacy_payment_row_for_restore(Sub, row) is row


def test_model_from_backup_row(gk):
    pay = gk._model_from_backup_row(Payment, {"id": 4, "amount": "12.5", "created_at": "2023-04-01T08:00:00",
                                              "payment_date": None, "unknown": 1})
    assert (pay.id, pay.amount, pay.payment_date, pay.created_at) == (4, 12.5, date(2023, 4, 1), datetime(2023, 4, 1, 8))
    assert not hasattr(pay, "unknown")
    plain = gk._model_from_backup_row(Payment, {"amount": 1})
    assert plain.payment_date is None and plain.id is None


@pytest.mark.parametrize("row", [{"id": 1, "total": "lots"}, {"id": "x"}, {"created_at": "yesterday"}])
def test_model_from_backup_row_refuses_invalid_values(gk, row):
    with pytest.raises(ValidationError):
        gk._model_from_backup_row(Invoice, row)


def test_model_from_backup_row_not_a_mapping(gk):
    with pytest.raises((TypeError, ValueError)):
        gk._model_from_backup_row(Invoice, 5)


def test_sync_sequence(gk, session, engine):
    for i in (1, 2, 40):
        session.add(Invoice(id=i))
    session.commit()
    gk._sync_postgres_sequence(session, Invoice)
    gk._sync_postgres_sequence(session, Patient)
    gk._sync_postgres_sequence(session, object)
    inv = Invoice()
    pat = Patient(name="n")
    session.add_all([inv, pat])
    session.commit()
    assert inv.id == 41
    assert pat.id == (2 if engine.dialect.name == "postgresql" else 1)


def test_sync_sequence_skips_other_databases(gk):
    class Session:
        calls = []

        def get_bind(self):
            return type("Bind", (), {"dialect": type("D", (), {"name": "sqlite"})()})()

        def __getattr__(self, name):
            Session.calls.append(name)
            raise AssertionError(name)

    gk._sync_postgres_sequence(Session(), Invoice)
    assert Session.calls == []


def test_sync_sequence_failure_rolls_back(gk, pg_engine):
    from sqlmodel import Session

    FakeModel = type("FakeModel", (), {"__table__": type("T", (), {"name": "no_such_table", "columns": ["id"]})()})
    with Session(pg_engine) as s:
        s.add(Patient(name="pending"))
        s.flush()
        gk._sync_postgres_sequence(s, FakeModel)
        assert s.exec(text("SELECT count(*) FROM patient")).one()[0] == 0
