"""What this installation is: its edition label, provisioning role and branch code."""

from __future__ import annotations

import os

EDITION: str = os.environ.get("QUORVEL_EDITION", "standard")


def provisioning_role() -> str:
    """"main", "branch" or "standalone"; from the environment in this stand-in."""
    return os.environ.get("QUORVEL_PROVISIONING_ROLE", "standalone")


def local_branch_code() -> str:
    """This server's branch code, or "" when it has none."""
    return os.environ.get("QUORVEL_BRANCH_CODE", "")


def live_appointments(stmt, appointment_model):
    """The appointments that count on this server: those not deleted."""
    return stmt.where(appointment_model.deleted_at.is_(None))
