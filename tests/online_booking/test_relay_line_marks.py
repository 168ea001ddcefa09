"""The mark a connector's hello gives its line is told to the line it
replaces, by which a connector of the same database hands over instead of
taking the new line for a copy of its machine. One who holds the server's
secret but not its database learns such a mark whenever the server's own line
replaces it; naming it again must not pass for the server's next process."""

import uuid

from .booking_runtime import Socket


def mark():
    return uuid.uuid4().hex


def test_a_line_mark_heard_before_is_refused_and_the_live_line_is_not_told_of_it(start_worker):
    url = start_worker(turnstile_disabled=True)
    outsider, real = Socket(url), None
    try:
        assert outsider.hello(line=mark())["t"] == "welcome"
        # the server's own line replaces the outsider's, which is told the server's mark
        real_mark = mark()
        real = Socket(url)
        assert real.hello(line=real_mark)["t"] == "welcome"
        frames, _ = outsider.closed()
        assert {"t": "replaced", "line": real_mark} in frames
        # the outsider dials again naming that mark: refused, and the live line is told nothing
        again = Socket(url)
        assert again.hello(line=real_mark) == {"t": "refused", "code": "bad_hello"}
        again.close()
        real.send({"t": "ping", "seq": 1})
        assert real.recv()["t"] == "pong"
        # the server's next line, with a mark of its own, still takes over
        nxt = Socket(url)
        assert nxt.hello(line=mark())["t"] == "welcome"
        frames, _ = real.closed()
        assert [f["t"] for f in frames] == ["replaced"]
        nxt.close()
    finally:
        outsider.close()
        if real:
            real.close()


def test_a_mark_stays_spent_after_its_line_ended(start_worker):
    """The marks heard are kept in the relay's storage, not with the line that named them."""
    url = start_worker(turnstile_disabled=True)
    first = mark()
    conn = Socket(url)
    assert conn.hello(line=first)["t"] == "welcome"
    conn.close()
    again = Socket(url)
    assert again.hello(line=first) == {"t": "refused", "code": "bad_hello"}
    again.close()
