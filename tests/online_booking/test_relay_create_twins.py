"""A create's twin (the browser's resend of one create: the same operation
key) behind a carrier's shared address whose share the address's other users
fill: while the first send is in flight the twin waits for it and gets its
answer; once the first booked, the twin and the page's status question reach
the clinic (answered there from the stored operation) outside the share. A
create of another key from that address still meets the share."""

import uuid

from .booking_runtime import Page, Socket
from .test_relay_bounds import in_thread, until

SHARED = "100.64.7.9"     # one address many patients of a carrier stand behind
BOOKED = {"ok": True, "op": "create", "result": {"booking_code": "QV-1"}, "manage_token": "m" * 20}


def create(page, key):
    return page.command("booking.create", op_key=key, doctor_public_id="doc10", start="2027-01-04T10:00",
                        full_name="Ahmed Ali Hassan", phone="01012345678")


def next_command(conn):
    frame = conn.recv()
    assert frame["t"] == "command", frame
    return frame


def test_a_create_twin_is_answered_as_its_first_send_behind_a_full_shared_address(start_worker):
    url = start_worker(turnstile_disabled=True)
    conn = Socket(url)
    assert conn.hello()["t"] == "welcome"
    page = Page(url, client=SHARED)
    key = str(uuid.uuid4())
    try:
        first = in_thread(lambda: create(page, key))
        sent = next_command(conn)
        assert sent["command"]["payload"]["op_key"] == key
        # the address's other users fill its share (4 at the connector at once)
        others = [in_thread(lambda n=n: Page(url, client=SHARED).command("booking.view", token=f"t{n}"))
                  for n in range(3)]
        held = [next_command(conn) for _ in others]
        assert all(f["command"]["type"] == "booking.view" for f in held)
        twin = in_thread(lambda: create(page, "  " + key.upper() + " "))
        fresh = create(page, str(uuid.uuid4()))
        assert (fresh.status_code, fresh.json()["code"]) == (429, "busy")

        conn.send({"t": "reply", "id": sent["id"], "reply": BOOKED})
        until(lambda: first and twin, "both sends answered")
        assert [(r.status_code, r.json()) for r in (first[0], twin[0])] == [(200, BOOKED)] * 2
        # the twin was never a request of its own: the next the connector sees is the next one sent
        probe = in_thread(lambda: Page(url, client="198.51.100.4").command("booking.status", op_key=str(uuid.uuid4())))
        asked = next_command(conn)
        assert asked["command"]["type"] == "booking.status"
        conn.send({"t": "reply", "id": asked["id"], "reply": {"ok": False, "code": "unknown_op"}})
        until(lambda: probe, "the probe answered")

        # booked: a later twin and the page's status question pass the full share to the stored operation
        filler = in_thread(lambda: Page(url, client=SHARED).command("booking.view", token="t9"))
        held.append(next_command(conn))
        over = create(page, str(uuid.uuid4()))
        assert (over.status_code, over.json()["code"]) == (429, "busy")
        for kind in ("booking.create", "booking.status"):
            asked_again = in_thread(lambda kind=kind: create(page, key) if kind == "booking.create"
                                    else page.command("booking.status", op_key=key))
            frame = next_command(conn)
            assert (frame["command"]["type"], frame["command"]["payload"]["op_key"]) == (kind, key)
            replayed = dict(BOOKED, replayed=True)
            conn.send({"t": "reply", "id": frame["id"], "reply": replayed})
            until(lambda: asked_again, "the booked key's question answered")
            assert (asked_again[0].status_code, asked_again[0].json()) == (200, replayed)
        for frame in held:
            conn.send({"t": "reply", "id": frame["id"], "reply": {"ok": False, "code": "invalid_token"}})
        until(lambda: all(others) and filler, "the address's other users answered")
    finally:
        page.close()
        conn.close()
