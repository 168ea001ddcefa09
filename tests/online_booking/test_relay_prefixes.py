"""An outsider holding many networks against the patients: generated IPv6
/64s of one /48, of several /48s, or of more /48s of one provider's /32 than
the kept seats, each looping over listings that miss the cache, status
lookups of unknown keys and the info request, while 12 patients from
addresses of their own open the page, list, book, look their booking up and
view it. Each patient asks again after a busy answer as the page does, and
every one is served within the page's wait; a booking whose answer a loaded
machine lost is told by its status, and made again when it was not."""

import itertools
import json
import random
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test

from app.online_booking.connector import BookingConnector

from ..stateful import budget
from ..uninstrumented import instrumented
from .booking_runtime import WAIT_BOUND_S, Page
from .test_relay_bounds import PATIENCE_S, day_after, in_thread, until
from .test_relay_shares import book, patient_name, port_of, stored_creates, told_made

# the page's pauses before it asks again after a busy answer (app.js BUSY_WAITS_MS), seconds
BUSY_WAITS_S = (0.5, 1, 2, 4, 8)
# The relay's wait for the clinic in the flood cases, seconds. A starved machine (these cases beside each other
# and the rest of the suite) can take longer than the deployed 10 s to run a booking behind the flood's reads,
# which is the machine's speed, not the outsider's share: the wait is widened so that only the shares decide.
# An instrumented build (the sanitized runs) answers each of the flood's reads several times slower still.
FLOOD_RELAY_WAIT_S = 30 * (5 if instrumented() else 1)
# the longest a patient's step may take as the page asks it: every try waiting out the relay, and the pauses
STEP_WAIT_S = (len(BUSY_WAITS_S) + 1) * FLOOD_RELAY_WAIT_S + sum(BUSY_WAITS_S)
# The flood is under way once it has been turned away busy this many times: it holds every seat its shares
# allow, and the patients come after that, however slow the machine is to get it there.
UNDER_WAY = 100

# One loop per address and kind; says "under way" once it has been answered busy UNDER_WAY times, stops when
# its stdin ends, and prints its answers' counts.
FLOOD = r"""
import http.client, json, os, sys, threading, time, uuid, datetime
port, first_day = int(sys.argv[1]), datetime.date.fromisoformat(sys.argv[2])
addresses, under_way, wait_s = json.loads(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
stop, counts, lock = threading.Event(), {}, threading.Lock()
# The seats the outsider holds are what the patients compete with: each loop asks again 20 ms after its answer
# (far sooner than a patient's page asks again after a busy answer, so the outsider still takes every seat its
# shares allow), and the flood yields the processor, so that on a busy test machine its cached and refused
# requests do not starve the relay and the clinic of the time they serve with.
os.nice(10)
# the answer's status, and the connection when the relay keeps it open
def ask(conn, method, path, body, address):
    conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=wait_s)
    conn.request(method, path, body, {"content-type": "application/json", "cf-connecting-ip": address})
    answer = conn.getresponse()
    answer.read()
    if (answer.getheader("connection") or "").lower() == "close":
        conn.close()
        conn = None
    return conn, answer.status
def loop(address, kind, i):
    conn, n = None, 0
    while not stop.is_set():
        n += 1
        if kind == "info":
            method, path, body = "GET", "/api/main/info", None
        else:
            method, path = "POST", "/api/main/command"
            if kind == "list":
                doc = {"type": "booking.slots", "payload": {"doctor_public_id": ("doc10", "doc20")[n % 2], "days": 1,
                       "date_from": (first_day + datetime.timedelta(days=(n * 7 + i) % 60)).isoformat()}}
            else:
                doc = {"type": "booking.status", "payload": {"op_key": str(uuid.uuid4())}}
            body = json.dumps(doc)
        try:
            try:
                conn, status = ask(conn, method, path, body, address)
            except (http.client.RemoteDisconnected, ConnectionError):
                if conn is None:
                    raise
                # as a browser does: a kept connection the relay closed while it was idle is asked anew
                conn.close()
                conn, status = ask(None, method, path, body, address)
        except Exception:
            conn, status = None, 0
        with lock:
            counts[status] = counts.get(status, 0) + 1
            if status == 429 and counts[status] == under_way:
                print("under way", flush=True)
        time.sleep(0.02)
threads = [threading.Thread(target=loop, args=(a, k, i)) for i, a in enumerate(addresses)
           for k in ("list", "list", "look", "look", "info")]
for t in threads:
    t.start()
sys.stdin.read()
stop.set()
for t in threads:
    t.join()
print(json.dumps(counts), flush=True)
"""


def networks(shape, rnd):
    """The outsider's addresses, all of one provider's /32: six /64s of one /48, three /64s in each of
    four /48s, or one /64 in each of twelve /48s (more sites than the kept seats)."""
    def address(site, subnet):
        return f"2001:db8:{site:x}:{subnet:x}:{rnd.getrandbits(16):x}::{rnd.getrandbits(16):x}"

    if shape == "one /48":
        site = rnd.getrandbits(16)
        return [address(site, rnd.getrandbits(16)) for _ in range(6)]
    if shape == "several /48s":
        return [address(site, rnd.getrandbits(16)) for site in rnd.sample(range(1, 0xffff), 4) for _ in range(3)]
    return [address(site, rnd.getrandbits(16)) for site in rnd.sample(range(1, 0xffff), 12)]


def patient_address(n):
    # each patient on a network of its own: IPv4 hosts of other /24s, IPv6 hosts of other providers' /32s
    return f"198.51.{n}.{20 + n}" if n % 2 else f"3fff:{0x100 + n:x}:1:1::{n + 1:x}"


def served(page, send):
    """The answer once it is not busy (the relay's seats or the clinic's queue), asking again after the
    page's pauses."""
    for pause in BUSY_WAITS_S + (None,):
        reply = send(page)
        if reply.json().get("code") != "busy" or pause is None:
            return reply
        time.sleep(pause)


def visit(url, desk, n):
    """One patient's steps, and the tries of its booking (as `book` gives them)."""
    page = Page(url, client=patient_address(n))
    day = day_after(desk, 2 + n // 6)
    steps = {
        "info": served(page, lambda p: p.http.get("/api/main/info")),
        "first listing": served(page, lambda p: p.command("booking.slots", doctor_public_id="doc10", days=7)),
        "listing": served(page, lambda p: p.command("booking.slots", doctor_public_id="doc10", date_from=day, days=1)),
    }
    # the create (on a loaded machine it can run past the relay's wait: then its status tells the patient)
    tries = book(page, lambda key: served(page, lambda p: p.command(
        "booking.create", op_key=key, doctor_public_id="doc10", start=f"{day}T{9 + n % 6:02d}:00",
        full_name=patient_name(n), phone=f"0101{n:07d}")))
    key, steps["create"] = tries[-1]
    steps["status"] = served(page, lambda p: p.command("booking.status", op_key=key))
    token = steps["create"].json().get("manage_token", "") if steps["create"].status_code == 200 else ""
    steps["view"] = served(page, lambda p: p.command("booking.view", token=token))
    page.close()
    return {name: (r.status_code, r.json().get("ok"), r.json().get("code")) for name, r in steps.items()}, tries


def visits(url, desk, count):
    """The patients' visits, each on a thread of its own: their outcomes and tries, or the error a visit
    ended in."""
    with ThreadPoolExecutor(count) as pool:
        running = [pool.submit(visit, url, desk, n) for n in range(count)]
        return [f.result(timeout=6 * STEP_WAIT_S) for f in running]


@pytest.mark.parametrize("shape", ["one /48", "several /48s", "many /48s"])
def test_an_outsider_with_many_networks_keeps_no_patient_from_the_page(start_worker, clinic_server, desk, shape):
    # (the relay reads a body as long as a starved machine may take to send it: only a hang answers 408)
    url = start_worker(turnstile_disabled=True, RELAY_TIMEOUT_MS=FLOOD_RELAY_WAIT_S * 1000,
                       BODY_WAIT_MS=WAIT_BOUND_S * 1000)
    connector = BookingConnector(clinic_server, base_url=url, heartbeat_s=0.5, silence_s=30).start()
    flood = None
    try:
        assert connector.welcomed.wait(PATIENCE_S)
        addresses = networks(shape, random.Random(shape))
        flood = subprocess.Popen([sys.executable, "-c", FLOOD, str(port_of(url)), day_after(desk, 1),
                                  json.dumps(addresses), str(UNDER_WAY), str(2 * WAIT_BOUND_S)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        said = in_thread(flood.stdout.readline)
        assert until(lambda: said, "the flood under way") == ["under way\n"]
        outcomes, tries = zip(*visits(url, desk, 12))
        assert flood.poll() is None, "the flood ended before the patients were served"
        counts = json.loads(flood.communicate("", timeout=PATIENCE_S)[0])
        flood = None
        unserved = [{name: step for name, step in o.items() if step[:2] != (200, True)} for o in outcomes]
        assert [steps for steps in unserved if steps] == [], counts
        # every booking its patient was told of, and no other, is stored
        assert stored_creates(desk.session) == set().union(*map(told_made, tries))
        # the flood was turned away as busy, never offline or failed. On a loaded machine some of its own
        # listings may run out of the relay's wait for the clinic (504): the machine's speed, not the page's.
        # No body is read too late (408) and no connection is lost (0) short of a hang
        assert counts.get("429", 0) >= UNDER_WAY and set(counts) <= {"200", "429", "504"}, counts
    finally:
        if flood is not None:
            flood.kill()
            flood.wait()
        connector.stop()


# Small bounds, so that a few steps reach them: (level, address) of every client drawn below.
BOUNDS = dict(LISTING_SEATS=6, LOOKUP_SEATS=4, KEPT_SEATS=2, CLIENT_SHARE=2, SHARE_56=3, SHARE_48=4, SHARE_24=3,
              SHARE_32=5)
CLIENTS = {
    # two /64s of one /56, a third /64 of the same /48, another /48 of the same /32, and another /32
    "2001:db8:a:100::1": ("64:a:100", "56:a:1", "48:a", "32v6:db8"),
    "2001:db8:a:1ff:5::9": ("64:a:1ff", "56:a:1", "48:a", "32v6:db8"),
    "2001:DB8:A:0200::7": ("64:a:200", "56:a:2", "48:a", "32v6:db8"),
    "2001:db8:b:1::1": ("64:b:1", "56:b:0", "48:b", "32v6:db8"),
    "3fff:c:1::5": ("64:3fff:c:1", "56:3fff:c:1", "48:3fff:c:1", "32v6:3fff:c"),
    # hosts of one /24 (one written IPv4-mapped) and of another
    "192.0.2.1": ("32:2.1", "24:2"), "::ffff:192.0.2.1": ("32:2.1", "24:2"), "192.0.2.77": ("32:2.77", "24:2"),
    "198.51.100.5": ("32:100.5", "24:100"),
}
SHARES = {"64": 2, "32": 2, "56": 3, "48": 4, "24": 3, "32v6": 5}


class LevelShares(RuleBasedStateMachine):
    """Clients of shared networks ask listings and lookups that the bare connector holds, and it answers
    them in any order: after every step each request reached the connector or was turned away "busy"
    exactly as the shares at every level of its address and the kept seats allow."""

    def __init__(self, url, main):
        super().__init__()
        self.url, self.main = url, main
        self.held = []   # (frame, kind, levels, answer list)

    def counts(self, pick):
        out = {}
        for _, kind, levels, _ in self.held:
            for key in pick(kind, levels):
                out[key] = out.get(key, 0) + 1
        return out

    def admitted(self, kind, levels):
        seats = BOUNDS["LISTING_SEATS" if kind == "list" else "LOOKUP_SEATS"]
        kept = min(BOUNDS["KEPT_SEATS"], seats // 2)
        in_kind = [h for h in self.held if h[1] == kind]
        free = seats - len(in_kind)
        mine = sum(1 for h in in_kind if h[2][-1] == levels[-1])
        if free <= 0 or (mine > 0 and free <= kept):
            return False
        shares = self.counts(lambda k, ls: ls)
        return all(shares.get(level, 0) < SHARES[level.split(":")[0]] for level in levels)

    @rule(address=st.sampled_from(sorted(CLIENTS)), kind=st.sampled_from(["list", "look"]))
    def ask(self, address, kind):
        n = next(ASKED)
        doc = ({"type": "booking.slots", "payload": {"date_from": f"day-{n}"}} if kind == "list"
               else {"type": "booking.status", "payload": {"op_key": f"k-{n}"}})
        expected = self.admitted(kind, CLIENTS[address])
        page = Page(self.url, client=address)
        answer = in_thread(lambda: page.http.post("/api/main/command", json=doc))
        if not expected:
            until(lambda: answer, "the busy answer")
            assert (answer[0].status_code, answer[0].json()["code"]) == (429, "busy")
            return
        frame = self.main.recv()
        assert frame["command"] == doc and not answer
        self.held.append((frame, kind, CLIENTS[address], answer))

    @precondition(lambda self: self.held)
    @rule(data=st.data())
    def answer(self, data):
        frame, _, _, answer = self.held.pop(data.draw(st.integers(0, len(self.held) - 1)))
        self.main.send({"t": "reply", "id": frame["id"], "reply": {"ok": True, "id": frame["id"]}})
        until(lambda: answer, "the relayed answer")
        assert answer[0].json() == {"ok": True, "id": frame["id"]}

    @invariant()
    def within_every_share(self):
        for level, count in self.counts(lambda k, ls: ls).items():
            assert count <= SHARES[level.split(":")[0]], level

    def teardown(self):
        while self.held:
            self.answer_all()

    def answer_all(self):
        frame, _, _, answer = self.held.pop()
        self.main.send({"t": "reply", "id": frame["id"], "reply": {"ok": True}})
        until(lambda: answer, "the relayed answer")


ASKED = itertools.count()


def test_shares_and_kept_seats_at_every_level_of_the_address(start_worker, sockets):
    url = start_worker(turnstile_disabled=True, **BOUNDS)
    main = sockets(url)
    assert main.hello()["t"] == "welcome"
    run_state_machine_as_test(lambda: LevelShares(url, main), settings=budget(ci=10, local=300, steps=25))


def test_first_listings_filled_ahead_and_the_last_info_serve_a_patient_when_the_seats_are_busy(start_worker,
                                                                                               sockets):
    url = start_worker(turnstile_disabled=True, LISTING_SEATS=2, KEPT_SEATS=1, LISTING_CACHE_MS=1)
    main = sockets(url)
    assert main.hello()["t"] == "welcome"

    def reply(frame, doc):
        main.send({"t": "reply", "id": frame["id"], "reply": doc})

    def first_listing(client):
        return Page(url, client=client).command("booking.slots", doctor_public_id="doc10", days=7)

    info = in_thread(lambda: Page(url, client="192.0.2.1").http.get("/api/main/info"))
    reply(main.recv(), {"ok": True, "doctors": [{"public_id": "doc10", "name": "D"}], "any_doctor": False})
    until(lambda: info, "the info")
    # the info names the doctors: the relay asks each one's first listing itself
    ahead = main.recv()
    assert ahead["command"] == {"type": "booking.slots", "payload": {"doctor_public_id": "doc10", "days": 7}}
    reply(ahead, {"ok": True, "filled": "ahead"})
    # the seats taken by other networks' listings
    held = [in_thread(lambda n=n: Page(url, client=f"203.0.{n}.9").command("booking.slots", date_from=f"day-{n}"))
            for n in (1, 2)]
    frames = [main.recv() for _ in held]
    busy = Page(url, client="198.51.100.3").command("booking.slots", doctor_public_id="doc20", days=7)
    assert (busy.status_code, busy.json()["code"]) == (429, "busy")
    # a patient's first listing of the doctor, and the page's info, are still served
    assert first_listing("198.51.100.4").json() == {"ok": True, "filled": "ahead"}
    # older than the cache's life: the relay asks it again for the next patient
    refill = main.recv()
    assert refill["command"]["payload"] == {"doctor_public_id": "doc10", "days": 7}
    reply(refill, {"ok": True, "filled": "refreshed"})
    until(lambda: first_listing("198.51.100.4").json() == {"ok": True, "filled": "refreshed"}, "the refreshed one")
    lingering = main.recv()   # (each serving past the cache's life asks again): unanswered until after the change
    opened = Page(url, client="198.51.100.5").http.get("/api/main/info")
    assert opened.status_code == 200 and opened.json()["doctors"] == [{"public_id": "doc10", "name": "D"}]
    # a booking changed here: the listing filled before it is not served, and is asked again
    made = in_thread(lambda: Page(url, client="198.51.100.6").command("booking.cancel", op_key="k", token="t"))
    write = main.recv()
    assert write["command"]["type"] == "booking.cancel"
    reply(write, {"ok": True, "op": "cancel"})
    until(lambda: made, "the cancel's answer")
    again = main.recv()
    assert again["command"]["payload"] == {"doctor_public_id": "doc10", "days": 7}
    stale = first_listing("198.51.100.7")
    assert (stale.status_code, stale.json()["code"]) == (429, "busy")
    reply(lingering, {"ok": True, "filled": "asked before the change"})
    reply(again, {"ok": True, "filled": "after the change"})
    until(lambda: first_listing("198.51.100.8").json() == {"ok": True, "filled": "after the change"},
          "the listing filled again")
    for frame in frames:
        reply(frame, {"ok": True})
    until(lambda: all(held), "the held listings")


def test_an_outsider_of_more_sites_than_the_kept_seats_leaves_a_seat_for_a_patient_elsewhere(start_worker,
                                                                                             sockets):
    """Listings from twelve /48s of one /32, each site holding at the connector all it is let hold: the
    outsider holds no more than its /32's share, and a patient of another network still reaches the clinic."""
    import websocket

    # the frames are held until the end: the relay's wait outlasts however long a slow machine takes to ask
    # them all (one that ran out would free its seat for one more)
    url = start_worker(turnstile_disabled=True, RELAY_TIMEOUT_MS=WAIT_BOUND_S * 1000)
    main = sockets(url)
    assert main.hello()["t"] == "welcome"
    main.ws.settimeout(0.1)

    def held_or_busy(client, n):
        answer = in_thread(lambda: Page(url, client=client).command("booking.slots", date_from=f"day-{n}"))
        while True:
            if answer:
                assert (answer[0].status_code, answer[0].json()["code"]) == (429, "busy")
                return None
            try:
                return main.recv()
            except websocket.WebSocketTimeoutException:
                continue

    frames, asked = [], itertools.count()
    for site in random.Random(7).sample(range(1, 0xffff), 12):
        # each site as many as it is let hold, one /64 a request
        while frame := held_or_busy(f"2001:db8:{site:x}:{len(frames):x}::1", next(asked)):
            frames.append(frame)
    assert len(frames) <= 12, len(frames)
    patient = held_or_busy("3fff:200:1::9", 99)
    assert patient is not None and patient["command"]["payload"] == {"date_from": "day-99"}
    for frame in frames + [patient]:
        main.send({"t": "reply", "id": frame["id"], "reply": {"ok": True}})
