"""Small helpers of the branch-link tests: the clock and this server's role file."""

from __future__ import annotations

import json
from datetime import datetime, timezone
from pathlib import Path


def utc_now():
    return datetime.now(timezone.utc).replace(tzinfo=None)


def write_role(folder: Path, role: str | None, code: str = "", name: str = "") -> None:
    folder.mkdir(parents=True, exist_ok=True)
    doc = {} if role is None else {"role": role, "branch_code": code, "branch_name": name}
    (folder / "server_role.json").write_text(json.dumps(doc))
