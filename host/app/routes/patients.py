"""The host's patient list, as far as the cross-branch reports call it."""

from __future__ import annotations

from sqlmodel import select


def list_patients(q: str = "", include_archived: bool = False, session=None):
    from app.models import Patient

    stmt = select(Patient).where(Patient.deleted_at.is_(None)).order_by(Patient.id)
    if not include_archived:
        stmt = stmt.where(Patient.is_archived.is_(False))
    text = str(q or "").strip().lower()
    rows = []
    for patient in session.exec(stmt).all():
        name = str(patient.full_name or patient.name or "")
        if text and text not in name.lower() and text not in str(patient.phone or ""):
            continue
        rows.append({"id": patient.id, "full_name": patient.full_name, "file_no": patient.file_no,
                     "phone": patient.phone, "name": patient.name})
    return rows
