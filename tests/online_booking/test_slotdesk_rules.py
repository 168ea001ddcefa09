"""Dispatcher order, operation keys and log, validation, matching, limits and
clinic-day boundaries of the booking service."""

import json
from datetime import datetime, timedelta
from zoneinfo import ZoneInfo

import pytest
from sqlmodel import select

from app.models import Appointment, AuditLog, Patient
from app.online_booking.models import OnlineBooking, OnlineBookingBlocklist, OnlineBookingOp

UUID = "0f8fad5b-d9cb-469f-a165-70867728950e"


def padded(size, fill):
    command = {"type": "booking.status", "payload": {"op_key": UUID}, "request_id": ""}
    base = len(json.dumps(command, ensure_ascii=False).encode())
    unit = len(fill.encode())
    command["request_id"] = fill * ((size - base) // unit) + "x" * ((size - base) % unit)
    assert len(json.dumps(command, ensure_ascii=False).encode()) == size
    return command


@pytest.mark.parametrize("command, field", [
    ({"type": "booking.status", "payload": {"op_key": UUID}, "lang": "ar"}, None),
    (["booking.status"], None),
    ({"type": "booking.status", "payload": {"op_key": UUID, "x": {1, 2}}}, None),
    ({"type": "booking.status", "payload": {"op_key": "\ud800"}}, None),
    ({"type": "booking.status"}, "type"),
    ({"type": 3, "payload": {}}, "type"),
    ({"type": "booking.other", "payload": {}}, "type"),
    ({"type": "booking.status", "payload": []}, "type"),
    ({"type": "booking.nope", "payload": {}, "request_id": "x" * 9000}, "size"),
    ({"type": "booking.status", "payload": {"op_key": UUID, "branch_code": "cairo"}}, "branch_code"),
])
def test_outer_checks_in_order(desk, command, field):
    reply = desk.sd.handle_command(desk.session, command)
    assert reply["code"] == "invalid_input" and reply.get("field") == field


@pytest.mark.parametrize("fill", ["ب", "😀"])
def test_size_limit_is_inclusive(desk, fill):
    assert desk.sd.handle_command(desk.session, padded(8192, fill))["code"] == "unknown_op"
    assert desk.sd.handle_command(desk.session, padded(8193, fill))["field"] == "size"


def test_refusal_keeps_its_own_copy_of_extra(desk):
    given = {"slots": [1]}
    refusal = desk.sd.BookingRefused("slot_taken", extra=given)
    given["slots"] = []
    given["_reason"] = "blocked"
    assert refusal.extra == {"slots": [1]} and refusal.extra is not given
    assert desk.sd.BookingRefused("busy").extra == {} and desk.sd.BookingRefused("x", extra=[("a", 1)]).extra == {"a": 1}


def test_refusals_audit_and_unexpected_errors(desk, monkeypatch, logged):
    sd = desk.sd
    seen = []

    def refusing(session, payload, now=None):
        seen.append(now)
        raise sd.BookingRefused("rejected", "phone", {"_reason": "blocked", "slots": [1], "_hidden": 2})

    monkeypatch.setitem(sd._HANDLERS, "booking.view", refusing)
    reply = desk.run("booking.view")
    assert list(reply) == ["ok", "code", "message", "field", "slots"] and seen == [desk.now]
    assert [json.loads(a.meta) for a in desk.session.exec(select(AuditLog))] == [
        {"command": "booking.view", "reason": "blocked"}]

    monkeypatch.setitem(sd._HANDLERS, "booking.view", lambda s, p, now=None: (_ for _ in ()).throw(
        sd.BookingRefused("no_such_code", extra={"_reason": ""})))
    assert desk.run("booking.view") == {"ok": False, "code": "no_such_code",
                                        "message": sd.PATIENT_MESSAGES["rejected"]}
    assert len(desk.session.exec(select(AuditLog)).all()) == 1

    def failing(session, payload, now=None):
        session.add(Patient(full_name="ghost"))
        session.flush()
        raise RuntimeError("boom")

    monkeypatch.setitem(sd._HANDLERS, "booking.view", failing)
    assert desk.run("booking.view") == {"ok": False, "code": "busy", "message": "النظام مشغول، حاول مرة تانية."}
    assert desk.session.exec(select(Patient)).all() == []
    assert logged[0][0] == "online_booking_command_failed" and logged[0][2] == {"command": "booking.view"}

    monkeypatch.setattr(sd, "audit", lambda *a, **k: (_ for _ in ()).throw(RuntimeError("no audit")))
    monkeypatch.setitem(sd._HANDLERS, "booking.view", refusing)
    assert desk.run("booking.view")["code"] == "rejected"


def test_status_is_called_without_now(desk, monkeypatch):
    calls = []
    monkeypatch.setitem(desk.sd._HANDLERS, "booking.status", lambda *a: calls.append(len(a)) or {"ok": True})
    desk.run("booking.status")
    assert calls == [2]


@pytest.mark.parametrize("value, accepted", [
    (" " + UUID.upper() + " ", True),
    (UUID.replace("-469f-", "-169f-"), False),
    (UUID.replace("-a165-", "-7165-"), False),
    (UUID.replace("-a165-", "-c165-"), False),
    (UUID.replace("-", ""), False),
    ("{" + UUID + "}", False),
    (12345, False),
    (None, False),
])
def test_op_keys(desk, value, accepted):
    if accepted:
        assert desk.sd._op_key({"op_key": value}) == UUID
    else:
        with pytest.raises(desk.sd.BookingRefused) as err:
            desk.sd._op_key({"op_key": value})
        assert (err.value.code, err.value.field) == ("invalid_input", "op_key")


@pytest.mark.parametrize("stored, token", [
    ({"public": {"a": 1}}, ""),
    ({"public": {"a": 1}, "sealed_token": ""}, ""),
    ({"public": {"a": 1}, "sealed_token": "not-a-sealed-text"}, ""),
])
def test_replayed_token_is_empty_text_when_it_cannot_be_opened(desk, stored, token):
    row = OnlineBookingOp(op_key=UUID, op_type="create", result_json=json.dumps(stored))
    assert desk.sd._replay(row) == {"ok": True, "op": "create", "replayed": True, "result": {"a": 1},
                                    "manage_token": token}


def test_replayed_token_survives_a_failing_unseal(desk, monkeypatch):
    monkeypatch.setattr(desk.sd.crypto, "unseal", lambda text: (_ for _ in ()).throw(ValueError("bad key")))
    row = OnlineBookingOp(op_key=UUID, op_type="create", result_json='{"sealed_token": "x"}')
    assert desk.sd._replay(row)["manage_token"] == ""


@pytest.mark.parametrize("text", ["not json", "[1, 2]", "", None])
def test_unreadable_stored_result_replays_empty(desk, text):
    row = OnlineBookingOp(op_key=UUID, op_type="cancel", result_json=text)
    assert desk.sd._replay(row, "cancel")["result"] == {}
    assert desk.sd._replay(row, "reschedule")["field"] == "op_key"


def test_record_layout_and_purge_batches(desk):
    sd, s = desk.sd, desk.session
    sd._record_op(s, UUID, "create", 7, {"b": "ب"}, sealed_token="t", new_patient=True)
    assert s.exec(select(OnlineBookingOp)).one().result_json == '{"public": {"b": "ب"}, "sealed_token": "t", "new_patient": true}'
    ref = datetime(2025, 3, 1, 12, 0)
    s.add(OnlineBookingOp(op_key="edge", created_at=ref - timedelta(days=7)))
    for n in range(250):
        s.add(OnlineBookingOp(op_key=f"old{n}", created_at=ref - timedelta(days=7, microseconds=1)))
    s.commit()
    assert [sd.purge_expired_ops(s, ref) for _ in range(3)] == [200, 50, 0]
    assert {r.op_key for r in s.exec(select(OnlineBookingOp))} == {UUID, "edge"}


@pytest.mark.parametrize("fields, field", [
    ({"full_name": "Ahmed Ali", "phone": "1", "note": "x" * 201}, "full_name"),
    ({"full_name": "A " * 60 + "B"}, "full_name"),
    ({"phone": "0101234567.8"}, "phone"),
    ({"phone": "0101\t2345678"}, "phone"),
    ({"phone": "0101234"}, "phone"),
    ({"phone": "0101234567890123"}, "phone"),
    ({"phone": "+20 (10) 1234-5678 0 0 0 0"}, "phone"),
    ({"reason": "Pain", "note": "x" * 201}, "reason"),
    ({"note": "x" * 201, "start": "soon"}, "note"),
    ({"start": "2025-01-13 10:00x"}, "start"),
    # control characters other than white space
    ({"full_name": "Ahmed Ali\x00 Hassan"}, "full_name"),
    ({"full_name": "Ahmed Ali Hassan\x7f"}, "full_name"),
    ({"reason": "Check\x1b up", "note": "\x00"}, "reason"),
    ({"note": "call me\x08"}, "note"),
    ({"note": "\x07", "start": "soon"}, "note"),
])
def test_validation_order(desk, fields, field):
    payload = {"full_name": "Ahmed  Ali   Hassan", "phone": " +20 (10) 1234-5678 ", "start": "2025-01-13T10:00"}
    payload.update(fields)
    with pytest.raises(desk.sd.BookingRefused) as err:
        desk.sd._validated_create_input(None, payload, {"visit_reasons": ["Check up"], "reason_required": False})
    assert (err.value.code, err.value.field) == ("invalid_input", field)


def test_validated_input(desk):
    rules = {"visit_reasons": ["Check up"], "reason_required": True}
    got = desk.sd._validated_create_input(None, {"full_name": " Ahmed \t Ali\x1cHassan", "phone": "\t٠١٠١٢٣٤٥٦٧٨ ",
                                                 "reason": "Check \n up", "note": "n" * 200,
                                                 "start": "2025-01-13T10:00"}, rules)
    assert got == {"full_name": "Ahmed Ali Hassan", "phone": "٠١٠١٢٣٤٥٦٧٨", "reason": "Check up", "note": "n" * 200,
                   "start": datetime(2025, 1, 13, 10, 0)}
    with pytest.raises(desk.sd.BookingRefused):
        desk.sd._validated_create_input(None, {**got, "reason": "", "start": "2025-01-13T10:00"}, rules)
    assert desk.sd._online_notes("Check up", "") == "🌐 حجز أونلاين — Check up"


@pytest.mark.parametrize("patients, chosen, review, candidates", [
    ([], None, False, []),
    ([("Ahmed Ali Hassan", {}), ("Mona Ali Hassan", {})], 0, False, []),
    ([("Ahmed Ali Hassan", {}), ("Ahmed Ali Hassan", {})], None, True, ["2", "1"]),
    ([("Ahmed Ali Hassan", {"is_archived": True})], None, True, ["1"]),
    ([("Ahmed Ali Hassan", {"deleted_at": datetime(2024, 1, 1)})], None, False, []),
    ([("Other Name Here", {"global_file_no": None})] * 12, None, True, [f"id:{n}" for n in range(12, 2, -1)]),
])
def test_match_table(desk, patients, chosen, review, candidates):
    rows = []
    for n, (name, extra) in enumerate(patients):
        extra = {"global_file_no": n + 1, **extra}
        rows.append(Patient(full_name=name, phone="01012345678", **extra))
        desk.session.add(rows[-1])
        desk.session.commit()
    got = desk.sd.match_patient(desk.session, "Ahmed Ali Hassan", "01012345678")
    assert got == {"patient": rows[chosen] if chosen is not None else None, "review": review,
                   "candidates": candidates}


def _booking(session, phone_key, *, status="Scheduled", end=datetime(2025, 1, 13, 10, 30), created=None):
    appointment = Appointment(start_at=end - timedelta(minutes=30), end_at=end, status=status, doctor_user_id=10)
    session.add(appointment)
    session.flush()
    session.add(OnlineBooking(appointment_id=appointment.id, booking_code=f"C{appointment.id}",
                              manage_token_hash=f"h{appointment.id}", phone_key=phone_key,
                              created_at=created or datetime.utcnow()))
    session.commit()


LIMITS = {"active_per_phone": 9, "new_per_phone_24h": 9, "daily_clinic": 9}


@pytest.mark.parametrize("setup, limits, reason", [
    (lambda s: s.add(OnlineBookingBlocklist(phone_key="2010")), {k: 0 for k in LIMITS}, "blocked"),
    (lambda s: [_booking(s, "2010") for _ in range(2)], {**LIMITS, "active_per_phone": 2, "daily_clinic": 2},
     "active_per_phone"),
    (lambda s: _booking(s, "2010", end=datetime(2025, 1, 13, 7, 59)), {**LIMITS, "active_per_phone": 1,
                                                                       "new_per_phone_24h": 1}, "new_per_phone_24h"),
    (lambda s: _booking(s, "2010", status="Cancelled"), {**LIMITS, "active_per_phone": 1, "daily_clinic": 1},
     "daily_clinic"),
    (lambda s: _booking(s, "2010", end=datetime(2025, 1, 13, 8, 0),
                        created=datetime.utcnow() - timedelta(hours=25)), {**LIMITS, "active_per_phone": 1},
     "active_per_phone"),
    (lambda s: _booking(s, "2010", created=datetime.utcnow() - timedelta(hours=25)),
     {**LIMITS, "new_per_phone_24h": 1, "active_per_phone": 2}, None),
])
def test_limits_order_and_threshold(desk, setup, limits, reason):
    setup(desk.session)
    desk.session.commit()
    now = datetime(2025, 1, 13, 8, 0)
    if reason is None:
        desk.sd._check_limits(desk.session, limits, "2010", now)
        return
    with pytest.raises(desk.sd.BookingRefused) as err:
        desk.sd._check_limits(desk.session, limits, "2010", now)
    assert (err.value.code, err.value.extra) == ("rejected", {"_reason": reason})


def test_new_patients_today_counts_only_readable_creates(desk):
    s = desk.session
    for n, (kind, text) in enumerate([("create", '{"new_patient": true}'), ("create", "nope"),
                                      ("create", "[1]"), ("cancel", '{"new_patient": true}'),
                                      ("create", '{"new_patient": false}'), ("create", None)]):
        # written at the desk's clinic now (08:00 in Cairo, winter), which the count is asked for
        s.add(OnlineBookingOp(op_key=f"k{n}", op_type=kind, result_json=text, created_at=desk.now - timedelta(hours=2)))
    s.commit()
    assert desk.sd._new_patients_today(s, desk.now) == 1


@pytest.mark.parametrize("local, utc", [
    (datetime(2025, 1, 10, 0, 0), datetime(2025, 1, 9, 22, 0)),
    (datetime(2025, 1, 10, 23, 59), datetime(2025, 1, 9, 22, 0)),
    (datetime(2025, 7, 10, 12, 0), datetime(2025, 7, 9, 21, 0)),
    (datetime(2025, 4, 25, 12, 0), datetime(2025, 4, 24, 22, 0)),
])
def test_clinic_day_start_in_cairo(desk, monkeypatch, local, utc):
    monkeypatch.setattr(desk.sd, "_app_tz", lambda: ZoneInfo("Africa/Cairo"))
    assert desk.sd._local_day_start_utc(local) == utc


def test_phone_helpers(desk):
    sd = desk.sd
    assert [sd._mask_phone_key(v) for v in ("", None, "123", "1234")] == ["", "", "123", "•234"]
    assert sd._phone_digits("+20 (10) 12-34") == "20101234" and sd._phone_digits(None) == ""
    assert sd._phone_digits("٠١٠") == "010" and sd._phone_digits("۰1٠²") == "0102"  # digits read by value
    assert sd._phone_key(desk.session, "0" + "1" * 40) == ("20" + "1" * 40)[:32]
