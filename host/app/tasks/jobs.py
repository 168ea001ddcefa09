"""Bodies of the periodic tasks. This stand-in only logs that a task ran."""

from __future__ import annotations

from app.logging_utils import log_runtime_event
from app.tasks.cronyard import cronyard

TASK_NAMES = (
    "quorvel.enterprise_sync_cycle",
    "quorvel.auto_backup_cycle",
    "quorvel.whatsapp_reminder_cycle",
    "quorvel.audit_log_cleanup",
    "quorvel.postgres_analyze",
)


def _make(name: str):
    def body() -> None:
        log_runtime_event("periodic_task_ran", task=name)

    body.__name__ = name.rsplit(".", 1)[1]
    return cronyard.task(name=name)(body)


enterprise_sync_cycle, auto_backup_cycle, whatsapp_reminder_cycle, audit_log_cleanup, postgres_analyze = (
    _make(name) for name in TASK_NAMES
)
