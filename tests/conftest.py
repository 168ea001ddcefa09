"""Shared test infrastructure.

Servers (PostgreSQL, Redis) are started by the test run itself, once per run:
the first process (xdist worker or plain pytest) that needs one starts it
under a file lock in a folder shared by the run, the others reuse it, and the
controlling pytest process stops everything when the run ends. A detached
watchdog stops the servers should the controller die without cleaning up.

Each worker gets its own PostgreSQL database and its own Redis database index.

Fixtures:
  db_url        "sqlite" | "postgresql": URL of this test's database, tables of
                SQLModel.metadata created and empty, installed as the host's
                database (app.db.engine, settings.DATABASE_URL, env DATABASE_URL)
  engine        the engine on db_url (the same object as app.db.engine)
  session       sqlmodel.Session(engine), closed afterwards
  make_session  factory of further sessions on the same engine, closed at teardown
  pg_engine     like engine, PostgreSQL only (a test using it together with
                engine/session/make_session runs on PostgreSQL only)
  redis_url     URL of an empty Redis database, installed as settings.REDIS_URL
  storage_root  empty folder installed as the storage root
"""

from __future__ import annotations

import contextlib
import fcntl
import gc
import importlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

import pytest

try:
    from . import ownprocess
    from .testfolders import pytest_runtest_makereport  # noqa: F401  (each passing test's folder removed)
except ImportError:  # a copy of this file as a nested run's conftest, beside its own copies of both
    import ownprocess
    from testfolders import pytest_runtest_makereport  # noqa: F401

pytest_plugins = ["pytester"]


# The property and stateful tests' profiles (tests/stateful.py says how to
# use them): "ci", the default, is fixed-seed and short; "local" is the long
# random search run by hand (HYPOTHESIS_PROFILE=local).
def _hypothesis_profiles() -> None:
    from hypothesis import HealthCheck, settings

    slow = [HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much]
    settings.register_profile("ci", derandomize=True, database=None, max_examples=40, stateful_step_count=25,
                              deadline=None, suppress_health_check=slow, print_blob=True)
    settings.register_profile("local", max_examples=1500, stateful_step_count=60, deadline=None,
                              suppress_health_check=slow, print_blob=True)
    settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))


_hypothesis_profiles()


def _runs_state_machines(module) -> bool:
    """A test file of state machines: it defines or imports one, or runs one."""
    from hypothesis.stateful import RuleBasedStateMachine, run_state_machine_as_test
    return any(value is run_state_machine_as_test
               or (isinstance(value, type) and issubclass(value, RuleBasedStateMachine))
               for value in vars(module).values())


def pytest_collection_modifyitems(config, items):
    """Every test of a file of state machines carries the "stateful" mark (the
    sanitized run selects them by it, with the named cases beside them).

    The per-test timeout (pytest.ini) bounds the "ci" profile's runs; the
    other profiles' long searches run as long as their budgets take, unless
    --timeout says otherwise. Cut short, a search would take the example it
    was in for a failure, and end in Hypothesis' "Flaky" when that example,
    replayed, passes."""
    for item in items:
        module = getattr(item, "module", None)
        if module is not None and _runs_state_machines(module):
            item.add_marker(pytest.mark.stateful)
    if os.environ.get("HYPOTHESIS_PROFILE", "ci") == "ci" or config.getoption("timeout", None) is not None:
        return
    for item in items:
        item.add_marker(pytest.mark.timeout(0))


PG_BINDIR = Path(os.environ.get("CLINIC_TEST_PG_BINDIR", "/usr/lib/postgresql/15/bin"))
REDIS_SERVER = os.environ.get("CLINIC_TEST_REDIS_SERVER", "/usr/bin/redis-server")
PG_USER = "postgres"
START_TIMEOUT = 60


# --------------------------------------------------------------------------
# Run identity and the folder shared by all processes of one run


def _is_worker(config) -> bool:
    return hasattr(config, "workerinput")


def _worker_id(config) -> str:
    return config.workerinput["workerid"] if _is_worker(config) else "main"


def pytest_configure(config):
    config.addinivalue_line("markers", "stateful: a test of a file of Hypothesis state machines")
    if _is_worker(config):
        key = config.workerinput["testrunuid"]
        owner = config.workerinput.get("clinic_owner_pid", os.getppid())
    else:
        key = getattr(config.option, "testrunuid", None) or uuid.uuid4().hex
        if hasattr(config.option, "testrunuid"):
            # xdist hands this value to every worker as its testrunuid.
            config.option.testrunuid = key
        owner = os.getpid()
        _become_subreaper()
    # The run's shared folder lives in the temporary folder the run was
    # started with; the controller hands it to the workers, whose own
    # TMPDIR is set below.
    base = config.workerinput.get("clinic_temp_base") if _is_worker(config) else None
    run = SharedRun(key, owner, Path(base or tempfile.gettempdir()))
    config._clinic_run = run
    if _is_worker(config):
        _own_temporary_folder(run, _worker_id(config))
    _isolate_host_environment(run, _worker_id(config))


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    node.workerinput["clinic_owner_pid"] = os.getpid()
    node.workerinput["clinic_temp_base"] = str(node.config._clinic_run.base)


def _own_temporary_folder(run: "SharedRun", worker: str) -> None:
    """Every test worker gets a temporary folder of its own (TMPDIR, inherited
    by its children), so no worker's start-up sweep of killed restores'
    working folders, temporary archives or probes can meet a file another
    worker is using. A run without workers has no one to meet."""
    folder = run.dir / f"tmp-{worker}"
    folder.mkdir(exist_ok=True)
    folder.chmod(0o1777)  # like /tmp: children may run as another user
    os.environ["TMPDIR"] = str(folder)
    tempfile.tempdir = None  # gettempdir() reads TMPDIR again


def pytest_sessionfinish(session):
    # While the servers still run: sessions left unclosed give their pooled
    # connections back and every engine closes its pool. Left to the exit,
    # after the PostgreSQL cluster stopped, each prints a traceback.
    from sqlalchemy.engine import Engine

    gc.collect()
    for engine in [obj for obj in gc.get_objects() if issubclass(type(obj), Engine)]:
        engine.dispose()


def pytest_unconfigure(config):
    run = getattr(config, "_clinic_run", None)
    if run is not None and not _is_worker(config):
        run.shutdown()


def _become_subreaper() -> None:
    """Servers daemonize; let their exit status come back to this process
    instead of leaving zombies behind when init does not reap."""
    with contextlib.suppress(Exception):
        import ctypes

        PR_SET_CHILD_SUBREAPER = 36
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _reap(pid: int) -> None:
    with contextlib.suppress(ChildProcessError):
        os.waitpid(pid, os.WNOHANG)


def _isolate_host_environment(run: "SharedRun", worker: str) -> None:
    """Point the host's settings at throwaway locations before `app` is imported,
    so no test can reach a developer's database or storage by accident."""
    home = run.dir / f"host-{worker}"
    (home / "storage").mkdir(parents=True, exist_ok=True)
    os.environ["DATABASE_URL"] = f"sqlite:///{home / 'unused.db'}"
    os.environ["STORAGE_ROOT_PATH"] = str(home / "storage")
    os.environ["REDIS_URL"] = ""
    os.environ["QUORVEL_MOBILE_INSTANCE_ID_PATH"] = str(home / "mobile" / "mobile_connector_instance_id")


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# Runs detached; stops the run's servers if the controlling process goes away
# without having removed the shared folder itself.
_WATCHDOG = r"""
import json, os, shutil, signal, sys, time
owner, shared = int(sys.argv[1]), sys.argv[2]
sys.path.insert(0, sys.argv[3])
import ownprocess
child = os.fork()
if child:
    with open(os.path.join(shared, "watchdog"), "w") as fh:
        fh.write(str(child))
    os._exit(0)
os.setsid()
def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open("/proc/%d/stat" % pid) as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
while os.path.isdir(shared) and alive(owner):
    time.sleep(0.1)
if os.path.isdir(shared):
    for name in os.listdir(shared):
        if name.endswith(".json"):
            try:
                with open(os.path.join(shared, name)) as fh:
                    info = json.load(fh)
                # the server it started, not whoever has its pid by now
                ownprocess.send(info["process"], info["stop_signal"])
            except Exception:
                pass
    time.sleep(2)
    shutil.rmtree(shared, ignore_errors=True)
"""


class SharedRun:
    """Servers shared by all processes of one test run."""

    def __init__(self, key: str, owner_pid: int, base: Path):
        self.base = base
        # short: a nested run's cluster keeps its socket below a worker's
        # temporary folder in here, and a socket's path has at most 107 bytes
        self.dir = base / f"clinic-{key[:12]}"
        self.owner_pid = owner_pid
        self.dir.mkdir(exist_ok=True)
        self.dir.chmod(0o755)

    @contextlib.contextmanager
    def _locked(self):
        with open(self.dir / "lock", "a+") as fh:
            fcntl.flock(fh, fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.flock(fh, fcntl.LOCK_UN)

    def service(self, name: str, start) -> dict:
        """Info of the running server `name`, starting it with start(folder) if needed.

        start returns a JSON-able dict with at least "pid" and "stop_signal";
        the server's start time is kept beside its pid ("process"), so that
        neither the check that it still runs nor its stop can take another
        process given that pid since for it. A failed start is remembered so
        the other workers fail at once too.
        """
        state = self.dir / f"{name}.json"
        failed = self.dir / f"{name}.failed"
        with self._locked():
            if failed.exists():
                raise RuntimeError(failed.read_text())
            if state.exists():
                info = json.loads(state.read_text())
                if ownprocess.alive(info["process"]):
                    return info
            self._ensure_watchdog()
            folder = self.dir / name
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            try:
                info = start(folder)
                # it answered just now: the pid is still its own
                info["process"] = ownprocess.record(info["pid"])
            except Exception as exc:
                message = f"{name} could not be started: {exc}"
                failed.write_text(message)
                raise RuntimeError(message) from None
            tmp = state.with_suffix(".tmp")
            tmp.write_text(json.dumps(info))
            tmp.rename(state)
            return info

    def _ensure_watchdog(self) -> None:
        if (self.dir / "watchdog").exists():
            return
        # The watchdog forks away at once and writes its pid to "watchdog".
        subprocess.run(
            [sys.executable, "-c", _WATCHDOG, str(self.owner_pid), str(self.dir), str(Path(__file__).parent)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            check=True,
        )

    def shutdown(self) -> None:
        if not self.dir.exists():
            return
        watchdog = None
        with self._locked():
            for state in self.dir.glob("*.json"):
                info = json.loads(state.read_text())
                ownprocess.stop(info["process"], info["stop_signal"])
            with contextlib.suppress(OSError, ValueError):
                watchdog = int((self.dir / "watchdog").read_text())
        shutil.rmtree(self.dir, ignore_errors=True)
        if watchdog is not None:
            # It notices the folder is gone within a poll interval.
            deadline = time.monotonic() + 2
            while _pid_alive(watchdog) and time.monotonic() < deadline:
                time.sleep(0.01)
            _reap(watchdog)


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _tail(path: Path, lines: int = 30) -> str:
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return ""


# --------------------------------------------------------------------------
# PostgreSQL


def _servers_environment() -> dict:
    """The environment the run's servers start with (tests/uninstrumented.py)."""
    try:
        from . import uninstrumented
    except ImportError:  # a nested run's copy of this file, beside its own copy
        import uninstrumented
    return uninstrumented.environment()


def _as_pg_user(argv: list) -> list:
    if os.geteuid() == 0:
        return ["runuser", "-u", PG_USER, "--", *map(str, argv)]
    return [str(a) for a in argv]


def _start_postgres(folder: Path) -> dict:
    data, sock, log = folder / "data", folder / "sock", folder / "server.log"
    sock.mkdir()
    if os.geteuid() == 0:
        import pwd

        pw = pwd.getpwnam(PG_USER)
        for path in (folder, sock):
            os.chown(path, pw.pw_uid, pw.pw_gid)
    folder.chmod(0o700)
    initdb = subprocess.run(
        _as_pg_user([PG_BINDIR / "initdb", "-D", data, "--locale=C", "--encoding=UTF8",
                     "-U", "postgres", "-A", "trust", "--no-sync", "--no-instructions"]),
        capture_output=True, text=True, env=_servers_environment(),
    )
    if initdb.returncode != 0:
        raise RuntimeError(f"initdb failed:\n{initdb.stdout}\n{initdb.stderr}")

    base_conf = (data / "postgresql.conf").read_text()
    last_error = ""
    for _attempt in range(3):
        port = _free_port()
        (data / "postgresql.conf").write_text(base_conf + f"""
# test cluster: throwaway data, tuned for speed
listen_addresses = '127.0.0.1'
port = {port}
unix_socket_directories = '{sock}'
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
wal_level = minimal
max_wal_senders = 0
checkpoint_timeout = 1d
max_wal_size = 4GB
jit = off
timezone = 'UTC'
log_timezone = 'UTC'
""")
        started = subprocess.run(
            _as_pg_user([PG_BINDIR / "pg_ctl", "-D", data, "-l", log, "-w",
                         "-t", str(START_TIMEOUT), "-s", "start"]),
            capture_output=True, text=True, env=_servers_environment(),
        )
        if started.returncode == 0:
            pid = int((data / "postmaster.pid").read_text().split()[0])
            return {
                "pid": pid,
                "stop_signal": int(signal.SIGQUIT),  # immediate shutdown; data is thrown away
                "port": port,
                "socket_dir": str(sock),
                "url": f"postgresql+psycopg2://postgres@/postgres?host={sock}&port={port}",
            }
        last_error = f"{started.stdout}\n{started.stderr}\n{_tail(log)}"
        if "Address already in use" not in last_error:
            break
    raise RuntimeError(f"PostgreSQL did not start:\n{last_error}")


class PgWorkerDatabase:
    """This worker's database on the shared cluster, and its engine.

    Between tests the engine's pooled connections are kept (warm caches) but
    their session state is discarded; tables that were written to are
    emptied and used sequences restarted. An event trigger notes any DDL,
    and then the public schema is rebuilt from SQLModel.metadata instead.
    """

    # Other connections of this database that are inside a transaction or
    # hold advisory locks: a pooled idle connection has neither (its session
    # state is discarded at the end of each test) and is left alone.
    END_LEAKED = """
        SELECT pg_terminate_backend(a.pid, 5000) FROM pg_stat_activity a
         WHERE a.datname = current_database() AND a.pid <> pg_backend_pid()
           AND a.backend_type = 'client backend'
           AND (a.state IS DISTINCT FROM 'idle'
                OR EXISTS (SELECT 1 FROM pg_locks l WHERE l.pid = a.pid AND l.locktype = 'advisory'))
    """

    # Installed next to the public schema after each rebuild. reset() returns
    # true when the schema must be rebuilt, else empties the written tables.
    # Rows go with DELETE rather than TRUNCATE: TRUNCATE rewrites the files
    # of every table referencing the ones emptied, which costs far more.
    # Foreign keys are not checked meanwhile (replica role).
    SUPPORT = """
        CREATE SCHEMA IF NOT EXISTS clinic_test;
        CREATE TABLE IF NOT EXISTS clinic_test.schema_changes (changed boolean NOT NULL);
        DELETE FROM clinic_test.schema_changes;
        INSERT INTO clinic_test.schema_changes VALUES (false);

        CREATE OR REPLACE FUNCTION clinic_test.note_schema_change() RETURNS event_trigger
        LANGUAGE plpgsql AS $$
        BEGIN
            UPDATE clinic_test.schema_changes SET changed = true;
        END $$;

        CREATE OR REPLACE FUNCTION clinic_test.end_leaked_connections() RETURNS void
        LANGUAGE sql AS $$ {END_LEAKED} $$;

        CREATE OR REPLACE FUNCTION clinic_test.reset() RETURNS boolean
        LANGUAGE plpgsql AS $$
        DECLARE
            written regclass;
        BEGIN
            -- Connections a previous test leaked may hold locks: end them.
            PERFORM clinic_test.end_leaked_connections();
            IF (SELECT changed FROM clinic_test.schema_changes) THEN
                RETURN true;
            END IF;
            -- Fail loudly rather than hang if something still holds a lock.
            PERFORM set_config('lock_timeout', '10s', true);
            PERFORM set_config('session_replication_role', 'replica', true);
            FOR written IN
                SELECT c.oid::regclass FROM pg_class c
                 WHERE c.relnamespace = 'public'::regnamespace AND c.relkind = 'r'
                   AND pg_relation_size(c.oid) > 0
            LOOP
                EXECUTE format('DELETE FROM %s', written);
            END LOOP;
            PERFORM setval(format('%I.%I', schemaname, sequencename)::regclass, start_value, false)
               FROM pg_sequences WHERE schemaname = 'public' AND last_value IS NOT NULL;
            RETURN false;
        END $$;

        DROP EVENT TRIGGER IF EXISTS clinic_test_ddl;
        CREATE EVENT TRIGGER clinic_test_ddl ON ddl_command_end
            EXECUTE FUNCTION clinic_test.note_schema_change();
        UPDATE clinic_test.schema_changes SET changed = false;
    """.replace("{END_LEAKED}", END_LEAKED)

    # undefined function / table / schema
    SUPPORT_MISSING = {"42883", "42P01", "3F000"}

    def __init__(self, cluster: dict, name: str):
        import psycopg2
        from sqlalchemy.engine import make_url

        self.name = name
        admin = psycopg2.connect(host=cluster["socket_dir"], port=cluster["port"],
                                 user="postgres", dbname="postgres")
        try:
            admin.autocommit = True
            with admin.cursor() as cur:
                cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
                cur.execute(f'CREATE DATABASE "{name}"')
        finally:
            admin.close()
        self.url = make_url(cluster["url"]).set(database=name).render_as_string(hide_password=False)
        self.engine = _app_db().create_engine_for_url(self.url)
        self._built = False
        self._ddl, self._ddl_key = "", None

    def reset(self) -> None:
        from sqlalchemy import exc, text

        _app_models()
        with self.engine.connect() as conn:
            try:
                rebuild = not self._built or conn.execute(text("SELECT clinic_test.reset()")).scalar_one()
            except exc.DBAPIError as error:
                # A test removed the support objects themselves: rebuild.
                if getattr(error.orig, "pgcode", None) not in self.SUPPORT_MISSING:
                    raise
                conn.rollback()
                rebuild = True
            if rebuild:
                self._rebuild(conn)
            conn.commit()

    def _rebuild(self, conn) -> None:
        from sqlalchemy import text
        from sqlmodel import SQLModel

        conn.execute(text(self.END_LEAKED))
        schemas = conn.execute(text(
            "SELECT quote_ident(nspname) FROM pg_namespace WHERE nspname NOT IN "
            "('pg_catalog', 'information_schema', 'clinic_test') AND nspname NOT LIKE 'pg\\_%'"
        )).scalars().all()
        conn.execute(text("; ".join(
            ["SET LOCAL lock_timeout = '10s'"]
            + [f"DROP SCHEMA {name} CASCADE" for name in schemas]
            + ["CREATE SCHEMA public"]
        )))
        conn.exec_driver_sql(self._schema_ddl(SQLModel.metadata), execution_options={"no_parameters": True})
        conn.execute(text(self.SUPPORT))
        self._built = True

    def _schema_ddl(self, metadata) -> str:
        """create_all's statements as one script: running it in one go is
        several times faster than create_all itself."""
        from sqlalchemy import create_mock_engine

        key = tuple(metadata.tables)
        if self._ddl_key != key:
            statements = []
            mock = create_mock_engine(
                self.engine.url,
                lambda sql, *args, **kwargs: statements.append(str(sql.compile(dialect=mock.dialect)).strip()),
            )
            metadata.create_all(mock, checkfirst=False)
            self._ddl, self._ddl_key = ";\n".join(statements), key
        return self._ddl

    def discard_session_state(self) -> None:
        """DISCARD ALL on every idle pooled connection (settings, session
        advisory locks, temp tables, prepared statements, LISTEN)."""
        held = []
        try:
            for _ in range(self.engine.pool.checkedin()):
                held.append(self.engine.raw_connection())
            for raw in held:
                dbapi = raw.dbapi_connection if hasattr(raw, "dbapi_connection") else raw.connection
                dbapi.rollback()
                dbapi.autocommit = True
                with dbapi.cursor() as cur:
                    cur.execute("DISCARD ALL")
                dbapi.autocommit = False
        finally:
            for raw in held:
                raw.close()


def _shared_service(request, name, start) -> dict:
    # A server that cannot start fails the tests needing it, never skips them.
    try:
        return request.config._clinic_run.service(name, start)
    except Exception as exc:
        error = str(exc)
    pytest.fail(error, pytrace=False)


def _app_db():
    return importlib.import_module("app.db")


def _app_models():
    return importlib.import_module("app.models")


@pytest.fixture(scope="session")
def _pg_cluster(request) -> dict:
    return _shared_service(request, "postgres", _start_postgres)


@pytest.fixture(scope="session")
def _pg_database(request, _pg_cluster) -> PgWorkerDatabase:
    db = PgWorkerDatabase(_pg_cluster, f"clinic_{_worker_id(request.config)}")
    yield db
    db.engine.dispose()


def _install_engine(monkeypatch, engine, url: str) -> None:
    """Make the host's own database access use the test's engine."""
    db = _app_db()
    settings_mod = importlib.import_module("app.settings")
    monkeypatch.setattr(db, "engine", engine)
    monkeypatch.setattr(settings_mod.settings, "DATABASE_URL", url)
    monkeypatch.setattr(settings_mod, "DATABASE_URL", url)
    monkeypatch.setenv("DATABASE_URL", url)


@pytest.fixture
def _pg_fresh(_pg_database, monkeypatch):
    _pg_database.reset()
    _install_engine(monkeypatch, _pg_database.engine, _pg_database.url)
    yield _pg_database.engine
    _pg_database.discard_session_state()


# --------------------------------------------------------------------------
# Database fixtures


@pytest.fixture(params=["sqlite", "postgresql"], ids=["sqlite", "postgresql"])
def db_url(request, tmp_path, monkeypatch) -> str:
    """This test's database, ready: tables of SQLModel.metadata created and
    empty, and installed as the host's database (app.db.engine, DATABASE_URL)."""
    if request.param == "postgresql":
        request.getfixturevalue("_pg_fresh")
        return request.getfixturevalue("_pg_database").url
    path = tmp_path / "clinic.db"
    shutil.copyfile(request.getfixturevalue("_sqlite_template")(), path)
    url = f"sqlite:///{path}"
    eng = _app_db().create_engine_for_url(url)
    request.addfinalizer(eng.dispose)
    _install_engine(monkeypatch, eng, url)
    return url


@pytest.fixture(scope="session")
def _sqlite_template(tmp_path_factory):
    """An SQLite file holding the empty schema, built once per worker (and
    again if more tables got defined): copying it is much faster than
    running create_all for every test."""
    built = {}

    def template() -> Path:
        from sqlmodel import SQLModel

        _app_models()
        key = tuple(SQLModel.metadata.tables)
        if key not in built:
            path = tmp_path_factory.mktemp("sqlite-schema") / "clinic.db"
            eng = _app_db().create_engine_for_url(f"sqlite:///{path}")
            try:
                SQLModel.metadata.create_all(eng)
            finally:
                eng.dispose()
            built[key] = path
        return built[key]

    return template


@pytest.hookimpl(tryfirst=True)
def pytest_generate_tests(metafunc):
    # A test asking for pg_engine runs on PostgreSQL only, also when it uses
    # session / make_session (which follow db_url).
    if "pg_engine" in metafunc.fixturenames and "db_url" in metafunc.fixturenames:
        if not any("db_url" in str(m.args[0]) for m in metafunc.definition.iter_markers("parametrize")):
            metafunc.definition.add_marker(
                pytest.mark.parametrize("db_url", ["postgresql"], indirect=True, ids=["postgresql"])
            )


@pytest.fixture
def engine(db_url):
    return _app_db().engine


@pytest.fixture
def pg_engine(_pg_fresh):
    return _pg_fresh


@pytest.fixture
def session(engine):
    from sqlmodel import Session

    with Session(engine) as s:
        yield s


@pytest.fixture
def dangling(session):
    """`session` whose open transaction may hold rows naming a patient or an
    invoice that has no row: the database's reference checks wait for a commit
    the test never makes (PostgreSQL; SQLite does not enforce them). For the
    tests of code that must still cope with such a row."""
    from sqlalchemy import text

    if session.get_bind().dialect.name == "postgresql":
        session.execute(text("SET CONSTRAINTS ALL DEFERRED"))
    return session


@pytest.fixture
def make_session(engine):
    from sqlmodel import Session

    opened = []

    def factory(**kwargs):
        s = Session(engine, **kwargs)
        opened.append(s)
        return s

    yield factory
    for s in opened:
        s.close()


# --------------------------------------------------------------------------
# Redis


def _start_redis(folder: Path) -> dict:
    import redis

    last_error = ""
    for _attempt in range(3):
        port = _free_port()
        log = folder / "server.log"
        pidfile = folder / "redis.pid"
        started = subprocess.run(
            [REDIS_SERVER, "--port", str(port), "--bind", "127.0.0.1",
             "--save", "", "--appendonly", "no", "--databases", "256",
             "--daemonize", "yes", "--pidfile", str(pidfile), "--logfile", str(log),
             "--dir", str(folder)],
            capture_output=True, text=True, env=_servers_environment(),
        )
        if started.returncode != 0:
            last_error = started.stdout + started.stderr
            continue
        client = redis.Redis(host="127.0.0.1", port=port, socket_connect_timeout=1)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            try:
                client.ping()
                return {"pid": int(pidfile.read_text()), "stop_signal": int(signal.SIGTERM),
                        "url": f"redis://127.0.0.1:{port}"}
            except (redis.ConnectionError, OSError, ValueError):
                if not pidfile.exists() and "Address already in use" in _tail(log):
                    break
                time.sleep(0.02)
        last_error = _tail(log)
    raise RuntimeError(f"Redis did not start:\n{last_error}")


@pytest.fixture(scope="session")
def _redis_server(request) -> dict:
    return _shared_service(request, "redis", _start_redis)


@pytest.fixture
def redis_url(request, _redis_server, monkeypatch) -> str:
    import redis

    worker = _worker_id(request.config)
    index = int(worker[2:]) + 1 if worker.startswith("gw") else 0
    url = f"{_redis_server['url']}/{index}"
    client = redis.Redis.from_url(url)
    try:
        client.flushdb()
    finally:
        client.close()
    settings_mod = importlib.import_module("app.settings")
    monkeypatch.setattr(settings_mod.settings, "REDIS_URL", url)
    monkeypatch.setattr(settings_mod, "REDIS_URL", url)
    monkeypatch.setenv("REDIS_URL", url)
    return url


# --------------------------------------------------------------------------
# Files


# Modules that resolve their storage folders once, at import: a test's own
# storage root must never be what they keep for the worker's later tests.
STORAGE_AT_IMPORT = ("app.services.strongroom", "app.services.switchyard", "app.services.filmrelay",
                     "app.services.outpostdesk", "app.gatekit")


@pytest.fixture
def storage_root(tmp_path, monkeypatch) -> Path:
    for name in STORAGE_AT_IMPORT:
        importlib.import_module(name)  # under the worker's own storage folders
    root = tmp_path / "storage"
    root.mkdir()
    paths = importlib.import_module("app.runtime_paths")
    settings_mod = importlib.import_module("app.settings")
    monkeypatch.setattr(paths, "STORAGE_ROOT_PATH", str(root))
    monkeypatch.setattr(paths, "STORAGE_ROOT", root)
    monkeypatch.setattr(settings_mod.settings, "STORAGE_ROOT_PATH", str(root))
    monkeypatch.setattr(settings_mod, "STORAGE_ROOT_PATH", str(root))
    monkeypatch.setenv("STORAGE_ROOT_PATH", str(root))
    return root


# --------------------------------------------------------------------------
# Process-wide caches start empty for every test: a setting cached by one test
# (the clinic time zone among them) must not reach the next test of the same
# worker, whose database holds other values.


@pytest.fixture(autouse=True)
def _fresh_role_files(monkeypatch):
    """The role and epoch files start absent in every test. The modules fix
    their default paths when first imported, which may happen inside a test
    whose storage root is its own; pin them to the worker's storage instead,
    emptied, so no role a test wrote is seen by a later one."""
    import app.services.outpostdesk as od
    import app.services.switchyard as sy

    folder = Path(os.environ["STORAGE_ROOT_PATH"]) / "enterprise"
    shutil.rmtree(folder, ignore_errors=True)
    monkeypatch.setattr(od, "_ROLE_DIR", folder)
    monkeypatch.setattr(od, "_ROLE_FILE", folder / "server_role.json")
    monkeypatch.setattr(sy, "_EPOCH_FILE", folder / "sync_epoch_v19.json")


@pytest.fixture(autouse=True)
def _fresh_process_caches():
    import app.cache

    app.cache._local.clear()
    gatekit = sys.modules.get("app.gatekit")
    if gatekit is not None:
        gatekit._TZ_CACHE.update(name=None, ts=0.0)
    yield
    app.cache._local.clear()
