"""Template and test sends through the stand-in Cloud API on 127.0.0.1."""

from __future__ import annotations

import pytest

from app import models as m
from app.services.whatsapp.common import WhatsAppConfigurationError, WhatsAppContext
from app.services.whatsapp.graph_api import WhatsAppGraphError


def send(courier, session, **kw):
    args = dict(to_phone="01001234567", context=WhatsAppContext(values={"patient_name": "أحمد"}),
                template_name="appointment_reminder", template_language="ar",
                template_preview="مرحبا {{patient_name}}")
    args.update(kw)
    return courier.send_template_message(session, **args)


def logs_of(session):
    session.expire_all()
    return session.query(m.WhatsAppMessageLog).order_by(m.WhatsAppMessageLog.id).all()


@pytest.mark.parametrize("values, message", [
    (dict(enabled="0", clinic_number=None, phone_number_id=None, access_token=None), "واتساب غير مفعل من الإعدادات"),
    (dict(clinic_number=None, phone_number_id=None), "رقم واتساب العيادة مطلوب"),
    (dict(phone_number_id=None, access_token=None), "Phone Number ID مطلوب"),
    (dict(access_token=None), "Access Token مطلوب"),
])
def test_configuration_refusals(courier, session, configure, cloud_api, values, message):
    configure(**values)
    with pytest.raises(WhatsAppConfigurationError) as caught:
        send(courier, session, event_key="e1")
    assert str(caught.value) == message
    assert logs_of(session) == [] and cloud_api.requests == []


def test_accepted_send(courier, session, configure, cloud_api, runtime_events, clinic):
    patient = clinic.patient()
    result = send(courier, session, appointment_id=5, patient_id=patient.id, actor_user_id=7, campaign_id=None,
                  source="appointment_reminder", event_key=" appointment:5:reminder:60 ")
    assert (result.ok, result.status, result.provider_message_id, result.skipped_duplicate) == (
        True, "accepted", "wamid.1", False)
    assert result.response_data == {"messaging_product": "whatsapp", "messages": [{"id": "wamid.1"}]}
    [request] = cloud_api.requests
    assert request["path"] == "/v19.0/1098765432/messages"
    assert request["headers"]["Authorization"] == "Bearer token-under-test"
    assert request["json"]["to"] == "201001234567"
    assert request["json"]["template"]["name"] == "appointment_reminder"
    [row] = logs_of(session)
    assert result.log_id == row.id
    assert (row.status, row.provider_message_id, row.event_key, row.clinic_number) == (
        "accepted", "wamid.1", "appointment:5:reminder:60", "+201000000001")
    assert (row.appointment_id, row.patient_id, row.actor_user_id, row.source) == (
        5, patient.id, 7, "appointment_reminder")
    assert row.preview_text == "مرحبا أحمد" and row.sent_at is not None
    assert runtime_events("whatsapp_message_sent") == [("whatsapp_message_sent", {
        "appointment_id": 5, "patient_id": patient.id, "campaign_id": None, "log_id": row.id,
        "source": "appointment_reminder"})]


def test_log_is_pending_while_the_request_is_out(courier, session, configure, cloud_api, make_session):
    seen = []
    original = courier._perform_graph_request

    def observing(**kw):
        other = make_session()
        seen.extend(r.status for r in other.query(m.WhatsAppMessageLog).all())
        return original(**kw)

    courier._perform_graph_request = observing
    try:
        send(courier, session)
    finally:
        courier._perform_graph_request = original
    assert seen == ["pending"]


def test_duplicate_of_an_earlier_successful_send(courier, session, configure, cloud_api, clinic, runtime_events):
    earlier = clinic.log(event_key="campaign:1:patient:2", status="Delivered", provider_message_id=None)
    result = send(courier, session, event_key="campaign:1:patient:2")
    assert (result.ok, result.status, result.skipped_duplicate, result.log_id, result.provider_message_id) == (
        True, "skipped_duplicate", True, earlier.id, "")
    assert result.response_data is None
    assert cloud_api.requests == [] and len(logs_of(session)) == 1 and runtime_events() == []


def test_empty_event_key_sends_every_time(courier, session, configure, cloud_api):
    for _ in range(3):
        assert send(courier, session, event_key="").status == "accepted"
    assert len(cloud_api.requests) == 3 and [r.status for r in logs_of(session)] == ["accepted"] * 3


@pytest.mark.parametrize("answer, message_id", [
    ({"messages": [{"id": 12345}]}, "12345"),
    ({"messages": [{"id": None}]}, ""),
    ({"messages": [{"id": 0}]}, ""),
    ({"messages": [{}]}, ""),
    ({"messages": []}, ""),
    ({"messages": {"id": "x"}}, ""),
    ({"other": 1}, ""),
    ([{"id": "x"}], ""),
    ("text", ""),
])
def test_message_id_of_the_answer(courier, session, configure, cloud_api, answer, message_id):
    cloud_api.reply((200, answer))
    result = send(courier, session)
    assert (result.status, result.provider_message_id) == ("accepted", message_id)
    assert logs_of(session)[0].provider_message_id == message_id


@pytest.mark.parametrize("reply, error", [
    ((200, {"messages": [7]}), AttributeError),
    ((200, {"messages": ["wamid"]}), AttributeError),
    ((400, {"error": {"message": "Template name does not exist"}}), WhatsAppGraphError),
    ((500, b"<html>oops</html>"), WhatsAppGraphError),
    ("timeout", WhatsAppGraphError),
])
def test_failed_sends_leave_a_failed_log_and_raise(courier, session, configure, cloud_api, runtime_events, clinic,
                                                   reply, error):
    patient = clinic.patient()
    cloud_api.reply(reply)
    with pytest.raises(error) as caught:
        send(courier, session, patient_id=patient.id, source="bulk_campaign")
    [row] = logs_of(session)
    assert row.status == "failed" and row.failed_at is not None and row.error_detail == str(caught.value)
    assert "token-under-test" not in row.error_detail
    [(event, fields)] = runtime_events("whatsapp_message_failed")
    assert fields["log_id"] == row.id and fields["patient_id"] == patient.id and fields["source"] == "bulk_campaign"
    assert runtime_events("whatsapp_message_sent") == []


def test_refused_request_text_names_the_platform_error(courier, session, configure, cloud_api):
    cloud_api.reply((400, {"error": {"message": "Template name does not exist"}}))
    with pytest.raises(WhatsAppGraphError, match="400: Template name does not exist"):
        send(courier, session)


def test_test_message(courier, session, configure, cloud_api):
    configure(test_recipient="01112223334")
    result = courier.send_test_message(session, actor_user_id=4)
    assert result.status == "accepted" and cloud_api.requests[0]["json"]["to"] == "201112223334"
    [row] = logs_of(session)
    assert (row.source, row.event_key, row.appointment_id, row.patient_id, row.actor_user_id) == (
        "manual_test", "", None, None, 4)
    assert row.template_name == "appointment_reminder"
    assert row.preview_text == "مرحبا مريض تجريبي موعدك 2026-03-29 03:00 PM مع د. تجريبي"
    # a given number wins over the configured one; the test message is never a duplicate
    courier.send_test_message(session, to_phone=" 01009998887 ")
    assert cloud_api.requests[1]["json"]["to"] == "201009998887"


@pytest.mark.parametrize("to_phone, recipient", [("", None), ("   ", "01112223334")])
def test_test_message_without_a_number(courier, session, configure, cloud_api, to_phone, recipient):
    configure(test_recipient=recipient, enabled="0")
    with pytest.raises(WhatsAppConfigurationError, match="رقم اختبار واتساب مطلوب"):
        courier.send_test_message(session, to_phone=to_phone)
    assert cloud_api.requests == []


@pytest.mark.parametrize("refused, status, message_id", [
    # the first "accepted" completion is refused at commit, the one after it is written
    (lambda status, calls: status == "accepted" and calls == 1, "accepted", "wamid.1"),
    # every "accepted" completion is refused: the attempt is recorded failed
    (lambda status, calls: status == "accepted", "failed", ""),
    # every write is refused: the row stays pending
    (lambda status, calls: True, "pending", ""),
])
def test_a_completion_refused_at_commit_is_rolled_back_and_the_outcome_kept(
        courier, session, configure, cloud_api, runtime_events, monkeypatch, refused, status, message_id):
    from sqlalchemy import select
    from sqlalchemy.exc import IntegrityError

    complete, calls, errors = courier._complete_log, [], []

    def refusing(session, row, **kw):
        calls.append(kw["status"])
        if refused(kw["status"], len(calls)):
            row.status = None  # the database refuses the row at commit; the session must be rolled back
            try:
                session.commit()
            except IntegrityError as error:
                errors.append(error)
                raise
        return complete(session, row, **kw)

    monkeypatch.setattr(courier, "_complete_log", refusing)
    with pytest.raises(IntegrityError) as caught:
        send(courier, session, event_key="appointment:9:reminder:60")
    assert calls[0] == "accepted" and caught.value is errors[0]
    assert session.execute(select(1)).scalar_one() == 1
    [row] = logs_of(session)
    assert (row.status, row.provider_message_id or "") == (status, message_id)
    if status == "failed":
        assert row.error_detail == str(caught.value)
    [(_, fields)] = runtime_events("whatsapp_message_failed")
    assert fields["log_id"] == row.id
    monkeypatch.setattr(courier, "_complete_log", complete)
    again = send(courier, session, event_key="appointment:9:reminder:60")
    assert again.skipped_duplicate is (status == "accepted")
    assert len(cloud_api.requests) == (1 if status == "accepted" else 2)
