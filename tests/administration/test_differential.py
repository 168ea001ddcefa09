"""The two dashboards against plain renditions that read every table row by
row, over random rows with awkward values, on both databases."""

from __future__ import annotations

import random

import pytest

from . import plain
from .conftest import NOW


@pytest.fixture
def filled(admin, session):
    admin.role("MAIN", "B03", "")
    plain.fill(session, random.Random(11), outbox=3000, conflicts=400, dead_letters=400, replicas=3000, branches=8,
               now=NOW)
    return session


def test_sync_health_matches_the_row_by_row_count(admin, filled):
    expected = plain.sync_health_dashboard(filled, admin.cs)
    assert expected["counts"]["backlog"] > 0 and expected["counts"]["stale_branches"] > 0
    assert admin.cs.sync_health_dashboard(filled) == expected


@pytest.mark.parametrize("scope", ["all", "local", "branch:b01", "branch:LEGACY", "branch:3"])
def test_read_model_summary_matches_the_row_by_row_sums(admin, filled, scope):
    if scope == "branch:LEGACY":
        with pytest.raises(ValueError, match="^unknown_branch_scope$"):
            admin.cs.dashboard_read_model_summary(filled, scope=scope)
        return
    expected = plain.dashboard_read_model_summary(filled, admin.cs, scope)
    assert expected["branches"]
    assert admin.cs.dashboard_read_model_summary(filled, scope=scope) == expected
