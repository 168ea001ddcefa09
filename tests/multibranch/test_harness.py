"""The two-server harness itself: separate files per server, and one carried event."""

from __future__ import annotations

import json
from datetime import datetime

from sqlmodel import select

from app.models import Appointment, ClinicalRecordReplica, Patient, SyncInbox, SyncOutbox


def test_each_server_has_its_own_role_and_epoch_identity(pair):
    import app.services.outpostdesk as od
    import app.services.switchyard as sy

    seen = {}
    for server in (pair.main, pair.branch):
        with server.context():
            state = od.role_state()
            seen[server.name] = (state["role"], state["branch_code"], sy.ensure_local_epoch_state()["node_instance_uid"])
            assert str(od._ROLE_FILE).startswith(str(server.storage))
    assert seen["main"][:2] == ("MAIN", "MAIN")
    assert seen["branch"][:2] == ("BRANCH", "BR1")
    assert seen["main"][2] != seen["branch"][2]


def test_an_appointment_carried_from_branch_to_main(pair):
    for server in (pair.main, pair.branch):
        with server.session() as s:
            s.add(Patient(name="Salma", patient_uid="P-1"))
            s.commit()
    with pair.branch.session() as s:
        patient = s.exec(select(Patient)).one()
        s.add(Appointment(patient_id=patient.id, start_at=datetime(2025, 3, 1, 9), status="Scheduled"))
        s.commit()
    [event] = pair.branch.rows(SyncOutbox)
    assert (event.entity, event.status, event.branch_code) == ("clinical_appointment", "pending", "BR1")

    [delivery] = pair.carry(pair.branch, pair.main)
    assert delivery.outcome == "applied", delivery
    [replica] = pair.main.rows(ClinicalRecordReplica)
    assert (replica.entity_type, replica.owner_branch_code, replica.patient_uid) == ("appointment", "BR1", "P-1")
    assert json.loads(replica.payload_json)["status"] == "Scheduled"
    [inbox] = pair.main.rows(SyncInbox)
    assert (inbox.event_uid, inbox.status) == (event.event_uid, "applied")
    # carried under quieted capture: main wrote no event of its own
    assert pair.main.rows(SyncOutbox) == []
