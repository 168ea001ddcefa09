"""Plain Python renditions of the message log completion, the campaign
recount (a walk over every log of the campaign) and the webhook's status
application: the reference of the differential tests and the baseline of the
benchmark."""

from __future__ import annotations

import json

from sqlmodel import select

from app.gatekit import set_setting, utc_now_naive
from app.models import WhatsAppCampaign, WhatsAppMessageLog
from app.services.whatsapp.common import _TERMINAL_STATUSES

COUNTERS = ("accepted_count", "delivered_count", "read_count", "failed_count", "skipped_count")
ADDS = {
    "accepted": ("accepted_count",),
    "sent": ("accepted_count",),
    "delivered": ("accepted_count", "delivered_count"),
    "read": ("accepted_count", "delivered_count", "read_count"),
    "failed": ("failed_count",),
    "skipped_duplicate": ("skipped_count",),
}


def count_statuses(statuses) -> dict:
    counts = dict.fromkeys(COUNTERS, 0)
    for status in statuses:
        for name in ADDS.get(str(status if status is not None else "").strip().lower(), ()):
            counts[name] += 1
    return counts


def refresh_campaign_metrics(session, campaign_id):
    campaign = session.get(WhatsAppCampaign, int(campaign_id or 0))
    if campaign is None:
        return {}
    rows = session.exec(select(WhatsAppMessageLog).where(WhatsAppMessageLog.campaign_id == campaign.id)).all()
    counts = count_statuses(row.status for row in rows)
    for name, value in counts.items():
        setattr(campaign, name, value)
    campaign.updated_at = utc_now_naive()
    campaign.summary_json = json.dumps({"accepted": counts["accepted_count"], "delivered": counts["delivered_count"],
                                        "read": counts["read_count"], "failed": counts["failed_count"],
                                        "skipped": counts["skipped_count"]}, ensure_ascii=False)
    session.add(campaign)
    session.commit()
    session.refresh(campaign)
    return counts


def complete_message_log(session, row, *, status, response_data=None, provider_message_id="", error_detail=""):
    now = utc_now_naive()
    word = str(status if status is not None else "").strip().lower() or "pending"
    row.status = word
    row.updated_at = now
    if response_data is not None:
        row.response_json = json.dumps(response_data, ensure_ascii=False)[:20000]
    row.provider_message_id = str(provider_message_id or row.provider_message_id or "")[:255]
    row.error_detail = str(error_detail or "")[:4000]
    if word in _TERMINAL_STATUSES and row.sent_at is None:
        row.sent_at = now
    if word == "delivered" and row.delivered_at is None:
        row.delivered_at = now
    if word == "read" and row.read_at is None:
        row.read_at = now
        if row.delivered_at is None:
            row.delivered_at = now
    if word == "failed":
        row.failed_at = now
    session.add(row)
    session.commit()
    session.refresh(row)
    if row.campaign_id:
        refresh_campaign_metrics(session, row.campaign_id)
    return row


def apply_webhook_status_updates(session, payload):
    payload = payload or {}
    updated, statuses = 0, []
    for entry in payload.get("entry") or []:
        for change in entry.get("changes") or []:
            value = change.get("value") or {}
            for item in value.get("statuses") or []:
                message_id = str(item.get("id") or "").strip()
                word = str(item.get("status") or "").strip().lower()
                if not message_id or not word:
                    continue
                row = session.exec(select(WhatsAppMessageLog)
                                   .where(WhatsAppMessageLog.provider_message_id == message_id)
                                   .order_by(WhatsAppMessageLog.id.desc())).first()
                if row is None:
                    continue
                statuses.append(word)
                new_status = word if word in ("sent", "delivered", "read", "failed") else row.status
                if word == "failed":
                    first = (item.get("errors") or [{}])[0] or {}
                    detail = str(first.get("title") or row.error_detail or "")
                else:
                    detail = row.error_detail
                complete_message_log(session, row, status=new_status, response_data=item,
                                     provider_message_id=message_id, error_detail=detail)
                updated += 1
    if updated:
        set_setting(session, "whatsapp.last_webhook_status_at", utc_now_naive().isoformat())
    return {"ok": True, "updated": updated, "statuses": statuses}


def existing_successful_log(session, event_key):
    key = str(event_key if event_key is not None else "").strip()
    if not key:
        return None
    rows = session.exec(select(WhatsAppMessageLog).where(WhatsAppMessageLog.event_key == key)
                        .order_by(WhatsAppMessageLog.id.desc())).all()
    for row in rows:
        if str(row.status if row.status is not None else "").strip().lower() in _TERMINAL_STATUSES:
            return row
    return None
