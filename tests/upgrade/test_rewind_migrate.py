"""The migration with automatic rollback on an installation with a PostgreSQL
cluster of its own, Alembic running for real, and a crashed run recovered
by a new process."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from app.services import schemarewind as sr
from installation import ServiceRunner, tree_bytes

HERE = Path(__file__).resolve().parent


def migrate(world, runner, **kw):
    return sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                       command_runner=runner, **kw)


def assert_back_at_a(world):
    assert world.cluster.tables() == world.a_tables
    assert tree_bytes(world.program) == world.a_program
    assert tree_bytes(world.programdata / "runtime") == world.a_runtime
    assert world.health() == {"ok": True, "app_version": "1.4.0", "product_variant": "PRO"}
    doc = world.read_journal()
    assert (doc["status"], doc["current_step"]) == ("ROLLED_BACK", "ROLLBACK_HEALTH_VERIFIED")
    assert sorted(p.name for p in world.program.parent.iterdir()) == [world.program.name]


def test_upgrade_migrates_proves_and_completes(ready_for_migration):
    world = ready_for_migration()
    runner = ServiceRunner(world)
    result = migrate(world, runner)
    assert result.as_dict() == {"transaction_id": world.TRANSACTION, "target_alembic_head": "b2", "migrated": True,
                                "smoke_query_count": 2, "final_status": "COMPLETED",
                                "journal_step": "MIGRATION_HEALTH_VERIFIED"}
    assert world.steps() == [("MIGRATION_VALIDATED", "IN_PROGRESS"), ("MIGRATION_BACKEND_STOPPED", "IN_PROGRESS"),
                             ("MIGRATION_POSTGRES_READY", "IN_PROGRESS"), ("MIGRATION_CLIENTS_HELD", "IN_PROGRESS"),
                             ("MIGRATION_DATABASE_DUMPED", "IN_PROGRESS"), ("MIGRATION_STARTED", "IN_PROGRESS"), ("MIGRATION_HEAD_VERIFIED", "IN_PROGRESS"),
                             ("MIGRATION_SMOKE_VERIFIED", "IN_PROGRESS"), ("MIGRATION_CLIENTS_ADMITTED", "IN_PROGRESS"),
                             ("MIGRATION_HEALTH_VERIFIED", "COMPLETED")]
    # the dump a rollback would have restored goes with the closed transaction
    assert sorted(p.name for p in world.snapshot.parent.iterdir()) == [world.TRANSACTION]
    assert world.read_journal()["history"][1]["details"] == {
        "current_alembic_revision": "a1", "target_alembic_head": "b2", "forward_path_length": 3}
    # the mark of the first clinic write goes with it
    assert world.cluster.sql("SELECT count(*) FROM pg_namespace WHERE nspname = 'upgrade_write_mark'") == [(0,)]
    tables = world.cluster.tables()
    assert tables["public.alembic_version"][1] == [("b2",)]
    assert tables["public.patient_notes"][1] == [("1", "1", "مريضة حساسية"), ("2", "2", "x-ray 2026")]
    assert "room" in tables["public.visits"][0]
    assert len(tables["public.visits"][1]) == 300 and len(tables["public.patients"][1]) == 3
    assert world.health() == {"ok": True, "app_version": "1.5.0", "product_variant": "PRO"}
    # every database command got the connection through its environment
    pg_env = world.cluster.env()
    db_calls = [(c, env) for c, env in runner.calls if c[0] != "sc.exe"]
    assert len(db_calls) == 16 and all(env.items() >= pg_env.items() for _c, env in db_calls)
    assert not any(pg_env["PGPORT"] in part for c, _env in db_calls for part in c)


def test_database_at_the_head_is_proven_without_upgrading(ready_for_migration):
    world = ready_for_migration(at_head=True)
    runner = ServiceRunner(world)
    result = migrate(world, runner)
    assert result.migrated is False
    assert "MIGRATION_STARTED" not in [s for s, _ in world.steps()]
    assert runner.commands("alembic", "upgrade") == [] and len(runner.commands("alembic", "current")) == 1


def test_alembic_failing_after_b1_committed_restores_everything(ready_for_migration):
    world = ready_for_migration(b2_fails=True)
    runner = ServiceRunner(world)
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$") as raised:
        migrate(world, runner)
    assert str(raised.value.__cause__) == "alembic_upgrade_failed"
    steps = [s for s, _ in world.steps()]
    assert steps[steps.index("MIGRATION_STARTED"):] == [
        "MIGRATION_STARTED", "MIGRATION_FAILED", "ROLLBACK_STARTED", "ROLLBACK_CLIENT_WRITES_CHECKED",
        "ROLLBACK_DATABASE_STARTED", "ROLLBACK_DATABASE_RESTORED", "ROLLBACK_FILES_RESTORED",
        "ROLLBACK_HEALTH_VERIFIED"]
    assert world.read_journal()["history"][-7]["details"] == {"reason": "MigrationRollbackError"}
    assert_back_at_a(world)
    # no copy of the half-migrated database is kept anywhere
    assert raised.value.replaced_database_schemas == []
    assert world.cluster.sql("SELECT nspname FROM pg_namespace WHERE nspname NOT LIKE 'pg\\_%' "
                             "AND nspname <> 'information_schema'") == [("public",)]
    assert sorted(p.name for p in world.snapshot.parent.iterdir()) == [world.TRANSACTION]


def test_unwritable_migration_start_still_restores_the_database(ready_for_migration, monkeypatch):
    world = ready_for_migration()
    real = sr.mark_transaction_step

    def mark(path, step, **kw):
        if step == "MIGRATION_STARTED":
            raise OSError("journal volume full")
        return real(path, step, **kw)

    monkeypatch.setattr(sr, "mark_transaction_step", mark)
    runner = ServiceRunner(world)
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$"):
        migrate(world, runner)
    assert runner.commands("alembic", "upgrade") == []
    assert len(runner.commands("pg_restore", "--clean")) == 1
    started = [e for e in world.read_journal()["history"] if e["step"] == "ROLLBACK_STARTED"]
    assert [e["details"] for e in started] == [{"database_restore_required": True}]
    assert_back_at_a(world)


def test_failed_rollback_needs_recovery(ready_for_migration):
    world = ready_for_migration()
    runner = ServiceRunner(world, fail={("start", "QuorvelServer"): 5})
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_required_recovery$") as raised:
        migrate(world, runner)
    assert str(raised.value.__cause__) == "service_start_failed:QuorvelServer"
    doc = world.read_journal()
    assert (doc["status"], doc["current_step"]) == ("REQUIRED_RECOVERY", "ROLLBACK_REQUIRED_RECOVERY")
    assert doc["history"][-1]["details"] == {"reason": "MigrationRollbackError",
                                             "code": "service_start_failed:QuorvelServer"}
    # the database and the files were back before the backend failed to start; the dump
    # stays for the recovery
    assert (world.snapshot.parent / f".{world.TRANSACTION}.migration.dump").is_file()
    assert world.cluster.tables() == world.a_tables
    assert tree_bytes(world.program) == world.a_program


@pytest.mark.parametrize("env,code", [({"PGHOST": "10.0.0.5"}, "postgres_must_be_local"),
                                      ({"PGPORT": "0"}, "invalid_postgres_port")])
def test_preparation_errors_touch_nothing(ready_for_migration, env, code):
    world = ready_for_migration()
    before = world.journal.read_bytes()
    runner = ServiceRunner(world)
    with pytest.raises(sr.MigrationRollbackError, match=f"^{code}$"):
        sr.execute_database_migration_with_rollback(
            world.journal, plan=world.migration_plan(postgres_env={**world.cluster.env(), **env}),
            command_runner=runner)
    assert world.journal.read_bytes() == before and runner.calls == []


def test_closed_journal_fails_into_recovery(ready_for_migration):
    world = ready_for_migration()
    world.write_journal("MIGRATION_HEALTH_VERIFIED", status="COMPLETED")
    before = world.journal.read_bytes()
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_required_recovery$") as raised:
        migrate(world, ServiceRunner(world))
    assert str(raised.value.__cause__) == "no_active_transaction"
    assert world.journal.read_bytes() == before


# --------------------------------------------------------------------------
# A run killed on the way, recovered from the journal by a new process

DRIVER = textwrap.dedent("""\
    import pickle, sys
    sys.path.insert(0, {here!r})
    from installation import ServiceRunner
    from app.services import liftsequence
    world = pickle.loads(bytes.fromhex({world!r}))
    runner = ServiceRunner(world, kill_at={kill_at!r})
    liftsequence.execute_replacement_and_migration(
        str(world.journal), replacement_plan=world.replacement_plan(), migration_plan=world.migration_plan(),
        replacement_command_runner=lambda command, timeout: runner(command, {{}}, timeout),
        migration_command_runner=runner)
    """)


def run_killed(world, kill_at):
    import os
    import pickle

    script = DRIVER.format(here=str(HERE), world=pickle.dumps(world).hex(), kill_at=kill_at)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": os.environ.get("PYTHONPATH", "")})
    assert done.returncode == -9, done.stderr


def test_crash_after_files_replaced_is_rolled_back_by_a_new_process(make_world):
    world = make_world()
    world.stage_b()
    world.write_journal("SNAPSHOT_VERIFIED")
    run_killed(world, ("start", "QuorvelPostgreSQL"))
    assert world.read_journal()["current_step"] == "FILES_REPLACED"
    assert tree_bytes(world.program)["VERSION"] == b"1.5.0\n"

    sr.rollback_pre_migration_failure_to_snapshot(world.journal, plan=world.migration_plan(),
                                                  command_runner=ServiceRunner(world))
    assert_back_at_a(world)


def test_crash_after_the_upgrade_is_rolled_back_with_the_database(make_world):
    world = make_world()
    world.stage_b()
    world.write_journal("SNAPSHOT_VERIFIED")
    run_killed(world, ("alembic", "current"))
    assert world.read_journal()["current_step"] == "MIGRATION_STARTED"
    assert world.cluster.sql("SELECT version_num FROM alembic_version") == [("b2",)]

    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$") as raised:
        migrate(world, ServiceRunner(world))
    assert str(raised.value.__cause__) == "replacement_not_ready_for_migration"
    assert_back_at_a(world)


def test_kept_schemas_of_an_earlier_build_are_left_alone_and_named_once_when_they_exist(make_world):
    world = make_world(b2_fails=True)
    world.install_b()
    kept, never_made = "replaced_3f2b9c1e_20261201000000_a1b2c3", "replaced_3f2b9c1e_20261201000000_a1b2c3_1"
    world.cluster.sql(f"CREATE SCHEMA {kept}; CREATE TABLE {kept}.patients (id int, name text); "
                      f"INSERT INTO {kept}.patients VALUES (4, 'kept by an earlier build')")
    saved = {"step": "ROLLBACK_DATABASE_SAVED", "status": "ROLLING_BACK", "at": "2026-12-01T00:00:00Z",
             "details": {"replaced_database_schemas": {"public": kept, "reports": never_made}}}
    world.write_journal("REPLACEMENT_READY_FOR_MIGRATION")
    doc = world.read_journal()
    doc["history"] += [saved, saved]
    world.journal.write_text(__import__("json").dumps(doc))
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$") as raised:
        migrate(world, ServiceRunner(world))
    assert raised.value.replaced_database_schemas == [kept]
    assert world.cluster.sql(f"SELECT * FROM {kept}.patients") == [(4, "kept by an earlier build")]
    assert_back_at_a(world)
