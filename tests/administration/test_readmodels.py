"""The read-model dashboard, on both databases: scopes, buckets, rounding."""

from __future__ import annotations

from datetime import timedelta

import pytest

import app.models as m

from ..settings_rows import put_setting
from .conftest import NOW, add

ISO = lambda t: t.isoformat(timespec="microseconds")  # noqa: E731


@pytest.fixture
def registry(admin, session):
    admin.role("MAIN", "MAIN")
    giza = add(session, m.BranchRegistry(branch_code="giza", branch_name="Giza"))
    add(session, m.BranchRegistry(branch_code="CAI", branch_name="Cairo"),
        m.BranchRegistry(branch_code="  ", branch_name="No code"))
    return giza


@pytest.mark.parametrize("scope, resolved", [
    (None, "all"), ("", "all"), ("   ", "all"), (" ALL ", "all"), (" Local ", "local"),
    ("branch:giza", "branch:GIZA"), ("Branch:  cai ", "branch:CAI"), ("BRANCH:main", "branch:MAIN"),
])
def test_accepted_scopes(admin, session, registry, scope, resolved):
    assert admin.cs.dashboard_read_model_summary(session, scope=scope)["scope"] == resolved


def test_a_registry_id_selects_its_code_in_any_decimal_digits(admin, session, registry):
    arabic = "".join(chr(0x0660 + int(d)) for d in str(registry.id))
    for token in (str(registry.id), f" {arabic} "):
        out = admin.cs.dashboard_read_model_summary(session, scope=f"Branch: {token}")
        assert out["scope"] == "branch:GIZA"
        assert [(b["branch_code"], b["branch_name"]) for b in out["branches"]] == [("GIZA", "Giza")]


@pytest.mark.parametrize("scope, code", [
    ("branch:", "unknown_branch_scope"), ("branch:  ", "unknown_branch_scope"),
    ("branch:ZZZ", "unknown_branch_scope"), ("branch:9999", "unknown_branch_scope"),
    ("branchx", "invalid_scope"), ("branch giza", "invalid_scope"), ("everything", "invalid_scope"),
])
def test_refused_scopes_before_the_read_models_are_read(admin, session, registry, monkeypatch, scope, code):
    read = []
    real_select = admin.cs.select
    monkeypatch.setattr(admin.cs, "select", lambda model: read.append(model.__name__) or real_select(model))
    with pytest.raises(ValueError, match=f"^{code}$"):
        admin.cs.dashboard_read_model_summary(session, scope=scope)
    assert read == ["BranchRegistry"]


def test_flag_off_refuses_before_the_role_is_read(admin, session, monkeypatch):
    put_setting(session, "enterprise.v18.institutional_ui.enabled", "0")
    monkeypatch.setattr(admin.cs.outpostdesk, "role_state", lambda: 1 / 0)
    with pytest.raises(PermissionError, match="^enterprise_v18_institutional_ui_disabled$"):
        admin.cs.dashboard_read_model_summary(session)


def test_empty_database(admin, session):
    out = admin.cs.dashboard_read_model_summary(session)
    assert list(out) == ["scope", "local_branch_code", "data_source", "legacy_dashboard_cards", "branches", "totals",
                         "last_read_model_at", "generated_at", "cutover", "legacy_path_active"]
    assert (out["branches"], out["last_read_model_at"], out["cutover"], out["legacy_path_active"]) == ([], "", False, True)
    assert out["totals"] == {"clinical_records": 0, "financial_records": 0, "attachments": 0, "invoice_total": 0.0,
                             "payment_total": 0.0, "balance": 0.0, "open_invoice_count": 0}
    assert out["legacy_dashboard_cards"] == {"mode": "snapshot_fallback_during_v18_parallel_run",
                                             "explicit_fallback": True}
    (local,) = admin.cs.dashboard_read_model_summary(session, scope="local")["branches"]
    assert local == {"branch_code": "MAIN", "branch_name": "MAIN", "clinical_records": 0, "financial_records": 0,
                     "attachments": 0, "invoice_total": 0.0, "payment_total": 0.0, "balance": 0.0,
                     "open_invoice_count": 0, "financial_source_records": 0, "last_read_model_at": "",
                     "read_only": False, "read_model_available": False}


def _rows(session):
    t = NOW - timedelta(hours=2)
    add(session,
        m.ClinicalRecordReplica(entity_type="n", global_uid="c1", owner_branch_code="giza", state="active", updated_at=t),
        m.ClinicalRecordReplica(entity_type="n", global_uid="c2", owner_branch_code="GIZA", state="VOID",
                                updated_at=NOW),                    # not counted, still the newest time
        m.ClinicalRecordReplica(entity_type="n", global_uid="c3", owner_branch_code=None, state="",
                                updated_at=t),
        m.FinancialRecordReplica(entity_type="p", global_uid="f1", owner_branch_code="CAI", state="Archived",
                                 updated_at=t),
        m.FinancialRecordReplica(entity_type="p", global_uid="f2", owner_branch_code="CAI", state="reversed",
                                 updated_at=t),
        m.InstitutionalFinancialBalance(patient_uid="p1", branch_code="MAIN", invoice_total=0.125, payment_total=0.1,
                                        balance=0.025, open_invoice_count=1, source_record_count=0, rebuilt_at=None),
        m.InstitutionalFinancialBalance(patient_uid="p2", branch_code="MAIN", invoice_total=0.125, payment_total=0.2,
                                        balance=-0.075, open_invoice_count=2, source_record_count=0, rebuilt_at=None),
        m.InstitutionalFinancialBalance(patient_uid="p1", branch_code="ZED", invoice_total=5.0, payment_total=0.0,
                                        balance=5.0, open_invoice_count=0, source_record_count=0, rebuilt_at=None),
        m.AttachmentManifest(attachment_uid="a1", owner_branch_code="ALX", deleted_at=t, updated_at=t))


def test_buckets_sorting_and_rounding(admin, session, registry):
    _rows(session)
    add(session, m.BranchRegistry(branch_code="ALX", branch_name="Cairo"))   # same name as CAI: by code
    out = admin.cs.dashboard_read_model_summary(session)
    rows = [(b["branch_code"], b["branch_name"], b["clinical_records"], b["financial_records"], b["attachments"],
             b["invoice_total"], b["payment_total"], b["balance"], b["open_invoice_count"], b["read_only"],
             b["read_model_available"]) for b in out["branches"]]
    assert rows == [
        ("MAIN", "الفرع الرئيسي", 0, 0, 0, 0.25, 0.3, -0.05, 3, False, False),   # amounts never make it available
        ("ALX", "Cairo", 0, 0, 0, 0.0, 0.0, 0.0, 0, True, True),                   # only a deleted manifest
        ("CAI", "Cairo", 0, 1, 0, 0.0, 0.0, 0.0, 0, True, True),
        ("GIZA", "Giza", 1, 0, 0, 0.0, 0.0, 0.0, 0, True, True),
        ("LEGACY", "LEGACY", 1, 0, 0, 0.0, 0.0, 0.0, 0, True, True),
        ("ZED", "ZED", 0, 0, 0, 5.0, 0.0, 5.0, 0, True, False),
    ]
    giza = out["branches"][3]
    assert giza["last_read_model_at"] == ISO(NOW) == out["last_read_model_at"]
    assert out["totals"] == {"clinical_records": 2, "financial_records": 1, "attachments": 0,
                             "invoice_total": 5.25, "payment_total": 0.3, "balance": 4.95, "open_invoice_count": 3}


def test_totals_sum_the_rounded_bucket_amounts(admin, session):
    # 0.004 at each of three branches: rounding first gives 0.0, summing first would give 0.01
    for code in ("A1", "B1", "C1"):
        add(session, m.InstitutionalFinancialBalance(patient_uid="p", branch_code=code, invoice_total=0.004))
    out = admin.cs.dashboard_read_model_summary(session)
    assert [b["invoice_total"] for b in out["branches"]] == [0.0, 0.0, 0.0]
    assert out["totals"]["invoice_total"] == 0.0


def test_scopes_narrow_the_buckets(admin, session, registry):
    _rows(session)
    local = admin.cs.dashboard_read_model_summary(session, scope="local")
    assert [b["branch_code"] for b in local["branches"]] == ["MAIN"]
    giza = admin.cs.dashboard_read_model_summary(session, scope="branch:GIZA")
    assert [(b["branch_code"], b["clinical_records"]) for b in giza["branches"]] == [("GIZA", 1)]
    cai = admin.cs.dashboard_read_model_summary(session, scope=f"branch:{registry.id + 1}")
    assert cai["scope"] == "branch:CAI" and cai["totals"]["financial_records"] == 1


def test_a_registry_name_for_the_local_code_replaces_the_local_name(admin, session):
    admin.role("BRANCH", "BR1", "Alex")
    add(session, m.BranchRegistry(branch_code="br1", branch_name="Alexandria"))
    (here,) = admin.cs.dashboard_read_model_summary(session, scope="local")["branches"]
    assert (here["branch_code"], here["branch_name"]) == ("BR1", "Alexandria")
