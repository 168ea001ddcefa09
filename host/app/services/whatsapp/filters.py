"""Bulk campaign audiences: which patients a campaign reaches, their campaign
profiles, the template a campaign sends, and the audience preview."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Optional

from sqlmodel import Session, select

from app.models import Appointment, Invoice, Patient, User
from app.services.whatsapp.common import (
    DEFAULT_TEMPLATE_LANGUAGE,
    normalize_phone_e164,
    read_config,
)

_AUDIENCE_LABELS = {
    "all_active_patients": "كل المرضى النشطين",
    "all_patients": "كل المرضى",
    "archived_patients": "المرضى المؤرشفون",
}


@dataclass
class PatientCampaignProfile:
    patient_id: int
    last_doctor_name: str = ""
    age: Optional[int] = None
    last_visit_date: str = ""
    due_balance: float = 0.0
    alert_names: list = field(default_factory=list)
    alert_keys: list = field(default_factory=list)


def campaign_template_parts(session: Session, payload: Optional[dict]) -> tuple:
    """(template name, language, preview): the request's choice, else the
    configured campaign template, else the reminder template."""
    payload = payload or {}
    config = read_config(session)
    name = str(payload.get("template_name") or config.campaign_template_name or config.reminder_template_name or "")
    language = str(payload.get("template_language") or config.campaign_template_language
                   or config.reminder_template_language or DEFAULT_TEMPLATE_LANGUAGE)
    preview = str(payload.get("template_preview") or config.campaign_template_preview
                  or config.general_template or "")
    return name.strip(), language.strip(), preview.strip()


def normalize_campaign_filters(payload: Optional[dict], *, audience_type: str) -> dict:
    """The filter settings of a request: patients with a usable phone only
    (unless "require_phone" is false) and, optionally, a list of patient ids."""
    payload = payload or {}
    filters: dict = {"audience_type": str(audience_type or ""), "require_phone": payload.get("require_phone", True)
                     is not False}
    ids = payload.get("patient_ids")
    if isinstance(ids, (list, tuple)):
        filters["patient_ids"] = sorted({int(v) for v in ids if str(v).strip().lstrip("-").isdigit()})
    return filters


def _audience(session: Session, include_archived: bool, audience_type: str) -> list:
    stmt = select(Patient).where(Patient.deleted_at.is_(None))  # type: ignore[union-attr]
    if audience_type == "archived_patients":
        stmt = stmt.where(Patient.is_archived.is_(True))  # type: ignore[attr-defined]
    elif not include_archived:
        stmt = stmt.where(Patient.is_archived.is_(False))  # type: ignore[attr-defined]
    return list(session.exec(stmt.order_by(Patient.id)).all())


def _profiles(session: Session, patients: list) -> dict:
    ids = [p.id for p in patients]
    profiles = {p.id: PatientCampaignProfile(patient_id=p.id) for p in patients}
    if not ids:
        return profiles
    last_visit: dict = {}
    for appt in session.exec(select(Appointment).where(Appointment.patient_id.in_(ids))  # type: ignore[union-attr]
                             .order_by(Appointment.start_at, Appointment.id)).all():
        last_visit[appt.patient_id] = appt
    doctor_ids = {a.doctor_user_id for a in last_visit.values() if a.doctor_user_id}
    doctors = {u.id: u for u in session.exec(select(User).where(User.id.in_(doctor_ids))).all()} if doctor_ids else {}
    balances: dict = {}
    for inv in session.exec(select(Invoice).where(Invoice.patient_id.in_(ids))).all():  # type: ignore[union-attr]
        if str(inv.status or "").lower() != "paid":
            balances[inv.patient_id] = balances.get(inv.patient_id, 0.0) + float(inv.total or 0) - float(
                inv.discount or 0)
    for patient in patients:
        profile = profiles[patient.id]
        appt = last_visit.get(patient.id)
        if appt is not None:
            profile.last_visit_date = appt.start_at.date().isoformat() if appt.start_at else ""
            doctor = doctors.get(appt.doctor_user_id)
            profile.last_doctor_name = (doctor.full_name or doctor.username or "") if doctor else ""
        if patient.birth_year:
            profile.age = max(0, patient.created_at.year - int(patient.birth_year)) if patient.created_at else None
        profile.due_balance = round(balances.get(patient.id, 0.0), 2)
        alerts = [a.strip() for a in str(patient.medical_alerts or "").split(",") if a.strip()]
        profile.alert_names = alerts
        profile.alert_keys = [a.lower() for a in alerts]
    return profiles


def campaign_match_pairs(session: Session, *, include_archived: bool, audience_type: str, filters: dict) -> tuple:
    """(patients of the audience, their profiles by patient id, matched
    (patient, profile) pairs in send order)."""
    patients = _audience(session, bool(include_archived), str(audience_type or "all_active_patients"))
    profiles = _profiles(session, patients)
    country = read_config(session).default_country_code
    wanted = set(filters.get("patient_ids") or []) if "patient_ids" in (filters or {}) else None
    matched = []
    for patient in patients:
        if wanted is not None and patient.id not in wanted:
            continue
        if (filters or {}).get("require_phone", True) and not normalize_phone_e164(patient.phone, country):
            continue
        matched.append((patient, profiles[patient.id]))
    return patients, profiles, matched


def campaign_filters_summary(filters: dict, audience_type: str) -> list:
    """Readable lines describing an audience and its filters."""
    lines = [_AUDIENCE_LABELS.get(str(audience_type or ""), str(audience_type or ""))]
    if (filters or {}).get("require_phone", True):
        lines.append("رقم هاتف صالح")
    if (filters or {}).get("patient_ids"):
        lines.append(f"مرضى محددون: {len(filters['patient_ids'])}")
    return lines


def preview_bulk_campaign_audience(session: Session, *, payload: Optional[dict] = None) -> dict:
    payload = payload or {}
    audience_type = str(payload.get("audience_type") or "all_active_patients").strip() or "all_active_patients"
    include_archived = bool(payload.get("include_archived")) or audience_type == "all_patients"
    filters = normalize_campaign_filters(payload, audience_type=audience_type)
    patients, _profiles_, matched = campaign_match_pairs(
        session, include_archived=include_archived, audience_type=audience_type, filters=filters
    )
    return {
        "audience_type": audience_type,
        "total_patients": len(patients),
        "eligible_patients": len(matched),
        "filters_summary": campaign_filters_summary(filters, audience_type),
        "sample": [{"id": p.id, "name": p.full_name or p.name} for p, _ in matched[:10]],
    }
