"""The multi-branch dashboard across two servers: the branch builds its
snapshot from its own database with the real overview, the test carries it
to main, and main answers "all" and "branch:<id>" from it and its own data."""

from __future__ import annotations

from datetime import timedelta

import pytest

import app.services.chainglance as cg
from app.clockkit import utc_now_naive
from app.gatekit import _now_local_naive
from app.models import BranchRegistry
from app.services import topglance

from ..dashboard.clinic import build_clinic

QUIET = "quorvel_sync_v15_apply"  # the overview marks no-shows; the generated rows have no sync identity


@pytest.fixture
def clinics(pair, monkeypatch):
    monkeypatch.setattr(cg, "_snapshot_cache_payload", None)
    today = _now_local_naive().date()
    kpis = {}
    for server, seed in ((pair.branch, 3), (pair.main, 5)):
        with server.session(info={QUIET: True}) as s:
            build_clinic(s, today, patients=12, seed=seed)
            s.commit()
            kpis[server.name] = topglance.build_dashboard_overview(s, None)["kpis"]
            s.commit()
    return kpis


def test_all_and_one_branch(pair, clinics):
    with pair.branch.session(info={QUIET: True}) as s:
        snapshot = cg.build_local_dashboard_snapshot(s, force=True)
    assert snapshot["branch_code"] == "BR1"
    with pair.main.session() as s:
        linked = BranchRegistry(branch_code="BR1", branch_name="Branch one", status="active",
                                connection_state="connected")
        silent = BranchRegistry(branch_code="BR2", branch_name="Silent", status="active")
        late = BranchRegistry(branch_code="BR3", branch_name="Late", status="active")
        s.add_all([linked, silent, late])
        assert cg.store_branch_snapshot(linked, snapshot)
        assert cg.store_branch_snapshot(late, snapshot, received_at=utc_now_naive() - timedelta(minutes=16))
        s.commit()
        linked_id = linked.id

    with pair.main.session(info={QUIET: True}) as s:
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

    with pair.main.session(info={QUIET: True}) as s:
        alone = cg.dashboard_scope_payload(s, f"branch:{linked_id}")
    assert alone["enterprise_scope_meta"]["label"] == "Branch one"
    assert alone["kpis"] == {**snapshot["dashboard"]["kpis"]}
    assert {r["branch_code"] for r in alone["today_appointments"]} <= {"BR1"}
