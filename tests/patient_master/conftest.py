"""Fixtures of the patient-master tests: this server's role (written to a role
file under a fresh storage root), registered branches and patients."""

from __future__ import annotations

import json
from types import SimpleNamespace

import pytest

from ..lockwaits import Worker, wait_for_waiter  # noqa: F401 (Worker is used by the tests)
from ..settings_rows import setting_value
from sqlalchemy import text


@pytest.fixture
def pm(storage_root, monkeypatch):
    """The module with a settable role: ``pm.role("BRANCH", "B1")``."""
    import app.models as models
    import app.services.chartroll as cr
    import app.services.outpostdesk as od

    folder = storage_root / "enterprise"
    monkeypatch.setattr(od, "_ROLE_DIR", folder)
    monkeypatch.setattr(od, "_ROLE_FILE", folder / "server_role.json")

    def role(name: str | None, code: str = "") -> None:
        folder.mkdir(parents=True, exist_ok=True)
        doc = {} if name is None else {"role": name, "branch_code": code}
        (folder / "server_role.json").write_text(json.dumps(doc))

    return SimpleNamespace(
        cr=cr, od=od, m=models, role=role, add_branch=add_branch, add_patient=add_patient, setting=setting_value,
        ledger=ledger, count=count, wait_for_lock_waiter=wait_for_lock_waiter, Worker=Worker,
        legacy_local_numbers=legacy_local_numbers,
    )


def legacy_local_numbers(session) -> None:
    """A database written before the host kept Patient.file_no unique: the
    same local number may be found on several patients."""
    session.execute(text("DROP INDEX ix_patient_file_no"))
    session.execute(text("CREATE INDEX ix_patient_file_no ON patient (file_no)"))
    session.commit()


def add_branch(session, code: str, status: str = "active"):
    from app.models import BranchRegistry

    row = BranchRegistry(branch_code=code, status=status)
    session.add(row)
    session.flush()
    return row


def add_patient(session, **fields):
    from app.models import Patient

    row = Patient(**fields)
    session.add(row)
    session.flush()
    return row


def ledger(session):
    """{file_no: (status, branch_code, patient_id, block_id)}"""
    from sqlmodel import select

    from app.models import PatientFileNumberLedger as L

    return {r.file_no: (r.status, r.branch_code, r.patient_id, r.block_id) for r in session.exec(select(L)).all()}


def count(session, model) -> int:
    from sqlalchemy import func, select

    return session.execute(select(func.count()).select_from(model)).scalar_one()


def wait_for_lock_waiter(engine, timeout: float = 30.0) -> None:
    wait_for_waiter(engine, advisory=True, timeout=timeout)


