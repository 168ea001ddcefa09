"""A plan's text (repr, str, a log line, a traceback) never carries the
database password of its PostgreSQL environment; the environment still
counts for the plan's equality."""

from __future__ import annotations

import dataclasses
import importlib
import logging
import sys
import traceback
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "robustness"))

from harness import built_modules  # noqa: E402

PASSWORD = "Pw-7f3c9e1d-s3cret"
ENV = {"PGHOST": "db.clinic.lan", "PGPORT": "5432", "PGUSER": "clinic", "PGDATABASE": "clinic",
       "PGPASSWORD": PASSWORD}

PLANS = [("app.services.liftguard", "SafetySnapshotPlan"), ("app.services.schemarewind", "MigrationRollbackPlan")]

# field names that hold credentials or an environment that may carry them
SECRET_FIELD_WORDS = ("password", "secret", "token", "credential")


def _is_secret_field(name: str) -> bool:
    return name.endswith("_env") or name == "env" or any(word in name for word in SECRET_FIELD_WORDS)


def _plan(module, name):
    cls = getattr(importlib.import_module(module), name)
    required = {f.name: f"/opt/{f.name}" for f in dataclasses.fields(cls)
                if f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING}
    return cls(**{**required, "postgres_env": dict(ENV)})


def _texts(plan) -> dict:
    """The ways a plan reaches a log or a terminal."""
    try:
        raise RuntimeError(plan)
    except RuntimeError:
        raised = traceback.format_exc()
    try:
        raise ValueError("plan refused").with_traceback(None)
    except ValueError as exc:
        exc.add_note(f"plan: {plan!r}")
        noted = "".join(traceback.format_exception(exc))
    record = logging.LogRecord("upgrade", logging.INFO, __file__, 1, "running %s", (plan,), None)
    return {"repr": repr(plan), "str": str(plan), "format": f"{plan}", "traceback": raised, "note": noted,
            "log": logging.Formatter().format(record), "in a list": repr([plan]), "in a dict": str({"p": plan})}


@pytest.mark.parametrize("module,name", PLANS, ids=[n for _m, n in PLANS])
def test_no_password_in_a_plans_text(module, name):
    plan = _plan(module, name)
    texts = _texts(plan)
    print(texts["repr"])
    assert {how: PASSWORD in text for how, text in texts.items()} == dict.fromkeys(texts, False)
    # the other fields still show, the environment still counts
    assert "/opt/program_root" in texts["repr"]
    assert plan.postgres_env["PGPASSWORD"] == PASSWORD
    assert plan != dataclasses.replace(plan, postgres_env={**ENV, "PGPASSWORD": "other"})
    assert plan == dataclasses.replace(plan, postgres_env=dict(ENV))


def test_no_record_of_the_modules_shows_a_secret_field():
    """Every record class of every module keeps fields named as credentials
    or an environment out of its repr."""
    shown = []
    seen = 0
    for modname in built_modules():
        mod = importlib.import_module(modname)
        for attr, cls in vars(mod).items():
            if not (isinstance(cls, type) and dataclasses.is_dataclass(cls)
                    and getattr(cls, "__module__", None) == modname):
                continue
            for f in dataclasses.fields(cls):
                if _is_secret_field(f.name):
                    seen += 1
                    if f.repr:
                        shown.append(f"{modname}.{attr}.{f.name}")
    assert seen >= len(PLANS)
    assert shown == []
