"""Generated booking histories through the real connector, the relay on
workerd and the clinic database, with the clinic server's own life beside the
patients: restarts whose new process dials while the old line is live (the
old one then ending tidily or killed), blips of the serving line, a second
application process running its own connector, and creates resent by the
browser (the same operation key twice at once), from a carrier's shared
address whose share the address's other users hold, each phone at its limit
of one booking. The page's verdict is what the page makes of the answer it
gets (the resend's): booked on an "ok", else what "booking.status" says.

After every step: the page serves (within a minute of any restart), no row
shows the page taken by another machine, every booking the page said exists
exists once under its key and code, none it said failed exists, and a twin
is never refused by the clinic or the share while its first send booked."""

import itertools
import threading
from datetime import timedelta

from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test
from sqlmodel import Session, select

import app.online_booking.slotdesk as sd
from app.online_booking.connector import SEAT_TAKEN, BookingConnector
from app.online_booking.models import OnlineBooking, OnlineBookingConnection, OnlineBookingOp

from ..stateful import budget
from .booking_runtime import Page
from .test_live_server import status
from .test_relay_bounds import in_thread, until
from .test_relay_shares import patient_name

SERVER = "66666666-6666-4666-8666-666666666666"
SHARED = "100.64.9.1"
HOLD = "hold-"


class HeldViews:
    """handle_command as the connector calls it; a view of a HOLD token waits for `release`."""

    def __init__(self, monkeypatch):
        self.real = sd.handle_command
        self.release = threading.Event()
        self.held = 0
        self.lock = threading.Lock()
        monkeypatch.setattr(sd, "handle_command", self)

    def __call__(self, session, command, *args, **kwargs):
        payload = command.get("payload") if isinstance(command, dict) else None
        if isinstance(payload, dict) and str(payload.get("token", "")).startswith(HOLD):
            with self.lock:
                self.held += 1
            self.release.wait(120)
            return {"ok": False, "code": "invalid_token", "message": "-"}
        return self.real(session, command, *args, **kwargs)


class RestartHistory(RuleBasedStateMachine):
    def __init__(self, url, sessions, engine, desk, views, seen):
        super().__init__()
        self.url, self.sessions, self.engine, self.desk, self.views = url, sessions, engine, desk, views
        self.seen = seen                 # across examples: {"said": {key: code or None}, "n": counter}
        self.page = Page(url)
        with Session(engine) as s:   # each history starts from a page the staff connected
            row = s.get(OnlineBookingConnection, 1)
            row.state, row.last_error_code = "connecting", ""
            s.add(row)
            s.commit()
        self.procs = [self.process()]
        assert self.procs[0].welcomed.wait(60)
        self.listings = itertools.count()

    def process(self):
        return BookingConnector(self.sessions, base_url=self.url, heartbeat_s=30.0, reconnect_s=(0.2, 0.5),
                                workers=8, server_id=SERVER).start()

    def serving(self):
        return [c for c in self.procs if c.welcomed.is_set()]

    # ---- the server's own life

    @rule(killed=st.booleans())
    def restart(self, killed):
        """The next process dials while the old line is live; the old process then ends."""
        old = self.serving()[0] if self.serving() else self.procs[0]
        line = old._ws if old.welcomed.is_set() else None
        new = self.process()
        self.procs.append(new)
        assert new.welcomed.wait(60)
        if line is not None:
            # the old process ends once its live line has ended (the relay's "replaced" is read before
            # the close that follows it), never before: stopping it at once would make the history a race
            # between its stop and that frame
            until(lambda: old._ws is not line, "the old line told of the new one")
        if killed:
            old._lost = lambda: None        # ended without tidying its row
        old.stop()
        self.procs.remove(old)

    @precondition(lambda self: len(self.procs) < 2)
    @rule()
    def second_process(self):
        self.procs.append(self.process())
        # both dial (the first may be dialling again after a blip): one line takes the seat from the other,
        # and the other has heard of it, before the history goes on
        until(lambda: any(c.welcomed.is_set() for c in self.procs)
              and any(c._handed_over or c._replaced for c in self.procs), "one process serves, one stands by")

    @rule()
    def blip(self):
        for conn in self.serving():
            ws = conn._ws
            if ws is not None:
                ws.shutdown()

    # ---- the patients

    @rule(resend=st.booleans(), crowd=st.integers(0, 3))
    def create(self, resend, crowd):
        n = next(self.seen["n"])
        day = (sd._now_local_naive() + timedelta(days=2 + n // 16)).date().isoformat()
        start = f"{day}T{9 + (n % 16) // 2:02d}:{30 * (n % 2):02d}"
        key = self.desk.key()
        page = Page(self.url, client=SHARED)
        others = []
        try:
            before = self.views.held
            for i in range(crowd):   # the shared address's other users, held at the clinic
                others.append(in_thread(lambda i=i: Page(self.url, client=SHARED).command(
                    "booking.view", token=f"{HOLD}{n}-{i}")))
            until(lambda: self.views.held >= before + crowd or all(others), "the address's other users held")

            def send():
                return page.command("booking.create", op_key=key, doctor_public_id="doc10", start=start,
                                    full_name=patient_name(n), phone=f"0102{n:07d}")

            sends = [in_thread(send) for _ in range(2 if resend else 1)]
            until(lambda: all(sends), "the create's answers")
        finally:
            self.views.release.set()
            until(lambda: all(others), "the address's other users answered")
            self.views.release.clear()
            page.close()
        answers = [(s[0].status_code, s[0].json()) for s in sends]
        if any(doc.get("ok") for _, doc in answers):
            for code, doc in answers:   # a twin is never refused by the clinic or the share while its first booked
                assert doc.get("ok") or code in (503, 504), answers
        self.seen["said"][key] = self.verdict(key, answers[-1][1])

    def verdict(self, key, doc):
        """What the page shows for the answer it got: the booking code, or None (not booked)."""
        if doc.get("ok"):
            return doc["result"]["booking_code"]
        while True:
            until(lambda: self.serves(), "the page serves", patience=60)
            told = self.page.command("booking.status", op_key=key).json()
            if told.get("ok"):
                return told["result"]["booking_code"]
            if told.get("code") == "unknown_op":
                return None

    # ---- what must hold

    def serves(self):
        day = f"2030-01-{1 + next(self.listings) % 28:02d}"   # never the relay's cached listing
        return self.page.command("booking.slots", doctor_public_id="doc10", date_from=day, days=1).status_code == 200

    @invariant()
    def the_page_serves_and_tells_the_truth(self):
        until(self.serves, "the page serves again", patience=60)
        # every process that does not serve has ended its line (and written what it makes of that)
        until(lambda: all(c._ws is None for c in self.procs if not c.welcomed.is_set()), "the others off the line")
        assert status(self.engine)["last_error_code"] != SEAT_TAKEN
        with Session(self.engine) as s:
            ops = {op.op_key: op for op in s.exec(select(OnlineBookingOp))}
            bookings = {b.id: b for b in s.exec(select(OnlineBooking))}
        said = self.seen["said"]
        for key, code in said.items():
            if code is None:
                assert key not in ops, key
            else:
                assert bookings[ops[key].booking_id].booking_code == code
        assert len(bookings) == sum(1 for code in said.values() if code is not None)

    def teardown(self):
        self.views.release.set()
        for conn in self.procs:
            conn.stop()
        self.page.close()


def test_booking_histories_over_the_server_s_own_restarts(start_worker, clinic_server, desk, engine, monkeypatch):
    desk.clinic.rules(limits={"active_per_phone": 1, "new_per_phone_24h": 1, "daily_clinic": 1000,
                              "daily_new_patients": 1000})
    views = HeldViews(monkeypatch)
    url = start_worker(turnstile_disabled=True)
    seen = {"said": {}, "n": itertools.count()}
    run_state_machine_as_test(lambda: RestartHistory(url, clinic_server, engine, desk, views, seen),
                              settings=budget(ci=3, local=60, steps=8))
