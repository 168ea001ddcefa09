"""Template messages: the values a template is filled with, and the Cloud API
request body of one message."""

from __future__ import annotations

from typing import Any, Optional

from sqlmodel import Session

from app.services.whatsapp.common import (
    DEFAULT_TEMPLATE_LANGUAGE,
    PreparedMessage,
    WhatsAppConfigurationError,
    WhatsAppContext,
    extract_template_param_keys,
    normalize_phone_e164,
    read_config,
)


def _text(value: Any) -> str:
    return "" if value is None else str(value).strip()


def build_context(
    session: Session,
    *,
    appointment: Any = None,
    patient: Any = None,
    doctor: Any = None,
    patient_name: Optional[str] = None,
    date_text: Optional[str] = None,
    time_text: Optional[str] = None,
    doctor_name: Optional[str] = None,
    extra_context: Optional[dict] = None,
) -> WhatsAppContext:
    """The template values of one message; explicit values win over the rows'."""
    start = getattr(appointment, "start_at", None) if appointment is not None else None
    values = {
        "patient_name": _text(patient_name) or _text(getattr(patient, "full_name", None))
        or _text(getattr(patient, "name", None)),
        "date": _text(date_text) or (start.strftime("%Y-%m-%d") if start else ""),
        "time": _text(time_text) or (start.strftime("%I:%M %p") if start else ""),
        "doctor_name": _text(doctor_name) or _text(getattr(doctor, "full_name", None))
        or _text(getattr(doctor, "username", None)),
        "clinic_name": _text(read_config(session).clinic_number),
    }
    for key, value in (extra_context or {}).items():
        values[str(key)] = value
    return WhatsAppContext(values=values)


def _fill(preview: str, keys: list, context: WhatsAppContext) -> str:
    text = preview
    for key in dict.fromkeys(keys):
        value = str(context.get(key, ""))
        for form in ("{{" + key + "}}", "{{ " + key + " }}"):
            text = text.replace(form, value)
    return text


def prepare_template_message(
    session: Session,
    *,
    to_phone: str,
    template_name: str,
    template_language: str,
    context: WhatsAppContext,
    template_preview: str = "",
) -> PreparedMessage:
    """One template message: recipient in international form, the body
    parameters in the order the preview names them, and the request body."""
    config = read_config(session)
    to_number = normalize_phone_e164(to_phone, config.default_country_code)
    if not to_number:
        raise WhatsAppConfigurationError("رقم الهاتف غير صالح")
    name = _text(template_name)
    if not name:
        raise WhatsAppConfigurationError("اسم القالب مطلوب")
    language = _text(template_language) or DEFAULT_TEMPLATE_LANGUAGE
    preview = str(template_preview or "")
    keys = extract_template_param_keys(preview)
    body_params = [str(context.get(key, "")) for key in keys]
    template: dict = {"name": name, "language": {"code": language}}
    if body_params:
        template["components"] = [
            {"type": "body", "parameters": [{"type": "text", "text": value} for value in body_params]}
        ]
    payload = {"messaging_product": "whatsapp", "to": to_number.lstrip("+"), "type": "template",
               "template": template}
    return PreparedMessage(payload=payload, template_name=name, template_language=language, to_number=to_number,
                           preview_text=_fill(preview, keys, context), body_params=body_params)
