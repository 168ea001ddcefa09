"""Two servers of one clinic network in one test process, and the carrier
that plays the host's sync service between them.

Fixtures:
  pair             main ("MAIN", code "MAIN") and branch ("BRANCH", code "BR1"), roles chosen and
                   the sync runtimes configured; parametrised: both on PostgreSQL ("pg-pg"), or
                   the branch on SQLite ("pg-sqlite")
  server_pointers  module attributes each server points at its own folder (override it in a test
                   module to add your own, see README.md)
  server_setup     what runs once on each server after its role is chosen (override to add)

A server's work runs inside its context (``with server.session() as s:``):
the role and epoch files, the storage root and ``app.db.engine`` then point
at that server, so two servers can take turns in one process. The carrier
(``pair.carry(source, target)``) hands every outbox event of the source to
the target as the host's sync service would.
"""

from __future__ import annotations

import contextlib
import importlib
import shutil
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import pytest

from ..relayfixture import branch_row

# (module, attribute, value for a server): pointed while the server's context is entered
BASE_POINTERS = [
    ("app.services.outpostdesk", "_ROLE_DIR", lambda server: server.storage / "enterprise"),
    ("app.services.outpostdesk", "_ROLE_FILE", lambda server: server.storage / "enterprise" / "server_role.json"),
    ("app.services.switchyard", "_EPOCH_FILE", lambda server: server.storage / "enterprise" / "sync_epoch_v19.json"),
    ("app.runtime_paths", "STORAGE_ROOT_PATH", lambda server: str(server.storage)),
    ("app.runtime_paths", "STORAGE_ROOT", lambda server: server.storage),
    ("app.db", "engine", lambda server: server.engine),
]

# entity prefix of an outbox row -> (module, apply function, session-info key that quiets capture): the
# host sync service's table, copied so that a test module may register an engine of its own
APPLIERS = dict(importlib.import_module("app.services.sync_service").APPLIERS)


@dataclass
class Server:
    name: str
    role: str
    code: str
    engine: object
    storage: Path
    pointers: list
    dialect: str = ""

    @contextlib.contextmanager
    def context(self):
        """Points the role and epoch files, the storage root and the host's
        engine (and every extra pointer) at this server; restores them after."""
        saved = []
        try:
            for module_name, attr, value in self.pointers:
                module = importlib.import_module(module_name)
                saved.append((module, attr, getattr(module, attr, _MISSING)))
                setattr(module, attr, value(self))
            yield self
        finally:
            for module, attr, old in reversed(saved):
                if old is _MISSING:
                    delattr(module, attr)
                else:
                    setattr(module, attr, old)

    @contextlib.contextmanager
    def session(self, **kwargs):
        """A session on this server's database, used inside its context.
        Nothing is committed for the caller."""
        from sqlmodel import Session

        with self.context(), Session(self.engine, **kwargs) as s:
            yield s

    def rows(self, model, *conditions, order_by=None):
        """All rows of `model` on this server (a fresh session, detached rows)."""
        from sqlmodel import select

        with self.session(expire_on_commit=False) as s:
            stmt = select(model).where(*conditions) if conditions else select(model)
            if order_by is not None:
                stmt = stmt.order_by(order_by)
            found = list(s.exec(stmt).all())
            s.expunge_all()
            return found


_MISSING = object()


@dataclass
class Delivery:
    event_uid: str
    entity: str
    outcome: str  # "applied", "conflict", "rejected" (epoch judgement), "failed" (apply raised)
    error: str = ""


@dataclass
class Pair:
    main: Server
    branch: Server
    spawn: Callable[..., Server]
    deliveries: list = field(default_factory=list)

    def outbox_events(self, source: Server) -> list:
        """The events the host's sync service would send from `source`: outbox rows
        "pending" or "hub" in sequence order, each as an envelope."""
        from app.services import sync_service

        with source.session() as s:
            return sync_service.outbox_envelopes(s)

    def carry(self, source: Server, target: Server, *, events: Optional[list] = None) -> list:
        """Hands each event of `source` (or the given envelopes) to `target`, one
        transaction per event: the epoch judgement, the apply with capture quieted,
        the event's SyncInbox row, a commit. Outbox rows are left as they are, so a
        second carry delivers everything again. Returns the deliveries."""
        envelopes = self.outbox_events(source) if events is None else events
        done = [self.deliver(target, envelope) for envelope in envelopes]
        self.deliveries.extend(done)
        return done

    def deliver(self, target: Server, envelope: dict) -> Delivery:
        from app.services import sync_service

        with target.session() as s:
            outcome, error = sync_service.deliver_envelope(s, envelope, APPLIERS)
        return Delivery(envelope["event_uid"], envelope["entity"], outcome, error)

    def exchange(self) -> list:
        """Branch to main, then main to branch."""
        return self.carry(self.branch, self.main) + self.carry(self.main, self.branch)


def register_branch(main: Server, code: str) -> None:
    """The branch `code` in main's registry (main takes events from registered branches only)."""
    with main.session() as s:
        branch_row(s, code)
        s.commit()


def _configure_clinical(server: Server, session) -> None:
    importlib.import_module("app.services.chartrelay").configure_v15_runtime(session)


@pytest.fixture
def server_pointers() -> list:
    """Extra (module, attribute, value-for-server) pointers; override to add."""
    return []


@pytest.fixture
def kept_flags():
    """Call with the engine modules whose _RUNTIME_FLAGS a test changes: each
    one's flags are put back as they were after the test."""
    saved = []

    def keep(*modules):
        saved.extend((module, dict(module._RUNTIME_FLAGS)) for module in modules)

    yield keep
    for module, flags in reversed(saved):
        module._RUNTIME_FLAGS.clear()
        module._RUNTIME_FLAGS.update(flags)


def configure_money(server: Server, session) -> None:
    """The money engine switched on at a server (a server_setup step)."""
    importlib.import_module("app.services.coinrelay").configure_v16_runtime(session)


def attachment_store(server: Server) -> Path:
    """A server's attachment store (its objects and previews folders)."""
    return server.storage.resolve() / "enterprise_attachments"


def attachment_pointers() -> list:
    """The attachment engine's folders, each following its server: what a
    test module's server_pointers returns when attachments travel."""
    return [
        ("app.services.filmrelay", "STORAGE_ROOT_PATH", lambda server: str(server.storage.resolve())),
        ("app.services.filmrelay", "UPLOADS_ROOT_PATH", lambda server: str(server.storage.resolve().parent / "uploads")),
        ("app.services.filmrelay", "V17_OBJECT_ROOT", lambda server: attachment_store(server) / "objects"),
        ("app.services.filmrelay", "V17_PREVIEW_ROOT", lambda server: attachment_store(server) / "previews"),
    ]


@pytest.fixture
def server_setup() -> list:
    """Callables (server, session) run once per server after its role is chosen."""
    return [_configure_clinical]


@pytest.fixture(scope="session")
def _mb_pg_databases(request, _pg_cluster, _pg_database):
    kind = type(_pg_database)
    made = {name: kind(_pg_cluster, f"{_pg_database.name}_{name}") for name in ("main", "branch")}
    yield made
    for db in made.values():
        db.engine.dispose()


@pytest.fixture(params=["pg-pg", "pg-sqlite"])
def pair(request, _mb_pg_databases, _sqlite_template, tmp_path, server_pointers, server_setup):
    import app.clinical_sync_v15_contract as clinical_contract
    import app.services.chartrelay as chartrelay
    import app.sync_v19_contract as epoch_contract

    app_db = importlib.import_module("app.db")
    flags = dict(chartrelay._RUNTIME_FLAGS)
    clinical_contract.reset()
    epoch_contract.reset()
    engines = []

    def sqlite_engine(name: str):
        path = tmp_path / f"{name}.db"
        shutil.copyfile(_sqlite_template(), path)
        eng = app_db.create_engine_for_url(f"sqlite:///{path}")
        engines.append(eng)
        return eng

    def pg_engine(name: str):
        db = _mb_pg_databases[name]
        db.reset()
        return db.engine

    mains: list = []

    def make(name: str, role: str, code: str, engine) -> Server:
        storage = tmp_path / name / "storage"
        storage.mkdir(parents=True)
        server = Server(name, role, code, engine, storage, BASE_POINTERS + list(server_pointers),
                        engine.dialect.name)
        with server.session() as s:
            od = importlib.import_module("app.services.outpostdesk")
            od.select_role(role, branch_code=code)
            for step in server_setup:
                step(server, s)
            s.commit()
        if role == "MAIN":
            mains.append(server)
        elif mains:
            register_branch(mains[0], code)
        return server

    def spawn(name: str, role: str, code: str) -> Server:
        """A further server on its own SQLite database and folder (a clone, a third branch)."""
        return make(name, role, code, sqlite_engine(name))

    main = make("main", "MAIN", "MAIN", pg_engine("main"))
    branch_engine = pg_engine("branch") if request.param == "pg-pg" else sqlite_engine("branch")
    branch = make("branch", "BRANCH", "BR1", branch_engine)
    yield Pair(main, branch, spawn)
    chartrelay._RUNTIME_FLAGS.clear()
    chartrelay._RUNTIME_FLAGS.update(flags)
    clinical_contract.reset()
    epoch_contract.reset()
    for eng in engines:
        eng.dispose()
    for name in ("main", "branch"):
        if request.param == "pg-pg" or name == "main":
            _mb_pg_databases[name].discard_session_state()
