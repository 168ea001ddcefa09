"""WhatsApp messaging on PostgreSQL: webhook delivery statuses for a campaign,
and a bulk campaign sent in batches against a stand-in Cloud API on
127.0.0.1 with a fixed reply latency. Baselines: plain Python renditions of
the same work measured in the same run (tests/whatsapp/plain_whatsapp.py for
the statuses, whose campaign recount reads every log of the campaign; the
batch rendition below for the campaign).

    PYTHONPATH=build/python:host /usr/bin/python3 bench/bench_whatsapp.py
"""

from __future__ import annotations

import json
import logging
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
for extra in (ROOT / "build" / "python", ROOT / "host", ROOT / "tests" / "whatsapp"):
    if str(extra) not in sys.path:
        sys.path.append(str(extra))

from sqlalchemy import event  # noqa: E402
from sqlmodel import Session, SQLModel, select  # noqa: E402

import app.db  # noqa: E402
import app.models as m  # noqa: E402
from benchlib import postgres_url, report  # noqa: E402

MESSAGES = 60              # campaign logs receiving statuses
STATUS_WORDS = ("sent", "delivered", "delivered", "read", "read")   # 300 status updates
ITEMS_PER_POST = 50
PATIENTS = 100
BATCH = 50
LATENCY = 0.020            # seconds per Cloud API reply

CONFIG = {"enabled": "1", "clinic_number": "+201000000001", "phone_number_id": "1098765432",
          "access_token": "bench-token", "api_version": "v19.0", "default_country_code": "20",
          "reminder_template_name": "campaign", "campaign_template_preview": "مرحبا {{patient_name}}"}


class Counter:
    def __init__(self, engine):
        self.n = 0
        event.listen(engine, "before_cursor_execute", self._seen)

    def _seen(self, *args):
        self.n += 1


def posts(ids):
    items = [{"id": mid, "status": word} for word in STATUS_WORDS for mid in ids]
    return [{"entry": [{"changes": [{"value": {"statuses": items[i:i + ITEMS_PER_POST]}}]}]}
            for i in range(0, len(items), ITEMS_PER_POST)]


def reset_logs(session, campaign_id):
    session.query(m.WhatsAppMessageLog).filter_by(campaign_id=campaign_id).update(
        {"status": "accepted", "delivered_at": None, "read_at": None, "response_json": None})
    session.commit()


def run_statuses(engine, counter, apply):
    with Session(engine) as session:
        campaign = m.WhatsAppCampaign(title="bench")
        session.add(campaign)
        session.commit()
        session.add_all([m.WhatsAppMessageLog(campaign_id=campaign.id, status="accepted",
                                              provider_message_id=f"wamid.{i}") for i in range(MESSAGES)])
        session.commit()
        bodies = posts([f"wamid.{i}" for i in range(MESSAGES)])
        reset_logs(session, campaign.id)
        before, start = counter.n, time.perf_counter()
        updated = sum(apply(session, body)["updated"] for body in bodies)
        elapsed = time.perf_counter() - start
        assert updated == MESSAGES * len(STATUS_WORDS)
        assert session.get(m.WhatsAppCampaign, campaign.id).read_count == MESSAGES
        return elapsed, (counter.n - before) / updated


# ---- plain rendition of one campaign batch, for the baseline ----------------------------


def plain_send(session, patient, campaign, config, key):
    from app.logging_utils import log_runtime_event
    from app.services.whatsapp.common import MessageSendResult, WhatsAppConfigurationError, read_config
    from app.services.whatsapp.graph_api import graph_messages_url, perform_graph_request
    from app.services.whatsapp.templates import build_context, prepare_template_message

    # every send reads and checks the configuration itself
    config = read_config(session)
    if not (config.enabled and config.clinic_number and config.phone_number_id and config.access_token):
        raise WhatsAppConfigurationError("configuration")
    if plain.existing_successful_log(session, key) is not None:
        return MessageSendResult(ok=True, status="skipped_duplicate", skipped_duplicate=True)
    context = build_context(session, patient=patient, patient_name=str(patient.full_name or "").strip(),
                            doctor_name="Doctor")
    prepared = prepare_template_message(session, to_phone=str(patient.phone or ""),
                                        template_name=config.reminder_template_name, template_language="ar",
                                        context=context, template_preview=config.campaign_template_preview)
    row = m.WhatsAppMessageLog(patient_id=patient.id, campaign_id=campaign.id, source="bulk_campaign",
                               event_key=key, provider_name="meta_cloud_api", template_name=prepared.template_name,
                               template_language=prepared.template_language, to_number=prepared.to_number,
                               clinic_number=config.clinic_number, preview_text=prepared.preview_text,
                               body_params_json=json.dumps(prepared.body_params, ensure_ascii=False),
                               status="pending")
    session.add(row)
    session.commit()
    session.refresh(row)
    patient_id, campaign_id, log_id = row.patient_id, row.campaign_id, row.id
    answer = perform_graph_request(url=graph_messages_url(config.api_version, config.phone_number_id),
                                   access_token=config.access_token, payload=prepared.payload)
    message_id = str(((answer or {}).get("messages") or [{}])[0].get("id") or "")
    plain.complete_message_log(session, row, status="accepted", response_data=answer, provider_message_id=message_id)
    log_runtime_event("whatsapp_message_sent", appointment_id=None, patient_id=patient_id, campaign_id=campaign_id,
                      log_id=log_id, source="bulk_campaign")
    return MessageSendResult(ok=True, status="accepted", provider_message_id=message_id, log_id=log_id)


def plain_campaign(session, campaign_id):
    from app.gatekit import utc_now_naive
    from app.services.whatsapp.common import read_config, safe_json_dict
    from app.services.whatsapp.filters import campaign_match_pairs

    while True:
        campaign = session.get(m.WhatsAppCampaign, campaign_id)
        config = read_config(session)
        campaign.status, campaign.started_at = "running", campaign.started_at or utc_now_naive()
        session.add(campaign)
        session.commit()
        _, _, matched = campaign_match_pairs(session, include_archived=False, audience_type="all_active_patients",
                                             filters=safe_json_dict(campaign.filters_json or "{}"))
        pending = [(p, prof) for p, prof in matched
                   if plain.existing_successful_log(session, f"campaign:{campaign.id}:patient:{p.id}") is None]
        for patient, _profile in pending[:campaign.batch_size]:
            plain_send(session, patient, campaign, config, f"campaign:{campaign.id}:patient:{patient.id}")
        remaining = len(pending) - min(len(pending), campaign.batch_size)
        campaign.last_batch_at = campaign.updated_at = utc_now_naive()
        if remaining <= 0:
            campaign.status, campaign.completed_at = "completed", utc_now_naive()
        session.add(campaign)
        session.commit()
        plain.refresh_campaign_metrics(session, campaign.id)
        if remaining <= 0:
            return


def run_campaign(engine, counter, send_all):
    from app.services import chatcourier

    with Session(engine) as session:
        session.query(m.WhatsAppMessageLog).delete()
        session.query(m.WhatsAppCampaign).delete()
        session.commit()
        doc = chatcourier.create_bulk_campaign(session, payload={"batch_size": BATCH})
        before, start = counter.n, time.perf_counter()
        send_all(session, doc["id"])
        elapsed = time.perf_counter() - start
        row = session.get(m.WhatsAppCampaign, doc["id"])
        assert row.status == "completed" and row.accepted_count == PATIENTS, (row.status, row.accepted_count)
        return elapsed, (counter.n - before) / PATIENTS


import plain_whatsapp as plain  # noqa: E402
from fake_cloud_api import FakeCloudApi  # noqa: E402


def main():
    logging.getLogger("app.runtime").setLevel(logging.WARNING)
    from app.services import chatcourier
    from app.services.whatsapp import graph_api

    with postgres_url() as url:
        engine = app.db.create_engine_for_url(url)
        app.db.engine = engine
        SQLModel.metadata.create_all(engine)
        counter = Counter(engine)
        with Session(engine) as session:
            for key, value in CONFIG.items():
                session.add(m.SystemSetting(key=f"whatsapp.{key}", value=value))
            for i in range(PATIENTS):
                session.add(m.Patient(name=f"p{i}", full_name=f"مريض {i}", phone=f"0100{i:07d}"))
            session.commit()

        ours, ours_q = run_statuses(engine, counter, chatcourier.apply_webhook_status_updates)
        theirs, theirs_q = run_statuses(engine, counter, plain.apply_webhook_status_updates)
        updates = MESSAGES * len(STATUS_WORDS)
        report(f"webhook statuses x {updates} ({MESSAGES}-message campaign)", ours / updates, theirs / updates,
               note=f"per update; total {ours:.2f} s / {theirs:.2f} s; queries/update {ours_q:.1f} / {theirs_q:.1f}")

        api = FakeCloudApi()
        api.delay = LATENCY
        graph_api.GRAPH_API_BASE_URL = api.base_url
        try:
            ours, ours_q = run_campaign(
                engine, counter, lambda s, cid: chatcourier.process_bulk_campaign_until_done_with_session(s, cid))
            theirs, theirs_q = run_campaign(engine, counter, plain_campaign)
        finally:
            api.close()
        report(f"campaign {PATIENTS} patients, batches of {BATCH}, {LATENCY * 1000:.0f} ms API", ours / PATIENTS,
               theirs / PATIENTS,
               note=f"per patient; total {ours:.2f} s / {theirs:.2f} s; queries/patient {ours_q:.1f} / {theirs_q:.1f}")
        engine.dispose()


if __name__ == "__main__":
    main()
