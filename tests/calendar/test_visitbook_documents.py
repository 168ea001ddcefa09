"""Appointment documents: context of one appointment, the batch with next
appointments and online-booking flags, and the ownership keys."""

import sys
import types
from datetime import datetime

import pytest
from sqlalchemy import select, text

from app.models import Appointment, Patient, User
from app.services import visitbook as vb

from ..statements import sent_statements
from tests.parents import patient_row

NOW = datetime(2024, 6, 10, 12, 0)
BATCH_KEYS = ["next_appointment_id", "next_appointment_start_at", "is_online_booking", "online_review_required"]


@pytest.fixture
def role(monkeypatch):
    """This server's branch code as the branch-role state reports it."""
    import app.clinical_sync_v15_contract as contract
    import app.services.outpostdesk as od

    state = {"role_selected": False, "role": "", "branch_code": ""}
    monkeypatch.setattr(od, "role_state", lambda: dict(state))
    contract.reset()

    def set_branch(code):
        state.update(role_selected=True, role=od.ROLE_BRANCH, branch_code=code)

    yield set_branch
    contract.reset()


@pytest.fixture
def clinic_now(monkeypatch):
    monkeypatch.setattr(vb, "_now_local_naive", lambda: NOW)


def queries(engine):
    return sent_statements(engine, prefix="SELECT")


@pytest.fixture
def slotdesk(monkeypatch):
    """A stand-in online booking service answering with the given flags."""
    def install(answer):
        mod = types.ModuleType("app.online_booking.slotdesk")
        mod.calls = []

        def online_flags_for_appointments(session, ids):
            mod.calls.append(list(ids))
            return answer(session, ids) if callable(answer) else answer

        mod.online_flags_for_appointments = online_flags_for_appointments
        monkeypatch.setitem(sys.modules, "app.online_booking.slotdesk", mod)
        return mod

    return install


def appt(session, start, patient_id=1, doctor=None, status="Scheduled", **kw):
    row = Appointment(patient_id=patient_row(session, patient_id), doctor_user_id=doctor, start_at=start,
                      end_at=start and start.replace(minute=30), status=status, **kw)
    session.add(row)
    session.flush()
    return row


def test_document_of_one_appointment(session, role):
    role("B1")
    patient = Patient(full_name="  Mona Ali ", phone=" 0100 ", global_file_no=42, patient_uid="P-UID",
                      global_uid="G-UID", medical_alerts='{"allergy": "penicillin"}')
    doctor = User(username=" drsami ", full_name=" Dr Sami ")
    session.add_all([patient, doctor])
    session.flush()
    row = appt(session, NOW, patient.id, doctor.id, owner_branch_code="B2", origin_branch_code="B3",
               source_doctor_name="ignored")
    doc = vb.serialize_appointment_with_context(row, patient, doctor)
    columns = list(Appointment.__table__.columns.keys())
    assert list(doc)[:len(columns)] == columns
    assert list(doc)[len(columns):] == [
        "patient_name", "patient_file_no", "patient_global_file_no", "patient_phone", "patient_medical_alerts",
        "doctor_name", "doctor_username", "local_branch_code", "is_foreign", "read_only", "sync_state"]
    assert {k: doc[k] for k in list(doc)[len(columns):]} == {
        "patient_name": "Mona Ali", "patient_file_no": 42, "patient_global_file_no": 42,
        "patient_phone": "0100", "patient_medical_alerts": '{"allergy": "penicillin"}',
        "doctor_name": "Dr Sami", "doctor_username": "drsami", "local_branch_code": "B1",
        "is_foreign": True, "read_only": True, "sync_state": "synced_read_only"}
    assert doc["patient_uid"] == "P-UID" and doc["start_at"] == NOW.isoformat()
    assert (doc["owner_branch_code"], doc["origin_branch_code"]) == ("B2", "B3")
    assert not any(k in doc for k in BATCH_KEYS)


@pytest.mark.parametrize("own_uid, patient, doctor, source, expected", [
    (None, None, None, None,
     {"patient_name": "", "patient_file_no": None, "patient_uid": "", "patient_phone": "",
      "patient_medical_alerts": "{}", "doctor_name": "", "doctor_username": ""}),
    ("A-UID", None, None, " Dr Old ",
     {"patient_uid": "A-UID", "doctor_name": " Dr Old ", "doctor_username": ""}),
    (None, {"patient_uid": "", "global_uid": "G-UID", "medical_alerts": ""}, {"username": "u1", "full_name": "  "},
     None, {"patient_uid": "G-UID", "patient_medical_alerts": "{}", "doctor_name": "u1", "doctor_username": "u1"}),
    (None, {"patient_uid": "P-UID", "global_uid": "G-UID"}, {"username": "", "full_name": None}, "kept",
     {"patient_uid": "P-UID", "doctor_name": "", "doctor_username": ""}),
])
def test_patient_and_doctor_fields(role, own_uid, patient, doctor, source, expected):
    row = Appointment(id=3, patient_uid=own_uid, source_doctor_name=source)
    doc = vb.serialize_appointment_with_context(
        row, Patient(**patient) if patient is not None else None, User(**doctor) if doctor is not None else None)
    assert {k: doc[k] for k in expected} == expected


@pytest.mark.parametrize("local, owner, state", [
    ("B1", "B2", "synced_read_only"),
    ("B1", "B1", "local_owner"),
    ("B1", "", "local_owner"),
    ("", "B2", "local_owner"),
])
def test_sync_state_follows_ownership(role, local, owner, state):
    if local:
        role(local)
    doc = vb.serialize_appointment_with_context(Appointment(id=1, owner_branch_code=owner))
    assert doc["sync_state"] == state


def test_sync_state_without_is_foreign_entry(role):
    import app.clinical_sync_v15_contract as contract

    contract.script("ownership_metadata", {"owner_branch_code": "Z"})
    doc = vb.serialize_appointment_with_context(Appointment(id=1, owner_branch_code="B2"))
    assert doc["owner_branch_code"] == "Z" and doc["sync_state"] == "local_owner" and "is_foreign" not in doc


def test_next_appointments(session, role, clinic_now):
    P, Q = 1, 2
    session.add(Patient(id=P, full_name="P"))
    session.add(Patient(id=Q, full_name="Q"))
    session.add(Patient(id=99))                                      # a patient without a name
    session.flush()
    past = appt(session, datetime(2024, 6, 9, 9, 0), P)
    cancelled = appt(session, datetime(2024, 6, 11, 9, 0), P, status="Cancelled")
    at_now = appt(session, NOW, P)                                   # exactly the search start
    a = appt(session, datetime(2024, 6, 12, 9, 0), P)
    b = appt(session, datetime(2024, 6, 12, 9, 0), P)                # same start, higher id
    c = appt(session, datetime(2024, 6, 13, 9, 0), P, deleted_at=datetime(2024, 6, 1))
    nostart = appt(session, None, P)
    q_future = appt(session, datetime(2024, 6, 20, 9, 0), Q)
    q_last = appt(session, datetime(2024, 6, 21, 9, 0), Q)
    orphan = appt(session, datetime(2024, 6, 1, 9, 0), 99)
    later = appt(session, datetime(2024, 7, 1, 9, 0), 99)
    session.commit()
    rows = [past, None, a, b, c, nostart, q_future, q_last, orphan, at_now, a]
    docs = vb.serialize_appointments_with_context(session, rows)
    got = [(d["id"], d["next_appointment_id"], d["next_appointment_start_at"]) for d in docs]
    iso = lambda r: r.start_at.isoformat()  # noqa: E731
    assert got == [
        (past.id, a.id, iso(a)),          # first after the clinic now, cancelled one skipped
        (a.id, c.id, iso(c)),             # b starts at the same time: not later; deleted rows still count
        (b.id, c.id, iso(c)),
        (c.id, None, ""),
        (nostart.id, None, ""),
        (q_future.id, q_last.id, iso(q_last)),
        (q_last.id, None, ""),
        (orphan.id, later.id, iso(later)),
        (at_now.id, a.id, iso(a)),
        (a.id, c.id, iso(c)),
    ]
    assert docs[7]["patient_name"] == "" and docs[0]["patient_name"] == "P"
    assert all(d["is_online_booking"] is False and d["online_review_required"] is False for d in docs)


def test_next_start_shows_microseconds_only_when_set(session, role, clinic_now):
    row = appt(session, datetime(2024, 6, 11, 9, 0), 1)
    appt(session, datetime(2024, 6, 11, 9, 30, 0, 250), 1)
    session.commit()
    [doc] = vb.serialize_appointments_with_context(session, (row,))
    assert doc["next_appointment_start_at"] == "2024-06-11T09:30:00.000250"


def test_batch_costs_at_most_four_queries(session, engine, role, clinic_now, slotdesk):
    for pid in (1, 2, 3):
        session.add(Patient(id=pid, full_name=f"p{pid}"))
    session.add_all([User(id=7, username="d7"), User(id=8, username="d8")])
    rows = [appt(session, datetime(2024, 6, 10 + i, 9, 0), 1 + i % 3, 7 + i % 2) for i in range(12)]
    session.commit()
    rows = session.execute(select(Appointment).order_by(Appointment.id)).scalars().all()

    def flags(s, ids):
        found = s.execute(text("SELECT id FROM appointment WHERE id = ANY(:ids)") if engine.dialect.name ==
                          "postgresql" else text("SELECT id FROM appointment"), {"ids": ids}).scalars().all()
        return {found[0]: {"review": True}}

    service = slotdesk(flags)
    with queries(engine) as seen:
        docs = vb.serialize_appointments_with_context(session, rows)
    assert len(docs) == 12 and len(seen) <= 4
    assert service.calls == [[r.id for r in rows]]
    assert docs[0]["is_online_booking"] and docs[0]["online_review_required"]
    assert [d["doctor_name"] for d in docs[:2]] == ["d7", "d8"]


def test_empty_and_startless_batches(session, engine, monkeypatch, role):
    def no_clock():
        raise AssertionError("clinic time read")

    monkeypatch.setattr(vb, "_now_local_naive", no_clock)
    with queries(engine) as seen:
        assert vb.serialize_appointments_with_context(session, None) == []
        assert vb.serialize_appointments_with_context(session, [None]) == []
    assert seen == []
    row = appt(session, None, 1, 7)
    session.commit()
    session.refresh(row)
    with queries(engine) as seen:
        [doc] = vb.serialize_appointments_with_context(session, [row])
    assert len(seen) == 3  # patients, doctors and online flags; nothing upcoming without a start
    assert (doc["next_appointment_id"], doc["next_appointment_start_at"]) == (None, "")


@pytest.mark.parametrize("answer, expected", [
    ({}, [(False, False), (False, False)]),
    ("rows", [(True, True), (True, False)]),
    ("raise", [(False, False), (False, False)]),
    ("clears the ids", [(True, True), (True, False)]),
])
def test_online_flags(session, role, clinic_now, slotdesk, answer, expected):
    one, two = appt(session, NOW, 1), appt(session, NOW, 2)
    session.commit()
    if answer == "rows":
        slotdesk({one.id: {"review": 1}, two.id: {"review": False}, 999: {"review": True}})
    elif answer == "clears the ids":
        def clearing(s, ids):
            ids.clear()
            return {one.id: {"review": True}, two.id: {}}

        slotdesk(clearing)
    elif answer == "raise":
        slotdesk(lambda s, ids: (_ for _ in ()).throw(RuntimeError("service down")))
    else:
        slotdesk(answer)
    docs = vb.serialize_appointments_with_context(session, [one, two])
    assert [(d["is_online_booking"], d["online_review_required"]) for d in docs] == expected


def test_missing_service_gives_no_flags(session, role, clinic_now, monkeypatch):
    # an entry of None makes the import fail, as for a server without the
    # service (deleting the entry would import a second copy of the real one)
    monkeypatch.setitem(sys.modules, "app.online_booking.slotdesk", None)
    assert vb._online_booking_flags(session, [1, 2]) == {}


def test_failing_lookup_keeps_the_callers_transaction(session, role, clinic_now, slotdesk):
    row = appt(session, NOW, 1)
    session.commit()

    def broken(s, ids):
        s.execute(text("SELECT no_such_column FROM appointment"))

    slotdesk(broken)
    session.get(Patient, 1).full_name = "kept"
    session.flush()
    [doc] = vb.serialize_appointments_with_context(session, [row])
    assert doc["is_online_booking"] is False and doc["patient_name"] == "kept"
    session.commit()
    assert session.get(Patient, 1).full_name == "kept"


def test_single_document(session, role, clinic_now):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"session.{name} used")

    assert vb.serialize_single_appointment_with_context(Untouchable(), None) is None
    row = appt(session, NOW, 1)
    nxt = appt(session, datetime(2024, 6, 11, 9, 0), 1)
    session.commit()
    doc = vb.serialize_single_appointment_with_context(session, row)
    assert doc["id"] == row.id and doc["next_appointment_id"] == nxt.id
    assert doc["sync_state"] == "local_owner" and all(k in doc for k in BATCH_KEYS)
