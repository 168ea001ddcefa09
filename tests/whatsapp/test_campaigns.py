"""Bulk campaigns: creation, documents and listing, and batch processing."""

from __future__ import annotations

import json
from datetime import datetime

import pytest

from app import models as m
from app.services.whatsapp.common import (DEFAULT_BULK_BATCH_SIZE, DEFAULT_TEMPLATE_LANGUAGE, MAX_BULK_BATCH_SIZE,
                                          WhatsAppConfigurationError)
from app.services.whatsapp.filters import PatientCampaignProfile

DOC_KEYS = ["id", "title", "status", "created_at", "updated_at", "started_at", "completed_at", "actor_name",
            "audience_type", "include_archived", "template_name", "template_language", "template_preview",
            "template_variables", "batch_size", "total_patients", "eligible_patients", "accepted_count",
            "delivered_count", "read_count", "failed_count", "skipped_count", "last_batch_at", "filters",
            "filters_summary", "error_detail"]


@pytest.fixture
def patients(clinic):
    def make(n, **kw):
        return [clinic.patient(name=f"مريض {i}", phone=f"0100{i:07d}", **kw) for i in range(n)]

    return make


def stored(session, campaign_id):
    session.expire_all()
    return session.get(m.WhatsAppCampaign, campaign_id)


# ---- creation ------------------------------------------------------------------------


def test_create_with_no_payload(courier, session, configure, patients, clinic, runtime_events):
    patients(3)
    clinic.patient(name="no phone", phone=None)
    clinic.patient(name="archived", phone="01009999999", is_archived=True)
    before = datetime.utcnow().date()
    doc = courier.create_bulk_campaign(session, actor_user_id=None, payload=None)
    after = datetime.utcnow().date()
    assert list(doc) == DOC_KEYS
    # named by the UTC day it was made on (either, when UTC midnight passed meanwhile)
    assert doc["title"] in {f"حملة واتساب {day.isoformat()}" for day in (before, after)} and doc["status"] == "pending"
    assert doc["audience_type"] == "all_active_patients" and doc["include_archived"] is False
    assert doc["batch_size"] == DEFAULT_BULK_BATCH_SIZE
    assert (doc["total_patients"], doc["eligible_patients"]) == (4, 3)
    row = stored(session, doc["id"])
    assert row.summary_json == '{"accepted": 0, "delivered": 0, "read": 0, "failed": 0, "skipped": 0}'
    assert json.loads(row.filters_json) == doc["filters"]
    assert row.started_at is None and row.completed_at is None
    assert runtime_events("whatsapp_bulk_campaign_created") == [(
        "whatsapp_bulk_campaign_created",
        {"campaign_id": doc["id"], "eligible_patients": 3, "audience_type": "all_active_patients"})]


@pytest.mark.parametrize("payload, expected", [
    ({"audience_type": "   "}, {"audience_type": "all_active_patients"}),
    ({"audience_type": "all_patients", "include_archived": False}, {"include_archived": True}),
    ({"include_archived": 1}, {"include_archived": True}),
    ({"title": "  عرض الربيع "}, {"title": "عرض الربيع"}),
    ({"batch_size": 0}, {"batch_size": 40}),
    ({"batch_size": "25"}, {"batch_size": 25}),
    ({"batch_size": 7.9}, {"batch_size": 7}),
    ({"batch_size": -3}, {"batch_size": 1}),
    ({"batch_size": 10 ** 6}, {"batch_size": MAX_BULK_BATCH_SIZE}),
    ({"template_preview": "أهلا {{patient_name}} {{age}} {{patient_name}}"},
     {"template_variables": ["patient_name", "age"]}),
])
def test_create_request_values(courier, session, configure, payload, expected):
    configure(bulk_batch_size="40")
    doc = courier.create_bulk_campaign(session, payload=payload)
    assert {k: doc[k] for k in expected} == expected


@pytest.mark.parametrize("values, payload, message", [
    (dict(enabled="0"), {"audience_type": "nobody"}, "واتساب غير مفعل من الإعدادات"),
    (dict(access_token=None), {}, "إعدادات Cloud API غير مكتملة"),
    (dict(phone_number_id=None), {}, "إعدادات Cloud API غير مكتملة"),
    ({}, {"audience_type": "ALL_PATIENTS"}, "نوع الجمهور غير مدعوم"),
])
def test_create_refusals(courier, session, configure, values, payload, message):
    configure(**values)
    with pytest.raises(WhatsAppConfigurationError, match=message):
        courier.create_bulk_campaign(session, payload=payload)
    assert session.query(m.WhatsAppCampaign).count() == 0


def test_batch_size_that_is_no_number(courier, session, configure):
    with pytest.raises(ValueError):
        courier.create_bulk_campaign(session, payload={"batch_size": "many"})
    assert session.query(m.WhatsAppCampaign).count() == 0


def test_preview_is_the_hosts(courier, session, configure, patients):
    patients(2)
    assert courier.preview_bulk_campaign_audience(session, payload={"title": "x"})["eligible_patients"] == 2
    assert courier.preview_bulk_campaign_audience(session)["total_patients"] == 2


# ---- documents and listing -------------------------------------------------------------


def test_document_fallbacks(courier, session, clinic):
    user = clinic.user(username="  sami ", full_name="")
    row = clinic.campaign(title=None, status="", actor_user_id=user.id, audience_type=None, template_language="",
                          batch_size=0, filters_json=None, error_detail=None)
    doc = courier.serialize_campaign(session, row)
    assert (doc["status"], doc["audience_type"], doc["template_language"], doc["batch_size"]) == (
        "pending", "all_active_patients", DEFAULT_TEMPLATE_LANGUAGE, DEFAULT_BULK_BATCH_SIZE)
    assert (doc["title"], doc["actor_name"], doc["filters"], doc["error_detail"]) == ("", "sami", {}, "")
    assert doc["template_variables"] == [] and doc["accepted_count"] == 0


@pytest.mark.parametrize("user_values, shown", [(None, None), ({"full_name": "   ", "username": ""}, None),
                                                ({"full_name": "Dr. Hala", "username": "h"}, "Dr. Hala")])
def test_document_actor(courier, session, clinic, user_values, shown):
    actor_id = clinic.user(**user_values).id if user_values else 4040
    doc = courier.serialize_campaign(session, clinic.campaign(actor_user_id=actor_id))
    assert doc["actor_name"] == shown


def test_document_of_a_row_without_the_attributes(courier, session):
    class Bare:
        pass

    doc = courier.serialize_campaign(session, Bare())
    assert (doc["id"], doc["status"], doc["created_at"], doc["include_archived"], doc["batch_size"]) == (
        0, "pending", None, False, DEFAULT_BULK_BATCH_SIZE)


@pytest.mark.parametrize("limit, listed", [(None, 30), (0, 30), (500, 100), (-1, 1), ("3", 3)])
def test_listing(courier, session, clinic, limit, listed):
    for i in range(110):
        session.add(m.WhatsAppCampaign(title=f"c{i}"))
    session.commit()
    docs = courier.list_campaigns(session, limit)
    assert len(docs) == listed and docs[0]["title"] == "c109"
    assert all("processed_in_last_batch" not in d for d in docs)


def test_listing_of_no_campaigns(courier, session):
    assert courier.list_campaigns(session) == []


# ---- processing ------------------------------------------------------------------------


def new_campaign(courier, session, **payload):
    return courier.create_bulk_campaign(session, actor_user_id=payload.pop("actor_user_id", None), payload=payload)


def test_batches_until_completed(courier, session, configure, cloud_api, patients):
    patients(5)
    doc = new_campaign(courier, session, batch_size=2)
    shapes = []
    for _ in range(3):
        result = courier.process_bulk_campaign_with_session(session, doc["id"])
        shapes.append((result["processed_in_last_batch"], result["remaining_estimated"], result["status"]))
    assert shapes == [(2, 3, "running"), (2, 1, "running"), (1, 0, "completed")]
    assert list(result)[-2:] == ["processed_in_last_batch", "remaining_estimated"]
    assert result["accepted_count"] == 5 and len(cloud_api.requests) == 5
    row = stored(session, doc["id"])
    assert row.started_at and row.last_batch_at and row.completed_at
    keys = sorted(r.event_key for r in session.query(m.WhatsAppMessageLog).all())
    assert keys == sorted(f"campaign:{doc['id']}:patient:{p.id}" for p in session.query(m.Patient).all())
    # a completed campaign answers its document, even with messaging switched off
    configure(enabled="0")
    again = courier.process_bulk_campaign_with_session(session, doc["id"])
    assert again["status"] == "completed" and "processed_in_last_batch" not in again


def test_empty_audience_completes_at_once(courier, session, configure, cloud_api):
    doc = new_campaign(courier, session)
    result = courier.process_bulk_campaign_with_session(session, doc["id"])
    assert (result["processed_in_last_batch"], result["remaining_estimated"], result["status"]) == (0, 0, "completed")
    row = stored(session, doc["id"])
    assert row.started_at and row.last_batch_at and row.completed_at


@pytest.mark.parametrize("campaign_id", [None, 0, 12345])
def test_unknown_campaign(courier, session, configure, campaign_id):
    with pytest.raises(WhatsAppConfigurationError, match="الحملة غير موجودة"):
        courier.process_bulk_campaign_with_session(session, campaign_id)


def test_switched_off_messaging_changes_nothing(courier, session, configure, patients):
    patients(1)
    doc = new_campaign(courier, session)
    configure(enabled="0")
    with pytest.raises(WhatsAppConfigurationError, match="واتساب غير مفعل من الإعدادات"):
        courier.process_bulk_campaign_with_session(session, doc["id"])
    assert stored(session, doc["id"]).status == "pending"


def test_recipient_already_sent_is_left_out(courier, session, configure, cloud_api, patients, clinic):
    first, second = patients(2)
    doc = new_campaign(courier, session)
    clinic.log(event_key=f"campaign:{doc['id']}:patient:{first.id}", status="read", campaign_id=doc["id"])
    assert courier._campaign_already_done(session, doc["id"], str(first.id)) is True
    assert courier._campaign_already_done(session, doc["id"], second.id) is False
    result = courier.process_bulk_campaign_with_session(session, doc["id"])
    assert result["processed_in_last_batch"] == 1 and len(cloud_api.requests) == 1
    assert result["accepted_count"] == 2 and result["read_count"] == 1


def test_failed_recipient_is_retried_first(courier, session, configure, cloud_api, patients, runtime_events):
    first, second, third = patients(3)
    doc = new_campaign(courier, session, batch_size=2)
    cloud_api.reply((500, {"error": {"message": "down"}}))
    result = courier.process_bulk_campaign_with_session(session, doc["id"])
    assert (result["processed_in_last_batch"], result["remaining_estimated"]) == (2, 1)
    assert (result["failed_count"], result["accepted_count"]) == (1, 1)
    [(event, fields)] = runtime_events("whatsapp_bulk_campaign_item_failed")
    assert fields == {"campaign_id": doc["id"], "patient_id": first.id, "error": fields["error"]}
    result = courier.process_bulk_campaign_with_session(session, doc["id"])
    assert result["status"] == "completed" and result["accepted_count"] == 3
    sent_to = [r["json"]["to"] for r in cloud_api.requests]
    assert sent_to[2] == sent_to[0]  # the failed recipient went first in the next batch


def test_every_send_failing_keeps_the_campaign_running(courier, session, configure, cloud_api, patients):
    patients(3)
    doc = new_campaign(courier, session, batch_size=1)
    configure(access_token=None)  # the Cloud API identity removed after creation
    result = courier.process_bulk_campaign_until_done_with_session(session, doc["id"], max_cycles=4)
    assert result["status"] == "running" and result["remaining_estimated"] == 2
    assert stored(session, doc["id"]).status == "running"
    assert cloud_api.requests == []


@pytest.mark.parametrize("max_cycles, batches", [(None, 3), (0, 3), (-5, 1), (2, 2), ("10", 3)])
def test_until_done_cycles(courier, session, configure, cloud_api, patients, max_cycles, batches):
    patients(3)
    doc = new_campaign(courier, session, batch_size=1)
    result = courier.process_bulk_campaign_until_done_with_session(session, doc["id"], max_cycles=max_cycles)
    assert len(cloud_api.requests) == batches
    assert result["status"] == ("completed" if batches == 3 else "running")


def test_actor_and_template_choice(courier, session, configure, cloud_api, patients, clinic):
    patients(1)
    creator, caller = clinic.user(username="a"), clinic.user(username="b")
    configure(reminder_template_language=None, campaign_template_language=None)
    doc = new_campaign(courier, session, actor_user_id=creator.id)
    row = stored(session, doc["id"])
    row.template_language = ""
    row.template_name = ""
    session.add(row)
    session.commit()
    courier.process_bulk_campaign_with_session(session, doc["id"], actor_user_id=caller.id)
    [log] = session.query(m.WhatsAppMessageLog).all()
    assert log.actor_user_id == caller.id and log.template_language == DEFAULT_TEMPLATE_LANGUAGE
    assert log.template_name == "appointment_reminder"
    assert cloud_api.requests[0]["json"]["template"]["language"]["code"] == DEFAULT_TEMPLATE_LANGUAGE


def test_creator_is_the_actor_when_none_is_given(courier, session, configure, cloud_api, patients, clinic):
    patients(1)
    creator = clinic.user(username="a")
    doc = new_campaign(courier, session, actor_user_id=creator.id)
    courier.process_bulk_campaign_with_session(session, doc["id"])
    assert session.query(m.WhatsAppMessageLog).one().actor_user_id == creator.id


@pytest.mark.parametrize("profile, extra", [
    (dict(age=41, last_visit_date="2029-12-01", last_doctor_name="د. ريم", due_balance=120.005,
          alert_names=["سكري", "ضغط"], alert_keys=["diabetes", "pressure"]),
     {"age": 41, "last_visit_date": "2029-12-01", "last_doctor_name": "د. ريم", "outstanding_balance": "120.00",
      "alert_names": "سكري، ضغط", "alert_count": 2}),
    (dict(age=None, last_visit_date="", last_doctor_name="", due_balance=None, alert_names=[], alert_keys=None),
     {"age": "", "last_visit_date": "", "last_doctor_name": "", "outstanding_balance": "0.00", "alert_names": "",
      "alert_count": 0}),
])
def test_extra_template_context(courier, session, configure, cloud_api, patients, monkeypatch, profile, extra):
    [patient] = patients(1)
    doc = new_campaign(courier, session)
    seen = []
    monkeypatch.setattr(courier, "_campaign_match_pairs",
                        lambda s, **kw: ([patient], {}, [(patient, PatientCampaignProfile(patient.id, **profile))]))
    original = courier.build_context
    monkeypatch.setattr(courier, "build_context", lambda s, **kw: seen.append(kw) or original(s, **kw))
    courier.process_bulk_campaign_with_session(session, doc["id"])
    assert seen[0]["extra_context"] == extra and list(seen[0]["extra_context"]) == list(extra)
    assert seen[0]["doctor_name"] == (profile["last_doctor_name"] or "Doctor")
    assert seen[0]["patient_name"] == "مريض 0"


def test_a_recipient_the_database_refuses_does_not_fail_the_batch(courier, pg_engine, session, configure,
                                                                   cloud_api, patients, monkeypatch):
    """A patient name PostgreSQL cannot store in a log (a NUL character) fails
    that recipient's flush; the other recipients and the batch's closing
    writes still go through."""
    bad, good1, good2 = patients(3)
    configure(campaign_template_preview="مرحبا {{patient_name}}")
    doc = new_campaign(courier, session)
    original = courier.build_context

    def build(s, **kw):
        context = original(s, **kw)
        if kw["patient"].id == bad.id:
            context.values["patient_name"] = "x\x00y"
        return context

    monkeypatch.setattr(courier, "build_context", build)
    result = courier.process_bulk_campaign_with_session(session, doc["id"])
    assert result["status"] == "completed" and result["accepted_count"] == 2
    assert result["processed_in_last_batch"] == 3


def test_own_session_functions(courier, session, configure, cloud_api, patients):
    patients(2)
    doc = new_campaign(courier, session, batch_size=1)
    assert courier.process_bulk_campaign(doc["id"])["remaining_estimated"] == 1
    assert courier.process_bulk_campaign_until_done(doc["id"])["status"] == "completed"
    with pytest.raises(WhatsAppConfigurationError):
        courier.process_bulk_campaign(0)
    assert stored(session, doc["id"]).accepted_count == 2
