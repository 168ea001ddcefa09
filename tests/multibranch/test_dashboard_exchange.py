"""The multi-branch dashboard across two servers: the branch builds its
snapshot from its own database with the real overview, the test carries it
to main, and main answers "all" and "branch:<id>" from it and its own data.
The overview marks overdue no-shows with capture running: rows this server
may not change are left, the others are captured as usual."""

from __future__ import annotations

from datetime import timedelta

import pytest

from ..relayfixture import branch_row

import app.services.chainglance as cg
from app.clockkit import utc_now_naive
from app.gatekit import _now_local_naive
from app.models import Appointment, BranchRegistry, Patient, SyncOutbox
from app.services import topglance

from ..dashboard.clinic import build_clinic, hold_clinic_clock

QUIET = "quorvel_sync_v15_apply"  # the generated rows are written without sync identities


@pytest.fixture
def clinics(pair, monkeypatch):
    monkeypatch.setattr(cg, "_snapshot_cache_payload", None)
    today = hold_clinic_clock(monkeypatch).date()  # the overviews of both servers, here and in the tests
    kpis = {}
    for server, seed in ((pair.branch, 3), (pair.main, 5)):
        with server.session(info={QUIET: True}) as s:
            build_clinic(s, today, patients=12, seed=seed)
            s.commit()
        with server.session() as s:
            kpis[server.name] = topglance.build_dashboard_overview(s, None)["kpis"]
            s.commit()
    return kpis


def test_all_and_one_branch(pair, clinics):
    with pair.branch.session() as s:
        snapshot = cg.build_local_dashboard_snapshot(s, force=True)
    assert snapshot["branch_code"] == "BR1"
    with pair.main.session() as s:
        linked = branch_row(s, "BR1", branch_name="Branch one", status="active", connection_state="connected")
        silent = BranchRegistry(branch_code="BR2", branch_name="Silent", status="active")
        late = BranchRegistry(branch_code="BR3", branch_name="Late", status="active")
        s.add_all([linked, silent, late])
        assert cg.store_branch_snapshot(linked, snapshot)
        assert cg.store_branch_snapshot(late, snapshot, received_at=utc_now_naive() - timedelta(minutes=16))
        s.commit()
        linked_id = linked.id

    with pair.main.session() as s:
        merged = cg.dashboard_scope_payload(s, "all")
    meta = merged["enterprise_scope_meta"]
    assert [m["branch_code"] for m in meta["sources"]] == ["MAIN", "BR1", "BR3"]
    assert meta["missing_sources"] == [{"branch_id": meta["missing_sources"][0]["branch_id"], "branch_code": "BR2",
                                        "branch_name": "Silent"}]
    assert [m["branch_code"] for m in meta["stale_sources"]] == ["BR3"]
    for key in ("today_collections_total", "outstanding_debt_total", "active_patients_total"):
        expected = round(float(clinics["main"][key] or 0) + 2 * float(clinics["branch"][key] or 0), 2)
        assert merged["kpis"][key] == expected, key
    codes = {row["branch_code"] for row in merged["today_appointments"]}
    assert codes <= {"MAIN", "BR1", "BR3"} and "BR1" in codes
    branch_rows = [r for r in merged["reports"]["debtors"]["rows"] if r["branch_code"] == "BR1"]
    assert branch_rows and all(r["patient_id"] == f"BR1:{r['source_patient_id']}" for r in branch_rows)

    with pair.main.session() as s:
        alone = cg.dashboard_scope_payload(s, f"branch:{linked_id}")
    assert alone["enterprise_scope_meta"]["label"] == "Branch one"
    assert alone["kpis"] == {**snapshot["dashboard"]["kpis"]}
    assert {r["branch_code"] for r in alone["today_appointments"]} <= {"BR1"}


@pytest.mark.parametrize("server_name", ["main", "branch"])
def test_overdue_no_shows_skip_rows_this_server_may_not_change(pair, server_name):
    server = getattr(pair, server_name)
    start = _now_local_naive().replace(second=0, microsecond=0) - timedelta(hours=2)
    with server.session() as s:
        known = Patient(name="Known", patient_uid=f"P-{server_name}")
        s.add(known)
        s.commit()
        with_uid = Appointment(patient_id=known.id, start_at=start, status="Scheduled")
        s.add(with_uid)
        s.commit()
        known_id, ids = known.id, {"with_uid": with_uid.id}
    with server.session(info={QUIET: True}) as s:  # rows no capture of this server would take
        nameless = Patient(name="No uid")
        s.add(nameless)
        s.flush()
        legacy = Appointment(patient_id=known_id, start_at=start, status="Confirmed", owner_branch_code="LEGACY")
        no_uid = Appointment(patient_id=nameless.id, start_at=start, status="Scheduled")
        s.add_all([legacy, no_uid])
        s.commit()
        ids.update(legacy=legacy.id, no_uid=no_uid.id)

    with server.session() as s:
        topglance.build_dashboard_overview(s, None)
        s.commit()
    with server.session() as s:
        for scope in ("all", "local"):
            assert "kpis" in cg.dashboard_scope_payload(s, scope)
    status = {name: server.rows(Appointment, Appointment.id == i)[0].status for name, i in ids.items()}
    assert status == {"with_uid": "No-show", "legacy": "Confirmed", "no_uid": "Scheduled"}
    marked = [r for r in server.rows(SyncOutbox) if r.entity == "clinical_appointment" and r.entity_id == ids["with_uid"]]
    assert [r.operation for r in marked] == ["status_change"]  # the marking is captured as usual
