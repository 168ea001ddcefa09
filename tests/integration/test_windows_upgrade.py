"""The Windows upgrade demonstration: both of its upgrades end with nothing lost."""

import importlib.util
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parents[2] / "demo" / "windows_upgrade.py"


@pytest.fixture(scope="module")
def demo():
    found = importlib.util.spec_from_file_location("windows_upgrade_demo", DEMO)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture
def base():
    path = Path(tempfile.mkdtemp(prefix="windows-upgrade-", dir="/tmp"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_upgrade_to_b_keeps_everything_of_a(demo, base):
    report = demo.run_upgrade(base, b2_fails=False, keep=True)
    # the kept cluster still answers, and the report says where it is
    try:
        ready = subprocess.run([str(demo.PG_BIN / "pg_isready"), "-h", "127.0.0.1",
                                "-p", str(report["cluster"]["port"])], capture_output=True)
    finally:
        subprocess.run(demo.stop_command(report["cluster"]), capture_output=True, timeout=120)
    assert ready.returncode == 0
    assert all(row[3] for row in demo.checked(report, demo.CASES["upgrade"][1]))
    assert report["outcome"]["final_status"] == "COMPLETED"
    assert report["outcome"]["transaction_id"] == report["transaction_id"]
    assert report["journal"] == ("COMPLETED", "MIGRATION_HEALTH_VERIFIED")
    assert report["health"] == {"ok": True, "app_version": "1.5.0", "product_variant": "PRO"}
    for key in ("files_as_staged", "obsolete_removed", "uploads_unchanged", "late_upload_kept", "env_files_as_a",
                "rows_of_a_kept"):
        assert report[key], key
    assert report["leftovers"] == []


def test_failing_migration_leaves_a_as_it_was(demo, base):
    report = demo.run_upgrade(base, b2_fails=True)
    assert report["outcome"] == {"error": "migration_failed_rolled_back", "cause": "migration_failed_rolled_back",
                                 "root_cause": "alembic_upgrade_failed"}
    assert report["journal"] == ("ROLLED_BACK", "ROLLBACK_HEALTH_VERIFIED")
    assert report["health"] == {"ok": True, "app_version": "1.4.0", "product_variant": "PRO"}
    for key in ("tree_as_a", "uploads_unchanged", "late_upload_kept", "env_files_as_a", "tables_as_a"):
        assert report[key], key
    assert report["leftovers"] == []
    assert [step for step, _status in report["steps"]][-7:] == [
        "MIGRATION_FAILED", "ROLLBACK_STARTED", "ROLLBACK_CLIENT_WRITES_CHECKED", "ROLLBACK_DATABASE_STARTED",
        "ROLLBACK_DATABASE_RESTORED", "ROLLBACK_FILES_RESTORED", "ROLLBACK_HEALTH_VERIFIED"]
    assert all(row[3] for row in demo.checked(report, demo.CASES["failing migration"][1]))
    # the same report read as the successful upgrade fails its checks
    assert not all(row[3] for row in demo.checked(report, demo.CASES["upgrade"][1]))


def test_demo_exits_non_zero_when_a_case_ends_otherwise(demo, monkeypatch, capsys):
    def run_upgrade(base, *, b2_fails, keep):
        if b2_fails:
            raise RuntimeError("cluster did not start")
        return {"stages": [("mode decision", "IN_PLACE_UPGRADE", "BLOCKED")]}

    monkeypatch.setattr(demo, "run_upgrade", run_upgrade)
    for variable in [v for v in os.environ if v.startswith("PG")]:  # main drops them; put back afterwards
        monkeypatch.delenv(variable)
    assert demo.main([]) == 1
    out = capsys.readouterr().out
    assert re.search(r"FAIL +mode decision +'IN_PLACE_UPGRADE' +'BLOCKED'", out)
    assert "cluster did not start" in out and "FAILED: upgrade, failing migration" in out
