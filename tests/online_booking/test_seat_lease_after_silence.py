"""The live server's line goes silent (its network cut, no close reaching the
relay) and the relay ends the seat for silence: the seat stays that server's
for the whole lease counted from when its line was last heard, not from the
last time the lease happened to be written, so another server dialling in
that time is still told to wait."""

import time

import pytest

from .test_live_server import OLD, RESTORED
from .test_relay_bounds import until


def test_a_silent_live_server_keeps_the_seat_for_the_lease_after_it_was_last_heard(start_worker, sockets):
    lease_s = 24.0
    url = start_worker(SEAT_LEASE_MS=int(lease_s * 1000), CONNECTOR_SILENCE_MS=8000)
    live = sockets(url)
    assert live.hello(server=RESTORED)["t"] == "welcome"
    welcomed = time.monotonic()
    time.sleep(5.0)
    pinged = time.monotonic()
    live.send({"t": "ping", "seq": 1})
    assert live.recv()["t"] == "pong"
    # silent from here: the relay ends the seat for silence, with no close from the live server;
    # another server dials after the lease counted from the welcome, within the one from the ping
    time.sleep(max(0.0, (welcomed + pinged) / 2 + lease_s - time.monotonic()))
    dialled = time.monotonic()
    answer = sockets(url).hello(server=OLD)
    if answer["t"] == "welcome" and dialled > pinged + lease_s - 0.5:
        pytest.skip("the machine was too slow to dial within the lease")
    assert answer["t"] == "refused" and answer["code"] == "seat_held", answer
    assert 0 < answer["retry_ms"] <= lease_s * 1000
    until(lambda: sockets(url).hello(server=OLD)["t"] == "welcome", "the seat taken after the lease", every=0.5)
