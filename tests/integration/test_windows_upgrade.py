"""The Windows upgrade demonstration: both of its upgrades end with nothing lost."""

import importlib.util
import tempfile
import shutil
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
    report = demo.run_upgrade(base, b2_fails=False)
    assert report["outcome"]["final_status"] == "COMPLETED"
    assert report["outcome"]["transaction_id"] == report["transaction_id"]
    assert report["journal"] == ("COMPLETED", "MIGRATION_HEALTH_VERIFIED")
    assert report["health"] == {"ok": True, "app_version": "1.5.0", "product_variant": "PRO"}
    for key in ("files_as_staged", "obsolete_removed", "uploads_unchanged", "env_files_as_a", "rows_of_a_kept"):
        assert report[key], key
    assert report["leftovers"] == []


def test_failing_migration_leaves_a_as_it_was(demo, base):
    report = demo.run_upgrade(base, b2_fails=True)
    assert report["outcome"] == {"error": "migration_failed_rolled_back", "cause": "migration_failed_rolled_back",
                                 "root_cause": "alembic_upgrade_failed"}
    assert report["journal"] == ("ROLLED_BACK", "ROLLBACK_HEALTH_VERIFIED")
    assert report["health"] == {"ok": True, "app_version": "1.4.0", "product_variant": "PRO"}
    for key in ("tree_as_a", "uploads_unchanged", "env_files_as_a", "tables_as_a"):
        assert report[key], key
    assert report["leftovers"] == []
