"""A clinic server is one server across its own restarts and processes: the
next process's connector (the same identity, the same database) dialling
while the old process's line is still live takes the seat over as a
handover. Neither side marks the page taken by another machine, a blip of
the new line before its first heartbeat is only a blip, and of two
application processes each running the connector one serves while the other
stands by, taking over once the serving one's line ends or goes silent."""

import itertools
from datetime import timedelta

from app.online_booking.connector import LINES_KEPT, LINES_KEY, BookingConnector

from .test_live_server import status
from .test_relay_bounds import until

SERVER = "55555555-5555-4555-8555-555555555555"
LISTINGS = itertools.count()


def connector(sessions, url, **options):
    """A process's connector of the one server: no heartbeat within the test unless asked."""
    options.setdefault("heartbeat_s", 30.0)
    return BookingConnector(sessions, base_url=url, reconnect_s=(0.2, 0.5), server_id=SERVER, **options).start()


def serves(page):
    """The page reaches the clinic: a listing no earlier request asked (never the relay's cache)."""
    day = (__import__("datetime").date(2025, 1, 13) + timedelta(days=next(LISTINGS) % 300)).isoformat()
    return page.command("booking.slots", doctor_public_id="doc10", date_from=day, days=1).status_code == 200


def standing_by(conn):
    return conn._handed_over and not conn.welcomed.is_set()


def test_a_restart_over_its_own_live_line_and_a_blip_before_the_first_heartbeat(start_worker, clinic_server,
                                                                               desk, engine):
    from .booking_runtime import Page

    url = start_worker(turnstile_disabled=True)
    page = Page(url)
    old = connector(clinic_server, url)
    new = None
    try:
        assert old.welcomed.wait(60)
        new = connector(clinic_server, url)        # the next process, while the old line is still live
        assert new.welcomed.wait(60)
        until(lambda: standing_by(old), "the old process hands the line over")
        shown = status(engine)
        assert (shown["state"], shown["last_error_code"], shown["live_server"]) == ("connected", "", "")
        assert serves(page)

        # the new line blips before any heartbeat: it dials again and the page serves again
        line = new._ws
        line.shutdown()
        until(lambda: new._ws is not None and new._ws is not line and new.welcomed.is_set(), "the new line again")
        until(lambda: serves(page), "the page serves after the blip", patience=60)
        assert status(engine)["last_error_code"] == ""
    finally:
        if new is not None:
            new.stop()
        old.stop()
        page.close()


def test_two_application_processes_one_serves_the_other_stands_by(start_worker, clinic_server, desk, engine):
    from .booking_runtime import Page

    url = start_worker(turnstile_disabled=True)
    page = Page(url)
    first = connector(clinic_server, url, heartbeat_s=0.3)
    second = None
    try:
        assert first.welcomed.wait(60)
        second = connector(clinic_server, url, heartbeat_s=0.3)
        assert second.welcomed.wait(60)
        until(lambda: standing_by(first), "the first process stands by")
        # the standing-by process looks at the row many times and never takes the line back
        line = second._ws
        looked = []
        held = first._line_held
        first._line_held = lambda: looked.append(held()) or looked[-1]
        until(lambda: len(looked) >= 6, "the standing-by process looked again")
        assert all(looked) and second._ws is line and standing_by(first)
        assert serves(page)

        # the serving process ends without tidying its row (killed): the other takes over once it is silent
        second._lost = lambda: None
        second.stop()
        until(lambda: first.welcomed.is_set(), "the standing-by process takes over", patience=60)
        assert serves(page) and status(engine)["last_error_code"] == ""
    finally:
        if second is not None:
            second.stop()
        first.stop()
        page.close()


def test_marks_drawn_at_once_by_two_processes_are_both_kept(clinic_server, engine):
    """Each dial's mark is kept under the setting row's lock; the setting keeps the latest LINES_KEPT."""
    import threading

    from app.models import SystemSetting
    from sqlmodel import Session

    a, b = BookingConnector(clinic_server), BookingConnector(clinic_server)
    try:
        go = threading.Barrier(2)
        marks = []

        def draw(conn):
            go.wait()
            for _ in range(5):
                marks.append(conn._mark_line())

        threads = [threading.Thread(target=draw, args=(c,)) for c in (a, b)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert len(marks) == 10 and all(a._our_line(m) and b._our_line(m) for m in marks)
        for _ in range(LINES_KEPT):
            a._mark_line()
        assert not any(a._our_line(m) for m in marks)
        assert not a._our_line("0" * 32) and not a._our_line(None) and not a._our_line(marks[0].upper())
        with Session(engine) as s:
            row = s.get(SystemSetting, LINES_KEY)
            row.value = "{not json"
            s.add(row)
            s.commit()
        assert not a._our_line(marks[-1])
        assert a._our_line(a._mark_line())
    finally:
        a.stop()
        b.stop()
