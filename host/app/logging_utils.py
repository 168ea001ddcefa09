"""Structured runtime logging: an event name plus key/value fields.

Records go to the standard ``logging`` logger "app.runtime"; the event and
the fields are also attached to the record as ``record.event`` and
``record.fields`` for handlers that want them unformatted.
"""

from __future__ import annotations

import logging

logger = logging.getLogger("app.runtime")


def _render(event: str, fields: dict) -> str:
    if not fields:
        return event
    return event + " " + " ".join(f"{key}={value!r}" for key, value in fields.items())


def log_runtime_event(event: str, **fields) -> None:
    logger.info(_render(event, fields), extra={"event": event, "fields": fields})


def log_exception(event: str, exc: BaseException | None = None, **fields) -> None:
    exc_info = exc if exc is not None else True
    if exc is not None:
        fields.setdefault("error", f"{type(exc).__name__}: {exc}")
    logger.error(_render(event, fields), exc_info=exc_info, extra={"event": event, "fields": fields})
