"""Alembic on a real database, the head check, the smoke queries through psql."""
from dataclasses import replace

import pytest

from app.services import schemarewind as sr
from .conftest import ALEMBIC_PYTHON, RecordingRunner, make_migration_installation

E = sr.MigrationRollbackError


@pytest.fixture
def migration(tmp_path, pg_databases):
    env = pg_databases.create()
    journal, plan = make_migration_installation(tmp_path, env, command_timeout_seconds=120)
    return plan, sr._validated_pg_env(env), pg_databases


def run_alembic(plan, pg_env, *args):
    return sr._run_checked(sr._alembic_command(plan, *args), runner=sr._default_command_runner, env_updates=pg_env,
                           timeout_seconds=plan.command_timeout_seconds, error_code="alembic_upgrade_failed",
                           working_directory=plan.alembic_working_directory)


def test_alembic_command_line(tmp_path):
    _, plan = make_migration_installation(tmp_path, {})
    ini = str((tmp_path / "Program" / "runtime" / "alembic.ini").resolve())
    assert sr._alembic_command(plan) == (str(ALEMBIC_PYTHON), "-m", "alembic", "-c", ini)
    assert sr._alembic_command(plan, "upgrade", "head")[-3:] == (ini, "upgrade", "head")
    link = tmp_path / "python-link"
    link.symlink_to(ALEMBIC_PYTHON)
    with pytest.raises(E, match=f"^symlink_not_allowed:{link}$"):
        sr._alembic_command(replace(plan, python_executable=str(link)))


def test_head_check_on_a_real_database_below_and_at_the_head(migration):
    plan, pg_env, dbs = migration
    # a fresh database has no revision: Alembic prints no head
    with pytest.raises(E, match="^resulting_alembic_head_mismatch$"):
        sr._verify_database_head(plan, runner=sr._default_command_runner, pg_env=pg_env)
    run_alembic(plan, pg_env, "upgrade", "b1")
    with pytest.raises(E, match="^resulting_alembic_head_mismatch$"):
        sr._verify_database_head(plan, runner=sr._default_command_runner, pg_env=pg_env)
    run_alembic(plan, pg_env, "upgrade", "head")
    sr._verify_database_head(plan, runner=sr._default_command_runner, pg_env=pg_env)
    assert set(dbs.tables(pg_env)) == {"alembic_version", "patients", "visits"}
    assert dbs.tables(pg_env)["alembic_version"] == [("b2",)]


def test_head_check_command_and_failed_run(migration):
    plan, pg_env, _ = migration
    runner = RecordingRunner((0, "b2 (head)\n", ""))
    sr._verify_database_head(plan, runner=runner, pg_env=pg_env)
    (command, env_updates, timeout), = runner.calls
    assert command == list(sr._alembic_command(plan, "current")) and timeout == 120
    assert env_updates == {**pg_env, sr._INTERNAL_CWD_KEY: plan.alembic_working_directory}
    # a failed run is refused before its output is looked at
    with pytest.raises(E, match="^alembic_current_failed$"):
        sr._verify_database_head(plan, runner=RecordingRunner((1, "b2 (head)", "")), pg_env=pg_env)
    # the upgrade's own code, from a real failing run
    with pytest.raises(E, match="^alembic_upgrade_failed$"):
        run_alembic(plan, {**pg_env, "PGDATABASE": "no_such_database"}, "upgrade", "head")


@pytest.mark.parametrize("out, err, ok", [
    ("b2 (head)\n", "", True),
    ("", "INFO  [alembic] Context impl\nb2 (head)", True),
    (None, "b2", True),
    ("b2", None, True),
    (None, None, False),
    ("b20 (head)", "", False),
    ("xb2 (head)", "", False),
    ("b2.1", "", False),
    ("rev b2-x", "", False),
    ("(b2)", "", True),
    ("B2 (head)", "", False),
])
def test_head_must_be_a_whole_token(migration, out, err, ok):
    plan, pg_env, _ = migration
    check = lambda: sr._verify_database_head(plan, runner=RecordingRunner((0, out, err)), pg_env=pg_env)
    if ok:
        check()
    else:
        with pytest.raises(E, match="^resulting_alembic_head_mismatch$"):
            check()


def with_queries(plan, queries, **kw):
    return replace(plan, smoke_queries=queries, **kw)


def test_default_smoke_queries_on_a_migrated_database(migration):
    plan, pg_env, _ = migration
    run_alembic(plan, pg_env, "upgrade", "head")
    sr._run_smoke_queries(plan, runner=sr._default_command_runner, pg_env=pg_env)
    runner = RecordingRunner()
    sr._run_smoke_queries(plan, runner=runner, pg_env=pg_env)
    psql = plan.psql_executable
    assert runner.commands == [[psql, "-X", "--no-psqlrc", "-v", "ON_ERROR_STOP=1", "-Atqc", "SELECT 1"],
                               [psql, "-X", "--no-psqlrc", "-v", "ON_ERROR_STOP=1", "-Atqc",
                                "SELECT version_num FROM alembic_version"]]
    for _, env_updates, timeout in runner.calls:
        assert env_updates == {**pg_env, "PGOPTIONS": "-c default_transaction_read_only=on"} and timeout == 120
    assert "PGOPTIONS" not in pg_env


def test_a_failing_query_stops_the_rest(migration):
    plan, pg_env, _ = migration
    # no alembic_version table yet: the second default query fails on the real database
    with pytest.raises(E, match="^migration_smoke_query_failed$"):
        sr._run_smoke_queries(plan, runner=sr._default_command_runner, pg_env=pg_env)
    runner = RecordingRunner((1, "", "ERROR"), (0, "", ""))
    with pytest.raises(E, match="^migration_smoke_query_failed$"):
        sr._run_smoke_queries(plan, runner=runner, pg_env=pg_env)
    assert len(runner.calls) == 1


@pytest.mark.parametrize("query", ["SELECT 1 AS n INTO copied",
                                   "SELECT setval('patients_id_seq', 50)",
                                   "SELECT count(*) FROM (SELECT 1) x, LATERAL (SELECT nextval('patients_id_seq')) y"])
def test_a_query_that_writes_fails(migration, query):
    plan, pg_env, dbs = migration
    run_alembic(plan, pg_env, "upgrade", "head")
    with pytest.raises(E, match="^migration_smoke_query_failed$"):
        sr._run_smoke_queries(with_queries(plan, (query,)), runner=sr._default_command_runner, pg_env=pg_env)
    assert "copied" not in dbs.tables(pg_env)
    assert sr._READ_ONLY_SQL.match(query)  # validation lets it through: it starts with SELECT


def test_missing_psql_fails_before_any_query(migration, tmp_path):
    plan, pg_env, _ = migration
    runner = RecordingRunner()
    missing = tmp_path / "no-psql"
    with pytest.raises(E, match=f"^missing_path:{missing}$"):
        sr._run_smoke_queries(with_queries(plan, plan.smoke_queries, psql_executable=str(missing)), runner=runner,
                              pg_env=pg_env)
    assert runner.calls == []
