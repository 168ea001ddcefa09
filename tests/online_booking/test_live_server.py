"""One live server per branch: a restored clinic server and its old machine,
back on the line with its own database and the same connector secret, never
take the page's seat in turn. The relay refuses the second server while the
first is live, the refused one stays off until the staff connect it again,
every booking lands in the live server's database, and the staff side of
both servers names the other."""

import itertools
import shutil
import time
from datetime import timedelta

from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, precondition, rule, run_state_machine_as_test
from sqlmodel import Session, select

from app.models import Appointment
from app.online_booking.connector import SEAT_TAKEN, BookingConnector

from ..stateful import budget
from .booking_runtime import MASTER, Page, Socket
from .conftest import Clinic, Desk
from .test_relay_bounds import PATIENCE_S, in_thread, until
from .test_relay_shares import answered, book, busy, create, lost, stored_creates, told_made

RESTORED = "11111111-1111-4111-8111-111111111111"
OLD = "22222222-2222-4222-8222-222222222222"


def second_server(tmp_path, template):
    """The old machine: a database of its own (the same clinic, doctors and page secret)."""
    from app.db import create_engine_for_url
    from app.online_booking import crypto
    from app.online_booking.models import OnlineBookingConnection

    path = tmp_path / "old-machine.db"
    shutil.copyfile(template(), path)
    engine = create_engine_for_url(f"sqlite:///{path}")
    session = Session(engine)
    desk = Desk(session, Clinic(session))
    session.add(OnlineBookingConnection(id=1, worker_host="booking.example.workers.dev",
                                        encrypted_secret=crypto.seal("ms:" + MASTER), state="connecting"))
    session.commit()
    return engine, desk


def appointments(engine):
    with Session(engine) as s:
        return len(s.exec(select(Appointment)).all())


def status(engine):
    from app.online_booking import pagewright

    with Session(engine) as s:
        return pagewright.status(s)


class Turns:
    """The turns of a connector's loop (when each call of `serve_once` began) and its dials, so that a test
    waits for the chances a connector had to dial again rather than for a time it guesses they take."""

    def __init__(self, connector):
        self.connector, self.began, self.dials, self.ended = connector, [], [], []
        serve_once, dial = connector.serve_once, connector._dial

        def turn():
            self.began.append(time.monotonic())
            outcome, dials = "raised", len(self.dials)
            try:
                served = serve_once()
                outcome = ("welcomed" if served else "no dial" if len(self.dials) == dials
                           else f"not welcomed (last refusal: {connector.refused_code or 'none'})")
                return served
            except Exception as exc:
                outcome = type(exc).__name__
                raise
            finally:
                self.ended.append((time.monotonic(), outcome))

        def dialled(creds):
            self.dials.append(time.monotonic())
            return dial(creds)

        connector.serve_once, connector._dial = turn, dialled

    def wait(self, count=2, since=None):
        """Until `count` more turns have begun (all after `since`, a time.monotonic(), when given), or the
        connector is welcomed: a connector that dials and is let in never ends its turn."""
        since = time.monotonic() if since is None else since
        until(lambda: sum(1 for t in self.began if t >= since) >= count or self.connector.welcomed.is_set(),
              "the connector's next turns")

    def welcome(self, what, since):
        """Until the connector is welcomed (as `welcome`); running out, names `what` and how each of its turns
        since `since` (a time.monotonic()) ended."""
        welcome(self.connector, lambda: f"{what}: since then {sum(1 for t in self.began if t >= since)} turns "
                                        f"began and {sum(1 for t in self.dials if t >= since)} dials; the turns "
                                        f"ended {[o for t, o in self.ended if t >= since]}")


def welcome(connector, what):
    """Until `connector` is welcomed (its `welcomed` event), within the patience of every other wait here;
    running out, names what it waited for (`what`: text, or a call giving it) and the connector's last
    refusal."""
    if not connector.welcomed.wait(PATIENCE_S):
        raise AssertionError(f"never welcomed in {PATIENCE_S} s: {what() if callable(what) else what} "
                             f"(last refusal: {connector.refused_code or 'none'})")


def served_ok(page, send, what):
    """The answer of `send(page)` once the page has one that is neither lost nor busy (asked again as the
    page does): a loaded machine can run a request past the relay's wait for the clinic."""
    return until(lambda: (lambda r: None if lost(r) or busy(r) else r)(answered(lambda: send(page))), what)


def offline(page):
    """Once the relay answers the page offline: it has seen the live line end."""
    until(lambda: page.command("booking.slots", doctor_public_id="doc10", days=1).status_code == 503,
          "the relay saw the line end")


def test_a_second_server_of_the_branch_is_refused_and_stays_off_until_staff_connect_it(
        start_worker, clinic_server, desk, engine, tmp_path, _sqlite_template):
    from app.online_booking.models import OnlineBookingConnection

    # (a short lease: the restored server's, once it went away, runs out while the old machine waits)
    lease_s = 3.0
    url = start_worker(turnstile_disabled=True, SEAT_LEASE_MS=int(lease_s * 1000))
    old_engine, old_desk = second_server(tmp_path, _sqlite_template)
    old_sessions = lambda: Session(old_engine)  # noqa: E731
    restored = BookingConnector(clinic_server, base_url=url, heartbeat_s=0.2, reconnect_s=(0.2, 0.5),
                                server_id=RESTORED).start()
    old = None
    page = Page(url)
    try:
        welcome(restored, "the restored server")
        old = BookingConnector(old_sessions, base_url=url, heartbeat_s=0.2, reconnect_s=(0.2, 0.5), server_id=OLD)
        turns = Turns(old)
        old.start()
        until(lambda: status(old_engine)["last_error_code"] == SEAT_TAKEN, "the old machine refused")
        until(lambda: status(engine)["rival_server"] == OLD, "the live server told of its rival")
        shown = status(old_engine)
        assert (shown["state"], shown["live_server"]) == ("error", RESTORED)
        refused = len(turns.dials)

        # eight patients book. On a loaded machine a create can run past the relay's wait (or its line go
        # silent meanwhile): its patient is told by the booking's status, and books again when it was not made
        day = (desk.sd._now_local_naive() + timedelta(days=2)).date().isoformat()
        patients = []
        for n in range(8):
            patients.append(book(page, lambda key: create(page, desk, day, n, n, key)[1], again_on_busy=True))
            turns.wait()   # the old machine's loop turns meanwhile: it could have dialled again
        assert [tries[-1][1].json() for tries in patients if tries[-1][1].json().get("ok") is not True] == []
        # every booking its patient was told of, and no other, is stored, and at the live server alone
        made = set().union(*map(told_made, patients))
        assert (stored_creates(desk.session), stored_creates(old_desk.session)) == (made, set())
        assert (appointments(engine), appointments(old_engine)) == (8, 0)
        assert not old.welcomed.is_set() and len(turns.dials) == refused
        until(lambda: status(engine)["state"] == "connected", "the live server's row connected")

        # the restored server goes away: the old machine still stays off on its own, also once the
        # restored server's lease (counted from no later than the page being told offline) has run out
        restored.stop()
        offline(page)
        turns.wait(since=time.monotonic() + lease_s + 1.0)
        assert not old.welcomed.is_set() and len(turns.dials) == refused
        assert page.command("booking.slots", doctor_public_id="doc10", days=1).status_code == 503

        # the staff connect the old machine again (as connect and repair leave the row)
        connected = time.monotonic()
        with Session(old_engine) as s:
            row = s.get(OnlineBookingConnection, 1)
            row.state, row.last_error_code = "connecting", ""
            s.add(row)
            s.commit()
        turns.welcome("the old machine, once the staff connected it again", since=connected)
        assert status(old_engine)["live_server"] == ""
        listing = served_ok(page, lambda p: p.command("booking.slots", doctor_public_id="doc10", days=1),
                            "the old machine's listing")
        assert listing.json()["ok"], listing.text
    finally:
        restored.stop()
        if old is not None:
            old.stop()
        page.close()
        old_desk.session.close()
        old_engine.dispose()


def test_the_same_server_dialling_again_takes_its_seat_back(start_worker, sockets):
    """A seat held by a server is taken over by that server's new line (a half-open old socket), not by
    another's; a hello naming no server is not taken for the seat's server."""
    url = start_worker()
    first = sockets(url)
    first.send(hello_of(first, RESTORED))
    assert first.recv()["t"] == "welcome"
    for server in ("", OLD):
        other = sockets(url)
        other.send(hello_of(other, server))
        assert other.recv() == {"t": "refused", "code": "seat_taken", "server": RESTORED}
        assert first.recv() == {"t": "rival", "server": server}
    again = sockets(url)
    again.send(hello_of(again, RESTORED.upper()))
    assert again.recv()["t"] == "welcome"
    frames, code = first.closed()
    assert (frames, code) == ([{"t": "replaced"}], 4409)


def hello_of(sock, server):
    from app.online_booking.connector import proof

    return {"t": "hello", "role": "main", "branch": "main", "key_version": 1, "server": server,
            "proof": proof(MASTER, sock.challenge["nonce"], "main", "main", 1)}


SERVERS = [RESTORED, OLD, "33333333-3333-4333-8333-333333333333"]
LISTINGS = itertools.count()


class OneLiveServer(RuleBasedStateMachine):
    """Servers of the main branch dial, hang up and serve the page in any order, on bare connector sockets:
    after every step at most one server holds the seat, the page's requests reach that one alone, a server
    dialling while another is live is refused and the live one is told, a server dialling while the seat
    is vacant is refused as well while the last live server's lease lasts (longer than the run here), and
    the same server dialling again takes its own seat over."""

    def __init__(self, url, lease):
        super().__init__()
        self.url = url
        self.page = Page(url)
        self.holder = None      # (server, socket) the model says holds the seat
        self.lease = lease      # [the server the seat's lease names, None before any]: kept across examples
        self.opened = []

    def dial_socket(self, server):
        sock = Socket(self.url)
        self.opened.append(sock)
        sock.send(hello_of(sock, server))
        return sock, sock.recv()

    @rule(server=st.sampled_from(SERVERS))
    def dial(self, server):
        sock, answer = self.dial_socket(server)
        if self.holder is None and self.lease[0] not in (None, server):
            assert answer.pop("retry_ms") > 0 and answer == {"t": "refused", "code": "seat_held",
                                                             "server": self.lease[0]}
        elif self.holder is None or self.holder[0] == server:
            assert answer["t"] == "welcome", answer
            if self.holder is not None:
                assert self.holder[1].closed() == ([{"t": "replaced"}], 4409)
            self.holder = (server, sock)
            self.lease[0] = server
        else:
            assert answer == {"t": "refused", "code": "seat_taken", "server": self.holder[0]}
            assert self.holder[1].recv() == {"t": "rival", "server": server}

    @precondition(lambda self: self.holder is not None)
    @rule(cut=st.booleans())
    def hang_up(self, cut):
        if cut:
            self.holder[1].ws.shutdown()   # the line cut without a closing handshake
        else:
            self.holder[1].close()
        self.holder = None
        until(lambda: self.listing(expect_connector=False).status_code == 503, "the seat given up")

    @rule()
    def serve(self):
        reply = self.listing(expect_connector=self.holder is not None)
        assert reply.status_code == (200 if self.holder else 503)

    def listing(self, expect_connector):
        day = f"day-{next(LISTINGS)}"   # a listing no example asked before: never from the relay's cache
        asked = in_thread(lambda: self.page.command("booking.slots", doctor_public_id="doc10", date_from=day, days=1))
        if expect_connector:
            frame = self.holder[1].recv()
            assert frame["t"] == "command" and frame["command"]["payload"]["date_from"] == day
            self.holder[1].send({"t": "reply", "id": frame["id"], "reply": {"ok": True}})
        until(lambda: asked, "the page's answer")
        return asked[0]

    def teardown(self):
        for sock in self.opened:
            sock.close()
        until(lambda: self.listing(expect_connector=False).status_code == 503, "every seat given up")
        self.page.close()


def test_one_live_server_whatever_the_servers_do(start_worker):
    url = start_worker(turnstile_disabled=True, SEAT_LEASE_MS=24 * 3600 * 1000)
    lease = [None]
    run_state_machine_as_test(lambda: OneLiveServer(url, lease), settings=budget(ci=8, local=200, steps=12))
