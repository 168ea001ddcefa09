"""The live server's line goes silent (its network cut, no close reaching the
relay) and the relay ends the seat for silence: the seat stays that server's
for the whole lease counted from when its line was last heard, not from the
last time the lease happened to be written, so another server dialling in
that time is still told to wait.

The relay's own clock runs here, so only what holds however slow the
machine is gets asserted: the time left that the relay names lies between
the lease counted from our ping's sending and the one counted from its pong's
arrival, taken at the two ends of the other server's dial."""

import time

from .test_live_server import OLD, RESTORED
from .test_relay_bounds import PATIENCE_S, until

# the relay rounds the time left up to a whole millisecond, and our clock reads apart from its
ROUNDING_S = 0.002


def test_a_silent_live_server_keeps_the_seat_for_the_lease_after_it_was_last_heard(start_worker, sockets):
    # a silence bound that a starved test thread does not reach between the welcome and its ping, and a
    # lease that outlives the silence by as much again
    lease_s, silence_s = 40.0, 20.0
    url = start_worker(SEAT_LEASE_MS=int(lease_s * 1000), CONNECTOR_SILENCE_MS=int(silence_s * 1000))
    live = sockets(url)
    assert live.hello(server=RESTORED)["t"] == "welcome"
    welcomed = time.monotonic()
    # the line heard again well after its welcome (the relay keeps a hearing at most once a second)
    time.sleep(5.0)
    pinged = time.monotonic()
    live.send({"t": "ping", "seq": 1})
    assert live.recv()["t"] == "pong"
    ponged = time.monotonic()
    # silent from here: the relay ends the seat for silence, with no close from the live server
    live.ws.settimeout(PATIENCE_S)
    assert live.closed() == ([], 4408)
    dialled = time.monotonic()
    answer = sockets(url).hello(server=OLD)
    answered = time.monotonic()
    if answer["t"] == "welcome":   # only a machine too slow to dial within the lease since the ping
        assert answered - pinged >= lease_s, (answer, answered - pinged)
    else:
        assert answer["t"] == "refused" and answer["code"] == "seat_held", answer
        left = answer["retry_ms"] / 1000
        # counted from the ping's hearing: never from the welcome (5 s earlier), nor from the silence's end
        assert lease_s - (answered - pinged) - ROUNDING_S <= left <= lease_s - (dialled - ponged) + ROUNDING_S, (
            left, answered - pinged, dialled - ponged, pinged - welcomed)
    until(lambda: sockets(url).hello(server=OLD)["t"] == "welcome", "the seat taken after the lease", every=0.5)
