"""The order in which the connector starts what waits: a patient's change
before every waiting read, and the reads of the sites in turn, so that
neither a flood of reads answers a booking "busy" nor one site's many reads
queue a patient of another behind them all."""

import json
import threading

from app.online_booking.connector import BookingConnector

from .test_relay_bounds import until


class Wire:
    """The relay's end of the line: the frames the connector sends."""

    def __init__(self):
        self.sent = []

    def send(self, text):
        self.sent.append(json.loads(text))


def frame(name, type_="booking.slots", site="", t="command"):
    return {"t": t, "command": {"type": type_, "payload": {"name": name}}, "site": site,
            "deadline_ms": 60000, "id": name}


def test_changes_first_then_the_reads_of_each_site_in_turn():
    connector = BookingConnector(lambda: None, workers=1, queue_limit=6)
    wire = connector._ws = Wire()
    started, first_held, release = [], threading.Event(), threading.Event()

    def command(cmd, guard=None):
        started.append(cmd["payload"]["name"])
        if len(started) == 1:
            first_held.set()
            release.wait(30)
        return {"ok": True, "name": cmd["payload"]["name"]}

    connector.command = command
    try:
        connector._enqueue(frame("a1", site="A"))
        assert first_held.wait(30)
        # one site's flood, then a patient of each of two other sites; the reads' room is then full
        for name, site in [("a2", "A"), ("a3", "A"), ("a4", "A"), ("b1", "B"), ("c1", "C"), ("a5", "A")]:
            connector._enqueue(frame(name, site=site))
        connector._enqueue(frame("a6", site="A"))
        assert wire.sent == [{"t": "reply", "id": "a6", "reply": connector_busy()}]
        # the patients' changes have room of their own, whatever the reads hold
        connector._enqueue(frame("create", "booking.create", site="D"))
        connector._enqueue(frame("cancel", "booking.cancel", site="A"))
        release.set()
        until(lambda: len(wire.sent) == 10, "every reply")
        assert started == ["a1", "create", "cancel", "a2", "b1", "c1", "a3", "a4", "a5"]
        assert all(f["reply"]["ok"] for f in wire.sent[1:])
        assert (connector._slots._value, connector._write_slots._value) == (1 + 6, 1 + 16)
    finally:
        release.set()
        connector.stop()


def connector_busy():
    from app.online_booking.connector import BUSY

    return BUSY
