"""Shards of a costly property or stateful test (tests/stateful.py): the same
CI budget spread over fixed-seed items, repeatable run after run."""

from __future__ import annotations

import pytest
from hypothesis import given, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, rule, run_state_machine_as_test

from ..stateful import Shard, shard_list, sharded_cases


@pytest.mark.parametrize("ci, k", [(20, 4), (20, 3), (10, 4), (3, 4), (25, 2)])
def test_the_shards_share_out_the_whole_ci_budget(ci, k):
    shares = [Shard(i, k).share(ci) for i in range(k)]
    assert sum(shares) == ci
    assert max(shares) - min(shares) <= 1


def _draws(shard: Shard, ci: int) -> list[int]:
    seen = []

    @shard.budget(ci=ci)
    @given(st.integers(0, 10**9))
    def record(x):
        seen.append(x)

    shard.seeded(record)()
    return seen


def test_each_shard_repeats_its_examples_and_the_shards_differ():
    first, second = shard_list(2)
    assert _draws(first, 10) == _draws(first, 10)
    assert _draws(first, 10) != _draws(second, 10)
    assert len(_draws(first, 10)) <= 5


class Counter(RuleBasedStateMachine):
    steps: list[int] = []

    @rule(n=st.integers(0, 10**9))
    def add(self, n):
        Counter.steps.append(n)


def test_a_seeded_machine_factory_repeats_its_steps():
    shard = Shard(1, 3)

    def run():
        Counter.steps = []
        run_state_machine_as_test(shard.seeded(Counter), settings=shard.budget(ci=9, steps=5))
        return Counter.steps

    assert run() == run() != []


def test_sharded_cases_are_test_cases_with_their_share():
    cases = sharded_cases("TestCounter", Counter, 3, ci=9, steps=5)
    assert sorted(cases) == [f"TestCounter_shard{i}of3" for i in range(3)]
    for case in cases.values():
        assert case.settings.max_examples == 3
        Counter.steps = []
        case("runTest").runTest()
        assert Counter.steps
