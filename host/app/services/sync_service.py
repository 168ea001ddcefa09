"""The branch sync service, as far as the branch links and the carrying of
outbox events use it.

The hub connection (a branch's link to its main server) is kept in a JSON
state file under the storage root; the sync cycle only records its calls.
Tests read `cycle_calls` and may set `cycle_error` (raised by the next cycle)
or `cycle_result` (returned by it). `outbox_envelopes` and `deliver_envelope`
are the two halves of carrying events between servers (the demo's clinic day
and the two-server test harness carry with them in one process).
"""

from __future__ import annotations

import json
import os
import tempfile
from pathlib import Path

cycle_calls: list = []
cycle_error: BaseException | None = None
cycle_result: object = None


def _hub_file() -> Path:
    from app import runtime_paths

    return Path(runtime_paths.STORAGE_ROOT_PATH) / "sync" / "hub_connection.json"


def read_hub_connection() -> dict:
    """The stored hub connection; an empty mapping when none is stored."""
    try:
        doc = json.loads(_hub_file().read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}
    return doc if isinstance(doc, dict) else {}


def write_hub_connection(connection) -> None:
    path = _hub_file()
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name + ".")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as fh:
            json.dump(dict(connection), fh, ensure_ascii=False)
        os.replace(tmp, path)
    except BaseException:
        with_suppressed_unlink(tmp)
        raise


def with_suppressed_unlink(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def hub_connection_status() -> dict:
    hub = read_hub_connection()
    relay = hub.get("relay")
    return {"configured": bool(isinstance(relay, dict) and relay and str(hub.get("branch_token") or ""))}


def run_branch_sync_cycle(session, force: bool = False):
    global cycle_error
    cycle_calls.append({"session": session, "force": force})
    if cycle_error is not None:
        error, cycle_error = cycle_error, None
        raise error
    return cycle_result if cycle_result is not None else {"ok": True, "cycle": len(cycle_calls)}


def reset() -> None:
    global cycle_error, cycle_result
    cycle_calls.clear()
    cycle_error = None
    cycle_result = None


# ---- carrying outbox events to another server
#
# The sync service sends a server's outbox events to the other servers of the
# network and hands each one, on the receiving server, to the engine that owns
# its entity. Both halves work on a session of their own server.

# entity prefix of an outbox row -> (module, apply function, session-info key that quiets capture)
APPLIERS = {
    "clinical_": ("app.services.chartrelay", "apply_clinical_event", "quorvel_sync_v15_apply"),
    "financial_": ("app.services.coinrelay", "apply_financial_event", "quorvel_sync_v16_apply"),
    "attachment_": ("app.services.filmrelay", "apply_attachment_metadata_event", "quorvel_sync_v17_apply"),
    "epoch_": ("app.services.switchyard", "apply_restore_notice", "quorvel_sync_v15_apply"),
}


def outbox_envelopes(session) -> list:
    """The events this server sends: outbox rows "pending" or "hub" in
    sequence order, each as an envelope (payload parsed, epochs attached)."""
    from sqlmodel import select

    from app.models import SyncOutbox
    from app.services import switchyard

    rows = session.exec(select(SyncOutbox).where(SyncOutbox.status.in_(("pending", "hub")))
                        .order_by(SyncOutbox.sequence_no, SyncOutbox.id)).all()
    return [{"event_uid": row.event_uid, "branch_code": row.branch_code, "entity": row.entity,
             "operation": row.operation, "sequence_no": row.sequence_no, "payload": json.loads(row.payload),
             "epochs": dict(switchyard.event_epoch_payload(row), event_uid=row.event_uid)} for row in rows]


def deliver_envelope(session, envelope: dict, appliers=None) -> tuple:
    """One event received, in its own transaction: the epoch judgement, the
    owning engine's apply with capture quieted, the event's SyncInbox row and
    a commit (after a rollback of the event's work when it was refused or
    failed). Returns (outcome, error): the apply's answer, "rejected" when the
    epochs refuse the sender, "failed" when the apply raises or its work
    cannot be written. An event that fails is recorded as failed and never
    stops the carrying: the next one is delivered as usual. LookupError for
    an entity no engine owns."""
    import importlib

    from app.services import switchyard

    appliers = APPLIERS if appliers is None else appliers
    prefix = next((p for p in appliers if envelope["entity"].startswith(p)), None)
    if prefix is None:
        raise LookupError(f"no applier for outbox entity {envelope['entity']!r}")
    module_name, function, quiet_key = appliers[prefix]
    apply = getattr(importlib.import_module(module_name), function)
    uid, source_code = envelope["event_uid"], envelope["branch_code"]
    session.info[quiet_key] = True
    try:
        switchyard.accept_inbound_epoch(session, source_branch_code=source_code, event=envelope["epochs"],
                                        event_uid=uid)
    except ValueError as exc:
        session.rollback()
        outcome, error = "rejected", str(exc)
    except Exception as exc:  # epochs that cannot be judged: refused, the carrying goes on
        session.rollback()
        outcome, error = "rejected", _error_text(exc)
    else:
        try:
            outcome, error = apply(session, event_uid=uid, source_branch_code=source_code,
                                   payload=envelope["payload"]), ""
            session.flush()   # the apply's rows reach the database before the event counts as taken
        except Exception as exc:  # refused, or not writable here
            session.rollback()
            outcome, error = "failed", _error_text(exc)
    try:
        _record_inbox(session, envelope, outcome, error)
    except Exception as exc:  # the event's work did not commit: only its failure is kept
        session.rollback()
        outcome, error = "failed", _error_text(exc)
        _record_inbox(session, envelope, outcome, error)
    return outcome, error


def _error_text(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"[:500]


def _payload_text(payload) -> str:
    """The payload as the inbox keeps it: as received when that text can be stored, else with every
    character outside ASCII escaped, else (nested too deep to write at all) null."""
    try:
        text = json.dumps(payload, ensure_ascii=False, sort_keys=True)
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return json.dumps(payload, ensure_ascii=True, sort_keys=True)
    except (RecursionError, TypeError, ValueError):
        return "null"


def _storable_text(value) -> str:
    """A text as a row can keep it: as it is when it encodes as UTF-8 without NUL, else escaped."""
    text = value if isinstance(value, str) else ("" if value is None else str(value))
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return text.encode("unicode_escape").decode("ascii")
    return text.replace("\x00", "\\x00")


def _record_inbox(session, envelope: dict, outcome: str, error: str) -> None:
    from datetime import datetime

    from sqlmodel import select

    from app.models import SyncInbox

    uid = _storable_text(envelope["event_uid"])
    row = session.exec(select(SyncInbox).where(SyncInbox.event_uid == uid)).first()
    payload = _payload_text(envelope["payload"])
    source = _storable_text(envelope["branch_code"])
    if row is None:
        row = SyncInbox(event_uid=uid, source_branch_code=source, entity=_storable_text(envelope["entity"]),
                        operation=_storable_text(envelope["operation"]), payload=payload)
    elif row.status in ("applied", "conflict") and (row.payload != payload or row.source_branch_code != source):
        # a second event under a taken uid (refused by the engine): the row keeps the event it names
        row.attempts = int(row.attempts or 0) + 1
        row.last_error = (f"event_uid_reused: {outcome}" + (f": {error}" if error else ""))[:500]
        session.add(row)
        session.commit()
        return
    elif row.status not in ("applied", "conflict"):
        row.payload, row.source_branch_code = payload, source
    row.status = outcome
    row.attempts = int(row.attempts or 0) + 1
    row.last_error = error or None
    if outcome in ("applied", "conflict"):
        row.applied_at = datetime.utcnow()
    session.add(row)
    session.commit()
