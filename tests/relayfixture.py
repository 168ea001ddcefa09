"""A sync engine module under test: this server's role state set by the test,
the engine's contract scripts cleared, and the module's runtime flags put back
afterwards."""

from __future__ import annotations

from contextlib import contextmanager
from types import SimpleNamespace


@contextmanager
def engine_under_test(monkeypatch, module, contract):
    """``role(role_word, branch_code, selected=True)`` sets the role state,
    ``fail_role(error)`` makes reading it raise, ``calls(rule)`` gives the
    keyword arguments of each call of a contract rule (the contract records
    them while the engine is under test)."""
    import app.services.outpostdesk as od

    saved = dict(module._RUNTIME_FLAGS)
    state = {"value": {"role_selected": False, "role": "", "branch_code": ""}}

    def role_state():
        value = state["value"]
        if isinstance(value, BaseException):
            raise value
        return dict(value)

    def role(role_word="", branch_code="", selected=True):
        state["value"] = {"role_selected": selected, "role": role_word, "branch_code": branch_code}

    def fail_role(error=OSError("role file unreadable")):
        state["value"] = error

    def calls(rule):
        return [kw for name, kw in contract.calls if name == rule]

    monkeypatch.setattr(od, "role_state", role_state)
    contract.reset()
    contract.record()
    yield SimpleNamespace(role=role, fail_role=fail_role, calls=calls)
    contract.reset()
    module._RUNTIME_FLAGS.clear()
    module._RUNTIME_FLAGS.update(saved)


def branch_row(session, code, **attrs):
    """The registry row of branch `code` with `attrs` set (added when missing):
    main takes events only from registered branches."""
    from sqlmodel import select

    from app.models import BranchRegistry

    row = session.exec(select(BranchRegistry).where(BranchRegistry.branch_code == code)).first()
    if row is None:
        row = BranchRegistry(branch_code=code, branch_name=attrs.pop("branch_name", code))
    for key, value in attrs.items():
        setattr(row, key, value)
    session.add(row)
    session.flush()
    return row
