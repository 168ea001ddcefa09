"""The branch read scope and the scope metadata."""

import uuid

import pytest
from sqlmodel import select

from app.models import Patient, SystemSetting, User


@pytest.mark.parametrize("written, scope", [
    (None, {"role": "STANDALONE", "branch_code": ""}),
    (("MAIN", "HQ"), {"role": "MAIN", "branch_code": "HQ"}),
    (("branch", " b 1 "), {"role": "BRANCH", "branch_code": "B-1"}),
    (("BRANCH", ""), {"role": "BRANCH", "branch_code": ""}),
    (("nonsense", "B1"), {"role": "STANDALONE", "branch_code": ""}),
])
def test_enterprise_scope(mg, role, written, scope):
    if written:
        role(*written)
    assert mg.mobile_enterprise_scope() == scope


def test_scope_fails_closed(mg, role, monkeypatch):
    import app.services.outpostdesk as od

    def broken():
        raise OSError("unreadable")

    monkeypatch.setattr(od, "role_state", broken)
    assert mg.mobile_enterprise_scope() == {"role": "UNKNOWN", "branch_code": ""}
    assert mg.mobile_read_scope_clause(Patient) is False
    assert mg.mobile_scope_metadata()["branch_role"] == "UNKNOWN"


OWNERS = ["B-1", "b-1", None, "", "OTHER"]


def visible(session, model, clause):
    stmt = select(model)
    if clause is not None:
        stmt = stmt.where(clause)
    return sorted(str(p.owner_branch_code) for p in session.exec(stmt).all())


@pytest.mark.parametrize("written, patients, users", [
    (None, sorted(map(str, OWNERS)), None),
    (("MAIN", ""), sorted(map(str, OWNERS)), None),
    (("BRANCH", " b 1 "), sorted(["B-1", "None", ""]), False),
    (("BRANCH", ""), [], False),
])
def test_read_filter_on_real_queries(mg, role, session, written, patients, users):
    if written:
        role(*written)
    for owner in OWNERS:
        session.add(Patient(name=f"p-{owner}", owner_branch_code=owner))
    session.commit()
    clause = mg.mobile_read_scope_clause(Patient)
    assert visible(session, Patient, clause) == patients
    assert mg.mobile_read_scope_clause(model=User) is users


def test_metadata(mg, role, session):
    role("BRANCH", "b1")
    doc = mg.mobile_scope_metadata()
    assert doc == {"edition": "Enterprise", "api_version": "1", "read_only": True, "writes_enabled": False,
                   "radiology_enabled": False, "clinic_identity_ready": False, "clinic_id": "",
                   "branch_role": "BRANCH", "branch_code": "B1"}
    with_session = mg.mobile_scope_metadata(session)
    assert list(with_session) == list(doc) and with_session["clinic_identity_ready"] is True
    made = with_session["clinic_id"]
    assert uuid.UUID(made).version == 4
    session.rollback()  # committed by the call, not left pending
    session.expire_all()
    assert session.get(SystemSetting, "mobile.clinic_id").value == made
    assert mg.mobile_scope_metadata(session=session)["clinic_id"] == made
