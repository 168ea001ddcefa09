"""The booking page's worker on the real Workers runtime for the tests: the
bundle as `build_worker_module` and `worker_metadata` make it, run on workerd
through miniflare (tools/workerd), a fake challenge check (siteverify) on
127.0.0.1, and a bare connector socket that speaks the relay's frames."""

from __future__ import annotations

import importlib.util
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs

import httpx
import pytest
import websocket

_TOOLS = Path(__file__).resolve().parents[2] / "tools" / "workerd" / "localworker.py"
_spec = importlib.util.spec_from_file_location("localworker", _TOOLS)
localworker = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(localworker)

MASTER = "m" * 20 + "-connector-master-secret"
TURNSTILE_SECRET = "turnstile-secret"
GOOD_TOKEN = "good-token"
SERVER = "0a0b0c0d-0000-4000-8000-00000000000a"
# The longest a browser test waits for what it waits for (a page, an element,
# a command reaching the clinic): generous for a loaded machine, and no cost
# when the wait ends at once.
WAIT_BOUND_S = 180


class FakeSiteverify:
    """Answers {"success": true} for GOOD_TOKEN only; keeps the forms it got."""

    def __init__(self):
        self.forms = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("content-length") or 0)).decode("utf-8")
                form = {k: v[0] for k, v in parse_qs(body).items()}
                outer.forms.append(form)
                answer = json.dumps({"success": form.get("response") == GOOD_TOKEN
                                     and form.get("secret") == TURNSTILE_SECRET}).encode()
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/siteverify"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def bindings(*, turnstile_disabled=False, main_branch="main", **bounds):
    """The deployed bindings; `bounds` set the relay's time bounds by name (HELLO_WAIT_MS=500, ...)."""
    from app.online_booking import pagewright

    meta = pagewright.worker_metadata(main_branch=main_branch, sitekey="site-key",
                                      turnstile_disabled=turnstile_disabled,
                                      secrets_map={"CONNECTOR_SECRET": MASTER, "TURNSTILE_SECRET": TURNSTILE_SECRET,
                                                   "IP_HASH_KEY": "ip-hash-key"})
    return localworker.metadata_bindings(meta, **{name: str(value) for name, value in bounds.items()})


class Page:
    """What a browser's page script does over HTTP."""

    def __init__(self, url, client=None):
        """`client`: the address the edge reports for this page's requests (cf-connecting-ip)."""
        self.url = url
        # A new connection for every request: a browser sends a request again when the connection it
        # reused was closed by the server while idle (a reset before any answer), which httpx does not;
        # without keep-alive that race cannot happen.
        self.http = httpx.Client(base_url=url, trust_env=False, timeout=90,
                                 limits=httpx.Limits(max_keepalive_connections=0),
                                 headers={"cf-connecting-ip": client} if client else None)

    def command(self, type_, branch="main", challenge=None, **payload):
        headers = {"cf-turnstile-response": challenge} if challenge else {}
        return self.http.post(f"/api/{branch}/command", json={"type": type_, "payload": payload},
                              headers=headers)

    def close(self):
        self.http.close()


def proof_header(role="main", branch="main", version=1, secret=MASTER, at_ms=None):
    """The upgrade request's proof header of a connector holding `secret`."""
    import time

    from app.online_booking.connector import PROOF_HEADER, upgrade_proof

    at_ms = round(time.time() * 1000) if at_ms is None else at_ms
    return f"{PROOF_HEADER}: " + upgrade_proof(secret, role, branch, version, at_ms)


class Socket:
    """A connector's socket without a clinic behind it; `header` is its upgrade proof
    (that of the main connector unless given)."""

    def __init__(self, url, header=None, **proof):
        self.ws = websocket.create_connection(url.replace("http://", "ws://") + "/connect", timeout=20,
                                              header=[header or proof_header(**proof)])
        self.challenge = self.recv()

    def recv(self):
        text = self.ws.recv()
        return json.loads(text) if text else None

    def send(self, frame):
        self.ws.send(frame if isinstance(frame, str) else json.dumps(frame))

    def hello(self, role="main", branch="main", version=1, secret=MASTER, server=SERVER, line=None):
        """The hello of `server` (by default one server, whichever socket says it), naming `line` as its
        line's mark when given."""
        from app.online_booking.connector import proof

        self.send({"t": "hello", "role": role, "branch": branch, "key_version": version, "server": server,
                   **({"line": line} if line else {}),
                   "proof": proof(secret, self.challenge["nonce"], role, branch, version)})
        return self.recv()

    def closed(self):
        """The frames the relay still sent, and its close code, once it has closed the socket."""
        frames = []
        while True:
            opcode, data = self.ws.recv_data(control_frame=True)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                return frames, int.from_bytes(data[:2], "big") if len(data) >= 2 else None
            if opcode == websocket.ABNF.OPCODE_TEXT:
                frames.append(json.loads(data))

    def close(self):
        self.ws.close()


@pytest.fixture
def siteverify():
    fake = FakeSiteverify()
    yield fake
    fake.close()


@pytest.fixture
def start_worker(tmp_path, siteverify):
    """start_worker(**bindings options) -> the worker's base URL on 127.0.0.1."""
    assert localworker.installed(), "the Workers runtime is installed by `make deps-workerd` (tools/workerd/install.sh)"
    started = []

    def start(**options):
        worker = localworker.LocalWorker(tmp_path / f"worker{len(started)}", bindings(**options),
                                         siteverify_url=siteverify.url).start()
        started.append(worker)
        return worker.url

    yield start
    for worker in started:
        worker.stop()


@pytest.fixture
def sockets():
    opened = []

    def open_socket(url):
        opened.append(Socket(url))
        return opened[-1]

    yield open_socket
    for s in opened:
        s.close()


@pytest.fixture
def clinic_server(desk, engine):
    """The desk's clinic as the main server of a deployed booking page; yields the session factory
    a connector takes."""
    from sqlmodel import Session

    from app.online_booking import crypto
    from app.online_booking.models import OnlineBookingConnection

    desk.session.add(OnlineBookingConnection(id=1, worker_host="booking.example.workers.dev",
                                             encrypted_secret=crypto.seal("ms:" + MASTER), state="connecting"))
    desk.session.commit()
    made = []

    def sessions():
        made.append(Session(engine))
        return made[-1]

    yield sessions
    for s in made:
        s.close()
