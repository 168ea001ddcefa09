"""Overdue no-show marking."""

import contextlib
import logging
from datetime import datetime

import pytest
from sqlalchemy import event, select

from app.models import Appointment
from app.services import visitbook as vb
from tests.parents import patient_row

NOW = datetime(2024, 6, 10, 10, 20, 59, 999999)  # cut-off 10:05:00


@pytest.fixture
def drops(monkeypatch):
    seen = []
    monkeypatch.setattr(vb, "invalidate_prefix", lambda prefix: seen.append(prefix))
    return seen


@contextlib.contextmanager
def commits(session):
    seen = []
    listener = lambda s: seen.append(1)  # noqa: E731
    event.listen(session, "after_commit", listener)
    try:
        yield seen
    finally:
        event.remove(session, "after_commit", listener)


def add(session, start, status="Scheduled", **kw):
    row = Appointment(patient_id=patient_row(session, 1), doctor_user_id=7, start_at=start, end_at=start, status=status, **kw)
    session.add(row)
    return row


def statuses(session):
    session.expire_all()
    return {r.id: r.status for r in session.execute(select(Appointment)).scalars()}


@pytest.mark.parametrize("start, status, fields, marked", [
    (datetime(2024, 6, 10, 10, 5, 0), "Scheduled", {}, True),
    (datetime(2024, 6, 10, 10, 5, 30), "Scheduled", {}, False),
    (datetime(2024, 6, 9, 9, 0), "Confirmed", {}, True),
    (datetime(2024, 6, 9, 9, 0), "Arrived", {}, False),
    (datetime(2024, 6, 9, 9, 0), "In Treatment", {}, False),
    (datetime(2024, 6, 9, 9, 0), "Cancelled", {}, False),
    (datetime(2024, 6, 9, 9, 0), "scheduled", {}, False),
    (datetime(2024, 6, 9, 9, 0), "Scheduled", {"deleted_at": datetime(2024, 6, 9)}, False),
])
def test_cut_off_and_statuses(session, drops, start, status, fields, marked):
    row = add(session, start, status, **fields)
    session.commit()
    assert vb.auto_mark_overdue_no_show(session, NOW) == int(marked)
    assert statuses(session)[row.id] == ("No-show" if marked else status)
    assert drops == (["reports"] if marked else [])


def test_minute_later_marks_the_half_minute_start(session, drops):
    add(session, datetime(2024, 6, 10, 10, 5, 30))
    session.commit()
    assert vb.auto_mark_overdue_no_show(session, datetime(2024, 6, 10, 10, 21)) == 1


def test_three_rows_one_commit_and_one_drop_then_nothing(session, drops):
    for minute in (0, 1, 2):
        add(session, datetime(2024, 6, 10, 9, minute))
    session.commit()
    before = {r.id: r.arrived_at for r in session.execute(select(Appointment)).scalars()}
    with commits(session) as seen:
        assert vb.auto_mark_overdue_no_show(session, NOW) == 3
        assert seen == [1] and drops == ["reports"]
        assert vb.auto_mark_overdue_no_show(session, NOW) == 0
        assert seen == [1] and drops == ["reports"]
    assert set(statuses(session).values()) == {"No-show"}
    assert {r.id: r.arrived_at for r in session.execute(select(Appointment)).scalars()} == before


def test_clinic_now_is_used_without_argument(session, drops, monkeypatch):
    monkeypatch.setattr(vb, "_now_local_naive", lambda: NOW)
    add(session, datetime(2024, 6, 10, 10, 5))
    add(session, datetime(2024, 6, 10, 10, 6))
    session.commit()
    assert vb.auto_mark_overdue_no_show(session) == 1


def test_failed_cache_drop_is_logged_and_the_count_kept(session, monkeypatch, caplog):
    def broken(prefix):
        raise ConnectionError("cache down")

    monkeypatch.setattr(vb, "invalidate_prefix", broken)
    for minute in (0, 1, 2):
        add(session, datetime(2024, 6, 10, 9, minute))
    session.commit()
    caplog.set_level(logging.ERROR, logger="app.runtime")
    assert vb.auto_mark_overdue_no_show(session, NOW) == 3
    events = [r for r in caplog.records if getattr(r, "event", None) == "appointment_no_show_cache_invalidation_failed"]
    assert [r.fields for r in events] == [{"count": 3}]
    assert isinstance(events[0].exc_info[1], ConnectionError)
    assert set(statuses(session).values()) == {"No-show"}
