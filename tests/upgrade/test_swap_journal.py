import pytest

from app.services import liftbase as lb
from app.services import liftguard as lg
from app.services import swapwright as sw

E = sw.InPlaceReplacementError

JOURNAL = {"transaction_id": "tx-1", "status": "IN_PROGRESS", "current_step": "SNAPSHOT_VERIFIED", "edition": "PRO",
           "current_version": "1.2.0", "target_version": "1.3.0", "enterprise_version": None}
SNAPSHOT = {"transaction_id": "tx-1", "edition": "PRO", "current_version": "1.2.0"}


def plan(**kw):
    fields = dict(edition="PRO", current_version="1.2.0", target_version="1.3.0", program_root="p",
                  programdata_root="d", staged_program_root="s", snapshot_root="/snap", manifest_path="m",
                  trusted_manifest_sha256="0" * 64, pg_isready_executable="x", postgres_host="127.0.0.1",
                  postgres_port=5432, health_url="u", expected_product_variant="PRO")
    fields.update(kw)
    return sw.InPlaceReplacementPlan(**fields)


@pytest.fixture
def sources(monkeypatch):
    """The journal and snapshot the verification sees; `read` lists what it read."""
    state = {"journal": dict(JOURNAL), "snapshot": dict(SNAPSHOT), "read": []}

    def load(path):
        state["read"].append("journal")
        if isinstance(state["journal"], Exception):
            raise state["journal"]
        return state["journal"]

    def verify(root):
        state["read"].append(("snapshot", root))
        if isinstance(state["snapshot"], Exception):
            raise state["snapshot"]
        return state["snapshot"]

    monkeypatch.setattr(sw, "load_transaction_journal", load)
    monkeypatch.setattr(sw, "verify_safety_snapshot", verify)
    return state


@pytest.mark.parametrize("journal, snapshot, plan_changes, code", [
    (lb.TransactionJournalError("journal_corrupt"), None, {}, "journal_invalid"),
    (None, None, {}, "no_active_transaction"),
    ("empty", None, {}, "no_active_transaction"),
    ({"status": "completed"}, None, {}, "no_active_transaction"),
    ({"status": "Rolled_Back"}, None, {}, "no_active_transaction"),
    ({"current_step": "REPLACEMENT_FAILED"}, None, {}, "snapshot_not_verified_in_journal"),
    ({"current_step": "snapshot_verified"}, None, {}, None),
    ({"edition": "owner"}, lg.SafetySnapshotError("manifest_missing"), {}, "journal_edition_mismatch"),
    ({"edition": "pro"}, None, {"edition": " Pro "}, None),
    ({}, None, {"current_version": "1.2.0 "}, "journal_current_version_mismatch"),
    ({}, None, {"target_version": "1.3.0.0"}, "journal_target_version_mismatch"),
    ({"edition": "ENTERPRISE", "enterprise_version": "V2"}, {"edition": "ENTERPRISE"},
     {"edition": "ENTERPRISE", "enterprise_version": "v2"}, None),
    ({"edition": "ENTERPRISE"}, {"edition": "enterprise"}, {"edition": "ENTERPRISE"}, None),
    ({"edition": "ENTERPRISE", "enterprise_version": "V2"}, None, {"edition": "ENTERPRISE", "enterprise_version": "V3"},
     "journal_enterprise_version_mismatch"),
    ({"enterprise_version": "V2"}, None, {"enterprise_version": "V3"}, None),
    ({}, lg.SafetySnapshotError("snapshot_integrity_failed:program/a"), {}, "snapshot_integrity_invalid"),
    ({}, {"transaction_id": "tx-2"}, {}, "snapshot_transaction_mismatch"),
    ({}, {"edition": "OWNER"}, {}, "snapshot_edition_mismatch"),
    ({}, {"current_version": "1.1.0"}, {}, "snapshot_version_mismatch"),
])
def test_journal_and_snapshot_checks(sources, journal, snapshot, plan_changes, code):
    sources["journal"] = {"empty": {}}.get(journal, journal) if not isinstance(journal, dict) else {**JOURNAL, **journal}
    if snapshot is not None:
        sources["snapshot"] = snapshot if isinstance(snapshot, Exception) else {**SNAPSHOT, **snapshot}
    if code is None:
        assert sw._verify_journal_and_snapshot("/j", plan(**plan_changes)) == (sources["journal"], sources["snapshot"])
        assert sources["read"] == ["journal", ("snapshot", "/snap")]
        return
    with pytest.raises(E) as info:
        sw._verify_journal_and_snapshot("/j", plan(**plan_changes))
    assert str(info.value) == code
    if code in ("journal_invalid", "snapshot_integrity_invalid"):
        assert info.value.__cause__ is (journal if code == "journal_invalid" else sources["snapshot"])
    # the snapshot is read only after every journal check passed
    snapshot_read = code.startswith("snapshot_") and code != "snapshot_not_verified_in_journal"
    assert (("snapshot", "/snap") in sources["read"]) == snapshot_read
