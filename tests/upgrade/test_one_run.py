"""One upgrade run at a time, a rollback that loses no record the clinic
committed before the upgrade stopped its backend and undoes none it wrote
through the upgraded one, and the documented entries that finish a run killed
inside the database restore. Real PostgreSQL cluster, real Alembic."""

import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

from app.services import liftbase as lb
from app.services import liftsequence as ls
from app.services import schemarewind as sr
from installation import PG_BIN, ServiceRunner, tree_bytes, words_match

HERE = Path(__file__).resolve().parent
BUSY = "^upgrade_run_in_progress$"


def migrate(world, runner):
    return sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                       command_runner=runner)


class HeldAt(ServiceRunner):
    """Stops before the first command holding `words` until released."""

    def __init__(self, world, words):
        super().__init__(world)
        self.words, self.reached, self.release = words, threading.Event(), threading.Event()

    def __call__(self, command, env_updates, timeout_seconds):
        if words_match(command, self.words) and not self.reached.is_set():
            self.reached.set()
            assert self.release.wait(120)
        return super().__call__(command, env_updates, timeout_seconds)


class Clinic(ServiceRunner):
    """The clinic keeps working: before the first command holding `words`, a
    new patient with an allergy note and a visit is committed."""

    def __init__(self, world, words):
        super().__init__(world)
        self.words, self.patient_id = words, None

    def __call__(self, command, env_updates, timeout_seconds):
        if self.patient_id is None and words_match(command, self.words):
            notes = self.world.cluster.sql("SELECT count(*) FROM information_schema.columns "
                                           "WHERE table_name = 'patients' AND column_name = 'note'")[0][0]
            column = ", note" if notes else ""
            value = ", 'allergic to penicillin'" if notes else ""
            (self.patient_id,), = self.world.cluster.sql(
                f"INSERT INTO patients (name{column}) VALUES ('Patient 77'{value}) RETURNING id")
            if not notes:  # 1.5.0 keeps the note in its own table
                self.world.cluster.sql("INSERT INTO patient_notes (patient_id, body) "
                                       f"VALUES ({self.patient_id}, 'allergic to penicillin')")
            self.world.cluster.sql(f"INSERT INTO visits (id, patient_id) VALUES (9001, {self.patient_id})")
        return super().__call__(command, env_updates, timeout_seconds)


def assert_wholly_old(world):
    assert world.cluster.tables() == world.a_tables
    assert tree_bytes(world.program) == world.a_program
    assert world.health()["app_version"] == "1.4.0"
    doc = world.read_journal()
    assert (doc["status"], doc["current_step"]) == ("ROLLED_BACK", "ROLLBACK_HEALTH_VERIFIED")


# --------------------------------------------------------------------------
# One run at a time


# a command of each stage: the migration's, then (its b2 failing) the rollback's
MIGRATION_POINTS = [("query", "QuorvelServer"), ("query", "QuorvelPostgreSQL"), ("pg_dump",), ("alembic", "upgrade"),
                    ("alembic", "current"), ("SELECT 1",), ("pg_stat_activity",)]
ROLLBACK_POINTS = [("DROP SCHEMA %I",), ("pg_restore", "--clean"), ("FROM CURRENT",)]


@pytest.mark.parametrize("held_at", MIGRATION_POINTS + ROLLBACK_POINTS)
def test_runs_started_beside_a_migration_are_refused(ready_for_migration, monkeypatch, held_at):
    monkeypatch.setattr(lb, "RUN_LOCK_WAIT_SECONDS", 0.2)
    world = ready_for_migration(b2_fails=held_at in ROLLBACK_POINTS)
    first = HeldAt(world, held_at)
    outcome = {}

    def run_first():
        try:
            outcome["result"] = migrate(world, first)
        except sr.MigrationRollbackError as error:
            outcome["error"] = str(error)
            outcome["cause"] = repr(error.__cause__)
        finally:
            first.reached.set()  # also when the run ended before it

    thread = threading.Thread(target=run_first)
    thread.start()
    try:
        assert first.reached.wait(120)
        assert outcome == {}, outcome  # the first run is under way, held
        before = world.journal.read_bytes()
        others = [
            lambda: migrate(world, ServiceRunner(world)),
            lambda: sr.rollback_pre_migration_failure_to_snapshot(world.journal, plan=world.migration_plan(),
                                                                  command_runner=ServiceRunner(world)),
            lambda: ls.recover_interrupted_upgrade(world.journal, migration_plan=world.migration_plan(),
                                                   command_runner=ServiceRunner(world)),
            lambda: lb.mark_transaction_step(world.journal, "POSTGRES_READY"),
        ]
        for other in others:  # a second click, a retry, a start-up recovery, a stray journal write
            with pytest.raises(Exception, match=BUSY):
                other()
        assert world.journal.read_bytes() == before
    finally:
        first.release.set()
        thread.join(300)
    doc = world.read_journal()
    if "result" in outcome:  # wholly new
        assert (doc["status"], doc["current_step"]) == ("COMPLETED", "MIGRATION_HEALTH_VERIFIED")
        assert world.cluster.sql("SELECT version_num FROM alembic_version") == [("b2",)]
    else:  # wholly old
        assert outcome["error"] == "migration_failed_rolled_back"
        assert_wholly_old(world)


HOLDER = textwrap.dedent("""\
    import fcntl, sys
    lock = open(sys.argv[1] + ".lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    print("held", flush=True)
    sys.stdin.read()
    """)


def test_a_run_in_another_process_blocks_until_it_dies(ready_for_migration, monkeypatch):
    monkeypatch.setattr(lb, "RUN_LOCK_WAIT_SECONDS", 0.2)
    world = ready_for_migration(at_head=True)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(world.journal)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        before = world.journal.read_bytes()
        with pytest.raises(sr.MigrationRollbackError, match=BUSY):
            migrate(world, ServiceRunner(world))
        assert world.journal.read_bytes() == before
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()
        holder.stdin.close()
    # the kernel freed the dead holder's lock
    assert migrate(world, ServiceRunner(world)).final_status == "COMPLETED"


def test_threads_writing_the_journal_take_turns(tmp_path):
    journal = tmp_path / "updates" / "upgrade-transaction.json"
    failures = []

    def writer(n):
        for i in range(100):
            try:
                lb._atomic_write_json(journal, {"writer": n, "write": i})
            except OSError as error:
                failures.append(error)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert sorted(os.listdir(journal.parent)) == ["upgrade-transaction.json"]


# --------------------------------------------------------------------------
# No record lost by a rollback


def health_failing_on_the_new_version(url, timeout):
    """1.5.0 answers, but fails its health check."""
    payload = sr._default_health_probe(url, timeout)
    return {**payload, "ok": False} if payload.get("app_version") == "1.5.0" else payload


def no_copies_left(world):
    assert world.cluster.sql(r"SELECT nspname FROM pg_namespace WHERE nspname NOT LIKE 'pg\_%' "
                             "AND nspname <> 'information_schema'") == [("public",)]
    assert sorted(p.name for p in world.snapshot.parent.iterdir()) == [world.TRANSACTION]


@pytest.mark.parametrize("committed_before", [("query", "QuorvelServer"), ("query", "QuorvelPostgreSQL"), ("pg_dump",)])
def test_a_record_committed_before_the_backend_stopped_is_in_the_restored_database(ready_for_migration, committed_before):
    world = ready_for_migration()
    runner = Clinic(world, committed_before)
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$") as raised:
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=health_failing_on_the_new_version)
    assert raised.value.replaced_database_schemas == []
    tables = world.cluster.tables()
    patients = {row[0]: row for row in tables["public.patients"][1]}
    assert patients[str(runner.patient_id)][1:] == ("Patient 77", "allergic to penicillin")
    assert ("9001", str(runner.patient_id)) == tables["public.visits"][1][-1][:2]
    assert tables["public.alembic_version"][1] == [("a1",)] and world.health()["app_version"] == "1.4.0"
    # no id issued before the rollback is issued again
    (fresh,), = world.cluster.sql("INSERT INTO patients (name) VALUES ('next') RETURNING id")
    assert fresh == runner.patient_id + 1
    no_copies_left(world)


def test_a_record_written_through_the_upgraded_backend_stops_the_rollback(ready_for_migration):
    world = ready_for_migration()
    runner = Clinic(world, ("start", "QuorvelServer"))  # 1.5.0 serves before its health check fails
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_required_recovery$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=health_failing_on_the_new_version)
    doc = world.read_journal()
    assert (doc["status"], doc["current_step"]) == ("REQUIRED_RECOVERY", "ROLLBACK_REQUIRED_RECOVERY")
    # the mark names the first table written
    assert doc["history"][-1]["details"]["code"] == "rollback_clinic_wrote_since_dump:public.patients"
    # nothing was restored: 1.5.0 over its own database, the record in it
    assert tree_bytes(world.program)["VERSION"] == b"1.5.0\n"
    assert world.cluster.sql(f"SELECT body FROM patient_notes WHERE patient_id = {runner.patient_id}") == [
        ("allergic to penicillin",)]
    assert runner.commands("pg_restore") == [] and runner.commands("DROP SCHEMA %I") == []
    # a start-up recovery stops the same way: the record is never restored over
    with pytest.raises(ls.UpgradePipelineError, match="^migration_failed_required_recovery$"):
        ls.recover_interrupted_upgrade(world.journal, migration_plan=world.migration_plan(),
                                       command_runner=ServiceRunner(world))
    assert world.read_journal()["history"][-1]["details"]["code"].startswith("rollback_clinic_wrote_since_dump:")
    assert world.cluster.sql(f"SELECT name FROM patients WHERE id = {runner.patient_id}") == [("Patient 77",)]
    assert tree_bytes(world.program)["VERSION"] == b"1.5.0\n"


# --------------------------------------------------------------------------
# Kills inside the database restore, finished by the documented entries alone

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
    import pickle

    script = DRIVER.format(here=str(HERE), world=pickle.dumps(world).hex(), kill_at=kill_at)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": os.environ.get("PYTHONPATH", "")})
    assert done.returncode == -9, done.stderr


@pytest.mark.parametrize("kill_at", [("pg_dump",), ("DROP SCHEMA %I",), ("pg_restore", "--clean"), ("FROM CURRENT",)])
@pytest.mark.parametrize("entry", ["start-up recovery", "pipeline again"])
def test_a_kill_inside_the_database_restore_is_finished_by_the_documented_entry(make_world, kill_at, entry):
    world = make_world(b2_fails=True)
    world.stage_b()
    world.write_journal("SNAPSHOT_VERIFIED")
    run_killed(world, kill_at)
    assert world.read_journal()["status"] == ("IN_PROGRESS" if kill_at == ("pg_dump",) else "ROLLING_BACK")
    if entry == "start-up recovery":
        done = ls.recover_interrupted_upgrade(world.journal, migration_plan=world.migration_plan(),
                                              command_runner=ServiceRunner(world))
        assert done["action"] == "rolled_back" and done["journal_step"] == "ROLLBACK_HEALTH_VERIFIED"
        assert done["replaced_database_schemas"] == []
    else:
        with pytest.raises(ls.UpgradePipelineError, match="^migration_failed_rolled_back$") as raised:
            ls.execute_replacement_and_migration(
                str(world.journal), replacement_plan=world.replacement_plan(),
                migration_plan=world.migration_plan(), migration_command_runner=ServiceRunner(world))
        assert raised.value.replaced_database_schemas == []
    assert_wholly_old(world)
    no_copies_left(world)
    # nothing left to do
    again = ls.recover_interrupted_upgrade(world.journal, migration_plan=world.migration_plan(),
                                           command_runner=ServiceRunner(world))
    assert again["action"] == "none"


@pytest.mark.parametrize("step, status", [("SNAPSHOT_IN_PROGRESS", "IN_PROGRESS"),
                                          ("CANCELLED", "CANCELLED")])  # closed after the kill
def test_start_up_recovery_removes_a_killed_snapshot_s_staging(make_world, step, status):
    world = make_world()
    world.write_journal(step, status)
    staging = world.snapshot.parent / f".{world.TRANSACTION}.partial-{'a' * 32}"
    (staging / "database").mkdir(parents=True)
    (staging / "database" / "quorvel-before-upgrade.dump").write_bytes(b"half a patient dump")
    # a killed snapshot of an earlier transaction, and a near name that is someone's own
    earlier = world.snapshot.parent / f".an-earlier-transaction.partial-{'0f' * 16}"
    (earlier / "database").mkdir(parents=True)
    near = world.snapshot.parent / ".another-transaction.partial-1"
    near.mkdir()
    done = ls.recover_interrupted_upgrade(world.journal, migration_plan=world.migration_plan())
    assert done["action"] == "none" and not staging.exists() and not earlier.exists() and near.is_dir()
