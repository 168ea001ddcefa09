"""A clinic server restored from a copy of the whole machine carries the old
machine's node identity. The relay cannot tell the two apart by name, so it
lets the second take the seat as the same server dialling again; the one
that hears "replaced" while its own line is live knows another machine holds
its identity, and stays off until the staff connect it again, so the two
never take the seat in turn and every booking lands in one database."""

from datetime import timedelta

from sqlmodel import Session

from app.online_booking.connector import SEAT_TAKEN, BookingConnector

from .booking_runtime import Page
from .test_live_server import Turns, appointments, second_server, status
from .test_relay_bounds import until
from .test_relay_shares import create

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
        assert old.welcomed.wait(60)
        # the restored copy comes up: as the same server to the relay, it takes the seat
        restored = BookingConnector(lambda: Session(engine), base_url=url, heartbeat_s=0.2, reconnect_s=(0.2, 0.3),
                                    server_id=CLONED).start()
        assert restored.welcomed.wait(60)
        until(lambda: status(old_engine)["last_error_code"] == SEAT_TAKEN, "the replaced machine stays off")
        shown = status(old_engine)
        assert (shown["state"], shown["live_server"]) == ("error", CLONED)
        replaced = len(turns.dials)

        day = (desk.sd._now_local_naive() + timedelta(days=2)).date().isoformat()
        replies = []
        for n in range(8):
            replies.append(create(page, desk, day, n, n)[1])
            turns.wait()   # the old machine's loop turns meanwhile: each time it could have dialled again
        assert [r.status_code for r in replies] == [200] * 8
        assert (appointments(engine), appointments(old_engine)) == (8, 0)
        assert restored.welcomed.is_set() and not old.welcomed.is_set()
        assert len(turns.dials) == replaced

        # the staff connect the old machine again: it dials as before
        restored.stop()
        with Session(old_engine) as s:
            row = s.get(OnlineBookingConnection, 1)
            row.state, row.last_error_code = "connecting", ""
            s.add(row)
            s.commit()
        assert old.welcomed.wait(60)
        until(lambda: status(old_engine)["state"] == "connected", "the old machine connected again")
    finally:
        if restored is not None:
            restored.stop()
        old.stop()
        page.close()
        old_desk.session.close()
        old_engine.dispose()
