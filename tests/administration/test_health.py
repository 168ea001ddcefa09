"""The sync health dashboard, on both databases."""

from __future__ import annotations

from datetime import timedelta

import pytest

import app.models as m

from ..settings_rows import put_setting
from .conftest import NOW, add

CUTOFF = NOW - timedelta(hours=24)
ISO = lambda t: t.isoformat(timespec="microseconds")  # noqa: E731


def _outbox(status, target="", branch="", created=NOW, uid=None):
    _outbox.n = getattr(_outbox, "n", 0) + 1
    return m.SyncOutbox(event_uid=uid or f"ev-{_outbox.n}", entity="clinical_note", operation="create", payload="{}",
                        status=status, target_branch_code=target, branch_code=branch, created_at=created)


def test_empty_tables(admin, session):
    admin.role("MAIN", "MAIN")
    out = admin.cs.sync_health_dashboard(session=session)
    assert list(out) == ["health", "generated_at", "counts", "metrics", "branches", "oldest_pending_event_at",
                         "last_applied_event_at", "read_models"]
    assert out["health"] == "healthy" and out["generated_at"] == ISO(NOW)
    assert out["counts"] == dict.fromkeys(["backlog", "open_conflicts", "open_dead_letters",
                                           "active_attachment_transfers", "failed_attachment_transfers",
                                           "stale_branches"], 0)
    assert out["metrics"] == dict.fromkeys(["outbox", "inbox", "conflicts", "dead_letters", "attachment_transfers",
                                            "shadow_comparisons"], {})
    (here,) = out["branches"]
    assert list(here)[-4:] == ["backlog", "open_conflicts", "dead_letters", "stale"]
    assert (here["backlog"], here["open_conflicts"], here["dead_letters"], here["stale"]) == (0, 0, 0, False)
    assert out["oldest_pending_event_at"] == out["last_applied_event_at"] == ""
    assert set(out["read_models"].values()) == {""}


def test_counts_by_table_rules_and_branch_shares(admin, session):
    admin.role("MAIN", "MAIN")
    add(session,
        m.BranchRegistry(branch_code="GIZA", branch_name="Giza", status="active", last_seen_at=CUTOFF),  # at the cut-off
        m.BranchRegistry(branch_code="CAI", branch_name="Cairo", status="active", last_seen_at=None),
        m.BranchRegistry(branch_code="ALX", branch_name="Alex", status="Active", last_seen_at=CUTOFF - timedelta(1)),
        _outbox("pending", target="giza", created=NOW - timedelta(hours=5)),
        _outbox("RETRY", branch="cai", created=NOW - timedelta(hours=1)),       # no target: its own code
        _outbox("sending", created=NOW - timedelta(hours=3)),                    # no code: every branch
        _outbox("received", target="  ", branch="ALX", created=NOW - timedelta(hours=9)),  # blank target: ALX
        _outbox("sent", target="GIZA", created=NOW),                             # not pending
        _outbox("", target="GIZA"),
        m.SyncInbox(event_uid="in-1", status="applied", applied_at=NOW - timedelta(minutes=5)),
        m.SyncInbox(event_uid="in-2", status="failed", applied_at=None),
        m.SyncConflict(event_uid="c1", status="open", source_branch_code="giza"),
        m.SyncConflict(event_uid="c2", status="OPEN", source_branch_code=""),    # in no branch row
        m.SyncConflict(event_uid="c3", status="resolved", source_branch_code="GIZA"),
        m.SyncDeadLetter(event_uid="d1", status="open", source_branch_code="CAI"),
        m.SyncDeadLetter(event_uid="d2", status="OPEN", source_branch_code=""),  # every branch
        m.SyncDeadLetter(event_uid="d3", status="CLOSED", source_branch_code="CAI"),
        m.AttachmentTransferJob(job_uid="j1", status="failed"),
        m.AttachmentTransferJob(job_uid="j2", status="QUARANTINED"),
        m.AttachmentTransferJob(job_uid="j3", status="transferring"),
        m.AttachmentTransferJob(job_uid="j4", status="done"),
        m.SyncShadowComparison(result="matched"), m.SyncShadowComparison(result="MISMATCH"))
    out = admin.cs.sync_health_dashboard(session)
    assert out["counts"] == {"backlog": 4, "open_conflicts": 2, "open_dead_letters": 2,
                             "active_attachment_transfers": 2, "failed_attachment_transfers": 2,
                             "stale_branches": 1}   # only CAI: GIZA at the cut-off, ALX not exactly "active"
    assert out["health"] == "critical"
    shares = {b["branch_code"]: (b["backlog"], b["open_conflicts"], b["dead_letters"], b["stale"])
              for b in out["branches"]}
    assert [b["branch_code"] for b in out["branches"]] == ["MAIN", "ALX", "CAI", "GIZA"]
    assert shares == {"MAIN": (1, 0, 1, False), "ALX": (2, 0, 1, True), "CAI": (2, 0, 2, True),
                      "GIZA": (2, 1, 1, False)}
    assert out["metrics"]["outbox"] == {"PENDING": 1, "RECEIVED": 1, "RETRY": 1, "SENDING": 1, "SENT": 1,
                                        "UNKNOWN": 1}
    assert out["metrics"]["conflicts"] == {"OPEN": 2, "RESOLVED": 1}
    assert out["metrics"]["shadow_comparisons"] == {"MATCHED": 1, "MISMATCH": 1}
    # the latest creation time of the pending rows, not the earliest
    assert out["oldest_pending_event_at"] == ISO(NOW - timedelta(hours=1))
    assert out["last_applied_event_at"] == ISO(NOW - timedelta(minutes=5))


def test_read_model_times(admin, session):
    later = NOW - timedelta(minutes=1)
    add(session, m.ClinicalRecordReplica(entity_type="note", global_uid="g1", updated_at=NOW - timedelta(days=1)),
        m.ClinicalRecordReplica(entity_type="note", global_uid="g2", updated_at=later),
        m.FinancialRecordReplica(entity_type="payment", global_uid="f1", updated_at=NOW),
        m.InstitutionalFinancialBalance(patient_uid="p", branch_code="GIZA", rebuilt_at=None),
        m.AttachmentManifest(attachment_uid="a1", updated_at=later))
    models = admin.cs.sync_health_dashboard(session)["read_models"]
    assert models == {"clinical_last_updated_at": ISO(later), "financial_last_updated_at": ISO(NOW),
                      "financial_balance_last_rebuilt_at": "", "attachments_last_updated_at": ISO(later)}


def test_the_flag_refuses_before_any_table_is_read(admin, session, monkeypatch):
    put_setting(session, "enterprise.v18.sync_health.enabled", " Disabled ")
    read = []
    monkeypatch.setattr(admin.cs, "select", lambda *a: read.append(a))
    monkeypatch.setattr(admin.cs.outpostdesk, "role_state", lambda: read.append("role"))
    with pytest.raises(PermissionError, match="^enterprise_v18_sync_health_disabled$"):
        admin.cs.sync_health_dashboard(session)
    assert read == []
