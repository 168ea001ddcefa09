"""The network directory, member requests, network reports on the main
server and a branch asking its main server; the whole road viewer -> relay
-> main -> relay -> member with the host's checks."""

from __future__ import annotations

import hashlib
import json
import threading
from datetime import datetime, timedelta

import pytest

from hostroutes import DIRECTORY_PATH, REPORT_PATH, MemberRoutes, main_routes
from linkrelay import PeerHost, Reply

from ..statements import sent_statements

NOW = datetime(2026, 3, 5, 12, 0, 0)


def add_branch(session, code, **fields):
    from app.models import BranchRegistry

    fields.setdefault("status", "active")
    row = BranchRegistry(branch_code=code, **fields)
    session.add(row)
    session.commit()
    return row


@pytest.fixture
def main_server(scope, session):
    scope.role("MAIN", "main-01", " Head office ")
    scope.freeze(NOW)
    return add_branch(session, "VIEW-1", branch_name="Viewer")


@pytest.mark.parametrize("state, seen, expected", [
    ("connected", NOW - timedelta(minutes=10), "connected"),
    ("connected", NOW - timedelta(minutes=10, seconds=1), "offline"),
    ("connected", None, "offline"),
    ("never_connected", NOW, "offline"),
])
def test_connection_window(scope, session, main_server, state, seen, expected):
    add_branch(session, "B-1", connection_state=state, last_seen_at=seen)
    entry = scope.pl.network_directory(session, main_server)["members"][1]
    assert entry["connection_state"] == expected
    assert entry["last_seen_at"] == (None if seen is None else seen.isoformat())


def test_directory_document(scope, session, main_server):
    add_branch(session, "C-1", branch_name="Cairo", finance_today_collected=10.5, finance_month_collected=None,
               finance_open_invoices=None, finance_outstanding=7, finance_reported_at=NOW - timedelta(hours=1))
    add_branch(session, "A-1", finance_today_collected=99, finance_reported_at=None)
    add_branch(session, "D-1", status="detached")
    doc = scope.pl.network_directory(session, main_server)
    assert list(doc) == ["enabled", "granted", "viewer_code", "members", "generated_at"]
    assert (doc["enabled"], doc["granted"], doc["viewer_code"], doc["generated_at"]) == (
        True, True, "VIEW-1", "2026-03-05T12:00:00")
    main, a, c = doc["members"]
    assert list(main) == ["member_code", "member_name", "kind", "connection_state", "last_seen_at", "summary"]
    assert (main["member_code"], main["member_name"], main["kind"], main["connection_state"],
            main["last_seen_at"]) == ("MAIN-01", "Head office", "MAIN", "connected", None)
    assert list(main["summary"]) == ["today_collected", "month_collected", "open_invoices", "outstanding",
                                     "reported_at"]
    assert (a["member_code"], a["member_name"], a["kind"], a["summary"]) == ("A-1", "A-1", "BRANCH", None)
    assert c["summary"] == {"today_collected": 10.5, "month_collected": 0.0, "open_invoices": 0, "outstanding": 7.0,
                            "reported_at": "2026-03-05T11:00:00"}
    assert c["member_name"] == "Cairo"


@pytest.mark.parametrize("role, main_code, main_name", [({"role": "MAIN"}, "MAIN", "MAIN"),
                                                        ({"role": "MAIN", "branch_code": "hq 1"}, "HQ-1", "HQ-1")])
def test_main_identity_fallbacks(scope, session, role, main_code, main_name):
    scope.folder.mkdir(parents=True, exist_ok=True)
    (scope.folder / "server_role.json").write_text(json.dumps(role))
    viewer = add_branch(session, "VIEW-1")
    doc = scope.pl.network_directory(session, viewer)
    assert [(m["member_code"], m["member_name"]) for m in doc["members"]] == [(main_code, main_name)]


def test_refused_viewer_reads_nothing(scope, session, main_server, engine):
    scope.folder.joinpath("mutual_visibility.json").write_text(json.dumps({"enabled": True, "viewers": ["X-1"]}))
    assert main_server.status == "active"  # loaded before counting
    with sent_statements(engine) as reads:
        with pytest.raises(scope.pl.VisibilityDenied) as caught:
            scope.pl.network_directory(session, main_server)
        with pytest.raises(scope.pl.VisibilityDenied):
            scope.pl.network_report(session, main_server, "B-1", "income_today", {})
    assert caught.value.code == "mutual_visibility_not_granted" and reads == []


def test_member_request(scope):
    path, query = scope.pl.member_request("patient_statement", {"patient_id": 42, "from_date": "2024-01-01",
                                                                "to_date": "2024-02-01"})
    assert path == "/api/v1/enterprise/reports/patients/42/statement"
    assert query == {"from_date": "2024-01-01", "to_date": "2024-02-01"}
    assert scope.pl.member_request("expenses", {"patient_id": 3, "from_date": "a"}) == (
        "/api/v1/enterprise/reports/expenses", {"from_date": "a"})
    assert scope.pl.member_request("patient_statement", {})[0] == "/api/v1/enterprise/reports/patients/0/statement"


@pytest.fixture
def member(scope, relay, session):
    """The branch CAIRO-1 behind the relay with its report routes; it holds
    the hub identity secret of this main server."""
    routes = MemberRoutes()
    peer = PeerHost("clinic-cairo-0001", routes)
    relay.add_peer("cairo-1", "clinic-cairo-0001", peer)
    row = add_branch(session, "CAIRO-1")
    scope.ot.remember_branch_relay(session, "CAIRO-1", peer.identity(relay.host, "cairo-1"))
    session.commit()
    hub = scope.sync.read_hub_connection()
    scope.sync.write_hub_connection({**hub, "hub_identity_secret": scope.ts.get_or_create_hub_identity_secret()})
    peer.row, peer.seen = row, routes.seen
    return peer


def test_network_report_forwards_to_the_member(scope, session, main_server, member, relay):
    answer = scope.pl.network_report(session, main_server, " cairo 1 ".replace(" 1", "-1"), "Patient_Statement",
                                     {"patient_id": "9", "from_date": "2024-01-01", "ignored": 1})
    assert answer == {"patient_id": 9, "from_date": "2024-01-01", "to_date": "2100-01-01", "payments": [],
                      "paid": 0}
    inner = member.seen[-1]
    assert inner["path"] == "/api/v1/enterprise/reports/patients/9/statement"
    assert inner["query"] == {"from_date": "2024-01-01", "to_date": "2100-01-01"}
    assert relay.requests[-1].headers["x-qv-wait"] == "10"


def test_network_report_member_rules(scope, session, main_server, member, relay):
    add_branch(session, "OLD-1", status="detaching")
    add_branch(session, "MAIN-01")
    for code in ("", None, "view-1", "OLD-1", "NONE-1"):
        with pytest.raises(ValueError, match="^member_not_found$"):
            scope.pl.network_report(session, main_server, code, "income_today", {})
    assert relay.requests == []
    local = scope.pl.network_report(session, main_server, " main 01 ".replace(" 01", "-01"), "income_trend", {})
    assert len(local["days"]) == 7 and relay.requests == []
    with pytest.raises(ValueError, match="^invalid_report$"):
        scope.pl.network_report(session, main_server, "CAIRO-1", "nothing", {})


@pytest.fixture
def viewer_link(scope, relay, session):
    """This process also plays the viewer VIEW-1: its hub connection names the
    main server behind the relay, and its role file answers for the viewer's
    thread only (the relay serves the main and member on other threads)."""
    import app.services.outpostdesk as od

    routes, seen = main_routes()
    peer = PeerHost("clinic-main-0001", routes)
    relay.add_peer("main-01", "clinic-main-0001", peer)
    token = "viewer-token-" + "t" * 30
    hub = scope.sync.read_hub_connection()
    scope.sync.write_hub_connection({**hub, "relay": peer.identity(relay.host, "main-01"), "branch_token": token})
    viewer_thread = threading.get_ident()
    real = od.role_state
    scope.viewer_code = "VIEW-1"

    def role_state():
        if threading.get_ident() == viewer_thread:
            return {"role": "BRANCH", "branch_code": scope.viewer_code, "branch_name": "Viewer"}
        return real()

    scope.monkeypatch_role = role_state
    return token, seen


def test_the_road_from_viewer_to_member(scope, session, main_server, member, viewer_link, monkeypatch):
    import app.services.outpostdesk as od

    token, seen = viewer_link
    main_server.auth_token_hash = hashlib.sha256(token.encode()).hexdigest()
    session.add(main_server)
    session.commit()
    monkeypatch.setattr(od, "role_state", scope.monkeypatch_role)

    directory = scope.pl.ask_main(DIRECTORY_PATH)
    assert [m["member_code"] for m in directory["members"]] == ["MAIN-01", "CAIRO-1"]
    assert seen[-1]["headers"] == {"x-branch-code": "VIEW-1", "x-branch-token": token}

    snapshot = scope.pl.ask_main(REPORT_PATH, {"member": "cairo-1", "report": "finance_live", "doctor_id": None})
    assert list(snapshot) == ["payments", "summary"]
    assert seen[-1]["query"] == {"member": "cairo-1", "report": "finance_live"}
    assert member.seen[-1]["path"] == "/api/v1/enterprise/finance/live-snapshot"
    assert len(member.seen[-1]["headers"]["x-hub-secret"]) == 43

    trend = scope.pl.ask_main(REPORT_PATH, {"member": "CAIRO-1", "report": "income_trend"})
    assert len(trend["days"]) == 7


def test_the_road_refuses_wrong_credentials(scope, session, main_server, member, viewer_link, monkeypatch):
    import app.services.outpostdesk as od

    token, _ = viewer_link
    monkeypatch.setattr(od, "role_state", scope.monkeypatch_role)

    def refused():
        with pytest.raises(scope.ot.LinkError) as caught:
            scope.pl.ask_main(REPORT_PATH, {"member": "CAIRO-1", "report": "income_today"})
        return caught.value.code, caught.value.status

    assert refused() == ("branch_token_invalid", 401)  # no token hash stored
    main_server.auth_token_hash = hashlib.sha256(b"another token").hexdigest()
    session.add(main_server)
    session.commit()
    assert refused() == ("branch_token_invalid", 401)
    main_server.auth_token_hash = hashlib.sha256(token.encode()).hexdigest()
    session.add(main_server)
    session.commit()
    scope.viewer_code = "CAIRO-1"
    assert refused() == ("branch_token_invalid", 401)
    scope.viewer_code = "VIEW-1"
    assert scope.pl.ask_main(REPORT_PATH, {"member": "CAIRO-1", "report": "income_today"})["count"] == 0

    hub = scope.sync.read_hub_connection()
    scope.sync.write_hub_connection({**hub, "hub_identity_secret": "not the main's secret"})
    assert refused() == ("hub_secret_invalid", 502)
    scope.sync.write_hub_connection({**hub, "hub_identity_secret": ""})
    assert refused() == ("hub_secret_invalid", 502)


@pytest.mark.parametrize("hub", [{"relay": None, "branch_token": "t"}, {"branch_token": "t"}, {}])
def test_ask_main_without_a_link(scope, relay, hub, monkeypatch):
    import app.services.outpostdesk as od

    scope.sync.write_hub_connection({**hub, "relay": hub.get("relay")})
    monkeypatch.setattr(od, "role_state", lambda: pytest.fail("role file read"))
    with pytest.raises(scope.ot.LinkError) as caught:
        scope.pl.ask_main("/x")
    assert (caught.value.code, caught.value.status, caught.value.budget) == ("hub_not_linked", 0, "")


def test_ask_main_with_an_empty_token_reads_no_role(scope, relay, monkeypatch):
    import app.services.outpostdesk as od

    relay_doc = {"host": relay.host, "branch": "main-01", "clinic": "clinic-main-0001", "pub": "P" * 43,
                 "kid": "a" * 20}
    scope.sync.write_hub_connection({"relay": relay_doc, "branch_token": ""})
    monkeypatch.setattr(od, "role_state", lambda: pytest.fail("role file read"))
    with pytest.raises(scope.ot.LinkError, match="^hub_not_linked$"):
        scope.pl.ask_main("/x")
    assert relay.requests == []


def test_ask_main_passes_link_errors_and_drops_the_budget(scope, relay, viewer_link, monkeypatch):
    import app.services.outpostdesk as od

    monkeypatch.setattr(od, "role_state", lambda: {"branch_code": "VIEW-1"})
    relay.script = lambda request: Reply(503, {"detail": "control_plane_clinic_offline", "budget": 3})
    with pytest.raises(scope.ot.LinkError) as caught:
        scope.pl.ask_main(DIRECTORY_PATH)
    assert (caught.value.code, caught.value.status, caught.value.budget) == ("peer_offline", 503, "3")
    assert relay.requests[-1].headers["x-qv-wait"] == "30"
