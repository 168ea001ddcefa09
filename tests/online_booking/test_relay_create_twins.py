"""A create's twin (the browser's resend of one create: the same operation
key) behind a carrier's shared address whose share the address's other users
fill: while the first send is in flight the twin waits for it and gets its
answer; once the first booked, the twin and the page's status question reach
the clinic (answered there from the stored operation) outside the share. A
create of another key from that address still meets the share."""

import json
import socket
import uuid

import websocket

from .booking_runtime import Page, Socket
from .test_relay_bounds import in_thread, until

SHARED = "100.64.7.9"     # one address many patients of a carrier stand behind
BOOKED = {"ok": True, "op": "create", "result": {"booking_code": "QV-1"}, "manage_token": "m" * 20}


def create(page, key):
    return page.command("booking.create", op_key=key, doctor_public_id="doc10", start="2027-01-04T10:00",
                        full_name="Ahmed Ali Hassan", phone="01012345678")


class Resend:
    """A create sent whole on a socket of its own before the test goes on (a browser's resend on a new
    connection); `answer()` reads the relay's answer."""

    def __init__(self, url, key, client=None, challenge=None):
        host, port = url.replace("http://", "").split(":")
        body = json.dumps({"type": "booking.create", "payload": {
            "op_key": key, "doctor_public_id": "doc10", "start": "2027-01-04T10:00",
            "full_name": "Ahmed Ali Hassan", "phone": "01012345678"}}).encode()
        head = [f"POST /api/main/command HTTP/1.1", f"Host: {host}", "Content-Type: application/json",
                f"Content-Length: {len(body)}", "Connection: close"]
        head += [f"cf-connecting-ip: {client}"] if client else []
        head += [f"cf-turnstile-response: {challenge}"] if challenge else []
        self.sock = socket.create_connection((host, int(port)), timeout=60)
        self.sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)

    def answer(self):
        data = b""
        while chunk := self.sock.recv(65536):
            data += chunk
        self.sock.close()
        head, _, body = data.partition(b"\r\n\r\n")
        return int(head.split()[1]), json.loads(body.decode("utf-8"))


def next_command(conn):
    frame = conn.recv()
    assert frame["t"] == "command", frame
    return frame


def settled_twin(conn, key, twin, probe_key=None):
    """Serves the connector's side once the first send was answered, until the resend (`twin`) and the
    probe (a status of `probe_key`, when given) are answered, and returns the creates of `key` it saw.

    Nothing the relay does shows when the resend reached it: before the first's answer it joins the first
    and is never sent on; after it, the key is booked and the resend goes to the clinic outside the share
    (answered here from the stored operation). Both are right, and the test checks each for what it must
    be, rather than relying on which of the two sockets the relay read first."""
    creates, probed = [], probe_key is None
    conn.ws.settimeout(0.2)
    try:
        while not (twin and probed):
            try:
                frame = conn.recv()
            except websocket.WebSocketTimeoutException:
                continue
            asked = frame["command"]
            if asked["type"] == "booking.create" and asked["payload"]["op_key"].strip().lower() == key:
                creates.append(frame)
                conn.send({"t": "reply", "id": frame["id"], "reply": dict(BOOKED, replayed=True)})
            else:
                assert (asked["type"], asked["payload"]["op_key"]) == ("booking.status", probe_key), frame
                conn.send({"t": "reply", "id": frame["id"], "reply": {"ok": False, "code": "unknown_op"}})
                probed = True
    finally:
        conn.ws.settimeout(20)
    # joined: the first's answer and no send of its own; else one send, answered from the stored operation
    assert twin[0] == ((200, BOOKED) if not creates else (200, dict(BOOKED, replayed=True))), (twin, creates)
    assert len(creates) <= 1, creates
    return creates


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
        resend = Resend(url, "  " + key.upper() + " ", client=SHARED)
        twin = in_thread(resend.answer)
        fresh = create(page, str(uuid.uuid4()))
        assert (fresh.status_code, fresh.json()["code"]) == (429, "busy")

        conn.send({"t": "reply", "id": sent["id"], "reply": BOOKED})
        until(lambda: first, "the first send answered")
        assert (first[0].status_code, first[0].json()) == (200, BOOKED)
        # the twin was never refused nor a second booking: joined to the first, or replayed by the clinic
        probe_key = str(uuid.uuid4())
        probe = in_thread(lambda: Page(url, client="198.51.100.4").command("booking.status", op_key=probe_key))
        passes = len(settled_twin(conn, key, twin, probe_key))
        until(lambda: probe, "the probe answered")

        # booked: a later twin and the page's status question pass the full share to the stored operation
        filler = in_thread(lambda: Page(url, client=SHARED).command("booking.view", token="t9"))
        held.append(next_command(conn))
        over = create(page, str(uuid.uuid4()))
        assert (over.status_code, over.json()["code"]) == (429, "busy")
        # the key's passes outside the share: the resend took one when it came after the booking
        assert passes in (0, 1)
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


def test_a_create_twin_is_not_asked_the_spent_challenge_again(start_worker):
    """A resend carries the first send's challenge token, which the first spent: it joins the first."""
    from .booking_runtime import GOOD_TOKEN

    url = start_worker()
    conn = Socket(url)
    assert conn.hello()["t"] == "welcome"
    page = Page(url)
    key = str(uuid.uuid4())

    def send(token):
        return page.command("booking.create", challenge=token, op_key=key, doctor_public_id="doc10",
                            start="2027-01-04T10:00", full_name="Ahmed Ali Hassan", phone="01012345678")

    try:
        first = in_thread(lambda: send(GOOD_TOKEN))
        sent = next_command(conn)
        twin = in_thread(Resend(url, key, challenge="spent-" + GOOD_TOKEN).answer)
        other = page.command("booking.create", challenge="spent-" + GOOD_TOKEN, op_key=str(uuid.uuid4()))
        assert (other.status_code, other.json()["code"]) == (403, "challenge_failed")
        conn.send({"t": "reply", "id": sent["id"], "reply": BOOKED})
        until(lambda: first, "the first send answered")
        assert (first[0].status_code, first[0].json()) == (200, BOOKED)
        settled_twin(conn, key, twin)
    finally:
        page.close()
        conn.close()


def test_a_create_of_the_same_key_with_another_body_is_no_twin(start_worker):
    """Another slot or another phone under a key in flight or booked is a create of its own: it is sent on
    (the clinic answers it), meets the challenge (the first's spent token is refused) and the shares."""
    from .booking_runtime import GOOD_TOKEN

    url = start_worker()
    conn = Socket(url)
    assert conn.hello()["t"] == "welcome"
    page = Page(url)
    key = str(uuid.uuid4())
    body = {"op_key": key, "doctor_public_id": "doc10", "start": "2027-01-04T10:00",
            "full_name": "Ahmed Ali Hassan", "phone": "01012345678"}
    others = [dict(body, start="2027-01-04T11:00"), dict(body, phone="01099999999")]
    try:
        first = in_thread(lambda: page.command("booking.create", challenge=GOOD_TOKEN, **body))
        sent = next_command(conn)
        # in flight: with the spent token another body is refused; with a token of its own it is sent on
        for other in others:
            spent = page.command("booking.create", challenge="spent-" + GOOD_TOKEN, **other)
            assert (spent.status_code, spent.json()["code"]) == (403, "challenge_failed")
        own = in_thread(lambda: page.command("booking.create", challenge=GOOD_TOKEN, **others[0]))
        frame = next_command(conn)
        assert frame["command"]["payload"]["start"] == "2027-01-04T11:00"
        conn.send({"t": "reply", "id": frame["id"], "reply": {"ok": False, "code": "slot_taken", "slots": []}})
        conn.send({"t": "reply", "id": sent["id"], "reply": BOOKED})
        until(lambda: first and own, "both answered")
        assert (first[0].status_code, first[0].json()) == (200, BOOKED)
        assert own[0].json()["code"] == "slot_taken"
        # booked: another body under the key gets no pass around the challenge; the first's twin does
        for other in others:
            spent = page.command("booking.create", challenge="spent-" + GOOD_TOKEN, **other)
            assert (spent.status_code, spent.json()["code"]) == (403, "challenge_failed")
        twin = in_thread(lambda: page.command("booking.create", challenge="spent-" + GOOD_TOKEN, **body))
        frame = next_command(conn)
        assert frame["command"]["payload"] == body
        conn.send({"t": "reply", "id": frame["id"], "reply": dict(BOOKED, replayed=True)})
        until(lambda: twin, "the twin answered")
        assert twin[0].json() == dict(BOOKED, replayed=True)
    finally:
        page.close()
        conn.close()
