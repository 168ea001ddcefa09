"""The staff side of the booking service: the booking list with its views,
code lookup, limits and related reads, on both databases."""

from __future__ import annotations

from datetime import datetime, timedelta

import pytest
from fastapi import HTTPException

import app.online_booking.slotdesk as sd
from app.models import Appointment, Patient, User
from app.online_booking.models import OnlineBooking, OnlineBookingOp
from tests.parents import patient_row

NOW_LOCAL = datetime(2025, 3, 10, 14, 30)
NOW_UTC = datetime(2025, 3, 10, 12, 30)


class Staff:
    def __init__(self, session):
        self.session = session
        self.seq = 0

    def booking(self, start=NOW_LOCAL, created=NOW_UTC - timedelta(hours=1), *, patient=1, doctor=None, **fields):
        self.seq += 1
        appt = Appointment(patient_id=patient_row(self.session, patient), doctor_user_id=doctor, start_at=start,
                           end_at=start + timedelta(minutes=30) if start else None, status=fields.pop("status", "Scheduled"),
                           visit_type=fields.pop("visit_type", None))
        self.session.add(appt)
        self.session.flush()
        row = OnlineBooking(appointment_id=appt.id, booking_code=fields.pop("code", f"CODE{self.seq:04d}"),
                            manage_token_hash=f"hash{self.seq}", created_at=created, **fields)
        self.session.add(row)
        self.session.commit()
        return row

    def ids(self, **kw):
        return [item["booking_id"] for item in sd.list_bookings(self.session, **kw)["items"]]


@pytest.fixture
def staff(session, monkeypatch):
    monkeypatch.setattr(sd, "_now_local_naive", lambda: NOW_LOCAL)
    monkeypatch.setattr(sd, "utc_now_naive", lambda: NOW_UTC)
    monkeypatch.setenv("QUORVEL_BRANCH_CODE", "")
    return Staff(session)


def test_views_and_their_bounds(staff):
    day = datetime(2025, 3, 10)
    first = staff.booking(day).id
    staff.booking(day + timedelta(days=1))                                    # next midnight: not today
    staff.booking(day - timedelta(seconds=1))
    exactly = staff.booking(day + timedelta(days=5), created=NOW_UTC - timedelta(hours=24)).id
    staff.booking(day + timedelta(days=5), created=NOW_UTC - timedelta(hours=24, seconds=1))
    review = staff.booking(day + timedelta(days=9), created=NOW_UTC - timedelta(days=3), review_required=True).id
    assert staff.ids() == staff.ids(view="  ToDay ") == staff.ids(view=None) == [first]
    assert sd.list_bookings(staff.session, " NEW ")["view"] == "new"
    assert exactly in staff.ids(view="new") and len(staff.ids(view="new")) == 4
    assert staff.ids(view="review") == [review]
    assert len(staff.ids(view="all")) == 6


@pytest.mark.parametrize("view, code", [("pending", ""), ("pending", "CODE0001"), ("toda y", "")])
def test_unknown_view_is_refused_first(staff, view, code):
    with pytest.raises(HTTPException) as err:
        sd.list_bookings(staff.session, view, code)
    assert (err.value.status_code, err.value.detail) == (400, "عرض غير معروف")


def test_code_lookup(staff):
    far = staff.booking(NOW_LOCAL + timedelta(days=7), code="ABCDEFGH").id
    staff.booking()
    assert staff.ids(view="today", code=" abcdefgh ") == [far]
    assert staff.ids(view="all", code="ABCDEFGH") == [far]
    assert sd.list_bookings(staff.session, "Review", "!!bad!!") == {"view": "review", "items": []}
    assert len(staff.ids(view="all", code="   ")) == 2                      # blanks are no code


@pytest.mark.parametrize("limit, count", [(0, 100), (None, 100), (1000, 300), (-5, 1), (3, 3),
                                          (2 ** 64, 300), (-(2 ** 70), 1), ("18446744073709551616", 300)])
def test_limit_bounds(staff, session, limit, count):
    patient_row(session, 1)
    for i in range(301 if count >= 100 else 5):
        session.add(Appointment(id=10000 + i, patient_id=1, start_at=NOW_LOCAL))
        session.add(OnlineBooking(appointment_id=10000 + i, booking_code=f"L{i:07d}", manage_token_hash=f"l{i}",
                                  created_at=NOW_UTC))
    session.commit()
    assert len(staff.ids(view="all", limit=limit)) == count


def test_ties_order_by_id_descending(staff):
    a, b = staff.booking().id, staff.booking().id
    assert staff.ids(view="today") == [b, a] == staff.ids(view="all")


def test_row_contents(staff, session):
    session.add(Patient(id=5, name="x", full_name="Mona Adel Saleh", phone="01099988877", file_no=1043))
    session.add(User(id=7, username="dr7", full_name="   "))
    session.add(User(id=8, username="dr8", full_name=" Dr Eight "))
    session.add(Patient(id=99))  # a patient without a name or a number
    session.commit()
    one = staff.booking(patient=5, doctor=7, review_required=True, visit_type="Checkup",
                        review_reason="possible_existing_file:1043,,id:77", reschedule_count=2)
    two = staff.booking(patient=99, doctor=8, status="Cancelled", review_reason="other:1,2")
    three = staff.booking(patient=5)
    session.add(OnlineBookingOp(op_key="k1", booking_id=two.id, op_type="cancel"))
    session.add(OnlineBookingOp(op_key="k2", booking_id=three.id, op_type="reschedule"))
    session.commit()
    rows = {r["booking_id"]: r for r in sd.list_bookings(session, "today")["items"]}
    assert rows[one.id] == {
        "booking_id": one.id, "booking_code": one.booking_code, "appointment_id": one.appointment_id,
        "start_at": "2025-03-10T14:30:00", "end_at": "2025-03-10T15:00:00", "status": "Scheduled",
        "doctor_user_id": 7, "doctor_name": "dr7", "patient_id": 5, "patient_name": "Mona Adel Saleh",
        "patient_file_no": "1043", "patient_phone": "01099988877", "visit_type": "Checkup",
        "review_required": True, "review_candidates": ["1043", "id:77"], "rescheduled_by_patient": True,
        "reschedule_count": 2, "cancelled_by_patient": False, "created_at": "2025-03-10T11:30:00",
    }
    assert list(rows[one.id]) == list(sd._admin_row(one, session.get(Appointment, one.appointment_id), None, "", 0))
    assert (rows[two.id]["doctor_name"], rows[two.id]["patient_name"], rows[two.id]["patient_file_no"],
            rows[two.id]["review_candidates"], rows[two.id]["cancelled_by_patient"]) == ("Dr Eight", "", None, [], True)
    assert (rows[three.id]["doctor_user_id"], rows[three.id]["doctor_name"], rows[three.id]["cancelled_by_patient"],
            rows[three.id]["rescheduled_by_patient"], rows[three.id]["reschedule_count"]) == (None, "", False, False, 0)


def test_cancelled_ids(staff, session):
    b = staff.booking()
    session.add(OnlineBookingOp(op_key="c", booking_id=b.id, op_type="cancel"))
    session.commit()
    assert sd._cancelled_by_patient_ids(session, [b.id, 999]) == {b.id}
    assert sd._cancelled_by_patient_ids(session, []) == set()


def test_other_branches_and_deleted_appointments_are_not_listed(staff, session, monkeypatch):
    kept = staff.booking().id
    staff.booking(branch_code="other")
    gone = staff.booking()
    session.get(Appointment, gone.appointment_id).deleted_at = NOW_UTC
    session.commit()
    assert staff.ids(view="all") == [kept]


def test_query_count(staff, session, engine, statements):
    with statements(engine, "SELECT") as seen:
        assert sd.list_bookings(session, "all")["items"] == []
    assert len(seen) == 1
    session.add_all([Patient(id=p, name="p", full_name=f"P {p}") for p in (1, 2)] +
                    [User(id=u, username=f"u{u}") for u in (7, 8)])
    session.commit()
    for i in range(12):
        staff.booking(patient=1 + i % 2, doctor=7 + i % 2)
    session.expire_all()
    with statements(engine, "SELECT") as seen:
        assert len(sd.list_bookings(session, "all")["items"]) == 12
    assert len(seen) == 4


def test_summary_counts_equal_the_views(staff, session, engine, statements, monkeypatch):
    from app.online_booking import rules

    monkeypatch.setattr(rules, "feature_state", lambda s: {"effective_enabled": 1, "accepting_bookings": ""})
    assert sd.bookings_summary(session) == {"feature_enabled": True, "accepting_bookings": False, "today": 0,
                                            "new": 0, "review": 0, "total": 0}
    day = datetime(2025, 3, 10)
    staff.booking(day, review_required=True)                     # today, new and review
    staff.booking(day + timedelta(days=1), created=NOW_UTC - timedelta(hours=24))
    staff.booking(day + timedelta(days=2), created=NOW_UTC - timedelta(days=2), review_required=True)
    staff.booking(day, branch_code="other", review_required=True)
    gone = staff.booking(day, review_required=True)
    session.get(Appointment, gone.appointment_id).deleted_at = NOW_UTC
    session.commit()
    with statements(engine, "SELECT") as seen:
        summary = sd.bookings_summary(session)
    assert len(seen) == 4
    assert summary == {"feature_enabled": True, "accepting_bookings": False, "today": 1, "new": 2, "review": 2,
                       "total": 3}
    for view, key in (("today", "today"), ("new", "new"), ("review", "review"), ("all", "total")):
        assert len(staff.ids(view=view)) == summary[key]


# ---- review resolution


@pytest.fixture
def flagged(staff, session):
    session.add_all([Patient(id=1, name="a", full_name="Booked Patient"),
                     Patient(id=1043, name="b", full_name="Existing Patient"),
                     Patient(id=50, name="c", full_name="Archived", is_archived=True)])
    session.commit()
    return staff.booking(patient=1, review_required=True, review_reason="possible_existing_file:1043")


def audits(session):
    import json
    from app.models import AuditLog

    return [(a.action, a.entity_id, json.loads(a.meta)) for a in session.query(AuditLog).order_by(AuditLog.id)]


@pytest.mark.parametrize("payload", [None, {}, {"patient_id": None}, {"patient_id": ""}, {"patient_id": 0}])
def test_resolve_keeps_the_patient(flagged, session, payload):
    reply = sd.resolve_review(session, flagged.id, payload, 3)
    assert reply == {"ok": True, "booking_id": flagged.id, "patient_id": 1}
    session.expire_all()
    assert (session.get(OnlineBooking, flagged.id).review_required, session.get(OnlineBooking, flagged.id).review_reason) == (False, "")
    assert audits(session) == [("online_booking.review_resolved", str(flagged.id),
                                {"booking_id": flagged.id, "appointment_id": flagged.appointment_id})]
    assert sd.list_bookings(session, "review")["items"] == []


@pytest.mark.parametrize("target", [1043, " 1043 ", 1043.7])
def test_resolve_relinks(flagged, session, monkeypatch, target):
    dropped = []
    monkeypatch.setattr(sd, "invalidate_prefix", lambda prefix: dropped.append((prefix, session.in_transaction())))
    reply = sd.resolve_review(session, flagged.id, {"patient_id": target}, 3)
    assert reply["patient_id"] == 1043 and dropped == [("reports", False)]
    session.expire_all()
    assert session.get(Appointment, flagged.appointment_id).patient_id == 1043
    assert audits(session)[0][2] == {"booking_id": flagged.id, "appointment_id": flagged.appointment_id,
                                     "from_patient_id": 1, "to_patient_id": 1043}


def test_resolve_relinks_an_appointment_carrying_its_patients_uid(staff, session):
    session.add_all([Patient(id=1, name="a", full_name="Booked Patient", patient_uid="u-1"),
                     Patient(id=1043, name="b", full_name="Existing Patient", patient_uid="u-1043")])
    session.commit()
    flagged = staff.booking(patient=1, review_required=True, review_reason="possible_existing_file:1043")
    appointment = session.get(Appointment, flagged.appointment_id)
    appointment.patient_uid = "u-1"
    session.commit()
    assert sd.resolve_review(session, flagged.id, {"patient_id": 1043}, 3)["patient_id"] == 1043
    session.expire_all()
    moved = session.get(Appointment, flagged.appointment_id)
    assert (moved.patient_id, moved.patient_uid) == (1043, "u-1043")


@pytest.mark.parametrize("booking, payload, status, detail", [
    (999, {"patient_id": 1, "note": 1, "force": 2}, 400, "حقول غير معروفة: force, note"),
    (999, {}, 404, "الحجز الأونلاين غير موجود"),
    (None, {"patient_id": "abc"}, 400, "رقم المريض غير صالح"),
    (None, {"patient_id": "0"}, 400, "المريض غير موجود"),
    (None, {"patient_id": 777}, 400, "المريض غير موجود"),
    (None, {"patient_id": 50}, 400, "لا يمكن ربط الموعد بمريض مؤرشف"),
])
def test_resolve_refusals_change_nothing(flagged, session, booking, payload, status, detail):
    with pytest.raises(HTTPException) as err:
        sd.resolve_review(session, booking or flagged.id, payload, 3)
    assert (err.value.status_code, err.value.detail) == (status, detail)
    session.rollback()
    session.expire_all()
    assert session.get(OnlineBooking, flagged.id).review_required is True and audits(session) == []


def test_resolve_of_other_branch_and_foreign_owner(flagged, staff, session, monkeypatch):
    from app.online_booking import edition

    other = staff.booking(branch_code="other")
    with pytest.raises(HTTPException) as err:
        sd.resolve_review(session, other.id, {}, 1)
    assert err.value.status_code == 404

    def foreign(appointment):
        raise PermissionError("owned elsewhere")

    monkeypatch.setattr(edition, "assert_local_owner", foreign)
    with pytest.raises(HTTPException) as err:
        sd.resolve_review(session, flagged.id, {"patient_id": 1043}, 1)
    assert (err.value.status_code, err.value.detail) == (403, "هذا السجل مملوك لفرع آخر ومتاح للقراءة فقط")
    assert isinstance(err.value.__cause__, PermissionError)


def test_resolve_twice_writes_two_events(flagged, session):
    sd.resolve_review(session, flagged.id, {}, 1)
    sd.resolve_review(session, flagged.id, {"patient_id": 1}, 1)
    assert [a[2].get("to_patient_id") for a in audits(session)] == [None, 1]


# ---- manage-link reissue


@pytest.fixture
def booked(desk, session, monkeypatch):
    """A booking made through the patient side, and the worker host of the connection status."""
    from app.online_booking import rules

    host = {"worker_host": "  book.example.dev "}
    monkeypatch.setattr(rules, "connection_status", lambda s: host)
    reply = desk.create()
    assert reply["ok"], reply
    booking = session.query(OnlineBooking).one()
    return desk, booking, reply, host


def view(desk, token):
    return desk.run("booking.view", token=token)


def test_two_reissues_leave_only_the_latest_token(booked, session):
    desk, booking, created, _ = booked
    assert view(desk, created["manage_token"])["ok"]
    first = sd.reissue_manage_link(session, booking.id, 4)
    second = sd.reissue_manage_link(session, booking.id, 4)
    assert list(second) == ["ok", "booking_id", "booking_code", "manage_token", "manage_url"]
    assert second["manage_url"] == "https://book.example.dev/m#" + second["manage_token"]
    for old in (created["manage_token"], first["manage_token"]):
        assert view(desk, old)["code"] == "invalid_link"
    assert view(desk, second["manage_token"])["ok"]
    session.expire_all()
    appt = session.get(Appointment, booking.appointment_id)
    assert session.get(OnlineBooking, booking.id).token_expires_at == appt.end_at + timedelta(hours=24)
    # a replay of the create command can no longer hand out a token
    op = session.query(OnlineBookingOp).filter_by(op_type="create").one()
    assert sd._op_payload(op)["sealed_token"] == ""
    assert [a[0] for a in audits(session)].count("online_booking.manage_link_reissued") == 2


def test_replay_after_reissue_gives_no_token(booked, session):
    desk, booking, created, _ = booked
    op = session.query(OnlineBookingOp).filter_by(op_type="create").one()
    sd.reissue_manage_link(session, booking.id, None)
    replay = desk.run("booking.create", op_key=op.op_key, full_name="Ahmed Ali Hassan", phone="01012345678",
                      start="2025-01-13T10:00", doctor_public_id="doc10")
    assert replay["ok"] and replay["manage_token"] == ""


@pytest.mark.parametrize("host", [{}, {"worker_host": "   "}, {"worker_host": None}])
def test_reissue_without_a_host(booked, session, host):
    _, booking, _, status = booked
    status.clear()
    status.update(host)
    reply = sd.reissue_manage_link(session, booking.id, 1)
    assert reply["manage_url"] == "" and reply["manage_token"]


def test_failing_status_read_keeps_the_old_link(booked, session, monkeypatch):
    from app.online_booking import rules

    desk, booking, created, _ = booked

    def broken(s):
        raise RuntimeError("status store down")

    monkeypatch.setattr(rules, "connection_status", broken)
    with pytest.raises(RuntimeError):
        sd.reissue_manage_link(session, booking.id, 1)
    session.rollback()
    assert view(desk, created["manage_token"])["ok"]
    assert "online_booking.manage_link_reissued" not in [a[0] for a in audits(session)]


# ---- phone blocklist


@pytest.mark.parametrize("phone, ok", [
    ("0101234", False), ("01012345", True), ("+20 101-234-5678", True), ("123456789012345", True),
    ("1234567890123456", False), ("٠١٠١٢٣٤٥٦٧٨", True), ("٠١٠١٢٣٤", False), ("", False), ("+-- --", False),
    # a look-alike letter among the digits would block another number
    ("01O12345678", False), ("0101234567l", False), ("0١0I2345678", False), ("010\u200b1234 5678", True),
])
def test_block_by_number_bounds(staff, session, phone, ok):
    if not ok:
        with pytest.raises(HTTPException) as err:
            sd.block_phone(session, {"phone": phone, "booking_id": 0}, 1)
        assert (err.value.status_code, err.value.detail) == (400, "رقم الموبايل غير صالح")
        return
    reply = sd.block_phone(session, {"phone": phone}, 1)
    assert reply["ok"] and reply["already_blocked"] is False


def test_block_twice_unblock_and_masking(staff, session):
    first = sd.block_phone(session, {"phone": "01012345678", "booking_id": ""}, 2)
    again = sd.block_phone(session, {"phone": " 0101 234 5678 ", "booking_id": None}, 2)
    assert again == {"ok": True, "id": first["id"], "already_blocked": True}
    key = session.get(sd.OnlineBookingBlocklist, first["id"]).phone_key
    masked = "•" * (len(key) - 3) + key[-3:]
    [item] = sd.list_blocklist(session)["items"]
    assert list(item) == ["id", "phone_masked", "created_at"] and item["phone_masked"] == masked
    assert sd.unblock_phone(session, first["id"], 2) == {"ok": True}
    with pytest.raises(HTTPException) as err:
        sd.unblock_phone(session, first["id"], 2)
    assert (err.value.status_code, err.value.detail) == (404, "الرقم غير موجود في قائمة الحظر")
    meta = {"blocklist_id": first["id"], "phone": masked}
    assert audits(session) == [("online_booking.phone_blocked", str(first["id"]), meta),
                               ("online_booking.phone_unblocked", str(first["id"]), meta)]
    assert key not in str(audits(session))


def test_block_by_booking_refuses_what_the_number_would(booked, session):
    desk, booking, _, _ = booked
    reply = sd.block_phone(session, {"booking_id": str(booking.id)}, 1)
    assert sd.block_phone(session, {"phone": "01012345678"}, 1)["id"] == reply["id"]
    again = desk.create(start="2025-01-13T11:00")
    assert again["code"] == "rejected"


def test_block_refusals(staff, session):
    with pytest.raises(HTTPException) as err:
        sd.block_phone(session, {"phone": "01012345678", "note": "x"}, 1)
    assert err.value.detail == "حقول غير معروفة: note"
    with pytest.raises(HTTPException) as err:
        sd.block_phone(session, {"booking_id": 999}, 1)
    assert err.value.status_code == 404
    assert sd.list_blocklist(session) == {"items": []}


@pytest.mark.parametrize("key, masked", [("01234567890", "••••••••890"), ("123", "123"), ("", "")])
def test_listed_masks(staff, session, key, masked):
    session.add(sd.OnlineBookingBlocklist(phone_key=key))
    session.commit()
    assert sd.list_blocklist(session)["items"][0]["phone_masked"] == masked


# ---- online flags of appointments


def test_online_flags(staff, session, engine, statements):
    with statements(engine, "SELECT") as seen:
        assert sd.online_flags_for_appointments(session, []) == {}
        assert sd.online_flags_for_appointments(session, [0, -3, None, ""]) == {}
    assert seen == []
    a = staff.booking(review_required=True)
    b = staff.booking(branch_code="other")
    lone = Appointment(patient_id=1, start_at=NOW_LOCAL)
    session.add(lone)
    session.commit()
    ids = a.appointment_id, b.appointment_id, lone.id
    with statements(engine, "SELECT") as seen:
        flags = sd.online_flags_for_appointments(session, [ids[0], str(ids[0]), ids[1], ids[2]])
    assert len(seen) == 1
    assert flags == {ids[0]: {"review": True}, ids[1]: {"review": False}}


def test_appointment_documents_carry_real_flags(staff, session, engine, statements):
    from app.services import visitbook

    rows = [staff.booking(review_required=i % 3 == 0) for i in range(12)]
    plain = Appointment(patient_id=1, start_at=NOW_LOCAL)
    session.add(plain)
    session.commit()
    appts = session.query(Appointment).order_by(Appointment.id).all()
    with statements(engine, "SELECT") as seen:
        docs = visitbook.serialize_appointments_with_context(session, appts)
    assert [(d["is_online_booking"], d["online_review_required"]) for d in docs] == \
        [(True, i % 3 == 0) for i in range(12)] + [(False, False)]
    # patients, the next appointments and the flags (the clinic's time zone setting may come from its cache)
    assert len([s for s in seen if "FROM systemsetting" not in s]) == 3
