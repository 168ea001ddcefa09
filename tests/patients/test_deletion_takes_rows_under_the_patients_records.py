"""A patient's permanent deletion takes the rows filed under the patient's
records (a treatment item's inventory usage): none is left naming a record
that is gone, so a backup taken afterwards restores whole, and another
patient's rows stay."""

from sqlmodel import select

import app.models as m

from .conftest import add


def test_usage_of_a_deleted_treatment_item_goes_with_it(session, storage_root):
    import app.services.chartdesk as cd
    import app.services.strongroom as sr

    doomed, kept = add(session, m.Patient, name="doomed"), add(session, m.Patient, name="kept")
    for patient in (doomed, kept):
        item = add(session, m.TreatmentPlanItem, patient_id=patient.id, name="crown")
        add(session, m.TreatmentInventoryConsumption, treatment_plan_item_id=item.id, branch_code=patient.name)
    session.commit()
    cd.hard_delete_patient(session, doomed.id)
    session.expire_all()
    items = set(session.exec(select(m.TreatmentPlanItem.id)).all())
    usage = session.exec(select(m.TreatmentInventoryConsumption)).all()
    assert [(u.branch_code, u.treatment_plan_item_id in items) for u in usage] == [("kept", True)]

    result = sr.restore_total_backup_payload(session, sr.build_total_backup_payload(session))
    assert not result.get("normalized")
    session.expire_all()
    assert [u.branch_code for u in session.exec(select(m.TreatmentInventoryConsumption))] == ["kept"]
