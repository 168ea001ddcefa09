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

A test whose CI budget alone runs long is spread over fixed-seed shards:
`shards(k)` makes it k test items (parameter `shard`), each running its
share of the CI examples under its own fixed seed, so xdist runs them side
by side and no item comes near the per-test timeout; the examples add up to
the same CI budget. In any other profile it stays one item and one long
random search with the whole local budget:

    @shards(4)
    def test_history(world, shard):
        run_state_machine_as_test(shard.seeded(History),
                                  settings=shard.budget(ci=20, local=400, steps=8))

    @shards(3)
    def test_totals(shard):
        @shard.budget(ci=300, local=20000)
        @given(...)
        def totals(...): ...
        shard.seeded(totals)()

and for a machine's TestCase, in the module:

    globals().update(sharded_cases("TestRestoreHistory", RestoreHistory, 3,
                                   ci=15, local=300, steps=30))

(A Hypothesis seed wins over the profile's derandomize, so each shard
repeats the same examples every run.)
"""

from __future__ import annotations

import os
from dataclasses import dataclass

import hypothesis
import pytest
from hypothesis import settings

SHARD_SEED_BASE = 7300


def _ci_profile() -> bool:
    return os.environ.get("HYPOTHESIS_PROFILE", "ci") == "ci"


def budget(ci: int, local: int | None = None, steps: int | None = None):
    """settings for a costly test: `ci` examples in the CI profile, `local`
    in any other (default 30 times as many); `steps` per stateful example."""
    count = ci if _ci_profile() else (local or ci * 30)
    extra = {} if steps is None else {"stateful_step_count": steps}
    return settings(max_examples=count, **extra)


@dataclass(frozen=True)
class Shard:
    """One of `count` fixed-seed shares of a test's CI budget."""

    index: int
    count: int
    base: int = SHARD_SEED_BASE

    @property
    def seed(self) -> int:
        return self.base + self.index

    def share(self, ci: int) -> int:
        """this shard's part of `ci` examples (the parts add up to `ci`)"""
        return ci // self.count + (1 if self.index < ci % self.count else 0)

    def budget(self, ci: int, local: int | None = None, steps: int | None = None):
        """`budget` with this shard's share of the CI examples"""
        if not _ci_profile():
            return budget(ci, local, steps)
        return budget(self.share(ci), steps=steps)

    def seeded(self, test):
        """`test` (a state machine's factory, or a @given test) under this
        shard's seed in the CI profile; as it is in any other profile"""
        if not _ci_profile():
            return test
        if hasattr(test, "hypothesis"):  # a @given test: the seed is read when it is called
            return hypothesis.seed(self.seed)(test)

        def factory():
            return test()

        return hypothesis.seed(self.seed)(factory)

    def __str__(self):
        return f"shard{self.index}of{self.count}"


def shard_list(k: int, base: int = SHARD_SEED_BASE) -> list[Shard]:
    """the k shards of the CI profile, one whole shard in any other"""
    if not _ci_profile():
        return [Shard(0, 1, base)]
    return [Shard(i, k, base) for i in range(k)]


def shards(k: int, base: int = SHARD_SEED_BASE):
    """pytest mark: the test runs as k fixed-seed items taking `shard`"""
    return pytest.mark.parametrize("shard", shard_list(k, base), ids=str)


def sharded_cases(name: str, machine, k: int, ci: int, local: int | None = None,
                  steps: int | None = None, base: int = SHARD_SEED_BASE) -> dict:
    """a machine's TestCase as k fixed-seed TestCase classes, by name"""
    cases = {}
    for shard in shard_list(k, base):
        case_name = name if shard.count == 1 else f"{name}_{shard}"
        seeded = type(f"{machine.__name__}_{shard}", (machine,), {})
        if _ci_profile():
            seeded = hypothesis.seed(shard.seed)(seeded)
        case = type(case_name, (seeded.TestCase,), {"settings": shard.budget(ci, local, steps)})
        case.__module__ = machine.__module__
        cases[case_name] = case
    return cases
