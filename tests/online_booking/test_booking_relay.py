"""The booking page's relay on the Workers runtime: connectors prove the
master secret or a branch key, the page's commands reach the clinic's
connector and its replies come back, and the worker's own refusals."""

import hashlib
import hmac
import json
import time
from datetime import timedelta

from sqlmodel import select

from app.models import Appointment
from app.online_booking.connector import BookingConnector, derive_branch_key

from .booking_runtime import GOOD_TOKEN, MASTER, TURNSTILE_SECRET, Page

HEADERS = {"x-content-type-options": "nosniff", "x-frame-options": "DENY", "referrer-policy": "no-referrer"}
OFFLINE = "صفحة الحجز مش متصلة بالعيادة دلوقتي، حاول بعد شوية أو اتصل بالعيادة."


def secured(response):
    return all(response.headers.get(k) == v for k, v in HEADERS.items()) and \
        "default-src 'self'" in response.headers.get("content-security-policy", "")


def directory(main, *branches, versions=()):
    """The main connector delivers the directory and key versions, as admin_messages writes them."""
    from app.online_booking.outposttags import _directory_message

    main.send(_directory_message([{"code": "main", "name": "الرئيسي"}] + [{"code": b, "name": b} for b in branches]))
    for branch, version in versions:
        main.send(json.dumps({"t": "admin.branch_key_version", "branch": branch, "version": version},
                             separators=(",", ":")))
    main.send({"t": "ping"})
    assert main.recv()["t"] == "pong"    # the relay has taken the messages before it answers


def test_connector_proofs(start_worker, sockets):
    url = start_worker()
    first = sockets(url)
    assert set(first.challenge) == {"t", "nonce", "worker_version"} and len(first.challenge["nonce"]) == 64
    assert sockets(url).challenge["nonce"] != first.challenge["nonce"]

    # a wrong proof is refused and the socket closed
    refused = sockets(url)
    assert refused.hello(secret="not-the-secret") == {"t": "refused", "code": "bad_proof"}
    assert refused.closed() == ([], 4401)
    assert sockets(url).hello(branch="elsewhere") == {"t": "refused", "code": "bad_proof"}
    garbled = sockets(url)
    garbled.send("not json")
    assert garbled.recv() == {"t": "refused", "code": "bad_hello"}

    main = sockets(url)
    welcome = main.hello()
    assert abs(welcome.pop("now") / 1000 - time.time()) < 60
    assert welcome == {"t": "welcome", "branch": "main", "worker_version": "1.0.0"}
    stranger = sockets(url)
    assert stranger.hello(role="branch", branch="north", secret=derive_branch_key(MASTER, "north", 1)) == {
        "t": "refused", "code": "unknown_branch"}

    directory(main, "north", "south", versions=[("south", 3)])
    north = sockets(url)
    assert north.hello(role="branch", branch="north", secret=derive_branch_key(MASTER, "north", 1))["t"] == "welcome"
    # a key of the master secret's own, or of another branch, proves nothing
    assert sockets(url).hello(role="branch", branch="north", secret=MASTER)["code"] == "bad_proof"
    assert sockets(url).hello(role="branch", branch="north",
                              secret=derive_branch_key(MASTER, "south", 1))["code"] == "bad_proof"
    # south is at version 3: the older keys are revoked
    old = sockets(url)
    assert old.hello(role="branch", branch="south", version=2, secret=derive_branch_key(MASTER, "south", 2)) == {
        "t": "refused", "code": "revoked"}
    assert old.closed() == ([], 4401)
    assert sockets(url).hello(role="branch", branch="south", version=3,
                              secret=derive_branch_key(MASTER, "south", 3))["t"] == "welcome"

    # a new key version announced while north is attached closes north's socket
    directory(main, "north", "south", versions=[("south", 3), ("north", 2)])
    assert north.closed() == ([{"t": "refused", "code": "revoked"}], 4401)
    # a branch connector cannot rewrite the directory
    south = sockets(url)
    assert south.hello(role="branch", branch="south", version=3, secret=derive_branch_key(MASTER, "south", 3))["t"] == "welcome"
    south.send({"t": "admin.directory", "branches": [{"code": "main", "name": ""}]})
    south.send({"t": "ping"})
    assert south.recv()["t"] == "pong"
    page = Page(url)
    assert page.command("booking.slots", branch="north").status_code == 503   # still listed, nobody attached


def test_page_refusals_and_headers(start_worker, sockets, siteverify):
    url = start_worker()
    page = Page(url)
    offline = page.command("booking.slots")
    assert (offline.status_code, offline.json()) == (503, {"ok": False, "code": "connector_offline", "message": OFFLINE})
    cases = [
        (page.http.post("/api/main/command", content=b"{" + b" " * 17000 + b"}"), 413, "too_large"),
        (page.http.post("/api/main/command", content=b"{not json"), 400, "invalid_input"),
        (page.http.post("/api/main/command", content=b"\xff\xfe"), 400, "invalid_input"),
        (page.http.post("/api/main/command", json=[{"type": "booking.slots"}]), 400, "invalid_input"),
        (page.http.post("/api/main/command", json="text"), 400, "invalid_input"),
        (page.command("booking.slots", branch="north"), 404, "unknown_branch"),
        (page.http.get("/api/main/command"), 405, "method_not_allowed"),
        (page.http.post("/api/main/other", json={}), 404, "not_found"),
        (page.command("booking.create", full_name="x"), 403, "challenge_failed"),               # no token
        (page.command("booking.cancel", challenge="bad-token"), 403, "challenge_failed"),
        (page.command("booking.create", challenge=GOOD_TOKEN), 503, "connector_offline"),           # passed, nobody there
    ]
    for response, status, code in cases:
        assert (response.status_code, response.json()["code"]) == (status, code), response.text
        assert response.json()["message"] and secured(response)
    # the token went to siteverify with the secret, and only for the two requests that carried one
    assert [f["response"] for f in siteverify.forms] == ["bad-token", GOOD_TOKEN]
    assert all(f["secret"] == TURNSTILE_SECRET and "remoteip" not in f for f in siteverify.forms)
    for path in ["/", "/b/north", "/m", "/assets/app.js", "/nope", "/api/main/info"]:
        assert secured(page.http.get(path)), path
    page.close()


def test_challenge_is_skipped_only_when_disabled(start_worker, sockets, siteverify):
    url = start_worker(turnstile_disabled=True)
    page = Page(url)
    assert page.command("booking.create").json()["code"] == "connector_offline"
    assert siteverify.forms == []


def test_relay_time_limit_and_lost_connector(start_worker, sockets):
    url = start_worker()
    main = sockets(url)
    assert main.hello()["t"] == "welcome"
    page = Page(url)
    began = time.monotonic()
    silent = page.http.post("/api/main/command", json={"type": "booking.slots", "payload": {}},
                            headers={"cf-connecting-ip": "203.0.113.9"})
    assert (silent.status_code, silent.json()["code"]) == (504, "connector_timeout")
    assert time.monotonic() - began >= 9
    relayed = main.recv()
    assert relayed["t"] == "command" and relayed["command"] == {"type": "booking.slots", "payload": {}}
    # the client's address reaches the connector only as its digest
    assert relayed["client"] == hmac.new(b"ip-hash-key", b"203.0.113.9", hashlib.sha256).hexdigest()
    # a reply to a command no longer waited for is dropped; the next one is answered
    main.send({"t": "reply", "id": relayed["id"], "reply": {"ok": True}})
    main.send({"t": "ping"})
    assert main.recv()["t"] == "pong"


def test_commands_relayed_both_ways(start_worker, clinic_server, desk):
    from app.online_booking import pagewright
    from app.online_booking.models import OnlineBookingConnection

    url = start_worker()
    connector = BookingConnector(clinic_server, base_url=url, heartbeat_s=0.2).start()
    try:
        assert connector.welcomed.wait(30)
        page = Page(url)
        info = page.http.get("/api/main/info").json()
        assert info["ok"], info
        assert [d["public_id"] for d in info["doctors"]] == ["doc10", "doc20"]
        assert info["branch"] == "main"
        day = (desk.sd._now_local_naive() + timedelta(days=2)).date().isoformat()
        slots = page.command("booking.slots", doctor_public_id="doc10", date_from=day, days=1).json()
        assert slots["ok"] and slots["result"]["days"][0]["times"][0] == {"start": "09:00", "end": "09:30"}
        created = page.command("booking.create", challenge=GOOD_TOKEN, op_key=desk.key(), doctor_public_id="doc10",
                               start=day + "T09:00", full_name="Ahmed Ali Hassan", phone="01012345678")
        reply = created.json()
        assert created.status_code == 200 and reply["ok"] and reply["op"] == "create" and reply["manage_token"]
        desk.session.expire_all()
        booked = desk.session.exec(select(Appointment)).one()
        assert booked.doctor_user_id == 10 and booked.start_at.isoformat().startswith(day + "T09:00")
        # the refusals of handle_command come back as its replies
        again = page.command("booking.create", challenge=GOOD_TOKEN, op_key=desk.key(), doctor_public_id="doc10",
                             start=day + "T09:00", full_name="Omar Sayed Nabil", phone="01112345678").json()
        assert (again["ok"], again["code"]) == (False, "slot_taken")
        bad = page.command("booking.view", token="nope").json()
        assert bad["ok"] is False and bad["message"]
        cancelled = page.command("booking.cancel", challenge=GOOD_TOKEN, op_key=desk.key(), token=reply["manage_token"])
        assert cancelled.json()["ok"] and cancelled.json()["op"] == "cancel"

        # the heartbeat is on the connection row, and the connection test says connected
        desk.session.expire_all()
        row = desk.session.get(OnlineBookingConnection, 1)
        assert (row.state, row.worker_version, row.last_error_code) == ("connected", "1.0.0", "")
        seen = row.last_seen_at
        deadline = time.monotonic() + 120   # a bound for a hang: the connector beats every 0.2 s
        while row.last_seen_at == seen and time.monotonic() < deadline:
            time.sleep(0.05)
            desk.session.expire_all()
            row = desk.session.get(OnlineBookingConnection, 1)
        assert row.last_seen_at > seen
        tested = pagewright.test_connection(desk.session)
        assert tested["checks"] == {"configured": True, "connected": True, "heartbeat": True, "worker_current": True,
                                    "doctors_visible": True, "slots_query": True} and tested["ok"]
    finally:
        connector.stop()


def test_connector_with_a_wrong_secret_is_refused(start_worker, clinic_server, desk):
    from app.online_booking import crypto
    from app.online_booking.models import OnlineBookingConnection

    row = desk.session.get(OnlineBookingConnection, 1)
    row.encrypted_secret = crypto.seal("ms:another-secret")
    desk.session.commit()
    url = start_worker()
    connector = BookingConnector(clinic_server, base_url=url, reconnect_s=(30.0, 30.0))
    assert connector.serve_once() is False and connector.refused_code == "bad_proof"
    desk.session.expire_all()
    row = desk.session.get(OnlineBookingConnection, 1)
    assert (row.state, row.last_error_code, row.last_seen_at) == ("error", "connector_refused", None)


def test_branch_server_joins_with_its_issued_code(start_worker, clinic_server, desk, monkeypatch):
    """Main issues a code, its connector delivers the directory; the branch server applies the code and
    its connector proves the key, so the page's commands for the branch reach the branch server."""
    from app.online_booking import crypto, outposttags
    from app.online_booking.models import OnlineBookingConnection

    monkeypatch.setenv("QUORVEL_PROVISIONING_ROLE", "main")
    monkeypatch.setenv("QUORVEL_BRANCH_CODE", "main")
    monkeypatch.setenv("QUORVEL_DIRECTORY_BRANCHES", json.dumps([{"code": "north", "name": "فرع الشمال"}]))
    code = outposttags.issue_code(desk.session, "north", None, revoke=False)["code"]
    assert outposttags.decode_code(code)["branch_key"] == derive_branch_key(MASTER, "north", 1)
    url = start_worker()
    main = BookingConnector(clinic_server, base_url=url).start()
    try:
        assert main.welcomed.wait(30)
        deadline = time.monotonic() + 120   # a bound for a hang: sent at the welcome
        while main._sent_admin is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert json.loads(main._sent_admin[0])["branches"][1] == {"code": "north", "name": "فرع الشمال"}
    finally:
        main.stop()

    desk.session.delete(desk.session.get(OnlineBookingConnection, 1))
    desk.session.commit()
    monkeypatch.setenv("QUORVEL_PROVISIONING_ROLE", "branch")
    monkeypatch.setenv("QUORVEL_BRANCH_CODE", "north")
    outposttags.apply_code(desk.session, code, None)
    assert crypto.unseal(desk.session.get(OnlineBookingConnection, 1).encrypted_secret).startswith("bk:")
    branch = BookingConnector(clinic_server, base_url=url).start()
    try:
        assert branch.welcomed.wait(30)
        page = Page(url)
        assert page.command("booking.slots", branch="north", doctor_public_id="doc10").json()["ok"] is True
        assert page.command("booking.slots", doctor_public_id="doc10").status_code == 503    # main is gone
        assert page.http.get("/api/north/info").json()["branch_name"] == "فرع الشمال"
    finally:
        branch.stop()
