"""A twin of a create (the browser's resend, the same operation key) that
found no record at first and then meets a refusal its own first send caused
once that committed (the limit it just filled) is answered from the first's
record: the patient is never told "not booked" of the booking that exists."""

import pytest
from sqlmodel import Session, select

from app.online_booking import rules
from app.online_booking.models import OnlineBooking

LIMITS = {"active_per_phone": 9, "new_per_phone_24h": 9, "daily_clinic": 9}


@pytest.mark.parametrize("limit", ["active_per_phone", "new_per_phone_24h", "daily_clinic"])
def test_a_twin_that_meets_the_limit_its_first_send_filled_is_answered_from_the_record(desk, engine, monkeypatch,
                                                                                      limit):
    real = rules.get_rules
    key = desk.key()
    first = []

    def rules_after_the_first_committed(session):
        """The twin reads the rules after its look-up found no record: its first send commits meanwhile."""
        if not first:
            first.append(None)   # the first send's own reading of the rules comes here too
            with Session(engine) as other:
                first[0] = desk.sd.handle_command(other, {"type": "booking.create", "payload": {
                    "op_key": key, "full_name": "Ahmed Ali Hassan", "phone": "01012345678",
                    "start": "2025-01-13T10:00", "doctor_public_id": "doc10"}}, desk.now)
        doc = real(session)
        doc["limits"].update(LIMITS, **{limit: 1})
        return doc

    monkeypatch.setattr(rules, "get_rules", rules_after_the_first_committed)
    twin = desk.create(op_key=key)
    assert first[0]["ok"] and twin["ok"] and twin["replayed"], twin
    assert (twin["result"], twin["manage_token"]) == (first[0]["result"], first[0]["manage_token"])
    desk.session.expire_all()
    assert len(desk.session.exec(select(OnlineBooking)).all()) == 1

    # another create of that phone (its own key) is still held to the limit
    other = desk.create(start="2025-01-13T11:00")
    assert (other["ok"], other["code"]) == (False, "rejected")
    desk.session.expire_all()
    assert len(desk.session.exec(select(OnlineBooking)).all()) == 1
