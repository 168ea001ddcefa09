"""What the upgrade's programs take from the server's environment: the checked
connection settings laid over it, none of libpq's variables that would take a
database program to another server, database, role or service definition,
and a bare program name found on the search path, never in the current
folder."""

import contextlib
import json
import os
import subprocess

import pytest

from .. import uninstrumented

from app.services import liftguard as lg
from app.services import schemarewind as sr
from app.services import swapwright as sw
from .conftest import CLINIC_SQL, PG_DUMP, PG_ISREADY, PG_RESTORE, PSQL

SHOW_ENV = "import json, os; print(json.dumps(dict(os.environ)))"

REDIRECTING = {"PGSERVICE": "elsewhere", "PGSERVICEFILE": "/srv/elsewhere.conf", "PGSYSCONFDIR": "/srv/elsewhere",
               "PGHOSTADDR": "192.0.2.7", "PGHOST": "db.example", "PGPORT": "6543", "PGDATABASE": "other",
               "PGUSER": "intruder", "PGOPTIONS": "-c search_path=elsewhere", "PGTARGETSESSIONATTRS": "read-write",
               "PGLOADBALANCEHOSTS": "random"}
PASSING = {"PGPASSWORD": "from-server", "PGPASSFILE": "/srv/pgpass", "PGSSLMODE": "prefer", "PGAPPNAME": "clinic",
           "CLINIC_TOOL_HOME": "/opt/clinic"}
CHECKED = {"PGHOST": "127.0.0.1", "PGPORT": "5432", "PGUSER": "clinic", "PGDATABASE": "clinic"}

# each module's default runner: (command, checked settings) -> completed run
RUNNERS = {
    "migration": lambda command, env: sr._default_command_runner(command, env, 10),
    "snapshot": lambda command, env: lg._run_local_command(command, env_updates=env, timeout_seconds=10),
    "replacement": lambda command, env: sw._default_command_runner(command, 10),
}
FAILURES = {"migration": sr.MigrationRollbackError, "snapshot": lg.SafetySnapshotError,
            "replacement": sw.InPlaceReplacementError}


@pytest.mark.parametrize("module", RUNNERS)
def test_children_get_the_checked_settings_and_no_redirecting_variable(module, monkeypatch):
    for name, value in {**REDIRECTING, **PASSING}.items():
        monkeypatch.setenv(name, value)
    checked = {} if module == "replacement" else CHECKED  # pg_isready gets host and port as arguments
    seen = json.loads(RUNNERS[module](["/usr/bin/python3", "-c", SHOW_ENV], checked).stdout)
    assert {name: value for name, value in seen.items() if name in REDIRECTING} == checked
    assert {name: seen.get(name) for name in PASSING} == PASSING
    assert os.environ["PGSERVICE"] == "elsewhere"


@pytest.mark.parametrize("module", ["migration", "replacement"])
def test_a_bare_program_name_comes_from_the_search_path(module, tmp_path, monkeypatch):
    def tool(folder, said):
        folder.mkdir()
        (folder / "clinic-tool").write_text(f"#!/bin/sh\necho {said}\n")
        (folder / "clinic-tool").chmod(0o755)

    tool(tmp_path / "here", "current folder")
    tool(tmp_path / "onpath", "search path")
    monkeypatch.chdir(tmp_path / "here")
    monkeypatch.setenv("PATH", f"{tmp_path / 'onpath'}:/usr/bin:/bin")
    assert RUNNERS[module](["clinic-tool"], {}).stdout == "search path\n"
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    with pytest.raises(FAILURES[module]) as refused:
        RUNNERS[module](["clinic-tool"], {})
    assert str(refused.value).endswith(":clinic-tool") and isinstance(refused.value.__cause__, FileNotFoundError)


# --------------------------------------------------------------------------
# Real programs against the test cluster, with a service definition and a
# host address in the server's environment pointing elsewhere


class Elsewhere:
    """The clinic database, a decoy database that a service definition names,
    and, inside `around(kind, ...)`, that service ("service") or a host address
    refusing connections ("hostaddr") in the server's environment."""

    def __init__(self, pg_databases, folder):
        self.clinic = pg_databases.create(CLINIC_SQL)
        self.decoy = pg_databases.create("CREATE TABLE decoy (id int PRIMARY KEY); INSERT INTO decoy VALUES (7)")
        self.services = folder / "pg_service.conf"
        self.services.write_text(f"[elsewhere]\nhost=127.0.0.1\nport={self.decoy['PGPORT']}\n"
                                 f"dbname={self.decoy['PGDATABASE']}\nuser=postgres\n")

    @contextlib.contextmanager
    def around(self, *kinds):
        with pytest.MonkeyPatch.context() as patch:
            if "service" in kinds:
                patch.setenv("PGSERVICEFILE", str(self.services))
                patch.setenv("PGSERVICE", "elsewhere")
            if "hostaddr" in kinds:
                patch.setenv("PGHOSTADDR", "127.0.0.2")  # the cluster listens on 127.0.0.1 only
            yield


@pytest.fixture
def elsewhere(pg_databases, tmp_path):
    return Elsewhere(pg_databases, tmp_path)


@pytest.mark.parametrize("kind", ["service", "hostaddr"])
def test_snapshot_dump_is_of_the_checked_database(elsewhere, pg_databases, tmp_path, kind):
    target = tmp_path / "database" / "quorvel-before-upgrade.dump"
    plan = lg.SafetySnapshotPlan(
        edition="PRO", current_version="1.4.0", program_root=str(tmp_path), programdata_root=str(tmp_path),
        backend_env_path="x", runtime_info_path="y", pg_dump_executable=str(PG_DUMP),
        pg_restore_executable=str(PG_RESTORE), postgres_env=elsewhere.clinic, alembic_revision="a1",
        command_timeout_seconds=60)
    with elsewhere.around(kind):
        lg._create_database_dump(plan, target)
    assert pg_databases.tables(pg_databases.restore_into_new(target)) == pg_databases.tables(elsewhere.clinic)


@pytest.mark.parametrize("kind", ["service", "hostaddr"])
def test_restore_empties_and_fills_the_checked_database_only(elsewhere, pg_databases, tmp_path, kind):
    clinic, decoy = elsewhere.clinic, elsewhere.decoy
    (tmp_path / "database").mkdir()
    subprocess.run([str(PG_DUMP), "-Fc", "-f", str(tmp_path / "database" / "quorvel-before-upgrade.dump")],
                   env=uninstrumented.environment(clinic), check=True)
    before, decoy_before = pg_databases.tables(clinic), pg_databases.tables(decoy)
    plan = sr.MigrationRollbackPlan(
        edition="PRO", current_version="1.4.0", target_version="1.5.0", program_root="", programdata_root="",
        snapshot_root="", target_versions_dir="", target_alembic_head="b2", python_executable="",
        alembic_ini_path="", alembic_working_directory="", pg_restore_executable=str(PG_RESTORE),
        psql_executable=str(PSQL), pg_isready_executable="", postgres_env=clinic, health_url="",
        expected_product_variant="PRO", command_timeout_seconds=60)
    with elsewhere.around(kind):
        sr._restore_database(tmp_path, plan, runner=sr._default_command_runner, pg_env=sr._validated_pg_env(clinic))
    assert pg_databases.tables(decoy) == decoy_before
    assert pg_databases.tables(clinic) == before


def test_readiness_asks_the_given_host(elsewhere):
    port = int(elsewhere.clinic["PGPORT"])
    with elsewhere.around("service", "hostaddr"):
        assert sr._default_readiness_probe(str(PG_ISREADY), port, "127.0.0.1", 5, 5, elsewhere.clinic) is True
        assert sw._default_readiness_probe(str(PG_ISREADY), port, "127.0.0.1", 5, 5) is True
