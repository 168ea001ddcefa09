"""A clinic server restored from a copy of the whole machine carries the old
machine's node identity. The relay cannot tell the two apart by name, so it
lets the second take the seat as the same server dialling again; the one
that hears "replaced" while its own line is live knows another machine holds
its identity, and stays off until the staff connect it again, so the two
never take the seat in turn and every booking lands in one database."""

import time
from datetime import timedelta

from sqlmodel import Session

from app.online_booking.connector import SEAT_TAKEN, BookingConnector

from .booking_runtime import Page
from .test_live_server import Turns, appointments, second_server, status, welcome
from .test_relay_bounds import until
from .test_relay_shares import book, create, stored_creates, told_made

CLONED = "44444444-4444-4444-8444-444444444444"


def test_two_machines_of_one_identity_never_take_the_seat_in_turn(start_worker, clinic_server, desk, engine,
                                                                   tmp_path, _sqlite_template):
    from app.online_booking.models import OnlineBookingConnection

    url = start_worker(turnstile_disabled=True)
    old_engine, old_desk = second_server(tmp_path, _sqlite_template)
    old = BookingConnector(lambda: Session(old_engine), base_url=url, heartbeat_s=0.2, reconnect_s=(0.2, 0.3),
                           server_id=CLONED)
    turns = Turns(old)
    old.start()
    restored = None
    page = Page(url)
    try:
        welcome(old, "the old machine")
        # the restored copy comes up: as the same server to the relay, it takes the seat
        restored = BookingConnector(lambda: Session(engine), base_url=url, heartbeat_s=0.2, reconnect_s=(0.2, 0.3),
                                    server_id=CLONED).start()
        welcome(restored, "the restored copy, as the same server")
        until(lambda: status(old_engine)["last_error_code"] == SEAT_TAKEN, "the replaced machine stays off")
        shown = status(old_engine)
        assert (shown["state"], shown["live_server"]) == ("error", CLONED)
        replaced = len(turns.dials)

        # eight patients book, each told by the booking's status when its create's answer was lost (on a
        # loaded machine a create can run past the relay's wait), and booking again when it was not made
        day = (desk.sd._now_local_naive() + timedelta(days=2)).date().isoformat()
        patients = []
        for n in range(8):
            patients.append(book(page, lambda key: create(page, desk, day, n, n, key)[1], again_on_busy=True))
            turns.wait()   # the old machine's loop turns meanwhile: each time it could have dialled again
        assert [tries[-1][1].json() for tries in patients if tries[-1][1].json().get("ok") is not True] == []
        # every booking its patient was told of, and no other, is stored, and in one database
        made = set().union(*map(told_made, patients))
        assert (stored_creates(desk.session), stored_creates(old_desk.session)) == (made, set())
        assert (appointments(engine), appointments(old_engine)) == (8, 0)
        assert not old.welcomed.is_set() and len(turns.dials) == replaced
        welcome(restored, "the restored copy, still live")

        # the staff connect the old machine again: it dials as before
        restored.stop()
        connected = time.monotonic()
        with Session(old_engine) as s:
            row = s.get(OnlineBookingConnection, 1)
            row.state, row.last_error_code = "connecting", ""
            s.add(row)
            s.commit()
        turns.welcome("the old machine, once the staff connected it again", since=connected)
        until(lambda: status(old_engine)["state"] == "connected", "the old machine connected again")
    finally:
        if restored is not None:
            restored.stop()
        old.stop()
        page.close()
        old_desk.session.close()
        old_engine.dispose()
