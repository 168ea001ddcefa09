"""Savepoints on every database, lock namespaces and both forms of log_exception."""

import logging

from app import constants
from app.logging_utils import log_exception
from app.models import SystemSetting


def keys(session):
    session.expire_all()
    return sorted(row.key for row in session.query(SystemSetting).all())


def test_rolled_back_savepoint_keeps_the_outer_work(session):
    session.add(SystemSetting(key="outer", value="1"))
    session.flush()
    nested = session.begin_nested()
    session.add(SystemSetting(key="inner", value="2"))
    session.flush()
    nested.rollback()
    session.commit()
    assert keys(session) == ["outer"]


def test_savepoint_opening_the_transaction_is_undone_by_the_outer_rollback(session, make_session):
    with session.begin_nested():
        session.add(SystemSetting(key="inside", value="1"))
    assert keys(make_session()) == []
    session.rollback()
    assert keys(session) == []


def test_a_reading_session_does_not_block_a_writer(session, make_session):
    session.add(SystemSetting(key="a", value="1"))
    session.commit()
    reader, writer = make_session(), make_session()
    assert reader.get(SystemSetting, "a").value == "1"
    writer.get(SystemSetting, "a").value = "2"
    writer.commit()
    reader.expire_all()
    assert reader.get(SystemSetting, "a").value == "2"


def test_lock_namespaces_are_distinct_integers():
    names = ("APPOINTMENT_SLOT_LOCK_NAMESPACE", "TREATMENT_BILLING_LOCK_NAMESPACE", "PAYROLL_MONTH_LOCK_NAMESPACE")
    values = [getattr(constants, name) for name in names]
    assert all(type(v) is int and 0 < v < 2**31 for v in values)
    assert len(set(values)) == len(values)


def test_log_exception_inside_a_handler_and_with_the_error_given(caplog):
    caplog.set_level(logging.INFO, logger="app.runtime")
    try:
        raise TimeoutError("lock wait")
    except TimeoutError:
        log_exception("appointment_slot_lock_failed", doctor_user_id="7")
    given = KeyError("k")
    log_exception("cache_drop_failed", given, prefix="reports")
    handled, explicit = caplog.records
    assert (handled.event, handled.fields, handled.exc_info[0]) == (
        "appointment_slot_lock_failed", {"doctor_user_id": "7"}, TimeoutError)
    assert explicit.event == "cache_drop_failed" and explicit.fields["prefix"] == "reports"
    assert explicit.exc_info[1] is given
