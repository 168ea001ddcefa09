"""Generated histories of what reaches the connector from several networks
(reads and changes, one request at a time finishing): every request is
answered once, a change is refused for room only when no network holds more
than its own, changes start before the reads that wait yet never twice of one
network while a read waits, and the rooms are whole again at the end."""

import threading

from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

from app.online_booking.connector import BookingConnector

from ..stateful import budget
from .test_connector_turns import Wire, frame
from .test_relay_bounds import until

KINDS = ("booking.slots", "booking.status", "booking.view", "booking.create", "booking.cancel",
         "booking.reschedule")
CHANGES = {"booking.create", "booking.cancel", "booking.reschedule"}


class ConnectorQueue(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.connector = BookingConnector(lambda: None, workers=1, queue_limit=5)
        self.wire = self.connector._ws = Wire()
        self.go = threading.Semaphore(0)
        self.started = []
        self.kinds = {}
        self.count = 0
        self.since_read = set()       # the networks whose change started since the last read
        self.connector.command = self.command

    def command(self, cmd, guard=None):
        self.started.append(cmd["payload"]["name"])
        self.go.acquire(timeout=60)
        return {"ok": True}

    def waiting(self):
        with self.connector._waiting_lock:
            return ({s: len(q) for s, q in self.connector._changes.items()},
                    {s: len(q) for s, q in self.connector._reads.items()})

    def settle(self, started_before):
        """Until the single worker has started the next request, or nothing waits to start."""
        until(lambda: len(self.started) > started_before or not any(self.waiting()), "the next start")

    def check_start(self, name, changes, reads):
        kind, site = self.kinds[name]
        if kind in CHANGES:
            if reads:
                assert site not in self.since_read, (name, self.since_read)
                self.since_read.add(site)
            else:
                self.since_read = {site}
        else:
            assert set(changes) <= self.since_read, (name, changes, self.since_read)
            self.since_read = set()

    @rule(kind=st.sampled_from(KINDS), site=st.sampled_from(["A", "B", "C", ""]), burst=st.integers(1, 8))
    def arrive(self, kind, site, burst):
        for _ in range(burst):
            name = f"r{self.count}"
            self.count += 1
            self.kinds[name] = (kind, site)
            changes, reads = self.waiting()
            idle = len(self.started) == len({f["id"] for f in self.wire.sent} & set(self.started))
            sent = len(self.wire.sent)
            before = len(self.started)
            self.connector._enqueue(frame(name, kind, site=site))
            refused = [f["id"] for f in self.wire.sent[sent:]]
            if kind in CHANGES and refused:
                mine = changes.get(site, 0)
                if refused == [name]:
                    assert all(n <= mine + 1 for n in changes.values()), (changes, site)
                else:
                    (pushed,) = refused
                    assert self.kinds[pushed][0] in CHANGES
                    assert changes[self.kinds[pushed][1]] == max(changes.values()) > mine + 1
            if idle and not refused:
                self.settle(before)
                self.check_start(self.started[-1], changes, reads)

    @rule()
    def finish(self):
        running = [n for n in self.started if n not in {f["id"] for f in self.wire.sent}]
        if not running:
            return
        changes, reads = self.waiting()
        before = len(self.started)
        self.go.release()
        until(lambda: running[0] in {f["id"] for f in self.wire.sent}, "the running request answered")
        self.settle(before)
        if len(self.started) > before:
            self.check_start(self.started[-1], changes, reads)

    @invariant()
    def answered_once(self):
        ids = [f["id"] for f in self.wire.sent]
        assert len(ids) == len(set(ids))

    def teardown(self):
        try:
            for _ in range(self.count + 1):
                self.go.release()
            until(lambda: len(self.wire.sent) == self.count, "every request answered")
            assert sorted(f["id"] for f in self.wire.sent) == sorted(self.kinds)
            assert (self.connector._slots._value, self.connector._write_slots._value) == (1 + 5, 1 + 16)
        finally:
            for _ in range(self.count + 1):
                self.go.release()
            self.connector.stop()


TestConnectorQueue = ConnectorQueue.TestCase
TestConnectorQueue.settings = budget(ci=25, local=400, steps=30)
