"""Host contract of the patient master: governed patient fields, block
arithmetic, duplicate scoring and the canonical forms of patient changes."""

from __future__ import annotations

import json
import re
from datetime import date, datetime
from typing import Any, Iterable, Mapping

# Fields whose change goes through a change request reviewed by the main server.
V14_CHANGE_REQUEST_FIELDS = frozenset({"name", "full_name", "phone", "email", "birth_date", "birth_year"})

# Fields each server keeps for itself.
V14_LOCAL_OPERATIONAL_FIELDS = frozenset({"notes", "is_archived", "file_no"})


def allocate_from_block(next_number: int, block_end: int):
    """(number handed out, new next number, new status) of a block."""
    number = int(next_number)
    end = int(block_end)
    following = number + 1
    return number, following, ("exhausted" if following > end else "active")


def reserve_block(next_value: int, size: int):
    """(first number, last number included, counter value after the block)."""
    start = int(next_value)
    end = start + int(size) - 1
    return start, end, end + 1


def ordered_patient_pair(a: int, b: int):
    a, b = int(a), int(b)
    return (a, b) if a <= b else (b, a)


def _json_default(value: Any):
    if isinstance(value, (datetime, date)):
        return value.isoformat()
    raise TypeError(f"not JSON serialisable: {type(value).__name__}")


def canonical_json(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, sort_keys=True, separators=(",", ":"), default=_json_default)


def _canonical_value(field: str, value: Any):
    if value is None:
        return None
    if field in ("birth_date",):
        if isinstance(value, datetime):
            return value.date().isoformat()
        if isinstance(value, date):
            return value.isoformat()
        text = str(value).strip()
        return text or None
    if field == "birth_year":
        text = str(value).strip()
        return int(text) if text else None
    if isinstance(value, str):
        text = " ".join(value.split())
        if field == "email":
            text = text.lower()
        if field == "phone":
            text = re.sub(r"[^0-9+]", "", text)
        return text or None
    return value


def canonical_patient_changes(values: Mapping[str, Any]) -> dict:
    """Proposed patient values in canonical form, by patient field name."""
    return {str(k): _canonical_value(str(k), v) for k, v in dict(values or {}).items()}


def _name_tokens(text: Any) -> set:
    return {t for t in re.split(r"\s+", str(text or "").strip().lower()) if t}


def _digits(text: Any) -> str:
    return re.sub(r"\D", "", str(text or ""))


def _score(left: Mapping[str, Any], right: Mapping[str, Any]):
    score = 0
    reasons = []
    ln, rn = _name_tokens(left.get("full_name")), _name_tokens(right.get("full_name"))
    if ln and ln == rn:
        score += 50
        reasons.append("same_name")
    elif ln and rn and len(ln & rn) >= 2:
        score += 30
        reasons.append("similar_name")
    lp, rp = _digits(left.get("phone"))[-9:], _digits(right.get("phone"))[-9:]
    if len(lp) >= 7 and lp == rp:
        score += 35
        reasons.append("same_phone")
    le, re_ = str(left.get("email") or "").strip().lower(), str(right.get("email") or "").strip().lower()
    if le and le == re_:
        score += 25
        reasons.append("same_email")
    if left.get("birth_date") and left.get("birth_date") == right.get("birth_date"):
        score += 15
        reasons.append("same_birth_date")
    elif left.get("birth_year") and left.get("birth_year") == right.get("birth_year"):
        score += 5
        reasons.append("same_birth_year")
    return min(score, 100), reasons


def best_duplicate_candidates(rows: Iterable[Mapping[str, Any]], *, minimum_score: int = 70):
    """[(left id, right id, score, reasons)] of pairs scoring at least minimum_score,
    best first, each pair as ordered_patient_pair gives it."""
    items = list(rows or [])
    out = []
    for i in range(len(items)):
        for j in range(i + 1, len(items)):
            score, reasons = _score(items[i], items[j])
            if score >= int(minimum_score):
                left, right = ordered_patient_pair(items[i]["id"], items[j]["id"])
                out.append((left, right, score, reasons))
    out.sort(key=lambda e: (-e[2], e[0], e[1]))
    return out
