"""A flood of changes (creates, cancels, reschedules with bogus data: each
needs only the page's challenge) from one network must neither hold every
patient's read behind it nor queue a patient's own booking behind all of its
changes: the changes of the sites are taken in turn, and a waiting read has
its turn after one change of each site."""

import threading

from app.online_booking.connector import BookingConnector

from .test_connector_turns import Wire, frame
from .test_relay_bounds import until


def held_connector():
    """A connector of one worker whose first request is held until released, and the order its
    requests started in."""
    connector = BookingConnector(lambda: None, workers=1, queue_limit=6)
    wire = connector._ws = Wire()
    started, first_held, release = [], threading.Event(), threading.Event()

    def command(cmd, guard=None):
        started.append(cmd["payload"]["name"])
        if len(started) == 1:
            first_held.set()
            release.wait(30)
        return {"ok": True}

    connector.command = command
    return connector, wire, started, first_held, release


CHANGES = ("booking.create", "booking.cancel", "booking.reschedule")


def test_an_outsider_s_flood_of_changes_holds_neither_the_reads_nor_another_site_s_booking():
    connector, wire, started, first_held, release = held_connector()
    try:
        connector._enqueue(frame("x0", "booking.create", site="X"))
        assert first_held.wait(30)
        for n in range(1, 12):
            connector._enqueue(frame(f"x{n}", CHANGES[n % 3], site="X"))
        connector._enqueue(frame("read", "booking.status", site="P"))
        connector._enqueue(frame("slots", site="Q"))
        connector._enqueue(frame("book", "booking.create", site="P"))
        release.set()
        until(lambda: len(wire.sent) == 15, "every reply")
        # a change of each site, then a read; the flood's changes go on between the others
        assert started[:7] == ["x0", "book", "read", "x1", "slots", "x2", "x3"]
        assert sorted(started) == sorted(["x%d" % n for n in range(12)] + ["read", "slots", "book"])
        assert (connector._slots._value, connector._write_slots._value) == (1 + 6, 1 + 16)
    finally:
        release.set()
        connector.stop()


def test_a_patient_s_change_finds_room_when_an_outsider_s_changes_fill_it():
    connector, wire, started, first_held, release = held_connector()
    try:
        connector._enqueue(frame("x0", "booking.create", site="X"))
        assert first_held.wait(30)
        # the changes' room filled by two networks of one outsider, the first holding more
        for n in range(1, 11):
            connector._enqueue(frame(f"x{n}", CHANGES[n % 3], site="X"))
        for n in range(6):
            connector._enqueue(frame(f"y{n}", "booking.create", site="Y"))
        assert wire.sent == []
        connector._enqueue(frame("book", "booking.create", site="P"))
        connector._enqueue(frame("move", "booking.reschedule", site="Q"))
        # the newest waiting change of the network holding the most makes room for each patient
        assert [(f["id"], f["reply"]["code"]) for f in wire.sent] == [("x10", "busy"), ("x9", "busy")]
        # another network gains room only while one holds more than it, never by taking turns
        for n in range(6, 12):
            connector._enqueue(frame(f"y{n}", "booking.create", site="Y"))
        assert [f["id"] for f in wire.sent[2:]] == ["x8", "y7", "y8", "y9", "y10", "y11"]
        release.set()
        until(lambda: len(wire.sent) == 25, "every reply")
        assert sorted(started) == sorted(["x%d" % n for n in range(8)] + ["y%d" % n for n in range(7)]
                                         + ["book", "move"])
        assert (connector._slots._value, connector._write_slots._value) == (1 + 6, 1 + 16)
    finally:
        release.set()
        connector.stop()
