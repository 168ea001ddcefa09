"""The live server's line drops for a moment (a network blip, the relay
restarted): another server of the branch dialling in that moment must not
take the seat, or the bookings before the blip sit in one database and those
after it in the other."""

import pytest

from .booking_runtime import Page
from .test_live_server import OLD, RESTORED
from .test_relay_bounds import until


@pytest.mark.xfail(strict=True, reason="the relay keeps no memory of the branch's live server once its line "
                                       "ends: another server dialling before the live one dials again takes "
                                       "the seat, and the live one is then refused and stays off")
def test_another_server_dialling_in_the_live_server_s_blip_is_refused(start_worker, sockets):
    url = start_worker()
    live = sockets(url)
    assert live.hello(server=RESTORED)["t"] == "welcome"
    live.close()          # the live server's line drops; it dials again a moment later
    page = Page(url)
    until(lambda: page.command("booking.slots", doctor_public_id="doc10", days=1).status_code == 503,
          "the relay saw the line end")
    other = sockets(url)
    assert other.hello(server=OLD) == {"t": "refused", "code": "seat_taken", "server": RESTORED}
    again = sockets(url)
    assert again.hello(server=RESTORED)["t"] == "welcome"
