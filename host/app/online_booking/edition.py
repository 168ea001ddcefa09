"""What this installation is: its edition label, provisioning role and branch code."""

from __future__ import annotations

import os

EDITION: str = os.environ.get("QUORVEL_EDITION", "standard")


def provisioning_role() -> str:
    """"main", "branch" or "standalone"; from the environment in this stand-in."""
    return os.environ.get("QUORVEL_PROVISIONING_ROLE", "standalone")


def local_branch_code() -> str:
    """This server's branch code, or "" when it has none."""
    return os.environ.get("QUORVEL_BRANCH_CODE", "")


def directory_branches(session) -> list:
    """The main server's branches ({"code", "name"}); a JSON list in the environment in this stand-in."""
    import json

    try:
        items = json.loads(os.environ.get("QUORVEL_DIRECTORY_BRANCHES", "") or "[]")
    except ValueError:
        return []
    return [dict(item) for item in items if isinstance(item, dict) and "code" in item]


def live_appointments(stmt, appointment_model):
    """The appointments that count on this server: those not deleted."""
    return stmt.where(appointment_model.deleted_at.is_(None))


# ---- branch scope of online bookings and ownership of their records


def _branch(value) -> str:
    return str(value or "").strip().lower()


def same_branch(branch_code) -> bool:
    """True when the command's branch code names this server's branch ("" on a server without one)."""
    return _branch(branch_code) == _branch(local_branch_code())


def booking_branch_filter(stmt, booking_model):
    """The online bookings of this server's branch (`branch_code`, filled by the backup restore too)."""
    return stmt.where(booking_model.branch_code == _branch(local_branch_code()))


def booking_is_local(booking) -> bool:
    return _branch(getattr(booking, "branch_code", "")) == _branch(local_branch_code())


def stamp_booking_branch(booking) -> None:
    booking.branch_code = _branch(local_branch_code())


def assert_local_owner(appointment) -> None:
    """PermissionError when another branch owns the appointment."""
    from app.services.chartrelay import assert_local_record_owner

    assert_local_record_owner(appointment)


def prepare_online_appointment(session, appointment, doctor):
    """Stamps the identity and doctor reference of a new or moved appointment before it is flushed."""
    from app.services.chartrelay import prepare_clinical_record

    return prepare_clinical_record(session, appointment, doctor=doctor)


def patient_is_live(patient) -> bool:
    return patient is not None and getattr(patient, "deleted_at", None) is None


def patient_file_ref(patient):
    """The global file number, else the local one, as text; None without either."""
    number = getattr(patient, "global_file_no", None)
    if number not in (None, ""):
        return str(number)
    local = getattr(patient, "file_no", None)
    return str(local) if local not in (None, "") else None


# Ids of the minimal patients a session created, for their file's completion after the commit.
_NEW_PATIENTS = "online_booking.minimal_patient_ids"
FILE_ATTEMPTS = 3


def create_minimal_patient(session, full_name, phone):
    """A patient of name and phone only; its file numbers and identity come
    after the booking's commit (after_minimal_patient_committed)."""
    from app.models import Patient

    patient = Patient(name=full_name, full_name=full_name, phone=phone)
    session.add(patient)
    session.flush()
    session.info.setdefault(_NEW_PATIENTS, []).append(patient.id)
    return patient


def after_minimal_patient_committed(session) -> None:
    """Completes the file of each minimal patient the session committed, as a
    patient created at the desk gets it: the local file number, the master
    identity (patient uid, branch codes, the official number: from the central
    counter, or at a branch from its number block, else pending) registered
    in the number ledger with the local number as its alias; then the clinic's
    first file number is locked. Each patient is one transaction, retried on
    a file-number clash like the desk's creation."""
    from sqlalchemy.exc import IntegrityError

    from app.models import Patient
    from app.services import chartdesk, chartroll

    completed = 0
    for patient_id in session.info.pop(_NEW_PATIENTS, []):
        for attempt in range(FILE_ATTEMPTS):
            patient = session.get(Patient, patient_id)
            if patient is None or patient.file_no is not None:
                break
            try:
                local_file_no = chartdesk.next_patient_file_no(session)
                prepared, block_id = chartroll.prepare_new_patient_identity(
                    session, {"name": patient.name, "full_name": patient.full_name, "phone": patient.phone})
                for field, value in prepared.items():
                    setattr(patient, field, value)
                patient.file_no = local_file_no
                session.add(patient)
                session.flush()
                chartroll.register_patient_identity(session, patient, block_id=block_id,
                                                    local_alias_file_no=local_file_no)
                session.commit()
            except Exception as exc:
                # the booking's reply stands; the session is left clean for the work after it
                session.rollback()
                clash = isinstance(exc, (IntegrityError, chartroll.PatientMasterConflict))
                if clash and attempt + 1 < FILE_ATTEMPTS:
                    continue
                raise
            completed += 1
            break
    if completed:
        chartdesk.lock_patient_file_start(session)
