"""Fixtures of the branch-link tests: this server (the branch side) with its
role folder under a fresh storage root, the fake cloud relay on 127.0.0.1,
and a main server behind it with its own database, transport key and pairing
handler."""

from __future__ import annotations

import sys
from datetime import timedelta
from pathlib import Path
from types import SimpleNamespace

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import linkrelay  # noqa: E402
from linkstate import point_state_files, relay, utc_now, write_role  # noqa: E402,F401 (relay is a fixture)

MAIN_BRANCH = "main-01"
MAIN_CLINIC = "clinic-main-0001"


@pytest.fixture
def role_dir(storage_root, monkeypatch):
    """The role folder of this server, with every module's state file in it."""
    import app.services.sync_service as sync_service

    folder = storage_root / "enterprise"
    point_state_files(monkeypatch, folder)
    sync_service.reset()
    yield folder
    sync_service.reset()


class MainServer:
    """A main server behind the relay: its registry on its own database."""

    def __init__(self, relay, engine, branch=MAIN_BRANCH, clinic=MAIN_CLINIC):
        self.engine = engine
        self.pairing = linkrelay.PairingHandler(engine)
        self.renew_key(relay, branch, clinic)

    def renew_key(self, relay, branch=MAIN_BRANCH, clinic=MAIN_CLINIC):
        """A new transport key pair behind the same relay address."""
        routes = self.peer.routes if hasattr(self, "peer") else {linkrelay.PAIR_PATH: self.pairing}
        self.peer = linkrelay.PeerHost(clinic, routes)
        self.identity = self.peer.identity(relay.host, branch)
        relay.add_peer(branch, clinic, self.peer)

    def register(self, code="CAIRO-1", secret=None, expires=None, name="Cairo one"):
        from sqlmodel import Session, select

        from app.models import BranchRegistry

        secret = secret or linkrelay.secrets.token_urlsafe(18)
        expires = expires or utc_now() + timedelta(hours=24)
        with Session(self.engine) as session:
            row = session.exec(select(BranchRegistry).where(BranchRegistry.branch_code == code)).first()
            row = row or BranchRegistry(branch_code=code, branch_name=name)
            row.pairing_code, row.pairing_code_expires_at = secret, expires
            row.pairing_code_used_at, row.paired_instance_id = None, ""
            session.add(row)
            session.commit()
        return secret

    def link_code(self, code="CAIRO-1", name="Main clinic", identity=None, **row):
        import app.services.outposttie as ot

        secret = self.register(code, **row)
        doc = {"v": 1, **(identity or self.identity), "code": code, "secret": secret,
               "exp": int(utc_now().timestamp()) + 86400, "name": name}
        return ot.encode_link_code(doc)

    def row(self, code="CAIRO-1"):
        from sqlmodel import Session, select

        from app.models import BranchRegistry

        with Session(self.engine) as session:
            return session.exec(select(BranchRegistry).where(BranchRegistry.branch_code == code)).one()


@pytest.fixture
def main_engine(tmp_path):
    from sqlmodel import SQLModel

    import app.db
    import app.models  # noqa: F401

    engine = app.db.create_engine_for_url(f"sqlite:///{tmp_path / 'main.db'}")
    SQLModel.metadata.create_all(engine)
    yield engine
    engine.dispose()


@pytest.fixture
def main(relay, main_engine):
    return MainServer(relay, main_engine)


@pytest.fixture
def other_main(relay, tmp_path):
    """A second main server on its own database."""
    from sqlmodel import SQLModel

    import app.db

    engine = app.db.create_engine_for_url(f"sqlite:///{tmp_path / 'other-main.db'}")
    SQLModel.metadata.create_all(engine)
    yield MainServer(relay, engine, branch="main-02", clinic="clinic-main-0002")
    engine.dispose()


@pytest.fixture
def ot():
    import app.services.outposttie as module

    return module


@pytest.fixture
def links(role_dir, relay, ot):
    import app.services.sync_service as sync_service

    return SimpleNamespace(ot=ot, folder=role_dir, relay=relay, sync=sync_service,
                           role=lambda *a, **k: write_role(role_dir, *a, **k))
