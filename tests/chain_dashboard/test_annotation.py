"""Branch metadata and row annotation."""

from __future__ import annotations

from datetime import datetime, timedelta, timezone

import pytest

from . import rendition
from .conftest import dashboard

NOW = datetime(2025, 3, 10, 12, 0)


@pytest.fixture
def meta(cg, monkeypatch):
    monkeypatch.setattr(cg, "utc_now_naive", lambda: NOW)

    def make(**kw):
        args = {"branch_id": 3, "branch_code": "abc", "branch_name": "Downtown", "reported_at": NOW,
                "generated_at": None}
        args.update(kw)
        return cg._branch_meta(**args)

    return make


def test_meta_document(meta):
    assert meta(connection_state="connected") == {
        "branch_id": 3, "branch_code": "ABC", "branch_name": "Downtown", "reported_at": "2025-03-10T12:00:00",
        "generated_at": "", "connection_state": "connected", "stale": False}
    assert meta(branch_code=" new  cairo ", branch_name=None)["branch_code"] == "NEW--CAIRO"
    assert meta(branch_code=" new  cairo ", branch_name=None)["branch_name"] == "new  cairo"
    assert meta(branch_code="", branch_name="")["branch_name"] == "الفرع"
    assert meta(reported_at="2025-03-10 11:00")["reported_at"] == "2025-03-10 11:00"


@pytest.mark.parametrize("reported, stale", [
    (NOW - timedelta(minutes=15), False),
    (NOW - timedelta(minutes=15, seconds=1), True),
    (NOW + timedelta(hours=1), False),
    (None, True), ("yesterday", True), ("", True),
    # an offset is read as UTC: 13:50+02:00 is 11:50 UTC, ten minutes ago
    ("2025-03-10T13:50:00+02:00", False),
    ("2025-03-10T11:50:00+00:00", False),
    ("2025-03-10T13:40:00+02:00", True),
    ("2025-03-10T11:50:00Z", False),
])
def test_staleness(meta, reported, stale):
    assert meta(reported_at=reported)["stale"] is stale


def test_annotated_rows(cg):
    m = {"branch_id": 3, "branch_code": "ABC", "branch_name": "Downtown"}
    rows = ["text", {"id": 7, "patient_id": 12}, {"id": 0, "patient_id": "", "_row_key": "keep"},
            {"id": False, "patient_id": None}]
    out = cg._annotate_rows(rows, m, id_fields=("id", "patient_id"))
    assert out[0] == {"id": "ABC:7", "patient_id": "ABC:12", "branch_id": 3, "branch_code": "ABC",
                      "branch_name": "Downtown", "source_id": 7, "source_patient_id": 12, "_row_key": "ABC:1"}
    assert (out[1]["id"], out[1]["source_id"], out[1]["patient_id"], out[1]["_row_key"]) == ("ABC:0", 0, "", "keep")
    assert "source_patient_id" not in out[1] and out[2]["id"] == "ABC:False" and out[2]["patient_id"] is None
    assert rows[1] == {"id": 7, "patient_id": 12}                       # copies only
    twice = cg._annotate_rows(out, m, id_fields=("id",))
    assert twice[0]["id"] == "ABC:ABC:7" and twice[0]["_row_key"] == "ABC:1"
    assert cg._annotate_rows([{"id": 1}], {})[0]["id"] == "BRANCH:1"
    assert cg._annotate_rows({"id": 1}, m) == [] and cg._annotate_rows(None, m) == []


def test_annotated_dashboard(cg):
    m = {"branch_id": 3, "branch_code": "ABC", "branch_name": "Downtown"}
    payload = dashboard()
    payload["reports"]["doctor_income"]["rows"].append({"doctor_id": 6})
    out = cg.annotate_dashboard(payload, m)
    doctors = out["reports"]["doctor_income"]["rows"]
    assert [d["doctor_name"] for d in doctors] == ["Dr Sara — Downtown", "غير محدد — Downtown"]
    assert doctors[0]["doctor_id"] == "ABC:5" and doctors[0]["source_doctor_id"] == 5
    assert out["reports"]["daily_income"]["doctor_totals"][0]["label"] == "Dr Sara — Downtown"
    assert out["reports"]["debtors"]["rows"][0]["patient_id"] == "ABC:11"
    assert out["today_appointments"][0]["patient_id"] == "ABC:11" and out["recent_patients"][0]["id"] == "ABC:11"
    assert out["reports"]["month_income"] == payload["reports"]["month_income"]
    assert payload["reports"]["debtors"]["rows"][0]["patient_id"] == 11
    bare = cg.annotate_dashboard({"reports": [1], "kpis": {"x": 1}}, m)
    assert bare == {"reports": {}, "kpis": {"x": 1}, "today_appointments": [], "recent_patients": []}
    assert cg.annotate_dashboard("x", m) == {"today_appointments": [], "recent_patients": [], "reports": {}}
    assert cg.annotate_dashboard({"reports": {"debtors": {}}}, m)["reports"]["debtors"] == {"rows": []}


def test_annotation_matches_the_rendition(cg):
    m = {"branch_id": 9, "branch_code": "XY", "branch_name": "فرع"}
    payload = dashboard()
    assert cg.annotate_dashboard(payload, m) == rendition.annotate_dashboard(payload, m)
