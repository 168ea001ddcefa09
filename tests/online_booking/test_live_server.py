"""One live server per branch: a restored clinic server and its old machine,
back on the line with its own database and the same connector secret, never
take the page's seat in turn. The relay refuses the second server while the
first is live, the refused one stays off until the staff connect it again,
every booking lands in the live server's database, and the staff side of
both servers names the other."""

import shutil
import time
from datetime import timedelta

from sqlmodel import Session, select

from app.models import Appointment
from app.online_booking.connector import SEAT_TAKEN, BookingConnector

from .booking_runtime import MASTER, Page
from .conftest import Clinic, Desk
from .test_relay_bounds import until
from .test_relay_shares import create

RESTORED = "11111111-1111-4111-8111-111111111111"
OLD = "22222222-2222-4222-8222-222222222222"


def second_server(tmp_path, template):
    """The old machine: a database of its own (the same clinic, doctors and page secret)."""
    from app.db import create_engine_for_url
    from app.online_booking import crypto
    from app.online_booking.models import OnlineBookingConnection

    path = tmp_path / "old-machine.db"
    shutil.copyfile(template(), path)
    engine = create_engine_for_url(f"sqlite:///{path}")
    session = Session(engine)
    desk = Desk(session, Clinic(session))
    session.add(OnlineBookingConnection(id=1, worker_host="booking.example.workers.dev",
                                        encrypted_secret=crypto.seal("ms:" + MASTER), state="connecting"))
    session.commit()
    return engine, desk


def appointments(engine):
    with Session(engine) as s:
        return len(s.exec(select(Appointment)).all())


def status(engine):
    from app.online_booking import pagewright

    with Session(engine) as s:
        return pagewright.status(s)


def test_a_second_server_of_the_branch_is_refused_and_stays_off_until_staff_connect_it(
        start_worker, clinic_server, desk, engine, tmp_path, _sqlite_template):
    from app.online_booking.models import OnlineBookingConnection

    url = start_worker(turnstile_disabled=True)
    old_engine, old_desk = second_server(tmp_path, _sqlite_template)
    old_sessions = lambda: Session(old_engine)  # noqa: E731
    restored = BookingConnector(clinic_server, base_url=url, heartbeat_s=0.2, reconnect_s=(0.2, 0.5),
                                server_id=RESTORED).start()
    old = None
    page = Page(url)
    try:
        assert restored.welcomed.wait(60)
        old = BookingConnector(old_sessions, base_url=url, heartbeat_s=0.2, reconnect_s=(0.2, 0.5),
                               server_id=OLD).start()
        until(lambda: status(old_engine)["last_error_code"] == SEAT_TAKEN, "the old machine refused")
        until(lambda: status(engine)["rival_server"] == OLD, "the live server told of its rival")
        shown = status(old_engine)
        assert (shown["state"], shown["live_server"]) == ("error", RESTORED)

        day = (desk.sd._now_local_naive() + timedelta(days=2)).date().isoformat()
        replies = []
        for n in range(8):
            replies.append(create(page, desk, day, n, n)[1])
            time.sleep(0.3)   # many of the old machine's re-dial pauses pass meanwhile
        assert [r.json()["ok"] for r in replies] == [True] * 8
        assert (appointments(engine), appointments(old_engine)) == (8, 0)
        assert not old.welcomed.is_set() and status(engine)["state"] == "connected"

        # the restored server goes away: the old machine still stays off on its own
        restored.stop()
        time.sleep(2)
        assert not old.welcomed.is_set()
        assert page.command("booking.slots", doctor_public_id="doc10", days=1).status_code == 503

        # the staff connect the old machine again (as connect and repair leave the row)
        with Session(old_engine) as s:
            row = s.get(OnlineBookingConnection, 1)
            row.state, row.last_error_code = "connecting", ""
            s.add(row)
            s.commit()
        assert old.welcomed.wait(60)
        assert status(old_engine)["live_server"] == ""
        assert page.command("booking.slots", doctor_public_id="doc10", days=1).json()["ok"]
    finally:
        restored.stop()
        if old is not None:
            old.stop()
        page.close()
        old_desk.session.close()
        old_engine.dispose()


def test_the_same_server_dialling_again_takes_its_seat_back(start_worker, sockets):
    """A seat held by a server is taken over by that server's new line (a half-open old socket), not by
    another's; a hello naming no server is not taken for the seat's server."""
    url = start_worker()
    first = sockets(url)
    first.send(hello_of(first, RESTORED))
    assert first.recv()["t"] == "welcome"
    for server in ("", OLD):
        other = sockets(url)
        other.send(hello_of(other, server))
        assert other.recv() == {"t": "refused", "code": "seat_taken", "server": RESTORED}
        assert first.recv() == {"t": "rival", "server": server}
    again = sockets(url)
    again.send(hello_of(again, RESTORED.upper()))
    assert again.recv()["t"] == "welcome"
    frames, code = first.closed()
    assert (frames, code) == ([{"t": "replaced"}], 4409)


def hello_of(sock, server):
    from app.online_booking.connector import proof

    return {"t": "hello", "role": "main", "branch": "main", "key_version": 1, "server": server,
            "proof": proof(MASTER, sock.challenge["nonce"], "main", "main", 1)}
