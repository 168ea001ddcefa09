"""A stand-in for the WhatsApp Cloud API messages endpoint, served over HTTP
on 127.0.0.1 (tests and the benchmark)."""

from __future__ import annotations

import json
import select
import socket
import threading
import time
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


HANG_S = 120   # a bound for a hang: a client's time-out ends long before


def gave_up(connection, bound=HANG_S) -> bool:
    """Waits until the client at the other end of `connection` closes it (its
    time-out ran out): True then, False when `bound` seconds pass first."""
    ends = time.monotonic() + bound
    while (left := ends - time.monotonic()) > 0:
        if select.select([connection], [], [], left)[0]:
            try:
                return connection.recv(1, socket.MSG_PEEK) == b""
            except OSError:
                return True
    return False


class FakeCloudApi:
    """The messages endpoint of the Cloud API. Each POST takes the next queued
    reply: (status, body) with a JSON-able or bytes body, or "timeout" (no
    reply until the client has given up and closed its connection; one still
    waiting after a hang's bound is told the message was accepted, too late);
    with none queued it accepts the message under the id "wamid.<n>". `delay`
    is added to every reply."""

    def __init__(self):
        self.requests = []
        self.replies = deque()
        self.delay = 0.0
        self.lock = threading.Lock()
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self.server.daemon_threads = True
        self.server.block_on_close = False
        self.base_url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def reply(self, *replies):
        with self.lock:
            self.replies.extend(replies)

    def _next(self, number):
        with self.lock:
            if self.replies:
                return self.replies.popleft()
        return 200, {"messaging_product": "whatsapp", "messages": [{"id": f"wamid.{number}"}]}

    def _handler(self):
        api = self

        class Handler(BaseHTTPRequestHandler):
            disable_nagle_algorithm = True  # headers and body leave at once

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with api.lock:
                    api.requests.append({"path": self.path, "headers": dict(self.headers), "json": json.loads(body)})
                    number = len(api.requests)
                reply = api._next(number)
                if api.delay:
                    time.sleep(api.delay)
                if reply == "timeout":
                    if gave_up(self.connection):
                        return
                    reply = (200, {"messages": [{"id": "too-late"}]})
                status, payload = reply
                data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass

        return Handler

    def close(self):
        self.server.shutdown()
        self.server.server_close()
