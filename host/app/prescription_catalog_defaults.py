"""Default prescription drug templates, written into an empty catalogue at start-up."""

from __future__ import annotations

from sqlalchemy import func, select

from app.models import DrugTemplate

DEFAULT_DRUGS: tuple[tuple[str, str], ...] = (
    ("Amoxicillin 500mg", "1 capsule every 8 hours for 5 days"),
    ("Ibuprofen 400mg", "1 tablet every 8 hours after meals"),
    ("Chlorhexidine 0.12% mouthwash", "rinse twice daily"),
)


def ensure_default_prescription_catalog(session, *, commit: bool = True) -> int:
    """Adds the defaults when the catalogue is empty; returns how many were added."""
    if session.execute(select(func.count()).select_from(DrugTemplate)).scalar_one():
        return 0
    for name, dosage in DEFAULT_DRUGS:
        session.add(DrugTemplate(name=name, dosage=dosage))
    if commit:
        session.commit()
    else:
        session.flush()
    return len(DEFAULT_DRUGS)


DEFAULT_AFTERCARE: tuple[tuple[str, str, str], ...] = (
    ("extraction", "After an extraction", "Bite on the gauze for 30 minutes; no rinsing for 24 hours."),
    ("filling", "After a filling", "Avoid chewing on the treated side until the numbness wears off."),
)


def ensure_default_aftercare_templates(session) -> dict:
    """Adds the default aftercare texts when there are none, flushing through
    the caller's transaction; returns {"created_aftercare_templates": n}."""
    from app.models import PostProcedureInstructionTemplate

    if session.execute(select(func.count()).select_from(PostProcedureInstructionTemplate)).scalar_one():
        return {"created_aftercare_templates": 0}
    for code, title, body in DEFAULT_AFTERCARE:
        session.add(PostProcedureInstructionTemplate(code=code, title=title, body=body))
    session.flush()
    return {"created_aftercare_templates": len(DEFAULT_AFTERCARE)}
