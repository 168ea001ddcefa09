"""Fixtures of the seeding tests: the module, and a view of what a session
commits and flushes."""

from __future__ import annotations

import importlib

import pytest
from sqlalchemy import event, select

from ..settings_rows import put_setting


@pytest.fixture
def seed():
    return importlib.import_module("app.seed")


@pytest.fixture
def models():
    return importlib.import_module("app.models")


@pytest.fixture
def permissions():
    return importlib.import_module("app.permissions")


class Tally:
    """Counts commits and flushes that wrote something on one session."""

    def __init__(self, session):
        self.commits = 0
        self.flushes = 0
        event.listen(session, "after_commit", self._commit)
        event.listen(session, "after_flush", self._flush)

    def reset(self) -> None:
        self.commits = self.flushes = 0

    def _commit(self, _session):
        self.commits += 1

    def _flush(self, _session, _ctx):
        self.flushes += 1


@pytest.fixture
def tally(session):
    return Tally(session)


class Db:
    """Small readers and writers used to arrange and inspect a database."""

    def __init__(self, session, models):
        self.s = session
        self.m = models

    def settings(self) -> dict:
        return {r.key: r.value for r in self.s.execute(select(self.m.SystemSetting)).scalars()}

    def put_keys(self, mapping: dict) -> None:
        for key, value in mapping.items():
            put_setting(self.s, key, value)
        self.s.commit()

    def role(self, name, permissions=()):
        role = self.m.Role(name=name)
        self.s.add(role)
        self.s.commit()
        for perm in permissions:
            self.s.add(self.m.RolePermission(role_id=role.id, permission=perm))
        self.s.commit()
        return role

    def role_named(self, name):
        return self.s.execute(select(self.m.Role).where(self.m.Role.name == name)).scalars().first()

    def roles(self) -> list[str]:
        return list(self.s.execute(select(self.m.Role.name).order_by(self.m.Role.id)).scalars())

    def perms(self, role_or_name) -> set:
        role = self.role_named(role_or_name) if isinstance(role_or_name, str) else role_or_name
        rp = self.m.RolePermission
        return set(self.s.execute(select(rp.permission).where(rp.role_id == role.id)).scalars())

    def raw_perms(self, role) -> list:
        rp = self.m.RolePermission
        return sorted(self.s.execute(select(rp.permission).where(rp.role_id == role.id)).scalars(), key=str)

    def vendors(self):
        lv = self.m.LabVendor
        return list(self.s.execute(select(lv).order_by(lv.id)).scalars())


@pytest.fixture
def db(session, models):
    return Db(session, models)
