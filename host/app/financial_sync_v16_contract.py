"""Rules of the version-16 financial sync engine (host stand-in).

The financial sync module imports these names when it loads, so tests cannot
swap them afterwards. Instead each rule can be scripted here:

    contract.script("can_mutate_financial_record", lambda **kw: False)
    contract.script("record_amount", 12.5)
    ...
    contract.reset()

A scripted callable receives the same arguments as the rule; a scripted
value is returned as it is. Every call is recorded in ``calls`` as
``(rule name, keyword arguments)`` (positional arguments under their names).

Amounts follow the invoice accounting core: an invoice item is worth its
quantity times its unit price, a payment its signed amount, except that a
reversal row that was itself reversed counts 0.
"""

from __future__ import annotations

import hashlib
import json
import re
from typing import Any

V16_FINANCIAL_ENTITY_TYPES = (
    "invoice",
    "invoice_item",
    "payment",
    "expense",
    "lab_payment",
    "doctor_payroll_adjustment",
    "doctor_payroll_payment",
)

LEGACY_BRANCH_CODE = "LEGACY"
_CODE_RE = re.compile(r"^[A-Z0-9][A-Z0-9\-]{0,30}$")
_RULES = (
    "canonical_json",
    "normalize_branch_code",
    "paginate_rows",
    "validate_event_payload",
    "revision_relation",
    "normalize_operation",
    "can_mutate_financial_record",
    "record_amount",
    "payment_effective_amount",
    "financial_payload_hash",
)

calls: list = []
_scripts: dict = {}


def script(rule: str, behaviour: Any) -> None:
    if rule not in _RULES:
        raise KeyError(rule)
    _scripts[rule] = behaviour


def reset() -> None:
    _scripts.clear()
    calls.clear()


def _run(rule: str, args: dict, default):
    calls.append((rule, dict(args)))
    if rule in _scripts:
        behaviour = _scripts[rule]
        return behaviour(**args) if callable(behaviour) else behaviour
    return default(**args)


def _canonical_json(payload):
    return json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False, default=str)


def canonical_json(payload) -> str:
    return _run("canonical_json", {"payload": payload}, _canonical_json)


def _normalize_branch_code(value):
    text = str(value or "").strip().upper()
    return text if _CODE_RE.match(text) else ""


def normalize_branch_code(value) -> str:
    return _run("normalize_branch_code", {"value": value}, _normalize_branch_code)


def _paginate_rows(rows, offset=0, limit=50):
    offset = max(0, int(offset or 0))
    limit = max(1, int(limit or 1))
    items = list(rows)
    return {
        "items": items[offset:offset + limit],
        "total": len(items),
        "offset": offset,
        "limit": limit,
        "has_more": offset + limit < len(items),
    }


def paginate_rows(rows, *, offset=0, limit=50) -> dict:
    return _run("paginate_rows", {"rows": rows, "offset": offset, "limit": limit}, _paginate_rows)


def _validate_event_payload(payload):
    if not isinstance(payload, dict):
        raise ValueError("invalid_financial_event_payload")
    return dict(payload)


def validate_event_payload(payload) -> dict:
    return _run("validate_event_payload", {"payload": payload}, _validate_event_payload)


def _revision_relation(current_revision, incoming_revision, same_payload):
    current, incoming = int(current_revision or 0), int(incoming_revision or 0)
    if incoming == current:
        return "DUPLICATE" if same_payload else "CONFLICT"
    if incoming < current:
        return "STALE"
    if current > 0 and incoming > current + 1:
        return "GAP"
    return "NEWER"


def revision_relation(*, current_revision, incoming_revision, same_payload) -> str:
    return _run(
        "revision_relation",
        {"current_revision": current_revision, "incoming_revision": incoming_revision, "same_payload": same_payload},
        _revision_relation,
    )


def _normalize_operation(operation, is_reversal=False, tombstoned=False):
    if tombstoned:
        return "void"
    if is_reversal:
        return "reversal"
    return str(operation or "").strip().lower()


def normalize_operation(operation, *, is_reversal=False, tombstoned=False) -> str:
    return _run(
        "normalize_operation",
        {"operation": operation, "is_reversal": is_reversal, "tombstoned": tombstoned},
        _normalize_operation,
    )


def _can_mutate_financial_record(local_branch, owner_branch):
    owner = _normalize_branch_code(owner_branch)
    return not owner or owner == LEGACY_BRANCH_CODE or owner == _normalize_branch_code(local_branch)


def can_mutate_financial_record(*, local_branch, owner_branch) -> bool:
    return _run(
        "can_mutate_financial_record",
        {"local_branch": local_branch, "owner_branch": owner_branch},
        _can_mutate_financial_record,
    )


def _number(value) -> float:
    return 0.0 if value is None or value == "" else float(value)


def _payment_effective_amount(payment):
    payment = payment if isinstance(payment, dict) else {}
    if payment.get("is_reversal") and payment.get("is_reversed"):
        return 0.0
    return _number(payment.get("amount"))


def payment_effective_amount(payment) -> float:
    return _run("payment_effective_amount", {"payment": payment}, _payment_effective_amount)


def _record_amount(entity_type, record):
    record = record if isinstance(record, dict) else {}
    if entity_type == "invoice_item":
        return _number(record.get("qty")) * _number(record.get("unit_price"))
    if entity_type == "payment":
        return _payment_effective_amount(record)
    if entity_type == "invoice":
        return 0.0
    return _number(record.get("amount"))


def record_amount(entity_type, record) -> float:
    return _run("record_amount", {"entity_type": entity_type, "record": record}, _record_amount)


def _financial_payload_hash(payload):
    return hashlib.sha256(_canonical_json(payload).encode("utf-8")).hexdigest()


def financial_payload_hash(payload) -> str:
    return _run("financial_payload_hash", {"payload": payload}, _financial_payload_hash)
