"""A record naming its chart by the chart's global uid (a chart registered
with a global uid other than its patient uid), which the save check lets in
as that chart's person: the clinic's own export of every kind brings it back
on that chart (an older export too: records edited since come back as
exported), the chart merged at the desk since or not."""

import pytest
from sqlmodel import select

import app.models as m

from .people import export_of, restore_document, restore_own_export
from .test_restore_merged_duplicates import KINDS, T0, U, V, _merge, _state

G = "3f0c1d2e-4b5a-4c6d-8e7f-90a1b2c3d4e5"  # chart 1's global uid


def _chart_known_by_its_global_uid(session, named):
    session.add_all([m.Patient(id=1, name="a", patient_uid=U, global_uid=G, created_at=T0, updated_at=T0),
                     m.Patient(id=2, name="v", patient_uid=V, created_at=T0, updated_at=T0)])
    session.flush()
    session.add_all([m.Prescription(id=1, patient_id=1, patient_uid=named, notes="warfarin"),
                     m.Invoice(id=1, patient_id=1, patient_uid=named, notes="crown", created_at=T0),
                     m.Appointment(id=1, patient_id=1, patient_uid=named, notes="visit", start_at=T0, created_at=T0),
                     m.Prescription(id=2, patient_id=2, patient_uid=V, notes="v's")])
    session.flush()
    session.add(m.Payment(id=1, invoice_id=1, patient_id=1, patient_uid=named, amount=5.0, note="cash",
                          created_at=T0))
    session.commit()


# how the records name chart 1, and what the desk did since
FORMS = {
    "patient-uid": (U, None),
    "global-uid": (G, None),
    "global-uid-in-capitals": (G.upper(), None),
    "global-uid-then-the-chart-merged-into-another-person": (G, (1, 2)),
    "global-uid-then-another-person-merged-into-the-chart": (G, (2, 1)),
}


def _restore(gk, sr, session, kind, payload):
    restore_document(gk, sr, session, kind, payload)
    session.commit()


def _edited(session):
    # every record's note written again after the export
    for model, column in ((m.Prescription, "notes"), (m.Invoice, "notes"), (m.Appointment, "notes"),
                          (m.Payment, "note")):
        for row in session.exec(select(model)):
            setattr(row, column, getattr(row, column) + " (edited)")
    session.commit()


@pytest.mark.parametrize("kind", KINDS + ["payments"])
@pytest.mark.parametrize("form", sorted(FORMS))
def test_the_clinics_own_export_brings_back_records_naming_their_chart_by_its_global_uid(
        gk, sr, session, chartroll, main_server, form, kind):
    named, merge = FORMS[form]
    _chart_known_by_its_global_uid(session, named)
    if merge:
        _merge(session, *merge)
    exported = _state(session)
    assert len(exported["rx"]) == 2 and exported["visits"] and exported["payments"]
    payload = export_of(sr, session, kind)

    restore_own_export(gk, sr, session, kind)  # the latest export changes nothing
    session.commit()
    assert _state(session) == exported
    _edited(session)  # an export older than an edit brings the records back as exported
    _restore(gk, sr, session, kind, payload)

    after = _state(session)
    for table in ("rx", "invoices", "visits", "payments"):
        if kind in ("json", "total") or table == {"prescriptions": "rx", "invoices": "invoices",
                                                   "appointments": "visits", "payments": "payments"}.get(kind):
            assert after[table] == exported[table], table
    assert after["charts"] == exported["charts"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_record_under_the_global_uid_stays_on_its_chart_beside_a_branch_chart_of_that_uid(
        gk, sr, session, chartroll, main_server, kind):
    _chart_known_by_its_global_uid(session, U)
    branch = [{"id": 7, "name": "a", "patient_uid": G, "global_uid": G, "created_at": "2024-03-01T09:00:00"}]
    sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": branch}}, "patients")
    session.commit()
    session.add(m.Prescription(id=9, patient_id=1, patient_uid=G, notes="ibuprofen"))
    session.commit()
    before = _state(session)

    restore_own_export(gk, sr, session, kind)
    session.commit()

    assert _state(session) == before
