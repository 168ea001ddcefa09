"""A test's own folder (`tmp_path`, `tmpdir`) is removed once the test
passed, skipped or failed as expected; a failed test keeps its folder for
whoever reads the failure. Pytest keeps every folder of its last three runs,
and a whole run writes some gigabytes of them (a database or two per test,
archives, restored uploads): on a machine running the suite again, or beside
other runs, the disk fills before the run ends.

The suite's conftest takes its hook; `pytest -p tests.testfolders` loads it
anywhere."""

from __future__ import annotations

import shutil
from pathlib import Path

import pytest

_failed = pytest.StashKey[bool]()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        item.stash[_failed] = True
    if report.when != "teardown" or item.stash.get(_failed, False):
        return
    funcargs = getattr(item, "funcargs", None) or {}
    for name in ("tmp_path", "tmpdir"):
        folder = funcargs.get(name)
        if folder is not None:
            shutil.rmtree(Path(folder), ignore_errors=True)
