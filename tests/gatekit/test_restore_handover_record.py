"""What a restore records of the ids and tables it handed to other persons
is the restore's own knowledge: a document cannot write it so that the
clinic's saves are refused for good, a record opened before the restore and
brought into a fresh session (merge, as a detached, pickled or cascaded
record) is judged by the time it was opened, both times read on the
database's clock, and a refused save leaves the session usable."""

import json
import pickle
import time
from datetime import datetime

import pytest
from sqlalchemy import insert
from sqlalchemy.orm import foreign, relationship
from sqlmodel import select

import app.models as m

T0 = datetime(2024, 3, 1, 9, 0)
U3 = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d"
TABLES_RECORD = "system.restore.tables_handed_over_at"
IDS_RECORD = "system.restore.patient_ids_handed_over"


def patient(pid, uid):
    return m.Patient(id=pid, name=f"p{pid}", patient_uid=uid, created_at=T0, updated_at=T0)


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


def moving_prescription_eight(session, how, values):
    """prescription 8's stored row given `values` by a flush, an update statement or a bulk update"""
    from sqlalchemy import update

    if how == "flush":
        row = session.get(m.Prescription, 8)
        for key, value in values.items():
            setattr(row, key, value)
    elif how == "update statement":
        session.execute(update(m.Prescription).where(m.Prescription.id == 8).values(**values))
    else:
        session.bulk_update_mappings(m.Prescription, [dict(values, id=8)])
    session.commit()


# (how, what it writes, the update's values given the row of U3 at id 4)
MOVES = [
    ("flush", "its patient id", {"patient_id": 3}),
    ("flush", "its uid", {"patient_uid": "u-9"}),
    ("update statement", "its uid", {"patient_uid": "u-9"}),
    ("bulk update", "its uid", {"patient_uid": "u-9"}),
    ("update statement", "its patient id", {"patient_id": 3}),
    ("bulk update", "its patient id", {"patient_id": 3}),
]


@pytest.mark.parametrize("how, what, values", MOVES, ids=[f"{c[0]}-{c[1]}" for c in MOVES])
def test_an_edit_from_a_fresh_session_never_leaves_a_rows_id_and_uid_naming_two_people(
        gk, sr, make_session, chartroll, how, what, values):
    """After the restore put U3 at id 4 with prescription 8 and u-9 at id 3,
    a fresh session writing the id a second tab still shows (3) under the
    row's uid, or another chart's uid under its id, is refused."""
    document = clinic(make_session, sr)
    patients = document["tables"]["patients"]
    u3 = next(r for r in patients if r["id"] == 3)
    document["tables"]["patients"] = [r for r in patients if r["id"] != 3] + [
        dict(u3, id=3, patient_uid="u-9"), dict(u3, id=4)]
    document["tables"]["prescriptions"] = [dict(r, patient_id=4) for r in document["tables"]["prescriptions"]]
    gk._restore_json_backup(make_session(), document)
    fresh = make_session()
    with pytest.raises(ValueError, match="لم يُحفظ السجل"):
        moving_prescription_eight(fresh, how, values)
    fresh.rollback()
    fresh.close()
    with make_session() as check:
        row = check.get(m.Prescription, 8)
        assert (row.patient_id, row.patient_uid) == (4, U3)


def test_the_clinics_own_export_after_a_handover_round_trips_with_its_records(gk, sr, make_session, chartroll):
    document = handing_over(clinic(make_session, sr))
    gk._restore_json_backup(make_session(), document)
    with make_session() as s:
        first = sr.build_json_backup_payload(s)
    assert any(r.get("key") in (TABLES_RECORD, IDS_RECORD) for r in settings_rows(first))
    gk._restore_json_backup(make_session(), json.loads(json.dumps(first, default=str)))
    with make_session() as s:
        second = sr.build_json_backup_payload(s)
    # the restore's own trace (its audit line, the time of the last restore) aside; rows travel in the
    # database's order, which a restore may change (PostgreSQL's after its updates)
    def held(doc):
        tables = {k: sorted(v, key=lambda row: json.dumps(row, sort_keys=True, default=str))
                  if isinstance(v, list) else v for k, v in doc["tables"].items() if k != "audit_log"}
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


def giving_one_record_away(document):
    """Prescription 7 (U3's) is u-1's in the document; 8 stays U3's, and no
    patient id changes hands."""
    document["tables"]["prescriptions"] = [
        {"id": 7, "patient_id": 1, "patient_uid": "u-1", "notes": "u-1's"},
        {"id": 8, "patient_id": 3, "patient_uid": U3, "notes": "aspirin"}]
    return document


@pytest.fixture(scope="module")
def chart_lines():
    """Patient.chart_lines: the chart's prescriptions, merged with it (the
    host's models declare no relationship; a form may)."""
    mapper = m.Patient.__mapper__
    if "chart_lines" not in mapper.relationships:
        rx = m.Prescription.__table__.c
        mapper.add_property("chart_lines", relationship(
            m.Prescription, primaryjoin=m.Patient.__table__.c.id == foreign(rx.patient_id),
            order_by=rx.id, passive_deletes="all"))
    return "chart_lines"


def loaded_record(make_session, chart_lines):
    """Prescription 7 as a form keeps it: loaded, its session closed."""
    s = make_session(expire_on_commit=False)
    record = s.get(m.Prescription, 7)
    s.commit()
    s.close()
    return record


def loaded_chart(make_session, chart_lines):
    """The chart holding prescription 7, its lines loaded, its session closed."""
    s = make_session(expire_on_commit=False)
    chart = s.get(m.Patient, s.get(m.Prescription, 7).patient_id)
    getattr(chart, chart_lines)
    s.commit()
    s.close()
    return chart


def edited_record(record):
    record.notes = "warfarin 10mg"
    return record


def edited_line(chart):
    next(r for r in chart.chart_lines if r.id == 7).notes = "warfarin 10mg"
    return chart


def rebuilt_record():
    """a form rebuilding the record from its fields: no load behind it"""
    return m.Prescription(id=7, patient_id=3, patient_uid=U3, notes="warfarin 10mg")


def merged(session, obj):
    session.merge(obj)


def added_back(session, obj):
    session.add(obj)


# (name, open before the restore or None, open after it, how it reaches the
#  fresh session, refused)
FORMS = [
    ("detached", loaded_record, None, lambda r: edited_record(r), merged, True),
    ("pickled", lambda *a: pickle.dumps(loaded_record(*a)), None, lambda b: edited_record(pickle.loads(b)),
     merged, True),
    ("added back", loaded_record, None, edited_record, added_back, True),
    ("by cascade", loaded_chart, None, edited_line, merged, True),
    ("built by hand", None, None, lambda _: rebuilt_record(), merged, True),
    ("detached after", None, loaded_record, edited_record, merged, False),
    ("pickled after", None, lambda *a: pickle.dumps(loaded_record(*a)), lambda b: edited_record(pickle.loads(b)),
     merged, False),
    ("by cascade after", None, loaded_chart, edited_line, merged, False),
]


@pytest.mark.parametrize("name, before, after, edit, bring, refused", FORMS, ids=[f[0] for f in FORMS])
def test_a_form_kept_across_a_restore_is_saved_only_when_opened_after_it(
        gk, sr, make_session, chartroll, chart_lines, name, before, after, edit, bring, refused):
    document = giving_one_record_away(clinic(make_session, sr))
    kept = before(make_session, chart_lines) if before else None
    gk._restore_json_backup(make_session(), document)
    if after:
        kept = after(make_session, chart_lines)
    later = make_session()
    bring(later, edit(kept))
    if refused:
        with pytest.raises(ValueError, match="لم يُحفظ السجل"):
            later.commit()
        later.rollback()
    else:
        later.commit()
    later.close()
    with make_session() as check:
        row = check.get(m.Prescription, 7)
        assert (row.patient_id, row.patient_uid, row.notes) == (1, "u-1", "u-1's" if refused else "warfarin 10mg")
        assert check.get(m.Prescription, 8).notes == "aspirin"


def test_a_record_built_by_hand_saves_where_no_restore_handed_its_table_over(gk, sr, make_session, chartroll):
    document = giving_one_record_away(clinic(make_session, sr))
    gk._restore_json_backup(make_session(), document)
    with make_session() as s:
        assert set(json.loads(s.get(m.SystemSetting, TABLES_RECORD).value)) == {"prescription"}
    later = make_session()
    later.merge(m.Patient(id=3, name="renamed", patient_uid=U3, created_at=T0, updated_at=T0))
    # a new line merged (no id yet) is a new row, edited again like any other
    line = later.merge(m.Prescription(patient_id=3, patient_uid=U3, notes="new"))
    later.commit()
    line.notes = "new, corrected"
    later.commit()
    later.close()
    with make_session() as check:
        assert check.get(m.Patient, 3).name == "renamed"
        assert {r.notes for r in check.exec(select(m.Prescription))} == {"u-1's", "aspirin", "new, corrected"}


HOUR = 3600.0


def test_a_session_reads_the_databases_clock_only_where_this_process_knows_no_offset_to_it(
        gk, make_session, engine, chartroll, monkeypatch):
    """A busy desk opens many sessions: the offset to the database's clock is
    read once per engine, and again only once this process's clock was set
    anew, never as a statement of the session's; every stamp is the
    database's clock. (SQLite's own trace shows the reads of the DB-API
    connections; PostgreSQL is judged by the stamps alone.)"""
    from sqlalchemy import event

    from ..statements import sent_statements

    skew = {"by": 0.0}
    monkeypatch.setattr(gk, "_process_clock", lambda: time.time() + skew["by"])
    sqlite = engine.dialect.name == "sqlite"
    reads = []

    # a recorder of its own, beside sent_statements: the save check reads the
    # clock by the connection's DB-API cursor, which SQLAlchemy's events never
    # see; only SQLite's own trace counts those reads
    def traced(dbapi_connection, record):
        dbapi_connection.set_trace_callback(lambda sql: reads.append(sql) if "julianday" in sql else None)

    if sqlite:
        engine.dispose()  # every connection from here on is traced
        event.listen(engine, "connect", traced)
    try:
        with sent_statements(engine) as statements:
            # (this process's clock off the database's, clock reads its session's stamp takes)
            for by, read in [(0.0, None), (0.0, 0), (0.0, 0), (HOUR, 1), (HOUR, 0), (-HOUR, 1), (0.0, 1), (0.0, 0)]:
                skew["by"] = by
                statements.clear()
                reads.clear()
                s = make_session()
                s.get(m.Patient, 1)
                stamp = s.info["restore.objects_held_since"]
                s.close()
                assert not [t for t in statements if "julianday" in t or "clock_timestamp" in t], by
                assert not sqlite or read is None or len(reads) == read, (by, reads)
                assert abs(stamp - time.time()) < 5.0, by
    finally:
        if sqlite:
            event.remove(engine, "connect", traced)


@pytest.mark.parametrize("here", [0.0, HOUR, -HOUR], ids=["saving clock right", "saving ahead", "saving behind"])
@pytest.mark.parametrize("restoring", [HOUR, -HOUR], ids=["restoring ahead", "restoring behind"])
def test_the_times_of_a_restore_and_of_an_opened_record_are_the_databases_clock(
        gk, sr, make_session, chartroll, monkeypatch, restoring, here):
    """This process's clock set off the database's, at the restore and while
    the records are opened and saved: only a record opened before the
    restore is refused, whichever clock runs ahead."""
    skew = {"by": here}
    monkeypatch.setattr(gk, "_process_clock", lambda: time.time() + skew["by"])
    document = giving_one_record_away(clinic(make_session, sr))
    # the stale records are of row 7, which changes hands (row 8 stays with
    # its person, and a record of it opened before the restore saves)
    doctor = make_session()
    opened = doctor.get(m.Prescription, 7)
    doctor.commit()
    form = make_session(expire_on_commit=False)
    kept = form.get(m.Prescription, 7)
    form.close()
    skew["by"] = restoring
    gk._restore_json_backup(make_session(), document)
    skew["by"] = here
    fresh = make_session()
    fresh.get(m.Prescription, 8).notes = "fresh"
    fresh.commit()
    fresh.close()
    later = make_session(expire_on_commit=False)
    loaded_after = later.get(m.Prescription, 7)
    later.close()
    opened.notes = "stale"
    with pytest.raises(ValueError, match="لم يُحفظ السجل"):
        doctor.commit()
    doctor.rollback()
    kept.notes = "stale form"
    loaded_after.notes = "form opened after"
    for record, refused in [(kept, True), (loaded_after, False)]:
        s = make_session()
        s.merge(record)
        if refused:
            with pytest.raises(ValueError, match="لم يُحفظ السجل"):
                s.commit()
            s.rollback()
        else:
            s.commit()
        s.close()
    with make_session() as check:
        assert {r.id: r.notes for r in check.exec(select(m.Prescription))} == {7: "form opened after", 8: "fresh"}
