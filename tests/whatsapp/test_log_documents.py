"""Message log documents and the listing, in the log module and through the
messaging module's forwarding names."""

from __future__ import annotations

from datetime import datetime

import pytest

KEYS = ["id", "created_at", "updated_at", "appointment_id", "patient_id", "campaign_id", "campaign_title",
        "patient_name", "patient_file_no", "appointment_start_at", "actor_name", "source", "event_key",
        "provider_name", "provider_message_id", "template_name", "template_language", "to_number", "clinic_number",
        "preview_text", "body_params", "status", "error_detail", "sent_at", "delivered_at", "read_at", "failed_at"]


def test_document_names_the_related_rows(logs, session, clinic):
    patient = clinic.patient(name="سارة", global_file_no=1200)
    appointment = clinic.appointment(patient, start_at=datetime(2030, 5, 1, 9, 30))
    user = clinic.user(username="reception", full_name="  منى  ")
    campaign = clinic.campaign(title="حملة الصيف")
    row = clinic.log(patient_id=patient.id, appointment_id=appointment.id, actor_user_id=user.id,
                     campaign_id=campaign.id, source="bulk_campaign", event_key="k", provider_name="meta_cloud_api",
                     provider_message_id="w1", body_params_json='{"a": 1}', status="Read",
                     sent_at=datetime(2030, 5, 1, 8, 0), response_json='{"secret": 1}')
    doc = logs.serialize_log(session, row)
    assert list(doc) == KEYS
    assert doc["id"] == row.id and doc["created_at"] == row.created_at
    assert (doc["patient_id"], doc["appointment_id"], doc["campaign_id"]) == (patient.id, appointment.id,
                                                                             campaign.id)
    assert (doc["patient_name"], doc["patient_file_no"], doc["campaign_title"]) == ("سارة", 1200, "حملة الصيف")
    assert doc["appointment_start_at"] == datetime(2030, 5, 1, 9, 30)
    assert doc["actor_name"] == "منى" and doc["status"] == "Read" and doc["body_params"] == {"a": 1}
    assert doc["sent_at"] == datetime(2030, 5, 1, 8, 0) and doc["read_at"] is None
    assert doc["to_number"] == "" and doc["error_detail"] == ""


def test_missing_and_unset_references(logs, session, clinic):
    # the patient is unset (a log's patient always exists: the database checks it)
    row = clinic.log(patient_id=None, appointment_id=0, campaign_id=None, actor_user_id=999, body_params_json="")
    doc = logs.serialize_log(session, row)
    assert doc["patient_id"] is None and doc["patient_name"] is None and doc["patient_file_no"] is None
    assert doc["appointment_id"] is None and doc["appointment_start_at"] is None
    assert doc["campaign_id"] is None and doc["campaign_title"] is None and doc["actor_name"] is None
    assert doc["body_params"] == {}


@pytest.mark.parametrize("full_name, username, shown", [
    ("", "  nour  ", "nour"),
    (None, "", None),
    ("   ", "nour", None),
    ("Dr. Ali", "ali", "Dr. Ali"),
])
def test_actor_name(logs, session, clinic, full_name, username, shown):
    user = clinic.user(username=username, full_name=full_name)
    row = clinic.log(actor_user_id=user.id)
    assert logs.serialize_log(session, row)["actor_name"] == shown


@pytest.mark.parametrize("limit, listed", [(None, 100), (0, 100), (1000, 300), (-5, 1), ("7", 7), (150, 150)])
def test_listing_limits_newest_first(logs, courier, session, clinic, limit, listed):
    from app import models as m

    session.add_all([m.WhatsAppMessageLog(status="sent", event_key=str(i)) for i in range(320)])
    session.commit()
    docs = logs.list_message_logs(session, limit)
    assert len(docs) == listed
    ids = [d["id"] for d in docs]
    assert ids == sorted(ids, reverse=True) and ids[0] == 320


def test_forwarding_names_and_empty_table(logs, courier, session, clinic):
    assert courier.list_message_logs(session) == [] == logs.list_message_logs(session)
    row = clinic.log(status="sent")
    assert courier.list_message_logs(session) == logs.list_message_logs(session, 100)
    assert courier.serialize_log(session, row) == logs.serialize_log(session, row)


def test_limit_that_is_no_whole_number_raises(logs, session):
    with pytest.raises(ValueError):
        logs.list_message_logs(session, "ten")
