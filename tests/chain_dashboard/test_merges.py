"""Series, method and category merges and the empty dashboard."""

from __future__ import annotations

import copy
import random

import pytest

from . import rendition


def test_series(cg):
    a = [{"date": "2024-03-01", "label": "x", "total": 10.004, "count": 1, "note": "first"}, "skip",
         {"date": "2024-03-01", "label": "y", "total": 1}]
    b = [{"date": "2024-03-01", "label": "x", "total": 20, "count": "2", "note": "second"},
         {"label": "b-label"}, {}, {"date": "", "label": ""}]
    before = copy.deepcopy([a, b])
    out = cg._merge_series([a, "not a list", b, None], value_fields=("total", "count"))
    assert [a, b] == before
    assert out[0] == {"total": 0.0, "count": 0} and out[1] == {"date": "", "label": "", "total": 0.0, "count": 0}
    assert out[2] == {"date": "2024-03-01", "label": "x", "total": 30.0, "count": 3, "note": "first"}
    assert out[3]["label"] == "y" and out[4]["label"] == "b-label"
    out[2]["note"] = "changed"
    assert a[0]["note"] == "first"
    assert cg._merge_series([[{"date": "d", "count": 1.6}, {"date": "d", "count": 1.3}]], value_fields=("count",)) == [
        {"date": "d", "count": 2}]
    assert cg._merge_series([[{"date": "d", "count": -2.9}]], value_fields=("count", "amount")) == [
        {"date": "d", "count": -2, "amount": 0.0}]


def test_series_refusals(cg):
    with pytest.raises(TypeError):
        cg._merge_series([[{"date": "d"}]])
    with pytest.raises(TypeError):
        cg._merge_series([], ("count",))
    with pytest.raises(TypeError):
        cg._merge_series(5, value_fields=("count",))
    # a count no figure holds reads as 0
    assert cg._merge_series([[{"date": "d", "count": "inf"}]], value_fields=("count",)) == [{"date": "d", "count": 0}]
    assert cg._merge_series([], value_fields=("count",)) == []


def test_methods(cg):
    rows = [[{"method": "cash", "label": "نقدي", "total": 300.0, "count": "3"}, {"method": " cash ", "count": 2.7},
             {"label": "Card", "total": 200.0}, {"method": "   ", "label": "ignored", "total": -200.0},
             {"method": "refund", "total": -500.0, "count": "2.5"}]]
    assert cg._merge_methods(rows) == [
        {"method": "refund", "label": "refund", "total": -500.0, "count": 0},
        {"method": "cash", "label": "نقدي", "total": 300.0, "count": 5},
        {"method": "Card", "label": "Card", "total": 200.0, "count": 0},
        {"method": "غير محدد", "label": "ignored", "total": -200.0, "count": 0},
    ]


def test_categories(cg):
    rows = [[{"category": "Rent", "total": -50.0}, {"label": "Zero"}, {"label": "Rent ", "category": "Fixed",
                                                                      "total": 70.0, "count": 3}, {"total": 20.0}]]
    assert cg._merge_categories(rows) == [
        {"label": "Rent", "category": "Rent", "total": 20.0, "count": 3},     # ties keep first appearance
        {"label": "أخرى", "category": "أخرى", "total": 20.0, "count": 0},
        {"label": "Zero", "category": "Zero", "total": 0.0, "count": 0},
    ]


def test_rounded_totals_tie(cg):
    rows = [[{"method": "a", "total": 10.004}, {"method": "b", "total": 10.001}, {"method": "c", "total": 10.006}]]
    assert [r["method"] for r in cg._merge_methods(rows)] == ["c", "a", "b"]


def test_empty_dashboard(cg):
    one, two = cg._empty_dashboard(), cg._empty_dashboard()
    assert one == two == rendition.empty_dashboard() and one is not two
    assert list(one) == list(rendition.empty_dashboard()) and list(one["reports"]) == list(two["reports"])
    one["reports"]["debtors"]["rows"].append(1)
    assert two["reports"]["debtors"]["rows"] == [] and type(one["reports"]["doctor_income"]["total"]) is int


def _random_rows(rnd, n):
    values = [None, "", 0, 1, 2.5, -3.75, "4", "x", True, [1], 1e-3, 10.005, 0.125]
    return [{"date": rnd.choice(["", "2024-03-01", "2024-03-02", None]), "label": rnd.choice(["", "a", "b"]),
             "method": rnd.choice(["cash", " cash", "card", "", None]), "category": rnd.choice(["Rent", "", None]),
             "total": rnd.choice(values), "count": rnd.choice(values)} if rnd.random() > 0.05 else "junk"
            for _ in range(n)]


@pytest.mark.parametrize("seed", range(25))
def test_merges_match_the_rendition(cg, seed):
    rnd = random.Random(seed)
    sources = [_random_rows(rnd, rnd.randint(0, 30)) for _ in range(rnd.randint(0, 4))] + [None]
    assert cg._merge_series(sources, value_fields=("total", "count")) == rendition.merge_series(
        sources, value_fields=("total", "count"))
    assert cg._merge_series(sources, value_fields=("count",), key_fields=("method",)) == rendition.merge_series(
        sources, value_fields=("count",), key_fields=("method",))
    assert cg._merge_methods(sources) == rendition.merge_methods(sources)
    assert cg._merge_categories(sources) == rendition.merge_categories(sources)
