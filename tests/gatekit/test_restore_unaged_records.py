"""Records whose age the session cannot know (put back detached without a
load behind them: a cached copy, a form's fields made into a persistent
record, a record pickled by a release that kept no opening time) are judged
as opened before every restore that handed their table over: edited or
deleted there, they never replace the record the restore put under their
id; a form merged without a load (the cache habit) keeps its own age."""

import json
import pickle
from datetime import datetime

import pytest
from sqlalchemy import insert, inspect
from sqlalchemy.orm import make_transient_to_detached
from sqlmodel import select

import app.models as m

T0 = datetime(2024, 3, 1, 9, 0)
U3 = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d"
REFUSED = "لم يُحفظ السجل"


def clinic_giving_seven_away(make_session, sr):
    """U3's prescriptions 7 and 8; the document gives 7 to u-1."""
    s = make_session()
    s.add_all([m.Patient(id=pid, name=f"p{pid}", patient_uid=uid, created_at=T0, updated_at=T0)
               for pid, uid in [(1, "u-1"), (3, U3)]])
    s.flush()
    s.add_all([m.Prescription(id=7, patient_id=3, patient_uid=U3, notes="warfarin 5mg"),
               m.Prescription(id=8, patient_id=3, patient_uid=U3, notes="aspirin")])
    s.add(m.SystemSetting(key="clinic.name", value="x"))
    s.commit()
    document = sr.build_json_backup_payload(s)
    s.close()
    document["tables"]["prescriptions"] = [
        {"id": 7, "patient_id": 1, "patient_uid": "u-1", "notes": "u-1's"},
        {"id": 8, "patient_id": 3, "patient_uid": U3, "notes": "aspirin"}]
    return document


def opened_before(make_session):
    s = make_session(expire_on_commit=False)
    record = s.get(m.Prescription, 7)
    s.commit()
    s.close()
    return record


def fields_made_persistent(_make_session):
    """a form's fields made into the stored record (no load behind it)"""
    record = m.Prescription(id=7, patient_id=3, patient_uid=U3, notes="warfarin 5mg")
    make_transient_to_detached(record)
    return record


def pickled_without_its_age(make_session):
    """a record pickled by a release that stamped no opening time"""
    record = opened_before(make_session)
    inspect(record).info.clear()
    return pickle.dumps(record)


def pickled_by_the_previous_release(make_session):
    """a record pickled by the release that stamped its opening time on its
    server's own clock (here an hour ahead of the database's)"""
    import time

    record = opened_before(make_session)
    inspect(record).info.clear()
    inspect(record).info["restore.opened_at"] = time.time() + 3600.0
    return pickle.dumps(record)


def unpickled(kept):
    return pickle.loads(kept) if isinstance(kept, bytes) else kept


def added_and_edited(session, kept):
    record = unpickled(kept)
    session.add(record)
    record.notes = "warfarin 10mg"


def added_and_deleted(session, kept):
    record = unpickled(kept)
    session.add(record)
    session.delete(record)


def merged_unloaded_and_edited(session, kept):
    session.merge(unpickled(kept), load=False).notes = "warfarin 10mg"


# (form, kept before the restore, how it is saved after it)
UNAGED = [
    ("fields made persistent, edited", fields_made_persistent, added_and_edited),
    ("fields made persistent, deleted", fields_made_persistent, added_and_deleted),
    ("pickled without its age, edited", pickled_without_its_age, added_and_edited),
    ("pickled without its age, deleted", pickled_without_its_age, added_and_deleted),
    ("pickled by the previous release, edited", pickled_by_the_previous_release, added_and_edited),
    ("pickled by the previous release, merged", pickled_by_the_previous_release,
     lambda session, kept: setattr(session.merge(unpickled(kept)), "notes", "warfarin 10mg")),
    ("fields made persistent, merged unloaded", fields_made_persistent, merged_unloaded_and_edited),
    ("opened before, merged unloaded", opened_before, merged_unloaded_and_edited),
    ("opened before, deleted", opened_before, added_and_deleted),
]


@pytest.mark.parametrize("name, keep, save", UNAGED, ids=[f[0] for f in UNAGED])
def test_a_record_of_no_known_age_never_replaces_the_record_a_restore_put_under_its_id(
        gk, sr, make_session, chartroll, name, keep, save):
    document = clinic_giving_seven_away(make_session, sr)
    kept = keep(make_session)
    gk._restore_json_backup(make_session(), document)
    later = make_session()
    save(later, kept)
    with pytest.raises(ValueError, match=REFUSED):
        later.commit()
    later.rollback()
    later.close()
    with make_session() as check:
        rows = {r.id: (r.patient_id, r.patient_uid, r.notes) for r in check.exec(select(m.Prescription))}
    assert rows == {7: (1, "u-1", "u-1's"), 8: (3, U3, "aspirin")}


@pytest.mark.parametrize("keep", [fields_made_persistent, pickled_by_the_previous_release],
                         ids=["fields made persistent", "pickled by the previous release"])
@pytest.mark.parametrize("save", [added_and_edited, merged_unloaded_and_edited], ids=["added", "merged unloaded"])
def test_a_record_of_no_known_age_saves_where_no_restore_handed_its_table_over(gk, sr, make_session, chartroll,
                                                                               save, keep):
    clinic_giving_seven_away(make_session, sr)
    later = make_session()
    save(later, keep(make_session))
    later.commit()
    later.close()
    with make_session() as check:
        assert check.get(m.Prescription, 7).notes == "warfarin 10mg"


def clinic_handing_id_three_over(make_session, sr, with_log):
    """U3 at id 3 with message log 5 (which names no uid); the document puts
    u-9 at id 3, U3 at id 4, and holds no message log."""
    s = make_session()
    s.add_all([m.Patient(id=pid, name=f"p{pid}", patient_uid=uid, created_at=T0, updated_at=T0)
               for pid, uid in [(1, "u-1"), (3, U3)]])
    s.flush()
    s.add(m.WhatsAppMessageLog(id=5, patient_id=3, phone="0100", status="queued", created_at=T0))
    s.add(m.SystemSetting(key="clinic.name", value="x"))
    s.commit()
    document = sr.build_json_backup_payload(s)
    s.close()
    patients = document["tables"]["patients"]
    u3 = next(r for r in patients if r["id"] == 3)
    document["tables"]["patients"] = [r for r in patients if r["id"] != 3] + [
        dict(u3, id=3, patient_uid="u-9", name="another"), dict(u3, id=4)]
    for key, rows in document["tables"].items():
        if isinstance(rows, list) and any(isinstance(r, dict) and r.get("phone") == "0100" for r in rows):
            document["tables"][key] = [] if not with_log else rows
    return document


def chart_opened_before_id_three_is_given_away(gk, sr, make_session):
    """A doctor's session holding U3's chart (id 3), then the restore that
    puts u-9 at id 3: (the session, the chart)."""
    document = clinic_handing_id_three_over(make_session, sr, with_log=True)
    doctor = make_session()
    chart = doctor.get(m.Patient, 3)
    doctor.commit()
    gk._restore_json_backup(make_session(), document)
    return doctor, chart


def test_a_record_the_restore_removed_merged_back_never_lands_on_the_person_now_at_its_patient_id(
        gk, sr, make_session, chartroll):
    document = clinic_handing_id_three_over(make_session, sr, with_log=False)
    s = make_session(expire_on_commit=False)
    form = s.get(m.WhatsAppMessageLog, 5)
    s.commit()
    s.close()
    gk._restore_json_backup(make_session(), document)
    with make_session() as check:
        assert check.get(m.Patient, 3).patient_uid == "u-9"
        assert check.get(m.WhatsAppMessageLog, 5) is None
    form.status = "sent"
    later = make_session()
    later.merge(form)
    with pytest.raises(ValueError, match=REFUSED):
        later.commit()
    later.rollback()
    later.close()
    with make_session() as check:
        assert check.get(m.WhatsAppMessageLog, 5) is None


def write_row(session, how, model, values):
    """One new row of `model`, by a flush, an insert statement or a bulk write, committed."""
    if how == "flush":
        session.add(model(**values))
    elif how == "insert statement":
        session.execute(insert(model).values(**values))
    else:
        session.bulk_insert_mappings(model, [values])
    session.commit()


def write_log(session, how, patient_id, phone):
    write_row(session, how, m.WhatsAppMessageLog,
              {"patient_id": patient_id, "phone": phone, "status": "queued", "created_at": T0})


@pytest.mark.parametrize("how", ["flush", "insert statement", "bulk mappings"])
def test_a_new_row_naming_no_uid_written_by_a_chart_opened_before_a_restore_never_lands_on_the_ids_new_holder(
        gk, sr, make_session, chartroll, how):
    doctor, chart = chart_opened_before_id_three_is_given_away(gk, sr, make_session)
    with pytest.raises(ValueError, match=REFUSED):
        write_log(doctor, how, chart.id, "0100")
    doctor.rollback()
    doctor.close()
    with make_session() as check:
        assert [r.id for r in check.exec(select(m.WhatsAppMessageLog))] == [5]


@pytest.mark.parametrize("how", ["flush", "insert statement", "bulk mappings"])
@pytest.mark.parametrize("writer,patient_id", [("a chart opened after the restore", 3),
                                               ("a chart opened before, another patient", 1),
                                               ("a chart opened before, the person at the new id", 4)])
def test_a_new_row_naming_no_uid_saves_where_its_writer_cannot_mean_an_ids_former_holder(
        gk, sr, make_session, chartroll, writer, patient_id, how):
    document = clinic_handing_id_three_over(make_session, sr, with_log=True)
    doctor = make_session()
    doctor.get(m.Patient, 1)
    doctor.commit()
    gk._restore_json_backup(make_session(), document)
    if writer.startswith("a chart opened after"):
        doctor.close()
        doctor = make_session()
    write_log(doctor, how, patient_id, "0101")
    doctor.close()
    with make_session() as check:
        assert sorted(r.patient_id for r in check.exec(select(m.WhatsAppMessageLog))) == sorted([3, patient_id])


def test_a_form_pickled_by_a_server_whose_clock_ran_ahead_is_judged_by_the_databases_clock(
        gk, sr, make_session, chartroll, monkeypatch):
    import time

    document = clinic_giving_seven_away(make_session, sr)
    monkeypatch.setattr(gk, "_process_clock", lambda: time.time() + 3600.0)
    kept = pickle.dumps(opened_before(make_session))  # by the other server
    monkeypatch.setattr(gk, "_process_clock", time.time)
    gk._restore_json_backup(make_session(), document)
    later = make_session()
    merged_unloaded_and_edited(later, kept)
    with pytest.raises(ValueError, match=REFUSED):
        later.commit()
    later.rollback()
    later.close()
    with make_session() as check:
        assert check.get(m.Prescription, 7).notes == "u-1's"


def upsert_of(session):
    from sqlalchemy.dialects import postgresql, sqlite

    return (postgresql if session.get_bind().dialect.name == "postgresql" else sqlite).insert


# (case, the SET given the row it runs into, refused, the patient id it keeps)
UPSERTS = [
    ("its SET names the id given away", lambda s, chart: {"patient_id": chart.id}, True, 1),
    ("its SET names the inserted row's own id", lambda s, chart: {"patient_id": s.excluded.patient_id}, False, 2),
    ("its SET names no patient", lambda s, chart: {"status": "sent"}, False, 1),
]


@pytest.mark.parametrize("name, set_of, refused, kept", UPSERTS, ids=[c[0] for c in UPSERTS])
def test_an_upsert_from_a_chart_opened_before_a_restore_never_moves_a_row_onto_an_id_given_away(
        gk, sr, make_session, chartroll, name, set_of, refused, kept):
    """the insert names another patient; the row it runs into may be set
    onto the id the stale chart meant for its former holder"""
    doctor, chart = chart_opened_before_id_three_is_given_away(gk, sr, make_session)
    with make_session() as fresh:
        fresh.add(m.Patient(id=2, name="p2", patient_uid="u-2", created_at=T0, updated_at=T0))
        fresh.flush()
        fresh.add(m.WhatsAppMessageLog(id=50, patient_id=1, phone="0100", status="queued", created_at=T0))
        fresh.commit()
    statement = upsert_of(doctor)(m.WhatsAppMessageLog).values(
        id=50, patient_id=2, phone="0100", status="queued", created_at=T0)
    statement = statement.on_conflict_do_update(index_elements=["id"], set_=set_of(statement, chart))
    if refused:
        with pytest.raises(ValueError, match=REFUSED):
            doctor.execute(statement)
            doctor.commit()
        doctor.rollback()
    else:
        doctor.execute(statement)
        doctor.commit()
    doctor.close()
    with make_session() as check:
        assert check.get(m.WhatsAppMessageLog, 50).patient_id == kept


def restore_handing_id_one_over(make_session, sr):
    """a later document keeping id 3's holder and putting u-7 at id 1"""
    with make_session() as s:
        document = sr.build_json_backup_payload(s)
    document["tables"]["patients"] = [dict(r, patient_uid="u-7", name="p7") if r["id"] == 1 else r
                                      for r in document["tables"]["patients"]]
    return document


def restore_moving_a_prescription(make_session, sr):
    """a later document keeping every patient at its id, prescription 7 moved to u-9"""
    with make_session() as s:
        s.add(m.Prescription(id=7, patient_id=4, patient_uid=U3, notes="p"))
        s.commit()
        document = sr.build_json_backup_payload(s)
    document["tables"]["prescriptions"] = [dict(r, patient_id=3, patient_uid="u-9") if r["id"] == 7 else r
                                           for r in document["tables"]["prescriptions"]]
    return document


LATER_RESTORES = [
    ("a later restore handing no patient id over", restore_moving_a_prescription),
    ("a later restore handing another id over", restore_handing_id_one_over),
]


@pytest.mark.parametrize("how", ["flush", "insert statement", "bulk mappings"])
@pytest.mark.parametrize("name, later_restore", LATER_RESTORES, ids=[c[0] for c in LATER_RESTORES])
def test_a_new_row_naming_no_uid_saves_from_a_chart_opened_after_the_restore_that_gave_its_id_away(
        gk, sr, make_session, chartroll, how, name, later_restore):
    document = clinic_handing_id_three_over(make_session, sr, with_log=True)
    gk._restore_json_backup(make_session(), document)
    doctor = make_session()
    chart = doctor.get(m.Patient, 3)
    doctor.commit()
    assert chart.patient_uid == "u-9"
    gk._restore_json_backup(make_session(), later_restore(make_session, sr))
    with make_session() as check:
        assert check.get(m.Patient, 3).patient_uid == "u-9"
    write_log(doctor, how, chart.id, "0102")
    doctor.close()
    with make_session() as check:
        assert [r.patient_id for r in check.exec(select(m.WhatsAppMessageLog)) if r.phone == "0102"] == [3]


IDS_RECORD = "system.restore.patient_ids_handed_over"
IDS_TIMES = "system.restore.patient_ids_handed_over_at"
TABLES_RECORD = "system.restore.tables_handed_over_at"


def times_removed(session):
    """as a server that keeps no times per id leaves its record"""
    session.delete(session.get(m.SystemSetting, IDS_TIMES))


def patient_table_stamped_since(session):
    """a later restore by such a server stamped the patient table, its ids' times untouched"""
    row = session.get(m.SystemSetting, TABLES_RECORD)
    record = json.loads(row.value)
    record["patient"] += 0.001
    row.value = json.dumps(record, sort_keys=True)


def times_unreadable(session):
    session.get(m.SystemSetting, IDS_TIMES).value = "{not json"


# how the record of ids was left after the later restore; whether the chart's row saves
RECORD_FORMS = [
    ("as this server writes it", None, True),
    ("with no times per id", times_removed, False),
    ("with the patient table stamped since its times", patient_table_stamped_since, False),
    ("with its times unreadable", times_unreadable, False),
]


@pytest.mark.parametrize("name, leave, saves", RECORD_FORMS, ids=[f[0] for f in RECORD_FORMS])
def test_an_id_with_no_time_of_its_own_counts_as_given_away_at_the_patient_tables_time(
        gk, sr, make_session, chartroll, name, leave, saves):
    """A chart opened after the restore that gave id 3 away, a later restore giving id 1 away."""
    gk._restore_json_backup(make_session(), clinic_handing_id_three_over(make_session, sr, with_log=True))
    doctor = make_session()
    chart = doctor.get(m.Patient, 3)
    doctor.commit()
    gk._restore_json_backup(make_session(), restore_handing_id_one_over(make_session, sr))
    with make_session() as s:
        # the record of persons keeps the form older servers and the exports read
        persons = json.loads(s.get(m.SystemSetting, IDS_RECORD).value)
        assert set(persons) == {"1", "3"} and all(isinstance(p, list) and p for p in persons.values())
        assert set(json.loads(s.get(m.SystemSetting, IDS_TIMES).value)["ids"]) == {"1", "3"}
        if leave:
            leave(s)
        s.commit()
    if saves:
        write_log(doctor, "flush", chart.id, "0104")
    else:
        with pytest.raises(ValueError, match=REFUSED):
            write_log(doctor, "flush", chart.id, "0104")
        doctor.rollback()
    doctor.close()
    with make_session() as check:
        assert len([r for r in check.exec(select(m.WhatsAppMessageLog)) if r.phone == "0104"]) == saves
        assert check.get(m.Patient, 3).patient_uid == "u-9"


def log_values(patient_id):
    return {"patient_id": patient_id, "phone": "0103", "status": "queued", "created_at": T0}


def inserted_as_text(session, patient_id):
    session.execute(insert(m.WhatsAppMessageLog).values(**log_values(f"{patient_id}.0")))


def inserted_as_an_expression(session, patient_id):
    from sqlalchemy import Integer, cast

    session.execute(insert(m.WhatsAppMessageLog).values(**log_values(cast(patient_id, Integer))))


def inserted_from_a_select(session, patient_id):
    from sqlalchemy import literal

    values = log_values(patient_id)
    session.execute(insert(m.WhatsAppMessageLog).from_select(
        list(values), select(*[literal(v) for v in values.values()])))


# (form, whether only SQLite stores it: PostgreSQL reads no "3.0" as an integer)
UNREAD_IDS = [
    ("inserted as text the database reads as the id", inserted_as_text, True),
    ("inserted as an SQL expression", inserted_as_an_expression, False),
    ("inserted from a select", inserted_from_a_select, False),
]


@pytest.mark.parametrize("name, write, sqlite_only", UNREAD_IDS, ids=[c[0] for c in UNREAD_IDS])
def test_a_new_row_whose_patient_id_the_gate_cannot_read_is_refused_from_a_chart_opened_before_a_restore(
        gk, sr, make_session, chartroll, name, write, sqlite_only):
    doctor, chart = chart_opened_before_id_three_is_given_away(gk, sr, make_session)
    if sqlite_only and doctor.get_bind().dialect.name != "sqlite":
        pytest.skip("PostgreSQL refuses such text itself")
    with pytest.raises(ValueError, match=REFUSED):
        write(doctor, chart.id)
        doctor.commit()
    doctor.rollback()
    doctor.close()
    with make_session() as check:
        assert [r.id for r in check.exec(select(m.WhatsAppMessageLog)) if r.phone == "0103"] == []


@pytest.mark.parametrize("name, write, sqlite_only", UNREAD_IDS, ids=[c[0] for c in UNREAD_IDS])
def test_a_new_row_whose_patient_id_the_gate_cannot_read_saves_from_a_fresh_chart(
        gk, sr, make_session, chartroll, name, write, sqlite_only):
    document = clinic_handing_id_three_over(make_session, sr, with_log=True)
    gk._restore_json_backup(make_session(), document)
    doctor = make_session()
    chart = doctor.get(m.Patient, 3)
    doctor.commit()
    if sqlite_only and doctor.get_bind().dialect.name != "sqlite":
        pytest.skip("PostgreSQL refuses such text itself")
    write(doctor, chart.id)
    doctor.commit()
    doctor.close()
    with make_session() as check:
        assert [int(r.patient_id) for r in check.exec(select(m.WhatsAppMessageLog)) if r.phone == "0103"] == [3]


def link_values(chart_id, side):
    return {"left_patient_id": chart_id if side == "left" else 1,
            "right_patient_id": 1 if side == "left" else chart_id, "relation": "sibling", "created_at": T0}


def write_link(session, how, chart_id, side):
    write_row(session, how, m.PatientFamilyLink, link_values(chart_id, side))


@pytest.mark.parametrize("how", ["flush", "insert statement", "bulk mappings"])
@pytest.mark.parametrize("side", ["left", "right"])
def test_a_family_link_from_a_chart_opened_before_a_restore_never_ties_the_ids_new_holder(
        gk, sr, make_session, chartroll, how, side):
    """a family link names both its patients by id alone, under other names"""
    doctor, chart = chart_opened_before_id_three_is_given_away(gk, sr, make_session)
    with pytest.raises(ValueError, match=REFUSED):
        write_link(doctor, how, chart.id, side)
    doctor.rollback()
    doctor.close()
    with make_session() as check:
        assert check.exec(select(m.PatientFamilyLink)).all() == []


def edited_after_the_restore_that_gave_it_away(gk, sr, make_session):
    """prescription 7, opened before the restore that gives it to u-1, edited
    and flushed after it"""
    document = clinic_giving_seven_away(make_session, sr)
    kept = opened_before(make_session)
    gk._restore_json_backup(make_session(), document)
    later = make_session()
    added_and_edited(later, kept)
    return later, later.commit


def linked_after_the_restore_that_gave_its_id_away(how):
    def write(gk, sr, make_session):
        doctor, chart = chart_opened_before_id_three_is_given_away(gk, sr, make_session)
        return doctor, lambda: write_link(doctor, how, chart.id, "right")
    return write


# (save, the row the refusal names, its table): a row with an id by that id,
# a new row (judged before it is written, every form) as new
NAMED = {
    "an edit flushed": (edited_after_the_restore_that_gave_it_away, "7", "prescription"),
    **{f"a new link by {how}": (linked_after_the_restore_that_gave_its_id_away(how), "جديد", "patientfamilylink")
       for how in ["flush", "insert statement", "bulk mappings"]},
}


@pytest.mark.parametrize("case", list(NAMED))
def test_a_refusal_names_the_row_then_its_table(gk, sr, make_session, chartroll, case):
    save, row, table = NAMED[case]
    session, write = save(gk, sr, make_session)
    with pytest.raises(ValueError, match=rf"^{REFUSED}: السجل رقم {row} \({table}\) فُتح قبل استرجاع"):
        write()
    session.rollback()
    session.close()


@pytest.mark.parametrize("how", ["flush", "insert statement", "bulk mappings"])
def test_a_family_link_from_a_chart_opened_after_the_restore_saves(gk, sr, make_session, chartroll, how):
    document = clinic_handing_id_three_over(make_session, sr, with_log=True)
    gk._restore_json_backup(make_session(), document)
    doctor = make_session()
    chart = doctor.get(m.Patient, 3)
    doctor.commit()
    write_link(doctor, how, chart.id, "right")
    doctor.close()
    with make_session() as check:
        assert [(r.left_patient_id, r.right_patient_id) for r in check.exec(select(m.PatientFamilyLink))] == [(1, 3)]


def restore_leaving_id_five_empty(make_session, sr):
    """a document holding every patient but u-5 (id 5)"""
    with make_session() as s:
        document = sr.build_json_backup_payload(s)
    document["tables"]["patients"] = [r for r in document["tables"]["patients"] if r["id"] != 5]
    return document


def document_putting_another_at_id_five(make_session, sr, *, also_id_one):
    """a later document putting u-55 at the empty id 5 (and u-7 at id 1)"""
    with make_session() as s:
        document = sr.build_json_backup_payload(s)
    patients = document["tables"]["patients"]
    one = next(r for r in patients if r["id"] == 1)
    patients.append(dict(one, id=5, patient_uid="u-55", name="p55"))
    if also_id_one:
        document["tables"]["patients"] = [dict(r, patient_uid="u-7", name="p7") if r["id"] == 1 else r
                                          for r in patients]
    return document


def refilled_with_another_id_given_away(gk, sr, make_session):
    gk._restore_json_backup(make_session(), document_putting_another_at_id_five(make_session, sr, also_id_one=True))


def refilled_alone(gk, sr, make_session):
    gk._restore_json_backup(make_session(), document_putting_another_at_id_five(make_session, sr, also_id_one=False))


def refilled_by_a_partial_patients_restore(gk, sr, make_session):
    with make_session() as s:
        one = next(r for r in sr.build_json_backup_payload(s)["tables"]["patients"] if r["id"] == 1)
        sr.restore_partial_json_backup(s, {"section": "patients", "tables": {"patients": [
            dict(one, id=5, patient_uid="u-55", name="p55")]}}, "patients")


# the restore refilling the id another restore left empty
REFILLS = [
    ("a restore that also gives another id away", refilled_with_another_id_given_away),
    ("a restore giving no other id away", refilled_alone),
    ("a partial patients restore", refilled_by_a_partial_patients_restore),
]


@pytest.mark.parametrize("how", ["flush", "insert statement"])
@pytest.mark.parametrize("name, refill", REFILLS, ids=[c[0] for c in REFILLS])
def test_an_id_a_restore_left_empty_and_a_later_one_gave_to_another_person_is_judged_by_the_later(
        gk, sr, make_session, chartroll, how, name, refill):
    """After a restore gave id 3 away, a chart holding u-5 (id 5); a restore
    leaves id 5 empty, a later one puts u-55 there: the chart's row for its
    patient never lands on u-55."""
    gk._restore_json_backup(make_session(), clinic_handing_id_three_over(make_session, sr, with_log=True))
    with make_session() as s:
        s.add(m.Patient(id=5, name="p5", patient_uid="u-5", created_at=T0, updated_at=T0))
        s.commit()
    doctor = make_session()
    chart = doctor.get(m.Patient, 5)  # noqa: F841 (held: the session keeps its age)
    doctor.commit()
    gk._restore_json_backup(make_session(), restore_leaving_id_five_empty(make_session, sr))
    refill(gk, sr, make_session)
    with make_session() as s:
        assert s.get(m.Patient, 5).patient_uid == "u-55"
    with pytest.raises(ValueError, match=REFUSED):
        write_log(doctor, how, 5, "0105")
    doctor.rollback()
    doctor.close()
    with make_session() as check:
        assert [r.id for r in check.exec(select(m.WhatsAppMessageLog)) if r.phone == "0105"] == []


def document_placing(make_session, sr, persons):
    """the clinic's own document with `persons` ({id: uid}) put at their ids"""
    with make_session() as s:
        document = sr.build_json_backup_payload(s)
    patients = document["tables"]["patients"]
    model = patients[0]
    held = {r["id"]: r for r in patients}
    for pid, uid in persons.items():
        held[pid] = dict(held.get(pid, model), id=pid, patient_uid=uid, name=uid)
    document["tables"]["patients"] = list(held.values())
    return document


def test_a_restore_started_between_another_restores_commit_and_its_second_stamp_waits_for_it(
        gk, sr, make_session, chartroll):
    """An earlier restore gave id 1 to u-7; a chart opened then holds u-7.
    Restore A gives id 3 away; once A has committed, and before A stamps its
    record again and moves its folders, restore B is refused as busy and
    writes nothing; run after A, B gives id 1 to u-8: the chart's row for u-7
    never lands on u-8."""
    from sqlalchemy import event

    clinic_handing_id_three_over(make_session, sr, with_log=True)
    gk._restore_json_backup(make_session(), document_placing(make_session, sr, {1: "u-7"}))
    doctor = make_session()
    chart = doctor.get(m.Patient, 1)
    assert chart.patient_uid == "u-7"
    doctor.commit()
    document_a = document_placing(make_session, sr, {3: "u-9", 4: U3})
    restore_a = make_session()
    ran = []

    def restore_b_meanwhile(_session):
        with make_session() as s:
            if ran or s.get(m.Patient, 3).patient_uid != "u-9":
                return  # A has not committed its rows yet
        ran.append(True)
        from fastapi import HTTPException

        with pytest.raises(HTTPException) as busy:
            gk._restore_json_backup(make_session(), document_placing(make_session, sr, {1: "u-8"}))
        assert "عملية باك أب أو استرجاع أخرى قيد التنفيذ" in busy.value.detail
        with make_session() as s:
            assert s.get(m.Patient, 1).patient_uid == "u-7"

    event.listen(restore_a, "after_commit", restore_b_meanwhile)
    gk._restore_json_backup(restore_a, document_a)
    assert ran
    gk._restore_json_backup(make_session(), document_placing(make_session, sr, {1: "u-8"}))
    with make_session() as s:
        assert [(p.id, p.patient_uid) for p in s.exec(select(m.Patient).order_by(m.Patient.id))] == [
            (1, "u-8"), (3, "u-9"), (4, U3)]
    with pytest.raises(ValueError, match=REFUSED):
        write_log(doctor, "flush", 1, "0106")
    doctor.rollback()
    doctor.close()
    with make_session() as check:
        assert [r.id for r in check.exec(select(m.WhatsAppMessageLog)) if r.phone == "0106"] == []
