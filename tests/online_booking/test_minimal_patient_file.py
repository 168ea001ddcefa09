"""A first-time patient booked online gets the file a desk registration gives
(the host stand-in completes it after the booking's commit), and the page's
answer promises what the manage view then shows."""

from __future__ import annotations

import json

import pytest
from sqlmodel import select

from app.models import Patient, PatientFileAlias, PatientFileNumberBlock, PatientFileNumberLedger

IDENTITY = ("file_no", "global_file_no", "patient_uid", "global_uid", "origin_branch_code", "owner_branch_code",
            "master_status")


@pytest.fixture
def role(storage_root, monkeypatch):
    """role(name, code): this server's role as the patient master reads it."""
    import app.services.outpostdesk as od

    folder = storage_root / "enterprise"
    monkeypatch.setattr(od, "_ROLE_DIR", folder)
    monkeypatch.setattr(od, "_ROLE_FILE", folder / "server_role.json")

    def set_role(name, code=""):
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "server_role.json").write_text(json.dumps({"role": name, "branch_code": code}))

    return set_role


def _filled(patient) -> dict:
    return {f: getattr(patient, f) not in (None, "") for f in IDENTITY}


def _patient_of(desk, reply) -> Patient:
    from app.models import Appointment
    from app.online_booking.models import OnlineBooking

    desk.session.expire_all()
    booking = desk.session.exec(select(OnlineBooking).where(
        OnlineBooking.booking_code == reply["result"]["booking_code"])).one()
    return desk.session.get(Patient, desk.session.get(Appointment, booking.appointment_id).patient_id)


@pytest.mark.parametrize("server", ["MAIN", "STANDALONE"])
def test_a_new_online_patient_gets_the_file_of_a_desk_patient(desk, role, server):
    from app.services import chartdesk

    role(server, "MAIN" if server == "MAIN" else "")
    desk_patient = chartdesk.create_patient_with_retry(desk.session, {"name": "Mona Adel Farouk",
                                                                      "full_name": "Mona Adel Farouk",
                                                                      "phone": "01112223344"})
    online = [_patient_of(desk, desk.create(full_name=name, phone=phone, start=start))
              for name, phone, start in (("Ahmed Ali Hassan", "01012345678", "2025-01-13T10:00"),
                                         ("Salma Hany Mostafa", "01557778899", "2025-01-13T11:00"))]
    for patient in online:
        assert _filled(patient) == _filled(desk_patient) == dict.fromkeys(IDENTITY, True), patient
        assert patient.master_status == "approved"
    everyone = [desk_patient, *online]
    for column in ("file_no", "global_file_no", "patient_uid"):
        values = [getattr(p, column) for p in everyone]
        assert len(set(values)) == len(values), column
    assert [p.file_no for p in everyone] == [1001, 1002, 1003]
    # the official numbers are in the ledger, the local ones kept as aliases, the first number locked
    ledger = {r.file_no: r.patient_id for r in desk.session.exec(select(PatientFileNumberLedger))}
    assert ledger == {p.global_file_no: p.id for p in everyone}
    aliases = {(a.alias_file_no, a.alias_kind) for a in desk.session.exec(select(PatientFileAlias))}
    assert {(p.file_no, "legacy_local") for p in everyone} <= aliases
    assert chartdesk.patient_file_start_locked(desk.session)


def test_at_a_branch_the_number_comes_from_its_block(desk, role):
    role("BRANCH", "B1")
    block = PatientFileNumberBlock(branch_code="B1", block_start=5000, block_end=5009, next_number=5000)
    desk.session.add(block)
    desk.session.commit()
    patient = _patient_of(desk, desk.create())
    assert (patient.file_no, patient.global_file_no, patient.master_status) == (1001, 5000, "approved")
    assert patient.patient_uid and patient.owner_branch_code == "B1"
    ledger = desk.session.exec(select(PatientFileNumberLedger)).one()
    assert (ledger.file_no, ledger.patient_id, ledger.block_id, ledger.branch_code) == (5000, patient.id, block.id,
                                                                                       "B1")


def test_at_a_branch_without_numbers_the_patient_waits_for_one(desk, role):
    role("BRANCH", "B1")
    patient = _patient_of(desk, desk.create())
    assert (patient.file_no, patient.global_file_no, patient.master_status) == (1001, None, "pending_number")
    assert patient.patient_uid


def test_a_matched_patient_keeps_its_file(desk, role):
    from app.services import chartdesk

    role("MAIN", "MAIN")
    known = chartdesk.create_patient_with_retry(desk.session, {"name": "Ahmed Ali Hassan",
                                                               "full_name": "Ahmed Ali Hassan",
                                                               "phone": "01012345678"})
    before = {f: getattr(known, f) for f in IDENTITY}
    patient = _patient_of(desk, desk.create())
    assert patient.id == known.id and {f: getattr(patient, f) for f in IDENTITY} == before
    assert len(desk.session.exec(select(Patient)).all()) == 1


def test_a_taken_local_number_is_drawn_again(desk, role, monkeypatch):
    """A local number another registration took in the meantime: the
    completion rolls back and takes the next free one."""
    from app.services import chartdesk

    role("MAIN", "MAIN")
    real = chartdesk.next_patient_file_no
    calls = []

    def stale(session):
        calls.append(1)
        if len(calls) == 1:  # the number chosen, then taken by another registration before the commit
            chosen = chartdesk.peek_next_patient_file_no(session)
            session.commit()
            with type(session)(session.get_bind()) as s:
                s.add(Patient(name="Other Patient Here", full_name="Other Patient Here", file_no=chosen))
                s.commit()
            return chosen
        return real(session)

    monkeypatch.setattr(chartdesk, "next_patient_file_no", stale)
    patient = _patient_of(desk, desk.create())
    assert len(calls) == 2 and patient.file_no == 1002 and patient.global_file_no


def test_the_page_promises_what_the_manage_view_shows(desk):
    """With the stand-in's default rules the answer's result mode is the
    status the manage view of the same booking gives."""
    reply = desk.create()
    view = desk.run("booking.view", token=reply["manage_token"])
    assert reply["result"]["result_mode"] == view["result"]["status"] == "pending"


# ---- simultaneous first patients of a fresh clinic


def _book_at_once(desk, engine, count):
    """`count` new patients book at the same moment, each on its own session and thread."""
    import threading

    from sqlmodel import Session

    barrier = threading.Barrier(count)
    replies, errors = [None] * count, []

    def book(i):
        with Session(engine) as s:
            try:
                barrier.wait()
                replies[i] = desk.sd.handle_command(s, {"type": "booking.create", "payload": {
                    "op_key": desk.key(), "full_name": f"Patient {chr(65 + i)} Number", "phone": f"0101234{i:04d}",
                    "start": f"2025-01-13T{9 + i // 2:02d}:00", "doctor_public_id": ("doc10", "doc20")[i % 2]}},
                    desk.now)
            except Exception as exc:  # noqa: BLE001 - kept for the assertion
                errors.append(exc)

    threads = [threading.Thread(target=book, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and all(r["ok"] for r in replies), (errors, replies)


@pytest.mark.parametrize("server", ["MAIN", "STANDALONE"])
def test_simultaneous_first_online_patients_all_get_files(desk, role, engine, server, logged):
    """A fresh clinic (no counter rows, no start lock): the first writers of the
    counter and of the start lock clash (SQLite), and every patient still gets
    its local and official number and its uid."""
    role(server, "MAIN" if server == "MAIN" else "")
    _book_at_once(desk, engine, 12)
    desk.session.expire_all()
    patients = desk.session.exec(select(Patient)).all()
    assert len(patients) == 12
    for patient in patients:
        assert _filled(patient) == dict.fromkeys(IDENTITY, True), patient
    for column in ("file_no", "global_file_no", "patient_uid"):
        assert len({getattr(p, column) for p in patients}) == 12, column
    assert sorted(p.file_no for p in patients) == list(range(1001, 1013))
    assert not [e for e in logged if e[0] == "online_booking_file_start_lock_failed"]


def test_a_completion_waits_for_a_desk_registration_holding_the_number(desk, role, engine):
    """PostgreSQL: a desk registration holds the allocation lock and takes 1001;
    the online patient's file waits for it (seen in pg_locks) and takes 1002."""
    from sqlalchemy import text
    from sqlmodel import Session

    from tests.lockwaits import Worker, wait_for_waiter

    if engine.dialect.name != "postgresql":
        pytest.skip("the allocation lock is PostgreSQL's")
    role("MAIN", "MAIN")
    with Session(engine) as rival:
        rival.execute(text("SELECT pg_advisory_xact_lock(987654321)"))
        online = Worker(lambda: desk.create())
        online.start()
        wait_for_waiter(engine, key=987654321)
        rival.add(Patient(name="Desk Patient Here", full_name="Desk Patient Here", file_no=1001))
        rival.commit()
    reply = online.outcome()
    assert reply["ok"], reply
    patient = _patient_of(desk, reply)
    assert patient.file_no == 1002 and patient.global_file_no and patient.patient_uid
