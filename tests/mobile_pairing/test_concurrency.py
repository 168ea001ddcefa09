"""Concurrent completions and first clinic ids, two sessions on two threads on
PostgreSQL, the second one's wait observed in pg_locks."""

import threading

import pytest
from fastapi import HTTPException
from sqlmodel import Session, select

from app.models import MobileDevice, SystemSetting

from .conftest import Worker, add_user, pairing_row, wait_for_row_lock_waiter


class PausingSession(Session):
    """At its first commit it flushes, says so, and waits for the go."""

    def __init__(self, engine):
        super().__init__(engine)
        self.flushed, self.go, self._paused = threading.Event(), threading.Event(), False

    def commit(self):
        if not self._paused:
            self._paused = True
            self.flush()
            self.flushed.set()
            assert self.go.wait(60)
        super().commit()


def race(pg_engine, first, second):
    """first(session) runs to its commit and holds there; second(session) starts
    and must wait for it; then the first commits."""
    a, b = PausingSession(pg_engine), Session(pg_engine)
    try:
        one = Worker(lambda: first(a))
        one.start()
        assert a.flushed.wait(60)
        two = Worker(lambda: second(b))
        two.start()
        wait_for_row_lock_waiter(pg_engine)
        a.go.set()
        return one, two
    finally:
        a.go.set()


def close_all(*sessions):
    for s in sessions:
        s.close()


def test_one_pairing_completed_once(hb, session, pg_engine, offer, user):
    def completion(uid):
        return lambda s: hb.complete_pairing(s, authenticated_user_id=user.id, token=offer["token"], device_uid=uid)

    one, two = race(pg_engine, completion("first-phone-0001"), completion("second-phone-002"))
    device, _ = one.outcome()
    with pytest.raises(HTTPException) as err:
        two.outcome()
    assert (err.value.status_code, err.value.detail) == (409, "mobile_pairing_already_used")
    session.expire_all()
    assert [d.device_uid for d in session.exec(select(MobileDevice)).all()] == ["first-phone-0001"]
    assert pairing_row(session, offer).used_at == device.paired_at


def test_one_uid_paired_twice_at_once(hb, session, pg_engine, cloud, staff):
    users = [add_user(session, name) for name in ("first", "second")]
    offers = [hb.create_pairing(session, user_id=u.id, created_by_user_id=staff.id) for u in users]

    def completion(i):
        return lambda s: hb.complete_pairing(s, authenticated_user_id=users[i].id, token=offers[i]["token"],
                                             device_uid="shared-phone-001")

    one, two = race(pg_engine, completion(0), completion(1))
    assert one.outcome()[0].user_id == users[0].id
    with pytest.raises(HTTPException) as err:
        two.outcome()
    assert (err.value.status_code, err.value.detail) == (409, "mobile_device_pairing_conflict")
    assert pairing_row(session, offers[1]).used_at is None


@pytest.mark.parametrize("stored", ["no row", "blank"])
def test_first_clinic_ids_agree(hb, session, pg_engine, stored):
    if stored == "blank":
        session.add(SystemSetting(key="mobile.clinic_id", value=" "))
        session.commit()
    one, two = race(pg_engine, hb.get_or_create_clinic_id, hb.get_or_create_clinic_id)
    first, second = one.outcome(), two.outcome()
    assert first == second
    session.expire_all()
    assert session.get(SystemSetting, "mobile.clinic_id").value == first
