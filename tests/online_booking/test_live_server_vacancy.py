"""The live server's line drops for a moment (a network blip, the relay
restarted): another server of the branch dialling in that moment must not
take the seat, or the bookings before the blip sit in one database and those
after it in the other. The seat stays the last live server's for a lease;
another server dialling within it is told so and asks again after it, and
takes the seat only when the live one never came back."""

import time

from sqlmodel import Session

from app.online_booking.connector import BookingConnector

from .booking_runtime import Page
from .test_live_server import OLD, RESTORED, second_server, status
from .test_relay_bounds import until


def dropped(sock):
    """The line cut without a closing handshake, as a network blip leaves it."""
    sock.ws.shutdown()


def offline(url):
    page = Page(url)
    until(lambda: page.command("booking.slots", doctor_public_id="doc10", days=1).status_code == 503,
          "the relay saw the line end")
    page.close()


def refused_held(answer):
    left = answer.pop("retry_ms", None)
    assert isinstance(left, int) and 0 < left <= 120000, left
    return answer


def test_another_server_dialling_in_the_live_server_s_blip_is_refused(start_worker, sockets):
    url = start_worker()
    for end in (dropped, lambda s: s.close()):    # a cut line, and one the live server closed itself
        live = sockets(url)
        assert live.hello(server=RESTORED)["t"] == "welcome"
        end(live)           # the live server's line ends; it dials again a moment later
        offline(url)
        other = sockets(url)
        assert refused_held(other.hello(server=OLD)) == {"t": "refused", "code": "seat_held", "server": RESTORED}
        # a hello naming no server is not the lease's server either
        assert refused_held(sockets(url).hello(server="")) == {"t": "refused", "code": "seat_held",
                                                                "server": RESTORED}
        again = sockets(url)
        assert again.hello(server=RESTORED)["t"] == "welcome"
        again.close()
        offline(url)


def test_the_lease_kept_while_the_live_server_is_heard_and_given_up_only_when_it_runs_out(start_worker, sockets):
    lease_s = 3.0
    url = start_worker(SEAT_LEASE_MS=int(lease_s * 1000))
    live = sockets(url)
    assert live.hello(server=RESTORED)["t"] == "welcome"
    # live well past the lease's life: its pings renew it
    for seq in range(12):
        live.send({"t": "ping", "seq": seq})
        assert live.recv()["t"] == "pong"
        time.sleep(0.5)
    cut = time.monotonic()
    dropped(live)
    offline(url)
    answer = sockets(url).hello(server=OLD)
    # the relay renews the lease when it sees the line end, after the cut: a welcome is right only once
    # the lease since the cut has run out (a machine too slow to dial within it)
    if answer["t"] == "welcome":
        assert time.monotonic() - cut >= lease_s, answer
    else:
        assert refused_held(answer)["code"] == "seat_held"
    # the live server never comes back: the other takes the seat once the lease has run out
    until(lambda: sockets(url).hello(server=OLD)["t"] == "welcome", "the seat taken after the lease", every=0.2)


def test_a_connector_told_the_seat_is_held_waits_out_the_lease_without_staying_off(
        start_worker, sockets, desk, tmp_path, _sqlite_template):
    url = start_worker(turnstile_disabled=True, SEAT_LEASE_MS=3000)
    old_engine, old_desk = second_server(tmp_path, _sqlite_template)
    live = sockets(url)
    assert live.hello(server=RESTORED)["t"] == "welcome"
    dropped(live)
    offline(url)
    old = BookingConnector(lambda: Session(old_engine), base_url=url, heartbeat_s=0.2, reconnect_s=(0.2, 0.5),
                           server_id=OLD).start()
    try:
        until(lambda: status(old_engine)["live_server"] == RESTORED, "the old machine told whose seat it is")
        shown = status(old_engine)
        assert shown["state"] == "connecting" and not old.welcomed.is_set(), shown
        # the restored server did not come back within the lease: the old machine's connector takes the seat
        assert old.welcomed.wait(60)
        assert status(old_engine)["live_server"] == ""
        page = Page(url)
        assert page.command("booking.slots", doctor_public_id="doc10", days=1).json()["ok"] is True
        page.close()
    finally:
        old.stop()
        old_desk.session.close()
        old_engine.dispose()
