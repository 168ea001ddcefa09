"""Clinic writes that leave the tables' row counters as they were, and a
session that stays on the database across the migration's dump: a rollback
never restores over them. Real PostgreSQL cluster, real Alembic."""

import psycopg2
import pytest

from app.services import schemarewind as sr
from installation import ServiceRunner, failing_on_the_new_version, tree_bytes, words_match


class WritesAt(ServiceRunner):
    """Runs `statement` through its own session right after the first command
    holding `words` (the clinic working through a backend that serves)."""

    def __init__(self, world, words, statement):
        super().__init__(world)
        self.words, self.statement, self.done = words, statement, False

    def __call__(self, command, env_updates, timeout_seconds):
        result = super().__call__(command, env_updates, timeout_seconds)
        if not self.done and words_match(command, self.words):
            self.done = True
            self.world.cluster.sql(self.statement)
        return result


# writes through 1.5.0 before its health check fails, each leaving every
# table's inserted, updated and deleted counts as they stood: the write, and
# a query that shows it still in force
COUNTERLESS_WRITES = {
    "notes erased on request": ("TRUNCATE patient_notes", "SELECT count(*) FROM patient_notes", 0),
    "an x-ray kept as a large object": ("SELECT lo_from_bytea(0, '\\x89504e47'::bytea)",
                                        "SELECT count(*) FROM pg_largeobject_metadata", 1),
}


@pytest.mark.parametrize("statement, shown_by, expected", COUNTERLESS_WRITES.values(), ids=COUNTERLESS_WRITES.keys())
def test_a_write_the_row_counts_miss_stops_the_rollback(ready_for_migration, statement, shown_by, expected):
    world = ready_for_migration()
    runner = WritesAt(world, ("start", "QuorvelServer"), statement)
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_required_recovery$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    assert runner.done
    doc = world.read_journal()
    assert doc["status"] == "REQUIRED_RECOVERY"
    assert doc["history"][-1]["details"]["code"].startswith("rollback_clinic_wrote_since_dump:")
    # nothing restored over it: 1.5.0 over its own database, the write in force
    assert tree_bytes(world.program)["VERSION"] == b"1.5.0\n"
    assert runner.commands("pg_restore") == []
    assert world.cluster.sql(shown_by) == [(expected,)]


class SecondServer(ServiceRunner):
    """Another client of the clinic database (a second server, a reporting
    tool) holds a session from before the migration's dump and commits a
    patient through it once the schema change has begun."""

    def __init__(self, world):
        super().__init__(world)
        self.session, self.patient_id = None, None

    def __call__(self, command, env_updates, timeout_seconds):
        if self.session is None and words_match(command, ("pg_dump",)):
            cluster = self.world.cluster
            self.session = psycopg2.connect(host=str(cluster.sock), port=cluster.port, user="postgres",
                                            dbname="clinic")
            self.session.autocommit = True
        if self.patient_id is None and words_match(command, ("alembic", "upgrade")):
            with self.session.cursor() as cur:
                cur.execute("INSERT INTO patients (name) VALUES ('Patient 78') RETURNING id")
                (self.patient_id,), = cur.fetchall()
        return super().__call__(command, env_updates, timeout_seconds)

    def close(self):
        if self.session is not None:
            self.session.close()


def test_a_session_left_on_the_database_at_the_dump_loses_nothing(ready_for_migration):
    world = ready_for_migration(b2_fails=True)
    plan = world.migration_plan(service_timeout_seconds=1)
    runner = SecondServer(world)
    try:
        with pytest.raises(sr.MigrationRollbackError):
            sr.execute_database_migration_with_rollback(str(world.journal), plan=plan, command_runner=runner)
    finally:
        runner.close()
    # every patient a session was told was saved is there, or none was saved
    if runner.patient_id is not None:
        assert world.cluster.sql(f"SELECT name FROM patients WHERE id = {runner.patient_id}") == [("Patient 78",)]
    else:
        # refused before any schema change: the database untouched, 1.4.0 over it
        assert world.cluster.tables() == world.a_tables
        assert tree_bytes(world.program)["VERSION"] == b"1.4.0\n"
        assert runner.commands("alembic", "upgrade") == []


def test_a_database_that_counts_no_writes_never_serves_the_migrated_schema(ready_for_migration):
    # with the counters off, a change through 1.5.0 could never be told
    world = ready_for_migration()
    world.cluster.sql("ALTER DATABASE clinic SET track_counts = off")
    runner = WritesAt(world, ("start", "QuorvelServer"), "UPDATE patients SET name = 'Mona A.' WHERE id = 1")
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    # wholly 1.4.0, and the change made through whichever backend served is in force
    assert runner.done and world.cluster.sql("SELECT name FROM patients WHERE id = 1") == [("Mona A.",)]
    assert world.cluster.sql("SELECT version_num FROM alembic_version") == [("a1",)]
    assert tree_bytes(world.program)["VERSION"] == b"1.4.0\n"
    assert world.read_journal()["status"] == "ROLLED_BACK"


class LateClient(ServiceRunner):
    """Another client connects while the schema change runs, tries to commit
    a patient and stays on the database."""

    def __init__(self, world):
        super().__init__(world)
        self.session, self.refused = None, None

    def __call__(self, command, env_updates, timeout_seconds):
        result = super().__call__(command, env_updates, timeout_seconds)
        if self.session is None and words_match(command, ("alembic", "upgrade")):
            cluster = self.world.cluster
            self.session = psycopg2.connect(host=str(cluster.sock), port=cluster.port, user="postgres",
                                            dbname="clinic")
            self.session.autocommit = True
            try:
                with self.session.cursor() as cur:
                    cur.execute("INSERT INTO patients (name) VALUES ('Patient 79')")
            except psycopg2.Error as error:
                self.refused = str(error)
        return result


def test_a_client_that_came_during_the_schema_change_loses_nothing(ready_for_migration):
    # a superuser's session is not refused a connection: its write before
    # clients are admitted fails at once (nobody was told it was saved), and
    # the failed health check's rollback restores wholly 1.4.0
    world = ready_for_migration()
    runner = LateClient(world)
    try:
        with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$"):
            sr.execute_database_migration_with_rollback(str(world.journal),
                                                        plan=world.migration_plan(service_timeout_seconds=1),
                                                        command_runner=runner, health_probe=failing_on_the_new_version)
    finally:
        if runner.session is not None:
            runner.session.close()
    assert "being upgraded" in runner.refused
    assert world.cluster.tables() == world.a_tables
    assert tree_bytes(world.program)["VERSION"] == b"1.4.0\n" and world.health()["app_version"] == "1.4.0"
