"""The webhook: verify token, body signature and delivery statuses."""

from __future__ import annotations

import hashlib
import hmac
from types import SimpleNamespace

import pytest

from app import models as m

from ..settings_rows import setting_value


def config_reader(**values):
    return lambda session: SimpleNamespace(**values)


@pytest.mark.parametrize("configured, given, answer", [
    ("  tok-1 ", "tok-1", True),
    ("tok-1", "  tok-1\n", True),
    ("tok-1", "TOK-1", False),
    ("tok-1", "tok-2", False),
    ("tok-1", "", False),
    ("tok-1", None, False),
    ("", "", False),
    (None, None, False),
    ("   ", "   ", False),
    ("رمز", "رمز", True),
])
def test_verify_token(logs, configured, given, answer):
    assert logs.verify_webhook_token(None, given, read_config=config_reader(verify_token=configured)) is answer


BODY = b'{"entry": []}'
GOOD = "sha256=" + hmac.new(b"app-secret", BODY, hashlib.sha256).hexdigest()


@pytest.mark.parametrize("secret, body, header, answer", [
    ("app-secret", BODY, GOOD, True),
    ("  app-secret ", BODY, "  " + GOOD + " ", True),
    ("app-secret", BODY, GOOD.upper().replace("SHA256=", "sha256="), False),
    ("app-secret", BODY, "SHA256=" + GOOD[7:], False),
    ("app-secret", BODY, GOOD[7:], False),
    ("app-secret", BODY + b" ", GOOD, False),
    ("app-secret", BODY, GOOD[:-1], False),
    ("app-secret", BODY, None, False),
    ("app-secret", BODY, "sha256=" + "é" * 64, False),
    ("", BODY, GOOD, False),
    (None, BODY, GOOD, False),
    ("app-secret", None, "sha256=" + hmac.new(b"app-secret", b"", hashlib.sha256).hexdigest(), True),
    ("سر", BODY, "sha256=" + hmac.new("سر".encode(), BODY, hashlib.sha256).hexdigest(), True),
])
def test_verify_signature(logs, secret, body, header, answer):
    reader = config_reader(app_secret=secret)
    assert logs.verify_webhook_signature(None, body, header, read_config=reader) is answer


def test_signature_without_app_secret_attribute(logs):
    assert logs.verify_webhook_signature(None, BODY, GOOD, read_config=config_reader()) is False


def test_fronts_read_the_configuration_and_replace_nulls(courier, session, configure):
    assert courier.verify_webhook_token(session, "verify-me") is True
    assert courier.verify_webhook_token(session, None) is False
    empty_signed = "sha256=" + hmac.new(b"app-secret", b"", hashlib.sha256).hexdigest()
    assert courier.verify_webhook_signature(session, None, empty_signed) is True
    assert courier.verify_webhook_signature(session, BODY, None) is False
    assert courier.apply_webhook_status_updates(session, None) == {"ok": True, "updated": 0, "statuses": []}


def post(*items):
    return {"entry": [{"changes": [{"value": {"statuses": list(items)}}]}]}



@pytest.mark.parametrize("payload", [None, {}, {"object": "whatsapp_business_account"}, post(),
                                     post({"id": "unknown", "status": "read"}),
                                     post({"id": "", "status": "read"}, {"id": "w1", "status": " "}),
                                     {"entry": "x"}, {"entry": [{"changes": [{"value": "x"}]}]},
                                     {"entry": [None, {"changes": [None, {"value": {"statuses": [None, 5]}}]}]}])
def test_nothing_applied(logs, session, clinic, payload):
    clinic.log(provider_message_id="w1", status="accepted")
    assert logs.apply_webhook_status_updates(session, payload) == {"ok": True, "updated": 0, "statuses": []}
    assert setting_value(session, "whatsapp.last_webhook_status_at", fresh=True) is None


def test_statuses_complete_the_logs(logs, session, clinic):
    campaign = clinic.campaign(title="c")
    first = clinic.log(provider_message_id="w1", status="accepted", campaign_id=campaign.id, error_detail="old")
    second = clinic.log(provider_message_id="w2", status="accepted", error_detail="before")
    third = clinic.log(provider_message_id="w3", status="accepted")
    item_delivered = {"id": " w1 ", "status": "  DELIVERED ", "timestamp": "1"}
    result = logs.apply_webhook_status_updates(session, {"entry": [
        {"changes": [{"value": {"statuses": [item_delivered, {"id": "w2", "status": "Warned"}]}}]},
        {"changes": [{"value": {"statuses": [
            {"id": "w3", "status": "failed", "errors": [{"code": 131026, "title": "Message undeliverable"}]},
            {"id": "w2", "status": "failed"},
            {"id": "w1", "status": "read"},
        ]}}]},
    ]})
    assert result == {"ok": True, "updated": 5, "statuses": ["delivered", "warned", "failed", "failed", "read"]}
    session.expire_all()
    first, second, third = (session.get(m.WhatsAppMessageLog, r.id) for r in (first, second, third))
    assert first.status == "read" and first.delivered_at is not None and first.read_at is not None
    assert first.error_detail == "old"
    assert (second.status, second.error_detail) == ("failed", "before")
    assert (third.status, third.error_detail) == ("failed", "Message undeliverable")
    assert first.response_json == '{"id": "w1", "status": "read"}'
    campaign = session.get(m.WhatsAppCampaign, campaign.id)
    assert (campaign.accepted_count, campaign.delivered_count, campaign.read_count) == (1, 1, 1)
    assert setting_value(session, "whatsapp.last_webhook_status_at", fresh=True)


def test_unknown_word_keeps_the_status_and_stores_the_item(logs, session, clinic):
    row = clinic.log(provider_message_id="w1", status="delivered", error_detail=None)
    result = logs.apply_webhook_status_updates(session, post({"id": "w1", "status": "Deleted", "x": "é"}))
    assert result["statuses"] == ["deleted"] and result["updated"] == 1
    session.expire_all()
    row = session.get(m.WhatsAppMessageLog, row.id)
    assert row.status == "delivered" and row.response_json == '{"id": "w1", "status": "Deleted", "x": "é"}'


@pytest.mark.parametrize("errors, detail", [(None, ""), ([], ""), ([None], ""), ([{"title": ""}], ""),
                                            ([{"code": 1}], ""), ([{"title": "Blocked"}, {"title": "x"}], "Blocked"),
                                            ("garbage", "")])
def test_failed_item_error_detail(logs, session, clinic, errors, detail):
    row = clinic.log(provider_message_id="w1", status="accepted")
    item = {"id": "w1", "status": "failed"}
    if errors is not None:
        item["errors"] = errors
    logs.apply_webhook_status_updates(session, post(item))
    session.expire_all()
    row = session.get(m.WhatsAppMessageLog, row.id)
    assert row.status == "failed" and row.error_detail == detail and row.failed_at is not None


def test_only_the_newest_log_of_a_message_id_moves(logs, session, clinic):
    older = clinic.log(provider_message_id="dup", status="accepted")
    newer = clinic.log(provider_message_id="dup", status="accepted")
    logs.apply_webhook_status_updates(session, post({"id": "dup", "status": "read"}))
    session.expire_all()
    assert session.get(m.WhatsAppMessageLog, older.id).status == "accepted"
    assert session.get(m.WhatsAppMessageLog, newer.id).status == "read"


def test_agrees_with_the_plain_rendition(logs, session, clinic):
    from . import plain_whatsapp as plain

    campaign = clinic.campaign(title="c")
    words = ["sent", "DELIVERED", "read", "failed", "weird", " Read "]
    for i in range(12):
        clinic.log(provider_message_id=f"w{i}", status="accepted", campaign_id=campaign.id if i % 2 else None)
    items = [{"id": f"w{i % 14}", "status": words[i % len(words)], "errors": [{"title": f"t{i}"}]}
             for i in range(40)]
    ours = logs.apply_webhook_status_updates(session, post(*items))
    mine = [(r.id, r.status, r.error_detail, r.response_json, r.sent_at is None, r.delivered_at is None,
             r.read_at is None) for r in session.query(m.WhatsAppMessageLog).order_by(m.WhatsAppMessageLog.id)]
    counts = {k: getattr(session.get(m.WhatsAppCampaign, campaign.id), k) for k in plain.COUNTERS}
    for row in session.query(m.WhatsAppMessageLog).all():
        row.status, row.error_detail, row.response_json = "accepted", None, None
        row.sent_at = row.delivered_at = row.read_at = row.failed_at = None
    session.commit()
    theirs = plain.apply_webhook_status_updates(session, post(*items))
    session.expire_all()
    reference = [(r.id, r.status, r.error_detail, r.response_json, r.sent_at is None, r.delivered_at is None,
                  r.read_at is None) for r in session.query(m.WhatsAppMessageLog).order_by(m.WhatsAppMessageLog.id)]
    assert ours == theirs and mine == reference
    assert counts == {k: getattr(session.get(m.WhatsAppCampaign, campaign.id), k) for k in plain.COUNTERS}
