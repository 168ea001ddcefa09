"""Branch settings of the clinic's cloud services: issuing booking-page branch
codes on the main server and applying cloud-services branch codes."""

from __future__ import annotations

from datetime import datetime

from fastapi import HTTPException

APPLIED: list = []
"""What `apply_code` was given, in call order (session, text, actor_id)."""


def issue_code(session, branch, actor_id, *, revoke=False) -> dict:
    """The branch key of `branch` in a booking-page code; the registry entry records its version.
    The key follows from the master secret and the version, as the booking worker derives it, so
    `revoke` (the next key version) is what changes a branch's key."""
    from app.online_booking import edition, outposttags
    from app.online_booking.connector import derive_branch_key

    conn, master = outposttags._main_master(session)
    code = outposttags._norm(branch)
    if not code or code == outposttags._norm(edition.local_branch_code()):
        raise HTTPException(status_code=400, detail="كود الفرع غير صحيح.")
    issued = outposttags._issued(session)
    entry = dict(issued.get(code) or {})
    try:
        current = int(entry.get("v") or 0)
    except (TypeError, ValueError):
        current = 0
    version = max(current, int(outposttags._revoked_versions(session).get(code, 0)), 1)
    if revoke and current:
        version += 1
    names = {outposttags._norm(b.get("code")): b.get("name") or "" for b in edition.directory_branches(session)}
    entry.update(v=version, issued_at=datetime.utcnow().isoformat(timespec="seconds"), name=names.get(code, ""))
    issued[code] = entry
    key = derive_branch_key(master, code, version)
    outposttags._save_issued(session, issued, actor_id, "online_booking.branch_code_issued",
                             {"branch": code, "key_version": version})
    return {"ok": True, "branch": code, "key_version": version,
            "code": outposttags.encode_code(conn.worker_host, code, version, key)}


def apply_code(session, text, actor_id) -> dict:
    APPLIED.append((session, text, actor_id))
    return {"ok": True, "applied": "cloud_services"}
