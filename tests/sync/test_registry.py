"""Branch registry, detaching, backup reports, file-name segment, hub
snapshot, hub contact and offline status, conflict-centre summary."""

import json
from datetime import datetime, timedelta, timezone

import pytest
from sqlmodel import select

from app.models import BranchRegistry, SyncConflict, SyncInbox, SyncOutbox, SystemSetting

BRANCH_KEYS = [
    "id", "branch_code", "branch_name", "status", "is_standby_candidate", "pairing_code_active",
    "pairing_code_expires_at", "connection_state", "last_seen_at", "last_sync_at", "last_backup_at",
    "last_backup_status", "last_backup_filename", "last_backup_size_bytes", "notes", "created_at", "paired_at",
    "paired_device", "finance_reported_at", "finance_today_collected", "finance_month_collected",
    "finance_open_invoices", "finance_outstanding", "dashboard_reported_at", "dashboard_available",
]
NOTE_AR = "لقطة مركزية لهيكل الشبكة فقط — ليست بديلاً عن النسخة الاحتياطية الكاملة"


def branch(session, code="B-01", **attrs):
    row = BranchRegistry(branch_code=code, **attrs)
    session.add(row)
    session.flush()
    return row


# ---- registry ------------------------------------------------------------------


def test_new_branch_dictionary(sync, session):
    got = sync.od.add_branch(session, branch_code=" br 01 ", branch_name="  Maadi ")
    assert list(got) == BRANCH_KEYS
    assert got["branch_code"] == "BR-01" and got["branch_name"] == "Maadi"
    assert (got["status"], got["connection_state"], got["pairing_code_active"]) == ("active", "never_connected", False)
    assert (got["paired_at"], got["paired_device"], got["last_backup_size_bytes"]) == (None, "", 0)
    assert (got["finance_today_collected"], got["finance_open_invoices"], got["dashboard_available"]) == (0.0, 0, False)
    assert isinstance(got["id"], int) and isinstance(got["created_at"], str)


@pytest.mark.parametrize("code", ["b", "-AB", "", None, "A_B"])
def test_add_branch_invalid_code(sync, session, code):
    with pytest.raises(ValueError, match="^invalid_branch_code$"):
        sync.od.add_branch(session, branch_code=code)


def test_add_branch_conflicts(sync, session):
    sync.write_role({"role": "MAIN", "branch_code": "MAIN1"})
    with pytest.raises(ValueError, match="^branch_code_conflicts_with_main$"):
        sync.od.add_branch(session, branch_code="main1")
    for status in ("active", "detaching", "detached"):
        branch(session, f"B-{status.upper()}", status=status)
        with pytest.raises(ValueError, match="^branch_code_exists$"):
            sync.od.add_branch(session, branch_code=f"b-{status}")


def test_add_branch_reactivates_revoked(sync, session, now):
    sync.at(now)
    old = branch(session, "B-07", branch_name="Old name", status="revoked", pairing_code="123456",
                 paired_instance_id="x" * 36, auth_token_hash="h", connection_state="offline", notes="keep",
                 is_standby_candidate=True, pairing_code_used_at=now, last_backup_size_bytes=9)
    got = sync.od.add_branch(session, branch_code="b-07")
    assert got["id"] == old.id and got["branch_name"] == "Old name"
    assert (got["status"], got["connection_state"], got["pairing_code_active"]) == ("active", "never_connected", False)
    assert (old.pairing_code, old.paired_instance_id, old.auth_token_hash, old.pairing_code_used_at) == ("", "", "", None)
    assert (old.notes, old.last_backup_size_bytes, old.is_standby_candidate, old.updated_at) == ("keep", 9, False, now)
    assert sync.od.add_branch(session, branch_code="B-08", branch_name=None)["branch_name"] == ""


@pytest.mark.parametrize(
    "attrs, active",
    [
        ({"pairing_code": "111"}, True),
        ({"pairing_code": "111", "pairing_code_expires_at": "future"}, True),
        ({"pairing_code": "111", "pairing_code_expires_at": "now"}, False),
        ({"pairing_code": "111", "pairing_code_used_at": "past"}, False),
        ({"pairing_code": ""}, False),
    ],
)
def test_pairing_code_active(sync, session, now, attrs, active):
    sync.at(now)
    moments = {"future": now + timedelta(seconds=1), "now": now, "past": now - timedelta(days=1)}
    row = branch(session, **{k: moments.get(v, v) for k, v in attrs.items()})
    assert sync.od._serialize_branch(row)["pairing_code_active"] is active


def test_serialize_conversions(sync, session):
    row = branch(session, paired_instance_id="abcdefgh-1234", dashboard_snapshot_json="{}",
                 last_seen_at=datetime(2024, 5, 1, 10, 30, 0, 5), finance_outstanding=12)
    got = sync.od._serialize_branch(row)
    assert (got["paired_device"], got["dashboard_available"]) == ("abcdefgh", False)
    assert got["last_seen_at"] == "2024-05-01T10:30:00.000005"
    assert got["finance_outstanding"] == 12.0 and isinstance(got["finance_outstanding"], float)
    row.dashboard_snapshot_json = "not json"
    assert sync.od._serialize_branch(row)["dashboard_available"] is True
    row.last_backup_size_bytes = "12x"
    with pytest.raises(ValueError):
        sync.od._serialize_branch(row)


def test_list_branches_ordered_by_code(sync, session):
    assert sync.od.list_branches(session) == []
    for code, status in [("B-2", "active"), ("A-1", "detached"), ("Z-9", "revoked"), ("B-10", "active")]:
        branch(session, code, status=status)
    assert [b["branch_code"] for b in sync.od.list_branches(session)] == ["A-1", "B-10", "B-2", "Z-9"]


# ---- detaching -----------------------------------------------------------------


def test_detach_two_steps(sync, session, now):
    sync.at(now)
    row = branch(session, pairing_code="999", auth_token_hash="tok", is_standby_candidate=True)
    got = sync.od.detach_branch(session, row.id)
    assert (got["status"], got["connection_state"], got["pairing_code_active"]) == ("detaching", "detaching", False)
    command = json.loads(row.pending_command)
    assert list(command) == ["type", "branch_code", "issued_at"]
    assert command == {"type": "detach_branch", "branch_code": "B-01", "issued_at": now.isoformat()}
    assert row.pending_command == json.dumps(command)
    assert row.auth_token_hash == "tok"
    later = now + timedelta(minutes=1)
    sync.at(later)
    assert json.loads(sync.od.detach_branch(session, str(row.id)) and row.pending_command)["issued_at"] == later.isoformat()
    got = sync.od.finalize_detach(session, row)
    assert (got["status"], got["connection_state"], got["last_seen_at"]) == ("detached", "detached", later.isoformat())
    assert (row.auth_token_hash, row.pending_command) == ("", "{}")
    with pytest.raises(ValueError, match="^branch_not_found$"):
        sync.od.detach_branch(session, row.id)


@pytest.mark.parametrize("status", ["detached", "revoked"])
def test_detach_refused(sync, session, status):
    row = branch(session, status=status)
    for branch_id in (row.id, 9999):
        with pytest.raises(ValueError, match="^branch_not_found$"):
            sync.od.detach_branch(session, branch_id)
    with pytest.raises(ValueError):
        sync.od.detach_branch(session, "x")


def test_finalize_active_row(sync, session):
    row = branch(session, auth_token_hash="tok", pending_command='{"a": 1}')
    assert sync.od.finalize_detach(session, row=row)["status"] == "detached"
    assert (row.auth_token_hash, row.pending_command) == ("", "{}")


def test_force_detach(sync, session, now):
    sync.at(now)
    active = branch(session, "B-02")
    with pytest.raises(ValueError, match="^force_detach_requires_detaching_state$"):
        sync.od.force_detach_branch(session, active.id, reason="a perfectly good reason")
    row = branch(session, status="detaching", connection_state="detaching", auth_token_hash="t", pairing_code="1")
    with pytest.raises(ValueError, match="^force_detach_reason_required$"):
        sync.od.force_detach_branch(session, row.id, reason="  123456789  ")
    with pytest.raises(ValueError, match="^force_detach_requires_detaching_state$"):
        sync.od.force_detach_branch(session, 9999, reason="x")
    got = sync.od.force_detach_branch(session, row.id, reason=" 1234567890 ")
    assert list(got) == BRANCH_KEYS + ["force_detached", "force_detach_reason"]
    assert (got["force_detached"], got["force_detach_reason"]) == (True, "1234567890")
    assert (got["status"], got["connection_state"]) == ("detached", "force_detached")
    assert row.notes == f"[FORCE DETACH {now.isoformat()}] previous=detaching; reason=1234567890"
    assert (row.auth_token_hash, row.pairing_code, row.pending_command) == ("", "", "{}")


def test_force_detach_appends_note_and_cuts_reason(sync, session, now):
    sync.at(now)
    row = branch(session, status="detaching", connection_state="", notes="\n first\nsecond \n")
    reason = "r" * 600
    got = sync.od.force_detach_branch(session, row.id, reason=reason)
    assert got["force_detach_reason"] == "r" * 500
    assert row.notes == f"first\nsecond\n[FORCE DETACH {now.isoformat()}] previous=; reason={'r' * 500}"


# ---- backup reports and segment -----------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, attrs",
    [
        ({"status": " OK ", "filename": "  a.zip ", "size_bytes": -5}, {"last_backup_status": "ok",
                                                                       "last_backup_filename": "a.zip",
                                                                       "last_backup_size_bytes": 0}),
        ({"status": None, "size_bytes": 1048576.9}, {"last_backup_status": "unknown", "last_backup_size_bytes": 1048576}),
        ({"status": "   ", "size_bytes": "2048"}, {"last_backup_status": "", "last_backup_size_bytes": 2048}),
        ({"status": "ok", "backed_up_at": "2024-05-01T10:30:00"}, {"last_backup_at": datetime(2024, 5, 1, 10, 30)}),
        ({"status": "ok", "backed_up_at": "2024-05-01"}, {"last_backup_at": datetime(2024, 5, 1)}),
        ({"status": "ok", "backed_up_at": "yesterday"}, {"last_backup_at": "now"}),
        ({"status": "ok", "backed_up_at": None}, {"last_backup_at": "now"}),
        # an offset-bearing time is stored as naive UTC
        ({"status": "ok", "backed_up_at": "2024-05-01T10:30:00+02:00"}, {"last_backup_at": datetime(2024, 5, 1, 8, 30)}),
    ],
)
def test_report_branch_backup(sync, session, now, kwargs, attrs):
    sync.at(now)
    row = branch(session, "BR-01", status="detached", connection_state="detached")
    got = sync.od.report_branch_backup(session, branch_code=" br 01 ", **kwargs)
    for name, value in attrs.items():
        assert getattr(row, name) == (now if value == "now" else value)
    assert row.last_backup_at.tzinfo is None
    assert (got["status"], got["connection_state"], row.last_seen_at, row.updated_at) == (
        "detached", "connected", now, now)
    session.commit()
    session.refresh(row)
    assert row.last_backup_at == (now if attrs.get("last_backup_at") == "now" else attrs.get("last_backup_at",
                                                                                                 now))


def test_report_branch_backup_errors(sync, session):
    with pytest.raises(ValueError, match="^branch_not_found$"):
        sync.od.report_branch_backup(session, branch_code="NOPE", status="ok")
    branch(session, "B-01")
    with pytest.raises(ValueError):
        sync.od.report_branch_backup(session, branch_code="B-01", status="ok", size_bytes="12.5")
    with pytest.raises(TypeError):
        sync.od.report_branch_backup(session, branch_code="B-01")


@pytest.mark.parametrize(
    "doc, segment",
    [
        (None, ""),
        ({"role": "STANDALONE", "branch_code": "B01"}, ""),
        ({"role": "MAIN", "branch_code": ""}, ""),
        ({"role": "BRANCH"}, ""),
        ({"role": "MAIN", "branch_code": "hq 1"}, "MAIN-HQ-1"),
        ({"role": "branch", "branch_code": "B01"}, "BRANCH-B01"),
        ({"role": "BRANCH", "branch_code": "a_b"}, "BRANCH-A_B"),
        # a code that is not valid reaches the file name only as safe characters
        ({"role": "BRANCH", "branch_code": "../../etc/x"}, "BRANCH-ETCX"),
        ({"role": "MAIN", "branch_code": "b 1\\..:*?"}, "MAIN-B-1"),
        ({"role": "BRANCH", "branch_code": "фил/ü"}, ""),
        ({"role": "MAIN", "branch_code": "/"}, ""),
    ],
)
def test_backup_filename_segment(sync, doc, segment):
    if doc is not None:
        sync.write_role(doc)
    assert sync.od.backup_filename_branch_segment() == segment


# ---- hub snapshot -----------------------------------------------------------------


def test_snapshot_round_trip(sync, session, now):
    sync.write_role({"role": "MAIN", "branch_code": "hq", "branch_name": "Head"})
    empty = sync.od.build_hub_snapshot_payload(session)
    assert empty["branches"] == [] and sync.od.restore_hub_snapshot_payload(session, empty) == {"restored_branches": 0}
    a = branch(session, "B-2", pairing_code="p", connection_state="connected", notes=" n ")
    b = branch(session, "A-1", status="detached", last_seen_at=now)
    branch(session, "x")
    sync.at(now)
    doc = sync.od.build_hub_snapshot_payload(session)
    assert list(doc) == ["kind", "note_ar", "generated_at", "hub", "branches"]
    assert doc["kind"] == "quorvel_hub_snapshot_v1"
    assert doc["note_ar"] == NOTE_AR and len(NOTE_AR) == 71
    assert doc["generated_at"] == now.isoformat()
    assert doc["hub"] == {"role": "MAIN", "branch_code": "hq", "branch_name": "Head"}
    assert [x["branch_code"] for x in doc["branches"]] == ["A-1", "B-2", "x"]
    got = sync.od.restore_hub_snapshot_payload(session, payload=doc)
    assert got == {"restored_branches": 2}
    assert (a.connection_state, b.connection_state, a.status, b.status) == ("offline", "offline", "active", "detached")
    assert (a.pairing_code, a.notes, b.last_seen_at) == ("p", " n ", now)
    assert len(session.exec(select(BranchRegistry)).all()) == 3


@pytest.mark.parametrize(
    "payload",
    [[], {"kind": "quorvel_hub_snapshot_v2"}, {"branches": []}, {"kind": "quorvel_hub_snapshot_v1", "branches": {"a": 1}},
     {"kind": "quorvel_hub_snapshot_v1", "branches": "text"}],
)
def test_snapshot_refused(sync, session, payload):
    with pytest.raises(ValueError, match="^invalid_hub_snapshot$"):
        sync.od.restore_hub_snapshot_payload(session, payload)


@pytest.mark.parametrize("autoflush", [True, False])
def test_snapshot_elements(sync, make_session, autoflush):
    session = make_session(autoflush=autoflush)
    doc = {"kind": "quorvel_hub_snapshot_v1", "branches": [
        "text", 5, {"branch_code": "b"}, {"branch_code": ""},
        {"branch_code": " br 01 ", "status": "   ", "branch_name": None, "notes": None},
        {"branch_code": "BR-01", "branch_name": " Second ", "notes": "  kept  ", "status": " detached "},
        {"branch_code": "C-1"},
    ]}
    assert sync.od.restore_hub_snapshot_payload(session, doc) == {"restored_branches": 3}
    assert sync.od.restore_hub_snapshot_payload(session, {"kind": "quorvel_hub_snapshot_v1", "branches": None}) == {
        "restored_branches": 0}
    rows = {r.branch_code: r for r in session.exec(select(BranchRegistry)).all()}
    assert sorted(rows) == ["BR-01", "C-1"]
    br = rows["BR-01"]
    assert (br.branch_name, br.notes, br.status, br.connection_state) == ("Second", "  kept  ", "detached", "offline")
    assert (rows["C-1"].status, rows["C-1"].notes, rows["C-1"].branch_name) == ("active", "", "")


# ---- hub contact and offline status ---------------------------------------------------


def test_record_hub_contact(sync, session, now):
    sync.at(now)
    assert sync.od.record_hub_contact(session) is None
    row = session.get(SystemSetting, "enterprise.last_hub_contact_at")
    assert row.value == now.isoformat()
    session.commit()
    later = now + timedelta(seconds=5, microseconds=7)
    sync.at(later)
    sync.od.record_hub_contact(session=session)
    session.commit()
    assert session.get(SystemSetting, "enterprise.last_hub_contact_at").value == later.isoformat()
    assert len(session.exec(select(SystemSetting)).all()) == 1


@pytest.mark.parametrize("doc", [None, {"role": "STANDALONE"}, {"role": "HUB"}])
def test_offline_status_none(sync, session, doc):
    if doc:
        sync.write_role(doc)
    session.add(SyncOutbox(status="pending"))
    session.flush()
    assert sync.od.offline_status(session) == {"level": "none", "days_offline": 0, "pending_outbox": 0}


def test_offline_status_main(sync, session, now):
    sync.write_role({"role": "MAIN", "branch_code": "HQ"})
    sync.at(now)
    session.add_all([SyncOutbox(status="pending"), SyncOutbox(status="pending", shadow_only=True),
                     SyncOutbox(status="retry")])
    branch(session, "B-1", connection_state="connected", last_seen_at=now - timedelta(minutes=10), branch_name="One")
    branch(session, "B-2", connection_state="connected", last_seen_at=now - timedelta(minutes=10, seconds=1))
    branch(session, "B-3", connection_state="connected", last_seen_at=None)
    branch(session, "B-4", connection_state="connected", last_seen_at=now, status="detached")
    got = sync.od.offline_status(session)
    assert list(got) == ["level", "main_connected", "never_connected", "days_offline", "pending_outbox",
                         "connected_branches", "disconnected_branches", "registered_branch_count"]
    assert (got["level"], got["main_connected"], got["never_connected"], got["days_offline"]) == (
        "connected", True, False, 0)
    assert got["pending_outbox"] == 2 and got["registered_branch_count"] == 3
    assert got["connected_branches"] == [
        {"branch_code": "B-1", "branch_name": "One", "last_seen_at": (now - timedelta(minutes=10)).isoformat()}]
    assert [(b["branch_code"], b["branch_name"], b["last_seen_at"]) for b in got["disconnected_branches"]] == [
        ("B-2", "B-2", (now - timedelta(minutes=10, seconds=1)).isoformat()), ("B-3", "B-3", None)]


@pytest.mark.parametrize(
    "stored, level, days, never",
    [
        (None, "info", 0, True), ("   ", "info", 0, True), ("no date", "info", 0, True),
        (timedelta(minutes=5), "connected", 0, False), (timedelta(minutes=10), "connected", 0, False),
        (timedelta(hours=2), "info", 0, False), (timedelta(hours=71, minutes=59), "info", 2, False),
        (timedelta(hours=72), "warning", 3, False), (timedelta(days=10), "warning", 10, False),
        (timedelta(minutes=-30), "connected", 0, False), ("date-only", "info", 1, False),
    ],
)
def test_offline_status_branch(sync, session, now, stored, level, days, never):
    sync.write_role({"role": "BRANCH", "branch_code": "B-1"})
    sync.at(now)
    session.add(SyncOutbox(status="pending"))
    if stored is not None:
        if isinstance(stored, timedelta):
            stored = (now - stored).isoformat()
        elif stored == "date-only":
            stored = (now - timedelta(days=1)).date().isoformat()
        session.add(SystemSetting(key="enterprise.last_hub_contact_at", value=stored))
    session.flush()
    got = sync.od.offline_status(session)
    assert got == {"level": level, "days_offline": days, "pending_outbox": 1, "never_connected": never}
    assert list(got) == ["level", "days_offline", "pending_outbox", "never_connected"]


def test_offline_status_aware_contact_fails(sync, session):
    sync.write_role({"role": "BRANCH", "branch_code": "B-1"})
    session.add(SystemSetting(key="enterprise.last_hub_contact_at", value="2024-01-01T00:00:00+00:00"))
    session.flush()
    with pytest.raises(TypeError):
        sync.od.offline_status(session)


def test_conflict_center_summary(sync, session):
    assert sync.od.conflict_center_summary(session) == {"open_conflicts": 0, "inbox_pending": 0, "outbox_pending": 0}
    session.add_all([SyncConflict(status="open"), SyncConflict(status="OPEN"), SyncConflict(status="open "),
                     SyncInbox(status="received"), SyncInbox(status="retry"),
                     SyncOutbox(status="pending"), SyncOutbox(status="retry")])
    session.flush()
    sync.od.enqueue_outbox_event(session, entity="e", operation="o")
    got = sync.od.conflict_center_summary(session)
    assert list(got) == ["open_conflicts", "inbox_pending", "outbox_pending"]
    assert got == {"open_conflicts": 1, "inbox_pending": 1, "outbox_pending": 2}
