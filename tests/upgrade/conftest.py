import importlib.util
import json
import os
import shutil
import stat
import sys
import textwrap
import uuid
from pathlib import Path

import pytest

from .. import uninstrumented

sys.path.insert(0, str(Path(__file__).resolve().parent))

PG_BIN = uninstrumented.postgresql_programs()
PG_DUMP = PG_BIN / "pg_dump"
PG_RESTORE = PG_BIN / "pg_restore"


def _backup_files_helpers():
    path = Path(__file__).resolve().parents[1] / "backup_files" / "conftest.py"
    found = importlib.util.spec_from_file_location("_upgrade_backup_files_helpers", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def run_child(script: str, **kw):
    """run_child of tests/backup_files: a fresh interpreter, optionally with a
    file-size limit (fsize_limit=) or as the unprivileged account (as_nobody=)."""
    return _backup_files_helpers().run_child(script, **kw)


@pytest.fixture
def journal(tmp_path):
    return tmp_path / "ProgramData" / "QuorvelClient" / "updates" / "upgrade-transaction.json"


# --------------------------------------------------------------------------
# PostgreSQL: fresh databases of the test cluster, reached over 127.0.0.1


class PgDatabases:
    def __init__(self, cluster):
        self.cluster = cluster
        self.names = []

    def _admin(self, dbname="postgres"):
        import psycopg2

        conn = psycopg2.connect(host=self.cluster["socket_dir"], port=self.cluster["port"],
                                user="postgres", dbname=dbname)
        conn.autocommit = True
        return conn

    def create(self, sql: str = "") -> dict:
        """A new database holding `sql`; its settings as PostgreSQL variables."""
        name = f"lift_{uuid.uuid4().hex[:12]}"
        self._run_admin(f'CREATE DATABASE "{name}"')
        self.names.append(name)
        if sql:
            conn = self._admin(name)
            try:
                with conn.cursor() as cur:
                    cur.execute(sql)
            finally:
                conn.close()
        return {"PGHOST": "127.0.0.1", "PGPORT": str(self.cluster["port"]), "PGUSER": "postgres",
                "PGDATABASE": name}

    def tables(self, env: dict) -> dict:
        """Every table of the public schema with its rows, in a fixed order."""
        conn = self._admin(env["PGDATABASE"])
        try:
            with conn.cursor() as cur:
                cur.execute("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1")
                out = {}
                for (table,) in cur.fetchall():
                    cur.execute(f'SELECT * FROM "{table}" ORDER BY 1')
                    out[table] = [tuple(bytes(v) if isinstance(v, memoryview) else v for v in row)
                                  for row in cur.fetchall()]
                return out
        finally:
            conn.close()

    def restore_into_new(self, dump: Path) -> dict:
        """pg_restore of `dump` into a new empty database."""
        import subprocess

        env = self.create()
        done = subprocess.run([str(PG_RESTORE), "--no-owner", "--exit-on-error", "-d", env["PGDATABASE"], str(dump)],
                              env=uninstrumented.environment(env), capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return env

    def _run_admin(self, *statements):
        conn = self._admin()
        try:
            with conn.cursor() as cur:
                for sql in statements:
                    cur.execute(sql)
        finally:
            conn.close()

    def drop_all(self):
        self._run_admin(*[f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)' for name in self.names])


CLINIC_SQL = """
CREATE TABLE patients (id serial PRIMARY KEY, name text NOT NULL, born date, note text);
CREATE TABLE visits (id bigint PRIMARY KEY, patient_id int REFERENCES patients(id), at timestamptz,
                     fee numeric(10, 2), scan bytea);
INSERT INTO patients (name, born, note) VALUES ('Mona Adel', '1990-04-02', 'مريضة'), ('Karim', NULL, E'a\\tb');
INSERT INTO visits SELECT g, 1 + g % 2, '2026-01-01T08:00Z'::timestamptz + g * interval '1 hour', g * 12.5,
                          decode(md5(g::text), 'hex') FROM generate_series(1, 500) g;
"""


@pytest.fixture
def pg_databases(_pg_cluster):
    dbs = PgDatabases(_pg_cluster)
    yield dbs
    dbs.drop_all()


@pytest.fixture
def clinic_db(pg_databases):
    """A fresh database with two filled tables; its PostgreSQL settings."""
    return pg_databases.create(CLINIC_SQL)


# --------------------------------------------------------------------------
# Fake client programs: executable scripts handed in as program paths


FAKE_SCRIPTS = {
    # exits 1 after printing to both outputs
    "exit1": "import sys\nprint('out'); print('boom', file=sys.stderr); sys.exit(1)\n",
    # exits 0 and writes nothing
    "nofile": "pass\n",
    # pg_dump writing an empty file
    "emptyfile": "import sys\nopen(sys.argv[sys.argv.index('--file') + 1], 'wb').close()\n",
    # pg_restore printing blank lines only
    "blank": "print(); print('   '); print('\\t')\n",
    # starts a child of its own, notes both pids and sleeps
    "sleeper": textwrap.dedent("""\
        import os, subprocess, sys, time
        child = subprocess.Popen(["/bin/sleep", "60"])
        with open(os.environ["FAKE_PIDS"], "w") as fh:
            fh.write(f"{os.getpid()} {child.pid}")
        time.sleep(60)
        """),
    # records argv and environment; acts as a working pg_dump or pg_restore
    "recorder": textwrap.dedent("""\
        import json, os, sys
        with open(os.environ["FAKE_RECORD"], "a") as fh:
            fh.write(json.dumps({"argv": sys.argv, "env": dict(os.environ)}) + "\\n")
        if "--file" in sys.argv:
            with open(sys.argv[sys.argv.index("--file") + 1], "wb") as out:
                out.write(b"PGDMP fake archive")
        else:
            print("; Archive created at fake")
            print("1; 2615 2200 SCHEMA - public pg")
        """),
}


@pytest.fixture
def fake_program(tmp_path):
    """fake_program(kind, name) -> path of an executable standing in for a client program."""
    folder = tmp_path / "fakebin"
    folder.mkdir(exist_ok=True)

    def make(kind: str, name: str = "pg_dump") -> Path:
        path = folder / kind / name
        path.parent.mkdir(exist_ok=True)
        path.write_text("#!/usr/bin/python3\n" + FAKE_SCRIPTS[kind])
        path.chmod(0o755)
        return path

    return make


def read_records(path: Path) -> list:
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


# --------------------------------------------------------------------------
# Program trees, with links and special files on request


def make_tree(root: Path, *, hazard: str | None = None) -> Path:
    """A program folder: files at several depths, an empty folder, an empty
    file and a dot file; `hazard` adds one of: file_link, dir_link, dangling,
    fifo, socket."""
    (root / "bin" / "lib").mkdir(parents=True)
    (root / "empty").mkdir()
    (root / "app.exe").write_bytes(b"MZ" + bytes(range(256)) * 40)
    (root / "bin" / "Run.dll").write_bytes(b"dll" * 1000)
    (root / "bin" / "lib" / "deep.pyd").write_bytes(os.urandom(3000))
    (root / "bin" / "zero.dat").write_bytes(b"")
    (root / ".hidden").write_text("dot")
    (root / "bin" / "readonly.cfg").write_text("ro")
    (root / "bin" / "readonly.cfg").chmod(0o444)
    outside = root.parent / f"{root.name}-outside"
    if hazard in ("file_link", "dir_link"):
        outside.mkdir(exist_ok=True)
        (outside / "secret.txt").write_text("secret")
    if hazard == "file_link":
        (root / "bin" / "linked.txt").symlink_to(outside / "secret.txt")
    elif hazard == "dir_link":
        (root / "bin" / "linked").symlink_to(outside, target_is_directory=True)
    elif hazard == "dangling":
        (root / "bin" / "dangling").symlink_to(root / "missing")
    elif hazard == "fifo":
        os.mkfifo(root / "bin" / "pipe")
    elif hazard == "socket":
        import socket

        sock = socket.socket(socket.AF_UNIX)
        sock.bind(str(root / "bin" / "sock"))
        sock.close()
    return root


@pytest.fixture
def tree(tmp_path):
    return lambda name="program", hazard=None: make_tree(tmp_path / name, hazard=hazard)


def mode_of(path: Path) -> int:
    return stat.S_IMODE(path.lstat().st_mode)


@pytest.fixture
def shared_dir():
    """A folder the unprivileged child can reach (tmp_path's parents are private)."""
    import tempfile

    path = Path(tempfile.mkdtemp(prefix="lift-shared-", dir="/tmp"))
    path.chmod(0o777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


# --------------------------------------------------------------------------
# In-place replacement: an installation ready for it, a fake clock and a
# loopback health endpoint


@pytest.fixture
def swap_install(tmp_path, fake_program, monkeypatch):
    from swap_install import Installation

    monkeypatch.setenv("FAKE_RECORD", str(tmp_path / "record.jsonl"))
    return Installation(tmp_path / "site", fake_program("recorder", "pg_dump"), fake_program("recorder", "pg_restore"))


@pytest.fixture
def fake_clock(monkeypatch):
    """The replacement module's clock and pauses on a clock that only sleeping moves."""
    from app.services import swapwright
    from swap_install import FakeClock

    clock = FakeClock()
    monkeypatch.setattr(swapwright, "time", clock)
    return clock


class HealthServer:
    """A loopback HTTP server answering every GET with `status` and `body`;
    `requests` holds (path, headers) of each request."""

    def __init__(self):
        import http.server
        import threading

        self.status, self.body, self.headers = 200, b"{}", {}
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requests.append((self.path, dict(self.headers)))
                self.send_response(owner.status)
                for name, value in owner.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(owner.body)))
                self.end_headers()
                self.wfile.write(owner.body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/api/v1/health", host="127.0.0.1"):
        return f"http://{host}:{self.port}{path}"

    def answer(self, document=None, *, status=200, body=None, headers=None):
        self.status = status
        self.body = body if body is not None else json.dumps(document).encode()
        self.headers = headers or {}

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def health_server():
    server = HealthServer()
    yield server
    server.close()


# Migration: a target runtime with Alembic, an installation ready for it and
# a recording command runner

PSQL = PG_BIN / "psql"
PG_ISREADY = PG_BIN / "pg_isready"
# the real interpreter file, not the /usr/bin/python3 link, with Debian's python3-alembic
ALEMBIC_PYTHON = Path("/usr/bin/python3.11")

ALEMBIC_INI = """\
[alembic]
script_location = %(here)s/migrations

[loggers]
keys = root,alembic

[handlers]
keys = console

[formatters]
keys = generic

[logger_root]
level = WARN
handlers = console

[logger_alembic]
level = INFO
handlers =
qualname = alembic

[handler_console]
class = StreamHandler
args = (sys.stderr,)
formatter = generic

[formatter_generic]
format = %(levelname)-5.5s [%(name)s] %(message)s
"""

# connects from the PG* variables alone (libpq reads them), one transaction per revision
ALEMBIC_ENV = """\
from alembic import context
from sqlalchemy import create_engine

engine = create_engine("postgresql+psycopg2://")
with engine.connect() as connection:
    context.configure(connection=connection, target_metadata=None, transaction_per_migration=True)
    with context.begin_transaction():
        context.run_migrations()
"""

ALEMBIC_REVISIONS = {
    "a1": (None, "op.create_table('patients', sa.Column('id', sa.Integer, primary_key=True), sa.Column('name', sa.Text))"),
    "b1": ("a1", "op.add_column('patients', sa.Column('phone', sa.Text))"),
    "b2": ("b1", "op.create_table('visits', sa.Column('id', sa.Integer, primary_key=True))"),
}


def make_target_runtime(root: Path, revisions: dict = ALEMBIC_REVISIONS) -> Path:
    """An Alembic runtime folder: alembic.ini, migrations/env.py and one script a revision."""
    versions = root / "migrations" / "versions"
    versions.mkdir(parents=True)
    (root / "alembic.ini").write_text(ALEMBIC_INI)
    (root / "migrations" / "env.py").write_text(ALEMBIC_ENV)
    for index, (rev, (down, body)) in enumerate(revisions.items()):
        (versions / f"{index:03d}_{rev}.py").write_text(
            f"from alembic import op\nimport sqlalchemy as sa\n\nrevision = {rev!r}\ndown_revision = {down!r}\n"
            f"branch_labels = None\ndepends_on = None\n\n\ndef upgrade():\n    {body}\n\n\ndef downgrade():\n    pass\n")
    return root


class RecordingRunner:
    """A command runner that records (command, env_updates, timeout) and answers
    from a list of (returncode, stdout, stderr); the last answer repeats."""

    def __init__(self, *answers):
        self.answers = list(answers) or [(0, "", "")]
        self.calls = []

    def __call__(self, command, env_updates, timeout_seconds):
        import subprocess

        self.calls.append((list(command), dict(env_updates), timeout_seconds))
        code, out, err = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        return subprocess.CompletedProcess(list(command), code, out, err)

    @property
    def commands(self):
        return [call[0] for call in self.calls]


def make_migration_installation(tmp_path: Path, postgres_env: dict, *, journal_fields: dict | None = None,
                                manifest_fields: dict | None = None, **plan_fields):
    """Program and ProgramData folders, a verified snapshot, an open journal at
    the replacement's hand-off step and a target runtime; returns the journal
    path and a plan that passes validation unless told otherwise."""
    from app.services import liftguard
    from app.services import schemarewind

    program = tmp_path / "Program"
    programdata = tmp_path / "ProgramData"
    snapshot = programdata / "backups" / "snapshot-t-1"
    (program / "bin").mkdir(parents=True)
    (snapshot / "program").mkdir(parents=True)
    (snapshot / "program" / "app.exe").write_bytes(b"MZ old")
    metadata = {"transaction_id": "t-1", "edition": "PRO", "current_version": "1.2.0", "enterprise_version": None,
                "alembic_revision": "a1", **(manifest_fields or {})}
    liftguard._build_manifest(snapshot, metadata=metadata)
    journal = programdata / "updates" / "upgrade-transaction.json"
    journal.parent.mkdir(parents=True)
    doc = {"schema_version": 1, "transaction_id": "t-1", "status": "IN_PROGRESS",
           "current_step": "REPLACEMENT_READY_FOR_MIGRATION", "edition": "PRO", "current_version": "1.2.0",
           "target_version": "1.3.0", "enterprise_version": None, "updated_at": "2026-03-01T08:00:00Z",
           "history": [], **(journal_fields or {})}
    journal.write_text(json.dumps(doc))
    runtime = make_target_runtime(program / "runtime")
    fields = dict(edition="PRO", current_version="1.2.0", target_version="1.3.0", program_root=str(program),
                  programdata_root=str(programdata), snapshot_root=str(snapshot),
                  target_versions_dir=str(runtime / "migrations" / "versions"), target_alembic_head="b2",
                  python_executable=str(ALEMBIC_PYTHON), alembic_ini_path=str(runtime / "alembic.ini"),
                  alembic_working_directory=str(runtime), pg_restore_executable=str(PG_RESTORE),
                  psql_executable=str(PSQL), pg_isready_executable=str(PG_ISREADY), postgres_env=postgres_env,
                  health_url="http://127.0.0.1:8000/api/v1/health", expected_product_variant="PRO")
    fields.update(plan_fields)
    return journal, schemarewind.MigrationRollbackPlan(**fields)


# --------------------------------------------------------------------------
# An installation with a PostgreSQL cluster of its own (tests/upgrade/installation.py)


@pytest.fixture(scope="module")
def private_cluster():
    import tempfile

    from installation import PrivateCluster

    parent = Path(tempfile.mkdtemp(prefix="lift-pg-", dir="/tmp"))  # reachable by the server's account
    parent.chmod(0o755)
    cluster = PrivateCluster(parent / "pg")
    cluster.start()
    yield cluster
    cluster.destroy()
    shutil.rmtree(parent, ignore_errors=True)


@pytest.fixture
def make_world(tmp_path, private_cluster):
    """make_world(b2_fails=False, at_head=False, seeding=False) -> installation.World at 1.4.0 / a1."""
    from installation import World

    made = []

    def make(**kw):
        world = World(tmp_path / f"install{len(made)}", private_cluster, **kw)
        made.append(world)
        return world

    yield make
    for world in made:
        world.stop_backend()


@pytest.fixture
def ready_for_migration(make_world):
    """ready_for_migration(**make_world's options) -> a World whose 1.5.0 files
    are in place, its journal at REPLACEMENT_READY_FOR_MIGRATION: the opening
    of every migration test."""

    def ready(**kw):
        world = make_world(**kw)
        world.install_b()
        world.write_journal("REPLACEMENT_READY_FOR_MIGRATION")
        return world

    return ready
