"""Every restore joins a row to the person its patient_uid names: after a JSON
or a partial restore each row names the person it named in its source, or it
is gone and counted in the warnings; no stored person's rows change unless the
document holds that person; no freed id comes back."""

import random
import re
import threading
from datetime import datetime

import pytest
from fastapi import HTTPException
from sqlalchemy import event, text
from sqlmodel import Session, select

import app.models as m

from ..lockwaits import Worker, wait_for_waiter
from ..olderschema import drop_autoincrement
from .people import restore_own_export

T0 = datetime(2024, 3, 1, 9, 0)
LEFT_JSON = "لم تُسترجع سجلات لا يثبت صاحبها بين مرضى الملف: "
LEFT_PARTIAL = "لم تُسترجع سجلات لا يثبت صاحبها أو تخص مريضًا آخر في هذا الخادم: "


def patient(pid, uid, name=None):
    return m.Patient(id=pid, name=name or f"p{pid}", patient_uid=uid, created_at=T0, updated_at=T0)


def counted(warnings, prefix):
    """table key -> count of the warnings naming left-out rows."""
    out = {}
    for w in warnings:
        if w.startswith(prefix):
            key, count = w[len(prefix):].rsplit(" ", 1)
            out[key] = int(count)
    return out


def document_patient(document, pid):
    """The document's row of patient `pid`: an export lists its rows in the
    order the database returns them, which on PostgreSQL is not the ids'."""
    return next(p for p in document["tables"]["patients"] if p["id"] == pid)


def uids(session):
    session.expire_all()
    return {p.id: p.patient_uid for p in session.exec(select(m.Patient))}


# ---- scenarios


def test_json_rows_of_patients_the_document_lacks_are_left_out_and_named(gk, sr, session, chartroll):
    session.add_all([patient(1, "u-1"), patient(2, "u-2")])
    session.commit()
    document = sr.build_json_backup_payload(session)
    t = document["tables"]
    t["patients"] = [p for p in t["patients"] if p["id"] == 1]
    t["prescriptions"] = [{"id": 1, "patient_id": 1, "notes": "ok"}, {"id": 2, "patient_id": 2, "notes": "warfarin"}]
    t["prescription_items"] = [{"id": 1, "prescription_id": 2, "drug_name": "Warfarin"}]
    t["patient_family_links"] = [{"id": 1, "left_patient_id": 1, "right_patient_id": 2, "relation": "parent"}]
    t["whatsapp_message_logs"] = [{"id": 1, "patient_id": 2, "preview_text": "your INR"}]
    t["invoices"] = [{"id": 1, "patient_id": 2, "total": 5.0, "created_at": "2024-03-01T09:00:00"}]
    t["invoice_items"] = [{"id": 1, "invoice_id": 1, "amount": 5.0}]

    result = gk._restore_json_backup(session, document)  # never a raw key error, on either database

    assert counted(result["warnings"], LEFT_JSON) == {
        "prescriptions": 1, "prescription_items": 1, "patient_family_links": 1, "whatsapp_message_logs": 1,
        "invoices": 1, "invoice_items": 1}
    newcomer = patient(None, "u-new")
    session.add(newcomer)
    session.commit()
    assert newcomer.id == 3
    for model in (m.Prescription, m.PrescriptionItem, m.PatientFamilyLink, m.WhatsAppMessageLog, m.Invoice,
                  m.InvoiceItem):
        rows = session.exec(select(model)).all()
        assert all(getattr(r, "patient_id", 1) == 1 for r in rows) and len(rows) == (model is m.Prescription)


def test_json_export_of_patients_without_uids_keeps_their_records(gk, sr, session, chartroll):
    session.add_all([patient(1, "u-1"), patient(2, "u-2")])
    session.flush()
    session.add_all([m.Prescription(id=1, patient_id=1, notes="warfarin"),
                     m.PatientFamilyLink(id=1, left_patient_id=1, right_patient_id=2, relation="parent")])
    session.commit()
    document = sr.build_json_backup_payload(session)
    for key in ("prescriptions", "prescription_items", "patient_family_links"):
        document["tables"].pop(key)  # an older export: neither these tables nor uids
    for row in document["tables"]["patients"]:
        row.pop("patient_uid")

    result = gk._restore_json_backup(session, document)

    assert result["patient_rows_removed"] == {} and result["warnings"] == []
    assert uids(session) == {1: "u-1", 2: "u-2"}
    assert [(r.patient_id, r.notes) for r in session.exec(select(m.Prescription))] == [(1, "warfarin")]
    assert len(session.exec(select(m.PatientFamilyLink)).all()) == 1


def test_json_records_follow_their_patient_to_the_id_the_document_gives_them(gk, sr, session, chartroll):
    session.add_all([patient(1, "u-1"), patient(2, "u-2")])
    session.flush()
    session.add_all([m.Prescription(id=1, patient_id=1, notes="warfarin"),
                     m.PrescriptionItem(id=1, prescription_id=1, drug_name="Warfarin"),
                     m.PatientFamilyLink(id=1, left_patient_id=1, right_patient_id=2, relation="parent"),
                     m.WhatsAppMessageLog(id=1, patient_id=2, preview_text="u-2's message")])
    session.commit()
    document = sr.build_json_backup_payload(session)
    for key in ("prescriptions", "prescription_items", "patient_family_links", "whatsapp_message_logs"):
        document["tables"].pop(key)
    # the document knows u-1 under 7 and gives 1 to someone else; u-2 is gone
    document["tables"]["patients"] = [{"id": 7, "name": "p1", "patient_uid": "u-1", "created_at": "2024-03-01T09:00:00"},
                                      {"id": 1, "name": "x", "patient_uid": "u-x", "created_at": "2024-03-01T09:00:00"}]

    result = gk._restore_json_backup(session, document)

    assert uids(session) == {1: "u-x", 7: "u-1"}
    assert [(r.patient_id, r.notes) for r in session.exec(select(m.Prescription))] == [(7, "warfarin")]
    assert [i.drug_name for i in session.exec(select(m.PrescriptionItem))] == ["Warfarin"]
    assert session.exec(select(m.PatientFamilyLink)).all() == []  # u-2 is not in the document
    assert session.exec(select(m.WhatsAppMessageLog)).all() == []
    assert result["patient_rows_removed"] == {"patientfamilylink": 1, "whatsappmessagelog": 1}


SECTIONS = [  # section, table key, model, marker field, the refusal of rows of patients not held here
    ("prescriptions", "prescriptions", m.Prescription, "notes", "استيراد الوصفات يتطلب وجود المرضى أولاً."),
    ("appointments", "appointments", m.Appointment, "notes", "استيراد المواعيد يتطلب استيراد المرضى أولاً."),
    ("invoices", "invoices", m.Invoice, "notes", "استيراد الفواتير يتطلب وجود المرضى أولاً."),
]


@pytest.mark.parametrize("section, key, model, marker, refusal", SECTIONS)
def test_a_section_of_another_server_keeps_this_servers_records(sr, session, chartroll, section, key, model, marker,
                                                                refusal):
    session.add_all([patient(1, "here-1"), patient(2, "here-2")])
    session.flush()
    session.add(model(id=1, patient_id=1, **{marker: "ours"}))
    session.commit()
    rows = [{"id": 1, "patient_id": 2, "patient_uid": "here-2", marker: "theirs"},  # our row 1 is here-1's
            {"id": 5, "patient_id": 9, "patient_uid": "here-2", marker: "here-2 elsewhere"},
            {"id": 6, "patient_id": 1, marker: "nobody knows"}]
    for row in rows:
        row.setdefault("created_at", "2024-03-01T09:00:00")

    result = sr.restore_partial_json_backup(session, {"section": section, "tables": {key: rows}}, section)

    session.expire_all()
    assert {r.id: (r.patient_id, getattr(r, marker)) for r in session.exec(select(model))} == {
        1: (1, "ours"), 5: (2, "here-2 elsewhere")}
    assert counted(result["normalized"], LEFT_PARTIAL) == {key: 2}
    assert result["restored"][key] == 1


@pytest.mark.parametrize("section, key, model, marker, refusal", SECTIONS)
def test_a_section_naming_a_patient_this_server_does_not_hold_is_refused(sr, session, chartroll, section, key, model,
                                                                         marker, refusal):
    session.add_all([patient(1, "here-1"), patient(2, "here-2")])
    session.flush()
    session.add(model(id=1, patient_id=1, **{marker: "ours"}))
    session.commit()
    rows = [{"id": 5, "patient_id": 2, "patient_uid": "here-2", marker: "here-2's"},
            # patient 1 here is someone else: the row needs its own patient restored first
            {"id": 7, "patient_id": 1, "patient_uid": "there-1", marker: "not stored here",
             "created_at": "2024-03-01T09:00:00"}]

    with pytest.raises(ValueError, match=f"^{refusal}$"):
        sr.restore_partial_json_backup(session, {"section": section, "tables": {key: rows}}, section)

    session.rollback()
    assert {r.id: getattr(r, marker) for r in session.exec(select(model))} == {1: "ours"}
    assert session.get(m.SystemSetting, "system.last_manual_restore_at") is None


def test_a_patient_stored_under_another_id_is_written_there(sr, session, chartroll):
    session.add_all([patient(1, "here-1"), patient(2, "here-2")])
    session.commit()
    doc = {"section": "patients", "tables": {
        "patients": [{"id": 7, "name": "renamed", "patient_uid": "here-2"}, {"id": 8, "name": "new", "patient_uid": "n"}],
        "patient_file_aliases": [{"id": 1, "patient_id": 7, "alias_file_no": 70},
                                 {"id": 2, "patient_id": 8, "alias_file_no": 80}]}}

    sr.restore_partial_json_backup(session, doc, "patients")

    assert uids(session) == {1: "here-1", 2: "here-2", 8: "n"}
    assert session.get(m.Patient, 2).name == "renamed"
    assert {a.alias_file_no: a.patient_id for a in session.exec(select(m.PatientFileAlias))} == {70: 2, 80: 8}


@pytest.mark.parametrize("order", ["without-an-id-first", "numbered-first"])
def test_json_patient_without_an_id_whose_uid_sits_at_an_id_the_document_gives_another(gk, sr, session, chartroll,
                                                                                       order):
    """A document patient without an id names the uid of our first patient,
    and the document gives that id to another person: neither lands on the other's
    id, whichever comes first; the one without an id gets a new one."""
    ours = [m.Patient(name=f"p{n}", patient_uid=f"here-{n}", created_at=T0, updated_at=T0) for n in (1, 2)]
    session.add_all(ours)
    session.commit()
    first = ours[0].id
    document = sr.build_json_backup_payload(session)
    rows = {p["patient_uid"]: p for p in document["tables"]["patients"]}
    bare = dict(rows["here-1"], name="came without an id")
    bare.pop("id")
    other = dict(rows["here-2"], id=first, patient_uid="there-1", name="another person")
    document["tables"]["patients"] = [bare, other] if order == "without-an-id-first" else [other, bare]

    gk._restore_json_backup(session, document)

    held = {uid: (pid, session.get(m.Patient, pid).name) for pid, uid in uids(session).items()}
    assert held["there-1"] == (first, "another person")
    assert held["here-1"][1] == "came without an id" and held["here-1"][0] != first


def test_a_total_archive_keeps_its_patient_ids_and_files_rows_by_uid(sr, session, chartroll):
    session.add(patient(1, "here-1"))
    session.commit()
    tables = {"patients": [{"id": 4, "name": "a", "patient_uid": "a"}, {"id": 5, "name": "b", "patient_uid": "b"}],
              "prescriptions": [{"id": 1, "patient_id": 4, "patient_uid": "a", "notes": "a's"},
                                {"id": 2, "patient_id": 4, "patient_uid": "b", "notes": "b's, filed on a"},
                                {"id": 3, "patient_id": 4, "patient_uid": "c", "notes": "of no one in the archive"}]}

    result = sr.restore_total_backup_payload(session, {"tables": tables}, None, commit=False)

    # the archive's ids stay (its files are filed under them); rows follow their uid among its patients, and a
    # uid naming no chart (a merged duplicate deleted since, a global uid rewritten) names no one: the row
    # stays on the chart the archive files it on
    assert uids(session) == {4: "a", 5: "b"}
    assert {r.notes: r.patient_id for r in session.exec(select(m.Prescription))} == {
        "a's": 4, "b's, filed on a": 5, "of no one in the archive": 4}
    assert counted(result["normalized"], LEFT_JSON) == {}
    session.rollback()

    # rows of a patient the archive lacks: the restore is refused, in Arabic, nothing changed
    tables["patient_family_links"] = [{"id": 1, "left_patient_id": 4, "right_patient_id": 9}]
    with pytest.raises(ValueError, match="^بعض روابط الملفات العائلية مرتبطة بمرضى غير موجودين داخل الملف.$"):
        sr.restore_total_backup_payload(session, {"tables": tables}, None, commit=False)
    assert uids(session) == {1: "here-1"}


# ---- uids as another writer gives them, one person twice, a row against its parent


def _records_of_u1(session, stored_uid="u-1"):
    """Patient 1 (stored_uid) with a prescription, its item and a family link to patient 2."""
    session.add_all([patient(1, stored_uid), patient(2, "u-2")])
    session.flush()
    session.add_all([m.Prescription(id=1, patient_id=1, notes="warfarin"),
                     m.PrescriptionItem(id=1, prescription_id=1, drug_name="Warfarin"),
                     m.PatientFamilyLink(id=1, left_patient_id=1, right_patient_id=2, relation="sibling")])
    session.commit()


@pytest.mark.parametrize("stored_uid, written, kept", [
    ("u-1", " u-1 ", "u-1"),
    ("u-1", "u-1\t", "u-1"),
    ("", None, None),
    ("  ", "", None),
], ids=["padded", "trailing-tab", "empty-stored-none-written", "blank-stored-empty-written"])
def test_json_restore_reads_uids_stripped(gk, sr, session, chartroll, stored_uid, written, kept):
    """The same person written another way keeps the records the document
    does not carry; the uid is stored as it is compared."""
    _records_of_u1(session, stored_uid)
    document = sr.build_json_backup_payload(session)
    for key in ("prescriptions", "prescription_items", "patient_family_links"):
        document["tables"].pop(key)
    document_patient(document, 1)["patient_uid"] = written

    result = gk._restore_json_backup(session, document)

    assert result["patient_rows_removed"] == {} and result["warnings"] == []
    assert uids(session)[1] == kept
    assert [(r.patient_id, r.notes) for r in session.exec(select(m.Prescription))] == [(1, "warfarin")]
    assert len(session.exec(select(m.PrescriptionItem)).all()) == 1
    assert len(session.exec(select(m.PatientFamilyLink)).all()) == 1


TWICE = {  # document patients naming one person twice, and the rows of the second
    "explicit": [{"id": 1, "name": "a", "patient_uid": "u-1"}, {"id": 3, "name": "b", "patient_uid": " u-1"}],
    "respelt-uuid": [{"id": 1, "name": "a", "patient_uid": "0f8fad5b-d9cb-469f-a165-70867728950e"},
                     {"id": 3, "name": "b", "patient_uid": "{0F8FAD5B-D9CB-469F-A165-70867728950E}"}],
    "inherited-then-named": [{"id": 1, "name": "a", "patient_uid": ""}, {"id": 3, "name": "b", "patient_uid": "u-1"}],
}


def _restore(gk, sr, session, kind, tables):
    """The warnings of a JSON, partial "patients" or total restore of `tables`."""
    if kind == "json":
        return gk._restore_json_backup(session, {"tables": tables})["warnings"]
    if kind == "partial":
        return sr.restore_partial_json_backup(session, {"section": "patients", "tables": tables},
                                              "patients")["normalized"]
    return sr.restore_total_backup_payload(session, {"tables": tables})["normalized"]


@pytest.mark.parametrize("shape", ["explicit", "respelt-uuid"])
@pytest.mark.parametrize("kind", ["json", "partial", "total"])
def test_one_person_on_two_charts_refuses_the_restore_before_anything_changes(gk, sr, session, chartroll, kind,
                                                                              shape):
    from fastapi import HTTPException

    _records_of_u1(session)
    before = uids(session)
    patients = [dict(p, created_at="2024-03-01T09:00:00") for p in TWICE[shape]]
    tables = {"patients": patients, "patient_file_aliases": [{"id": 2, "patient_id": 3, "alias_file_no": 30}]}

    with pytest.raises((ValueError, HTTPException)) as refused:
        _restore(gk, sr, session, kind, tables)

    message = str(refused.value.detail if isinstance(refused.value, HTTPException) else refused.value)
    assert "ادمج الملفين" in message and "(1 و3)" in message, message
    session.rollback()
    assert uids(session) == before
    assert [(r.patient_id, r.notes) for r in session.exec(select(m.Prescription))] == [(1, "warfarin")]
    assert session.exec(select(m.PatientFileAlias)).all() == []


@pytest.mark.parametrize("kind", ["json", "partial", "total"])
def test_a_chart_without_uid_beside_the_one_naming_its_person(gk, sr, session, chartroll, kind):
    _records_of_u1(session)
    patients = [dict(p, created_at="2024-03-01T09:00:00") for p in TWICE["inherited-then-named"]]
    aliases = [{"id": 1, "patient_id": 1, "alias_file_no": 10}, {"id": 2, "patient_id": 3, "alias_file_no": 30}]

    warnings = _restore(gk, sr, session, kind, {"patients": patients, "patient_file_aliases": aliases})

    people = uids(session)
    assert list(people.values()).count("u-1") == 1, people
    aliases_now = {a.alias_file_no: people[a.patient_id] for a in session.exec(select(m.PatientFileAlias))}
    if kind == "partial":
        # upserting, the patient without a uid under u-1's id is not u-1: it is left out
        assert people == {1: "u-1", 2: "u-2"} and aliases_now == {30: "u-1"}
        assert counted(warnings, LEFT_PARTIAL) == {"patient_file_aliases": 1}
    else:
        # replacing, u-1 is the patient naming it; the one without a uid is nobody known
        assert people[3] == "u-1" and people.get(1) != "u-1"
        assert aliases_now[30] == "u-1" and aliases_now.get(10) != "u-1"
    if kind == "json":
        # u-1's records the document does not carry follow u-1, wherever it is written
        assert {people[r.patient_id] for r in session.exec(select(m.Prescription))} == {"u-1"}


@pytest.mark.parametrize("section, rows, kept", [
    ("payments", [{"id": 4, "invoice_id": 1, "patient_id": 1, "amount": 5.0}], []),
    ("payments", [{"id": 4, "invoice_id": 1, "patient_id": 2, "amount": 5.0}], [(4, 2)]),
    ("payments", [{"id": 4, "invoice_id": 1, "patient_id": 9, "amount": 5.0}], []),
    ("expenses", [{"id": 4, "category": "lab", "amount": 1.0, "related_patient_id": 1,
                   "related_treatment_plan_item_id": 1}], []),
    ("expenses", [{"id": 4, "category": "lab", "amount": 1.0, "related_patient_id": 2,
                   "related_treatment_plan_item_id": 1}], [(4, 2)]),
], ids=["payment-of-another-patient", "payment-of-the-same", "payment-of-no-one-here",
        "expense-of-another-patient", "expense-of-the-same"])
def test_a_row_naming_another_patient_than_its_parent_is_left_out(sr, session, chartroll, section, rows, kept):
    """A section of rows without their patients: a row joined to a stored
    parent keeps its place only when it names the parent's patient too."""
    session.add_all([patient(1, "u-1"), patient(2, "u-2")])
    session.flush()
    session.add_all([m.Invoice(id=1, patient_id=2, total=10.0, created_at=T0),
                     m.TreatmentPlanItem(id=1, patient_id=2, name="Crown", price=10.0, created_at=T0)])
    session.commit()
    for row in rows:
        row.update(created_at="2024-03-01T09:00:00", payment_date="2024-03-01") if section == "payments" else None

    result = sr.restore_partial_json_backup(session, {"section": section, "tables": {section: rows}}, section)

    session.expire_all()
    model, column = (m.Payment, "patient_id") if section == "payments" else (m.Expense, "related_patient_id")
    assert [(r.id, getattr(r, column)) for r in session.exec(select(model))] == kept
    assert counted(result["normalized"], LEFT_PARTIAL) == ({} if kept else {section: 1})


# ---- an SQLite file made by the previous schema


@pytest.mark.parametrize("kind", ["json", "partial"])
def test_an_sqlite_file_of_the_previous_schema_hands_out_no_freed_id(gk, sr, session, chartroll, kind):
    if session.get_bind().dialect.name != "sqlite":
        pytest.skip("AUTOINCREMENT is SQLite's")
    for table in ("patient", "prescription"):
        drop_autoincrement(session, table)
    session.add_all([patient(1, "u-1"), patient(2, "u-2")])
    session.commit()
    document = sr.build_json_backup_payload(session)
    session.add(patient(3, "u-3"))
    session.flush()
    session.add(m.Prescription(id=1, patient_id=3, notes="warfarin"))
    session.commit()

    if kind == "json":
        gk._restore_json_backup(session, document)
    else:
        sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": []}}, "patients")
        session.execute(text("DELETE FROM prescription"))  # the clinic removes the newest records
        session.execute(text("DELETE FROM patient WHERE id = 3"))
        session.commit()

    session.add(patient(None, "u-new"))
    session.flush()
    session.add(m.Prescription(patient_id=1, notes="new"))
    session.commit()
    assert session.execute(text("SELECT max(id) FROM patient")).scalar() == 4
    assert session.execute(text("SELECT id FROM prescription WHERE notes = 'new'")).scalar() == 2
    for table in ("patient", "prescription"):
        sql = session.execute(text("SELECT sql FROM sqlite_master WHERE name = :n"), {"n": table}).scalar()
        assert "AUTOINCREMENT" in sql
    assert session.execute(text("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'patient'"
                                " AND name LIKE 'ix_patient_patient_uid'")).scalar() == 1


@pytest.mark.parametrize("kind", ["json", "partial"])
def test_an_id_freed_before_the_rebuild_and_still_named_is_not_handed_out(gk, sr, session, chartroll, kind):
    """The old build freed patient 3 and reused nothing yet; a message log
    still names it. The rebuild starts the ids past every id still named."""
    if session.get_bind().dialect.name != "sqlite":
        pytest.skip("AUTOINCREMENT is SQLite's")
    drop_autoincrement(session, "patient")
    session.add_all([patient(1, "u-1"), patient(2, "u-2"), patient(3, "u-3")])
    session.commit()
    session.add(m.WhatsAppMessageLog(id=1, patient_id=3, preview_text="your biopsy result"))
    session.commit()
    document = sr.build_json_backup_payload(session)
    session.execute(text("PRAGMA foreign_keys = OFF"))
    session.execute(text("DELETE FROM patient WHERE id = 3"))  # the old build, before this round
    session.commit()

    if kind == "json":
        document["tables"]["patients"] = [p for p in document["tables"]["patients"] if p["id"] != 3]
        document["tables"].pop("whatsapp_message_logs")
        gk._restore_json_backup(session, document)
    else:
        sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": []}}, "patients")

    session.add(patient(None, "u-new"))
    session.commit()
    assert session.execute(text("SELECT id FROM patient WHERE patient_uid = 'u-new'")).scalar() == 4


# ---- two sessions: a doctor saving during a JSON restore


def _restorer(pg_engine, level):
    """A restore's session whose connection comes from the pool at `level`:
    a connection left at REPEATABLE READ keeps one snapshot per transaction."""
    return Session(pg_engine if level == "read-committed" else pg_engine.execution_options(isolation_level=level))


class _AtLock:
    """Runs `then` on the restore's own thread just before its LOCK TABLE is
    sent, and keeps the backend id of the connection it is sent on.

    A recorder of its own, beside sent_statements: the wait the test needs
    is the restore's own backend in pg_locks (another session's wait would
    let the doctor commit too early), and that backend is known only at the
    restore's LOCK TABLE, on its cursor's connection."""

    def __init__(self, engine, then=None):
        self.engine, self.then, self.pid = engine, then, None
        self.sent = threading.Event()
        event.listen(engine, "before_cursor_execute", self)

    def __call__(self, conn, cursor, statement, parameters, context, executemany):
        if self.sent.is_set() or not statement.lstrip().upper().startswith("LOCK TABLE"):
            return
        self.pid = cursor.connection.get_backend_pid()
        if self.then is not None:
            self.then()
        self.sent.set()

    def remove(self):
        event.remove(self.engine, "before_cursor_execute", self)


def _doctor_commits_racing(pg_engine, level, doctor, restore, at_the_lock=False):
    """`restore(restorer)` run in a worker on its own session at `level`; the
    doctor's session commits just before the restore's LOCK TABLE
    (`at_the_lock`), else while the restore waits on it (its own backend seen
    waiting in pg_locks). The restore's outcome; both sessions closed."""
    restorer = _restorer(pg_engine, level)
    at_lock = _AtLock(pg_engine, doctor.commit if at_the_lock else None)
    try:
        worker = Worker(lambda: restore(restorer))
        worker.start()
        if not at_the_lock:
            assert at_lock.sent.wait(30), "the restore sent no LOCK TABLE"
            wait_for_waiter(pg_engine, pid=at_lock.pid)
            doctor.commit()
        return worker.outcome()
    finally:
        at_lock.remove()
        restorer.close()
        doctor.close()


@pytest.mark.parametrize("level", ["read-committed", "REPEATABLE READ"], ids=["pool-read-committed", "pool-left-repeatable-read"])
@pytest.mark.parametrize("when", ["before-the-lock", "while-the-restore-waits"])
@pytest.mark.parametrize("holds", [True, False], ids=["document-holds-the-patient", "id-given-to-another"])
@pytest.mark.parametrize("edited", [False, True], ids=["charts-as-registered", "chart-1-edited-since"])
def test_a_prescription_saved_during_a_json_restore_stays_with_its_patient(gk, sr, pg_engine, chartroll, holds, when,
                                                                            level, edited):
    """The doctor's save commits just before the restore locks its tables, or
    while the restore waits for it on that lock (seen in pg_locks as a wait
    of the restore's own backend): the restore judges it either way, also on
    a connection the pool hands out at a level keeping one snapshot per
    transaction (its first read, before the lock, would hide the save).
    The export lists the charts in no set order: an edit of chart 1 after
    registration stores it after chart 2 on PostgreSQL."""
    with Session(pg_engine) as setup:
        setup.add_all([patient(1, "u-1"), patient(2, "u-2")])
        setup.commit()
        if edited:
            setup.get(m.Patient, 1).phone = "0790000001"
            setup.commit()
        document = sr.build_json_backup_payload(setup)
    for key in ("prescriptions", "prescription_items"):
        document["tables"].pop(key)
    if not holds:  # the document knows id 1 as another person, and not u-1 at all
        document_patient(document, 1)["patient_uid"] = "u-9"

    doctor = Session(pg_engine)
    doctor.add(m.Prescription(patient_id=1, notes="saved during the restore"))
    doctor.flush()
    result = _doctor_commits_racing(pg_engine, level, doctor, lambda restorer: gk._restore_json_backup(restorer, document),
                                    at_the_lock=when == "before-the-lock")

    with Session(pg_engine) as check:
        people = uids(check)
        saved = check.exec(select(m.Prescription)).all()
    if holds:
        assert [(people[r.patient_id], r.notes) for r in saved] == [("u-1", "saved during the restore")]
    else:
        assert saved == [] and result["patient_rows_removed"] == {"prescription": 1}


@pytest.mark.parametrize("level", ["read-committed", "REPEATABLE READ"], ids=["pool-read-committed", "pool-left-repeatable-read"])
def test_a_prescription_saved_while_a_partial_restore_waits_keeps_its_id(gk, sr, pg_engine, chartroll, level):
    """The doctor's prescription takes id 1 while a partial "prescriptions"
    restore waits on its lock; the section gives id 1 to another patient's
    line: the doctor's line stays, the section's is left out and named."""
    with Session(pg_engine) as setup:
        setup.add_all([patient(1, "u-1"), patient(2, "u-2")])
        setup.commit()
    section = {"section": "prescriptions", "tables": {"prescriptions": [
        {"id": 1, "patient_id": 2, "patient_uid": "u-2", "notes": "from the section"}]}}

    doctor = Session(pg_engine)
    doctor.add(m.Prescription(id=1, patient_id=1, notes="saved during the restore"))
    doctor.flush()
    result = _doctor_commits_racing(pg_engine, level, doctor,
                                    lambda restorer: sr.restore_partial_json_backup(restorer, section, "prescriptions"))

    with Session(pg_engine) as check:
        people = uids(check)
        saved = check.exec(select(m.Prescription).order_by(m.Prescription.id)).all()
    assert [(r.id, people[r.patient_id], r.notes) for r in saved] == [(1, "u-1", "saved during the restore")]
    assert counted(result["normalized"], LEFT_PARTIAL) == {"prescriptions": 1}


ONE_SNAPSHOT = "جلسة قاعدة البيانات مفتوحة بعزل يثبّت لقطة واحدة للمعاملة كلها"


@pytest.mark.parametrize("kind", ["json", "partial"])
def test_a_restore_in_a_transaction_already_keeping_one_snapshot_is_refused_before_anything_changes(
        gk, sr, pg_engine, chartroll, kind):
    """A session whose transaction already read at REPEATABLE READ would judge
    the rows as they were before the lock: the restore is refused, naming why."""
    with Session(pg_engine) as setup:
        setup.add_all([patient(1, "u-1"), patient(2, "u-2")])
        setup.flush()
        setup.add(m.Prescription(id=1, patient_id=1, notes="kept"))
        setup.commit()
        document = sr.build_json_backup_payload(setup)
    document_patient(document, 1)["patient_uid"] = "u-9"
    document["tables"]["prescriptions"] = []

    restorer = _restorer(pg_engine, "REPEATABLE READ")
    try:
        restorer.execute(text("SELECT count(*) FROM patient")).scalar()  # its snapshot is taken
        if kind == "json":
            with pytest.raises(HTTPException) as refused:
                gk._restore_json_backup(restorer, document)
            assert refused.value.status_code == 400 and ONE_SNAPSHOT in refused.value.detail
        else:
            partial = {"section": "patients", "tables": {"patients": document["tables"]["patients"]}}
            with pytest.raises(ValueError, match=ONE_SNAPSHOT):
                sr.restore_partial_json_backup(restorer, partial, "patients")
    finally:
        restorer.close()

    with Session(pg_engine) as check:
        assert uids(check) == {1: "u-1", 2: "u-2"}
        assert [(r.patient_id, r.notes) for r in check.exec(select(m.Prescription)).all()] == [(1, "kept")]


# ---- property: generated pairs of clinics, every restore kind


POOL = [f"uid-{i}" for i in range(12)]
TABLES = {  # table key -> (model, marker field)
    "prescriptions": (m.Prescription, "notes"),
    "appointments": (m.Appointment, "notes"),
    "invoices": (m.Invoice, "notes"),
}
KINDS = ["json", "patients", "prescriptions", "appointments", "invoices"]


def _clinic(rng, first_id):
    ids = list(range(first_id, first_id + rng.randint(2, 5)))
    people = rng.sample(POOL, len(ids))  # one person once per clinic; some without uid
    return {i: (u if rng.random() < 0.75 else None) for i, u in zip(ids, people)}


def _written_forms(rng, people):
    """The uids of a document as another writer may give them: padded, an
    empty text for none, and now and then one person under two ids."""
    out = {}
    for i, u in people.items():
        if u is None:
            out[i] = rng.choice([None, "", "  "])
        else:
            out[i] = rng.choice([u, u, f" {u}", f"{u}\t"])
    if len(out) > 1 and rng.random() < 0.4:
        first, second = rng.sample(sorted(out), 2)
        if people[first]:
            out[second] = f" {people[first]} "
    return out


def _uid(value):
    return (value or "").strip() or None


def _records(rng, people, tag, ids):
    out = {}
    for key in TABLES:
        rows = []
        for _ in range(rng.randint(0, 4)):
            pid = rng.choice(list(people))
            row = {"id": next(ids), "patient_id": pid, TABLES[key][1]: f"{tag}-{key}-{len(rows)}"}
            if rng.random() < 0.7:
                row["patient_uid"] = people[pid]
            if rng.random() < 0.1:  # a row of a patient its clinic does not hold
                row["patient_id"] = 99
            rows.append(row)
        out[key] = rows
    return out


def _person_now(session, model):
    session.expire_all()
    people = {p.id: p.patient_uid for p in session.exec(select(m.Patient))}
    marker = TABLES[next(k for k, v in TABLES.items() if v[0] is model)][1]
    return {getattr(r, marker): people.get(r.patient_id, "gone") for r in session.exec(select(model))}


@pytest.mark.parametrize("seed", range(16))
def test_every_row_names_its_source_person_or_is_counted(gk, sr, session, chartroll, seed):
    rng = random.Random(seed)
    kind = KINDS[seed % len(KINDS)] if seed < len(KINDS) else rng.choice(KINDS)
    ids = iter(range(1, 10_000))
    here = _clinic(rng, 1)
    # another server: its ids overlap ours; some of its people are ours, some not, some without uid
    there = _clinic(rng, rng.randint(1, 3))
    session.add_all([patient(i, u) for i, u in here.items()])
    session.flush()
    stored = _records(rng, here, "here", ids)
    for key, rows in stored.items():
        session.add_all([TABLES[key][0](**{k: v for k, v in r.items() if k != "patient_id" or v in here},
                                        created_at=T0) for r in rows])
    session.commit()
    before = {key: _person_now(session, TABLES[key][0]) for key in TABLES}
    top = max(here)
    doc_rows = _records(rng, there, "there", iter(range(rng.choice([1, 5000]), 10_000)))
    for rows in doc_rows.values():
        for r in rows:
            r["created_at"] = "2024-03-01T09:00:00"
    written = _written_forms(rng, there)
    patients = [{"id": i, "name": f"d{i}", "patient_uid": u, "created_at": "2024-03-01T09:00:00"}
                for i, u in written.items()]
    # the person of each document patient as written: a uid once, the first
    # patient naming it; a second one naming it is nobody the restore keeps
    named = {_uid(u) for u in written.values()} - {None}
    there, seen = {}, set()
    for i, u in written.items():
        u = _uid(u)
        there[i] = "repeated" if u is not None and u in seen else u
        seen.add(u)
    # refused whole: one person on two of the document's charts, or a
    # section's row of a person this server does not hold (by its uid, or
    # without one by a patient id this server does not hold)
    doc_uids = [_uid(u) for u in written.values() if _uid(u)]
    twice = kind in ("json", "patients") and len(doc_uids) != len(set(doc_uids))
    held_here = {u for u in here.values() if u}
    unheld = kind not in ("json", "patients") and any(
        (_uid(r.get("patient_uid")) and _uid(r.get("patient_uid")) not in held_here)
        or (not _uid(r.get("patient_uid")) and r["patient_id"] not in here) for r in doc_rows[kind])
    from fastapi import HTTPException
    try:
        if kind == "json":
            tables = {"patients": patients} | doc_rows
            result = gk._restore_json_backup(session, {"tables": tables})
            counts = counted(result["warnings"], LEFT_JSON)
        else:
            tables = {"patients": patients} if kind == "patients" else {kind: doc_rows[kind]}
            result = sr.restore_partial_json_backup(session, {"section": kind, "tables": tables}, kind)
            counts = counted(result["normalized"], LEFT_PARTIAL)
    except (ValueError, HTTPException) as refused:
        message = str(getattr(refused, "detail", refused))
        assert (twice and "ادمج الملفين" in message) or (unheld and "المرضى أولاً" in message), message
        session.rollback()
        assert uids(session) == here
        assert {key: _person_now(session, TABLES[key][0]) for key in TABLES} == before
        return
    assert not twice and not unheld
    after_people = uids(session)

    # the person each document row names in its source: its own uid, else its
    # patient's, where a patient without a uid is the stored one under its id
    carries_patients = kind in ("json", "patients")

    def source_person(row):
        if _uid(row.get("patient_uid")):
            return _uid(row["patient_uid"])
        if not carries_patients or row["patient_id"] not in there:
            return "unknown"
        inherited = here.get(row["patient_id"])  # a stored person no document patient names
        return there[row["patient_id"]] or (inherited if inherited not in named else None) or "unknown"

    held = [u for u in after_people.values() if u]
    assert len(held) == len(set(held)), after_people  # one person, one patient row
    if kind == "patients":
        doc_people = {u for u in there.values() if u} | {
            u for i, u in here.items() if i in there and not there[i] and u}
    else:
        doc_people = {r.get("patient_uid") for r in doc_rows.get(kind, [])}
    for key, (model, _) in TABLES.items():
        now = _person_now(session, model)
        written = doc_rows[key] if kind in ("json", key) else []
        missing = 0
        for row in written:
            marker = row[TABLES[key][1]]
            if marker not in now:
                missing += 1
                continue
            person = source_person(row)
            if person != "unknown":
                assert now[marker] == person, (key, row)
            else:  # written on a document patient of no uid, the only person it can name
                assert kind == "json" and row["patient_id"] in there and now[marker] in (None, here.get(row["patient_id"]))
        assert counts.get(key, 0) == missing, (key, counts)
        if kind != "json":  # upserts: our rows keep their person, unless the document holds that person
            for marker, person in before[key].items():
                if person is None or person == "gone" or person in doc_people:
                    continue
                assert now.get(marker) == person, (key, marker)
    if kind != "json":
        for i, u in here.items():
            assert u is None or after_people.get(i) == u or u in doc_people
    if carries_patients:  # no freed id comes back
        newcomer = patient(None, "uid-new")
        session.add(newcomer)
        session.commit()
        assert newcomer.id > max([top] + list(after_people))  # past every id held before or after


# ---- merges at the desk, uids spelt by another program, one uid on two people

U_SRC, U_TGT = "5d4e7b58-1b8a-4c3e-9a51-0a3c2f1e9b11", "8c2f6a1e-77b4-4d0a-b2c9-3e5f1a9d0c22"


def _merged_at_the_desk(session):
    """S (warfarin, an invoice) merged into T as the desk does it: rows moved
    by patient_id, their uids still naming S; then a line added on T."""
    session.add_all([patient(1, U_SRC, "S"), patient(2, U_TGT, "T")])
    session.flush()
    session.add_all([m.Prescription(id=1, patient_id=1, patient_uid=U_SRC, notes="warfarin"),
                     m.PrescriptionItem(id=1, prescription_id=1, patient_uid=U_SRC, drug_name="Warfarin"),
                     m.Invoice(id=1, patient_id=1, patient_uid=U_SRC, notes="crown", created_at=T0),
                     m.InvoiceItem(id=1, invoice_id=1, patient_uid=U_SRC, description="crown"),
                     m.Appointment(id=1, patient_id=1, patient_uid=U_SRC, notes="visit", start_at=T0)])
    session.commit()
    for model in (m.Prescription, m.Invoice, m.Appointment):
        session.execute(text(f'UPDATE "{model.__table__.name}" SET patient_id = 2 WHERE patient_id = 1'))
    source = session.get(m.Patient, 1)
    source.master_status, source.merged_into_patient_uid, source.is_archived = "merged", U_TGT, True
    session.add(m.InvoiceItem(id=2, invoice_id=1, patient_uid=U_TGT, description="after the merge"))
    session.commit()


def _owners(session):
    session.expire_all()
    return {"rx": [(r.patient_id, r.notes) for r in session.exec(select(m.Prescription))],
            "items": sorted(i.drug_name for i in session.exec(select(m.PrescriptionItem))),
            "invoices": [(r.patient_id, r.notes) for r in session.exec(select(m.Invoice))],
            "lines": sorted(i.description for i in session.exec(select(m.InvoiceItem))),
            "visits": [(r.patient_id, r.notes) for r in session.exec(select(m.Appointment))],
            "people": uids(session)}


@pytest.mark.parametrize("kind", ["json", "total", "patients", "prescriptions", "invoices", "appointments"])
def test_a_merge_then_the_clinics_own_export_changes_nothing(gk, sr, session, chartroll, kind):
    _merged_at_the_desk(session)
    before = _owners(session)
    assert before["rx"] == [(2, "warfarin")] and len(before["lines"]) == 2

    restore_own_export(gk, sr, session, kind)

    assert _owners(session) == before


RESPELT = {"upper": str.upper, "braces": lambda u: "{" + u.upper() + "}", "urn": lambda u: "urn:uuid:" + u}


@pytest.mark.parametrize("how", sorted(RESPELT))
def test_an_older_export_spelling_uuids_otherwise_keeps_their_records(gk, sr, session, chartroll, how):
    session.add_all([patient(1, U_SRC), patient(2, U_TGT)])
    session.flush()
    session.add_all([m.Prescription(id=1, patient_id=1, patient_uid=U_SRC, notes="warfarin"),
                     m.PatientFamilyLink(id=1, left_patient_id=1, right_patient_id=2, relation="parent")])
    session.commit()
    document = sr.build_json_backup_payload(session)
    for key in ("prescriptions", "prescription_items", "patient_family_links"):
        document["tables"].pop(key)  # an older export: neither these tables
    for row in document["tables"]["patients"]:
        row["patient_uid"] = RESPELT[how](row["patient_uid"])  # and uids as another program spells them

    result = gk._restore_json_backup(session, document)

    assert result["patient_rows_removed"] == {} and result["warnings"] == []
    assert [(r.patient_id, r.notes) for r in session.exec(select(m.Prescription))] == [(1, "warfarin")]
    assert len(session.exec(select(m.PatientFamilyLink)).all()) == 1

    # a partial "patients" restore of the same person respelt makes no second chart
    doc = {"section": "patients", "tables": {"patients": [
        {"id": 9, "name": "again", "patient_uid": RESPELT[how](U_SRC), "created_at": "2024-03-01T09:00:00"}]}}
    sr.restore_partial_json_backup(session, doc, "patients")
    assert sorted(uids(session)) == [1, 2] and session.get(m.Patient, 1).name == "again"


SAME_UID_OTHER = "لم يُسترجع المريض لأن معرّفه الموحد يخص شخصًا آخر في هذا الخادم"


@pytest.mark.parametrize("child, other", [
    ({"global_file_no": 2700, "birth_date": "2019-05-01", "full_name": "Child"}, True),
    ({"global_file_no": None, "birth_date": "2019-05-01", "full_name": "Child"}, True),
    ({"global_file_no": None, "birth_date": "2019-05-01", "full_name": "Elder"}, False),  # a corrected birth date
    ({"global_file_no": 1500, "birth_date": "1950-02-03", "full_name": "Elder Renamed"}, False),
], ids=["other-number", "other-name-and-birth", "same-name", "same-number"])
def test_a_uid_held_here_by_someone_else_is_left_out_and_named(sr, session, chartroll, child, other):
    from datetime import date

    session.add(m.Patient(id=1, name="Elder", full_name="Elder", patient_uid="u-1", global_file_no=1500,
                          birth_date=date(1950, 2, 3), created_at=T0, updated_at=T0))
    session.flush()
    session.add(m.Prescription(id=1, patient_id=1, patient_uid="u-1", notes="warfarin"))
    session.commit()
    row = dict(child, id=1, name=child["full_name"], patient_uid="u-1", created_at="2024-03-01T09:00:00")

    result = sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": [row]}},
                                            "patients")

    session.expire_all()
    elder = session.get(m.Patient, 1)
    assert (elder.full_name == "Elder" and elder.birth_date == date(1950, 2, 3)) is other
    assert any(w.startswith(SAME_UID_OTHER) for w in result["normalized"]) is other
    assert [(r.patient_id, r.notes) for r in session.exec(select(m.Prescription))] == [(1, "warfarin")]


# ---- two sessions: a doctor saving while a partial restore runs


def _partial_doc():
    """A prescriptions section of u-2 under id 5, the id the doctor's save takes."""
    return {"section": "prescriptions", "tables": {"prescriptions": [
        {"id": 5, "patient_id": 2, "patient_uid": "u-2", "notes": "u-2's, restored",
         "created_at": "2024-03-01T09:00:00"}]}}


def test_a_save_under_way_when_a_partial_restore_starts_is_waited_for(sr, pg_engine, chartroll):
    with Session(pg_engine) as setup:
        setup.add_all([patient(1, "u-1"), patient(2, "u-2")])
        setup.commit()
    doctor = Session(pg_engine)
    doctor.add(m.Prescription(id=5, patient_id=1, patient_uid="u-1", notes="warfarin, saved meanwhile"))
    doctor.flush()
    restorer = Session(pg_engine)
    worker = Worker(lambda: sr.restore_partial_json_backup(restorer, _partial_doc(), "prescriptions"))
    worker.start()
    wait_for_waiter(pg_engine)  # the restore's table lock waits for the save
    doctor.commit()
    result = worker.outcome()
    restorer.close()
    doctor.close()

    with Session(pg_engine) as check:
        people = uids(check)
        saved = {r.id: (people[r.patient_id], r.notes) for r in check.exec(select(m.Prescription))}
    assert saved == {5: ("u-1", "warfarin, saved meanwhile")}
    assert counted(result["normalized"], LEFT_PARTIAL) == {"prescriptions": 1}


def test_a_save_started_during_a_partial_restore_waits_and_lands_past_it(sr, pg_engine, chartroll, monkeypatch):
    import app.services.switchyard as switchyard

    with Session(pg_engine) as setup:
        setup.add_all([patient(1, "u-1"), patient(2, "u-2")])
        setup.commit()
    doctor = Session(pg_engine)
    saving = []
    real_bump = switchyard.bump_restore_epoch

    def bump_while_a_doctor_saves(**kw):
        # the restore holds its locks: a doctor's save now waits for it
        saving.append(Worker(lambda: (doctor.add(m.Prescription(patient_id=1, patient_uid="u-1",
                                                                   notes="warfarin, saved during")),
                                      doctor.commit())))
        saving[0].start()
        wait_for_waiter(pg_engine)
        return real_bump(**kw)

    monkeypatch.setattr(switchyard, "bump_restore_epoch", bump_while_a_doctor_saves)
    restorer = Session(pg_engine)
    sr.restore_partial_json_backup(restorer, _partial_doc(), "prescriptions")
    restorer.close()
    saving[0].outcome()
    doctor.close()

    with Session(pg_engine) as check:
        people = uids(check)
        saved = {r.notes: (r.id, people[r.patient_id]) for r in check.exec(select(m.Prescription))}
    assert saved["u-2's, restored"] == (5, "u-2")
    assert saved["warfarin, saved during"][1] == "u-1" and saved["warfarin, saved during"][0] > 5
