"""An outsider's other ways around the relay's bounds, on the Workers runtime
with a bare connector socket that holds what it is sent: one host written in
many spellings (or one IPv6 network's many addresses) is one client; command
types and listing fields the clinic does not serve never reach the connector,
and status lookups have their own seats; a listing asked before a booking is
not served after it; a replayed, revoked or unlisted upgrade proof takes no
seat, nor does one branch's flood push another's connector out. On the
connector: the commit deadline does not move with the wall clock, and a
connector replaced by another holding the same secret does not take the seat
back in a loop."""

import json
import random
import socket
import threading

import pytest
import websocket

from app.online_booking import connector as conn_mod
from app.online_booking.connector import BookingConnector, derive_branch_key

from .booking_runtime import MASTER, Page, Socket, proof_header
from .test_relay_bounds import in_thread, until


def attached(url):
    main = Socket(url)
    assert main.hello()["t"] == "welcome"
    return main


def frames_at(sock, wait=1.5):
    """The requests the relay handed the connector within `wait` seconds of quiet."""
    got = []
    sock.ws.settimeout(wait)
    try:
        while True:
            frame = sock.recv()
            if frame is None:
                break
            if frame.get("t") in ("command", "info"):
                got.append(frame)
    except websocket.WebSocketTimeoutException:
        pass
    return got


def spell_v6(groups, rnd):
    """One of the many texts of the IPv6 address `groups`: case, leading zeros, one zero run compressed."""
    words = [f"{g:0{rnd.choice((1, 4))}x}" if g or rnd.random() < 0.5 else "0" for g in groups]
    words = [w.upper() if rnd.random() < 0.3 else w for w in words]
    zeros = [i for i, g in enumerate(groups) if g == 0]
    if zeros and rnd.random() < 0.7:
        start = rnd.choice(zeros)
        end = start
        while end + 1 < 8 and groups[end + 1] == 0:
            end += 1
        return ":".join(words[:start]) + "::" + ":".join(words[end + 1:])
    return ":".join(words)


def test_one_host_in_any_spelling_and_one_ipv6_network_are_one_client(start_worker):
    url = start_worker(turnstile_disabled=True)
    main = attached(url)
    rnd = random.Random(82)
    net = [0x2001, 0xdb8, rnd.randrange(1 << 16), 0]
    v6 = [spell_v6(net + [rnd.choice((0, rnd.randrange(1 << 16))) for _ in range(4)], rnd) for _ in range(12)]
    groups = {
        "v4": ["203.0.113.5", "::ffff:203.0.113.5", "::FFFF:cb00:7105", "0:0:0:0:0:ffff:203.0.113.5", "203.0.113.005"],
        "v6": v6,
    }
    for name, spellings in groups.items():
        answers = [in_thread(lambda s=s, n=n: Page(url, client=s).command("booking.status", op_key=f"{name}{n}"))
                   for n, s in enumerate(spellings)]
        held = frames_at(main)
        assert len(held) == 4, (name, spellings)   # one share, whatever the spelling
        until(lambda: sum(len(a) for a in answers) == len(spellings) - 4, "the others answered")
        assert {a[0].status_code for a in answers if a} == {429}
        for f in held:
            main.send({"t": "reply", "id": f["id"], "reply": {"ok": True}})
    # another /64 and another IPv4 address are other clients
    others = [in_thread(lambda s=s: Page(url, client=s).command("booking.status", op_key="x"))
              for s in ("2001:db8:1:2::1", "2001:db8:1:3::1", "203.0.113.6")]
    assert len(frames_at(main)) == 3
    main.close()
    until(lambda: all(others), "answered offline")


BAD_COMMANDS = [
    {"type": "booking.nope", "payload": {}},
    {"type": "BOOKING.SLOTS", "payload": {}},
    {"type": None},
    {"payload": {"doctor_public_id": "doc10"}},
    {"type": "booking.slots", "payload": {"doctor_public_id": "doc10", "junk": 1}},
    {"type": "booking.slots", "payload": ["doc10"]},
    {"type": "booking.slots"},
]


def test_commands_the_clinic_does_not_serve_and_lookups_beyond_their_seats(start_worker):
    url = start_worker(turnstile_disabled=True, LOOKUP_SEATS=2)
    main = attached(url)
    page = Page(url, client="198.51.100.1")
    for command in BAD_COMMANDS:
        reply = page.http.post("/api/main/command", json=command)
        assert (reply.status_code, reply.json()["code"]) == (400, "invalid_input"), command
    assert frames_at(main, 0.5) == []
    # status and view requests have their own seats: beyond them "busy", and the bookings still get through
    lookups = [in_thread(lambda n=n: Page(url, client=f"198.51.{10 + n}.1").command(
        "booking.view" if n % 2 else "booking.status", op_key=f"k{n}", token="t")) for n in range(2)]
    assert len(frames_at(main)) == 2
    over = Page(url, client="198.51.100.20").command("booking.status", op_key="k9")
    assert (over.status_code, over.json()["code"]) == (429, "busy")
    write = in_thread(lambda: Page(url, client="198.51.100.21").command("booking.cancel", op_key="k", token="t"))
    [held] = frames_at(main)
    assert held["command"]["type"] == "booking.cancel"
    main.send({"t": "reply", "id": held["id"], "reply": {"ok": False, "code": "not_found"}})
    until(lambda: write, "the write answered")
    main.close()
    until(lambda: all(lookups), "answered offline")


def test_a_listing_asked_before_a_booking_is_not_served_after_it(start_worker):
    url = start_worker(turnstile_disabled=True)
    main = attached(url)
    listing = dict(doctor_public_id="doc10", date_from="2027-01-04", days=7)
    before = in_thread(lambda: Page(url, client="198.51.100.1").command("booking.slots", **listing))
    [asked] = frames_at(main)
    made = in_thread(lambda: Page(url, client="198.51.100.2").command("booking.create", doctor_public_id="doc10"))
    [create] = frames_at(main)
    main.send({"t": "reply", "id": create["id"], "reply": {"ok": True, "op": "create"}})
    until(lambda: made, "the create answered")
    main.send({"t": "reply", "id": asked["id"], "reply": {"ok": True, "slots": ["taken"]}})
    until(lambda: before, "the old listing answered")
    after = in_thread(lambda: Page(url, client="198.51.100.3").command("booking.slots", **listing))
    [again] = frames_at(main)   # asked again, not served from before the booking
    main.send({"t": "reply", "id": again["id"], "reply": {"ok": True, "slots": []}})
    until(lambda: after, "the new listing answered")
    assert after[0].json() == {"ok": True, "slots": []}
    # a listing differing only in its request id or branch field is the same listing
    same = Page(url, client="198.51.100.4").command("booking.slots", request_id="r2", branch_code="x", **listing)
    assert same.json() == {"ok": True, "slots": []} and frames_at(main, 0.5) == []
    main.close()


def refused_upgrade(url, header):
    with pytest.raises(websocket.WebSocketBadStatusException) as caught:
        Socket(url, header=header)
    assert caught.value.status_code == 401
    return (caught.value.resp_headers or {}).get("x-refused", "")


def test_replayed_revoked_or_unlisted_upgrade_proofs_take_no_seat(start_worker):
    url = start_worker(turnstile_disabled=True, HELLO_WAIT_MS=20000)
    main = attached(url)
    main.send({"t": "admin.directory", "branches": [{"code": "main"}, {"code": "north"}]})
    main.send({"t": "admin.branch_key_version", "branch": "north", "version": 2})
    north2 = derive_branch_key(MASTER, "north", 2)
    until(lambda: Socket(url, **dict(role="branch", branch="north", version=2, secret=north2)), "the directory")
    header = proof_header()
    Socket(url, header=header).close()
    assert refused_upgrade(url, header) == "bad_proof"   # its nonce is spent
    assert refused_upgrade(url, proof_header(role="branch", branch="north", version=1,
                                             secret=derive_branch_key(MASTER, "north", 1))) == "revoked"
    assert refused_upgrade(url, proof_header(role="branch", branch="gone", version=1,
                                             secret=derive_branch_key(MASTER, "gone", 1))) == "unknown_branch"
    # a branch's many fresh proofs never push out the main connector's waiting seat
    waiting = Socket(url)
    flood = [Socket(url, role="branch", branch="north", version=2, secret=north2) for _ in range(40)]
    assert waiting.hello()["t"] == "welcome"
    for s in flood + [waiting, main]:
        s.close()


def test_a_revoked_connector_learns_why(start_worker, clinic_server, desk, monkeypatch):
    url = start_worker(turnstile_disabled=True)
    main = attached(url)
    main.send({"t": "admin.directory", "branches": [{"code": "main"}, {"code": "north"}]})
    main.send({"t": "admin.branch_key_version", "branch": "north", "version": 2})
    until(lambda: refused_upgrade(url, proof_header(role="branch", branch="north", version=1,
                                                    secret=derive_branch_key(MASTER, "north", 1))) == "revoked",
          "the new key version")
    creds = conn_mod.Credentials("h", "branch", "north", 1, derive_branch_key(MASTER, "north", 1))
    monkeypatch.setattr(conn_mod.Credentials, "load", classmethod(lambda cls, session: creds))
    connector = BookingConnector(clinic_server, base_url=url)
    try:
        assert connector.serve_once() is False and connector.refused_code == "revoked"
    finally:
        connector.pool.shutdown()
    main.close()


class Clocks:
    """The connector's clocks: a wall clock that can be stepped and a monotonic one."""

    def __init__(self):
        self.wall, self.mono = 1_800_000_000.0, 5000.0

    def time(self):
        return self.wall

    def monotonic(self):
        return self.mono


# (deadline_at after receipt in s or a fixed value, wall step, monotonic time passed, commit allowed)
DEADLINE_CASES = [
    (1.6, 0, 1.0, True),
    (1.6, 0, 2.0, False),
    (1.6, -10, 3.0, False),     # the host's clock stepped back
    (1.6, +30, 1.0, True),      # stepped forward
    (10 ** 15, 0, 2.0, False),  # beyond the frame's own budget
    (-5, 0, 0.1, False),
    (None, 0, 1.0, True),       # no deadline_at: the budget from receipt
    (None, 0, 2.0, False),
]


@pytest.mark.parametrize("deadline,step,passed,allowed", DEADLINE_CASES)
def test_the_commit_deadline_does_not_move_with_the_wall_clock(monkeypatch, deadline, step, passed, allowed):
    clocks = Clocks()
    monkeypatch.setattr(conn_mod, "time", clocks)
    connector = BookingConnector(lambda: None)
    connector._clock.append(0.0)
    guards = []
    connector._answer = lambda frame, start_by, guard, slots: guards.append(guard)
    connector.pool.submit = lambda run: run()
    frame = {"t": "command", "deadline_ms": 1000, "id": "x"}
    if deadline is not None:
        frame["deadline_at"] = deadline * 1000 if abs(deadline) > 10 ** 9 else round((clocks.wall + deadline) * 1000)
    connector._enqueue(frame)
    clocks.wall += step + passed
    clocks.mono += passed
    try:
        guards[0](None)
        outcome = True
    except Exception as exc:
        assert getattr(exc, "code", None) == "busy" or "busy" in str(exc)
        outcome = False
    assert outcome is allowed
    connector.pool.shutdown()


def test_a_connector_replaced_by_another_of_its_database_does_not_take_the_seat_back(start_worker, clinic_server,
                                                                                        desk):
    url = start_worker(turnstile_disabled=True)
    welcomes, looks = [], []
    frame, line_held = BookingConnector._frame, BookingConnector._line_held

    def counted(self, creds, text):
        if json.loads(text).get("t") == "welcome":
            welcomes.append(self)
        return frame(self, creds, text)

    def looked(self):
        looks.append(self)
        return line_held(self)

    BookingConnector._frame, BookingConnector._line_held = counted, looked
    pair = []
    try:
        pair = [BookingConnector(clinic_server, base_url=url, heartbeat_s=0.5, silence_s=30,
                                 reconnect_s=(0.2, 60)).start() for _ in range(2)]
        # the two share one database: the replaced one hands over and stands by, looking at the row
        # every quarter second while the other's line is heard; a dozen looks are many of its 0.2 s
        # re-dial pauses, and one that dials again instead shows as a third welcome
        handed = until(lambda: next((c for c in pair if c._handed_over), None), "one handed over")
        until(lambda: looks.count(handed) >= 12 or len(welcomes) > 2, "the stand-by's looks at the row")
        assert len(welcomes) == 2 and handed._handed_over
    finally:
        BookingConnector._frame, BookingConnector._line_held = frame, line_held
        for c in pair:
            c.stop()


def test_a_body_ending_before_its_length_is_refused(start_worker):
    url = start_worker(turnstile_disabled=True)
    host, port = url.replace("http://", "").split(":")
    with socket.create_connection((host, int(port)), timeout=20) as c:
        c.sendall(b"POST /api/main/command HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"type\"")
        c.shutdown(socket.SHUT_WR)
        assert c.recv(4096).split(b"\r\n")[0] == b"HTTP/1.1 400 Bad Request"
