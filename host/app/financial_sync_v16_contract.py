"""Rules of the version-16 financial sync engine (host stand-in).

The financial sync module imports these names when it loads, so tests cannot
swap them afterwards. Instead each rule can be scripted here:

    contract.script("can_mutate_financial_record", lambda **kw: False)
    contract.script("record_amount", 12.5)
    ...
    contract.reset()

A scripted callable receives the same arguments as the rule; a scripted
value is returned as it is. After ``record()`` (until ``reset()``) every call
is recorded in ``calls`` as ``(rule name, keyword arguments)`` (positional
arguments under their names); otherwise nothing is kept.

Amounts follow the invoice accounting core: an invoice item is worth its
quantity times its unit price, a payment its signed amount, except that a
reversal row that was itself reversed counts 0.
"""

from __future__ import annotations

import hashlib

# the shared default rules keep the private names this contract gave them
from app._scripted_contract import (  # noqa: F401
    ScriptedRules,
    canonical_text as _canonical_json,
    branch_code as _normalize_branch_code,
    page_of_rows as _paginate_rows,
    relation_of_revisions as _revision_relation,
)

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

_rules = ScriptedRules(_RULES)
calls, script, reset, record, _run = _rules.calls, _rules.script, _rules.reset, _rules.record, _rules.run
canonical_json = _rules.canonical_json
normalize_branch_code = _rules.normalize_branch_code
paginate_rows = _rules.paginate_rows
revision_relation = _rules.revision_relation


def _validate_event_payload(payload):
    if not isinstance(payload, dict):
        raise ValueError("invalid_financial_event_payload")
    return dict(payload)


def validate_event_payload(payload) -> dict:
    return _run("validate_event_payload", {"payload": payload}, _validate_event_payload)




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
