"""An export is one moment of the clinic: a desk merge, a new chart or a new
prescription committed by another session while the export reads its tables
is wholly in the document or wholly out of it. A document read half before
and half after a merge carries the merged patient as active with its
prescriptions already moved, and restoring that clinic's own export puts the
survivor's prescriptions back on the archived duplicate."""

import re
import uuid
from datetime import datetime

import pytest
from sqlalchemy import event, text, update
from sqlmodel import Session

import app.models as m

from ..gatekit.people import export_of

T0 = datetime(2024, 3, 1, 9, 0)
U1, U2, U3, U4 = (str(uuid.UUID(int=n)) for n in (11, 12, 13, 14))


@pytest.fixture
def sr():
    import app.services.strongroom as module

    module._STORAGE_ROOT.mkdir(parents=True, exist_ok=True)
    return module


def merge_2_into_1(desk):
    source = desk.get(m.Patient, 2)
    source.master_status, source.merged_into_patient_uid, source.is_archived = "merged", U1, True
    desk.flush()  # the link first, as the desk merge writes it: the rows then move under the source's uid
    for model in (m.Prescription, m.Appointment):
        desk.execute(update(model).where(model.patient_id == 2).values(patient_id=1))
    desk.execute(update(m.PatientFamilyLink).where(m.PatientFamilyLink.left_patient_id == 2)
                 .values(left_patient_id=1))


def a_new_chart_with_a_prescription(desk):
    desk.add(m.Patient(id=4, name="d", patient_uid=U4, created_at=T0, updated_at=T0))
    desk.flush()
    desk.add(m.Prescription(id=2, patient_id=4, patient_uid=U4, notes="aspirin", created_at=T0))


def a_new_prescription_with_an_item(desk):
    desk.add(m.Prescription(id=3, patient_id=3, patient_uid=U3, notes="ibuprofen", created_at=T0))
    desk.flush()
    desk.add(m.PrescriptionItem(id=2, prescription_id=3, patient_uid=U3, drug_name="ibuprofen 400"))


FORMS = {"merge": merge_2_into_1, "new chart": a_new_chart_with_a_prescription,
         "new prescription": a_new_prescription_with_an_item}


CASES = [
    ("json", "prescription", "merge"),
    ("json", "prescription", "new chart"),
    ("json", "prescriptionitem", "new prescription"),
    ("total", "prescription", "merge"),
    ("total", "prescription", "new chart"),
    ("total", "prescriptionitem", "new prescription"),
    ("patients", "patientfamilylink", "merge"),
    ("prescriptions", "prescriptionitem", "new prescription"),
]


def saved_while_exporting(sr, session, engine, kind, read, form):
    session.add_all([m.Patient(id=n, name=f"p{n}", patient_uid=u, created_at=T0, updated_at=T0)
                     for n, u in ((1, U1), (2, U2), (3, U3))])
    session.flush()
    session.add(m.Prescription(id=1, patient_id=2, patient_uid=U2, notes="warfarin", created_at=T0))
    session.add(m.PatientFamilyLink(left_patient_id=2, right_patient_id=3, relation="sibling"))
    session.flush()
    session.add(m.PrescriptionItem(id=1, prescription_id=1, patient_uid=U2, drug_name="warfarin 5"))
    session.commit()
    before = export_of(sr, session, kind)["tables"]
    session.rollback()

    reading = re.compile(rf'\bFROM "?{read}"?(\s|$)')
    saved = []

    # not a recorder of what is sent (tests/statements.py is that): a listener that commits a desk's save at the
    # moment the export sends its read of `read`, so the save lands inside the export's own reads
    def save_meanwhile(conn, cursor, statement, parameters, context, executemany):
        if saved or not reading.search(statement):
            return
        saved.append(form)
        with Session(engine) as desk:
            if engine.dialect.name == "sqlite":  # a save waiting on the export's reads would wait for ever here
                desk.execute(text("PRAGMA busy_timeout = 50"))
            FORMS[form](desk)
            desk.commit()  # an export never makes a save wait, nor fail

    event.listen(engine, "before_cursor_execute", save_meanwhile)
    try:
        document = export_of(sr, session, kind)
    finally:
        event.remove(engine, "before_cursor_execute", save_meanwhile)
    session.rollback()
    assert saved, "the export never read " + read
    after = export_of(sr, session, kind)["tables"]
    session.rollback()
    assert after != before  # the save did commit meanwhile
    assert document["tables"] in (before, after)


@pytest.mark.parametrize("kind, read, form", CASES)
def test_a_save_committed_while_an_export_reads_is_wholly_in_or_out(sr, session, engine, kind, read, form):
    saved_while_exporting(sr, session, engine, kind, read, form)


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
@pytest.mark.parametrize("kind, read, form", CASES)
def test_on_a_file_in_wal_mode_a_save_committed_while_an_export_reads_is_wholly_in_or_out(sr, session, engine, kind,
                                                                                         read, form):
    with engine.connect() as connection:
        assert connection.exec_driver_sql("PRAGMA journal_mode = WAL").scalar() == "wal"
    saved_while_exporting(sr, session, engine, kind, read, form)


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
@pytest.mark.parametrize("kind", ["json", "total", "patients"])
def test_after_an_export_a_pooled_connection_writes_to_the_clinics_file(sr, db_url, kind):
    """The connection an export read through never serves a later session:
    a save made after the export lands in the file, seen by every reader."""
    import sqlite3

    from sqlalchemy.pool import QueuePool

    import app.db

    pooled = app.db.create_engine_for_url(db_url, poolclass=QueuePool, pool_size=1, max_overflow=1)
    try:
        with Session(pooled) as desk:
            export_of(sr, desk, kind)
            desk.rollback()
        with Session(pooled) as desk:
            desk.add(m.Patient(id=1, name="p1", patient_uid=U1, created_at=T0, updated_at=T0))
            desk.commit()
    finally:
        pooled.dispose()
    with sqlite3.connect(db_url.removeprefix("sqlite:///")) as reader:
        assert reader.execute("SELECT patient_uid FROM patient").fetchall() == [(U1,)]
