"""One outsider against the booking page, on the Workers runtime with the
clinic's real connector: a flood of listings from one client leaves the
other patients served, a flood of unproved upgrades leaves the connector's
join and the page working over a slow line, unread sockets and slow bodies
end within their bounds, and no create is made that its patient was not told
of: not after its line dropped, not past its deadline under latency.

Every wait is a generous poll for the awaited state; counts are small and
everything runs on 127.0.0.1."""

import json
import queue
import random
import socket
import subprocess
import threading
import time
import uuid
from datetime import timedelta

import httpx
from sqlmodel import select

from app.models import Appointment
from app.online_booking.connector import BookingConnector

from .booking_runtime import WAIT_BOUND_S, Page
from .test_relay_bounds import PATIENCE_S, Gate, day_after, in_thread, until

FLOOD = 80
SLOW_LINE = "الاتصال بطيء والطلب ماوصلش كامل، حاول مرة تانية."
UPGRADE = (b"GET /connect HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def port_of(url):
    return int(url.rsplit(":", 1)[1])


def established(port):
    """Open TCP connections whose server side is `port` on this host."""
    count = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(name).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                count += 1
    return count


def runtime_group(config):
    """The process group of the runtime started with `config` (its runner's pid)."""
    from pathlib import Path

    for proc in Path("/proc").iterdir():
        try:
            if proc.name.isdigit() and str(config).encode() in (proc / "cmdline").read_bytes():
                return int(proc.name)
        except OSError:
            continue
    raise AssertionError("no runtime for " + str(config))


def runtime_mb(group):
    """Resident memory of the runtime's process group (node and workerd), MB."""
    out = subprocess.run(["ps", "-o", "rss=", "-g", str(group)], capture_output=True, text=True).stdout.split()
    return sum(int(x) for x in out) / 1024


class SlowLine:
    """A TCP proxy to the worker adding `latency_s` each way."""

    def __init__(self, target_port, latency_s):
        self.target, self.latency = ("127.0.0.1", target_port), latency_s
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(self.target)
            self.held += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                due = queue.Queue()
                threading.Thread(target=self._read, args=(a, due), daemon=True).start()
                threading.Thread(target=self._write, args=(b, due), daemon=True).start()

    def _read(self, source, due):
        try:
            while True:
                data = source.recv(65536)
                due.put((time.monotonic() + self.latency, data))
                if not data:
                    return
        except OSError:
            due.put((0, b""))

    def _write(self, sink, due):
        while True:
            at, data = due.get()
            time.sleep(max(0.0, at - time.monotonic()))
            try:
                if not data:
                    sink.shutdown(socket.SHUT_WR)
                    return
                sink.sendall(data)
            except OSError:
                return

    def close(self):
        self.listener.close()
        for s in self.held:
            try:
                s.close()
            except OSError:
                pass


class DeadEnds(SlowLine):
    """A TCP proxy whose connections `silence()` makes silent for good (open, nothing forwarded either
    way, as behind a NAT that forgot them); the connections made afterwards are forwarded."""

    def __init__(self, target_port):
        self.dead = set()
        super().__init__(target_port, 0.0)

    def _write(self, sink, due):
        while True:
            at, data = due.get()
            if sink in self.dead:
                continue
            try:
                if not data:
                    sink.shutdown(socket.SHUT_WR)
                    return
                sink.sendall(data)
            except OSError:
                return

    def silence(self):
        self.dead.update(self.held)


def patient_name(n):
    """A three-part name whose middle part spells n in letters (names carry no digits)."""
    return "Patient " + "".join(chr(ord("a") + int(d)) for d in f"{n:04d}").capitalize() + " Number"


def create(page, desk, day, slot, n, key=None):
    key = key or desk.key()
    start = f"{day}T{9 + slot // 2:02d}:{30 * (slot % 2):02d}"
    reply = page.command("booking.create", op_key=key, doctor_public_id="doc10", start=start,
                         full_name=patient_name(n), phone=f"0101{n:07d}")
    return key, reply


def booked(desk):
    desk.session.expire_all()
    return desk.session.exec(select(Appointment)).all()


def stored_creates(session):
    """The op keys of the creates stored at the clinic of `session`."""
    from app.online_booking.models import OnlineBookingOp

    session.expire_all()
    return {op.op_key for op in session.exec(select(OnlineBookingOp)).all() if op.op_type == "create"}


def answered(send):
    """`send()`'s answer, or None when none came (the connection lost, or the client's own wait ran out)."""
    try:
        return send()
    except httpx.TransportError:
        return None


def lost(reply):
    """Whether an answer leaves the page not knowing what became of its command: none came, the relay's wait
    for the clinic ran out (504), or the connector's line ended while the command waited (503)."""
    return reply is None or reply.status_code in (503, 504)


def busy(reply):
    """Whether an answer is "busy": the relay's seats or shares (429), or the clinic's queue or deadline."""
    return reply.status_code == 429 or reply.json().get("code") == "busy"


def settled_status(page, key):
    """The answer of the status of the create of `key` once it tells whether the booking was made (ok, or
    "unknown_op"): asked again, as the page does, while that answer is lost or busy as well."""
    def asked():
        reply = answered(lambda: page.command("booking.status", op_key=key))
        return None if lost(reply) or busy(reply) else reply

    return until(asked, f"the status of the create {key} settled")


def book(page, send, again_on_busy=False):
    """A patient's booking, made as the page has it made: `send(key)` sends one create of `key` and returns
    its answer. On a loaded machine a create can run past the relay's wait: a create whose answer was lost
    is settled by its status, and one found not made (and, with `again_on_busy`, one answered busy) is sent
    again as a new create, until a try is made or refused otherwise. Returns the tries, each (key, told):
    `told` the reply that settled it (its answer, or its status's)."""
    tries = []

    def one():
        key = str(uuid.uuid4())
        reply = answered(lambda: send(key))
        told = settled_status(page, key) if lost(reply) else reply
        tries.append((key, told))
        doc = told.json()
        return doc.get("ok") is True or not (doc.get("code") == "unknown_op" or again_on_busy and busy(told))

    until(one, "a try of the patient's booking settled")
    return tries


def told_made(tries):
    """The keys of the tries whose patient was told the booking was made."""
    return {key for key, told in tries if told.status_code == 200 and told.json().get("ok") is True}


# The outsider's flood runs in a process of its own (as from a machine of its own), so that its threads
# do not take the connector's share of this interpreter. It says "under way" once it has been answered
# UNDER_WAY times, and runs until its stdin closes; then it prints its answers by status.
UNDER_WAY = 200
FLOOD_SCRIPT = r"""
import http.client, json, sys, threading
port, threads, first_day, under_way = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
import datetime
day0 = datetime.date.fromisoformat(first_day)
counts, lock, stop = {}, threading.Lock(), threading.Event()
def flood(i):
    conn, n = None, 0
    while not stop.is_set():
        n += 1
        body = json.dumps({"type": "booking.slots", "payload": {"doctor_public_id": "doc10", "days": 1,
                           "date_from": (day0 + datetime.timedelta(days=n % 40)).isoformat()},
                           "request_id": f"{i}-{n}"})
        try:
            conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=300)
            conn.request("POST", "/api/main/command", body, {"content-type": "application/json",
                                                            "cf-connecting-ip": "203.0.113.7"})
            status = conn.getresponse()
            status.read()
            status = status.status
        except Exception:
            conn, status = None, 0
        with lock:
            counts[status] = counts.get(status, 0) + 1
            if sum(counts.values()) == under_way:
                print("under way", flush=True)
floods = [threading.Thread(target=flood, args=(i,)) for i in range(threads)]
for t in floods:
    t.start()
sys.stdin.read()
stop.set()
for t in floods:
    t.join()
print(json.dumps(counts), flush=True)
"""


class AtTheConnector:
    """Counts, by the relay's client digest, the requests at the connector at once (from their
    arrival to their reply, a "busy" one included), and the most of each client seen at once."""

    def __init__(self, connector):
        self.lock, self.client_of, self.now, self.most = threading.Lock(), {}, {}, {}
        enqueue, send = connector._enqueue, connector.send

        def arrived(frame):
            client = frame.get("client") if isinstance(frame, dict) else None
            if isinstance(client, str) and client:
                with self.lock:
                    self.client_of[frame.get("id")] = client
                    self.now[client] = self.now.get(client, 0) + 1
                    self.most[client] = max(self.most.get(client, 0), self.now[client])
            return enqueue(frame)

        def replied(frame):
            if isinstance(frame, dict) and frame.get("t") == "reply":
                with self.lock:
                    client = self.client_of.pop(frame.get("id"), None)
                    if client is not None:
                        self.now[client] -= 1
            return send(frame)

        connector._enqueue, connector.send = arrived, replied


def test_listing_flood_from_one_client_leaves_the_other_patients_served(start_worker, clinic_server, desk):
    import sys

    # a relay wait far beyond a busy machine's, so that a patient is refused only by the shares, never by
    # the machine's speed
    url = start_worker(turnstile_disabled=True, RELAY_TIMEOUT_MS=WAIT_BOUND_S * 1000)
    connector = BookingConnector(clinic_server, base_url=url, heartbeat_s=0.5, silence_s=30)
    seen = AtTheConnector(connector)
    connector.start()
    flood = None
    try:
        assert connector.welcomed.wait(PATIENCE_S)
        flood = subprocess.Popen([sys.executable, "-c", FLOOD_SCRIPT, str(port_of(url)), str(FLOOD),
                                  day_after(desk, 1), str(UNDER_WAY)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert flood.stdout.readline() == "under way\n"
        day = day_after(desk, 2)
        patients = [in_thread(lambda n=n: (
            Page(url, client=f"198.51.100.{n}").command("booking.slots", doctor_public_id="doc10", date_from=day,
                                                        days=1),
            create(Page(url, client=f"198.51.100.{n}"), desk, day, n, n)[1])) for n in range(12)]
        until(lambda: all(patients), "the patients' answers", patience=2 * WAIT_BOUND_S)
        flood.stdin.close()
        counts = json.loads(flood.stdout.readline())
        flood.wait(PATIENCE_S)
        served = [(p[0][0].status_code, p[0][1].status_code, p[0][1].json().get("ok")) for p in patients]
        assert served == [(200, 200, True)] * 12, [(p[0][0].status_code, p[0][1].text[:80]) for p in patients]
        # the flood was answered from the relay's cache or refused at once beyond its share: it never had
        # more than its share at the connector, nor an answer other than a listing or "busy"
        assert sum(counts.values()) >= UNDER_WAY and set(counts) <= {"200", "429"}, counts
        assert len(booked(desk)) == 12
        assert len(seen.most) == 12 + 1 and max(seen.most.values()) <= 4, seen.most
    finally:
        if flood is not None and flood.poll() is None:
            flood.kill()
            flood.wait()
        connector.stop()


def test_upgrade_flood_keeps_neither_the_connector_out_nor_the_page_down(start_worker, clinic_server, desk):
    url = start_worker()
    line = SlowLine(port_of(url), 0.15)
    stop = threading.Event()
    refused = []

    def flood():
        while not stop.is_set():
            s = socket.create_connection(("127.0.0.1", port_of(url)))
            s.sendall(UPGRADE)
            head = s.recv(64)
            refused.append(head.split(b" ")[1] if head else b"")
            s.close()

    floods = [threading.Thread(target=flood, daemon=True) for _ in range(8)]
    for t in floods:
        t.start()
    connector = None
    try:
        until(lambda: len(refused) >= 100, "the flood under way")
        connector = BookingConnector(clinic_server, base_url=f"http://127.0.0.1:{line.port}", heartbeat_s=0.5,
                                     silence_s=30).start()
        assert connector.welcomed.wait(PATIENCE_S)
        page = Page(url)
        day = day_after(desk)
        for _ in range(5):
            assert page.command("booking.slots", doctor_public_id="doc10", date_from=day, days=1).status_code == 200
        assert connector.welcomed.is_set() and set(refused) == {b"401"}
    finally:
        stop.set()
        if connector is not None:
            connector.stop()
        line.close()


def test_unread_sockets_and_slow_bodies_end_within_their_bounds(start_worker, clinic_server, desk, tmp_path):
    url = start_worker(BODY_WAIT_MS=1000)
    port = port_of(url)
    group = runtime_group(tmp_path / "worker0" / "worker.json")
    connector = BookingConnector(clinic_server, base_url=url, heartbeat_s=0.5, silence_s=30).start()
    try:
        assert connector.welcomed.wait(PATIENCE_S)
        before, memory = established(port), runtime_mb(group)
        rounds = []
        for _ in range(2):
            held = []
            for _ in range(300):   # upgrades that never read their answer
                s = socket.create_connection(("127.0.0.1", port))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
                s.sendall(UPGRADE)
                held.append(s)
            for _ in range(300):   # bodies that never end
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(b"POST /api/main/command HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
                          b"Content-Length: 100\r\n\r\n{")
                held.append(s)
            until(lambda: established(port) <= before, "the held connections end", patience=30)
            # a slow body is told so, and its connection is closed
            answer, last = b"", held[-1]
            last.settimeout(5)
            while data := last.recv(4096):
                answer += data
            assert answer.startswith(b"HTTP/1.1 408") and b'"request_timeout"' in answer
            # in words: the line was too slow, try again (not the words for invalid input)
            told = json.loads(answer.split(b"\r\n\r\n", 1)[1].decode("utf-8").split("\n")[-1] or "{}")
            assert told["message"] == SLOW_LINE
            for s in held:
                s.close()
            rounds.append(runtime_mb(group) - memory)
        # what the first round took is not kept growing by the second (the held ones are gone)
        assert rounds[1] - rounds[0] < 40, rounds
        page = Page(url)
        assert page.command("booking.slots", doctor_public_id="doc10", date_from=day_after(desk), days=1
                            ).status_code == 200
    finally:
        connector.stop()


def test_queued_create_of_a_dropped_line_is_never_made(start_worker, clinic_server, desk):
    url = start_worker(turnstile_disabled=True)
    connector = BookingConnector(clinic_server, base_url=url, heartbeat_s=0.5, silence_s=30, workers=1,
                                 reconnect_s=(0.2, 0.5))
    gate = Gate(connector)
    connector.start()
    day = day_after(desk)
    try:
        assert connector.welcomed.wait(PATIENCE_S)
        held = in_thread(lambda: Page(url, client="192.0.2.1").command(
            "booking.slots", doctor_public_id="doc10", date_from=day, days=1))
        gate.wait_held()
        made = in_thread(lambda: create(Page(url, client="192.0.2.2"), desk, day, 0, 1))
        until(lambda: connector._write_slots._value == 1 + 16 - 1, "the create queued behind the held listing")
        connector._ws.close()
        until(lambda: made, "the create's answer")
        assert (made[0][1].status_code, made[0][1].json()["code"]) == (503, "connector_offline")
        gate.open()
        until(lambda: held, "the held answer")
        until(lambda: connector._slots._value == 1 + 64, "the queue drains")
        assert booked(desk) == []
        # the patient's status call finds nothing under the key
        until(lambda: connector.welcomed.is_set(), "the connector back")
        status = Page(url).command("booking.status", op_key=made[0][0]).json()
        assert status["ok"] is False and status["code"] == "unknown_op", status
    finally:
        gate.open()
        connector.stop()


NEAR_DEADLINE_WAIT_S = 6.0


def test_creates_near_their_deadline_are_made_only_when_answered_ok(start_worker, clinic_server, desk):
    """30 creates over a line of 150 ms each way, each held 0.6 to 5.4 s before its work (a slow database)
    under a relay wait of 6 s (room for a loaded machine's own time over a create): each booking made was answered "ok", or its answer was lost (a time-out,
    on a loaded machine the reply of a create committed just before its deadline) and the page's
    status call finds it; each other was not made and its status call finds nothing."""
    url = start_worker(turnstile_disabled=True, RELAY_TIMEOUT_MS=int(NEAR_DEADLINE_WAIT_S * 1000))
    line = SlowLine(port_of(url), 0.15)
    connector = BookingConnector(clinic_server, base_url=f"http://127.0.0.1:{line.port}", heartbeat_s=0.3,
                                 silence_s=30, workers=8)
    original, rng = connector.command, random.Random(82)
    # two held past the relay's wait: never made, however the machine is loaded
    holds = [1.25 * NEAR_DEADLINE_WAIT_S] * 2 + [NEAR_DEADLINE_WAIT_S * rng.uniform(0.1, 0.9) for _ in range(28)]
    by_name = {}

    def slow(command, *guard):
        payload = (command or {}).get("payload") or {}
        if command.get("type") == "booking.create":
            time.sleep(by_name[payload.get("full_name")])
        return original(command, *guard)

    connector.command = slow
    connector.start()
    day = day_after(desk)
    try:
        assert connector.welcomed.wait(PATIENCE_S)
        until(lambda: len(connector._clock) >= 3, "the relay's clock sampled")
        for n in range(30):
            by_name[patient_name(n)] = holds[n]
        # one create with no hold is answered ok (on a loaded machine, asked again until one is): every try
        # is held to the same rule as the others below
        tries = []

        def one_answered_ok():
            n = 100 + len(tries)
            by_name[patient_name(n)] = 0.0
            tries.append((create(Page(url, client="198.51.200.1"), desk, day_after(desk, 4 + len(tries) // 16),
                                 len(tries) % 16, n),))
            return tries[-1][0][1].status_code == 200 and tries[-1][0][1].json().get("ok") is True

        until(one_answered_ok, "a create answered ok")
        # each patient on a network of its own: the shares of one /24 do not turn creates away here
        answers = [in_thread(lambda n=n: create(Page(url, client=f"198.51.{n}.1"), desk, day_after(desk, 2 + n // 16),
                                                n % 16, n)) for n in range(30)]
        until(lambda: all(answers), "every create's answer")
        answers += tries
        until(lambda: connector._slots._value == 8 + 64, "the connector done")
        from app.online_booking.models import OnlineBooking, OnlineBookingOp

        desk.session.expire_all()
        made = {op.op_key for op in desk.session.exec(select(OnlineBookingOp)).all() if op.op_type == "create"}
        ok = {a[0][0] for a in answers if a[0][1].status_code == 200 and a[0][1].json().get("ok") is True}
        lost = {a[0][0] for a in answers if a[0][1].status_code in (503, 504)}
        # a booking not answered "ok" is one whose answer the page knows it lost
        assert ok <= made and made - ok <= lost, [a[0][1].text[:60] for a in answers]
        assert len(desk.session.exec(select(OnlineBooking)).all()) == len(made) == len(booked(desk))
        # both outcomes occurred: the bound was exercised
        assert ok and not {a[0][0] for a in answers[:2]} & made, [a[0][1].text[:60] for a in answers]
        for key, reply in (a[0] for a in answers):
            if key not in ok:
                # asked again while the loaded clinic answers "busy", as the page does, or the status answer
                # itself is lost (the relay's wait ran out on a loaded machine: "try again")
                status = until(lambda: (lambda d: d if d.get("code") not in ("busy", "connector_timeout") else None)(
                    Page(url).command("booking.status", op_key=key).json()), "the status answer")
                if key in made:
                    assert status.get("ok") is True, status
                else:
                    assert status.get("code") == "unknown_op", status
    finally:
        connector.stop()
        line.close()


# ---- the upgrade proof, the shares and the cache, against a bare connector socket


def upgrade_status(url, header):
    import websocket

    try:
        websocket.create_connection(url.replace("http://", "ws://") + "/connect", timeout=20,
                                    header=[header] if header else []).close()
        return 101, ""
    except websocket.WebSocketBadStatusException as exc:
        return exc.status_code, (exc.resp_headers or {}).get("x-relay-time", "")


def test_only_proved_upgrades_reach_the_relay(start_worker, sockets, clinic_server, desk, monkeypatch):
    """Generated headers that are not a fresh proof of a known key are refused 401 (with the relay's time)
    before the relay sees the socket; a connector whose clock is 10 minutes off joins after one refusal."""
    from app.online_booking.connector import PROOF_HEADER, derive_branch_key, upgrade_proof

    from .booking_runtime import MASTER, SERVER, proof_header

    url = start_worker()
    now = round(time.time() * 1000)
    good = upgrade_proof(MASTER, "main", "main", 1, now)
    role, branch, version, at, nonce, mac = good.split(":")
    rng = random.Random(82)
    forms = [
        None, "", good.replace(":", ";"), good + ":x", good.upper(),
        ":".join([role, branch, version, at, nonce, mac[:-1] + ("0" if mac[-1] != "0" else "1")]),
        ":".join([role, branch, version, str(now - 120_000), nonce, mac]),                 # another time, same mac
        upgrade_proof(MASTER, "main", "main", 1, now - 120_000),                           # a proof gone stale
        upgrade_proof(MASTER, "main", "main", 1, now + 120_000),
        upgrade_proof("not-the-secret", "main", "main", 1, now),
        upgrade_proof(MASTER, "main", "north", 1, now),                                    # main is "main"
        upgrade_proof(MASTER, "main", "main", 2, now),
        upgrade_proof(MASTER, "branch", "main", 1, now),
        upgrade_proof(MASTER, "branch", "north", 1, now),                                  # the master is no branch key
        upgrade_proof(MASTER, "admin", "main", 1, now),
        "\u0661".join(good.split("1", 1)),                                                 # a digit of another script
    ] + ["".join(rng.choice("main:0123456789abcdef-\u200f ") for _ in range(rng.randint(0, 140)))
         for _ in range(20)]
    for form in forms:
        status, told = upgrade_status(url, f"{PROOF_HEADER}: {form}" if form is not None else None)
        assert status == 401 and abs(int(told) - time.time() * 1000) < 60_000, form
    assert upgrade_status(url, proof_header())[0] == 101
    # a proof of a branch the page does not list is refused by the relay (it names no relay time)
    assert upgrade_status(url, proof_header(role="branch", branch="north",
                                            secret=derive_branch_key(MASTER, "north", 1))) == (401, "")
    # the socket of a proved upgrade still answers the challenge
    assert sockets(url).hello()["t"] == "welcome"

    skewed = time.time
    monkeypatch.setattr(time, "time", lambda: skewed() - 600)
    connector = BookingConnector(clinic_server, base_url=url, heartbeat_s=0.5, silence_s=30, server_id=SERVER)
    try:
        connector.start()
        assert connector.welcomed.wait(PATIENCE_S)
        assert 590 < connector._upgrade_offset < 610
    finally:
        connector.stop()


def answer_of(main):
    frame = main.recv()
    assert frame["t"] in ("command", "info"), frame
    return frame


def test_client_shares_listing_seats_and_the_cache(start_worker, sockets):
    url = start_worker(turnstile_disabled=True, CLIENT_SHARE=2, LISTING_SEATS=3, LISTING_CACHE_MS=600_000)
    main = sockets(url)
    assert main.hello()["t"] == "welcome"

    def listing(client, n):
        return in_thread(lambda: Page(url, client=client).command("booking.slots", date_from=f"day-{n}"))

    # one client: its share is 2 requests at the connector; the third is turned away at once
    first = [listing("192.0.2.1", n) for n in (1, 2)]
    held = [answer_of(main) for _ in first]
    over = Page(url, client="192.0.2.1").command("booking.slots", date_from="day-3")
    assert (over.status_code, over.json()["code"]) == (429, "busy")
    # another client's listing takes the last listing seat; then listings are full for everyone ...
    other = listing("192.0.12.2", 4)
    held.append(answer_of(main))
    full = Page(url, client="192.0.13.3").command("booking.slots", date_from="day-5")
    assert (full.status_code, full.json()["code"]) == (429, "busy")
    # ... but not for a write, nor for the same listing in flight, which is joined and not sent again
    joined = listing("192.0.14.4", 4)
    write = in_thread(lambda: Page(url, client="192.0.13.3").command("booking.cancel", op_key="k"))
    frame = answer_of(main)
    assert frame["command"]["type"] == "booking.cancel" and frame["deadline_at"] > time.time() * 1000
    main.send({"t": "reply", "id": frame["id"], "reply": {"ok": False, "code": "not_found"}})
    for frame in held:
        main.send({"t": "reply", "id": frame["id"], "reply": {"ok": True, "for": frame["command"]["payload"]["date_from"]}})
    until(lambda: all(first) and other and joined and write, "the answers")
    assert other[0].json() == joined[0].json() == {"ok": True, "for": "day-4"}
    # a listing answered "ok" is served from the cache, to any client, without the connector
    again = Page(url, client="192.0.19.9").command("booking.slots", date_from="day-1")
    assert again.json() == {"ok": True, "for": "day-1"}
    # a booking changed: the listings are asked again
    changed = in_thread(lambda: Page(url).command("booking.create", op_key="k2"))
    frame = answer_of(main)
    main.send({"t": "reply", "id": frame["id"], "reply": {"ok": True, "op": "create"}})
    until(lambda: changed, "the create's answer")
    fresh = listing("192.0.19.9", 1)
    frame = answer_of(main)
    assert frame["command"]["payload"] == {"date_from": "day-1"}
    main.send({"t": "reply", "id": frame["id"], "reply": {"ok": True, "n": 9}})
    until(lambda: fresh, "the fresh listing")
    assert fresh[0].json() == {"ok": True, "n": 9}


def test_a_connector_proving_itself_again_replaces_its_silent_seat_at_once(start_worker, clinic_server, desk):
    """The line goes silent; the connector notices within its bound and dials again while the relay still
    holds the old seat as ready (its own silence bound is long): the new seat takes over at once. A listing
    sent to the old seat would never be answered; the relay's wait, after which it would say so (504), is
    far beyond the time a busy machine's connector takes to answer one on the new seat. The connector's
    bound is short only while the old line is to be found silent: a starved machine can leave any line
    unheard for a couple of seconds, and the lines before and after it are held to the usual bound."""
    url = start_worker(CONNECTOR_SILENCE_MS=600_000, RELAY_TIMEOUT_MS=PATIENCE_S * 1000)
    proxy = DeadEnds(port_of(url))
    connector = BookingConnector(clinic_server, base_url=f"http://127.0.0.1:{proxy.port}", heartbeat_s=0.2,
                                 silence_s=30, reconnect_s=(0.2, 0.5)).start()
    page = Page(url)

    def slots(n):
        return page.command("booking.slots", doctor_public_id="doc10", date_from=day_after(desk, n), days=1)

    try:
        assert connector.welcomed.wait(PATIENCE_S)
        assert slots(2).status_code == 200
        connector.silence_s = 2   # read by the line's loop at each turn
        proxy.silence()
        until(lambda: not connector.welcomed.is_set(), "the connector ends the silent line")
        connector.silence_s = 30
        assert connector.welcomed.wait(PATIENCE_S)
        # every listing after the new welcome is served: none goes to the old socket
        assert [slots(n).status_code for n in range(3, 9)] == [200] * 6
    finally:
        connector.stop()
        proxy.close()
