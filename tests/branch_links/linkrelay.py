"""The cloud relay and the peers behind it, on 127.0.0.1 over real HTTP.

`FakeRelay` serves POST /b/<branch>/v1/relay/<clinic>: it hands the request
envelope to the peer registered under (branch, clinic) and answers
{"response_envelope": ..., "budget": ...}; an unknown peer gives 503
"control_plane_clinic_offline". `relay.script` (a callable of the recorded
request) may answer instead: a `Reply`, `STALL` (no answer until the test
ends) or `DROP` (connection closed without an answer).

`PeerHost` is a host's relay route: it opens the envelope with the server's
own transport key, runs the inner request against its routes and seals
{"status_code", "body"} bound to the request. `PairingHandler` is the main
server's handler of "/api/v1/enterprise/sync/pair".
"""

from __future__ import annotations

import hashlib
import hmac
import json
import secrets
import socket
import ssl
import subprocess
import sys
import threading
from dataclasses import dataclass, field
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import httpx

PAIR_PATH = "/api/v1/enterprise/sync/pair"
STALL = "stall"
DROP = "drop"


@dataclass
class Reply:
    status: int = 200
    body: object = None  # a JSON value, or bytes sent as they are
    headers: dict = field(default_factory=dict)  # sent beside Content-Type and Content-Length


@dataclass
class Trickle:
    """A reply written one byte at a time, `pause` seconds apart (each pause
    shorter than the client's time-out): from its status line ("headers") or
    after whole headers ("body")."""
    reply: Reply
    part: str = "body"
    pause: float = 0.05


@dataclass
class Recorded:
    path: str
    headers: dict
    envelope: object


class RouteError(Exception):
    """A refusal of a peer route: its status and "detail" code."""

    def __init__(self, status: int, detail: str):
        super().__init__(detail)
        self.status, self.detail = status, detail


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def handle_error(self, request, client_address):
        # a client that hung up on its kept-alive connection is not an error
        # of the relay; anything else is printed as socketserver prints it
        if not isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            super().handle_error(request, client_address)


class FakeRelay:
    def __init__(self, budget="41"):
        self.budget = budget
        self.peers: dict = {}
        self.requests: list[Recorded] = []
        self.script = None
        self.released = threading.Event()
        relay = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                relay._handle(self)

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.host = f"127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()

    def add_peer(self, branch: str, clinic: str, peer) -> None:
        """peer: a callable of the request envelope returning the response envelope."""
        self.peers[(branch, clinic)] = peer

    def add_remote_peer(self, branch: str, clinic: str, url: str) -> None:
        """A peer in another process, reached by POST of the envelope to `url`."""

        def forward(envelope):
            with httpx.Client(trust_env=False, timeout=30) as client:
                return client.post(url, json=envelope).json()["response_envelope"]

        self.add_peer(branch, clinic, forward)

    def _handle(self, handler: BaseHTTPRequestHandler) -> None:
        length = int(handler.headers.get("Content-Length") or 0)
        raw = handler.rfile.read(length)
        try:
            envelope = json.loads(raw)
        except ValueError:
            envelope = None
        request = Recorded(handler.path, {k.lower(): v for k, v in handler.headers.items()}, envelope)
        self.requests.append(request)
        reply = self.script(request) if self.script else None
        if reply is None:
            reply = self._deliver(request)
        if reply == STALL:
            self.released.wait(60)
            return
        if reply == DROP:
            handler.close_connection = True
            handler.connection.shutdown(socket.SHUT_RDWR)
            return
        if isinstance(reply, Trickle):
            self._trickle(handler, reply)
            return
        body = reply.body if isinstance(reply.body, bytes) else json.dumps(reply.body).encode()
        handler.send_response(reply.status)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(body)))
        for name, value in reply.headers.items():
            handler.send_header(name, value)
        handler.end_headers()
        handler.wfile.write(body)

    def _trickle(self, handler: BaseHTTPRequestHandler, trickle: Trickle) -> None:
        reply = trickle.reply
        body = reply.body if isinstance(reply.body, bytes) else json.dumps(reply.body).encode()
        head = (f"HTTP/1.1 {reply.status} OK\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        slow = head + body if trickle.part == "headers" else body
        handler.close_connection = True
        try:
            if trickle.part != "headers":
                handler.wfile.write(head)
                handler.wfile.flush()
            for i in range(len(slow)):
                if self.released.wait(trickle.pause):
                    return
                handler.wfile.write(slow[i:i + 1])
                handler.wfile.flush()
        except OSError:
            pass  # the client gave up

    def _deliver(self, request: Recorded) -> Reply:
        parts = request.path.split("/")
        # "", "b", branch, "v1", "relay", clinic
        if len(parts) != 6 or parts[1] != "b" or parts[3:5] != ["v1", "relay"]:
            return Reply(404, {"detail": "not_found"})
        peer = self.peers.get((parts[2], parts[5]))
        if peer is None:
            return Reply(503, {"detail": "control_plane_clinic_offline", "budget": self.budget})
        return Reply(200, {"response_envelope": peer(request.envelope), "budget": self.budget})


class PeerHost:
    """A server's relay route and the API routes it runs.

    routes: {path: handler(inner request) -> (status, body)}; a handler may
    raise RouteError. Keys: its own pair, or `open_envelope` / `seal_answer`
    of the server's stored transport key (a server in its own process).
    """

    def __init__(self, clinic: str, routes: dict, open_envelope=None, seal_answer=None):
        from app.services import wirebasics as wb

        self.clinic = clinic
        self.routes = routes
        self.seen: list = []
        if open_envelope is None:
            self.private_key, self.public_key = wb.generate_x25519_keypair()
            self.key_id = wb.key_id_for_public(self.public_key)
            open_envelope = lambda env: wb.server_decrypt_request(  # noqa: E731
                server_private_key=self.private_key, expected_clinic_id=clinic, envelope=env)
            seal_answer = lambda env, payload: wb.server_encrypt_response(  # noqa: E731
                server_private_key=self.private_key, request_envelope=env, payload=payload)
        self.open_envelope, self.seal_answer = open_envelope, seal_answer

    def identity(self, host: str, branch: str) -> dict:
        return {"host": host, "branch": branch, "clinic": self.clinic, "pub": self.public_key, "kid": self.key_id}

    def answer(self, inner: dict) -> dict:
        self.seen.append(inner)
        handler = self.routes.get(inner.get("path"))
        if handler is None:
            return {"status_code": 404, "body": {"detail": "not_found"}}
        try:
            status, body = handler(inner)
        except RouteError as refusal:
            return {"status_code": refusal.status, "body": {"detail": refusal.detail}}
        return {"status_code": status, "body": body}

    def __call__(self, envelope):
        inner = self.open_envelope(envelope)
        return self.seal_answer(envelope, self.answer(inner))


def utc_now() -> datetime:
    return datetime.now(timezone.utc).replace(tzinfo=None)


class PairingHandler:
    """The main server's pairing handler on its own database.

    The presented secret is compared with every pending code in constant
    time; an expired code or one used by another instance is refused; the
    new branch token is kept as its SHA-256 digest in `auth_token_hash`. The
    instance that used a code may present it again (a join that failed half
    way is repaired by pasting the code again).
    """

    def __init__(self, engine, hub_branch_code="MAIN-01", hub_branch_name="Main clinic", hub_identity_secret=None,
                 block=None):
        self.engine = engine
        self.hub_branch_code = hub_branch_code
        self.hub_branch_name = hub_branch_name
        self.hub_identity_secret = hub_identity_secret or (lambda: "hub-secret-" + "x" * 32)
        self.block = block  # callable(branch_code) -> block mapping, or None
        self.tokens: list = []

    def __call__(self, inner: dict):
        from sqlmodel import Session, select

        from app.models import BranchRegistry

        if inner.get("method") != "POST":
            raise RouteError(405, "method_not_allowed")
        body = inner.get("body") if isinstance(inner.get("body"), dict) else {}
        presented = str(body.get("pairing_code") or "").encode()
        instance_id = str(body.get("instance_id") or "")
        with Session(self.engine) as session:
            match = None
            for row in session.exec(select(BranchRegistry).where(BranchRegistry.pairing_code != "")).all():
                if hmac.compare_digest(str(row.pairing_code).encode(), presented) and presented:
                    match = row
            if match is None or match.status != "active":
                raise RouteError(403, "pairing_code_invalid")
            now = utc_now()
            if match.pairing_code_expires_at is None or match.pairing_code_expires_at <= now:
                raise RouteError(410, "pairing_code_expired")
            if match.pairing_code_used_at is not None and match.paired_instance_id != instance_id:
                raise RouteError(409, "pairing_code_used")
            token = secrets.token_urlsafe(32)
            match.auth_token_hash = hashlib.sha256(token.encode()).hexdigest()
            match.pairing_code_used_at = now
            match.paired_instance_id = instance_id
            match.updated_at = now
            session.add(match)
            session.commit()
            self.tokens.append(token)
            answer = {
                "branch_token": token,
                "branch_code": match.branch_code,
                "branch_name": match.branch_name,
                "hub_identity_secret": self.hub_identity_secret(),
                "hub_branch_code": self.hub_branch_code,
                "hub_branch_name": self.hub_branch_name,
            }
            if self.block is not None:
                answer["patient_file_number_block"] = self.block(match.branch_code)
            return 200, answer


class TlsListener:
    """A self-signed HTTPS listener on 127.0.0.1: a client that checks
    certificates fails its handshake."""

    def __init__(self, folder: Path):
        cert, key = folder / "relay.crt", folder / "relay.key"
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
             "-keyout", str(key), "-out", str(cert)],
            check=True, capture_output=True,
        )
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                self.send_response(200)
                self.end_headers()

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.host = f"127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
