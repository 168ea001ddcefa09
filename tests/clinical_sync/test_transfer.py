"""Transfer requests: one pending request per record."""

from __future__ import annotations

import threading

import pytest
from sqlmodel import Session, select

from app.models import ClinicalTransferRequest

from ..lockwaits import wait_for_waiter

def ask(relay, session, **kw):
    args = dict(entity_type="appointment", global_uid="G-1", patient_uid="P-1", to_branch_code="HQ", reason="",
                actor_user_id=4)
    args.update(kw)
    return relay.cr.create_transfer_request(session, **args)


def test_a_request_is_recorded_pending(relay, session):
    relay.role("BRANCH", "BR1")
    row = ask(relay, session, entity_type=" Appointment ", global_uid=" G-1 ", to_branch_code=" hq ",
              reason=None, patient_uid=" P-1 ")
    assert row.id and row in session
    assert (row.entity_type, row.global_uid, row.patient_uid, row.from_branch_code, row.to_branch_code, row.reason,
            row.requested_by_user_id, row.status) == ("appointment", "G-1", "P-1", "BR1", "HQ", "", 4, "pending")


@pytest.mark.parametrize("role,kw,error", [
    (("BRANCH", "BR1"), {"entity_type": "invoice"}, (ValueError, "unsupported_clinical_entity")),
    (("STANDALONE", ""), {"entity_type": "invoice"}, (ValueError, "unsupported_clinical_entity")),
    (("STANDALONE", ""), {}, (PermissionError, "enterprise_role_required")),
    (("MAIN", "HQ", False), {}, (PermissionError, "enterprise_role_required")),
    (("BRANCH", "BR1"), {"to_branch_code": " br1 "}, (ValueError, "invalid_target_branch")),
    (("BRANCH", "BR1"), {"to_branch_code": ""}, (ValueError, "invalid_target_branch")),
    (("BRANCH", "BR1"), {"patient_uid": " "}, (ValueError, "missing_transfer_identity")),
    (("BRANCH", "BR1"), {"global_uid": None}, (ValueError, "missing_transfer_identity")),
])
def test_refusals(relay, session, role, kw, error):
    relay.role(*role)
    with pytest.raises(error[0], match=f"^{error[1]}$"):
        ask(relay, session, **kw)
    assert not session.new and session.exec(select(ClinicalTransferRequest)).all() == []


def _failing_flush(session, monkeypatch, before):
    """The session's flush of the request fails with an ordinary error that is no IntegrityError: before it
    writes (a host's flush listener) or after (the connection lost as the flush returns)."""
    from sqlalchemy.exc import OperationalError

    real = session.flush

    def flush(*args, **kwargs):
        mine = any(isinstance(o, ClinicalTransferRequest) for o in session.new)
        if mine and before:
            raise ValueError("a listener refused the flush")
        real(*args, **kwargs)
        if mine:
            raise OperationalError("flush", {}, Exception("server closed the connection"))

    monkeypatch.setattr(session, "flush", flush)


@pytest.mark.parametrize("before", [True, False], ids=["before it writes", "after it wrote"])
def test_a_request_whose_flush_fails_leaves_nothing_to_the_callers_commit(relay, session, monkeypatch, before):
    """As `with session.begin_nested():` would: the savepoint is rolled back, so the caller's own work commits
    and the request that failed is not written by it."""
    from app.models import SystemSetting

    relay.role("BRANCH", "BR1")
    session.add(SystemSetting(key="callers.own", value="1"))
    session.flush()
    _failing_flush(session, monkeypatch, before)
    with pytest.raises(Exception) as raised:
        ask(relay, session)
    assert "listener refused" in str(raised.value) if before else "server closed" in str(raised.value)
    monkeypatch.undo()
    session.commit()
    assert session.get(SystemSetting, "callers.own").value == "1"
    assert session.exec(select(ClinicalTransferRequest)).all() == []


def test_the_pending_request_is_the_answer(relay, session):
    relay.role("BRANCH", "BR1")
    first = ask(relay, session)
    session.commit()
    again = ask(relay, session, global_uid="  G-1", to_branch_code="BR2", reason="other", patient_uid="")
    assert again.id == first.id and (again.to_branch_code, again.reason) == ("HQ", "")
    first.status = "refused"
    session.commit()
    assert ask(relay, session).id != first.id
    assert len(session.exec(select(ClinicalTransferRequest)).all()) == 2


def test_one_pending_row_when_asked_twice_at_once(relay, pg_engine):
    """Two transactions ask for the same record: the second insert waits on the
    pending index until the first commits, then answers the first's row."""
    relay.role("BRANCH", "BR1")
    first, second, watcher = Session(pg_engine), Session(pg_engine), Session(pg_engine)
    try:
        mine = ask(relay, first)
        result = {}

        def other():
            try:
                result["row"] = ask(relay, second)
                result["id"] = result["row"].id
                second.commit()
            except Exception as exc:  # reported below
                result["error"] = exc

        worker = threading.Thread(target=other)
        worker.start()
        wait_for_waiter(pg_engine)
        first.commit()
        worker.join(30)
        assert "error" not in result, result.get("error")
        assert result["id"] == mine.id
        rows = watcher.exec(select(ClinicalTransferRequest)).all()
        assert [(r.id, r.status) for r in rows] == [(mine.id, "pending")]
    finally:
        for s in (first, second, watcher):
            s.close()
