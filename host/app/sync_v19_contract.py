"""Rules of the version-19 sync engine (host stand-in).

The epoch ledger imports ``V19_ENGINE_VERSION``, ``normalize_phase``,
``epoch_decision`` and ``cutover_gate`` when it loads, so tests cannot swap
these names afterwards. Instead each rule can be scripted here:

    contract.script("epoch_decision", lambda **kw: contract.Decision(False, "split_brain_risk", False))
    contract.script("cutover_gate", {"ready": True, "reconciliation": {"unexplained_differences": 0}})
    ...
    contract.reset()

A scripted callable receives the same arguments as the rule; a scripted
value is returned as it is. While recording is on (``record()``, off again
after ``reset()``), every call is appended to ``calls`` as ``(rule name,
keyword arguments)``; nothing is kept otherwise, so a long-running host does
not accumulate calls.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

V19_ENGINE_VERSION = 19

PHASES = ("SHADOW", "PILOT", "DUAL_WRITE", "LIVE", "ROLLBACK")
_PHASE_ALIASES = {"DUAL": "DUAL_WRITE", "DUAL-WRITE": "DUAL_WRITE", "PRODUCTION": "LIVE"}

calls: list = []
_scripts: dict = {}
_recording = False


@dataclass
class Decision:
    accepted: bool
    reason: str
    advance: bool


def script(rule: str, behaviour: Any) -> None:
    if rule not in ("normalize_phase", "epoch_decision", "cutover_gate"):
        raise KeyError(rule)
    _scripts[rule] = behaviour


def reset() -> None:
    global _recording
    _scripts.clear()
    calls.clear()
    _recording = False


def record() -> None:
    """Starts recording calls (from an empty list)."""
    global _recording
    calls.clear()
    _recording = True


def _note(rule: str, kwargs: dict) -> None:
    if _recording:
        calls.append((rule, kwargs))


def _scripted(rule: str, *args, **kwargs):
    behaviour = _scripts[rule]
    return behaviour(*args, **kwargs) if callable(behaviour) else behaviour


def normalize_phase(phase):
    _note("normalize_phase", {"phase": phase})
    if "normalize_phase" in _scripts:
        return _scripted("normalize_phase", phase)
    text = str(phase or "").strip().upper()
    if not text:
        return "LIVE"
    text = _PHASE_ALIASES.get(text, text)
    return text if text in PHASES else "SHADOW"


def _as_int(value) -> int:
    try:
        return int(value or 0)
    except (TypeError, ValueError):
        return -1


def epoch_decision(
    *,
    stored_instance_uid,
    stored_node_epoch,
    stored_restore_epoch,
    stored_authority_epoch,
    supplied_instance_uid,
    supplied_node_epoch,
    supplied_restore_epoch,
    supplied_authority_epoch,
    allow_repair,
):
    kwargs = dict(
        stored_instance_uid=stored_instance_uid,
        stored_node_epoch=stored_node_epoch,
        stored_restore_epoch=stored_restore_epoch,
        stored_authority_epoch=stored_authority_epoch,
        supplied_instance_uid=supplied_instance_uid,
        supplied_node_epoch=supplied_node_epoch,
        supplied_restore_epoch=supplied_restore_epoch,
        supplied_authority_epoch=supplied_authority_epoch,
        allow_repair=allow_repair,
    )
    _note("epoch_decision", kwargs)
    if "epoch_decision" in _scripts:
        return _scripted("epoch_decision", **kwargs)

    supplied_uid = str(supplied_instance_uid or "").strip()
    node, restore, authority = (
        _as_int(supplied_node_epoch),
        _as_int(supplied_restore_epoch),
        _as_int(supplied_authority_epoch),
    )
    if not supplied_uid or min(node, restore, authority) < 1:
        return Decision(False, "missing_epoch_identity", False)
    stored_uid = str(stored_instance_uid or "").strip()
    if not stored_uid:
        return Decision(True, "first_contact", True)
    s_node, s_restore, s_authority = (
        _as_int(stored_node_epoch),
        _as_int(stored_restore_epoch),
        _as_int(stored_authority_epoch),
    )
    if authority < s_authority:
        return Decision(False, "stale_authority_epoch", False)
    if supplied_uid != stored_uid:
        if node <= s_node:
            return Decision(False, "split_brain_risk", False)
        if not allow_repair:
            return Decision(False, "clone_or_repair_requires_authentication", False)
        return Decision(True, "node_repair_accepted", True)
    if node < s_node:
        return Decision(False, "stale_node_epoch", False)
    if node == s_node and restore < s_restore:
        return Decision(False, "stale_restore_epoch", False)
    if (node, restore, authority) == (s_node, s_restore, s_authority):
        return Decision(True, "epoch_match", False)
    return Decision(True, "epoch_advanced", True)


_BLOCKING_METRICS = (
    "open_conflicts",
    "open_dead_letters",
    "rejected_inbox",
    "stale_epoch_events",
    "missing_global_identity",
    "duplicate_global_identity",
    "split_brain_risk",
    "shadow_mismatches",
    "unexplained_reconciliation_differences",
)


def cutover_gate(*, phase, metrics, required_nodes, healthy_nodes):
    kwargs = dict(phase=phase, metrics=metrics, required_nodes=required_nodes, healthy_nodes=healthy_nodes)
    _note("cutover_gate", kwargs)
    if "cutover_gate" in _scripts:
        return _scripted("cutover_gate", **kwargs)
    blockers = [key for key in _BLOCKING_METRICS if int(metrics.get(key) or 0) > 0]
    if int(healthy_nodes) < int(required_nodes):
        blockers.append("insufficient_healthy_nodes")
    unexplained = int(metrics.get("unexplained_reconciliation_differences") or 0)
    return {
        "ready": not blockers,
        "phase": normalize_phase(phase),
        "blockers": blockers,
        "nodes": {"required": int(required_nodes), "healthy": int(healthy_nodes)},
        "reconciliation": {"unexplained_differences": unexplained},
    }
