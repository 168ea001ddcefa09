"""Servers of one clinic network in one process, and the carrier that plays
the host's sync service between them (the clinic day and its test).

A server is a database engine and a folder: `storage/` (role and epoch files,
the attachment store, managed backups), `uploads/` and `imaging_inbox/` beside
it. Its context points the modules' folder attributes and `app.db.engine` at
that server and puts them back afterwards, so two servers take turns.
"""

from __future__ import annotations

import contextlib
import importlib
from dataclasses import dataclass, field
from pathlib import Path


def _pointers(root: Path, engine) -> list:
    storage = root / "storage"
    enterprise = storage / "enterprise"
    objects = storage / "enterprise_attachments"
    return [
        ("app.services.outpostdesk", "_ROLE_DIR", enterprise),
        ("app.services.outpostdesk", "_ROLE_FILE", enterprise / "server_role.json"),
        ("app.services.switchyard", "_EPOCH_FILE", enterprise / "sync_epoch_v19.json"),
        ("app.runtime_paths", "STORAGE_ROOT_PATH", str(storage)),
        ("app.runtime_paths", "STORAGE_ROOT", storage),
        ("app.runtime_paths", "UPLOADS_ROOT", root / "uploads"),
        ("app.runtime_paths", "UPLOADS_ROOT_PATH", str(root / "uploads")),
        ("app.services.filmrelay", "STORAGE_ROOT_PATH", str(storage)),
        ("app.services.filmrelay", "UPLOADS_ROOT_PATH", str(root / "uploads")),
        ("app.services.filmrelay", "V17_OBJECT_ROOT", objects / "objects"),
        ("app.services.filmrelay", "V17_PREVIEW_ROOT", objects / "previews"),
        ("app.services.strongroom", "STORAGE_ROOT", storage),
        ("app.services.strongroom", "_STORAGE_ROOT", storage),
        ("app.services.strongroom", "UPLOADS_ROOT", root / "uploads"),
        ("app.services.strongroom", "_UPLOADS_ROOT", root / "uploads"),
        ("app.services.strongroom", "IMAGING_INBOX_ROOT", root / "imaging_inbox"),
        ("app.services.strongroom", "_IMAGING_INBOX_ROOT", root / "imaging_inbox"),
        ("app.services.strongroom", "_IMAGING_STORAGE_ROOT", storage / "imaging"),
        ("app.services.strongroom", "BACKUPS_ROOT", storage / "backups"),
        ("app.services.strongroom", "_MANAGED_BACKUP_ROOT", storage / "backups"),
        ("app.services.strongroom", "_ENTERPRISE_HUB_CONNECTION", enterprise / "hub_connection.json"),
        ("app.services.strongroom", "_ENTERPRISE_SYNC_EPOCH_STATE", enterprise / "sync_epoch_v19.json"),
        ("app.db", "engine", engine),
    ]


_MISSING = object()


@dataclass
class Server:
    name: str
    engine: object
    root: Path
    pointers: list = field(default_factory=list)

    def __post_init__(self):
        self.root = Path(self.root)
        for folder in ("storage", "uploads", "imaging_inbox"):
            (self.root / folder).mkdir(parents=True, exist_ok=True)
        self.pointers = _pointers(self.root, self.engine)

    @property
    def storage(self) -> Path:
        return self.root / "storage"

    @contextlib.contextmanager
    def context(self):
        saved = []
        try:
            for module_name, attr, value in self.pointers:
                module = importlib.import_module(module_name)
                saved.append((module, attr, getattr(module, attr, _MISSING)))
                setattr(module, attr, value)
            yield self
        finally:
            for module, attr, old in reversed(saved):
                if old is _MISSING:
                    delattr(module, attr)
                else:
                    setattr(module, attr, old)

    @contextlib.contextmanager
    def session(self, **kwargs):
        from sqlmodel import Session

        with self.context(), Session(self.engine, **kwargs) as s:
            yield s


class SqlitePlaces:
    """Where the day's further servers live: a folder each and an SQLite file
    of the full schema in it."""

    def __init__(self, base):
        self.base = Path(base)

    def root(self, name: str) -> Path:
        path = self.base / name
        path.mkdir(parents=True, exist_ok=True)
        return path

    def engine(self, name: str):
        import app.db
        import app.models  # noqa: F401  (registers the tables)
        from sqlmodel import SQLModel

        engine = app.db.create_engine_for_url(f"sqlite:///{self.root(name) / 'clinic.db'}")
        SQLModel.metadata.create_all(engine)
        return engine


# --------------------------------------------------------------------------
# The carrier: the host's sync service between two servers of one process


@dataclass
class Delivery:
    event_uid: str
    entity: str
    outcome: str  # the apply's answer, "rejected" (epoch judgement) or "failed" (apply raised)
    error: str = ""


def outbox_events(source: Server) -> list:
    """The events the sync service sends from `source`, those of the engines
    that apply them on another server (clinical, money, attachments)."""
    from app.services import sync_service

    with source.session() as s:
        return [e for e in sync_service.outbox_envelopes(s)
                if any(e["entity"].startswith(p) for p in sync_service.APPLIERS)]


def carry(source: Server, target: Server) -> list:
    """Hands each event of `source` to `target`, one transaction per event.
    Outbox rows stay as they are, so carrying again delivers every event again."""
    from app.services import sync_service

    done = []
    for envelope in outbox_events(source):
        with target.session() as s:
            outcome, error = sync_service.deliver_envelope(s, envelope)
        done.append(Delivery(envelope["event_uid"], envelope["entity"], outcome, error))
    return done
