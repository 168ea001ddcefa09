"""The epoch and role files are read through a per-process cache: every change
by any writer shows at the next read, and callers never share a document."""

import json
import os
import subprocess
import sys
import time

import pytest

# A file older than this is kept by the cache after it is read; younger ones
# are read again on every call.
SETTLE = 0.05

WORKER = r"""
import sys
import app.services.switchyard as sy, app.services.outpostdesk as od
if sys.argv[1] == "epoch":
    sy.bump_restore_epoch()
else:
    od.apply_role_transition("BRANCH", reason="linked", branch_code=sys.argv[2])
"""


def run_worker(*args):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-c", WORKER, *args], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def stamp(sync):
    from app.models import SyncOutbox

    return sync.sy.stamp_outbox(SyncOutbox())


def write_json(path, doc):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc, indent=2, sort_keys=True), encoding="utf-8")


def test_other_process_writes_show_at_next_stamp(sync):
    sync.od.select_role("BRANCH", branch_code="B01")
    first = stamp(sync)
    time.sleep(SETTLE)
    assert stamp(sync).restore_epoch == 1  # read while settled: kept
    for expected in (2, 3, 4):  # back-to-back writes, each seen by the next stamp
        run_worker("epoch")
        row = stamp(sync)
        assert (row.restore_epoch, row.node_instance_uid) == (expected, first.node_instance_uid)


def test_other_process_role_change_shows_at_next_read(sync):
    sync.od.select_role("MAIN")
    time.sleep(SETTLE)
    assert sync.od.role_state()["role"] == "MAIN"
    for code in ("B01", "B02"):
        run_worker("role", code)
        view = sync.od.role_state()
        assert (view["role"], view["branch_code"]) == ("BRANCH", code)
        assert sync.sy.ensure_local_epoch_state()["branch_code"] == code


def rewrite_keeping_size_and_mtime(path, doc, new_inode):
    before = os.stat(path)
    text = json.dumps(doc, indent=2, sort_keys=True).encode()
    assert len(text) == before.st_size
    if new_inode:
        tmp = path.with_name(path.name + ".new")
        tmp.write_bytes(text)
        os.utime(tmp, ns=(before.st_atime_ns, before.st_mtime_ns))
        os.replace(tmp, path)
    else:
        with open(path, "r+b") as fh:
            fh.write(text)
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(path)
    assert (after.st_size, after.st_mtime_ns) == (before.st_size, before.st_mtime_ns)
    assert (after.st_ino != before.st_ino) == new_inode


@pytest.mark.parametrize("settled", [True, False], ids=["settled", "fresh"])
@pytest.mark.parametrize("new_inode", [True, False], ids=["new-inode", "in-place"])
def test_rewrite_with_same_size_and_mtime_is_seen(sync, new_inode, settled):
    epoch = {"node_instance_uid": "u-1", "node_epoch": 3, "restore_epoch": 5, "authority_epoch": 1}
    write_json(sync.epoch_file, epoch)
    write_json(sync.role_file, {"branch_code": "B01", "role": "BRANCH"})
    if settled:
        time.sleep(SETTLE)
    assert (stamp(sync).restore_epoch, sync.od.role_state()["branch_code"]) == (5, "B01")

    rewrite_keeping_size_and_mtime(sync.epoch_file, {**epoch, "restore_epoch": 6}, new_inode)
    rewrite_keeping_size_and_mtime(sync.role_file, {"branch_code": "B02", "role": "BRANCH"}, new_inode)
    row = stamp(sync)
    assert (row.node_instance_uid, row.node_epoch, row.restore_epoch) == ("u-1", 3, 6)
    assert sync.od.role_state()["branch_code"] == "B02"


@pytest.mark.parametrize("change", ["damaged", "missing"])
def test_damaged_or_missing_after_a_kept_read(sync, change):
    sync.od.select_role("BRANCH", branch_code="B01")
    old = sync.sy.ensure_local_epoch_state()
    time.sleep(SETTLE)
    assert sync.sy.ensure_local_epoch_state()["node_instance_uid"] == old["node_instance_uid"]
    assert sync.od.role_state()["role_selected"] is True

    for path in (sync.epoch_file, sync.role_file):
        if change == "damaged":
            path.write_bytes(b"{broken")
        else:
            path.unlink()
    assert sync.od.role_state() == {"role_selected": False, "role": "", "branch_code": "", "branch_name": "",
                                    "selected_at": None, "enterprise_suffix": "Enterprise V57"}
    row = stamp(sync)
    assert row.node_instance_uid != old["node_instance_uid"]
    assert (row.node_epoch, row.restore_epoch, row.authority_epoch) == (1, 1, 1)
    stored = json.loads(sync.epoch_file.read_text())
    assert (stored["node_instance_uid"], stored["role"]) == (row.node_instance_uid, "")
    kept = [p.name for p in sync.folder.iterdir() if ".damaged-" in p.name]
    assert len(kept) == (1 if change == "damaged" else 0)


def test_returned_documents_are_private(sync):
    write_json(sync.epoch_file, {"node_instance_uid": "u-1", "node_epoch": 2, "restore_epoch": 1,
                                 "authority_epoch": 1, "extra": {"notes": ["a"]}})
    sync.write_role({"role": "MAIN", "selected_at": ["2025-01-01"]})
    time.sleep(SETTLE)
    for _ in range(2):
        state = sync.sy.ensure_local_epoch_state()
        assert (state["node_epoch"], state["extra"]) == (2, {"notes": ["a"]})
        state["node_epoch"] = 99
        state["extra"]["notes"].append("b")
        view = sync.od.role_state()
        assert view["selected_at"] == ["2025-01-01"]
        view["selected_at"].append("x")
    assert sync.sy.event_epoch_fields()["node_epoch"] == 2


def broken():
    raise RuntimeError("role store down")


@pytest.mark.parametrize(
    "name, value, error",
    [("current_role", broken, RuntimeError), ("role_state", broken, RuntimeError), ("_ROLE_FILE", 7, TypeError)],
)
def test_role_failures_still_stop_stamping(sync, monkeypatch, name, value, error):
    from app.models import SyncOutbox

    sync.sy.ensure_local_epoch_state()
    time.sleep(SETTLE)
    stamp(sync)
    monkeypatch.setattr(sync.od, name, value)
    row = SyncOutbox(shadow_only=True)
    with pytest.raises(error):
        sync.sy.stamp_outbox(row)
    assert (row.shadow_only, row.engine_version) == (True, None)
