"""Answers from this server's own data: the dispatch to the producers, the
income trend and the appointment window."""

from __future__ import annotations

from datetime import date, datetime, timedelta

import pytest

from ..statements import sent_statements

TODAY = date(2026, 3, 5)


@pytest.fixture
def frozen_today(scope, monkeypatch):
    class Frozen(date):
        @classmethod
        def today(cls):
            return TODAY

    monkeypatch.setattr(scope.pl, "date", Frozen)
    return TODAY


def pay(session, amount, day, **fields):
    from app.models import Payment

    session.add(Payment(amount=amount, payment_date=day, **fields))


def test_income_trend(scope, session, frozen_today):
    pay(session, 12.345, TODAY)
    pay(session, 0.001, TODAY)
    pay(session, 100, TODAY, is_reversed=True)
    pay(session, -100, TODAY, is_reversal=True)
    pay(session, 0, TODAY)
    pay(session, 50, TODAY - timedelta(days=6))
    pay(session, 70, TODAY - timedelta(days=7))
    pay(session, 5, TODAY + timedelta(days=1))
    pay(session, 2.5, TODAY - timedelta(days=3))
    pay(session, 2.5, TODAY - timedelta(days=3))
    session.commit()
    days = scope.pl._income_trend(session)["days"]
    assert [d["date"] for d in days] == [(TODAY - timedelta(days=6 - n)).isoformat() for n in range(7)]
    assert days[0] == {"date": "2026-02-27", "label": "27/02", "total": 50.0}
    assert days[-1] == {"date": "2026-03-05", "label": "05/03", "total": 12.35}
    assert [d["total"] for d in days] == [50.0, 0.0, 0.0, 5.0, 0.0, 0.0, 12.35]
    assert scope.pl.compute_local_report(session, "income_trend", {}) == {"days": days}


def test_income_trend_without_payments(scope, session, frozen_today):
    days = scope.pl._income_trend(session)["days"]
    assert len(days) == 7 and all(d["total"] == 0.0 for d in days) and days[-1]["label"] == "05/03"


@pytest.fixture
def people(session):
    from app.models import Patient, User

    patients = [Patient(full_name=f"Patient {n}", global_file_no=100 + n) for n in range(3)]
    doctors = [User(username="dr-a", full_name="Dr A"), User(username="dr-b", full_name="")]
    session.add_all(patients + doctors)
    session.commit()
    return patients, doctors


def appt(session, start, end, **fields):
    from app.models import Appointment

    session.add(Appointment(start_at=start, end_at=end, status=fields.pop("status", "Scheduled"), **fields))


@pytest.mark.parametrize("first, last, ok", [("2024-01-01", "2024-01-31", True), ("2024-01-01", "2024-02-01", False),
                                             ("2024-01-02", "2024-01-01", False), ("2024-01-01", "2024-01-01", True)])
def test_appointment_window_bounds(scope, session, first, last, ok):
    if ok:
        assert scope.pl._appointments(session, first, last)["appointments"] == []
    else:
        with pytest.raises(ValueError, match="^invalid_report_params$"):
            scope.pl._appointments(session, first, last)


def test_appointment_rows(scope, session, people):
    patients, doctors = people
    day = datetime(2024, 1, 10)
    appt(session, day - timedelta(minutes=30), day + timedelta(minutes=30), patient_id=patients[0].id,
         doctor_user_id=doctors[0].id, visit_type="checkup")
    appt(session, day + timedelta(hours=9, minutes=5), day + timedelta(hours=9, minutes=45),
         patient_id=patients[1].id, doctor_user_id=doctors[1].id, source_doctor_name="Dr Recorded")
    appt(session, day + timedelta(hours=10), day + timedelta(hours=11), patient_id=None, doctor_user_id=0,
         status="Done")
    appt(session, day + timedelta(hours=12), None, patient_id=patients[0].id)
    appt(session, day + timedelta(hours=13), day + timedelta(hours=14), deleted_at=day)
    appt(session, day + timedelta(days=1), day + timedelta(days=1, hours=1))
    appt(session, day - timedelta(hours=2), day - timedelta(hours=1))
    session.commit()
    answer = scope.pl.compute_local_report(session, "appointments", {"from_date": "2024-01-10", "to_date": "2024-01-10"})
    assert list(answer) == ["from_date", "to_date", "appointments", "truncated"]
    assert (answer["from_date"], answer["to_date"], answer["truncated"]) == ("2024-01-10", "2024-01-10", False)
    assert answer["appointments"] == [
        {"date": "2024-01-09", "time": "23:30", "end_time": "00:30", "patient_name": "Patient 0", "file_no": 100,
         "doctor_name": "Dr A", "status": "Scheduled", "visit_type": "checkup"},
        {"date": "2024-01-10", "time": "09:05", "end_time": "09:45", "patient_name": "Patient 1", "file_no": 101,
         "doctor_name": "Dr Recorded", "status": "Scheduled", "visit_type": ""},
        {"date": "2024-01-10", "time": "10:00", "end_time": "11:00", "patient_name": "", "file_no": None,
         "doctor_name": "", "status": "Done", "visit_type": ""},
    ]


@pytest.mark.parametrize("count, listed, truncated", [(499, 499, False), (500, 500, True), (600, 500, True)])
def test_appointment_limit_and_one_read_per_person(scope, session, engine, people, count, listed, truncated):
    patients, doctors = people
    start = datetime(2024, 3, 1, 8, 0)
    for n in range(count):
        moment = start + timedelta(minutes=n * 5)
        appt(session, moment, moment + timedelta(minutes=5), patient_id=patients[n % 3].id,
             doctor_user_id=doctors[n % 2].id)
    session.commit()
    session.expunge_all()
    with sent_statements(engine) as reads:
        answer = scope.pl._appointments(session, "2024-03-01", "2024-03-31")
    rows = answer["appointments"]
    assert (len(rows), answer["truncated"]) == (listed, truncated)
    assert rows[0]["time"] == "08:00" and rows[-1]["time"] == (start + timedelta(minutes=(listed - 1) * 5)).strftime("%H:%M")
    patient_reads = [s for s in reads if "FROM patient" in s]
    user_reads = [s for s in reads if 'FROM "user"' in s or "FROM user" in s]
    assert len(patient_reads) == 3 and len(user_reads) == 2


def test_dispatch_to_the_producers(scope, session, monkeypatch):
    import app.routes.finance_admin as admin
    import app.routes.finance_labs as labs
    import app.routes.finance_reports as reports
    import app.routes.finance_transactions as transactions
    import app.routes.patients as patients
    import app.services.ledgerlens as ledgerlens
    import app.services.tillscope as tillscope

    calls = []

    def record(name, result):
        def producer(*args, **kwargs):
            calls.append((name, args, {k: v for k, v in kwargs.items() if k != "session"}))
            return result(*args) if callable(result) else result
        return producer

    monkeypatch.setattr(tillscope, "compute_local_finance_live_snapshot", record("live", {"payments": []}))
    monkeypatch.setattr(ledgerlens, "collections_today", record("today", {"count": 1}))
    monkeypatch.setattr(ledgerlens, "month_to_date", record("month", {"count": 2}))
    monkeypatch.setattr(patients, "list_patients", record("patients", [
        {"id": n, "full_name": f"P{n}", "file_no": n, "phone": None, "secret": "x"} for n in range(45)]))
    monkeypatch.setattr(transactions, "patient_statement_compact", record("statement", {"s": 1}))
    monkeypatch.setattr(labs, "lab_ledger", record("labs", {"l": 1}))
    monkeypatch.setattr(reports, "_validate_report_date_range", record("range", ("S", "E")))
    monkeypatch.setattr(reports, "_report_doctors_core", record("doctors", [{"d": 1}]))
    monkeypatch.setattr(admin, "list_expenses", record("expenses", [{"e": 1}]))
    local = scope.pl.compute_local_report

    assert local(session, "finance_live", {}) == {"payments": []}
    assert local(session, "income_today", {}) == {"count": 1}
    assert local(session, "income_month", {}) == {"count": 2}
    found = local(session, "patients_search", {"q": "ab"})["patients"]
    assert len(found) == 30 and found[29] == {"id": 29, "full_name": "P29", "file_no": 29, "phone": None}
    assert local(session, "patient_statement", {"patient_id": 7, "from_date": "a", "to_date": "b"}) == {"s": 1}
    assert local(session, "labs_ledger", {"lab_id": 0, "start_date": "", "end_date": ""}) == {"l": 1}
    assert local(session, "doctors", {"from_date": "a", "to_date": "b", "doctor_id": 3}) == {"doctors": [{"d": 1}]}
    assert local(session, "expenses", {"from_date": "a", "to_date": "b"}) == {"expenses": [{"e": 1}]}
    assert [c[0] for c in calls] == ["live", "today", "month", "patients", "statement", "labs", "range", "doctors",
                                     "expenses"]
    assert calls[3][2] == {"q": "ab", "include_archived": False}
    assert calls[4][2] == {"patient_id": 7, "from_date": "a", "to_date": "b"}
    assert calls[5][2] == {"lab_id": 0, "include_pending": True, "page": 1, "per_page": 0, "start_date": "",
                           "end_date": ""}
    assert calls[6][1] == ("a", "b") and calls[7][1][:3] == ("S", "E", 3)
    assert calls[8][2] == {"from_date": "a", "to_date": "b", "include_pending": True}

    for empty in (None, []):
        monkeypatch.setattr(patients, "list_patients", record("patients", empty))
        assert local(session, "patients_search", {"q": ""}) == {"patients": []}
    monkeypatch.setattr(reports, "_validate_report_date_range", record("range", ("S", "E", "X")))
    with pytest.raises(ValueError):
        local(session, "doctors", {"from_date": "a", "to_date": "b", "doctor_id": 0})


@pytest.mark.parametrize("name", ["Finance_Live", "", "unknown", None])
def test_unknown_local_report(scope, session, name):
    with pytest.raises(ValueError, match="^invalid_report$"):
        scope.pl.compute_local_report(session, name, {})


def test_host_routes_answer_from_the_database(scope, session):
    from app.models import Expense, Patient

    session.add(Patient(full_name="Sara Nabil", phone="0100"))
    session.add(Expense(category="lab", amount=30, date="2024-01-05", lab_id=2))
    session.commit()
    local = scope.pl.compute_local_report
    assert local(session, "patients_search", {"q": "sara"})["patients"][0]["full_name"] == "Sara Nabil"
    assert local(session, "labs_ledger", {"lab_id": 2, "start_date": "", "end_date": ""})["total"] == 30
    assert local(session, "expenses", {"from_date": "2024-01-01", "to_date": "2024-01-31"})["expenses"][0]["amount"] == 30
