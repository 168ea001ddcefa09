"""The clinic's own appointments section, exported from this server and
restored onto it: every appointment comes back on its own patient, whether
the appointment and its patient carry a uid or not. The export writes each
appointment's person (its patient's uid) where the appointment carries none;
an export without it (an older one) gives back only what is still stored."""

from __future__ import annotations

from datetime import datetime

import pytest
from sqlalchemy import delete, select

UNHELD = "استيراد المواعيد يتطلب استيراد المرضى أولاً."
LEFT_OUT = "لم تُسترجع سجلات لا يثبت صاحبها أو تخص مريضًا آخر في هذا الخادم: appointments "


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


def _uids(sr, session):
    session.expire_all()
    return {a.id: a.patient_uid for a in session.execute(select(sr.Appointment)).scalars()}


def _as_an_old_export(document, stored_uids):
    """The document as an export that wrote no row's person gave it: each
    appointment with the uid it is stored with."""
    for row in document["tables"]["appointments"]:
        row["patient_uid"] = stored_uids[row["id"]]
    return document


def _nothing(sr, session):
    pass


def _deleted(sr, session):
    """The first patient's appointment deleted."""
    session.execute(delete(sr.Appointment).where(sr.Appointment.patient_id == 1))


def _edited(sr, session):
    for a in session.execute(select(sr.Appointment)).scalars():
        a.notes = "moved by phone"


# a section, its table key, and the uids its rows are exported with: Amal's
# rows carry none but the last, Badr has no uid; a section that holds the
# patients writes none (their rows' persons are its patients')
EXPORTED_PERSONS = [
    pytest.param("appointments", "appointments", ["uid-amal", None, "uid-other"], id="appointments"),
    pytest.param("prescriptions", "prescriptions", ["uid-amal", None, "uid-other"], id="prescriptions"),
    pytest.param("expenses", "expenses", ["uid-amal", None, "uid-other"], id="by-another-patient-column"),
    pytest.param("patients", "patient_file_aliases", [None, None, "uid-other"], id="a-section-with-the-patients"),
]


@pytest.mark.parametrize("section, key, exported", EXPORTED_PERSONS)
def test_the_export_writes_each_rows_person_where_it_carries_none(sr, session, section, key, exported):
    _clinic(sr, session, "uid-amal", False)
    session.add_all([
        sr.Prescription(id=1, patient_id=1), sr.Prescription(id=2, patient_id=2),
        sr.Prescription(id=3, patient_id=1, patient_uid="uid-other"),
        sr.Expense(id=1, related_patient_id=1, category="lab"), sr.Expense(id=2, related_patient_id=2, category="lab"),
        sr.Expense(id=3, related_patient_id=1, category="lab", patient_uid="uid-other"),
        sr.PatientFileAlias(id=1, patient_id=1, alias_file_no=10), sr.PatientFileAlias(id=2, patient_id=2, alias_file_no=20),
        sr.PatientFileAlias(id=3, patient_id=1, alias_file_no=30, patient_uid="uid-other")])
    session.add(sr.Appointment(id=3, patient_id=1, doctor_user_id=1, patient_uid="uid-other"))
    session.commit()

    document = sr.build_partial_json_backup_payload(session, section)

    assert [(r["id"], r["patient_uid"]) for r in document["tables"][key]] == list(zip([1, 2, 3], exported))
    # Badr's chart, which gives its rows no person, is recorded as it stands
    badr = session.get(sr.Patient, 2)
    assert document.get("row_charts", []) == ([] if section == "patients" else [
        {"id": 2, "created_at": badr.created_at.isoformat()}])
    # the export only reads: the stored rows keep what they carry
    model = sr._BACKUP_MODELS[key]
    session.expire_all()
    assert {r.id: r.patient_uid for r in session.execute(select(model)).scalars()} == {
        1: None, 2: None, 3: "uid-other"}


# the first patient's uid, whether its appointment keeps it, what the clinic
# did to it after the backup; the second patient and its appointment have no
# uid and are given back over their stored row
OWN_SECTION = [
    pytest.param("uid-amal", True, _nothing, id="uid-kept-nothing-changed"),
    pytest.param("uid-amal", True, _deleted, id="uid-kept-deleted-since"),
    pytest.param("uid-amal", True, _edited, id="uid-kept-edited-since"),
    # the appointments keep no uid (the host writes none): the export writes their patient's
    pytest.param("uid-amal", False, _nothing, id="uid-not-on-appointment-nothing-changed"),
    pytest.param("uid-amal", False, _edited, id="uid-not-on-appointment-edited-since"),
    pytest.param("uid-amal", False, _deleted, id="uid-not-on-appointment-deleted-since"),
    pytest.param(None, False, _nothing, id="no-uid-nothing-changed"),
    # a chart without a uid (the patient master gives every chart one) gives its rows no person to write:
    # the export records the chart by its id and the time it was opened, which the chart still standing
    # at that id matches
    pytest.param(None, False, _deleted, id="no-uid-deleted-since"),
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
    # each is stored with the person the export wrote for it
    assert _uids(sr, session) == {1: patient_uid, 2: None}


def _chart_made_anew(sr, session):
    """Amal's appointment and chart deleted, and another chart without a uid
    made at her id."""
    _deleted(sr, session)
    session.execute(delete(sr.Patient).where(sr.Patient.id == 1))
    session.flush()
    session.add(sr.Patient(id=1, full_name="Someone new"))


def _id_taken(sr, session):
    """Amal's appointment deleted, and its id given to Badr's next one."""
    _deleted(sr, session)
    session.flush()
    session.add(sr.Appointment(id=1, patient_id=2, doctor_user_id=1, start_time=datetime(2026, 2, 1, 9),
                               notes="Badr again"))


def _no_record_of_the_charts(document):
    """The document as an export that recorded no chart gave it."""
    document.pop("row_charts")
    return document


# neither chart has a uid, Amal's appointment deleted since: the chart at its
# id proves it hers only while it is the chart the export recorded there, and
# only where no other row has taken its id
NO_UID_DELETED = [
    pytest.param(_deleted, lambda d: d, [(1, 1, "Amal's check-up"), (2, 2, "Badr's filling")], 0,
                 id="the-same-chart"),
    pytest.param(_chart_made_anew, lambda d: d, [(2, 2, "Badr's filling")], 1, id="another-chart-at-its-id"),
    pytest.param(_id_taken, lambda d: d, [(1, 2, "Badr again"), (2, 2, "Badr's filling")], 1,
                 id="its-id-taken-by-another-chart"),
    pytest.param(_deleted, _no_record_of_the_charts, [(2, 2, "Badr's filling")], 1, id="no-record-of-the-chart"),
]


@pytest.mark.parametrize("since, exported, expected, left_out", NO_UID_DELETED)
def test_a_row_of_a_chart_without_a_uid_deleted_since(sr, session, since, exported, expected, left_out):
    _clinic(sr, session, None, False)
    document = exported(sr.build_partial_json_backup_payload(session, "appointments"))
    since(sr, session)
    session.commit()

    result = sr.restore_partial_json_backup(session, document, "appointments")

    assert _appointments(sr, session) == expected
    assert result["restored"] == {"appointments": 2 - left_out}
    assert result["normalized"] == ([f"{LEFT_OUT}{left_out}"] if left_out else [])


# what the clinic did to Amal's appointment (no uid, hers "uid-amal") after an
# export that wrote no row's person; Badr's is given back over its stored row
OLD_EXPORT = [
    pytest.param(_nothing, [(1, 1, "Amal's check-up"), (2, 2, "Badr's filling")], 0, id="nothing-changed"),
    pytest.param(_edited, [(1, 1, "Amal's check-up"), (2, 2, "Badr's filling")], 0, id="edited-since"),
    pytest.param(_deleted, [(2, 2, "Badr's filling")], 1, id="deleted-since"),
]


@pytest.mark.parametrize("since, expected, left_out", OLD_EXPORT)
def test_an_export_without_the_rows_persons_gives_back_only_what_is_stored(sr, session, since, expected, left_out):
    _clinic(sr, session, "uid-amal", False)
    document = _as_an_old_export(sr.build_partial_json_backup_payload(session, "appointments"), _uids(sr, session))
    since(sr, session)
    session.commit()

    result = sr.restore_partial_json_backup(session, document, "appointments")

    assert _appointments(sr, session) == expected
    assert result["restored"] == {"appointments": len(expected)}
    assert result["normalized"] == ([f"{LEFT_OUT}{left_out}"] if left_out else [])
    assert _uids(sr, session) == {i: None for i, _, _ in expected}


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
# uid, or given it by the export, follows her there; one of an export that
# wrote no row's person names id 1 alone, which is refused when nobody holds
# it and left out when another person does
OTHER_IDS = [
    pytest.param(True, False, None, [(1, 5, "Amal's check-up"), (2, 2, "Badr's filling")], None,
                 id="uid-kept-id-empty"),
    pytest.param(True, False, "uid-someone", [(1, 5, "Amal's check-up"), (2, 2, "Badr's filling")], None,
                 id="uid-kept-id-held-by-another"),
    pytest.param(False, False, None, [(1, 5, "Amal's check-up"), (2, 2, "Badr's filling")], None,
                 id="uid-written-id-empty"),
    pytest.param(False, False, "uid-someone", [(1, 5, "Amal's check-up"), (2, 2, "Badr's filling")], None,
                 id="uid-written-id-held-by-another"),
    pytest.param(False, True, None, [], UNHELD, id="old-export-id-empty"),
    pytest.param(False, True, "uid-someone", [(2, 2, "Badr's filling")], None, id="old-export-id-held-by-another"),
]


def _restored_or_refused(sr, session, document, refusal, stored):
    """The section restored, or, where `refusal` is given, refused with it and
    nothing written (the stored appointments and no restore time)."""
    if not refusal:
        return sr.restore_partial_json_backup(session, document, "appointments")
    with pytest.raises(ValueError, match=f"^{refusal}"):
        sr.restore_partial_json_backup(session, document, "appointments")
    session.rollback()
    assert _appointments(sr, session) == stored
    assert session.get(sr.SystemSetting, "system.last_manual_restore_at") is None
    return None


@pytest.mark.parametrize("keeps_uid, old_export, holder_of_one, expected, refusal", OTHER_IDS)
def test_a_patient_under_another_id_since(sr, session, keeps_uid, old_export, holder_of_one, expected, refusal):
    _clinic(sr, session, "uid-amal", keeps_uid)
    document = sr.build_partial_json_backup_payload(session, "appointments")
    if old_export:
        document = _as_an_old_export(document, _uids(sr, session))
    _moved(sr, session, holder_of_one)
    stored = _appointments(sr, session)

    result = _restored_or_refused(sr, session, document, refusal, stored)
    if refusal:
        return

    assert _appointments(sr, session) == expected
    assert result["restored"] == {"appointments": len(expected)}


def _another_server(sr, session, here):
    """This server holds other people under the section's ids: `here` gives
    each patient id its uid (None for none), and its own appointment sits
    on the first."""
    session.execute(delete(sr.Appointment))
    session.execute(delete(sr.Patient))
    session.flush()
    session.add_all([sr.Patient(id=i, full_name=f"here {i}", patient_uid=u) for i, u in here.items()])
    session.flush()
    session.add(sr.Appointment(id=3, patient_id=min(here), doctor_user_id=1, start_time=datetime(2026, 3, 1, 9),
                               notes="ours", patient_uid=here[min(here)]))
    session.commit()


# another server's section (Amal's appointment given her uid by the export,
# Badr's without one, at ids this server gives others): it lands by the
# person a row names, never on this server's patients by id alone; a person
# this server does not hold refuses the section as needing its patients first
ANOTHER_SERVER = [
    pytest.param({1: "uid-hind", 2: "uid-omar"}, [(3, 1, "ours")], UNHELD, id="people-this-server-does-not-have"),
    pytest.param({1: None, 2: None}, [(3, 1, "ours")], UNHELD, id="charts-here-without-a-uid"),
    pytest.param({1: "uid-hind", 2: "uid-omar", 7: "uid-amal"}, [(1, 7, "Amal's check-up"), (3, 1, "ours")], None,
                 id="amal-held-here-under-another-id"),
]


@pytest.mark.parametrize("here, expected, refusal", ANOTHER_SERVER)
def test_another_servers_section_lands_only_by_the_person_its_rows_name(sr, session, here, expected, refusal):
    _clinic(sr, session, "uid-amal", False)
    document = sr.build_partial_json_backup_payload(session, "appointments")
    _another_server(sr, session, here)
    stored = _appointments(sr, session)

    result = _restored_or_refused(sr, session, document, refusal, stored)
    if refusal:
        return

    assert _appointments(sr, session) == expected
    assert result["restored"] == {"appointments": 1} and result["normalized"] == [f"{LEFT_OUT}1"]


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


# a message log names its patient by id alone (its table has no uid column):
# deleted since, it comes back on the chart the export recorded at that id,
# that chart carrying a uid or not, and on no other chart made there since
LOG_DELETED = [
    pytest.param("uid-amal", False, [(1, "Amal's reminder")], id="the-same-chart"),
    pytest.param(None, False, [(1, "Amal's reminder")], id="the-same-chart-without-a-uid"),
    pytest.param("uid-amal", True, [], id="another-chart-at-its-id"),
]


@pytest.mark.parametrize("patient_uid, made_anew, expected", LOG_DELETED)
def test_a_message_log_deleted_since_comes_back_on_its_own_chart(sr, session, patient_uid, made_anew, expected):
    _clinic(sr, session, patient_uid, False)
    session.add(sr.WhatsAppMessageLog(patient_id=1, preview_text="Amal's reminder"))
    session.commit()
    document = sr.build_partial_json_backup_payload(session, "communications")
    session.execute(delete(sr.WhatsAppMessageLog))
    if made_anew:
        _chart_made_anew(sr, session)
    session.commit()

    sr.restore_partial_json_backup(session, document, "communications")

    session.expire_all()
    logs = session.execute(select(sr.WhatsAppMessageLog)).scalars()
    assert [(m.patient_id, m.preview_text) for m in logs] == expected
