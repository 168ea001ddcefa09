"""The message log store: creating and completing logs, finding an earlier
successful send of an event, and recounting a campaign from its logs."""

from __future__ import annotations

import json
import random
from datetime import datetime

import pytest

from app import models as m
from app.services.whatsapp.common import PreparedMessage

from . import plain_whatsapp


def prepared(body_params=None):
    return PreparedMessage(payload={}, template_name="tpl", template_language="ar", to_number="+201001234567",
                           preview_text="مرحبا أحمد", body_params=["أحمد", "2030-01-01"] if body_params is None
                           else body_params)


def create(logs, session, **kw):
    args = dict(appointment_id=None, patient_id=None, actor_user_id=None, campaign_id=None, source="system",
                event_key="", prepared=prepared(), clinic_number=" +20100 ")
    args.update(kw)
    return logs.create_message_log(session, **args)


class Clock:
    """utc_now_naive of the log module, one minute later at every reading."""

    def __init__(self):
        self.readings = 0

    def __call__(self):
        self.readings += 1
        return datetime(2030, 1, 1, 12, self.readings)


@pytest.fixture
def clock(logs, monkeypatch):
    c = Clock()
    monkeypatch.setattr(logs, "utc_now_naive", c)
    return c


@pytest.mark.parametrize("source, event_key, stored_source, stored_key", [
    (None, None, "system", ""),
    ("   ", "   ", "system", ""),
    ("  bulk_campaign ", " campaign:1:patient:2 ", "bulk_campaign", "campaign:1:patient:2"),
])
def test_create_normalises_source_and_event_key(logs, session, clinic, source, event_key, stored_source, stored_key):
    patient = clinic.patient()
    row = create(logs, session, source=source, event_key=event_key, appointment_id=7, patient_id=patient.id,
                 actor_user_id=9, campaign_id=None)
    session.expire_all()
    stored = session.get(m.WhatsAppMessageLog, row.id)
    assert (stored.source, stored.event_key) == (stored_source, stored_key)
    assert (stored.appointment_id, stored.patient_id, stored.actor_user_id) == (7, patient.id, 9)
    assert stored.status == "pending" and stored.sent_at is None
    assert stored.provider_name == "meta_cloud_api" and stored.clinic_number == " +20100 "
    assert (stored.template_name, stored.template_language, stored.to_number, stored.preview_text) == (
        "tpl", "ar", "+201001234567", "مرحبا أحمد")
    assert stored.body_params_json == '["أحمد", "2030-01-01"]'
    assert stored.created_at is not None and stored.updated_at is not None


def test_create_with_a_successful_status_stamps_sent_at(logs, session, clock):
    row = create(logs, session, status="accepted")
    assert row.status == "accepted" and row.sent_at == datetime(2030, 1, 1, 12, 1)
    # the given status is stored as given, and membership is tested on it as given
    row = create(logs, session, status=" Accepted ")
    assert row.status == " Accepted " and row.sent_at is None


def test_completion_lifecycle_stamps_first_times(logs, session, clock):
    row = create(logs, session)
    logs.complete_message_log(session, row, status="accepted", response_data={"messages": [{"id": "w1"}]},
                              provider_message_id="w1")
    assert (row.status, row.provider_message_id, row.sent_at) == ("accepted", "w1", datetime(2030, 1, 1, 12, 1))
    assert json.loads(row.response_json) == {"messages": [{"id": "w1"}]}

    logs.complete_message_log(session, row, status="  DELIVERED ")
    assert row.status == "delivered" and row.delivered_at == datetime(2030, 1, 1, 12, 2)
    assert row.response_json == '{"messages": [{"id": "w1"}]}'  # kept without new response data
    assert row.provider_message_id == "w1"  # kept with an empty id

    logs.complete_message_log(session, row, status="delivered")
    assert row.delivered_at == datetime(2030, 1, 1, 12, 2) and row.updated_at == datetime(2030, 1, 1, 12, 3)

    logs.complete_message_log(session, row, status="read")
    assert row.read_at == datetime(2030, 1, 1, 12, 4) and row.delivered_at == datetime(2030, 1, 1, 12, 2)

    logs.complete_message_log(session, row, status="sent")  # a late report moves the status back
    assert row.status == "sent" and row.read_at == datetime(2030, 1, 1, 12, 4)
    assert row.sent_at == datetime(2030, 1, 1, 12, 1)


def test_first_read_without_delivery_stamps_both_at_one_instant(logs, session, clock):
    row = create(logs, session)
    logs.complete_message_log(session, row, status="read")
    assert row.read_at == row.delivered_at == row.sent_at == row.updated_at == datetime(2030, 1, 1, 12, 1)


@pytest.mark.parametrize("status, stored", [(None, "pending"), ("", "pending"), ("  ", "pending"),
                                            ("Weird Word", "weird word")])
def test_completion_status_words(logs, session, status, stored):
    row = create(logs, session)
    logs.complete_message_log(session, row, status=status)
    assert row.status == stored and row.sent_at is None


def test_failures_and_text_limits(logs, session, clock):
    row = create(logs, session)
    logs.complete_message_log(session, row, status="failed", error_detail="x" * 5000,
                              provider_message_id="i" * 300, response_data={"k": "é" * 30000})
    assert row.failed_at == datetime(2030, 1, 1, 12, 1)
    assert row.error_detail == "x" * 4000 and row.provider_message_id == "i" * 255
    assert row.response_json == json.dumps({"k": "é" * 30000}, ensure_ascii=False)[:20000]
    logs.complete_message_log(session, row, status="failed")
    assert row.failed_at == datetime(2030, 1, 1, 12, 2) and row.error_detail == ""
    session.expire_all()
    stored = session.get(m.WhatsAppMessageLog, row.id)
    assert len(stored.provider_message_id) == 255 and len(stored.response_json) == 20000


def test_unencodable_response_reaches_the_caller(logs, session):
    row = create(logs, session)
    with pytest.raises(TypeError):
        logs.complete_message_log(session, row, status="accepted", response_data={"x": object()})


def test_existing_successful_log_passes_over_later_failures(logs, session, clinic):
    assert logs.existing_successful_log(session, "   ") is None
    assert logs.existing_successful_log(session, None) is None
    older = clinic.log(event_key="appointment:1:reminder:60", status=" Delivered ")
    clinic.log(event_key="appointment:1:reminder:60", status="failed")
    clinic.log(event_key="appointment:1:reminder:60", status="pending")
    clinic.log(event_key="APPOINTMENT:1:reminder:60", status="read")
    assert logs.existing_successful_log(session, " appointment:1:reminder:60 ").id == older.id
    newest = clinic.log(event_key="appointment:1:reminder:60", status="sent")
    assert logs.existing_successful_log(session, "appointment:1:reminder:60").id == newest.id
    assert logs.existing_successful_log(session, "appointment:2:reminder:60") is None


def test_recount_example_and_missing_campaign(logs, session, clinic, count_queries):
    campaign = clinic.campaign(title="c")
    for status in ("read", "sent", "pending"):
        clinic.log(campaign_id=campaign.id, status=status)
    counts = logs.refresh_campaign_metrics(session, campaign.id)
    assert counts == {"accepted_count": 2, "delivered_count": 1, "read_count": 1, "failed_count": 0,
                      "skipped_count": 0}
    assert list(counts) == ["accepted_count", "delivered_count", "read_count", "failed_count", "skipped_count"]
    session.expire_all()
    stored = session.get(m.WhatsAppCampaign, campaign.id)
    assert stored.summary_json == '{"accepted": 2, "delivered": 1, "read": 1, "failed": 0, "skipped": 0}'
    with count_queries() as seen:
        assert logs.refresh_campaign_metrics(session, 999) == {}
        assert logs.refresh_campaign_metrics(session, None) == {}
    assert not any(s.lstrip().upper().startswith(("UPDATE", "INSERT")) for s in seen)


def test_recount_is_one_grouped_query_and_agrees_with_a_walk_over_every_log(logs, session, clinic, count_queries):
    rnd = random.Random(11)
    words = ["accepted", "sent", "delivered", "read", "failed", "skipped_duplicate", "pending", None, "",
             " READ ", "\tSent\n", "Delivered\u00a0", "FAILED", "queued", "skipped"]
    campaign = clinic.campaign(title="c")
    other = clinic.campaign(title="other")
    session.add_all([m.WhatsAppMessageLog(campaign_id=campaign.id, status=rnd.choice(words)) for _ in range(300)])
    session.add_all([m.WhatsAppMessageLog(campaign_id=other.id, status="read") for _ in range(5)])
    session.commit()
    logs_of_campaign = session.query(m.WhatsAppMessageLog).filter_by(campaign_id=campaign.id).all()
    expected = plain_whatsapp.count_statuses(row.status for row in logs_of_campaign)
    with count_queries() as seen:
        assert logs.refresh_campaign_metrics(session, campaign.id) == expected
    reads_of_logs = [s for s in seen if "whatsappmessagelog" in s.lower()]
    assert len(reads_of_logs) == 1 and "GROUP BY" in reads_of_logs[0].upper()


def test_completing_a_campaign_log_recounts_the_campaign(logs, session, clinic, count_queries):
    campaign = clinic.campaign(title="c")
    row = clinic.log(campaign_id=campaign.id, status="pending")
    logs.complete_message_log(session, row, status="delivered")
    session.expire_all()
    assert session.get(m.WhatsAppCampaign, campaign.id).delivered_count == 1
    lone = clinic.log(status="pending")
    with count_queries() as seen:
        logs.complete_message_log(session, lone, status="read")
    assert not any("whatsappcampaign" in s.lower() for s in seen)
