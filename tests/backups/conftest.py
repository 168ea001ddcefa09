"""Fixtures of the backup tests: the module, a small clinic in the database,
the module's storage folders emptied around each archive test, and a
temporary-files folder of the test's own."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from datetime import datetime
from pathlib import Path

import pytest


@pytest.fixture
def sr():
    import app.services.strongroom as module

    return module


def child_env(**extra) -> dict:
    """Environment of a child interpreter that loads the modules afresh."""
    import app.services.strongroom as module

    build = Path(module.__file__).resolve().parents[2]
    host = Path(sys.modules["app.settings"].__file__).resolve().parents[1]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(build), str(host)])
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run_child(code: str, **env) -> str:
    done = subprocess.run([sys.executable, "-c", code], env=child_env(**env), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def roots(sr):
    """The storage folders the module resolved at load, empty for the test."""
    folders = [sr._UPLOADS_ROOT, sr._STORAGE_ROOT, sr._IMAGING_INBOX_ROOT, sr._MANAGED_BACKUP_ROOT]

    def clear():
        for folder in folders:
            if folder.exists():
                shutil.rmtree(folder)

    clear()
    yield sr
    clear()


@pytest.fixture
def clinic(session):
    """A few rows across the catalogue: users with password hashes, a
    patient, settings of several sections, lab and other expenses, a branch
    with a pairing code and a secret-bearing command."""
    from app.models import (BranchRegistry, Expense, LabVendor, Patient, PriceItem, Role, SystemSetting, User,
                            UserRole)

    role = Role(name="admin")
    session.add(role)
    session.flush()
    user = User(username="dr.a", email="a@clinic.test", full_name="Dr A", password_hash="$pbkdf2$abc", role_id=role.id)
    session.add(user)
    session.flush()
    session.add(UserRole(user_id=user.id, role_id=role.id))
    session.add(Patient(full_name="مريض أول", phone="0100"))
    session.add(PriceItem(name="Filling", price=100.0))
    session.add(LabVendor(name="Lab One"))
    for key, value in [("clinic.timezone", "Africa/Cairo"), ("whatsapp.last_reminder_run_at", "x"),
                       ("enterprise.v16.financial_sync.enabled", "1"), ("system.backup.cloud_sync.enabled", "0")]:
        session.add(SystemSetting(key=key, value=value))
    session.add(Expense(category="Lab materials", amount=10.0))
    session.add(Expense(category="Rent", amount=20.0))
    session.add(Expense(category="Rent", amount=30.0, lab_status=" NOT_SENT "))
    session.add(BranchRegistry(branch_code="B1", pairing_code="PAIR-1", auth_token_hash="h",
                               pending_command='{"op": "join", "join_secret": "s"}'))
    session.add(BranchRegistry(branch_code="B2", pairing_code="PAIR-2", pending_command='{"b": 1, "a": "ب"}'))
    session.commit()
    return session


@pytest.fixture
def temp_dir(tmp_path, monkeypatch):
    """The folder the tempfile module writes to, one of this test's own."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder
