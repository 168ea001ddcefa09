"""Flags, the tolerant JSON reader, the known branches, the identity view
and the two aggregations, on both databases."""

from __future__ import annotations

from datetime import date, datetime, timedelta
from types import SimpleNamespace

import pytest

import app.models as m

from ..settings_rows import put_setting
from .conftest import NOW, add

FLAGS = ["enterprise.v18.institutional_ui.enabled", "enterprise.v18.branch_filters.enabled",
         "enterprise.v18.admin_centers.enabled", "enterprise.v18.sync_health.enabled",
         "enterprise.v18.server_permission_matrix.enabled"]
MAIN_NAME = "الفرع الرئيسي"


@pytest.mark.parametrize("stored, expected", [
    ("  OFF ", False), ("0", False), ("no", False), ("False", False), ("disabled", False),
    ("", True), (None, True), ("1", True), ("yes", True), ("maybe", True), ("offline", True),
])
def test_a_stored_flag_is_off_only_for_the_five_words(admin, session, stored, expected):
    put_setting(session, "enterprise.v18.sync_health.enabled", stored)
    flags = admin.cs.configure_v18_runtime(session)
    assert list(flags) == FLAGS
    assert flags["enterprise.v18.sync_health.enabled"] is expected
    assert all(flags[k] is True for k in FLAGS if k != "enterprise.v18.sync_health.enabled")


def test_a_missing_row_gives_the_default_unchanged_and_no_state_is_kept(admin, session):
    marker = object()
    assert admin.cs._setting_bool(session, "enterprise.v18.none", marker) is marker
    assert admin.cs._setting_bool(session, "enterprise.v18.none") is True
    assert admin.cs.configure_v18_runtime(session) == dict.fromkeys(FLAGS, True)
    put_setting(session, "enterprise.v18.admin_centers.enabled", "off")
    assert admin.cs.configure_v18_runtime(session)["enterprise.v18.admin_centers.enabled"] is False
    assert list(admin.cs._FEATURE_DEFAULTS) == FLAGS


def test_safe_json_parses_any_value_or_returns_the_fallback_itself(admin):
    fallback = {"x": 1}
    assert admin.cs._safe_json(None, fallback) is fallback
    assert admin.cs._safe_json("", fallback) is fallback
    assert admin.cs._safe_json("{not json", fallback) is fallback
    assert admin.cs._safe_json("[1, 2]", fallback) == [1, 2]
    assert admin.cs._safe_json("null", fallback) is None
    assert admin.cs._safe_json(7, fallback) == 7


def _registry(session, code, name="", **kw):
    return add(session, m.BranchRegistry(branch_code=code, branch_name=name, **kw))


def test_known_branches_lists_this_server_first_then_the_registry_once_per_code(admin, session):
    admin.role("BRANCH", "br1", " Alex ")
    _registry(session, "BR1", "Same as here")
    _registry(session, "  ", "No code")
    _registry(session, "giza", "Giza", status="paused", connection_state="lost", last_seen_at=NOW,
              dashboard_reported_at=NOW - timedelta(hours=1))
    _registry(session, "GIZA ", "Giza 2")     # the same code again, later by name: left out
    _registry(session, "CAI", "")              # name falls back to the code
    out = admin.cs._known_branches(session)
    assert [b["branch_code"] for b in out] == ["BR1", "CAI", "GIZA"]
    here, cai, giza = out
    assert here == {"branch_code": "BR1", "branch_name": "Alex", "status": "active", "connection_state": "connected",
                    "last_seen_at": NOW.isoformat(timespec="microseconds"),
                    "last_sync_at": NOW.isoformat(timespec="microseconds"), "is_local": True}
    assert list(giza) == ["branch_code", "branch_name", "status", "connection_state", "last_seen_at", "last_sync_at",
                          "dashboard_reported_at", "is_local"]
    assert (giza["status"], giza["connection_state"], giza["is_local"]) == ("paused", "lost", False)
    assert giza["last_sync_at"] is None and giza["dashboard_reported_at"] < giza["last_seen_at"]
    assert cai["branch_name"] == "CAI"


def test_the_first_row_of_a_code_by_name_wins(admin, session):
    _registry(session, "giza", "B name")
    _registry(session, "GIZA-X", "A name")
    admin.contract.script("normalize_branch_code", lambda value: "GIZA" if "GIZA" in str(value).upper() else
                          str(value or "").strip().upper())
    out = admin.cs._known_branches(session)
    assert [(b["branch_code"], b["branch_name"]) for b in out[1:]] == [("GIZA", "A name")]


@pytest.mark.parametrize("role, name, expected", [
    ("MAIN", "", ("MAIN", MAIN_NAME)),
    ("BRANCH", "", ("MAIN", "MAIN")),
    ("", None, ("MAIN", "MAIN")),
    ("main", "", ("MAIN", "MAIN")),     # the word compared as stored
])
def test_a_server_without_a_code(admin, session, role, name, expected):
    admin.role(role, "", name)
    assert [(b["branch_code"], b["branch_name"]) for b in admin.cs._known_branches(session)] == [expected]


def test_patient_identity(admin, session):
    p = add(session, m.Patient(name="x", patient_uid="", global_uid="g-1", global_file_no=501, file_no=7,
                               full_name="Mona", phone="0100", email="m@x", birth_date=date(1990, 1, 2),
                               birth_year=1990, gender="F", medical_history="asthma", allergies="penicillin",
                               medical_alerts="{broken", master_status="active", owner_branch_code=" br1",
                               origin_branch_code=None, revision=0, updated_at=NOW, is_archived=False))
    out = admin.cs._patient_identity(p)
    assert out == {
        "id": p.id, "patient_uid": "g-1", "global_file_no": 501, "legacy_file_no": 7, "full_name": "Mona",
        "phone": "0100", "email": "m@x", "birth_date": date(1990, 1, 2), "birth_year": 1990, "gender": "F",
        "medical_history": "asthma", "allergies": "penicillin", "medical_alerts": {}, "master_status": "active",
        "owner_branch_code": "BR1", "origin_branch_code": "", "revision": 1,
        "updated_at": NOW.isoformat(timespec="microseconds"), "archived": False,
    }
    p.global_uid, p.medical_alerts, p.revision = None, '["a"]', 4
    again = admin.cs._patient_identity(p)
    assert (again["patient_uid"], again["medical_alerts"], again["revision"]) == ("", ["a"], 4)
    with pytest.raises(AttributeError):
        admin.cs._patient_identity(SimpleNamespace(id=1, patient_uid="u"))


def test_status_counts_and_latest_time(admin):
    rows = [SimpleNamespace(status=s) for s in ("pending", "PENDING", None, "FAILED")] + [object()]
    out = admin.cs._status_counts(rows)
    assert list(out.items()) == [("FAILED", 1), ("PENDING", 2), ("UNKNOWN", 2)]
    assert admin.cs._status_counts([SimpleNamespace(result="ok")], "result") == {"OK": 1}
    assert admin.cs._status_counts([]) == {}
    later = datetime(2026, 1, 2, 3, 4, 5, 6)
    assert admin.cs._max_datetime([None, "2026-01-01", date(2027, 1, 1), 5]) == ""
    assert admin.cs._max_datetime(iter([later, None, datetime(2026, 1, 2)])) == "2026-01-02T03:04:05.000006"
