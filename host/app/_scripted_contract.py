"""Scriptable rules of the sync contracts (host stand-in), and the default
rules they share.

A contract module keeps one ``ScriptedRules`` of its rule names and exposes
its parts under the module's own names:

    _rules = ScriptedRules(_RULES)
    calls, script, reset, record, _run = _rules.calls, _rules.script, _rules.reset, _rules.record, _rules.run
    canonical_json = _rules.canonical_json          # a shared rule

    def validate_event_payload(payload) -> dict:    # a rule of its own
        return _run("validate_event_payload", {"payload": payload}, _validate_event_payload)

``script(rule, behaviour)`` replaces a rule until ``reset()``: a callable
receives the rule's arguments as keywords, any other value is returned as it
is. While recording is on (``record()``, off again after ``reset()``), every
call is appended to ``calls`` as ``(rule name, keyword arguments)``; a server
that runs for months never asks, so its calls do not accumulate.
"""

from __future__ import annotations

import json
import re
from typing import Any, Callable

_CODE_RE = re.compile(r"^[A-Z0-9][A-Z0-9\-]{0,30}$")


class ScriptedRules:
    def __init__(self, rules) -> None:
        self.rules = tuple(rules)
        self.calls: list = []
        self.scripts: dict = {}
        self.recording = False

    def script(self, rule: str, behaviour: Any) -> None:
        if rule not in self.rules:
            raise KeyError(rule)
        self.scripts[rule] = behaviour

    def reset(self) -> None:
        self.scripts.clear()
        self.calls.clear()
        self.recording = False

    def record(self) -> None:
        """Starts recording calls (from an empty list)."""
        self.calls.clear()
        self.recording = True

    def run(self, rule: str, args: dict, default: Callable):
        if self.recording:
            self.calls.append((rule, dict(args)))
        if rule in self.scripts:
            behaviour = self.scripts[rule]
            return behaviour(**args) if callable(behaviour) else behaviour
        return default(**args)

    # Rules several contracts share, each scriptable under its own name:
    # a contract exposes them as ``canonical_json = _rules.canonical_json``.

    def canonical_json(self, payload) -> str:
        return self.run("canonical_json", {"payload": payload}, canonical_text)

    def normalize_branch_code(self, value) -> str:
        return self.run("normalize_branch_code", {"value": value}, branch_code)

    def paginate_rows(self, rows, *, offset=0, limit=50) -> dict:
        return self.run("paginate_rows", {"rows": rows, "offset": offset, "limit": limit}, page_of_rows)

    def revision_relation(self, *, current_revision, incoming_revision, same_payload) -> str:
        return self.run(
            "revision_relation",
            {"current_revision": current_revision, "incoming_revision": incoming_revision, "same_payload": same_payload},
            relation_of_revisions,
        )


def canonical_text(payload) -> str:
    return json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False, default=str)


def branch_code(value) -> str:
    text = str(value or "").strip().upper()
    return text if _CODE_RE.match(text) else ""


def page_of_rows(rows, offset=0, limit=50) -> dict:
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


def relation_of_revisions(current_revision, incoming_revision, same_payload) -> str:
    current, incoming = int(current_revision or 0), int(incoming_revision or 0)
    if incoming == current:
        return "DUPLICATE" if same_payload else "CONFLICT"
    if incoming < current:
        return "STALE"
    if current > 0 and incoming > current + 1:
        return "GAP"
    return "NEWER"
