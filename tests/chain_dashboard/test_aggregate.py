"""One dashboard for all branches."""

from __future__ import annotations

import copy
import json
import random
from datetime import datetime

import pytest

from . import rendition
from .conftest import dashboard

NOW = datetime(2025, 3, 10, 12, 0, 0, 5)


@pytest.fixture
def agg(cg, monkeypatch):
    monkeypatch.setattr(cg, "utc_now_naive", lambda: NOW)
    return lambda *dashboards: cg.aggregate_dashboards([(d, {"ignored": True}) for d in dashboards])


def test_no_sources_give_the_empty_dashboard(cg, agg):
    assert cg.aggregate_dashboards([]) == cg._empty_dashboard() == cg.aggregate_dashboards(None)


def test_a_single_source_is_rebuilt(agg):
    out = agg(dashboard())
    assert out["generated_at"] == "2025-03-10T12:00:00.000005" and out["clinic_day"] == "2025-03-10"
    assert out["kpis"]["debtors_total"] == 3.0 and type(out["kpis"]["debtors_total"]) is float
    assert out["reports"]["month_income"] == {"title": "إجمالي دخل الشهر بكل الفروع", "total": 900.0, "count": 9,
                                              "daily": [{"date": "2025-03-10", "label": "10/03", "total": 100.5,
                                                         "count": 2}]}
    assert out["reports"]["daily_income"]["rows"] == [] and "projection_mode" not in out
    assert all(section["title"].endswith(" بكل الفروع") for section in out["reports"].values())
    assert list(out) == ["generated_at", "clinic_day", "kpis", "today_status_breakdown", "today_appointments",
                         "recent_patients", "weekly_activity", "attention", "reports"]
    assert out["reports"]["lab_flow"]["stage_counts"] == [
        {"key": "ready", "label": "جاهزة للإرسال", "count": 1}, {"key": "sent", "label": "تم إرسالها", "count": 2},
        {"key": "received", "label": "تم استلامها", "count": 3}]


def test_sums_and_average_ticket(agg):
    a = {"kpis": {"today_collections_total": 100.5, "today_collections_count": 2}, "clinic_day": "",
         "today_status_breakdown": {"Scheduled": 2},
         "reports": {"income_vs_expenses": {"income": 700, "expenses": 450.25},
                     "treatment_followups": {"pending_total": 3}}}
    b = {"kpis": {"today_collections_total": 50, "today_collections_count": 1, "only_here": 4}, "clinic_day": "2024-06-02",
         "today_status_breakdown": {"Scheduled": "3", "Arrived": 1},
         "reports": {"income_vs_expenses": {"income": 500, "expenses": 0}, "treatment_followups": {"pending_total": 4}}}
    out = agg(a, b)
    kpis = out["kpis"]
    assert (kpis["today_collections_total"], kpis["today_collections_count"], kpis["avg_ticket_today"]) == (
        150.5, 3.0, 50.17)
    assert kpis["only_here"] == 4.0 and list(kpis)[0] == "today_payment_method_totals"
    assert out["today_status_breakdown"] == {"Scheduled": 5, "Arrived": 1}
    assert out["clinic_day"] == "2024-06-02"
    ive = out["reports"]["income_vs_expenses"]
    assert (ive["income"], ive["expenses"], ive["net"]) == (1200.0, 450.25, 749.75)
    assert out["reports"]["treatment_followups"]["pending_total"] == 7
    assert agg({"kpis": [1]}, {})["kpis"] == {"today_payment_method_totals": [], "avg_ticket_today": 0.0}


def test_row_lists_sorted_and_capped(agg):
    a = {"today_appointments": [{"start_at": f"2025-03-10T{h:02d}:00", "n": h} for h in range(23, -1, -1)] * 30 +
         [{"n": "no start"}],
         "recent_patients": [{"updated_at": "", "added_date": "2025-03-05", "n": "added"}] +
         [{"updated_at": f"2025-03-{d:02d}", "n": d} for d in range(1, 29)] * 2,
         "reports": {"debtors": {"rows": [{"debt": i % 300, "n": i} for i in range(600)]},
                     "creditors": {"rows": [{"credit": 5, "debt": 1}, {"credit": 9, "debt": 0}]},
                     "doctor_income": {"rows": [{"collected_total": 0, "total": 300}, {"collected_total": 200}]}}}
    out = agg(a, {"today_appointments": [{"start_at": "2025-03-10T00:00", "n": "second source"}]})
    appts = out["today_appointments"]
    assert len(appts) == 250 and appts[0]["n"] == "no start"
    assert [r["n"] for r in appts[1:32]] == [0] * 30 + ["second source"]      # equal starts keep source order
    patients = out["recent_patients"]
    assert len(patients) == 40 and patients[0]["updated_at"] == "2025-03-28" and patients[1]["updated_at"] == "2025-03-28"
    debtors = out["reports"]["debtors"]["rows"]
    assert len(debtors) == 500 and debtors[0] == {"debt": 299, "n": 299} and debtors[1] == {"debt": 299, "n": 599}
    assert out["attention"]["top_debtors"] == debtors[:5]
    assert [r["credit"] for r in out["reports"]["creditors"]["rows"]] == [9, 5]
    assert [r.get("total") for r in out["reports"]["doctor_income"]["rows"]] == [300, None]


@pytest.mark.parametrize("bad", [
    {"today_status_breakdown": [1]}, {"weekly_activity": "text"}, {"reports": {"debtors": [1]}},
    {"today_appointments": 5}, {"reports": {"daily_income": {"patient_credit": [1]}}},
])
def test_wrong_kinds_fail(agg, bad):
    with pytest.raises((AttributeError, TypeError)):
        agg(dashboard(), bad)


@pytest.mark.parametrize("sources, error", [
    ([(1, 2, 3)], "too many values to unpack"), ([(1,)], "not enough values"), ([5], "cannot unpack non-iterable int"),
    ([([], {})], None),
])
def test_sources_must_be_pairs_of_a_dict(cg, sources, error):
    with pytest.raises((TypeError, ValueError, AttributeError), match=error):
        cg.aggregate_dashboards(sources)


def test_text_and_map_in_place_of_a_list_add_no_rows(agg):
    out = agg({"today_appointments": "abc", "recent_patients": {"a": 1}})
    assert out["today_appointments"] == [] and out["recent_patients"] == []


def test_inputs_are_unchanged(agg):
    a, b = dashboard(), dashboard(clinic_day="")
    before = json.dumps([a, b])
    agg(a, b)
    assert json.dumps([a, b]) == before


def _noisy(rnd, base):
    doc = copy.deepcopy(base)
    values = [None, "", 0, 1, 2.5, "3", "x", 10.005, -4.125, 1e6 / 3]
    for key in list(doc["kpis"]):
        if key != "today_payment_method_totals":
            doc["kpis"][key] = rnd.choice(values)
    for name, report in doc["reports"].items():
        for field in ("total", "count", "net", "pending_total", "ready_count"):
            if field in report:
                report[field] = rnd.choice(values)
    doc["reports"]["debtors"]["rows"] = [{"patient_id": i, "debt": rnd.choice(values)} for i in range(rnd.randint(0, 20))]
    doc["today_appointments"] = [{"id": i, "start_at": rnd.choice(["", "2025-03-10T09:00", "2025-03-10T08:00"])}
                                 for i in range(rnd.randint(0, 10))]
    return doc


@pytest.mark.parametrize("seed", range(15))
def test_matches_the_rendition(agg, seed):
    rnd = random.Random(seed)
    docs = [_noisy(rnd, dashboard()) for _ in range(rnd.randint(1, 5))]
    assert agg(*docs) == rendition.aggregate_dashboards([(d, {}) for d in docs], now=NOW)


def _at_every_money_field(amount):
    """A dashboard holding `amount` in a KPI, a report total, a series, a method and a category row."""
    return {"kpis": {"today_collections_total": amount, "today_collections_count": 1,
                     "today_payment_method_totals": [{"method": "cash", "total": amount, "count": 1}]},
            "weekly_activity": {"collections": [{"date": "2025-03-10", "label": "10/03", "total": amount, "count": 1}]},
            "reports": {"month_income": {"total": amount}, "debtors": {"total": amount},
                        "income_vs_expenses": {"income": amount, "expenses": 0,
                                               "slices": [{"label": "Rent", "total": amount}]}}}


def _money_figures(out):
    reports = out["reports"]
    return [out["kpis"]["today_collections_total"], out["kpis"]["today_payment_method_totals"][0]["total"],
            out["weekly_activity"]["collections"][0]["total"], reports["month_income"]["total"],
            reports["debtors"]["total"], reports["income_vs_expenses"]["income"],
            reports["income_vs_expenses"]["net"], reports["income_vs_expenses"]["slices"][0]["total"]]


@pytest.mark.parametrize("branches, amount, expected", [
    (90, 1e12 - 0.01, 89999999999999.1),   # below 2**53 cents: exact to the cent (a plain sum gives .03)
    (9000, 0.1, 900.0),                      # many small amounts (a plain sum is off in the last place)
    (90, -(1e12 - 0.01), -89999999999999.1),
    (100, 1e12 - 0.01, 0.0),                 # beyond 2**53 cents: refused, never an inexact figure
    (91, 1e12, 0.0),
])
def test_merged_money_is_exact_or_refused(agg, branches, amount, expected):
    out = agg(*[_at_every_money_field(amount) for _ in range(branches)])
    assert _money_figures(out) == [expected] * 8
    assert json.dumps(out, allow_nan=False)
    if expected == 0.0:
        assert out["kpis"]["avg_ticket_today"] == 0.0 and out["kpis"]["today_collections_count"] == branches
