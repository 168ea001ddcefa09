"""Runtime flags, role identity, acting user and plain values of the clinical sync."""

import enum
import inspect
import os
import subprocess
import sys
import uuid
from datetime import date, datetime, time, timedelta, timezone
from decimal import Decimal
from types import SimpleNamespace

import pytest

from app.models import Appointment

from ..settings_rows import put_settings

FLAG_KEYS = {
    "clinical_sync_enabled": "enterprise.v15.clinical_sync.enabled",
    "cross_branch_read_enabled": "enterprise.v15.cross_branch_read.enabled",
    "owner_write_guard_enabled": "enterprise.v15.owner_write_guard.enabled",
    "institutional_timeline_enabled": "enterprise.v15.institutional_timeline.enabled",
}
START = {"configured": False, "clinical_sync_enabled": False, "cross_branch_read_enabled": False,
         "owner_write_guard_enabled": False, "institutional_timeline_enabled": False, "page_size": 50}


def test_start_up_state_in_a_fresh_process():
    code = (
        "import app.services.chartrelay as c;"
        "print(c.v15_runtime_flags(), c.V15_ENGINE_VERSION, c.V15_SCHEMA_VERSION)"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == f"{START} 15 3"


def test_signatures(relay):
    cr = relay.cr
    expected = {
        "configure_v15_runtime": "(session)",
        "v15_runtime_flags": "()",
        "_setting_text": "(session, key, default='')",
        "_setting_bool": "(session, key, default=False)",
        "_role_identity": "()",
        "set_actor_context": "(session, actor)",
        "_actor_context": "(session)",
        "_safe_value": "(value)",
        "_record_snapshot": "(instance, spec)",
    }
    assert {name: str(inspect.signature(getattr(cr, name))) for name in expected} == expected


def test_entity_tables(relay):
    cr = relay.cr
    assert list(cr._MODEL_SPECS) == [
        "appointment", "tooth_entry", "diagnosis_record", "treatment_plan_item", "prescription",
        "prescription_item", "prescription_aftercare_item", "lab_case_status"]
    assert cr._TABLE_TO_ENTITY["expense"] == "lab_case_status"
    assert cr._MODEL_TYPES == tuple(entity_spec["model"] for entity_spec in cr._MODEL_SPECS.values())
    for entity, entity_spec in cr._MODEL_SPECS.items():
        assert entity_spec["model"].__tablename__ == entity_spec["table"]
        assert cr._TABLE_TO_ENTITY[entity_spec["table"]] == entity
        assert ("parent_field" in entity_spec) == (entity in ("prescription_item", "prescription_aftercare_item"))
        # every snapshot field is a column of the host model
        assert set(entity_spec["fields"]) <= set(entity_spec["model"].__table__.columns.keys()), entity
    assert [len(s["fields"]) for s in cr._MODEL_SPECS.values()] == [20, 14, 23, 29, 20, 19, 14, 19]


@pytest.mark.parametrize("stored, expected", [
    (None, True), ("", True), ("TRUE", True), (" On ", True), ("yes", True), ("1", True),
    ("0", False), ("off", False), ("no", False), ("y", False), ("maybe", False), ("   ", False),
], ids=repr)
def test_boolean_flags(relay, session, stored, expected):
    if stored is not None:
        put_settings(session, {key: stored for key in FLAG_KEYS.values()}, commit=True)
    flags = relay.cr.configure_v15_runtime(session)
    assert flags == {**{name: expected for name in FLAG_KEYS}, "configured": True, "page_size": 50}
    assert relay.cr.v15_runtime_flags() == flags


def test_flags_are_read_each_by_its_own_key(relay, session):
    put_settings(session, {FLAG_KEYS["cross_branch_read_enabled"]: "0", FLAG_KEYS["institutional_timeline_enabled"]: "no"}, commit=True)
    flags = relay.cr.configure_v15_runtime(session)
    assert [flags[name] for name in FLAG_KEYS] == [True, False, True, False]


@pytest.mark.parametrize("stored, expected", [
    (None, 50), ("", 50), ("5", 10), ("500", 200), (" 40 ", 40), ("-7", 10), ("10", 10), ("200", 200),
    ("9" * 30, 200),
], ids=repr)
def test_page_size(relay, session, stored, expected):
    if stored is not None:
        put_settings(session, {"enterprise.v15.page_size": stored}, commit=True)
    assert relay.cr.configure_v15_runtime(session)["page_size"] == expected


@pytest.mark.parametrize("stored", ["2.5", "fifty", "   "])
def test_bad_page_size_fails_and_keeps_the_flags(relay, session, stored):
    before = relay.cr.v15_runtime_flags()
    put_settings(session, {"enterprise.v15.page_size": stored, FLAG_KEYS["clinical_sync_enabled"]: "1"}, commit=True)
    with pytest.raises(ValueError):
        relay.cr.configure_v15_runtime(session)
    assert relay.cr.v15_runtime_flags() == before


def test_flag_copies_are_the_callers(relay, session):
    flags = relay.cr.v15_runtime_flags()
    flags["page_size"] = 1
    assert relay.cr.configure_v15_runtime(session) is not relay.cr._RUNTIME_FLAGS
    assert relay.cr._RUNTIME_FLAGS["page_size"] == 50


def test_setting_readers(relay, session):
    cr = relay.cr
    put_settings(session, {"a.text": "  raw  ", "a.empty": "", "a.true": " YES "}, commit=True)
    assert cr._setting_text(session, "a.text") == "  raw  "
    assert cr._setting_text(session, "a.empty", "d") == "d"
    assert cr._setting_text(session, "a.missing") == ""
    assert cr._setting_text(session, "a.missing", 7) == "7"
    assert cr._setting_bool(session, "a.true") is True
    assert cr._setting_bool(session, "a.missing") is False
    assert cr._setting_bool(session, "a.missing", default=1) is True
    assert cr._setting_bool(session, "a.empty", True) is True


def test_database_errors_of_the_configuration_propagate(relay):
    class Broken:
        def get(self, *args):
            raise RuntimeError("db down")

    with pytest.raises(RuntimeError, match="db down"):
        relay.cr.configure_v15_runtime(Broken())
    assert relay.cr._RUNTIME_FLAGS["configured"] is False


@pytest.mark.parametrize("state, expected", [
    (OSError("unreadable"), ("", "", False)),
    ({"role_selected": True, "role": "STANDALONE", "branch_code": "B1"}, ("B1", "STANDALONE", False)),
    ({"role_selected": False, "role": "MAIN", "branch_code": "HQ"}, ("HQ", "MAIN", False)),
    ({"role_selected": True, "role": "MAIN", "branch_code": " hq "}, ("HQ", "MAIN", True)),
    ({"role_selected": 1, "role": "BRANCH", "branch_code": "b-2"}, ("B-2", "BRANCH", True)),
    ({"role_selected": True, "role": "main", "branch_code": None}, ("", "main", False)),
    ({}, ("", "", False)),
], ids=["raises", "standalone", "unselected", "main", "branch", "lower-case-role", "empty"])
def test_role_identity(relay, monkeypatch, state, expected):
    def role_state():
        if isinstance(state, BaseException):
            raise state
        return state

    monkeypatch.setattr(relay.cr.outpostdesk, "role_state", role_state)
    assert relay.cr._role_identity() == expected


def test_role_identity_lets_interrupts_through(relay, monkeypatch):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(relay.cr.outpostdesk, "role_state", interrupted)
    with pytest.raises(KeyboardInterrupt):
        relay.cr._role_identity()


def test_actor_context(relay):
    cr = relay.cr
    session = SimpleNamespace(info={})
    assert cr._actor_context(session) == {}
    cr.set_actor_context(session, SimpleNamespace(id="12", full_name="  Dr Mona  ", username="mona"))
    assert session.info["quorvel_v15_actor"] == {"id": 12, "name": "Dr Mona"}
    cr.set_actor_context(session, None)
    assert session.info["quorvel_v15_actor"] == {"id": 12, "name": "Dr Mona"}
    cr.set_actor_context(session, SimpleNamespace(id=None, full_name="", username=" mona "))
    assert session.info["quorvel_v15_actor"] == {"id": 0, "name": "mona"}
    cr.set_actor_context(session, object())
    copy = cr._actor_context(session)
    assert copy == {"id": 0, "name": ""}
    copy["id"] = 99
    assert cr._actor_context(session) == {"id": 0, "name": ""}
    session.info["quorvel_v15_actor"] = "not a mapping"
    assert cr._actor_context(session) == {}


def test_actor_context_on_a_real_session(relay, session):
    relay.cr.set_actor_context(session, SimpleNamespace(id=3, full_name=None, username=None))
    assert relay.cr._actor_context(session) == {"id": 3, "name": ""}


class Colour(enum.Enum):
    RED = "red"


class Level(enum.IntEnum):
    HIGH = 3


class BadIso:
    def isoformat(self):
        raise RuntimeError("no")

    def __str__(self):
        return "bad-iso"


UID = uuid.UUID("12345678-1234-5678-1234-567812345678")
CAIRO = timezone(timedelta(hours=2))


@pytest.mark.parametrize("value, expected", [
    (None, None), (True, True), (0, 0), (1.5, 1.5), ("x", "x"),
    (datetime(2024, 5, 6, 9, 30), "2024-05-06T09:30:00"),
    (datetime(2024, 5, 6, 9, 30, 0, 15), "2024-05-06T09:30:00.000015"),
    (datetime(2024, 5, 6, 9, 30, tzinfo=CAIRO), "2024-05-06T09:30:00+02:00"),
    (date(2024, 5, 6), "2024-05-06"),
    (time(10, 30), "10:30:00"),
    (Decimal("12.50"), "12.50"),
    (UID, str(UID)),
    (Colour.RED, "Colour.RED"),
    (BadIso(), "bad-iso"),
    ([1, 2], "[1, 2]"),
], ids=lambda v: type(v).__name__)
def test_safe_value(relay, value, expected):
    got = relay.cr._safe_value(value)
    assert got == expected and type(got) is type(expected)


def test_safe_value_keeps_int_and_text_enumerations():
    import app.services.chartrelay as cr

    assert cr._safe_value(Level.HIGH) is Level.HIGH


def test_record_snapshot(relay):
    cr = relay.cr
    a = Appointment(id=4, patient_id=2, start_at=datetime(2024, 1, 2, 9, 0), status="Arrived", notes="n")
    snap = cr._record_snapshot(a, cr._MODEL_SPECS["appointment"])
    assert list(snap) == cr._MODEL_SPECS["appointment"]["fields"] and len(snap) == 20
    assert (snap["id"], snap["start_at"], snap["status"], snap["deleted_at"]) == (4, "2024-01-02T09:00:00", "Arrived", None)
    partial = cr._record_snapshot(SimpleNamespace(id=1), {"fields": ["id", "missing"]})
    assert partial == {"id": 1, "missing": None}
    with pytest.raises(KeyError):
        cr._record_snapshot(a, {})
