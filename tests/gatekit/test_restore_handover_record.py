"""What a restore records of the ids and tables it handed to other persons
is the restore's own knowledge: a document cannot write it so that the
clinic's saves are refused for good, a record opened before the restore and
brought into a fresh session (merge) is judged as the record it is, and a
refused save leaves the session usable."""

import json
from datetime import datetime

import pytest
from sqlalchemy import insert
from sqlmodel import select

import app.models as m

T0 = datetime(2024, 3, 1, 9, 0)
U3 = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d"
TABLES_RECORD = "system.restore.tables_handed_over_at"
IDS_RECORD = "system.restore.patient_ids_handed_over"


def patient(pid, uid):
    return m.Patient(id=pid, name=f"p{pid}", patient_uid=uid, created_at=T0, updated_at=T0)


@pytest.fixture
def sr():
    import app.services.strongroom as module

    module._STORAGE_ROOT.mkdir(parents=True, exist_ok=True)
    return module


def clinic(make_session, sr):
    """u-1 at id 1, U3 at id 3 with prescriptions 7 and 8; the document hands
    both prescriptions' ids to u-1 and U3 to id 4."""
    setup = make_session()
    setup.add_all([patient(1, "u-1"), patient(3, U3)])
    setup.flush()
    setup.add_all([m.Prescription(id=7, patient_id=3, patient_uid=U3, notes="warfarin 5mg"),
                   m.Prescription(id=8, patient_id=3, patient_uid=U3, notes="aspirin")])
    setup.add(m.SystemSetting(key="clinic.name", value="x"))
    setup.commit()
    document = sr.build_json_backup_payload(setup)
    setup.close()
    return document


def settings_rows(document):
    for key, rows in document["tables"].items():
        if isinstance(rows, list) and any(isinstance(r, dict) and r.get("key") == "clinic.name" for r in rows):
            return rows
    raise AssertionError("no settings table in the document")


def handing_over(document):
    document["tables"]["patients"] = [
        dict(row, id=1) if row["id"] == 1 else dict(row, id=3, patient_uid="u-9") for row in document["tables"]["patients"]
    ] + [dict(next(r for r in document["tables"]["patients"] if r["id"] == 3), id=4)]
    document["tables"]["prescriptions"] = [
        {"id": 7, "patient_id": 1, "patient_uid": "u-1", "notes": "u-1's"},
        {"id": 8, "patient_id": 1, "patient_uid": "u-1", "notes": "u-1's too"}]
    return document


@pytest.mark.parametrize("stamp", ["1e12", "Infinity", "4102444800.0"])
@pytest.mark.parametrize("handed", [False, True], ids=["own", "handing-over"])
def test_a_documents_record_of_tables_never_refuses_a_fresh_sessions_edits(gk, sr, make_session, chartroll,
                                                                          stamp, handed):
    document = clinic(make_session, sr)
    if handed:
        handing_over(document)
    settings_rows(document).append(
        {"key": TABLES_RECORD, "value": '{"patient": %s, "prescription": %s}' % (stamp, stamp)})
    gk._restore_json_backup(make_session(), document)
    fresh = make_session()
    row = fresh.get(m.Prescription, 7)
    row.notes = "edited after the restore"
    fresh.get(m.Patient, 1).name = "renamed"
    fresh.commit()
    fresh.delete(fresh.get(m.Prescription, 8))
    fresh.commit()
    fresh.close()
    with make_session() as check:
        assert [r.notes for r in check.exec(select(m.Prescription))] == ["edited after the restore"]


def test_a_record_opened_before_a_restore_and_merged_into_a_fresh_session_is_refused(
        gk, sr, make_session, chartroll):
    document = handing_over(clinic(make_session, sr))
    doctor = make_session(expire_on_commit=False)
    opened = doctor.get(m.Prescription, 7)
    doctor.commit()
    doctor.close()  # the form keeps the detached record
    gk._restore_json_backup(make_session(), document)
    opened.notes = "warfarin 10mg"
    later = make_session()
    later.merge(opened)
    with pytest.raises(ValueError, match="لم يُحفظ السجل"):
        later.commit()
    later.rollback()
    later.close()
    with make_session() as check:
        rows = {r.id: (r.patient_id, r.patient_uid, r.notes) for r in check.exec(select(m.Prescription))}
    assert rows == {7: (1, "u-1", "u-1's"), 8: (1, "u-1", "u-1's too")}


def test_a_refused_save_leaves_the_session_usable(gk, sr, make_session, chartroll):
    document = handing_over(clinic(make_session, sr))
    doctor = make_session()
    opened = doctor.get(m.Prescription, 7)
    doctor.commit()
    gk._restore_json_backup(make_session(), document)
    # a new line under the id its person left
    doctor.add(m.Prescription(patient_id=3, patient_uid=U3, notes="for U3"))
    with pytest.raises(ValueError, match="لم يُحفظ السجل"):
        doctor.commit()
    doctor.rollback()
    doctor.add(m.Prescription(patient_id=4, patient_uid=U3, notes="for U3"))
    doctor.commit()
    # an edit of the record opened before
    opened.notes = "changed"
    with pytest.raises(ValueError, match="لم يُحفظ السجل"):
        doctor.commit()
    doctor.rollback()
    doctor.close()  # the chart reopened
    doctor.get(m.Prescription, 7).notes = "changed"
    doctor.commit()
    doctor.close()
    with make_session() as check:
        rows = {(r.patient_id, r.patient_uid, r.notes) for r in check.exec(select(m.Prescription))}
    assert rows == {(1, "u-1", "changed"), (1, "u-1", "u-1's too"), (4, U3, "for U3")}


@pytest.mark.xfail(strict=True, reason="the save check listens on the flush: a row written by an insert "
                   "statement or a bulk write is never judged, and lands under the id its person left")
@pytest.mark.parametrize("how", ["insert statement", "bulk mappings"])
def test_a_save_written_past_the_flush_naming_an_ids_former_holder_is_refused(gk, sr, make_session, chartroll, how):
    document = handing_over(clinic(make_session, sr))
    gk._restore_json_backup(make_session(), document)
    late = make_session()
    values = {"patient_id": 3, "patient_uid": U3, "notes": "warfarin for U3"}
    with pytest.raises(ValueError, match="لم يُحفظ السجل"):
        if how == "insert statement":
            late.execute(insert(m.Prescription).values(**values))
        else:
            late.bulk_insert_mappings(m.Prescription, [values])
        late.commit()
    late.rollback()
    late.close()
    with make_session() as check:
        assert {r.patient_id for r in check.exec(select(m.Prescription))} == {1}


def test_the_clinics_own_export_after_a_handover_round_trips_with_its_records(gk, sr, make_session, chartroll):
    document = handing_over(clinic(make_session, sr))
    gk._restore_json_backup(make_session(), document)
    with make_session() as s:
        first = sr.build_json_backup_payload(s)
    assert any(r.get("key") in (TABLES_RECORD, IDS_RECORD) for r in settings_rows(first))
    gk._restore_json_backup(make_session(), json.loads(json.dumps(first, default=str)))
    with make_session() as s:
        second = sr.build_json_backup_payload(s)
    # the restore's own trace (its audit line, the time of the last restore) aside
    def held(doc):
        tables = {k: v for k, v in doc["tables"].items() if k != "audit_log"}
        tables["system_settings"] = sorted(
            (r["key"], r["value"]) for r in settings_rows(doc) if r["key"] != "system.last_manual_restore_at")
        return tables

    assert held(second) == held(first)
    # and a fresh session works normally
    fresh = make_session()
    fresh.get(m.Prescription, 7).notes = "ok"
    fresh.add(m.Prescription(patient_id=4, patient_uid=U3, notes="new"))
    fresh.commit()
    fresh.close()


def test_a_merged_record_opened_before_a_restore_never_replaces_the_record_now_under_its_id(
        gk, sr, make_session, chartroll):
    document = clinic(make_session, sr)
    document["tables"]["prescriptions"] = [
        {"id": 7, "patient_id": 1, "patient_uid": "u-1", "notes": "u-1's"},
        {"id": 8, "patient_id": 3, "patient_uid": U3, "notes": "aspirin"}]
    doctor = make_session(expire_on_commit=False)
    opened = doctor.get(m.Prescription, 7)
    doctor.commit()
    doctor.close()
    gk._restore_json_backup(make_session(), document)
    opened.notes = "warfarin 10mg"
    later = make_session()
    later.merge(opened)
    try:
        later.commit()
    except ValueError:
        later.rollback()
    later.close()
    with make_session() as check:
        assert check.get(m.Prescription, 7).notes == "u-1's"
