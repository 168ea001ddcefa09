"""A doctor's save racing the clinic's own restore, on PostgreSQL, where the
restore places a record on the chart it is filed on against what its uid
names now (A's prescription saved under B's patient uid while A's chart
carried it as its global uid, corrected since): the doctor's line saved
while the restore runs stays with its patient (the doctor's wait seen in
pg_locks), and the placed record comes back on A's chart."""

import pytest
from sqlmodel import Session, select

import app.models as m

from .people import export_of, restore_document
from .test_restore_identity import _doctor_commits_racing
from .test_restore_placed_rows_later_saves import UA, VB, _chart_saved_under_another_persons_uid

# the uid of the doctor's line on chart 1
LINES = {"under-as-uid": UA, "without-a-uid": None}


@pytest.mark.parametrize("when", ["before-the-lock", "while-the-restore-waits"])
@pytest.mark.parametrize("line", sorted(LINES))
@pytest.mark.parametrize("kind", ["json", "prescriptions"])
def test_a_doctors_line_racing_a_restore_that_places_a_record_by_its_filing_stays_with_its_patient(
        gk, sr, pg_engine, chartroll, main_server, kind, line, when):
    with Session(pg_engine) as setup:
        _chart_saved_under_another_persons_uid(setup)
        document = export_of(sr, setup, kind)

    doctor = Session(pg_engine)
    doctor.add(m.Prescription(patient_id=1, patient_uid=LINES[line], notes="saved during the restore"))
    doctor.flush()
    _doctor_commits_racing(pg_engine, "read-committed", doctor,
                           lambda restorer: (restore_document(gk, sr, restorer, kind, document), restorer.commit()),
                           at_the_lock=when == "before-the-lock")

    with Session(pg_engine) as check:
        holders = {p.id: p.patient_uid for p in check.exec(select(m.Patient))}
        rows = sorted(((holders[r.patient_id], r.patient_uid, r.notes) for r in check.exec(select(m.Prescription))), key=str)
    # a JSON restore replaces the lines stored before it holds its tables (it waits for the doctor's), the doctor's among them
    kept = [] if kind == "json" else [(UA, LINES[line], "saved during the restore")]
    assert rows == sorted([(UA, VB, "a's amoxicillin")] + kept, key=str)
