"""The scope payload over a real branch registry, on both databases."""

from __future__ import annotations

import json
from datetime import datetime, timedelta

import pytest

from app.models import BranchRegistry

from ..statements import sent_statements
from .conftest import dashboard

NOW = datetime(2025, 3, 10, 12, 0)


def snapshot(**dash):
    return {"schema_version": 1, "generated_at": "2025-03-10T13:55:00", "branch_code": "x", "branch_name": "x",
            "dashboard": dashboard(**dash)}


@pytest.fixture
def chain(cg, session, monkeypatch):
    built = []

    def overview(s, actor):
        built.append(actor)
        return dashboard(kpis={"today_collections_total": 10.0, "today_collections_count": 1})

    monkeypatch.setattr(cg, "build_dashboard_overview", overview)
    monkeypatch.setattr(cg, "utc_now_naive", lambda: NOW)
    monkeypatch.setattr(cg, "role_state", lambda: {"branch_code": "main", "branch_name": "Head office"})

    def branch(rid, code, name="", status="active", snap=None, reported=NOW - timedelta(minutes=5), state="connected"):
        row = BranchRegistry(id=rid, branch_code=code, branch_name=name, status=status, connection_state=state)
        if snap is not None:
            assert cg.store_branch_snapshot(row, snap, received_at=reported)
        session.add(row)
        session.commit()
        return row

    branch(12, "BR2", "Downtown", snap=snapshot())
    branch(13, "BR1", "", snap=snapshot(clinic_day="2025-03-09"), reported=NOW - timedelta(minutes=16))
    branch(14, "BR0", "No snapshot")
    branch(15, "BR9", "Closed", status="inactive", snap=snapshot())
    branch(16, " Main ", "Our own row", snap=snapshot())
    chain = type("Chain", (), {})()
    chain.built, chain.session, chain.cg = built, session, cg
    return chain


@pytest.mark.parametrize("scope", [None, "", "  ALL ", "all"])
def test_all(chain, scope):
    out = chain.cg.dashboard_scope_payload(chain.session, scope)
    meta = out["enterprise_scope_meta"]
    assert list(meta) == ["scope", "read_only", "label", "source_count", "sources", "missing_sources",
                          "stale_sources", "latest_reported_at", "snapshot_schema_version"]
    assert (meta["scope"], meta["read_only"], meta["label"], meta["source_count"]) == ("all", True, "كل الفروع", 3)
    assert [s["branch_code"] for s in meta["sources"]] == ["MAIN", "BR1", "BR2"]
    local = meta["sources"][0]
    assert (local["branch_id"], local["connection_state"], local["branch_name"], local["stale"]) == (
        0, "connected", "Head office", False)
    assert meta["missing_sources"] == [{"branch_id": 14, "branch_code": "BR0", "branch_name": "No snapshot"}]
    assert [s["branch_code"] for s in meta["stale_sources"]] == ["BR1"]
    assert meta["sources"][1]["branch_name"] == "BR1"                # a blank name reads as the code
    assert meta["latest_reported_at"] == "2025-03-10T12:00:00" and meta["snapshot_schema_version"] == 1
    assert out["kpis"]["today_collections_total"] == 10.0 + 100.5 * 2
    assert {r["branch_code"] for r in out["today_appointments"]} == {"MAIN", "BR1", "BR2"}
    assert chain.built == [None]                                     # this server built afresh, once


@pytest.mark.parametrize("scope", ["   ", "local", "branch", "LOCAL ", "other"])
def test_local(chain, scope):
    out = chain.cg.dashboard_scope_payload(chain.session, scope)
    meta = out["enterprise_scope_meta"]
    assert list(meta) == ["scope", "read_only", "label", "source_count", "sources", "missing_sources", "stale_sources"]
    assert (meta["scope"], meta["read_only"], meta["label"], meta["source_count"]) == ("local", False, "Head office", 1)
    assert meta["sources"][0]["branch_code"] == "MAIN" and meta["missing_sources"] == meta["stale_sources"] == []
    assert out["today_appointments"][0]["id"] == "MAIN:1"


@pytest.mark.parametrize("scope", ["Branch:12", "branch: 12", " BRANCH:+12 "])
def test_one_branch(chain, scope):
    out = chain.cg.dashboard_scope_payload(chain.session, scope)
    meta = out["enterprise_scope_meta"]
    assert meta["scope"] == scope.strip().lower() and meta["label"] == "Downtown" and meta["source_count"] == 1
    assert out["today_appointments"][0]["id"] == "BR2:1" and out["clinic_day"] == "2025-03-10"
    assert meta["latest_reported_at"] == "2025-03-10T11:55:00" and chain.built == []


@pytest.mark.parametrize("scope, label, missing", [
    ("branch:", "الفرع", []), ("branch:abc", "الفرع", []), ("branch:0", "الفرع", []), ("branch:15", "الفرع", []),
    ("branch:16", "الفرع", []), ("branch:999", "الفرع", []),
    ("branch:14", "No snapshot", [{"branch_id": 14, "branch_code": "BR0", "branch_name": "No snapshot"}]),
])
def test_branch_scope_selecting_nothing(chain, scope, label, missing):
    out = chain.cg.dashboard_scope_payload(chain.session, scope)
    meta = out.pop("enterprise_scope_meta")
    assert out == chain.cg._empty_dashboard()
    assert (meta["label"], meta["source_count"], meta["sources"], meta["missing_sources"], meta["stale_sources"],
            meta["latest_reported_at"]) == (label, 0, [], missing, [], "")


def test_registry_read_once(chain, engine):
    with sent_statements(engine) as sent:
        chain.cg.dashboard_scope_payload(chain.session, "all")
    assert sum("branch_registry" in s for s in sent) == 1


def test_nothing_is_written(chain):
    chain.cg.dashboard_scope_payload(chain.session, "all")
    assert not chain.session.new and not chain.session.dirty and not chain.session.deleted
