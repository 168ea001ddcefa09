"""The clinic's own appointments section, exported from this server and
restored onto it: every appointment comes back on its own patient, whether
the appointment and its patient carry a uid or not."""

from __future__ import annotations

from datetime import datetime

import pytest
from sqlalchemy import delete, select

UNHELD = "استيراد المواعيد يتطلب استيراد المرضى أولاً."


@pytest.fixture(autouse=True)
def _storage(roots):
    yield


def _clinic(sr, session, patient_uid, appointment_keeps_uid):
    """A doctor, two patients (the first with `patient_uid`, the second
    with none) and one appointment each; the first patient's appointment
    keeps its patient's uid where `appointment_keeps_uid`."""
    doctor = sr.User(username="dr", email="dr@clinic.test", password_hash="$h")
    ours, other = sr.Patient(full_name="Amal", patient_uid=patient_uid), sr.Patient(full_name="Badr")
    session.add_all([doctor, ours, other])
    session.flush()
    session.add_all([
        sr.Appointment(patient_id=ours.id, doctor_user_id=doctor.id, start_time=datetime(2026, 1, 5, 10),
                       notes="Amal's check-up", patient_uid=patient_uid if appointment_keeps_uid else None),
        sr.Appointment(patient_id=other.id, doctor_user_id=doctor.id, start_time=datetime(2026, 1, 5, 11),
                       notes="Badr's filling")])
    session.commit()
    return ours.id, other.id


def _appointments(sr, session):
    session.expire_all()
    rows = session.execute(select(sr.Appointment).order_by(sr.Appointment.id)).scalars()
    return [(a.id, a.patient_id, a.notes) for a in rows]


def _nothing(sr, session):
    pass


def _deleted(sr, session):
    """The first patient's appointment deleted."""
    session.execute(delete(sr.Appointment).where(sr.Appointment.patient_id == 1))


def _edited(sr, session):
    for a in session.execute(select(sr.Appointment)).scalars():
        a.notes = "moved by phone"


# the first patient's uid, whether its appointment keeps it, what the clinic
# did to it after the backup; the second patient and its appointment have no
# uid and are given back over their stored row
OWN_SECTION = [
    pytest.param("uid-amal", True, _nothing, id="uid-kept-nothing-changed"),
    pytest.param("uid-amal", True, _deleted, id="uid-kept-deleted-since"),
    pytest.param("uid-amal", True, _edited, id="uid-kept-edited-since"),
    pytest.param("uid-amal", False, _nothing, id="uid-not-on-appointment-nothing-changed"),
    pytest.param("uid-amal", False, _edited, id="uid-not-on-appointment-edited-since"),
    # the appointments keep no uid (the patient master gives the charts one): once deleted, nothing in the
    # section proves whose they were (the document names no server, the rows no person), and a section of
    # another server's rows by id alone is left out
    pytest.param("uid-amal", False, _deleted, id="uid-not-on-appointment-deleted-since",
                 marks=pytest.mark.xfail(strict=True, reason="an appointment without a uid, deleted since the "
                                         "backup, of a patient with a uid, is left out as of no proven owner")),
    pytest.param(None, False, _nothing, id="no-uid-nothing-changed"),
    pytest.param(None, False, _deleted, id="no-uid-deleted-since",
                 marks=pytest.mark.xfail(strict=True, reason="an appointment without a uid, deleted since the "
                                         "backup, is left out as of no proven owner")),
    pytest.param(None, False, _edited, id="no-uid-edited-since"),
]


@pytest.mark.parametrize("patient_uid, keeps_uid, since", OWN_SECTION)
def test_the_clinics_own_appointments_come_back(sr, session, patient_uid, keeps_uid, since):
    _clinic(sr, session, patient_uid, keeps_uid)
    before = _appointments(sr, session)
    document = sr.build_partial_json_backup_payload(session, "appointments")
    since(sr, session)
    session.commit()

    result = sr.restore_partial_json_backup(session, document, "appointments")

    assert _appointments(sr, session) == before
    assert result["restored"] == {"appointments": 2} and result["normalized"] == []


def _moved(sr, session, holder_of_one):
    """Amal's chart at id 5 since the backup; id 1 empty, or held by
    someone else where `holder_of_one` gives their uid."""
    session.execute(delete(sr.Appointment).where(sr.Appointment.patient_id == 1))
    session.execute(delete(sr.Patient).where(sr.Patient.id == 1))
    session.flush()
    session.add(sr.Patient(id=5, full_name="Amal", patient_uid="uid-amal"))
    if holder_of_one is not None:
        session.add(sr.Patient(id=1, full_name="Someone", patient_uid=holder_of_one))
    session.commit()


# Amal's chart under another id since the backup: an appointment keeping her
# uid follows her there; one without it names id 1 alone, which is refused
# when nobody holds it and left out when another person does
OTHER_IDS = [
    pytest.param(True, None, [(1, 5, "Amal's check-up"), (2, 2, "Badr's filling")], None, id="uid-kept-id-empty"),
    pytest.param(True, "uid-someone", [(1, 5, "Amal's check-up"), (2, 2, "Badr's filling")], None,
                 id="uid-kept-id-held-by-another"),
    pytest.param(False, None, [], UNHELD, id="no-uid-id-empty"),
    pytest.param(False, "uid-someone", [(2, 2, "Badr's filling")], None, id="no-uid-id-held-by-another"),
]


@pytest.mark.parametrize("keeps_uid, holder_of_one, expected, refusal", OTHER_IDS)
def test_a_patient_under_another_id_since(sr, session, keeps_uid, holder_of_one, expected, refusal):
    _clinic(sr, session, "uid-amal", keeps_uid)
    document = sr.build_partial_json_backup_payload(session, "appointments")
    _moved(sr, session, holder_of_one)
    stored = _appointments(sr, session)

    if refusal:
        with pytest.raises(ValueError, match=f"^{refusal}"):
            sr.restore_partial_json_backup(session, document, "appointments")
        session.rollback()
        assert _appointments(sr, session) == stored
        assert session.get(sr.SystemSetting, "system.last_manual_restore_at") is None
        return
    result = sr.restore_partial_json_backup(session, document, "appointments")

    assert _appointments(sr, session) == expected
    assert result["restored"] == {"appointments": len(expected)}


def test_another_patients_appointment_under_the_same_id_is_not_written_over(sr, session):
    """A row without a uid given back over its stored row, but not over the
    stored row of another person under its id."""
    _clinic(sr, session, "uid-amal", True)
    document = sr.build_partial_json_backup_payload(session, "appointments")
    session.execute(delete(sr.Appointment))
    session.flush()
    # since the backup, id 2 went to Amal's new appointment
    session.add(sr.Appointment(id=2, patient_id=1, doctor_user_id=1, start_time=datetime(2026, 2, 1, 9),
                               notes="Amal again", patient_uid="uid-amal"))
    session.commit()

    result = sr.restore_partial_json_backup(session, document, "appointments")

    assert _appointments(sr, session) == [(1, 1, "Amal's check-up"), (2, 1, "Amal again")]
    assert result["restored"] == {"appointments": 1} and len(result["normalized"]) == 1


def test_the_messages_of_an_appointment_are_given_back_with_the_communications_section(sr, session):
    _clinic(sr, session, None, False)
    session.add(sr.WhatsAppMessageLog(patient_id=2, appointment_id=2, preview_text="Badr's reminder"))
    session.commit()
    document = sr.build_partial_json_backup_payload(session, "communications")
    for log in session.execute(select(sr.WhatsAppMessageLog)).scalars():
        log.preview_text = "edited since"
    session.commit()

    sr.restore_partial_json_backup(session, document, "communications")

    session.expire_all()
    logs = session.execute(select(sr.WhatsAppMessageLog)).scalars()
    assert [(m.patient_id, m.appointment_id, m.preview_text) for m in logs] == [(2, 2, "Badr's reminder")]
