"""WhatsApp Cloud API messaging of the host: configuration, the result and
message types, phone numbers and the constants the messaging services share.

The configuration lives in the settings store under "whatsapp.*" keys.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from typing import Any, Optional

from sqlmodel import Session, select

from app.models import SystemSetting

WHATSAPP_PROVIDER_NAME = "meta_cloud_api"

# Log statuses that count as a successful send of an event.
_TERMINAL_STATUSES = frozenset({"accepted", "sent", "delivered", "read"})
# Appointment statuses (lower case) that get no reminder.
_SKIP_APPOINTMENT_STATUSES = frozenset({"cancelled", "canceled", "no_show", "no-show", "completed", "done"})
_CAMPAIGN_AUDIENCE_TYPES = frozenset({"all_active_patients", "all_patients", "archived_patients"})

DEFAULT_BULK_BATCH_SIZE = 25
MAX_BULK_BATCH_SIZE = 200
DEFAULT_TEMPLATE_LANGUAGE = "ar"
DEFAULT_API_VERSION = "v19.0"
DEFAULT_COUNTRY_CODE = "20"
DEFAULT_REMINDER_LEAD_MINUTES = 24 * 60
DEFAULT_SCAN_WINDOW_MINUTES = 10


class WhatsAppConfigurationError(Exception):
    """A refusal of a messaging operation; the message is for clinic staff."""

    def __init__(self, message: str):
        super().__init__(message)
        self.message = message


@dataclass
class MessageSendResult:
    ok: bool = False
    status: str = ""
    provider_message_id: str = ""
    skipped_duplicate: bool = False
    log_id: int = 0
    response_data: Any = None


@dataclass
class PreparedMessage:
    payload: dict
    template_name: str
    template_language: str
    to_number: str
    preview_text: str
    body_params: list


@dataclass
class WhatsAppContext:
    values: dict = field(default_factory=dict)

    def get(self, key: str, default: str = "") -> Any:
        return self.values.get(key, default)


@dataclass
class WhatsAppConfig:
    enabled: bool = False
    automated_enabled: bool = False
    clinic_number: str = ""
    phone_number_id: str = ""
    access_token: str = ""
    api_version: str = DEFAULT_API_VERSION
    verify_token: str = ""
    app_secret: str = ""
    test_recipient: str = ""
    default_country_code: str = DEFAULT_COUNTRY_CODE
    reminder_lead_minutes: int = DEFAULT_REMINDER_LEAD_MINUTES
    scan_window_minutes: int = DEFAULT_SCAN_WINDOW_MINUTES
    bulk_batch_size: Optional[int] = None
    reminder_template_name: str = ""
    reminder_template_language: str = DEFAULT_TEMPLATE_LANGUAGE
    reminder_template_preview: str = ""
    campaign_template_name: str = ""
    campaign_template_language: str = ""
    campaign_template_preview: str = ""
    general_template: str = ""

    @property
    def is_ready(self) -> bool:
        return bool(self.enabled and self.clinic_number and self.phone_number_id and self.access_token
                    and self.reminder_template_name)


_TEXT_FIELDS = ("clinic_number", "phone_number_id", "access_token", "api_version", "verify_token", "app_secret",
                "test_recipient", "default_country_code", "reminder_template_name", "reminder_template_language",
                "reminder_template_preview", "campaign_template_name", "campaign_template_language",
                "campaign_template_preview", "general_template")
_FLAG_FIELDS = ("enabled", "automated_enabled")
_MINUTE_FIELDS = ("reminder_lead_minutes", "scan_window_minutes")


def _whole(text: str, default: Optional[int]) -> Optional[int]:
    try:
        return int(text.strip())
    except (TypeError, ValueError):
        return default


def read_config(session: Session) -> WhatsAppConfig:
    """The clinic's configuration, read anew from the settings store."""
    rows = session.exec(select(SystemSetting).where(SystemSetting.key.like("whatsapp.%"))).all()
    stored = {row.key[len("whatsapp."):]: (row.value or "") for row in rows}
    config = WhatsAppConfig()
    for name in _TEXT_FIELDS:
        if stored.get(name, "").strip():
            setattr(config, name, stored[name].strip())
    for name in _FLAG_FIELDS:
        setattr(config, name, stored.get(name, "").strip().lower() in ("1", "true", "yes", "on"))
    for name in _MINUTE_FIELDS:
        value = _whole(stored.get(name, ""), None)
        if value is not None and value >= 0:
            setattr(config, name, value)
    size = _whole(stored.get("bulk_batch_size", ""), None)
    config.bulk_batch_size = size if size and size > 0 else None
    return config


def normalize_phone_e164(phone: Any, country_code: Any = DEFAULT_COUNTRY_CODE) -> str:
    """The number as "+<digits>" (8 to 15 digits), or "" when it cannot be used.

    A leading "+" or "00" marks an international number; a leading "0" is the
    national trunk prefix, replaced by the country code.
    """
    text = str(phone or "").strip()
    if not text:
        return ""
    international = text.startswith("+")
    digits = re.sub(r"\D", "", text)
    if not digits:
        return ""
    if not international:
        if digits.startswith("00"):
            digits = digits[2:]
        elif digits.startswith("0"):
            code = re.sub(r"\D", "", str(country_code or ""))
            if not code:
                return ""
            digits = code + digits[1:]
    if not 8 <= len(digits) <= 15:
        return ""
    return "+" + digits


def safe_json_dict(text: Any) -> dict:
    """The JSON object in text, or {} for anything else."""
    try:
        value = json.loads(text or "{}")
    except (TypeError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


_PARAM_RE = re.compile(r"\{\{\s*([A-Za-z_][A-Za-z0-9_]*)\s*\}\}")


def extract_template_param_keys(text: Any) -> list:
    """The {{key}} placeholders of a template preview, in order of occurrence."""
    return _PARAM_RE.findall(str(text or ""))
