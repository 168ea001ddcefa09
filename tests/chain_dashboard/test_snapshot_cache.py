"""This server's snapshot: its document, the 120-second cache on the
monotonic clock, forced rebuilds and failed builds, and two threads."""

from __future__ import annotations

import threading
import time
from datetime import datetime

import pytest

from .conftest import dashboard


class Overview:
    """Stands in for the home dashboard: counts its builds, can fail or wait."""

    def __init__(self, payload):
        self.payload = payload
        self.calls = []
        self.fail = False
        self.gate = None

    def __call__(self, session, actor):
        self.calls.append((session, actor))
        if self.gate is not None:
            self.gate.wait(5)
        if self.fail:
            raise RuntimeError("overview failed")
        return self.payload


@pytest.fixture
def clock():
    return {"now": 1000.0}


@pytest.fixture
def overview(cg, monkeypatch, clock):
    built = Overview(dashboard(today_appointments=[{"id": i} for i in range(130)]))
    monkeypatch.setattr(cg, "build_dashboard_overview", built)
    monkeypatch.setattr(cg, "monotonic", lambda: clock["now"])
    monkeypatch.setattr(cg, "role_state", lambda: {"branch_code": " br 1 ", "branch_name": "  Downtown "})
    return built


def test_document(cg, overview):
    snap = cg.build_local_dashboard_snapshot("S")
    assert list(snap) == ["schema_version", "generated_at", "branch_code", "branch_name", "dashboard"]
    assert (snap["schema_version"], snap["generated_at"], snap["branch_code"], snap["branch_name"]) == (
        1, "2025-03-10T14:30:00", "BR-1", "Downtown")
    assert len(snap["dashboard"]["today_appointments"]) == 120 and snap["dashboard"]["reports"]["month_income"]["rows"] == []
    assert overview.calls == [("S", None)]


def test_generation_time_falls_back_to_utc_now(cg, overview, monkeypatch):
    overview.payload = dashboard(generated_at="")
    monkeypatch.setattr(cg, "utc_now_naive", lambda: datetime(2025, 1, 2, 3, 4, 5))
    monkeypatch.setattr(cg, "role_state", lambda: {"branch_code": "", "branch_name": None})
    snap = cg.build_local_dashboard_snapshot("S")
    assert (snap["generated_at"], snap["branch_code"], snap["branch_name"]) == ("2025-01-02T03:04:05", "", "")


def test_cache_reuse_and_force(cg, overview, clock):
    first = cg.build_local_dashboard_snapshot("S")
    clock["now"] += 119.9
    second = cg.build_local_dashboard_snapshot("S")
    assert len(overview.calls) == 1 and second == first and second is not first
    second["dashboard"]["clinic_day"] = "changed"                 # a hit hands out a copy
    assert cg.build_local_dashboard_snapshot("S")["dashboard"]["clinic_day"] == "2025-03-10"
    cg.build_local_dashboard_snapshot("S", force=True)
    assert len(overview.calls) == 2
    clock["now"] += 120.0                                           # exactly 120 s old: built again
    cg.build_local_dashboard_snapshot("S")
    assert len(overview.calls) == 3


def test_the_returned_build_is_not_the_cache(cg, overview):
    built = cg.build_local_dashboard_snapshot("S")
    built["branch_code"] = "mutated"
    assert cg.build_local_dashboard_snapshot("S")["branch_code"] == "BR-1"


def test_a_failed_forced_build_keeps_the_old_snapshot(cg, overview, clock):
    good = cg.build_local_dashboard_snapshot("S")
    overview.fail = True
    with pytest.raises(RuntimeError, match="overview failed"):
        cg.build_local_dashboard_snapshot("S", force=True)
    clock["now"] += 10
    assert cg.build_local_dashboard_snapshot("S") == good
    assert not cg._SNAPSHOT_CACHE_LOCK.locked()


def test_two_threads_build_once(cg, overview, monkeypatch):
    monkeypatch.setattr(cg, "monotonic", time.monotonic)
    overview.gate = threading.Event()
    results = []
    threads = [threading.Thread(target=lambda: results.append(cg.build_local_dashboard_snapshot("S")))
               for _ in range(2)]
    entered = threading.Semaphore(0)
    real_lock = cg._SNAPSHOT_CACHE_LOCK

    class Noted:
        """The cache's lock, noting each thread that comes to take it."""

        def __enter__(self):
            entered.release()
            return real_lock.__enter__()

        def __exit__(self, *exc):
            return real_lock.__exit__(*exc)

    monkeypatch.setattr(cg, "_SNAPSHOT_CACHE_LOCK", Noted())
    threads[0].start()
    assert entered.acquire(timeout=120)     # a bound for a hang
    deadline = time.monotonic() + 120
    while not overview.calls and time.monotonic() < deadline:
        time.sleep(0.005)
    threads[1].start()                      # waits on the lock with the interpreter lock released
    assert entered.acquire(timeout=120) and overview.calls  # come to the lock while the first builds
    overview.gate.set()
    for t in threads:
        t.join(120)   # a bound for a hang: the results are counted once both have ended
    assert len(overview.calls) == 1 and len(results) == 2 and results[0] == results[1]
