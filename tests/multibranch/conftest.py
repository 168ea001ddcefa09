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
import json
import shutil
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import pytest

# (module, attribute, value for a server): pointed while the server's context is entered
BASE_POINTERS = [
    ("app.services.outpostdesk", "_ROLE_DIR", lambda server: server.storage / "enterprise"),
    ("app.services.outpostdesk", "_ROLE_FILE", lambda server: server.storage / "enterprise" / "server_role.json"),
    ("app.services.switchyard", "_EPOCH_FILE", lambda server: server.storage / "enterprise" / "sync_epoch_v19.json"),
    ("app.runtime_paths", "STORAGE_ROOT_PATH", lambda server: str(server.storage)),
    ("app.runtime_paths", "STORAGE_ROOT", lambda server: server.storage),
    ("app.db", "engine", lambda server: server.engine),
]

# entity prefix of an outbox row -> (module, apply function, session-info key that quiets capture)
APPLIERS = {
    "clinical_": ("app.services.chartrelay", "apply_clinical_event", "quorvel_sync_v15_apply"),
    "financial_": ("app.services.coinrelay", "apply_financial_event", "quorvel_sync_v16_apply"),
    "attachment_": ("app.services.filmrelay", "apply_attachment_metadata_event", "quorvel_sync_v17_apply"),
}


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
        from sqlmodel import select

        from app.models import SyncOutbox

        switchyard = importlib.import_module("app.services.switchyard")
        with source.session() as s:
            rows = s.exec(
                select(SyncOutbox)
                .where(SyncOutbox.status.in_(("pending", "hub")))
                .order_by(SyncOutbox.sequence_no, SyncOutbox.id)
            ).all()
            return [
                {
                    "event_uid": row.event_uid,
                    "branch_code": row.branch_code,
                    "entity": row.entity,
                    "operation": row.operation,
                    "sequence_no": row.sequence_no,
                    "payload": json.loads(row.payload),
                    "epochs": dict(switchyard.event_epoch_payload(row), event_uid=row.event_uid),
                }
                for row in rows
            ]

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
        prefix = next((p for p in APPLIERS if envelope["entity"].startswith(p)), None)
        if prefix is None:
            raise LookupError(f"no applier for outbox entity {envelope['entity']!r}")
        module_name, function, quiet_key = APPLIERS[prefix]
        apply = getattr(importlib.import_module(module_name), function)
        switchyard = importlib.import_module("app.services.switchyard")
        uid, source_code = envelope["event_uid"], envelope["branch_code"]
        with target.session() as s:
            s.info[quiet_key] = True
            try:
                switchyard.accept_inbound_epoch(s, source_branch_code=source_code, event=envelope["epochs"],
                                                event_uid=uid)
            except ValueError as exc:
                s.rollback()
                return self._inbox(s, envelope, "rejected", str(exc))
            try:
                outcome = apply(s, event_uid=uid, source_branch_code=source_code, payload=envelope["payload"])
            except (ValueError, PermissionError, LookupError) as exc:
                s.rollback()
                return self._inbox(s, envelope, "failed", f"{type(exc).__name__}: {exc}")
            return self._inbox(s, envelope, outcome, "")

    @staticmethod
    def _inbox(s, envelope: dict, outcome: str, error: str) -> Delivery:
        from datetime import datetime

        from sqlmodel import select

        from app.models import SyncInbox

        row = s.exec(select(SyncInbox).where(SyncInbox.event_uid == envelope["event_uid"])).first()
        if row is None:
            row = SyncInbox(event_uid=envelope["event_uid"], source_branch_code=envelope["branch_code"],
                            entity=envelope["entity"], operation=envelope["operation"],
                            payload=json.dumps(envelope["payload"], ensure_ascii=False, sort_keys=True))
        row.status = outcome
        row.attempts = int(row.attempts or 0) + 1
        row.last_error = error or None
        if outcome in ("applied", "conflict"):
            row.applied_at = datetime.utcnow()
        s.add(row)
        s.commit()
        return Delivery(envelope["event_uid"], envelope["entity"], outcome, error)

    def exchange(self) -> list:
        """Branch to main, then main to branch."""
        return self.carry(self.branch, self.main) + self.carry(self.main, self.branch)


def _configure_clinical(server: Server, session) -> None:
    importlib.import_module("app.services.chartrelay").configure_v15_runtime(session)


@pytest.fixture
def server_pointers() -> list:
    """Extra (module, attribute, value-for-server) pointers; override to add."""
    return []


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
