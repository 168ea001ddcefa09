"""Budgets of the property and stateful tests (Hypothesis).

tests/conftest.py registers two profiles and loads "ci" unless
HYPOTHESIS_PROFILE says otherwise: "ci" is fixed-seed (derandomize), a few
dozen examples, no example database, so a run is repeatable and takes seconds
per test; "local" is the long random search a developer runs by hand, with
no per-test timeout (tests/conftest.py lifts pytest.ini's unless --timeout
is given):

    HYPOTHESIS_PROFILE=local /usr/bin/python3 -m pytest -n 8 tests/<area>

(A long search outlasts pytest.ini's per-test timeout, whose alarm would
stop an example mid-step and leave its session inside a transaction, the
database locked on SQLite, idle in transaction on PostgreSQL; every later
example would then fail on that, and the search report Flaky.)

A failure the search finds shrinks to its few steps; keep it as a named case
beside the test that found it (`@example`, or a plain test of those steps).

A test whose examples are costly states its own budget for both profiles:

    @budget(ci=10, local=300)
    def test_history(...): ...

    TestRestoreHistory = RestoreHistory.TestCase
    TestRestoreHistory.settings = budget(ci=8, local=200, steps=30)
"""

from __future__ import annotations

import os

from hypothesis import settings


def budget(ci: int, local: int | None = None, steps: int | None = None):
    """settings for a costly test: `ci` examples in the CI profile, `local`
    in any other (default 30 times as many); `steps` per stateful example."""
    ci_profile = os.environ.get("HYPOTHESIS_PROFILE", "ci") == "ci"
    count = ci if ci_profile else (local or ci * 30)
    extra = {} if steps is None else {"stateful_step_count": steps}
    return settings(max_examples=count, **extra)
