"""The visibility policy: reading with defaults, writing, the overview and
the viewer check; and the cleaning of report requests."""

from __future__ import annotations

import json
import threading
from datetime import datetime

import pytest


def add_branch(session, code, status="active", name=""):
    from app.models import BranchRegistry

    row = BranchRegistry(branch_code=code, status=status, branch_name=name)
    session.add(row)
    session.commit()
    return row


def write_file(scope, content):
    scope.folder.mkdir(parents=True, exist_ok=True)
    path = scope.folder / "mutual_visibility.json"
    (path.write_bytes if isinstance(content, bytes) else path.write_text)(content)


CLOSED = {"enabled": False, "all_branches": False, "viewers": [], "configured": True, "updated_at": None,
          "updated_by": ""}


def test_no_file_opens_the_network(scope, session):
    assert scope.pl.read_policy() == {"enabled": True, "all_branches": True, "viewers": [], "configured": False,
                                      "updated_at": None, "updated_by": ""}
    assert scope.pl.read_policy() is not scope.pl.read_policy()
    scope.pl.authorize_viewer(add_branch(session, "B-1"))


@pytest.mark.parametrize("content", ["", "not json", "[1, 2]", '"text"', b'\xef\xbb\xbf{"enabled": true}',
                                     b"\xff\xfe", "null"])
def test_malformed_file_closes_the_network(scope, session, content):
    write_file(scope, content)
    assert scope.pl.read_policy() == CLOSED
    with pytest.raises(scope.pl.VisibilityDenied) as caught:
        scope.pl.authorize_viewer(add_branch(session, "B-1"))
    assert caught.value.code == "mutual_visibility_disabled" and str(caught.value) == "mutual_visibility_disabled"
    assert isinstance(caught.value, PermissionError)


def test_a_folder_in_place_of_the_file_closes_the_network(scope):
    (scope.folder / "mutual_visibility.json").mkdir(parents=True)
    assert scope.pl.read_policy() == CLOSED


@pytest.mark.parametrize("stored, enabled, all_branches, viewers, by", [
    ({"enabled": 1, "all_branches": "true"}, False, False, [], ""),
    ({"enabled": True, "all_branches": True, "viewers": "B-1"}, True, True, [], ""),
    ({"enabled": True, "viewers": [" b-1 ", "b 2", "", None, "B-1", 0, False, "  "]}, True, False,
     ["B-1", "B-2"], ""),
    ({"enabled": True, "viewers": ["Z-9", "a-1", 17], "updated_by": 0, "configured": False}, True, False,
     ["17", "A-1", "Z-9"], ""),
    ({"enabled": True, "updated_by": "admin", "updated_at": 5}, True, False, [], "admin"),
])
def test_stored_values(scope, stored, enabled, all_branches, viewers, by):
    write_file(scope, json.dumps(stored))
    policy = scope.pl.read_policy()
    assert list(policy) == ["enabled", "all_branches", "viewers", "configured", "updated_at", "updated_by"]
    assert (policy["enabled"], policy["all_branches"], policy["viewers"], policy["configured"],
            policy["updated_by"]) == (enabled, all_branches, viewers, True, by)
    assert policy["updated_at"] == stored.get("updated_at")


def test_write_policy_file_format(scope, session, monkeypatch):
    add_branch(session, "B1")
    add_branch(session, "A-2")
    monkeypatch.setattr(scope.pl, "utc_now_naive", lambda: datetime(2026, 5, 6, 7, 8, 9, 10))
    policy = scope.pl.write_policy(session, enabled=1, viewers=["b1", " a-2", "B1", None, ""], actor="م" * 200)
    text = (scope.folder / "mutual_visibility.json").read_text(encoding="utf-8")
    assert text == ('{\n  "enabled": true,\n  "all_branches": false,\n  "viewers": [\n    "A-2",\n    "B1"\n  ],\n'
                    '  "updated_at": "2026-05-06T07:08:09.000010",\n  "updated_by": "' + "م" * 120 + '"\n}')
    assert policy == {"enabled": True, "all_branches": False, "viewers": ["A-2", "B1"], "configured": True,
                      "updated_at": "2026-05-06T07:08:09.000010", "updated_by": "م" * 120}
    again = scope.pl.write_policy(session, enabled=False, viewers=None, all_branches="yes")
    assert (again["viewers"], again["configured"], again["all_branches"], again["updated_by"]) == ([], True, True, "")
    assert '"viewers": []' in (scope.folder / "mutual_visibility.json").read_text()


@pytest.mark.parametrize("viewer", ["GONE-1", "OLD-1", "b-1 x"])
def test_write_policy_refuses_unknown_branches(scope, session, viewer):
    add_branch(session, "B-1")
    add_branch(session, "OLD-1", status="detached")
    scope.pl.write_policy(session, enabled=True, viewers=["B-1"])
    before = (scope.folder / "mutual_visibility.json").read_bytes()
    with pytest.raises(ValueError, match="^mutual_visibility_unknown_branch$"):
        scope.pl.write_policy(session, enabled=True, viewers=["B-1", viewer])
    assert (scope.folder / "mutual_visibility.json").read_bytes() == before


# Each writer process saves the policy again and again; its session answers
# the registry query with no rows (no viewer is named).
_WRITER = """
import sys
import app.services.peerlens as pl
from pathlib import Path

class NoRows:
    def exec(self, statement):
        return self

    def all(self):
        return []

pl.POLICY_FILE = Path(sys.argv[1])
errors = 0
for n in range(int(sys.argv[2])):
    try:
        pl.write_policy(NoRows(), enabled=n % 2 == 0, viewers=None, actor="writer %d" % n)
    except Exception as exc:
        errors += 1
        print(repr(exc), file=sys.stderr)
print(errors)
"""


def test_overlapping_writes_in_several_processes_never_tear_the_file(scope):
    import os
    import subprocess
    import sys

    path = scope.folder / "mutual_visibility.json"
    writers = [subprocess.Popen([sys.executable, "-c", _WRITER, str(path), "300"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=dict(os.environ)) for _ in range(4)]
    outcomes = [w.communicate(timeout=120) for w in writers]
    assert [out.strip() for out, _ in outcomes] == ["0"] * 4, [err[-500:] for _, err in outcomes]
    policy = scope.pl.read_policy()
    assert policy["configured"] is True and policy["updated_by"].startswith("writer ")
    assert not path.with_suffix(".json.tmp").exists()


def test_overview(scope, session):
    add_branch(session, "C-1", name="Cairo")
    add_branch(session, "A-1")
    add_branch(session, "X-1", status="detached")
    write_file(scope, json.dumps({"enabled": False, "all_branches": True}))
    overview = scope.pl.policy_overview(session)
    assert overview["enabled"] is False
    assert overview["branches"] == [{"branch_code": "A-1", "branch_name": "A-1", "can_view": True},
                                    {"branch_code": "C-1", "branch_name": "Cairo", "can_view": True}]
    write_file(scope, json.dumps({"enabled": True, "viewers": ["c-1"]}))
    assert [b["can_view"] for b in scope.pl.policy_overview(session)["branches"]] == [False, True]
    assert list(scope.pl.policy_overview(session))[-1] == "branches"


@pytest.mark.parametrize("stored, viewer, code", [
    ({"enabled": False, "all_branches": True}, None, "mutual_visibility_disabled"),
    ({"enabled": True, "all_branches": True}, None, "mutual_visibility_not_granted"),
    ({"enabled": True, "all_branches": True}, ("B-1", "detaching"), "mutual_visibility_not_granted"),
    ({"enabled": True, "all_branches": True}, ("B-1", "active"), None),
    ({"enabled": True, "viewers": ["b-1"]}, ("B-1", "active"), None),
    ({"enabled": True, "viewers": ["C-1"]}, ("B-1", "active"), "mutual_visibility_not_granted"),
    ({"enabled": True, "all_branches": False}, ("B-1", "active"), "mutual_visibility_not_granted"),
])
def test_authorize_viewer(scope, session, stored, viewer, code):
    write_file(scope, json.dumps(stored))
    row = None if viewer is None else add_branch(session, viewer[0], status=viewer[1])
    if code is None:
        assert scope.pl.authorize_viewer(row) is None
    else:
        with pytest.raises(scope.pl.VisibilityDenied) as caught:
            scope.pl.authorize_viewer(row)
        assert caught.value.code == code


# ---- report requests


@pytest.mark.parametrize("report, raw, expected", [
    (" Doctors ", {"from_date": "2024-01-01", "to_date": " 2024-01-31 "},
     ("doctors", {"from_date": "2024-01-01", "to_date": "2024-01-31", "doctor_id": 0})),
    ("patient_statement", {"patient_id": "7"},
     ("patient_statement", {"patient_id": 7, "from_date": "1900-01-01", "to_date": "2100-01-01"})),
    ("labs_ledger", None, ("labs_ledger", {"lab_id": 0, "start_date": "", "end_date": ""})),
    ("expenses", {"from_date": "", "extra": 1}, ("expenses", {"from_date": "1900-01-01", "to_date": "2100-01-01"})),
    ("appointments", {"from_date": "2024-02-29", "to_date": "2024-02-29"},
     ("appointments", {"from_date": "2024-02-29", "to_date": "2024-02-29"})),
    ("patients_search", {"q": "  " + "x" * 100}, ("patients_search", {"q": "x" * 80})),
    ("patients_search", {"q": None}, ("patients_search", {"q": ""})),
    ("patients_search", {"q": 0}, ("patients_search", {"q": ""})),
    ("finance_live", {"limit": 5}, ("finance_live", {})),
    ("labs_ledger", {"lab_id": "9" * 12}, ("labs_ledger", {"lab_id": 999999999999, "start_date": "", "end_date": ""})),
    ("labs_ledger", {"lab_id": "\u0663"}, ("labs_ledger", {"lab_id": 3, "start_date": "", "end_date": ""})),
])
def test_clean_report_request(scope, report, raw, expected):
    name, params = scope.pl.clean_report_request(report, raw)
    assert (name, params) == expected and list(params) == list(expected[1])


@pytest.mark.parametrize("report, raw, code", [
    ("unknown", {}, "invalid_report"),
    ("", {}, "invalid_report"),
    (None, {}, "invalid_report"),
    ("finance live", {}, "invalid_report"),
    ("doctors", {"from_date": "2024-01-01"}, "invalid_report_params"),
    ("appointments", {"to_date": "2024-01-01"}, "invalid_report_params"),
    ("patient_statement", {}, "invalid_report_params"),
    ("patient_statement", {"patient_id": "0"}, "invalid_report_params"),
    ("patient_statement", {"patient_id": 7, "from_date": "2024-02-30"}, "invalid_report_params"),
    ("patient_statement", {"patient_id": 7, "from_date": "2024-2-01"}, "invalid_report_params"),
    ("patient_statement", {"patient_id": 7, "to_date": "0000-01-01"}, "invalid_report_params"),
    ("patient_statement", {"patient_id": 7, "to_date": "2024-13-01"}, "invalid_report_params"),
    ("patient_statement", {"patient_id": 7, "to_date": "\u0662\u0660\u0662\u0664-01-01"}, "invalid_report_params"),
    ("labs_ledger", {"lab_id": "1" * 13}, "invalid_report_params"),
    ("labs_ledger", {"lab_id": "-1"}, "invalid_report_params"),
    ("labs_ledger", {"lab_id": "1.5"}, "invalid_report_params"),
    ("labs_ledger", {"lab_id": 1.5}, "invalid_report_params"),
])
def test_clean_report_request_refusals(scope, report, raw, code):
    with pytest.raises(ValueError, match=f"^{code}$"):
        scope.pl.clean_report_request(report, raw)


def test_catalogue(scope):
    reports = scope.pl.REPORTS
    assert list(reports) == ["finance_live", "income_today", "income_month", "income_trend", "patients_search",
                             "patient_statement", "labs_ledger", "doctors", "expenses", "appointments"]
    assert reports["patient_statement"] == scope.pl.ReportSpec(
        "/api/v1/enterprise/reports/patients/{patient_id}/statement", ("patient_id", "from_date", "to_date"))
    assert reports["income_trend"].params == () and all(s.path.startswith("/api/v1/enterprise/") for s in reports.values())
    assert scope.pl.__all__ == ["POLICY_FILE", "REPORTS", "VisibilityDenied", "ask_main", "authorize_viewer",
                                "clean_report_request", "compute_local_report", "member_request",
                                "network_directory", "network_report", "policy_overview", "read_policy",
                                "write_policy"]
