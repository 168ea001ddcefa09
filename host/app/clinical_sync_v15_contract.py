"""Rules of the version-15 clinical sync engine (host stand-in).

The clinical sync module imports these names when it loads, so tests cannot
swap them afterwards. Instead each rule can be scripted here:

    contract.script("can_mutate_record", lambda **kw: False)
    contract.script("ownership_metadata", {"owner_branch_code": "X", ...})
    ...
    contract.reset()

A scripted callable receives the same arguments as the rule; a scripted
value is returned as it is. After ``record()`` (until ``reset()``) every call
is recorded in ``calls`` as ``(rule name, keyword arguments)`` (positional
arguments under their names); otherwise nothing is kept.
"""

from __future__ import annotations

# the shared default rules keep the private names this contract gave them
from app._scripted_contract import (  # noqa: F401
    ScriptedRules,
    canonical_text as _canonical_json,
    branch_code as _normalize_branch_code,
    page_of_rows as _paginate_rows,
    relation_of_revisions as _revision_relation,
)

V15_CLINICAL_ENTITY_TYPES = (
    "appointment",
    "tooth_entry",
    "diagnosis_record",
    "treatment_plan_item",
    "prescription",
    "prescription_item",
    "prescription_aftercare_item",
    "lab_case_status",
)

LEGACY_BRANCH_CODE = "LEGACY"
_RULES = (
    "canonical_json",
    "normalize_branch_code",
    "paginate_rows",
    "validate_event_payload",
    "revision_relation",
    "normalize_operation",
    "ownership_metadata",
    "can_mutate_record",
)

_rules = ScriptedRules(_RULES)
calls, script, reset, record, _run = _rules.calls, _rules.script, _rules.reset, _rules.record, _rules.run
canonical_json = _rules.canonical_json
normalize_branch_code = _rules.normalize_branch_code
paginate_rows = _rules.paginate_rows
revision_relation = _rules.revision_relation


def _validate_event_payload(payload):
    if not isinstance(payload, dict):
        raise ValueError("invalid_clinical_event_payload")
    return dict(payload)


def validate_event_payload(payload) -> dict:
    return _run("validate_event_payload", {"payload": payload}, _validate_event_payload)




def _normalize_operation(operation, status_changed=False, tombstoned=False):
    if tombstoned:
        return "void"
    word = str(operation or "").strip().lower()
    if word == "update" and status_changed:
        return "status_change"
    return word


def normalize_operation(operation, *, status_changed=False, tombstoned=False) -> str:
    return _run(
        "normalize_operation",
        {"operation": operation, "status_changed": status_changed, "tombstoned": tombstoned},
        _normalize_operation,
    )


def _ownership_metadata(local_branch, owner_branch, origin_branch):
    local = _normalize_branch_code(local_branch)
    owner = _normalize_branch_code(owner_branch)
    origin = _normalize_branch_code(origin_branch) or owner
    foreign = bool(owner) and owner != LEGACY_BRANCH_CODE and bool(local) and owner != local
    return {
        "owner_branch_code": owner,
        "origin_branch_code": origin,
        "local_branch_code": local,
        "is_foreign": foreign,
        "read_only": foreign,
    }


def ownership_metadata(*, local_branch, owner_branch, origin_branch) -> dict:
    return _run(
        "ownership_metadata",
        {"local_branch": local_branch, "owner_branch": owner_branch, "origin_branch": origin_branch},
        _ownership_metadata,
    )


def _can_mutate_record(local_branch, owner_branch, explicit_transfer=False):
    if explicit_transfer:
        return True
    owner = _normalize_branch_code(owner_branch)
    return not owner or owner == LEGACY_BRANCH_CODE or owner == _normalize_branch_code(local_branch)


def can_mutate_record(*, local_branch, owner_branch, explicit_transfer=False) -> bool:
    return _run(
        "can_mutate_record",
        {"local_branch": local_branch, "owner_branch": owner_branch, "explicit_transfer": explicit_transfer},
        _can_mutate_record,
    )
