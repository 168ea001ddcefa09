"""Cutover state and runtime flags, reconciliation metrics, node health,
reconciliation runs and the status document."""

import json
import os
import subprocess
import sys
from datetime import datetime, timedelta, timezone

import pytest
from sqlmodel import select

from app.models import (
    AttachmentManifest, BranchRegistry, ClinicalRecordReplica, FinancialRecordReplica,
    InstitutionalFinancialBalance, Patient, SyncConflict, SyncCutoverState, SyncDeadLetter, SyncInbox, SyncOutbox,
    SyncPeerEpoch, SyncReconciliationRun, SyncShadowComparison, SystemSetting,
)

from ..settings_rows import put_settings

METRIC_KEYS = [
    "open_conflicts", "open_dead_letters", "open_backlog", "unapplied_inbox", "rejected_inbox",
    "stale_epoch_events", "missing_global_identity", "duplicate_global_identity", "split_brain_risk",
    "shadow_mismatches", "unexplained_reconciliation_differences", "financial_read_model_missing",
    "failed_attachments",
]
READY = {"ready": True, "reconciliation": {"unexplained_differences": "0"}, "note": "ع"}
BLOCKED = {"ready": 0, "reconciliation": {"unexplained_differences": 4}}


def settings(session, **values):
    put_settings(session, values)


# ---- cutover state and runtime flags -----------------------------------------------


def test_runtime_flags_before_configuration(tmp_path):
    code = "import app.services.switchyard as sy; print(list(sy.runtime_flags().items()))"
    env = {**os.environ, "STORAGE_ROOT_PATH": str(tmp_path), "PYTHONPATH": os.pathsep.join(sys.path)}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == (
        "[('configured', False), ('active_engine_version', 19), ('phase', 'LIVE'), "
        "('legacy_fallback_enabled', False), ('epoch_enforcement_enabled', True), ('commercial_ready', False)]")


def test_cutover_row_created_once_from_settings(sync, session):
    settings(session, **{"enterprise.v19.cutover.phase": "pilot", "enterprise.v19.active_engine_version": "",
                         "enterprise.v19.legacy_fallback.enabled": "yes"})
    state = sync.sy.get_or_create_cutover_state(session)
    assert (state.state_key, state.phase, state.active_engine_version, state.legacy_fallback_enabled) == (
        "enterprise-v19", "PILOT", 19, True)
    assert state not in session.new
    # settings changing later leave the row alone
    for row in session.exec(select(SystemSetting)).all():
        row.value = "0"
    assert sync.sy.get_or_create_cutover_state(session) is state
    assert state.phase == "PILOT" and state.legacy_fallback_enabled is True


def test_cutover_defaults_and_bad_version(sync, session):
    state = sync.sy.get_or_create_cutover_state(session)
    assert (state.phase, state.active_engine_version, state.legacy_fallback_enabled) == ("LIVE", 19, False)
    session.rollback()
    settings(session, **{"enterprise.v19.active_engine_version": "nineteen"})
    with pytest.raises(ValueError):
        sync.sy.get_or_create_cutover_state(session)
    assert session.exec(select(SyncCutoverState)).all() == []


def test_configure_runtime(sync, session, monkeypatch):
    monkeypatch.setattr(sync.sy, "_RUNTIME", dict(sync.sy._RUNTIME))
    settings(session, **{"enterprise.v19.epoch_enforcement.enabled": "0"})
    session.add(SyncCutoverState(state_key="enterprise-v19", phase="shadow", active_engine_version=0,
                                 commercial_ready=True))
    flags = sync.sy.configure_v19_runtime(session)
    epoch = sync.sy.ensure_local_epoch_state()
    assert flags == {
        "configured": True, "active_engine_version": 19, "phase": "SHADOW", "legacy_fallback_enabled": False,
        "epoch_enforcement_enabled": False, "commercial_ready": True,
        "node_instance_uid": epoch["node_instance_uid"], "node_epoch": 1, "restore_epoch": 1, "authority_epoch": 1,
    }
    assert list(flags)[-4:] == ["node_instance_uid", "node_epoch", "restore_epoch", "authority_epoch"]
    assert sync.sy.runtime_flags() == flags and sync.sy.runtime_flags() is not sync.sy._RUNTIME
    sync.sy.bump_restore_epoch()
    assert sync.sy.configure_v19_runtime(session)["restore_epoch"] == 2
    assert len(session.exec(select(SyncCutoverState)).all()) == 1


def test_configure_failure_keeps_runtime(sync, session, monkeypatch):
    monkeypatch.setattr(sync.sy, "_RUNTIME", dict(sync.sy._RUNTIME))
    before = dict(sync.sy._RUNTIME)
    sync.contract.script("normalize_phase", lambda phase: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        sync.sy.configure_v19_runtime(session)
    assert sync.sy._RUNTIME == before


# ---- metrics --------------------------------------------------------------------


def test_metrics_empty(sync, session):
    got = sync.sy.reconciliation_metrics(session)
    assert list(got) == METRIC_KEYS and set(got.values()) == {0}


def test_metrics_counting_rules(sync, session, db_url):
    now = datetime(2025, 1, 1)
    session.add_all([
        SyncConflict(status="OPEN"), SyncConflict(status="open"), SyncConflict(status="closed"),
        SyncDeadLetter(status="requeued"), SyncDeadLetter(status="OPEN"), SyncDeadLetter(status="resolved"),
        SyncOutbox(status="pending"), SyncOutbox(status="Retry"), SyncOutbox(status="sent"),
        SyncInbox(status="RETRY"), SyncInbox(status="received"),
        SyncInbox(status="rejected", last_error="peer split_brain detected"),
        SyncInbox(status="applied", last_error="stale node epoch"),
        SyncInbox(status="applied", last_error="clone_or_repair_requires_authentication"),
        SyncInbox(status="applied", last_error="stale epoch"),
        SyncShadowComparison(result="diverged"), SyncShadowComparison(result="MATCHED"),
        SyncPeerEpoch(peer_branch_code="P1", last_decision="SPLIT_BRAIN_RISK"),
        SyncPeerEpoch(peer_branch_code="P2", last_decision="epoch_match"),
        # identities: a deleted patient with an empty uid is not missing; a live one without a file number is
        Patient(patient_uid="", deleted_at=now, global_file_no=1),
        Patient(patient_uid="P-1", global_file_no=None),
        # duplicates: the same uid twice (one deleted), a file number shared by two more
        Patient(patient_uid="P-2", global_file_no=10),
        Patient(patient_uid="P-2", global_file_no=11, deleted_at=now),
        Patient(patient_uid="P-3", global_file_no=12),
        Patient(patient_uid="P-4", global_file_no=12),
        ClinicalRecordReplica(global_uid="g", patient_uid="p", owner_branch_code=None),
        ClinicalRecordReplica(global_uid="g", patient_uid="", owner_branch_code="B"),
        FinancialRecordReplica(global_uid="", owner_branch_code="B", patient_uid="P1", state="voided"),
        AttachmentManifest(attachment_uid="a", owner_branch_code="", binary_state="quarantined"),
        AttachmentManifest(attachment_uid="b", owner_branch_code="B", binary_state="STORED"),
    ])
    session.flush()
    got = sync.sy.reconciliation_metrics(session)
    # "%stale_%epoch%": the "_" takes the blank of "stale epoch" too
    assert got == {
        "open_conflicts": 2, "open_dead_letters": 2, "open_backlog": 2, "unapplied_inbox": 2, "rejected_inbox": 1,
        "stale_epoch_events": 4, "missing_global_identity": 4,
        "duplicate_global_identity": 2, "split_brain_risk": 1, "shadow_mismatches": 1,
        "unexplained_reconciliation_differences": 1, "financial_read_model_missing": 0, "failed_attachments": 1,
    }


@pytest.mark.parametrize("error, counted", [("x stale_epoch", True), ("STALE-node-EPOCH", None), ("staleepoch", False)])
def test_stale_pattern_case_follows_database(sync, session, db_url, error, counted):
    session.add(SyncInbox(status="applied", last_error=error))
    session.flush()
    if counted is None:  # LIKE ignores ASCII case on SQLite, not on PostgreSQL
        counted = db_url.startswith("sqlite")
    assert sync.sy.reconciliation_metrics(session)["stale_epoch_events"] == int(counted)


def test_financial_read_model_difference(sync, session):
    session.add_all([
        FinancialRecordReplica(global_uid="1", patient_uid="P1", owner_branch_code="B1", state="active"),
        FinancialRecordReplica(global_uid="2", patient_uid="P1", owner_branch_code="B1", state="active"),
        FinancialRecordReplica(global_uid="3", patient_uid="P2", owner_branch_code="B1", state="active"),
        FinancialRecordReplica(global_uid="4", patient_uid=None, owner_branch_code="B1", state="active"),
        FinancialRecordReplica(global_uid="5", patient_uid="", owner_branch_code="B1", state="active"),
        InstitutionalFinancialBalance(patient_uid="P1", branch_code="B2"),
        InstitutionalFinancialBalance(patient_uid="P2", branch_code="B1"),
        InstitutionalFinancialBalance(patient_uid="P9", branch_code="B9"),
    ])
    session.flush()
    assert sync.sy._financial_read_model_difference(session) == 1
    got = sync.sy.reconciliation_metrics(session)
    assert (got["financial_read_model_missing"], got["unexplained_reconciliation_differences"]) == (1, 1)


def test_count_helper(sync, session):
    session.add_all([SyncConflict(status="open"), SyncConflict(status="open", entity="x"), SyncConflict(status="z")])
    session.flush()
    sy = sync.sy
    assert sy._count(session, SyncConflict) == 3
    assert sy._count(session, SyncConflict, SyncConflict.status == "open", SyncConflict.entity == "x") == 1


# ---- node health ----------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([], (1, 1)),
        ([("active", "connected", 14), ("active", "connected", 16)], (3, 2)),
        ([("active", "connected", 15)], (2, 2)),
        ([("active", "connected", None)], (2, 1)),
        ([("active", "CONNECTED", 1)], (2, 1)),
        ([("detached", "connected", 1), ("revoked", "connected", 1)], (1, 1)),
    ],
)
def test_node_health_on_main(sync, session, now, rows, expected):
    sync.write_role({"role": "MAIN", "branch_code": "HQ"})
    sync.at(now)
    for i, (status, state, minutes) in enumerate(rows):
        seen = None if minutes is None else now - timedelta(minutes=minutes)
        session.add(BranchRegistry(branch_code=f"B{i:02d}", status=status, connection_state=state, last_seen_at=seen))
    session.flush()
    got = sync.sy.node_health(session)
    assert got == {"node_count": expected[0], "healthy_node_count": expected[1], "required_nodes": 3}


@pytest.mark.parametrize("role, expected", [("BRANCH", (2, 2)), ("STANDALONE", (1, 1)), (None, (1, 1))])
def test_node_health_elsewhere(sync, session, role, expected):
    if role:
        sync.write_role({"role": role, "branch_code": "B01"})
    assert sync.sy.node_health(session) == {"node_count": expected[0], "healthy_node_count": expected[1],
                                            "required_nodes": 1}


def test_node_health_aware_time_fails(sync, session):
    sync.write_role({"role": "MAIN"})
    session.add(BranchRegistry(branch_code="B01", connection_state="connected"))
    session.flush()
    row = session.exec(select(BranchRegistry)).one()
    row.last_seen_at = datetime.now(timezone.utc)
    with session.no_autoflush:
        with pytest.raises(TypeError):
            sync.sy.node_health(session)


# ---- reconciliation run and status ---------------------------------------------------


@pytest.mark.parametrize(
    "phase, gate, status, clean, ready",
    [("live", READY, "CLEAN", True, True), ("pilot", READY, "CLEAN", True, False),
     ("live", BLOCKED, "BLOCKED", False, False)],
)
def test_run_outcomes(sync, session, phase, gate, status, clean, ready):
    settings(session, **{"enterprise.v19.cutover.phase": phase})
    sync.contract.script("cutover_gate", gate)
    result = sync.sy.run_reconciliation(session, scope=None, actor_user_id=7)
    assert list(result) == ["run_uid", "status", "metrics", "nodes", "gate", "commercial_ready"]
    assert (result["status"], result["commercial_ready"], result["gate"]) == (status, ready, gate)
    run = session.exec(select(SyncReconciliationRun)).one()
    assert (run.run_uid, run.scope, run.actor_user_id, run.status) == (result["run_uid"], "all", 7, status)
    assert run.unexplained_differences == int(gate["reconciliation"]["unexplained_differences"])
    assert run.details_json == json.dumps(gate, sort_keys=True, ensure_ascii=False)
    assert json.loads(run.metrics_json) == result["metrics"]
    assert (run.node_count, run.healthy_node_count) == (1, 1)
    state = session.get(SyncCutoverState, "enterprise-v19")
    assert (state.last_reconciliation_uid, state.reconciliation_clean, state.commercial_ready) == (
        run.run_uid, clean, ready)
    assert state.details_json.startswith('{"gate": ')
    assert json.loads(state.details_json) == {"gate": gate, "metrics": result["metrics"]}
    assert state.updated_at >= run.completed_at
    flag = session.exec(select(SystemSetting).where(SystemSetting.key == "enterprise.v19.commercial_ready")).one()
    assert flag.value == ("1" if ready else "0")
    _, kw = [c for c in sync.contract.calls if c[0] == "cutover_gate"][-1]
    assert kw == {"phase": state.phase, "metrics": result["metrics"], "required_nodes": 1, "healthy_nodes": 1}


def test_run_scope_and_gate_errors(sync, session):
    sync.contract.script("cutover_gate", READY)
    sync.sy.run_reconciliation(session, scope="s" * 100)
    assert session.exec(select(SyncReconciliationRun)).one().scope == "s" * 64
    for gate, error in [({"ready": True}, KeyError), ({"ready": True, "reconciliation": {"unexplained_differences": "x"}},
                                                        ValueError),
                        ({"ready": True, "reconciliation": {"unexplained_differences": 0}, "o": object()}, TypeError)]:
        sync.contract.script("cutover_gate", gate)
        with pytest.raises(error):
            sync.sy.run_reconciliation(session)


def test_status_document(sync, session):
    first = sync.sy.status(session)
    epoch = sync.sy.ensure_local_epoch_state()
    assert first == {
        "version": "V19", "active_engine_version": 19, "phase": "LIVE", "legacy_fallback_enabled": False,
        "reconciliation_clean": False, "commercial_ready": False, "last_reconciliation_uid": None,
        "last_reconciliation_status": "", "pilot_branch_code": None, "second_branch_code": None,
        "node_epoch": {"node_instance_uid": epoch["node_instance_uid"], "node_epoch": 1, "restore_epoch": 1,
                       "authority_epoch": 1},
    }
    assert session.get(SyncCutoverState, "enterprise-v19") is not None
    sync.contract.script("cutover_gate", BLOCKED)
    run = sync.sy.run_reconciliation(session)
    after = sync.sy.status(session)
    assert (after["last_reconciliation_uid"], after["last_reconciliation_status"]) == (run["run_uid"], "BLOCKED")
    session.delete(session.exec(select(SyncReconciliationRun)).one())
    session.flush()
    gone = sync.sy.status(session)
    assert (gone["last_reconciliation_uid"], gone["last_reconciliation_status"]) == (run["run_uid"], "")
