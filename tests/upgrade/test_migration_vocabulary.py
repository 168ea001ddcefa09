import dataclasses

import pytest

from app.services import liftbase as lb
from app.services import liftguard as lg
from app.services import schemarewind as sr

E = sr.MigrationRollbackError
REQUIRED = ["edition", "current_version", "target_version", "program_root", "programdata_root", "snapshot_root",
            "target_versions_dir", "target_alembic_head", "python_executable", "alembic_ini_path",
            "alembic_working_directory", "pg_restore_executable", "psql_executable", "pg_isready_executable",
            "postgres_env", "health_url", "expected_product_variant"]
LOCAL = {"PGHOST": "127.0.0.1", "PGPORT": "5432", "PGUSER": "clinic", "PGDATABASE": "quorvel"}


def refusal(fn, *args, **kw):
    with pytest.raises(E) as info:
        fn(*args, **kw)
    return str(info.value)


def test_names_from_the_foundation_and_the_snapshot():
    assert issubclass(E, RuntimeError)
    assert sr.load_transaction_journal is lb.load_transaction_journal
    assert sr.TransactionJournalError is lb.TransactionJournalError
    assert sr.verify_safety_snapshot is lg.verify_safety_snapshot and sr.SafetySnapshotError is lg.SafetySnapshotError
    assert sr.TERMINAL_JOURNAL_STATES == {"COMPLETED", "ROLLED_BACK", "CANCELLED"}
    assert sr._INTERNAL_CWD_KEY == "__QUORVEL_COMMAND_CWD__" and sr.DEFAULT_HEALTH_PATH == "/api/v1/health"


def test_plan_defaults_and_immutability():
    plan = sr.MigrationRollbackPlan(**{name: name for name in REQUIRED})
    assert (plan.backend_service_name, plan.postgres_service_name) == ("QuorvelServer", "QuorvelPostgreSQL")
    assert plan.smoke_queries == ("SELECT 1", "SELECT version_num FROM alembic_version")
    assert plan.enterprise_version is None
    assert (plan.service_timeout_seconds, plan.readiness_timeout_seconds, plan.health_timeout_seconds,
            plan.command_timeout_seconds) == (60, 60, 90, 300)
    assert sr.MigrationRollbackPlan(*REQUIRED) == plan and hash(sr.MigrationRollbackPlan(*REQUIRED)) == hash(plan)
    assert sr.MigrationRollbackPlan(*REQUIRED, smoke_queries=()).smoke_queries == ()
    with pytest.raises(dataclasses.FrozenInstanceError):
        plan.edition = "PRO"
    with pytest.raises(TypeError):
        sr.MigrationRollbackPlan(*REQUIRED[:-1])


def test_graph_report_and_result():
    same = sr.MigrationGraphReport("c", "c", 3, ("c",))
    assert not same.migration_required
    assert same.as_dict() == {"current_revision": "c", "target_head": "c", "revision_count": 3,
                              "forward_path": ["c"], "migration_required": False}
    case = sr.MigrationGraphReport(current_revision="a", target_head="A", revision_count=1, forward_path=("a", "A"))
    assert case.migration_required
    doc = case.as_dict()
    doc["forward_path"].append("x")
    assert case.forward_path == ("a", "A") and case.as_dict()["forward_path"] == ["a", "A"]
    result = sr.MigrationRollbackResult("t", "h", True, 2, "COMPLETED", "MIGRATION_HEALTH_VERIFIED")
    assert list(result.as_dict().items()) == [("transaction_id", "t"), ("target_alembic_head", "h"), ("migrated", True),
                                             ("smoke_query_count", 2), ("final_status", "COMPLETED"),
                                             ("journal_step", "MIGRATION_HEALTH_VERIFIED")]


@pytest.mark.parametrize("text, ok", [("a1_b.c-D", True), ("", False), ("a b", False), ("a/b", False),
                                      ("é1", False), ("a:1", False)])
def test_revision_token(text, ok):
    assert bool(sr._REVISION_TOKEN.match(text)) == ok


@pytest.mark.parametrize("text, ok", [("SELECT 1", True), ("  \n\tselect 1", True), ("SeLeCt*", True),
                                      ("SELECTED", False), ("WITH x AS (SELECT 1) SELECT 1", False), ("", False)])
def test_read_only_pattern(text, ok):
    assert bool(sr._READ_ONLY_SQL.match(text)) == ok


def env(**kw):
    out = dict(LOCAL)
    for key, value in kw.items():
        if value is None:
            out.pop(key, None)
        else:
            out[key] = value
    return out


@pytest.mark.parametrize("values, code", [
    (None, "incomplete_postgres_env"),
    ({}, "incomplete_postgres_env"),
    (env(PGOPTIONS="-c x=y"), "unexpected_postgres_env"),
    (env(HOME="/root"), "unexpected_postgres_env"),
    ({"PGHOSTADDR": "10.0.0.1", "PGHOST": "localhost"}, "unexpected_postgres_env"),  # allowed names first
    (env(PGUSER=None), "incomplete_postgres_env"),
    (env(PGDATABASE="   "), "incomplete_postgres_env"),
    (env(PGPORT="0"), "invalid_postgres_port"),
    (env(PGPORT="65536"), "invalid_postgres_port"),
    (env(PGPORT="port"), "invalid_postgres_port"),
    (env(PGPORT="99999", PGHOST="10.0.0.5"), "invalid_postgres_port"),  # port before host
    (env(PGHOST="192.168.1.10"), "postgres_must_be_local"),
    (env(PGHOST="127.0.0.2"), "postgres_must_be_local"),
    (env(PGHOST="[::1]"), "postgres_must_be_local"),
    (env(PGHOST="localhost."), "postgres_must_be_local"),
    (env(PGHOST="10.0.0.5", PGDATABASE="host=10.0.0.5 dbname=x"), "postgres_must_be_local"),  # host before dbname
    (env(PGDATABASE="host=10.0.0.5 dbname=quorvel"), "invalid_postgres_database"),
    (env(PGDATABASE="postgres://10.0.0.5/quorvel"), "invalid_postgres_database"),
    (env(PGDATABASE="postgresql://10.0.0.5:5433/quorvel"), "invalid_postgres_database"),
])
def test_pg_env_refusals(values, code):
    assert refusal(sr._validated_pg_env, values) == code


def test_pg_env_accepted_forms():
    given = {"pghost": " LOCALHOST ", "PGPORT": " +65535 ", "pguser": "u", "PGDATABASE": "postgres_db",
             "PGPASSWORD": "s3=cret", "PGSSLMODE": "disable", "PGCONNECT_TIMEOUT": 5}
    out = sr._validated_pg_env(given)
    assert out == {"PGHOST": " LOCALHOST ", "PGPORT": " +65535 ", "PGUSER": "u", "PGDATABASE": "postgres_db",
                   "PGPASSWORD": "s3=cret", "PGSSLMODE": "disable", "PGCONNECT_TIMEOUT": "5"}
    assert out is not given and given["PGCONNECT_TIMEOUT"] == 5
    assert sr._validated_pg_env(env(PGHOST="::1", PGPORT="1")) == env(PGHOST="::1", PGPORT="1")
    # a later key with the same upper-case form wins
    assert sr._validated_pg_env({**LOCAL, "pgport": "6000"})["PGPORT"] == "6000"
    with pytest.raises(E) as info:
        sr._validated_pg_env(env(PGPORT="x"))
    assert isinstance(info.value.__cause__, ValueError)
