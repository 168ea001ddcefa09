"""Every public function of the two modules, called with hostile values, with
and without a real session: errors are ordinary Python errors, never a crash,
a SystemError or text of the C++ layer."""

from __future__ import annotations

import inspect

import pytest


class Weird:
    def __str__(self):
        raise RuntimeError("no text")

    def __bool__(self):
        raise RuntimeError("no truth")


HOSTILE = [None, "", 0, -1, 2 ** 70, 1.5, float("nan"), True, b"\x00", "\ud800", "\x00", [], {}, (), [None],
           {"entry": [{"changes": [{"value": {"statuses": [{"id": 5, "status": ["x"]}]}}]}]}, object(), Weird(),
           "x" * 100000]


def public(module):
    return sorted(name for name, fn in vars(module).items()
                  if callable(fn) and getattr(fn, "__module__", "") == module.__name__ and not isinstance(fn, type))


def call_all(fn, value, session=None):
    params = list(inspect.signature(fn).parameters.values())
    args, kwargs = [], {}
    for i, p in enumerate(params):
        v = session if (session is not None and i == 0 and p.name == "session") else value
        if p.kind is p.KEYWORD_ONLY:
            kwargs[p.name] = v
        else:
            args.append(v)
    try:
        fn(*args, **kwargs)
    except SystemError:
        raise
    except Exception as exc:  # ordinary errors are fine; their text must be Python's
        text = f"{type(exc).__name__}: {exc}"
        for marker in ("pybind11", "std::", "C++", "sup::"):
            assert marker not in text, text


def test_public_surface(logs, courier):
    assert public(logs) == sorted([
        "apply_webhook_status_updates", "complete_message_log", "create_message_log", "existing_successful_log",
        "list_message_logs", "refresh_campaign_metrics", "serialize_log", "verify_webhook_signature",
        "verify_webhook_token"])
    assert public(courier) == sorted([
        "_campaign_already_done", "apply_webhook_status_updates", "create_bulk_campaign", "list_campaigns",
        "list_message_logs", "preview_bulk_campaign_audience", "process_bulk_campaign",
        "process_bulk_campaign_until_done", "process_bulk_campaign_until_done_with_session",
        "process_bulk_campaign_with_session", "run_automated_reminder_cycle",
        "run_automated_reminder_cycle_with_session", "send_template_message", "send_test_message",
        "serialize_campaign", "serialize_log", "verify_webhook_signature", "verify_webhook_token"])


@pytest.mark.parametrize("module_name", ["logs", "courier"])
def test_hostile_values_without_a_session(module_name, request, db_url):
    module = request.getfixturevalue(module_name)
    for name in public(module):
        for value in HOSTILE:
            call_all(getattr(module, name), value)


@pytest.mark.parametrize("module_name", ["logs", "courier"])
def test_hostile_values_with_a_session(module_name, request, session, configure, cloud_api, clinic):
    module = request.getfixturevalue(module_name)
    clinic.log(provider_message_id="5", status="accepted")
    for name in public(module):
        for value in HOSTILE:
            call_all(getattr(module, name), value, session)
            session.rollback()
