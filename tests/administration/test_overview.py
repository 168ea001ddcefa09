"""The patient overview over stand-in sections, on both databases: what each
permission shows, refused sections, the branch summary and its order."""

from __future__ import annotations

import pytest

import app.models as m

from ..settings_rows import put_setting
from .conftest import add

ALL = ["enterprise.admin"]
SEARCH = "patients.institutional_search"
CLINICAL = "clinical.institutional_read"
FINANCE = "finance.institutional_read"


@pytest.fixture
def sections(admin, monkeypatch):
    """Stand-ins for the three section services, recording their calls."""
    calls = {}
    answers = {
        "clinical": {"items": [{"owner_branch_code": "giza", "occurred_at_utc": "2026-01-01T00:00:00"},
                               {"owner_branch_code": "", "occurred_at_utc": None},
                               {"owner_branch_code": "BR1", "occurred_at_utc": None}]},
        "financial": {"branches": [{"branch_code": "GIZA", "invoice_total": 10.456, "payment_total": None,
                                    "balance": "2.005"},
                                   {"branch_code": "ZED", "invoice_total": 1, "payment_total": 1, "balance": 0}]},
        "attachments": {"items": [{"owner_branch_code": "GIZA", "updated_at": "2026-02-02T00:00:00"},
                                  {"owner_branch_code": None}]},
    }

    def service(name):
        def call(session, **kw):
            calls[name] = kw
            answer = answers[name]
            if isinstance(answer, Exception):
                raise answer
            return answer
        return call

    monkeypatch.setattr(admin.cs, "institutional_clinical_timeline", service("clinical"))
    monkeypatch.setattr(admin.cs, "institutional_patient_financial_summary", service("financial"))
    monkeypatch.setattr(admin.cs, "institutional_patient_attachment_manifests", service("attachments"))
    return type("Sections", (), {"calls": calls, "answers": answers})


@pytest.fixture
def patient(session):
    return add(session, m.Patient(name="p", patient_uid="uid-1", full_name="Huda", owner_branch_code="GIZA"))


def _branches(session):
    add(session, m.BranchRegistry(branch_code="GIZA", branch_name="Giza"),
        m.BranchRegistry(branch_code="CAI", branch_name="Cairo"))


@pytest.mark.parametrize("permissions, present", [
    ([SEARCH], []),
    ([SEARCH, CLINICAL], ["clinical", "attachments"]),
    ([SEARCH, FINANCE], ["financial"]),
    (ALL, ["clinical", "financial", "attachments"]),
])
def test_each_section_only_under_its_permission(admin, session, sections, patient, permissions, present):
    admin.role("MAIN", "MAIN")
    out = admin.cs.institutional_patient_overview(session, patient_id=str(patient.id), scope="all",
                                                  permissions=permissions)
    assert list(out) == ["scope", "branch_filter", "local_branch_code", "patient", "branches", "permissions",
                         "read_only", "source", "sections", "branch_summary"]
    assert list(out["sections"]) == present
    assert out["permissions"] == admin.contract.permission_visibility(permissions)
    assert (out["scope"], out["branch_filter"], out["local_branch_code"], out["read_only"]) == ("all", "", "MAIN", False)
    assert out["patient"]["full_name"] == "Huda" and out["source"] == "real_records_and_versioned_read_models"
    if not present:
        assert [(r["branch_code"], r["clinical_records"], r["attachments"], r["balance"]) for r in
                out["branch_summary"]] == [("MAIN", 0, 0, 0.0)]


def test_no_search_permission_is_refused_after_the_scope(admin, session, sections, patient):
    with pytest.raises(PermissionError, match="^institutional_patient_search_forbidden$"):
        admin.cs.institutional_patient_overview(session, patient_id=patient.id, permissions=[CLINICAL, FINANCE])
    with pytest.raises(ValueError, match="^invalid_scope$"):
        admin.cs.institutional_patient_overview(session, patient_id=patient.id, scope="nowhere")
    assert sections.calls == {}


def test_flag_and_patient_refusals(admin, session, sections, patient):
    with pytest.raises(ValueError, match="^patient_not_found$"):
        admin.cs.institutional_patient_overview(session, patient_id=patient.id + 100, permissions=ALL)
    with pytest.raises(ValueError):
        admin.cs.institutional_patient_overview(session, patient_id="x", permissions=ALL)
    put_setting(session, "enterprise.v18.institutional_ui.enabled", "no")
    with pytest.raises(PermissionError, match="^enterprise_v18_institutional_ui_disabled$"):
        admin.cs.institutional_patient_overview(session, patient_id=patient.id + 100, permissions=ALL)


def test_the_summary_of_all_branches(admin, session, sections, patient):
    admin.role("MAIN", "MAIN")
    _branches(session)
    out = admin.cs.institutional_patient_overview(session, patient_id=patient.id, scope=" ALL ", permissions=ALL)
    assert sections.calls["clinical"] == {"patient_id": patient.id, "branch_code": "", "offset": 0, "limit": 100}
    assert sections.calls["attachments"] == sections.calls["clinical"]
    assert sections.calls["financial"] == {"patient_id": patient.id, "branch_code": "", "persist_read_model": True}
    rows = [(r["branch_code"], r["branch_name"], r["clinical_records"], r["attachments"], r["invoice_total"],
             r["payment_total"], r["balance"], r["read_only"]) for r in out["branch_summary"]]
    assert rows == [
        ("MAIN", "الفرع الرئيسي", 0, 0, 0.0, 0.0, 0.0, False),
        ("BR1", "BR1", 1, 0, 0.0, 0.0, 0.0, True),
        ("CAI", "Cairo", 0, 0, 0.0, 0.0, 0.0, True),
        ("GIZA", "Giza", 1, 1, 10.46, 0.0, 2.0, True),   # round(2.005, 2) of the float
        ("LEGACY", "LEGACY", 1, 1, 0.0, 0.0, 0.0, True),
        ("ZED", "ZED", 0, 0, 1.0, 1.0, 0.0, True),
    ]
    summary = {r["branch_code"]: r for r in out["branch_summary"]}
    assert summary["GIZA"]["last_synced_at"] is None or summary["GIZA"]["last_synced_at"] == ""
    assert summary["MAIN"]["last_synced_at"] == out["branches"][0]["last_sync_at"]
    clinical = out["sections"]["clinical"]["items"]
    assert clinical[0]["access"] == {"owner_branch_code": "GIZA", "is_local": False, "read_only": True,
                                     "last_synced_at": "2026-01-01T00:00:00"}
    badge_calls = [kw for name, kw in admin.contract.calls if name == "ownership_badge"]
    assert [kw["last_synced_at"] for kw in badge_calls] == ["2026-01-01T00:00:00", None, None,
                                                            "2026-02-02T00:00:00", None]


def test_a_branch_scope_narrows_the_summary_and_does_not_persist(admin, session, sections, patient):
    admin.role("MAIN", "MAIN")
    _branches(session)
    out = admin.cs.institutional_patient_overview(session, patient_id=patient.id, scope="branch:giza", permissions=ALL)
    assert (out["scope"], out["branch_filter"], out["read_only"]) == ("branch:GIZA", "GIZA", True)
    assert sections.calls["financial"]["persist_read_model"] is False
    assert sections.calls["clinical"]["branch_code"] == "GIZA"
    assert [r["branch_code"] for r in out["branch_summary"]] == ["BR1", "GIZA", "LEGACY", "ZED"]


def test_refused_sections_are_left_out_and_other_errors_fail(admin, session, sections, patient):
    sections.answers["clinical"] = PermissionError("institutional_timeline_disabled")
    sections.answers["financial"] = ValueError("patient_not_found")
    out = admin.cs.institutional_patient_overview(session, patient_id=patient.id, permissions=ALL)
    assert list(out["sections"]) == ["attachments"]
    assert {r["branch_code"]: r["attachments"] for r in out["branch_summary"]} == {"GIZA": 1, "LEGACY": 1}
    sections.answers["attachments"] = RuntimeError("disk")
    with pytest.raises(RuntimeError, match="disk"):
        admin.cs.institutional_patient_overview(session, patient_id=patient.id, permissions=ALL)


def test_without_a_role_code_the_patient_owner_is_local(admin, session, sections, patient):
    admin.role("BRANCH", "")
    out = admin.cs.institutional_patient_overview(session, patient_id=patient.id, permissions=ALL)
    assert out["local_branch_code"] == "GIZA" and out["branches"][0]["branch_code"] == "MAIN"
    # default scope "local": the filter is the local code, so only GIZA's row and the items' other codes
    assert (out["scope"], out["branch_filter"], out["read_only"]) == ("local", "GIZA", False)
    assert [(r["branch_code"], r["read_only"]) for r in out["branch_summary"]] == \
        [("GIZA", False), ("BR1", True), ("LEGACY", True), ("ZED", True)]
