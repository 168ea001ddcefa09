"""What an outsider or a broken network can do to the booking page, on the
Workers runtime with the clinic's real connector: nothing a request without a
secret sends, no socket it opens and no line that goes dead keeps the page
from answering the next patient, and a booking is made only when its answer
said so.

The relay's bounds are set small by bindings and the connector's by its
arguments; every wait below is a generous poll for the awaited state."""

import json
import socket
import threading
import time
from datetime import timedelta

import pytest
import websocket
from sqlmodel import select

from app.models import Appointment
from app.online_booking import connector as connector_module
from app.online_booking.connector import BookingConnector

from .booking_runtime import GOOD_TOKEN, Page, Socket

OFFLINE = "صفحة الحجز مش متصلة بالعيادة دلوقتي، حاول بعد شوية أو اتصل بالعيادة."
PATIENCE_S = 120


def until(condition, what, patience=PATIENCE_S, every=0.05):
    """Polls `condition` until it holds (returns its value) or the patience runs out."""
    ends = time.monotonic() + patience
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < ends, "never: " + what
        time.sleep(every)


def nested(depth, leaf=1):
    return "[" * depth + json.dumps(leaf) + "]" * depth


def day_after(desk, days=2):
    return (desk.sd._now_local_naive() + timedelta(days=days)).date().isoformat()


class Gate:
    """Holds the connector's "booking.slots" commands until opened, so that
    the commands behind them wait in its queue."""

    def __init__(self, connector):
        self.open_ = threading.Event()
        self.held = threading.Semaphore(0)
        original = connector.command

        def command(cmd, *guard):
            if isinstance(cmd, dict) and cmd.get("type") == "booking.slots" and not self.open_.is_set():
                self.held.release()
                self.open_.wait()
            return original(cmd, *guard)

        connector.command = command

    def wait_held(self):
        assert self.held.acquire(timeout=PATIENCE_S), "the held command never started"

    def open(self):
        self.open_.set()


def in_thread(call):
    """Runs `call` on a thread; the returned list gets its result."""
    out = []
    thread = threading.Thread(target=lambda: out.append(call()), daemon=True)
    thread.start()
    return out


# ---- a request shaped to break the connector


def test_deep_command_is_refused_before_the_relay_and_the_next_patient_is_served(start_worker, clinic_server,
                                                                                   desk):
    url = start_worker()
    connector = BookingConnector(clinic_server, base_url=url, heartbeat_s=0.5, silence_s=30).start()
    try:
        assert connector.welcomed.wait(PATIENCE_S)
        page = Page(url)
        day = day_after(desk)
        # depths around the bound, and the 5 000 of the report (10 KB), in a member and in the payload itself
        cases = [(31, 200), (32, 200), (33, 400), (5000, 400)]
        for depth, status in cases:
            body = '{"type":"booking.slots","payload":{"doctor_public_id":"doc10","date_from":"%s","days":1},' \
                   '"request_id":%s}' % (day, nested(depth - 1))
            reply = page.http.post("/api/main/command", content=body.encode())
            assert reply.status_code == status, (depth, reply.text)
            if status == 400:
                assert reply.json()["code"] == "invalid_input"
        # brackets inside strings are text, not nesting
        quoted = page.http.post("/api/main/command", json={
            "type": "booking.slots", "payload": {"doctor_public_id": "doc10", "date_from": day, "days": 1},
            "request_id": "[{\\\"" * 1000})
        assert quoted.status_code == 200 and quoted.json()["ok"] is True, quoted.text
        for _ in range(3):
            served = page.command("booking.slots", doctor_public_id="doc10", date_from=day, days=1)
            assert served.status_code == 200 and served.json()["ok"] is True
        assert connector.welcomed.is_set()
    finally:
        connector.stop()


def json_depth(value):
    """How deep arrays and objects nest in a decoded value (the value itself is 1)."""
    deepest, stack = 0, [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, (list, dict)):
            deepest = max(deepest, depth)
            stack.extend((v, depth + 1) for v in (item.values() if isinstance(item, dict) else item))
    return deepest


def test_depth_bound_matches_the_decoded_depth(start_worker, sockets):
    """Generated commands with brackets, quotes and escapes inside their texts: the relay passes exactly
    those whose decoded depth is within 32, and refuses the others without relaying them."""
    import random

    url = start_worker(LISTING_CACHE_MS=1)   # every listing reaches the connector
    main = sockets(url)
    assert main.hello()["t"] == "welcome"
    page = Page(url)
    rng = random.Random(73)
    texts = ["[", "]", "{", "}", '"', "\\", "\\\"[", "a", "\u005b", "]]}}"]

    def value(depth, target):
        if depth >= target:
            return "".join(rng.choice(texts) for _ in range(rng.randint(0, 6)))
        inner = value(depth + 1, target)
        siblings = [rng.choice(texts) * rng.randint(0, 3) for _ in range(rng.randint(0, 2))]
        return [*siblings, inner] if rng.random() < 0.5 else {"k": inner, **{f"s{i}": t for i, t in enumerate(siblings)}}

    for n in range(60):
        target = rng.choice([rng.randint(1, 31), 31, 32, 33, rng.randint(33, 400)])
        command = {"type": "booking.slots", "payload": {}, "request_id": value(0, target)}
        body = json.dumps(command, ensure_ascii=rng.random() < 0.5)
        depth = json_depth(command)
        answer = in_thread(lambda: page.http.post("/api/main/command", content=body.encode()))
        if depth <= 32:
            relayed = main.recv()
            assert relayed["command"] == command, n
            main.send({"t": "reply", "id": relayed["id"], "reply": {"ok": True, "n": n}})
            until(lambda: answer, "the answer")
            assert answer[0].status_code == 200 and answer[0].json()["n"] == n
        else:
            until(lambda: answer, "the refusal")
            assert (answer[0].status_code, answer[0].json()["code"]) == (400, "invalid_input"), (n, depth)
    # nothing refused reached the connector: the next frame it gets is this request's
    answer = in_thread(lambda: page.command("booking.slots"))
    assert main.recv()["command"] == {"type": "booking.slots", "payload": {}}


class FakeLine:
    """The relay's side of a connector's socket: the frames it receives are
    queued texts; what the connector sends is kept."""

    def __init__(self, frames):
        self.frames = list(frames)
        self.sent = []
        self.closed = False

    def recv(self):
        if self.frames:
            frame = self.frames.pop(0)
            return frame() if callable(frame) else frame
        if not self.closed:
            raise websocket.WebSocketTimeoutException("quiet")
        return ""

    def send(self, text):
        self.sent.append(json.loads(text))

    def settimeout(self, _):
        pass

    def close(self):
        self.closed = True


def test_connector_keeps_its_line_through_frames_it_cannot_handle(clinic_server, desk, monkeypatch, caplog):
    """Every bad frame is answered with a refusal for its id when one is readable, else dropped, with one
    log line each; the frames after it are served on the same connection."""
    deep = '{"t":"command","command":{"type":"booking.slots","payload":%s},"deadline_ms":5000,' \
           '"id":"11111111-1111-4111-8111-111111111111"}' % nested(5000)
    bad = [
        (deep, "11111111-1111-4111-8111-111111111111"),                 # RecursionError in json.loads
        ('{"t":"command","id":"2222", "command": {"type": ', None),      # cut short: no id at its end
        ("[1, 2, 3]", None),                                              # JSON, not an object
        ("\ud800 not json", None),
        (b"\xff\xfe\x00", None),                                          # a binary frame
        ('{"t":"info","deadline_ms":"soon","id":"' + "3" * 36 + '"}', None),  # decodes: never started
    ]
    line = None

    def welcome():
        return json.dumps({"t": "welcome", "branch": "main", "worker_version": "1.0.0"})

    def closing():   # once the last request is answered, the line ends
        until(lambda: any(f.get("id") == "last" for f in line.sent), "the last reply")
        line.closed = True
        return ""

    frames = [json.dumps({"t": "challenge", "nonce": "n" * 64}), welcome] + [text for text, _ in bad] + [
        json.dumps({"t": "info", "deadline_ms": 60000, "id": "last"}), closing]
    line = FakeLine(frames)
    monkeypatch.setattr(connector_module.websocket, "create_connection", lambda *a, **k: line)
    connector = BookingConnector(clinic_server, base_url="ws://127.0.0.1:9", heartbeat_s=60, silence_s=60)
    monkeypatch.setattr(connector, "send_admin_messages", lambda: None)
    caplog.set_level("INFO", logger="app.runtime")
    assert connector.serve_once() is True
    connector.pool.shutdown(wait=True)
    replies = {frame["id"]: frame["reply"] for frame in line.sent if frame.get("t") == "reply"}
    assert replies["11111111-1111-4111-8111-111111111111"]["code"] == "invalid_input"
    assert replies["3" * 36]["code"] == "busy"          # no start time it can read: not run
    assert replies["last"]["ok"] is True                # the line was kept: the last frame was served
    refused = [r for r in caplog.records if getattr(r, "event", "") == "online_booking_connector_frame_refused"]
    assert len(refused) == 5 and all("\n" not in r.getMessage() for r in refused)


# ---- a dead line


class Proxy:
    """A TCP proxy to the worker that can go silent: `freeze()` stops
    forwarding on the open connections (they stay open, as behind a NAT that
    forgot them) and drops new ones; `thaw()` forwards new ones again."""

    def __init__(self, target_port):
        self.target = ("127.0.0.1", target_port)
        self.frozen = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if self.frozen.is_set():
                client.close()
                continue
            upstream = socket.create_connection(self.target)
            self.held += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _pump(self, source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                while self.frozen.is_set():   # held, neither forwarded nor closed
                    time.sleep(0.05)
                sink.sendall(data)
        except OSError:
            pass

    def freeze(self):
        self.frozen.set()

    def thaw(self):
        self.frozen.clear()

    def close(self):
        self.listener.close()
        for s in self.held:
            try:
                s.close()
            except OSError:
                pass


def test_half_open_line_is_noticed_on_both_sides(start_worker, clinic_server, desk):
    from app.online_booking.models import OnlineBookingConnection

    url = start_worker(CONNECTOR_SILENCE_MS=3000)
    proxy = Proxy(int(url.rsplit(":", 1)[1]))
    connector = BookingConnector(clinic_server, base_url=f"http://127.0.0.1:{proxy.port}", heartbeat_s=0.2,
                                 silence_s=3, reconnect_s=(0.2, 0.5)).start()
    page = Page(url)
    day = day_after(desk)

    def row_state():
        desk.session.expire_all()
        return desk.session.get(OnlineBookingConnection, 1).state

    def slots():
        return page.command("booking.slots", doctor_public_id="doc10", date_from=day, days=1)

    try:
        assert connector.welcomed.wait(PATIENCE_S)
        until(lambda: row_state() == "connected", "the row says connected")
        assert slots().status_code == 200
        proxy.freeze()
        # the relay drops the silent seat: the page says offline at once rather than waiting it out
        offline = until(lambda: (lambda r: r if r.status_code == 503 else None)(slots()), "the relay drops the seat")
        assert offline.json() == {"ok": False, "code": "connector_offline", "message": OFFLINE}
        # the connector ends the silent line and the row stops saying connected
        until(lambda: row_state() != "connected", "the row leaves connected")
        proxy.thaw()
        until(lambda: slots().status_code == 200, "the connector dials again and serves")
    finally:
        proxy.thaw()
        connector.stop()
        proxy.close()


# ---- sockets that never prove themselves


def test_silent_sockets_are_closed_within_the_bound(start_worker, clinic_server, desk):
    url = start_worker(HELLO_WAIT_MS=1000)
    silent = []
    for _ in range(200):
        silent.append(Socket(url))
        assert silent[-1].challenge["t"] == "challenge"
    # the flood of waiting sockets does not keep a connector out
    connector = BookingConnector(clinic_server, base_url=url, heartbeat_s=0.5, silence_s=30).start()
    try:
        assert connector.welcomed.wait(PATIENCE_S)
        for s in silent:
            s.ws.settimeout(PATIENCE_S)
            assert s.closed()[1] == 4401
        page = Page(url)
        assert page.command("booking.slots", doctor_public_id="doc10", date_from=day_after(desk), days=1
                            ).status_code == 200
        # a proved connector is not a waiting seat: it outlives the bound that closed the others
        assert connector.welcomed.is_set()
    finally:
        connector.stop()


def test_waiting_sockets_are_bounded_in_number(start_worker, sockets):
    """Beyond the bound on unproved sockets the oldest are closed at once, long before their time is up;
    the newest still prove themselves."""
    url = start_worker(HELLO_WAIT_MS=600_000)
    opened = [sockets(url) for _ in range(40)]
    for s in opened[:8]:
        s.ws.settimeout(PATIENCE_S)
        assert s.closed() == ([], 4401)
    assert opened[-1].hello()["t"] == "welcome"
    assert opened[8].hello()["t"] == "welcome"     # the oldest of those kept, and a newer one took main's seat


# ---- a flood, and a booking whose answer was "no answer"


def test_flood_is_answered_busy_and_a_late_create_is_never_made(start_worker, clinic_server, desk):
    url = start_worker(turnstile_disabled=True, RELAY_TIMEOUT_MS=3000)
    connector = BookingConnector(clinic_server, base_url=url, heartbeat_s=0.5, silence_s=30, workers=1,
                                 queue_limit=1)
    gate = Gate(connector)
    connector.start()
    page = Page(url)
    day = day_after(desk)
    try:
        assert connector.welcomed.wait(PATIENCE_S)
        held = in_thread(lambda: page.command("booking.slots", doctor_public_id="doc10", date_from=day, days=1))
        gate.wait_held()
        late = desk.key()
        create = in_thread(lambda: page.command("booking.create", op_key=late, doctor_public_id="doc10",
                                                start=day + "T09:00", full_name="Ahmed Ali Hassan",
                                                phone="01012345678"))
        # the create waits in the queue; a flood beyond the queue's room is answered "busy" at once,
        # while the held command still holds the only worker
        # (listings of their own, from clients of their own: neither the relay's cache nor a client's share
        # holds them back)
        flood = [in_thread(lambda i=i: Page(url, client=f"10.0.1.{i}").command(
            "booking.slots", doctor_public_id="doc10", date_from=day_after(desk, 3 + i), days=1)) for i in range(20)]
        until(lambda: sum(1 for f in flood if f and f[0].json().get("code") == "busy") >= 19, "busy answers")
        assert not gate.open_.is_set()
        # the page is told the clinic did not answer in time ...
        until(lambda: create, "the create's answer")
        assert (create[0].status_code, create[0].json()["code"]) == (504, "connector_timeout")
        gate.open()
        until(lambda: held, "the held answer")
        until(lambda: (connector._slots._value, connector._write_slots._value) == (1 + 1, 1 + 16), "the queue drains")
        # ... and so no booking is made afterwards
        desk.session.expire_all()
        assert desk.session.exec(select(Appointment)).all() == []
        # the clinic books again once its queue is free. A loaded machine may take longer than the relay's
        # 3 s over a create: it is then asked again, each try a patient and a slot of its own, and a try
        # answered "no answer" is made only when the page's status call finds it
        tries = []

        def answered_ok():
            n = len(tries)
            key, slot = desk.key(), 1 + n % 15
            reply = page.command("booking.create", op_key=key, doctor_public_id="doc10",
                                 start=f"{day_after(desk, 2 + n // 15)}T{9 + slot // 2:02d}:{30 * (slot % 2):02d}",
                                 full_name="Ahmed " + "".join(chr(ord("a") + int(d)) for d in f"{n:03d}").capitalize()
                                 + " Hassan", phone=f"0101{n:07d}")
            tries.append((key, reply))
            assert reply.status_code in (200, 504), reply.text
            return reply.status_code == 200 and reply.json()["ok"] is True

        until(answered_ok, "a create answered ok")
        until(lambda: (connector._slots._value, connector._write_slots._value) == (1 + 1, 1 + 16), "the queue drains")
        from app.online_booking.models import OnlineBookingOp

        desk.session.expire_all()
        made = {op.op_key for op in desk.session.exec(select(OnlineBookingOp)).all() if op.op_type == "create"}
        for key, _reply in tries[:-1]:
            status = until(lambda: (lambda d: d if d.get("code") != "busy" else None)(
                page.command("booking.status", op_key=key).json()), "the status answer")
            assert status.get("ok") is True if key in made else status.get("code") == "unknown_op", status
        assert late not in made and tries[-1][0] in made
        assert made <= {key for key, _ in tries}
        assert len(desk.session.exec(select(Appointment)).all()) == len(made)
    finally:
        gate.open()
        connector.stop()


def test_connector_lost_mid_command_is_offline(start_worker, clinic_server, desk):
    url = start_worker()
    connector = BookingConnector(clinic_server, base_url=url, heartbeat_s=0.5, silence_s=30,
                                 reconnect_s=(0.2, 0.5))
    gate = Gate(connector)
    connector.start()
    page = Page(url)
    day = day_after(desk)
    try:
        assert connector.welcomed.wait(PATIENCE_S)
        waiting = in_thread(lambda: page.command("booking.slots", doctor_public_id="doc10", date_from=day, days=1))
        gate.wait_held()
        connector._ws.close()
        until(lambda: waiting, "the waiting command's answer")
        assert (waiting[0].status_code, waiting[0].json()) == (
            503, {"ok": False, "code": "connector_offline", "message": OFFLINE})
        gate.open()
        until(lambda: page.command("booking.slots", doctor_public_id="doc10", date_from=day, days=1
                                   ).status_code == 200, "the connector back")
    finally:
        gate.open()
        connector.stop()
