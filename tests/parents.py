"""Rows that a fixture's references need: the database checks every patient
and invoice reference, so a fixture that names a patient by a bare id makes
sure the patient has a row.

    appointment = Appointment(patient_id=patient_row(session, 7), ...)
"""

from sqlalchemy import text


def patient_row(session, patient):
    """The id of `patient` (a row, an id or None), its row added under that id
    when missing; later patients keep off the taken id."""
    import app.models as m

    pid = getattr(patient, "id", patient)
    if pid is None or session.get(m.Patient, pid) is not None:
        return pid
    session.add(m.Patient(id=pid, full_name=f"P{pid}"))
    session.flush()
    if session.get_bind().dialect.name == "postgresql":
        session.execute(text("SELECT setval(pg_get_serial_sequence('patient', 'id'), (SELECT MAX(id) FROM patient))"))
    return pid


def with_parents(session, *rows):
    """`rows`, after the patients their patient columns name have rows."""
    for row in rows:
        for column in ("patient_id", "left_patient_id", "right_patient_id"):
            if getattr(row, column, None) is not None:
                patient_row(session, getattr(row, column))
    return rows


def add_parents_first(session, rows):
    """Adds `rows` as one batch in the order the references need: patients,
    then invoices, then the rest, flushed after each group (a flush of models
    without relationships does not order its inserts by reference)."""
    import app.models as m

    rows = list(rows)
    for group in ([r for r in rows if isinstance(r, m.Patient)],
                  [r for r in rows if isinstance(r, m.Invoice)],
                  [r for r in rows if not isinstance(r, (m.Patient, m.Invoice))]):
        session.add_all(group)
        session.flush()
