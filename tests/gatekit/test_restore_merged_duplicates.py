"""One person registered twice, the duplicate merged at the desk as the
restore's refusal asks: the clinic's next export comes back as it was."""

from datetime import datetime

import pytest
from sqlalchemy.exc import IntegrityError
from sqlmodel import select

import app.models as m
import app.services.chartroll as desk  # the real merge (the gatekit tests' `chartroll` is a stand-in)

from .people import restore_own_export

T0 = datetime(2024, 3, 1, 9, 0)
U = "5d4e7b58-1b8a-4c3e-9a51-0a3c2f1e9b11"
V = "8c2f6a1e-77b4-4d0a-b2c9-3e5f1a9d0c22"
# (source, target) of the desk merge: charts 1 and 3 are U registered twice, chart 2 is V
MERGES = {"second-into-first": (3, 1), "first-into-second": (1, 3), "second-into-another-person": (3, 2)}
KINDS = ["json", "total", "patients", "prescriptions", "invoices", "appointments"]


def _state(session):
    session.expire_all()
    charts = {p.id: (p.patient_uid, p.master_status, p.merged_into_patient_uid, bool(p.is_archived))
              for p in session.exec(select(m.Patient))}
    return {"charts": charts,
            "rx": sorted((r.id, r.patient_id, r.notes) for r in session.exec(select(m.Prescription))),
            "invoices": sorted((r.id, r.patient_id, r.notes) for r in session.exec(select(m.Invoice))),
            "payments": sorted((r.id, r.invoice_id, r.patient_id, r.note) for r in session.exec(select(m.Payment))),
            "visits": sorted((r.id, r.patient_id, r.notes) for r in session.exec(select(m.Appointment))),
            "family": sorted((r.left_patient_id, r.right_patient_id, r.relation)
                             for r in session.exec(select(m.PatientFamilyLink)))}


def _registered_twice(session):
    # charts 1 and 3 are U registered twice, chart 2 is V
    session.add_all([m.Patient(id=1, name="a", patient_uid=U, created_at=T0, updated_at=T0),
                     m.Patient(id=2, name="v", patient_uid=V, created_at=T0, updated_at=T0),
                     m.Patient(id=3, name="a again", patient_uid=U, created_at=T0, updated_at=T0)])
    session.flush()
    session.add_all([m.Prescription(id=1, patient_id=1, patient_uid=U, notes="warfarin"),
                     m.Prescription(id=2, patient_id=3, patient_uid=U, notes="amoxicillin"),
                     m.Invoice(id=1, patient_id=3, patient_uid=U, notes="crown", created_at=T0),
                     m.Prescription(id=3, patient_id=2, patient_uid=V, notes="v's")])
    session.commit()


def _merge(session, source, target):
    desk.merge_patients(session, source_patient_id=source, target_patient_id=target, actor_user_id=None,
                        reason="registered twice")
    session.commit()


@pytest.mark.parametrize("merge", sorted(MERGES))
@pytest.mark.parametrize("kind", KINDS)
def test_a_duplicate_chart_merged_at_the_desk_lets_the_clinics_own_export_come_back(
        gk, sr, session, chartroll, main_server, kind, merge):
    _registered_twice(session)
    session.add(m.Appointment(id=1, patient_id=3, patient_uid=U, notes="visit", start_at=T0))
    session.commit()
    source, target = MERGES[merge]
    _merge(session, source, target)
    before = _state(session)
    assert {r[1] for r in before["invoices"] + before["visits"]} == {target}

    restore_own_export(gk, sr, session, kind)
    session.commit()

    assert _state(session) == before


def with_payments_of_deleted_charts_on_their_invoices(state, kind):
    """`state` with each payment filed on a chart no longer held moved to its
    invoice's chart, where a restore of `kind` writes payments: a desk merge
    leaves a payment's own patient column as it was (the payment goes with
    its invoice), and a restore puts a payment of a merged duplicate deleted
    since back with its invoice."""
    if kind not in ("json", "total", "payments"):
        return state
    invoices = {i: p for i, p, _ in state["invoices"]}
    payments = sorted((i, inv, p if p in state["charts"] else invoices.get(inv, p), note)
                      for i, inv, p, note in state["payments"])
    return {**state, "payments": payments}


def deleted_once_emptied(session, source):
    """The desk deletes the merged chart `source`; a database holding its
    foreign keys refuses while a payment still names it (as PostgreSQL does),
    and the chart stays."""
    session.delete(session.get(m.Patient, source))
    try:
        session.commit()
    except IntegrityError:
        session.rollback()


@pytest.mark.parametrize("merge", sorted(MERGES))
@pytest.mark.parametrize("kind", KINDS + ["payments"])
def test_a_merged_duplicate_the_desk_deleted_once_emptied_loses_none_of_its_records(
        gk, sr, session, chartroll, main_server, kind, merge):
    # the duplicate's records sit on the survivor under a uid no chart holds any more
    _registered_twice(session)
    session.add(m.Appointment(id=1, patient_id=3, patient_uid=U, notes="visit", start_at=T0))
    session.add(m.Payment(id=1, invoice_id=1, patient_id=3, patient_uid=U, amount=5.0, note="cash", created_at=T0))
    session.commit()
    source, target = MERGES[merge]
    _merge(session, source, target)
    deleted_once_emptied(session, source)
    before = _state(session)

    restore_own_export(gk, sr, session, kind)
    session.commit()

    assert _state(session) == with_payments_of_deleted_charts_on_their_invoices(before, kind)


@pytest.mark.parametrize("merged_id, open_id", [(1, 3), (3, 1)], ids=["merged-chart-first", "open-chart-first"])
def test_another_servers_merged_duplicate_never_closes_this_servers_chart_of_the_person(
        sr, session, chartroll, merged_id, open_id):
    session.add_all([m.Patient(id=1, name="v", patient_uid=V, created_at=T0, updated_at=T0),
                     m.Patient(id=5, name="a", patient_uid=U, created_at=T0, updated_at=T0)])
    session.flush()
    session.add(m.Prescription(id=1, patient_id=5, patient_uid=U, notes="warfarin"))
    session.commit()
    charts = [{"id": merged_id, "name": "a again", "patient_uid": U, "master_status": "merged",
               "merged_into_patient_uid": U, "is_archived": True, "created_at": "2024-03-01T09:00:00"},
              {"id": open_id, "name": "a", "patient_uid": U, "created_at": "2024-03-01T09:00:00"}]

    sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": charts}}, "patients")
    session.commit()

    after = _state(session)
    assert after["rx"] == [(1, 5, "warfarin")]
    assert after["charts"][5] == (U, None, None, False)  # still the person's open chart
    assert after["charts"][1] == (V, None, None, False)


W = "0b7e4a2c-5d61-4f38-9c0e-7a2d3b4c5e6f"


@pytest.mark.parametrize("kind", ["json", "total", "payments", "invoices"])
def test_a_payment_left_on_a_deleted_duplicate_whose_id_another_person_took_stays_with_its_invoices_person(
        gk, sr, session, chartroll, main_server, kind):
    # the desk merges chart 3 into chart 1 and deletes it once emptied, its
    # payment left filed on id 3; W's chart then comes in at the free id 3 (a
    # host program registering at a chosen id, an earlier release's
    # "patients" section)
    _registered_twice(session)
    session.add(m.Payment(id=1, invoice_id=1, patient_id=3, patient_uid=U, amount=5.0, note="cash", created_at=T0))
    session.commit()
    _merge(session, 3, 1)
    deleted_once_emptied(session, 3)
    if session.get(m.Patient, 3) is None:
        session.add(m.Patient(id=3, name="w", patient_uid=W, created_at=T0, updated_at=T0))
        session.commit()
    before = _state(session)

    restore_own_export(gk, sr, session, kind)
    session.commit()

    # the payment's uid and its invoice both name A: it is neither lost nor
    # left on W where the restore writes payments (a database holding its
    # foreign keys kept the merged chart: the payment stays on it)
    taken = before["charts"][3][0] == W and kind in ("json", "total", "payments")
    [(pay, invoice, on, note)] = before["payments"]
    assert _state(session) == {**before, "payments": [(pay, invoice, 1 if taken else on, note)]}


def test_a_patients_section_never_gives_another_person_a_freed_id_a_payment_still_names(
        gk, sr, session, chartroll, main_server):
    # the desk merges chart 3 into chart 1 and deletes it once emptied, its
    # payment left filed on id 3: a branch's W given as id 3 is not written there
    _registered_twice(session)
    session.add(m.Payment(id=1, invoice_id=1, patient_id=3, patient_uid=U, amount=5.0, note="cash", created_at=T0))
    session.commit()
    _merge(session, 3, 1)
    deleted_once_emptied(session, 3)
    before = _state(session)
    branch = [{"id": 3, "name": "w", "patient_uid": W, "created_at": "2024-03-01T09:00:00"}]

    out = sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": branch}}, "patients")
    session.commit()

    assert _state(session) == before
    assert any(w.endswith(": 3") for w in out["normalized"])
