import inspect
import json
import os
import random
import signal
import subprocess
import sys
import time
import uuid
from itertools import count

import pytest

from app.services import liftbase as lb
from upgrade_states import installed, target

M = lb.UpgradeMode
JE = lb.TransactionJournalError


@pytest.fixture
def clock(monkeypatch):
    ticks = count(1)
    monkeypatch.setattr(lb, "_utcnow", lambda: f"2026-03-01T08:15:{next(ticks):02d}Z")


def passed(mode=M.IN_PLACE_UPGRADE):
    decision = lb.ModeDecision(mode, "forward_same_edition", "PRO", "PRO", "1.2.0", "1.3.0")
    report = lb.PreflightReport(mode.value, True, (lb.PreflightCheck("disk_space", True, "r"),))
    return decision, report


def create(path, **kw):
    decision, report = passed()
    args = dict(decision=decision, preflight=report, edition=" pro ", current_version="1.2.0",
                target_version="1.3.0")
    args.update(kw)
    return lb.create_transaction_journal(path, **args)


def code(fn, *args, **kw):
    with pytest.raises(lb.UpgradeFoundationError) as info:
        fn(*args, **kw)
    return str(info.value)


def write_raw(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else json.dumps(data).encode())


def test_constants_and_signatures():
    assert lb.JOURNAL_SCHEMA_VERSION == 1
    assert lb.DEFAULT_JOURNAL_RELATIVE_PATH == "updates\\upgrade-transaction.json"
    assert str(inspect.signature(lb.create_transaction_journal)) == (
        "(path, *, decision, preflight, edition, current_version, target_version, enterprise_version=None)")
    assert str(inspect.signature(lb.mark_transaction_step)) == "(path, step, *, status='IN_PROGRESS', details=None)"
    assert str(inspect.signature(lb.resolve_transaction)) == "(path, *, status, step=None)"


def test_create_writes_the_document_and_its_bytes(journal, clock):
    doc = create(journal, enterprise_version="v58")
    assert list(doc) == ["schema_version", "transaction_id", "status", "mode", "edition", "current_version",
                         "target_version", "enterprise_version", "current_step", "created_at", "updated_at", "history"]
    assert str(uuid.UUID(doc["transaction_id"], version=4)) == doc["transaction_id"]
    assert doc["status"] == "PREPARED" and doc["current_step"] == "PREFLIGHT_PASSED"
    assert (doc["mode"], doc["edition"], doc["enterprise_version"]) == ("IN_PLACE_UPGRADE", "PRO", "v58")
    assert doc["history"] == [{"at": "2026-03-01T08:15:01Z", "step": "PREFLIGHT_PASSED", "status": "PREPARED"}]
    assert doc["created_at"] == doc["updated_at"] == "2026-03-01T08:15:01Z"
    assert lb.load_transaction_journal(journal) == doc
    lb.mark_transaction_step(str(journal), "notes", details={"z": 1, "note": "نسخة احتياطية", "a": {"y": [], "b": {}}})
    data = journal.read_bytes()
    assert data == (json.dumps(json.loads(data), indent=2, sort_keys=True, ensure_ascii=False) + "\n").encode()
    assert data.endswith(b"}\n") and b"\r" not in data and "نسخة احتياطية".encode() in data
    assert b'    {\n      "at": "2026-03-01T08:15:02Z",\n      "details": {\n        "a": {\n          "b": {},\n' \
           b'          "y": []\n        },' in data
    keys = [line.split('"')[1] for line in data.decode().splitlines() if line.startswith('  "')]
    assert keys == ["created_at", "current_step", "current_version", "edition", "enterprise_version", "history",
                    "mode", "schema_version", "status", "target_version", "transaction_id", "updated_at"]
    assert sorted(os.listdir(journal.parent)) == ["upgrade-transaction.json", "upgrade-transaction.json.lock"]


@pytest.mark.parametrize("data, error", [
    (b"", "journal_corrupt"), (b"{not json", "journal_corrupt"),
    (b"\xef\xbb\xbf" + json.dumps({"schema_version": 1, "transaction_id": "t", "status": "PREPARED"}).encode(),
     "journal_corrupt"),
    (b'{"schema_version": 1, "transaction_id": "t", "status": "\xff"}', "journal_corrupt"),
    ([1], "journal_invalid_schema"), ({"schema_version": 2, "transaction_id": "t", "status": "X"}, "journal_invalid_schema"),
    ({"transaction_id": "t", "status": "X"}, "journal_invalid_schema"),
    ({"schema_version": 1, "transaction_id": "t", "status": ""}, "journal_invalid_payload"),
    ({"schema_version": 1, "status": "X"}, "journal_invalid_payload"),
    ({"schema_version": 1, "transaction_id": [], "status": "X"}, "journal_invalid_payload"),
    ({"schema_version": 1, "transaction_id": "t", "status": 0}, "journal_invalid_payload"),
])
def test_damaged_journals(journal, data, error):
    write_raw(journal, data)
    before = journal.read_bytes()
    with pytest.raises(JE) as info:
        lb.load_transaction_journal(journal)
    assert str(info.value) == error
    if error == "journal_corrupt":
        assert info.value.__cause__ is not None
    assert lb.has_unresolved_transaction(journal) is True
    assert code(create, journal) == "unresolved_transaction_exists"
    assert code(lb.mark_transaction_step, journal, "X") == error
    assert code(lb.resolve_transaction, journal, status="COMPLETED") == error
    assert journal.read_bytes() == before


def test_absent_journal(journal):
    assert lb.load_transaction_journal(journal) is None
    assert lb.has_unresolved_transaction(journal) is False
    assert code(lb.mark_transaction_step, journal, "X") == "no_active_transaction"
    assert code(lb.resolve_transaction, journal, status="COMPLETED") == "no_transaction"
    assert not journal.parent.exists()


@pytest.mark.parametrize("status, unresolved", [
    ("completed", False), (" COMPLETED", True), ("ROLLED_BACK", False), ("Cancelled", False),
    ("REQUIRED_RECOVERY", True), ("PREPARED", True),
])
def test_resolved_or_active_by_status(journal, clock, status, unresolved):
    write_raw(journal, {"schema_version": 1, "transaction_id": "old", "status": status, "extra": [1],
                        "history": [{"at": "x", "step": "S", "status": status}]})
    assert lb.has_unresolved_transaction(journal) is unresolved
    if unresolved:
        assert code(create, journal) == "unresolved_transaction_exists"
        doc = lb.mark_transaction_step(journal, "  snapshot_verified ")
        assert (doc["current_step"], doc["status"], doc["extra"]) == ("SNAPSHOT_VERIFIED", "IN_PROGRESS", [1])
        assert doc["history"][-1] == {"at": "2026-03-01T08:15:01Z", "step": "SNAPSHOT_VERIFIED", "status": "IN_PROGRESS"}
    else:
        assert code(lb.mark_transaction_step, journal, "X") == "no_active_transaction"
        doc = create(journal)
        assert doc["transaction_id"] != "old" and len(doc["history"]) == 1 and "extra" not in doc


def test_mark_and_resolve_rules(journal, clock):
    create(journal)
    assert code(lb.mark_transaction_step, journal, "   ") == "invalid_step"
    assert code(lb.mark_transaction_step, journal, None) == "invalid_step"
    assert code(lb.mark_transaction_step, journal, "X", status=" Completed ") == "use_resolve_transaction"
    assert code(lb.resolve_transaction, journal, status="FAILED") == "invalid_terminal_status"
    doc = lb.mark_transaction_step(journal, "replacement_failed", status="required_recovery", details={})
    assert doc["status"] == "REQUIRED_RECOVERY" and "details" not in doc["history"][-1]
    assert lb.has_unresolved_transaction(journal) is True
    details = {"path": "C:\\x"}
    doc = lb.mark_transaction_step(journal, "S", details=details)
    details["path"] = "changed"
    assert lb.load_transaction_journal(journal)["history"][-1]["details"] == {"path": "C:\\x"}
    doc = lb.resolve_transaction(journal, status="rolled_back")
    assert (doc["status"], doc["current_step"], doc["updated_at"]) == ("ROLLED_BACK", "ROLLED_BACK", "2026-03-01T08:15:04Z")
    assert doc["history"][-1] == {"at": "2026-03-01T08:15:04Z", "step": "ROLLED_BACK", "status": "ROLLED_BACK"}
    doc = lb.resolve_transaction(journal, status="COMPLETED", step="health_verified")
    assert (doc["status"], doc["current_step"]) == ("COMPLETED", "HEALTH_VERIFIED")
    assert [e["status"] for e in doc["history"]] == ["PREPARED", "REQUIRED_RECOVERY", "IN_PROGRESS", "ROLLED_BACK",
                                                      "COMPLETED"]
    assert lb.load_transaction_journal(journal) == doc and lb.has_unresolved_transaction(journal) is False


@pytest.mark.parametrize("status", ["", "   ", None])
def test_empty_status_is_refused_before_writing(journal, clock, status):
    create(journal)
    before = journal.read_bytes()
    assert code(lb.mark_transaction_step, journal, "STEP", status=status) == "invalid_status"
    assert journal.read_bytes() == before
    assert lb.load_transaction_journal(journal)["status"] == "PREPARED"


def test_create_refusals(journal):
    decision, report = passed()
    repair = lb.PreflightReport("REPAIR", True, ())
    failed = lb.PreflightReport("IN_PLACE_UPGRADE", False, ())
    blocked = lb.ModeDecision(M.BLOCKED, "downgrade_blocked", "PRO", "PRO", "1.2.0", "1.0.0")
    for d, r in ((decision, repair), (decision, failed), (blocked, lb.PreflightReport("BLOCKED", True, ()))):
        assert code(create, journal, decision=d, preflight=r) == "preflight_not_passed"
    assert code(create, journal, edition="GENERIC") == "unsupported_edition"
    assert not journal.parent.exists()
    doc = create(journal, current_version=None, target_version=" 1.3.0 ")
    assert (doc["current_version"], doc["target_version"], doc["enterprise_version"]) == (None, " 1.3.0 ", None)


def test_failed_writes_leave_the_journal_and_no_temporary(journal, clock):
    create(journal)
    before = journal.read_bytes()
    for bad in ({"x": {1, 2}}, {"x": object()}, {1: "a", "b": 2}):
        with pytest.raises(TypeError):
            lb.mark_transaction_step(journal, "S", details=bad)
        assert journal.read_bytes() == before
        assert sorted(os.listdir(journal.parent)) == ["upgrade-transaction.json", "upgrade-transaction.json.lock"]
    blocker = journal.parent / "taken"
    (blocker / "inner").mkdir(parents=True)
    with pytest.raises(OSError):
        lb._atomic_write_json(blocker, {"a": 1})
    assert sorted(os.listdir(journal.parent)) == ["taken", "upgrade-transaction.json", "upgrade-transaction.json.lock"]
    assert os.listdir(blocker) == ["inner"]


def test_has_unresolved_lets_other_errors_through(journal, monkeypatch):
    monkeypatch.setattr(lb, "load_transaction_journal", lambda p: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        lb.has_unresolved_transaction(journal)


CHILD = r"""
import sys
from app.services import liftbase as lb
path = sys.argv[1]
n = 1
lb.mark_transaction_step(path, "step_1", details={"n": 1, "pad": "x"})
print("ready", flush=True)  # one step is written: a kill from here on interrupts a later one
while True:
    n += 1
    lb.mark_transaction_step(path, f"step_{n}", details={"n": n, "pad": "x" * (n % 3000)})
"""


def test_killed_writer_leaves_a_loadable_journal(journal):
    create(journal)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    rng = random.Random(49)
    seen = set()
    for _ in range(12):
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(journal)], stdout=subprocess.PIPE, env=env)
        assert child.stdout.readline() == b"ready\n"
        time.sleep(rng.uniform(0.01, 0.25))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        doc = lb.load_transaction_journal(journal)
        assert doc["status"] == "IN_PROGRESS" and doc["history"][-1]["step"] == doc["current_step"]
        seen.add(doc["current_step"])
        for name in os.listdir(journal.parent):
            assert name in ("upgrade-transaction.json", "upgrade-transaction.json.lock") or (
                name.startswith("upgrade-transaction.json.") and name.endswith(".tmp"))
    assert len(seen) > 1
