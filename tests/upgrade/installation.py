"""An installed clinic server stood in for on this machine, for the rollback,
migration and pipeline tests.

- `PrivateCluster`: a PostgreSQL 15 cluster of its own (initdb in a temporary
  folder, 127.0.0.1 on a free port) that the tests really stop and start.
- `ServiceRunner`: the recording command runner. "sc.exe query|stop|start"
  of "QuorvelPostgreSQL" drives the cluster through pg_ctl; of
  "QuorvelServer" the installed tree's own health server (`health_server.py`
  of the program root, reporting the tree's VERSION, ok only while the
  database stands at the tree's REVISION; in a world made with `seeding`,
  it first seeds its version's defaults as the server does at every start,
  in one transaction that registers the upgrade's token when the runtime
  folder holds one). Every other command runs for real.
  `kill_at` makes the runner SIGKILL its own process when a command holding
  all of the given words comes up (the crash tests run it in a child).
- `World`: program tree A (1.4.0 at a1) with uploads, runtime env files in
  ProgramData, the target runtime B (1.5.0: b1 adds a table with a foreign
  key and moves data into it, b2 adds a column), a database at a1 with clinic
  rows, a verified safety snapshot of A and an open journal. With `seeding`,
  the database holds the settings table 1.4.0 has seeded, and every start of
  the backend seeds.
"""

import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

if str(Path(__file__).resolve().parents[1]) not in sys.path:
    sys.path.append(str(Path(__file__).resolve().parents[1]))  # tests/: the shared port reservation
import ownprocess  # noqa: E402
import uninstrumented  # noqa: E402
from ports import reserve_port  # noqa: E402

PG_BIN = uninstrumented.postgresql_programs()
PG_USER = "postgres"


def free_port() -> int:
    # a port of this test's own for the life of the world: its health server
    # stops and starts again on it, and a number bind(0) handed out could be
    # another test's server by then
    return reserve_port()


def _as_pg_user(argv):
    argv = [str(a) for a in argv]
    return ["runuser", "-u", PG_USER, "--", *argv] if os.geteuid() == 0 else argv


class PrivateCluster:
    def __init__(self, folder: Path):
        self.folder = folder
        self.data, self.sock, self.log = folder / "data", folder / "sock", folder / "server.log"
        # the cluster's account must reach its folder whatever the umask:
        # folders made on the way to it are opened to traversal
        for parent in reversed(folder.parents):
            if not parent.exists():
                parent.mkdir()
                parent.chmod(0o755)
        folder.mkdir()
        self.sock.mkdir()
        if os.geteuid() == 0:
            pw = pwd.getpwnam(PG_USER)
            for path in (folder, self.sock):
                os.chown(path, pw.pw_uid, pw.pw_gid)
        folder.chmod(0o700)
        done = subprocess.run(_as_pg_user([PG_BIN / "initdb", "-D", self.data, "--locale=C", "--encoding=UTF8",
                                           "-U", "postgres", "-A", "trust", "--no-sync", "--no-instructions"]),
                              capture_output=True, text=True, env=uninstrumented.environment())
        assert done.returncode == 0, done.stderr
        self.port = free_port()
        with open(self.data / "postgresql.conf", "a") as conf:
            conf.write(f"\nlisten_addresses = '127.0.0.1'\nport = {self.port}\n"
                       f"unix_socket_directories = '{self.sock}'\nfsync = off\nsynchronous_commit = on\n"
                       "full_page_writes = off\ntimezone = 'UTC'\n")

    def ctl(self, *args) -> subprocess.CompletedProcess:
        return subprocess.run(_as_pg_user([PG_BIN / "pg_ctl", "-D", self.data, "-l", self.log, *args]),
                              capture_output=True, text=True, timeout=120, env=uninstrumented.environment())

    def start(self):
        done = self.ctl("-w", "-t", "60", "start")
        assert done.returncode == 0, done.stdout + done.stderr

    def power_cut(self):
        """The server dies as in a power cut (every committed transaction is
        in its WAL, synchronous_commit being on) and starts again: crash
        recovery, every statistics counter zeroed, every session gone."""
        self.ctl("-m", "immediate", "stop")
        self.start()

    def running(self) -> bool:
        return self.ctl("status").returncode == 0

    def destroy(self):
        self.ctl("-m", "immediate", "stop")
        shutil.rmtree(self.folder, ignore_errors=True)

    def env(self, database="clinic") -> dict:
        return {"PGHOST": "127.0.0.1", "PGPORT": str(self.port), "PGUSER": "postgres", "PGDATABASE": database}

    def sql(self, statement: str, database="clinic"):
        """Runs one statement over the socket; its rows, or None."""
        import psycopg2

        conn = psycopg2.connect(host=str(self.sock), port=self.port, user="postgres", dbname=database)
        conn.autocommit = True
        try:
            with conn.cursor() as cur:
                cur.execute(statement)
                return cur.fetchall() if cur.description else None
        finally:
            conn.close()

    def tables(self, database="clinic", *, kept=False) -> dict:
        """Every table of every non-system schema, with its columns and rows; the
        schemas a rollback kept of the databases it replaced only with `kept`."""
        out = {}
        where = "" if kept else r" AND schemaname NOT LIKE 'replaced\_%'"
        for schema, table in self.sql("SELECT schemaname, tablename FROM pg_tables WHERE schemaname NOT IN "
                                      "('pg_catalog', 'information_schema')" + where + " ORDER BY 1, 2", database):
            cols = self.sql(f"SELECT column_name FROM information_schema.columns WHERE table_schema = '{schema}' "
                            f"AND table_name = '{table}' ORDER BY ordinal_position", database)
            rows = self.sql(f'SELECT * FROM "{schema}"."{table}" ORDER BY 1', database)
            out[f"{schema}.{table}"] = ([c for (c,) in cols], [tuple(str(v) for v in r) for r in rows])
        return out


# --------------------------------------------------------------------------
# The installed tree's health server

HEALTH_SERVER = textwrap.dedent("""\
    import json, os, sys
    from http.server import BaseHTTPRequestHandler, HTTPServer
    from pathlib import Path
    import psycopg2

    HERE = Path(__file__).resolve().parent
    VERSION = (HERE / "VERSION").read_text().strip()
    REVISION = (HERE / "REVISION").read_text().strip()

    def revision():
        try:
            conn = psycopg2.connect("")
            try:
                with conn.cursor() as cur:
                    cur.execute("SELECT version_num FROM alembic_version")
                    return cur.fetchone()[0]
            finally:
                conn.close()
        except Exception:
            return None

    # the defaults each version's start-up seeding gives a database that lacks them
    SEEDS = {"1.4.0": [("app.product_name", "Quorvel")],
             "1.5.0": [("app.product_name", "Quorvel"), ("ui.help_text_default_off_v20757", "1")]}

    # the server's start-up seeding: one transaction, opened by the upgrade's
    # token when there is one; a token that is refused (spent, or its mark
    # gone) is dropped and the seeding runs without it
    def seed():
        token_file = Path(os.environ["STANDIN_PROGRAMDATA"]) / "runtime" / "upgrade-seeding.token"
        token = token_file.read_text().strip() if token_file.is_file() else None
        conn = psycopg2.connect("")
        try:
            for registering in ([True, False] if token else [False]):
                try:
                    with conn, conn.cursor() as cur:
                        if registering:
                            cur.execute("SELECT upgrade_write_mark.register_seeding(%s)", (token,))
                        cur.executemany("INSERT INTO clinic_settings VALUES (%s, %s) ON CONFLICT (key) DO NOTHING",
                                        SEEDS[VERSION])
                    return
                except psycopg2.Error:
                    if not registering:
                        raise
        finally:
            conn.close()

    if os.environ.get("STANDIN_PROGRAMDATA"):
        try:
            seed()
        except psycopg2.Error:
            pass  # no database to seed: the health check says so

    class Health(BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path != "/api/v1/health":
                self.send_error(404)
                return
            body = json.dumps({"ok": revision() == REVISION, "app_version": VERSION,
                               "product_variant": "PRO"}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    HTTPServer(("127.0.0.1", int(sys.argv[1])), Health).serve_forever()
    """)


def backend_serving(root: Path) -> bool:
    """Whether the health server the backend.pid file of `root` names still runs."""
    pidfile = root / "backend.pid"
    return pidfile.exists() and ownprocess.alive(pidfile.read_text())


# The health servers this process started, by their record in backend.pid:
# each is reaped by its own Popen only, so its pid stays its own until then.
_STARTED: dict = {}


def words_match(command, words) -> bool:
    """Whether every word is part of some argument of the command."""
    return all(any(w in str(part) for part in command) for w in words)


def failing_on_the_new_version(url, timeout):
    """A health probe to which 1.5.0 answers not ok (1.4.0 as it answers)."""
    from app.services import schemarewind

    payload = schemarewind._default_health_probe(url, timeout)
    return {**payload, "ok": False} if payload.get("app_version") == "1.5.0" else payload


class ServiceRunner:
    """The recording runner; `calls` holds every command with its environment additions."""

    def __init__(self, world: "World", *, kill_at=None, fail=None):
        self.world = world
        self.calls = []
        self.kill_at = kill_at  # words of the command at which this process dies
        self.fail = fail or {}  # words -> exit code returned instead of running

    def __call__(self, command, env_updates, timeout_seconds):
        command = [str(c) for c in command]
        self.calls.append((command, dict(env_updates)))
        if self.kill_at and all(any(w in part for part in command) for w in self.kill_at):
            os.kill(os.getpid(), signal.SIGKILL)
        for words, code in self.fail.items():
            if all(any(w in part for part in command) for w in words):
                return subprocess.CompletedProcess(command, code, "", "failed on purpose")
        if command[:1] == ["sc.exe"] and len(command) == 3:
            verb, name = command[1], command[2]
            if name == "QuorvelPostgreSQL":
                return self._postgres(verb, command)
            if name == "QuorvelServer":
                return self._backend(verb, command)
        from app.services import schemarewind

        return schemarewind._default_command_runner(command, env_updates, timeout_seconds)

    def commands(self, *words):
        return [c for c, _ in self.calls if all(any(w in part for part in c) for w in words)]

    def _state(self, command, running):
        return subprocess.CompletedProcess(command, 0, f"STATE : {4 if running else 1}  "
                                                       f"{'RUNNING' if running else 'STOPPED'}\n", "")

    def _postgres(self, verb, command):
        cluster = self.world.cluster
        if verb == "stop":
            cluster.ctl("-w", "-m", "fast", "stop")
        elif verb == "start":
            cluster.start()
        return self._state(command, cluster.running())

    def _backend(self, verb, command):
        # The pid file holds the server's pid with its start time: a server that
        # ended is never taken for (or stopped as) the process given its pid since.
        pidfile = self.world.root / "backend.pid"
        started = pidfile.read_text() if pidfile.exists() else ""
        if verb == "stop" and started and ownprocess.alive(started):
            server = _STARTED.pop(started, None)
            ownprocess.stop(started, signal.SIGTERM, timeout=None, reap=server is None)
            if server is not None:
                server.wait()
        elif verb == "start" and not (started and ownprocess.alive(started)):
            for text in [t for t, kept in _STARTED.items() if kept.poll() is not None]:
                del _STARTED[text]  # ended by itself, now reaped
            seeding = {"STANDIN_PROGRAMDATA": str(self.world.programdata)} if self.world.seeding else {}
            server = subprocess.Popen([sys.executable, str(self.world.program / "health_server.py"),
                                       str(self.world.health_port)],
                                      env={**os.environ, **self.world.cluster.env(), **seeding},
                                      stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            started = ownprocess.record(server.pid)  # not reaped yet: the pid is its own
            _STARTED[started] = server
            pidfile.write_text(started)
            deadline = time.monotonic() + 120   # a bound for a hang: a starved machine is slow to start a server
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", self.world.health_port), timeout=0.5).close()
                    break
                except OSError:
                    time.sleep(0.05)
        return self._state(command, bool(started) and ownprocess.alive(started))


# --------------------------------------------------------------------------
# Program trees, the target runtime and the database

CLINIC_SQL = """
CREATE TABLE patients (id serial PRIMARY KEY, name text NOT NULL, note text);
CREATE TABLE visits (id bigint PRIMARY KEY, patient_id int NOT NULL REFERENCES patients(id), fee numeric(10, 2));
INSERT INTO patients (name, note) VALUES ('Mona Adel', 'مريضة حساسية'), ('Karim', 'x-ray 2026'), ('Lina', NULL);
INSERT INTO visits SELECT g, 1 + g % 3, g * 12.5 FROM generate_series(1, 300) g;
CREATE TABLE alembic_version (version_num varchar(32) NOT NULL PRIMARY KEY);
INSERT INTO alembic_version VALUES ('a1');
"""

MIGRATIONS = {
    "a1": ("None", "pass"),
    # a table with a foreign key to a dumped one; the notes move into it
    "b1": ("'a1'", """\
op.execute("CREATE TABLE patient_notes (id serial PRIMARY KEY, "
           "patient_id int NOT NULL REFERENCES patients(id), body text NOT NULL)")
op.execute("INSERT INTO patient_notes (patient_id, body) SELECT id, note FROM patients WHERE note IS NOT NULL")
op.execute("ALTER TABLE patients DROP COLUMN note")"""),
    "b2": ("'b1'", 'op.execute("ALTER TABLE visits ADD COLUMN room text")'),
}

ENV_PY = textwrap.dedent("""\
    from alembic import context
    from sqlalchemy import create_engine

    engine = create_engine("postgresql+psycopg2://")
    with engine.connect() as connection:
        context.configure(connection=connection, target_metadata=None, transaction_per_migration=True)
        with context.begin_transaction():
            context.run_migrations()
    """)


def write_program(root: Path, version: str, revision: str):
    (root / "bin").mkdir(parents=True, exist_ok=True)
    (root / "VERSION").write_text(version + "\n")
    (root / "REVISION").write_text(revision + "\n")
    (root / "health_server.py").write_text(HEALTH_SERVER)
    (root / "bin" / "server.dll").write_bytes(f"server {version}".encode() * 200)


def write_runtime(root: Path, *, b2_fails=False) -> Path:
    """The target runtime's Alembic folder; its versions folder is returned."""
    versions = root / "migrations" / "versions"
    versions.mkdir(parents=True)
    (root / "alembic.ini").write_text("[alembic]\nscript_location = %(here)s/migrations\n")
    (root / "migrations" / "env.py").write_text(ENV_PY)
    (root / "migrations" / "script.py.mako").write_text("")
    for rev, (down, body) in MIGRATIONS.items():
        if rev == "b2" and b2_fails:
            body = 'op.execute("ALTER TABLE visits ADD COLUMN room text")\nop.execute("SELECT 1 / 0")'
        (versions / f"{rev}.py").write_text(
            f"from alembic import op\n\nrevision = '{rev}'\ndown_revision = {down}\n\n\n"
            f"def upgrade():\n" + textwrap.indent(body, "    ") + "\n\n\ndef downgrade():\n    pass\n")
    return versions


def tree_bytes(root: Path) -> dict:
    """Relative path -> bytes of every file below root."""
    return {rel: data for rel, (data, _mode) in tree_files(root).items()}


def tree_files(root: Path) -> dict:
    """Relative path -> (bytes, mode) of every file below root."""
    return {p.relative_to(root).as_posix(): (p.read_bytes(), p.stat().st_mode & 0o777)
            for p in sorted(root.rglob("*")) if p.is_file()}


class World:
    TRANSACTION = "3f2b9c1e4d5a46f7a8b9c0d1e2f3a4b5"

    def __init__(self, root: Path, cluster: PrivateCluster, *, b2_fails=False, at_head=False, snapshot=True,
                 seeding=False):
        self.root, self.cluster, self.seeding = root, cluster, seeding
        self.health_port = free_port()
        self.program = root / "Program Files" / "Quorvel Pro"
        self.programdata = root / "ProgramData" / "QuorvelClient"
        self.journal = self.programdata / "updates" / "upgrade-transaction.json"
        self.snapshot = self.programdata / "updates" / "snapshots" / self.TRANSACTION
        self.runtime = root / "target-runtime"
        self.versions = write_runtime(self.runtime, b2_fails=b2_fails)

        write_program(self.program, "1.4.0", "a1")
        (self.program / "bin" / "obsolete.dll").write_bytes(b"only in 1.4.0")
        (self.program / "uploads").mkdir()
        (self.program / "uploads" / "xray-1.png").write_bytes(b"\x89PNG" + os.urandom(500))
        runtime_files = self.programdata / "runtime"
        runtime_files.mkdir(parents=True)
        (runtime_files / "backend.env").write_text("DATABASE_URL=postgresql://127.0.0.1/clinic\n")
        (runtime_files / "runtime-info.env").write_text("QUORVEL_VERSION=1.4.0\n")
        self.journal.parent.mkdir(parents=True)

        if not cluster.running():
            cluster.start()
        cluster.sql('DROP DATABASE IF EXISTS clinic WITH (FORCE)', "postgres")
        cluster.sql('CREATE DATABASE clinic', "postgres")
        cluster.sql(CLINIC_SQL)
        if seeding:
            cluster.sql("CREATE TABLE clinic_settings (key text PRIMARY KEY, value text NOT NULL);"
                        "INSERT INTO clinic_settings VALUES ('app.product_name', 'Quorvel')")
        if at_head:
            cluster.sql("UPDATE alembic_version SET version_num = 'b2'")

        self.a_program = tree_bytes(self.program)
        self.a_runtime = tree_bytes(runtime_files)
        self.a_tables = cluster.tables()
        if snapshot:
            self.take_snapshot(at_head)

    def take_snapshot(self, at_head=False):
        """The snapshot of A made by hand: dump, copies, owner-only modes, manifest."""
        from app.services import liftguard

        cluster, runtime_files = self.cluster, self.programdata / "runtime"
        (self.snapshot / "database").mkdir(parents=True)
        done = subprocess.run([str(PG_BIN / "pg_dump"), "--format=custom", "--file",
                               str(self.snapshot / "database" / "quorvel-before-upgrade.dump")],
                              env=uninstrumented.environment(cluster.env()), capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        shutil.copytree(self.program, self.snapshot / "program")
        shutil.copytree(runtime_files, self.snapshot / "runtime")
        for p in self.snapshot.rglob("*"):
            p.chmod(0o700 if p.is_dir() else 0o600)
        self.metadata = {"transaction_id": self.TRANSACTION, "edition": "PRO", "current_version": "1.4.0",
                         "enterprise_version": None, "alembic_revision": "b2" if at_head else "a1"}
        liftguard._build_manifest(self.snapshot, metadata=self.metadata)

    def write_journal(self, step, status="IN_PROGRESS", **fields):
        doc = {"schema_version": 1, "transaction_id": self.TRANSACTION, "status": status, "current_step": step,
               "edition": "PRO", "current_version": "1.4.0", "target_version": "1.5.0",
               "enterprise_version": None, "updated_at": "2026-12-27T00:00:00+00:00",
               "history": [{"at": "2026-12-27T00:00:00+00:00", "step": step, "status": status}]}
        doc.update(fields)
        self.journal.write_text(json.dumps(doc))

    def read_journal(self) -> dict:
        return json.loads(self.journal.read_text())

    def steps(self) -> list:
        return [(e["step"], e["status"]) for e in self.read_journal()["history"]][1:]

    def install_b(self):
        """The program files as the replacement leaves them."""
        write_program(self.program, "1.5.0", "b2")
        (self.program / "bin" / "obsolete.dll").unlink(missing_ok=True)

    def stage_b(self):
        """The staged 1.5.0 tree with its manifest (one obsolete file); the manifest's digest."""
        import hashlib

        self.staged = self.root / "staging" / "program"
        write_program(self.staged, "1.5.0", "b2")
        files = [{"path": rel, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
                 for rel, (data, _mode) in tree_files(self.staged).items()]
        doc = {"schema_version": 1, "edition": "PRO", "target_version": "1.5.0", "files": files,
               "obsolete_files": ["bin/obsolete.dll"]}
        self.manifest = self.staged / "replacement-manifest.json"
        self.manifest.write_text(json.dumps(doc, indent=2))
        self.manifest_sha = hashlib.sha256(self.manifest.read_bytes()).hexdigest()
        return self.manifest_sha

    def replacement_plan(self, **kw):
        from app.services import swapwright

        fields = dict(edition="PRO", current_version="1.4.0", target_version="1.5.0",
                      program_root=str(self.program), programdata_root=str(self.programdata),
                      staged_program_root=str(self.staged), snapshot_root=str(self.snapshot),
                      manifest_path=str(self.manifest), trusted_manifest_sha256=self.manifest_sha,
                      pg_isready_executable=str(PG_BIN / "pg_isready"), postgres_host="127.0.0.1",
                      postgres_port=self.cluster.port,
                      health_url=f"http://127.0.0.1:{self.health_port}/api/v1/health",
                      expected_product_variant="PRO", defer_backend_health_for_migration=True,
                      service_timeout_seconds=30, readiness_timeout_seconds=30, health_timeout_seconds=10,
                      command_timeout_seconds=30)
        fields.update(kw)
        return swapwright.InPlaceReplacementPlan(**fields)

    def migration_plan(self, **kw):
        from app.services import schemarewind

        fields = dict(edition="PRO", current_version="1.4.0", target_version="1.5.0",
                      program_root=str(self.program), programdata_root=str(self.programdata),
                      snapshot_root=str(self.snapshot), target_versions_dir=str(self.versions),
                      target_alembic_head="b2", python_executable=os.path.realpath(sys.executable),
                      alembic_ini_path=str(self.runtime / "alembic.ini"),
                      alembic_working_directory=str(self.runtime),
                      pg_restore_executable=str(PG_BIN / "pg_restore"), psql_executable=str(PG_BIN / "psql"),
                      pg_isready_executable=str(PG_BIN / "pg_isready"), postgres_env=self.cluster.env(),
                      health_url=f"http://127.0.0.1:{self.health_port}/api/v1/health",
                      expected_product_variant="PRO", service_timeout_seconds=30, readiness_timeout_seconds=30,
                      health_timeout_seconds=10, command_timeout_seconds=120)
        fields.update(kw)
        return schemarewind.MigrationRollbackPlan(**fields)

    def stop_backend(self):
        ServiceRunner(self)(["sc.exe", "stop", "QuorvelServer"], {}, 10)

    def health(self) -> dict:
        from app.services import schemarewind

        return schemarewind._default_health_probe(f"http://127.0.0.1:{self.health_port}/api/v1/health", 5)
