"""The branch sync service, as far as the branch links use it.

The hub connection (a branch's link to its main server) is kept in a JSON
state file under the storage root; the sync cycle only records its calls.
Tests read `cycle_calls` and may set `cycle_error` (raised by the next cycle)
or `cycle_result` (returned by it).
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
