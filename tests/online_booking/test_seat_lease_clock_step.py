"""The relay's clock steps back (a host's clock set right, the object moved to
a machine whose clock is behind) after the live server's lease was written:
the lease must still run out within its own length from now, or another
server of the branch is told to wait hours while the live one is gone."""

import time

from .booking_runtime import Socket, bindings, localworker, proof_header
from .test_live_server import OLD, RESTORED
from .test_relay_bounds import until

STEP_AFTER_MS = 3000
STEP_MS = 3600 * 1000


def clock_stepping_back(module):
    """The worker's module with its clock one hour behind from STEP_AFTER_MS after it starts."""
    from app.online_booking import pagewright

    return ("const __wall = Date.now, __began = __wall();\n"
            f"Date.now = () => {{ const t = __wall(); return t - __began > {STEP_AFTER_MS} ? t - {STEP_MS} : t; }};\n"
            + pagewright.build_worker_module())


def behind(url):
    """A connector's socket whose upgrade proof is timed by the relay's clock, now behind."""
    return Socket(url, header=proof_header(at_ms=round(time.time() * 1000) - STEP_MS))


def test_a_lease_written_before_the_relay_s_clock_stepped_back_runs_out_within_its_length(tmp_path, siteverify):
    lease_ms = 4000
    worker = localworker.LocalWorker(tmp_path / "stepping", bindings(SEAT_LEASE_MS=lease_ms),
                                     siteverify_url=siteverify.url, module_text=clock_stepping_back(None))
    url = worker.start().url
    opened = []
    try:
        began = time.monotonic()
        live = Socket(url)
        opened.append(live)
        assert live.hello(server=RESTORED)["t"] == "welcome"
        live.close()
        time.sleep(max(0.0, began + STEP_AFTER_MS / 1000 + 1.0 - time.monotonic()))
        other = behind(url)
        opened.append(other)
        answer = other.hello(server=OLD)
        if answer["t"] == "refused":
            assert answer["code"] == "seat_held" and 0 < answer["retry_ms"] <= lease_ms, answer

        def welcomed():
            sock = behind(url)
            opened.append(sock)
            return sock.hello(server=OLD)["t"] == "welcome"

        until(welcomed, "the seat taken once the lease has run out", every=0.3)
    finally:
        for sock in opened:
            sock.close()
        worker.stop()
