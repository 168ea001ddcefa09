"""The connection test and the booking page's texts and logo."""

import json
import sys
import types
from datetime import timedelta

import pytest
from fastapi import HTTPException
from sqlalchemy import select

from app.clockkit import utc_now_naive
from app.models import AuditLog, SystemSetting
from app.online_booking import crypto
from app.online_booking.models import OnlineBookingConnection, OnlineBookingDoctor


@pytest.fixture
def slots(monkeypatch):
    """The availability module's `list_slots` replaced by one recording its
    queries; `answer` sets the reply. The real module stays in place, so
    modules that bind its names when they load keep the real ones."""
    import app.online_booking.availability as availability

    recorder = types.SimpleNamespace(calls=[], answer={"doctor": {}, "days": []})

    def list_slots(session, *, doctor_public_id="", date_from=None, days=7, now=None, exclude_appointment_id=None):
        recorder.calls.append((doctor_public_id, days))
        if isinstance(recorder.answer, Exception):
            raise recorder.answer
        return recorder.answer

    monkeypatch.setattr(availability, "list_slots", list_slots)
    return recorder


def _healthy(session, bundle):
    session.add(OnlineBookingConnection(id=1, worker_host="booking.s.workers.dev", account_id="a" * 32,
                                        state="connected", worker_version="1.4.0",
                                        encrypted_secret=crypto.seal("f" * 64), last_seen_at=utc_now_naive()))
    session.add_all([OnlineBookingDoctor(doctor_user_id=1, visible=False, public_id="hidden"),
                     OnlineBookingDoctor(doctor_user_id=2, visible=True, public_id=""),
                     OnlineBookingDoctor(doctor_user_id=3, visible=True, public_id="dr-three"),
                     OnlineBookingDoctor(doctor_user_id=4, visible=True, public_id="dr-four")])
    session.commit()


def test_all_checks_pass(pw, session, secret, bundle, role, switches, slots):
    switches()
    _healthy(session, bundle)
    result = pw.test_connection(session)
    assert result["ok"] is True and all(result["checks"].values())
    assert list(result["checks"]) == ["configured", "connected", "heartbeat", "worker_current", "doctors_visible",
                                      "slots_query"]
    assert slots.calls == [("dr-three", 7)] and result["status"]["state"] == "connected"


@pytest.mark.parametrize("change, failed", [
    (lambda s, m: setattr(s.get(OnlineBookingConnection, 1), "encrypted_secret", "garbage"), "configured"),
    (lambda s, m: setattr(s.get(OnlineBookingConnection, 1), "state", "connecting"), "connected"),
    (lambda s, m: setattr(s.get(OnlineBookingConnection, 1), "last_seen_at", utc_now_naive() - timedelta(seconds=200)),
     "heartbeat"),
    (lambda s, m: setattr(s.get(OnlineBookingConnection, 1), "worker_version", "1.3.0"), "worker_current"),
    (lambda s, m: setattr(m, "answer", {"error": "unknown_doctor", "days": []}), "slots_query"),
    (lambda s, m: setattr(m, "answer", RuntimeError("slots down")), "slots_query"),
])
def test_one_failed_check(pw, session, secret, bundle, role, switches, slots, change, failed):
    switches()
    _healthy(session, bundle)
    change(session, slots)
    session.commit()
    result = pw.test_connection(session)
    assert result["ok"] is False and [k for k, v in result["checks"].items() if not v] == [failed]


def test_nothing_configured_and_no_doctor(pw, session, bundle, role, switches, slots):
    switches()
    result = pw.test_connection(session)
    assert result["checks"] == {"configured": False, "connected": False, "heartbeat": False, "worker_current": True,
                                "doctors_visible": False, "slots_query": False}
    assert slots.calls == [] and session.get(OnlineBookingConnection, 1) is None


def _set(session, **values):
    for key, value in values.items():
        session.add(SystemSetting(key=key, value=value))
    session.commit()


def test_page_settings(pw, session):
    _set(session, **{"clinic.name": "Smile", "online_booking.page_phone": "0100", "clinic.address": "Cairo"})
    assert pw.page_settings(session) == {
        "clinic_name": "", "phone": "0100", "address": "", "logo": "", "default_language": "ar",
        "clinic_name_fallback": "Smile", "phone_fallback": "", "address_fallback": "Cairo"}


def _audits(session):
    return [(a.action, json.loads(a.meta)) for a in session.execute(select(AuditLog)).scalars()]


def test_update_page_settings(pw, session):
    reply = pw.update_page_settings(session, {"phone": "  0100 200 ", "address": 0, "clinic_name": "c" * 120,
                                              "default_language": "en"}, 9)
    assert (reply["phone"], reply["address"], reply["clinic_name"], reply["default_language"]) == (
        "0100 200", "", "c" * 120, "en")
    assert _audits(session)[0] == ("online_booking.page_settings_updated",
                                   {"keys": ["page_address", "page_clinic_name", "page_phone"]})
    before = len(_audits(session))
    assert pw.update_page_settings(session, None, 9)["phone"] == "0100 200"
    assert pw.update_page_settings(session, {}, 9)["phone"] == "0100 200"
    assert len(_audits(session)) == before


@pytest.mark.parametrize("payload, detail", [
    ({"zeta": 1, "alpha": 2, "clinic_name": "c" * 121}, "حقول غير معروفة: alpha, zeta"),
    ({"clinic_name": "c" * 121, "phone": "p" * 41}, "clinic_name: الحد الأقصى 120 حرف."),
    ({"phone": "p" * 41, "logo": "bad"}, "phone: الحد الأقصى 40 حرف."),
    ({"address": "a" * 301}, "address: الحد الأقصى 300 حرف."),
    ({"logo": "data:image/jpg;base64,AAAA"}, "اللوجو لازم يكون PNG أو JPEG أو WEBP وأقل من 100KB."),
    ({"logo": "data:image/PNG;base64,AAAA"}, "اللوجو لازم يكون PNG أو JPEG أو WEBP وأقل من 100KB."),
    ({"logo": "data:image/png;base64,AA AA"}, "اللوجو لازم يكون PNG أو JPEG أو WEBP وأقل من 100KB."),
    ({"logo": "data:image/png;base64," + "A" * 136535}, "اللوجو لازم يكون PNG أو JPEG أو WEBP وأقل من 100KB."),
])
def test_update_refusals_write_nothing(pw, session, payload, detail):
    with pytest.raises(HTTPException) as err:
        pw.update_page_settings(session, payload, 1)
    assert (err.value.status_code, err.value.detail) == (400, detail)
    assert session.execute(select(SystemSetting)).scalars().all() == [] and _audits(session) == []


def test_logo_limit_and_clearing(pw, session):
    logo = "data:image/webp;base64," + "A" * 136534
    assert pw.update_page_settings(session, {"logo": logo}, 1)["logo"] == logo
    assert pw.update_page_settings(session, {"logo": ""}, 1)["logo"] == ""
    assert _audits(session)[-1] == ("online_booking.page_settings_updated", {"keys": ["page_logo"]})


def test_language_only_goes_to_the_rules(pw, session):
    assert pw.update_page_settings(session, {"default_language": "en"}, 1)["default_language"] == "en"
    assert [a for a, _ in _audits(session)] == ["online_booking.rules_updated"]
    with pytest.raises(ValueError):
        pw.update_page_settings(session, {"phone": "1", "default_language": "xx"}, 1)
    assert pw.page_settings(session)["phone"] == "1"
