"""The relay's clock steps back (a host's clock set right, the object moved to
a machine whose clock is behind) after the live server's lease was written:
the lease must still run out within its own length from now, or another
server of the branch is told to wait hours while the live one is gone."""

import time

import websocket

from .booking_runtime import Socket, bindings, localworker, proof_header
from .test_live_server import OLD, RESTORED
from .test_relay_bounds import until

STEP_MS = 3600 * 1000


def clock_stepping_back():
    """The worker's module with its clock set one hour back once the relay has handled the first close of
    a socket (the live line's, whose lease is written then): a step at a known point of the relay's work,
    however slow the machine is."""
    from app.online_booking import pagewright

    return ("const __wall = Date.now;\nlet __behind = 0;\nDate.now = () => __wall() - __behind;\n"
            + pagewright.build_worker_module()
            + "\nconst __close = BookingRelay.prototype.webSocketClose;\n"
            + "BookingRelay.prototype.webSocketClose = async function (...args) {\n"
            + f"  try {{ return await __close.apply(this, args); }} finally {{ __behind = {STEP_MS}; }}\n}};\n")


def behind(url):
    """A connector's socket whose upgrade proof is timed by the relay's clock once it is behind; None while
    the relay refuses it (its clock not stepped yet)."""
    try:
        return Socket(url, header=proof_header(at_ms=round(time.time() * 1000) - STEP_MS))
    except websocket.WebSocketBadStatusException as refused:
        assert refused.status_code == 401
        return None


def test_a_lease_written_before_the_relay_s_clock_stepped_back_runs_out_within_its_length(tmp_path, siteverify):
    lease_ms = 4000
    worker = localworker.LocalWorker(tmp_path / "stepping", bindings(SEAT_LEASE_MS=lease_ms),
                                     siteverify_url=siteverify.url, module_text=clock_stepping_back())
    url = worker.start().url
    opened = []

    def dial():
        sock = behind(url)
        if sock is not None:
            opened.append(sock)
        return sock

    try:
        live = Socket(url)
        opened.append(live)
        assert live.hello(server=RESTORED)["t"] == "welcome"
        live.close()
        other = until(dial, "the relay's clock stepped back after the live line's close", every=0.2)
        # the lease, written an hour ahead of the relay's clock now, runs from now: never longer
        answer = other.hello(server=OLD)
        assert answer["t"] == "refused" and answer["code"] == "seat_held", answer
        assert 0 < answer["retry_ms"] <= lease_ms, answer

        def welcomed():
            sock = dial()
            return sock is not None and sock.hello(server=OLD)["t"] == "welcome"

        until(welcomed, "the seat taken once the lease has run out", every=0.3)
    finally:
        for sock in opened:
            sock.close()
        worker.stop()
