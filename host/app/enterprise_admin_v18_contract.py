"""Rules of the version-18 multi-branch administration layer (host stand-in).

The administration module imports these names when it loads, so tests cannot
swap them afterwards. Instead each rule can be scripted here:

    contract.script("health_level", "critical")
    contract.script("normalize_scope", lambda scope, local_branch_code, known_outposttags: {...})
    ...
    contract.reset()

A scripted callable receives the same arguments as the rule; a scripted
value is returned as it is. After ``record()`` (until ``reset()``) every call
is recorded in ``calls`` as ``(rule name, keyword arguments)`` (positional
arguments under their names); otherwise nothing is kept.
"""

from __future__ import annotations

from datetime import datetime, timezone

from app._scripted_contract import ScriptedRules, branch_code

_RULES = (
    "normalize_branch_code",
    "serialize_datetime",
    "normalize_scope",
    "permission_visibility",
    "ownership_badge",
    "health_level",
)

# permission name -> visibility entries it grants
PERMISSION_GRANTS = {
    "enterprise.admin": ("institutional_patient_search", "institutional_clinical_read", "institutional_financial_read"),
    "patients.institutional_search": ("institutional_patient_search",),
    "clinical.institutional_read": ("institutional_clinical_read",),
    "finance.institutional_read": ("institutional_financial_read",),
}

_rules = ScriptedRules(_RULES)
calls, script, reset, record, _run = _rules.calls, _rules.script, _rules.reset, _rules.record, _rules.run

_normalize_branch_code = branch_code
normalize_branch_code = _rules.normalize_branch_code


def _serialize_datetime(value):
    if value is None:
        return None
    if isinstance(value, datetime) and value.tzinfo is not None:
        value = value.astimezone(timezone.utc).replace(tzinfo=None)
    # fixed width, so the texts sort as the times do
    return value.isoformat(timespec="microseconds") if isinstance(value, datetime) else value.isoformat()


def serialize_datetime(value):
    return _run("serialize_datetime", {"value": value}, _serialize_datetime)


def _normalize_scope(scope, local_branch_code="", known_outposttags=()):
    raw = str(scope or "").strip()
    word = raw.lower()
    if word in ("", "all"):
        return {"scope": "all", "branch_filter": ""}
    if word == "local":
        return {"scope": "local", "branch_filter": _normalize_branch_code(local_branch_code)}
    if word.startswith("branch:"):
        code = _normalize_branch_code(raw.split(":", 1)[1])
        known = {_normalize_branch_code(c) for c in known_outposttags or ()}
        known.add(_normalize_branch_code(local_branch_code))
        if not code or code not in known:
            raise ValueError("unknown_branch_scope")
        return {"scope": f"branch:{code}", "branch_filter": code}
    raise ValueError("invalid_scope")


def normalize_scope(scope, *, local_branch_code="", known_outposttags=()) -> dict:
    return _run(
        "normalize_scope",
        {"scope": scope, "local_branch_code": local_branch_code, "known_outposttags": known_outposttags},
        _normalize_scope,
    )


def _permission_visibility(permissions):
    names = {str(p) for p in (permissions or ())}
    visible = {
        "institutional_patient_search": False,
        "institutional_clinical_read": False,
        "institutional_financial_read": False,
    }
    for name in names:
        for entry in PERMISSION_GRANTS.get(name, ()):
            visible[entry] = True
    return visible


def permission_visibility(permissions=()) -> dict:
    return _run("permission_visibility", {"permissions": permissions}, _permission_visibility)


def _ownership_badge(owner_branch_code, local_branch_code, last_synced_at):
    owner = _normalize_branch_code(owner_branch_code)
    local = _normalize_branch_code(local_branch_code)
    is_local = not owner or owner == local
    return {
        "owner_branch_code": owner or local,
        "is_local": is_local,
        "read_only": not is_local,
        "last_synced_at": last_synced_at if isinstance(last_synced_at, str) or last_synced_at is None
        else _serialize_datetime(last_synced_at),
    }


def ownership_badge(*, owner_branch_code, local_branch_code, last_synced_at=None) -> dict:
    return _run(
        "ownership_badge",
        {"owner_branch_code": owner_branch_code, "local_branch_code": local_branch_code,
         "last_synced_at": last_synced_at},
        _ownership_badge,
    )


def _health_level(backlog, conflicts, dead_letters, failed_attachments, stale_branches):
    if dead_letters or failed_attachments:
        return "critical"
    if backlog or conflicts or stale_branches:
        return "warning"
    return "healthy"


def health_level(*, backlog, conflicts, dead_letters, failed_attachments, stale_branches) -> str:
    return _run(
        "health_level",
        {"backlog": backlog, "conflicts": conflicts, "dead_letters": dead_letters,
         "failed_attachments": failed_attachments, "stale_branches": stale_branches},
        _health_level,
    )
