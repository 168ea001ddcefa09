"""The host's online booking package beside the built modules, its sealing
and token helpers, the booking switches and the notification recorder."""

import importlib

import pytest

import app.online_booking as package
from app.online_booking import crypto, rules
from app.mobile_cloud import notifications


def test_package_member_and_built_modules_load_beside_it():
    assert package.ONLINE_BOOKING_AUDIT_ENTITY == "online_booking"
    for name in ("availability", "kinfinder", "portraitbox", "rules", "crypto", "edition", "models"):
        assert importlib.import_module(f"app.online_booking.{name}")


def test_tokens_and_codes():
    token = crypto.new_manage_token()
    assert crypto.looks_like_token(token) and token != crypto.new_manage_token()
    assert crypto.hash_manage_token(token) == crypto.hash_manage_token(token) != crypto.hash_manage_token(token + "x")
    for bad in ("", None, token[:-1], token + "=", " " + token[1:], 12):
        assert not crypto.looks_like_token(bad)
    code = crypto.new_booking_code()
    assert len(code) == 8 and code.isalnum() and code.upper() == code


@pytest.mark.parametrize("stored, expected", [
    ({}, (False, False)),
    ({"online_booking.enabled": "1"}, (True, True)),
    ({"online_booking.enabled": "yes", "online_booking.accepting_bookings": "0"}, (True, False)),
    ({"online_booking.enabled": "on", "online_booking.page_deployed": "no"}, (False, False)),
])
def test_feature_state(clinic, session, stored, expected):
    from app.models import SystemSetting

    for key, value in stored.items():
        session.add(SystemSetting(key=key, value=value))
    session.commit()
    state = rules.feature_state(session)
    assert (state["effective_enabled"], state["accepting_bookings"]) == expected


def test_rules_document_defaults_and_stored_overlay(clinic, session):
    assert set(rules.get_rules(session)) >= {
        "lead_time_minutes", "max_future_days", "any_doctor_enabled", "result_mode", "visit_reasons",
        "reason_required", "limits", "cancel_window_minutes", "reschedule_window_minutes", "max_reschedules"}
    clinic.rules(max_reschedules=0, limits={"daily_clinic": 3})
    doc = rules.get_rules(session)
    assert doc["max_reschedules"] == 0 and doc["limits"]["daily_clinic"] == 3
    assert doc["limits"]["active_per_phone"] == rules.DEFAULT_RULES["limits"]["active_per_phone"]


def test_notifications_are_recorded(monkeypatch):
    monkeypatch.setattr(notifications, "sent", [])
    notifications.appointment_booked(4)
    notifications.appointment_cancelled_by_patient("5")
    assert notifications.sent == [("appointment_booked", 4), ("appointment_cancelled_by_patient", 5)]
