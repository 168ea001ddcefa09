"""Concurrent writers of the epoch and role files lose no change."""

import json
import os
import subprocess
import sys
import threading

WORKER = r"""
import sys
import app.services.switchyard as sy, app.services.outpostdesk as od
kind, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    if kind == "restore":
        sy.bump_restore_epoch(reason=f"r{i}")
    elif kind == "authority":
        sy.bump_authority_epoch()
    else:
        od.apply_role_transition("BRANCH", reason=f"{kind}{i}", branch_code="B01")
"""


def run_workers(root, jobs):
    env = {**os.environ, "STORAGE_ROOT_PATH": str(root), "PYTHONPATH": os.pathsep.join(sys.path)}
    procs = [subprocess.Popen([sys.executable, "-c", WORKER, kind, str(n)], env=env, stderr=subprocess.PIPE, text=True)
             for kind, n in jobs]
    for p in procs:
        _, err = p.communicate(timeout=120)
        assert p.returncode == 0, err


def test_two_processes_lose_no_epoch_change(tmp_path):
    run_workers(tmp_path, [("restore", 40), ("restore", 40), ("authority", 20)])
    folder = tmp_path / "enterprise"
    state = json.loads((folder / "sync_epoch_v19.json").read_text())
    assert state["restore_epoch"] == 81
    assert state["authority_epoch"] == 21
    assert sorted(p.name for p in folder.iterdir()) == ["sync_epoch_v19.json"]


def test_two_processes_lose_no_role_transition(tmp_path):
    run_workers(tmp_path, [("a", 12), ("b", 12)])
    doc = json.loads((tmp_path / "enterprise" / "server_role.json").read_text())
    reasons = [h["reason"] for h in doc["history"]]
    assert len(reasons) == 24
    assert [r for r in reasons if r[0] == "a"] == [f"a{i}" for i in range(12)]
    assert [r for r in reasons if r[0] == "b"] == [f"b{i}" for i in range(12)]


def test_threads_lose_no_epoch_change(sync):
    errors = []

    def bump():
        try:
            for _ in range(25):
                sync.sy.bump_restore_epoch()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=bump) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sync.sy.ensure_local_epoch_state()["restore_epoch"] == 101
    assert sorted(p.name for p in sync.folder.iterdir()) == ["sync_epoch_v19.json"]


def test_first_use_from_many_threads_makes_one_identity(sync):
    seen = []
    barrier = threading.Barrier(6)

    def first_use():
        barrier.wait()
        seen.append(sync.sy.ensure_local_epoch_state()["node_instance_uid"])

    threads = [threading.Thread(target=first_use) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(seen)) == 1
    assert json.loads(sync.epoch_file.read_text())["node_instance_uid"] == seen[0]
