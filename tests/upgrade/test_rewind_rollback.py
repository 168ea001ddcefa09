"""Rollback to the safety snapshot after a replacement that failed before any
migration, on an installation with a PostgreSQL cluster of its own."""

import json

import pytest

from app.services import liftguard as lg
from app.services import schemarewind as sr
from installation import ServiceRunner, World, tree_bytes, tree_files


def beside_program(world):
    return sorted(p.name for p in world.program.parent.iterdir() if p != world.program)


def rollback(world, runner, **kw):
    kw.setdefault("plan", world.migration_plan())
    sr.rollback_pre_migration_failure_to_snapshot(str(world.journal), command_runner=runner, **kw)


@pytest.mark.parametrize("step,postgres_running", [("FILES_REPLACED", True), ("files_replaced", False),
                                                   ("REPLACEMENT_FAILED", True)])
def test_replacement_failure_rolled_back_to_the_snapshot(make_world, step, postgres_running):
    world = make_world()
    world.install_b()
    (world.programdata / "runtime" / "backend.env").write_text("changed by 1.5.0\n")
    # the clinic's files written after the snapshot: a new image, a folder made since
    (world.program / "uploads" / "xray-2.png").write_bytes(b"\x89PNG taken after the snapshot")
    (world.program / "imaging" / "2026").mkdir(parents=True)
    (world.program / "imaging" / "2026" / "scan.dcm").write_bytes(b"DICM" * 100)
    clinic = {rel: data for rel, data in tree_bytes(world.program).items() if rel.startswith(("uploads/", "imaging/"))}
    world.write_journal(step)
    if not postgres_running:
        world.cluster.ctl("-w", "-m", "fast", "stop")
    runner = ServiceRunner(world)
    rollback(world, runner)

    assert tree_bytes(world.program) == {**world.a_program, **clinic}
    assert tree_bytes(world.programdata / "runtime") == world.a_runtime
    # restored program files keep the snapshot's owner-only modes
    assert {mode for rel, (_data, mode) in tree_files(world.program).items() if rel not in clinic} == {0o600}
    assert world.health() == {"ok": True, "app_version": "1.4.0", "product_variant": "PRO"}
    doc = world.read_journal()
    assert (doc["status"], doc["current_step"]) == ("ROLLED_BACK", "ROLLBACK_HEALTH_VERIFIED")
    assert world.steps() == [("ROLLBACK_STARTED", "ROLLING_BACK"), ("ROLLBACK_FILES_RESTORED", "ROLLING_BACK"),
                             ("ROLLBACK_HEALTH_VERIFIED", "ROLLED_BACK")]
    assert doc["history"][1]["details"] == {"database_restore_required": False}
    assert runner.commands("pg_restore") == [] and runner.commands("psql") == []
    assert beside_program(world) == []
    # a closed transaction is not rolled back twice
    with pytest.raises(sr.MigrationRollbackError, match="^rollback_journal_missing$"):
        rollback(world, runner)


def other_snapshot(**changes):
    def rebuild(world):
        lg._build_manifest(world.snapshot, metadata={**world.metadata, **changes})
    return rebuild


@pytest.mark.parametrize("change,code", [
    (dict(journal=dict(status="rolled_back")), "rollback_journal_missing"),
    (dict(journal=dict(status="Completed")), "rollback_journal_missing"),
    (dict(journal=dict(current_step="REPLACEMENT_READY_FOR_MIGRATION")), "rollback_not_pre_migration_failure"),
    (dict(journal=dict(current_step="SNAPSHOT_VERIFIED")), "rollback_not_pre_migration_failure"),
    (dict(journal=dict(edition="OWNER")), "rollback_edition_mismatch"),
    (dict(plan=dict(expected_product_variant="OWNER")), "rollback_variant_mismatch"),
    (dict(journal=dict(current_version="1.4.0 ")), "rollback_current_version_mismatch"),
    (dict(plan=dict(target_version="1.5.1")), "rollback_target_version_mismatch"),
    (dict(snapshot=other_snapshot(transaction_id="another")), "rollback_snapshot_transaction_mismatch"),
    (dict(snapshot=other_snapshot(edition="OWNER")), "rollback_snapshot_edition_mismatch"),
    (dict(snapshot=other_snapshot(current_version="1.3.9")), "rollback_snapshot_version_mismatch"),
    (dict(plan=dict(edition="PRO ", expected_product_variant="pro")), None),
])
def test_checks_refuse_before_anything_is_touched(make_world, change, code):
    world = make_world()
    world.install_b()
    world.write_journal("FILES_REPLACED", **change.get("journal", {}))
    if "snapshot" in change:
        change["snapshot"](world)
    before = world.journal.read_bytes()
    runner = ServiceRunner(world)
    plan = world.migration_plan(**change.get("plan", {}))
    if code is None:  # editions are compared normalised
        rollback(world, runner, plan=plan)
        return
    with pytest.raises(sr.MigrationRollbackError, match=f"^{code}$"):
        rollback(world, runner, plan=plan)
    assert world.journal.read_bytes() == before
    assert runner.calls == []


def test_tampered_snapshot_is_refused_by_its_verification(make_world):
    world = make_world()
    world.write_journal("FILES_REPLACED")
    (world.snapshot / "program" / "VERSION").write_text("1.5.0\n")
    with pytest.raises(lg.SafetySnapshotError, match="^snapshot_integrity_failed:program/VERSION$"):
        rollback(world, ServiceRunner(world))


def test_postgres_not_ready_leaves_files_and_needs_recovery(make_world):
    world = make_world()
    world.install_b()
    world.write_journal("POSTGRES_READY")
    runner = ServiceRunner(world)
    with pytest.raises(sr.MigrationRollbackError, match="^replacement_rollback_required_recovery$") as raised:
        rollback(world, runner, readiness_probe=lambda *a: False)
    assert str(raised.value.__cause__) == "rollback_postgres_not_ready"
    doc = world.read_journal()
    assert (doc["status"], doc["current_step"]) == ("REQUIRED_RECOVERY", "ROLLBACK_REQUIRED_RECOVERY")
    assert doc["history"][-1]["details"] == {"reason": "MigrationRollbackError"}
    assert tree_bytes(world.program)["VERSION"] == b"1.5.0\n"
    assert runner.commands("start", "QuorvelServer") == []
    # a rollback of its own stopped part-way: the next call resumes and finishes it
    rollback(world, runner)
    doc = world.read_journal()
    assert (doc["status"], doc["current_step"]) == ("ROLLED_BACK", "ROLLBACK_HEALTH_VERIFIED")
    assert tree_bytes(world.program) == world.a_program
    # a closed transaction is not rolled back again
    with pytest.raises(sr.MigrationRollbackError, match="^rollback_journal_missing$"):
        rollback(world, runner)


def test_a_rollback_with_the_database_is_not_resumed_without_it(make_world):
    world = make_world()
    world.write_journal("ROLLBACK_REQUIRED_RECOVERY")
    doc = world.read_journal()
    doc["history"].append({"at": "t", "step": "ROLLBACK_STARTED", "status": "ROLLING_BACK",
                           "details": {"database_restore_required": True}})
    world.journal.write_text(json.dumps(doc))
    with pytest.raises(sr.MigrationRollbackError, match="^rollback_not_pre_migration_failure$"):
        rollback(world, ServiceRunner(world))


def test_backend_at_the_target_version_fails_the_gate(make_world):
    world = make_world()
    world.install_b()
    world.write_journal("FILES_REPLACED")
    wrong = {"ok": True, "app_version": "1.5.0", "product_variant": "PRO"}
    with pytest.raises(sr.MigrationRollbackError, match="^replacement_rollback_required_recovery$") as raised:
        rollback(world, ServiceRunner(world), health_probe=lambda url, timeout: wrong)
    assert str(raised.value.__cause__) == "health_version_mismatch"
    assert world.read_journal()["status"] == "REQUIRED_RECOVERY"
    assert tree_bytes(world.program) == world.a_program  # files were back before the gate


def test_unwritable_recovery_record_keeps_the_outcome(make_world, monkeypatch):
    world = make_world()
    world.write_journal("FILES_REPLACED")
    real = sr.mark_transaction_step

    def mark(path, step, **kw):
        if step == "ROLLBACK_REQUIRED_RECOVERY":
            raise OSError("disk gone")
        return real(path, step, **kw)

    monkeypatch.setattr(sr, "mark_transaction_step", mark)
    with pytest.raises(sr.MigrationRollbackError, match="^replacement_rollback_required_recovery$"):
        rollback(world, ServiceRunner(world), readiness_probe=lambda *a: False)
    assert world.read_journal()["current_step"] == "ROLLBACK_STARTED"


@pytest.mark.parametrize("transaction_id,snapshot,code", [
    ("  ", {}, "rollback_transaction_id_missing"),
    ("../../outside", {}, "rollback_transaction_id_missing"),
    ("another", {}, "rollback_snapshot_transaction_mismatch"),
    (World.TRANSACTION, {"edition": "ENTERPRISE"}, "rollback_snapshot_edition_mismatch"),
    (World.TRANSACTION, {"current_version": "1.5.0"}, "rollback_snapshot_version_mismatch"),
])
def test_ordered_rollback_refuses_a_foreign_or_unsafe_transaction(make_world, transaction_id, snapshot, code):
    world = make_world()
    world.write_journal("MIGRATION_FAILED", transaction_id=transaction_id)
    if snapshot:
        other_snapshot(**snapshot)(world)
    runner = ServiceRunner(world)
    before = world.cluster.tables()
    with pytest.raises(sr.MigrationRollbackError, match=f"^{code}$"):
        sr._rollback_to_snapshot(world.journal, plan=world.migration_plan(), runner=runner,
                                 readiness_probe=sr._default_readiness_probe, health_probe=sr._default_health_probe,
                                 restore_database=True)
    assert runner.calls == []
    assert json.loads(world.journal.read_text())["current_step"] == "MIGRATION_FAILED"
    assert beside_program(world) == []
    assert world.cluster.tables() == before
