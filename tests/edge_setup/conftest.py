"""A fake Cloudflare served on 127.0.0.1 for the edge client and the booking
page setup, and the forwarding transports that reach it.

`cf` is the fake: an OAuth token/revoke endpoint checking the PKCE verifier,
and the REST v4 API for accounts, the Workers subdomain, Worker scripts
(multipart uploads parsed into their parts) and challenge widgets, plus
GraphQL. Every request is recorded in `cf.requests`. `cf.inject(method,
path, ...)` makes the next matching requests answer otherwise: a status and
body, headers such as "retry-after", an answer held until the fake closes
(`held`: the client's time-out is what ends the request), or a
dropped connection. `cf.refresh_gate`, when set to an event, holds every
token refresh until the event is set.

`cf.transport()` is the forwarding transport handed to the clients as
`transport`: each request goes to the fake over real HTTP and comes back as
the answer to the original request (so the clients' host check holds);
`cf.transport(rewrite=True)` rewrites the request in place instead, so the
answer names another host.
"""

from __future__ import annotations

import base64
import hashlib
import json
import secrets
import threading
import urllib.parse
from dataclasses import dataclass, field
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import httpx
import pytest

API = "/client/v4"
HANG_S = 120   # a bound for a hang: a held answer or refresh waits for the test, never for a clock


@dataclass
class Seen:
    method: str
    path: str
    query: dict
    headers: dict
    body: bytes
    host: str

    def json(self):
        return json.loads(self.body)

    def form(self):
        return dict(urllib.parse.parse_qsl(self.body.decode()))

    def form_order(self):
        return [k for k, _ in urllib.parse.parse_qsl(self.body.decode())]

    def parts(self):
        """The multipart parts: (name, filename, content type, raw bytes)."""
        raw = b"Content-Type: " + self.headers["content-type"].encode() + b"\r\n\r\n" + self.body
        message = BytesParser(policy=HTTP).parsebytes(raw)
        return [
            (p.get_param("name", header="content-disposition"), p.get_filename(), p.get_content_type(),
             p.get_payload(decode=True))
            for p in message.iter_parts()
        ]


@dataclass
class Injection:
    status: int = 200
    body: bytes | None = None
    json: object = None
    headers: dict = field(default_factory=dict)
    held: bool = False
    drop: bool = False
    times: int = 1


class FakeCloudflare:
    def __init__(self):
        self.requests: list[Seen] = []
        self.lock = threading.Lock()
        self.injections: dict[tuple[str, str], list[Injection]] = {}
        self.access_tokens: set[str] = set()
        self.refresh_tokens: set[str] = set()
        self.codes: dict[str, dict] = {}
        self.revoked: list[str] = []
        self.refresh_gate: threading.Event | None = None
        self.closing = threading.Event()
        self.accounts: list[dict] = []
        self.subdomains: dict[str, str] = {}
        self.scripts: dict[str, dict[str, dict]] = {}
        self.widgets: dict[str, list[dict]] = {}
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    # ---- set-up helpers of the tests ----

    def inject(self, method, path, **kw):
        self.injections.setdefault((method, path), []).append(Injection(**kw))

    def grant(self, challenge, client_id, redirect_uri, scope="account-settings.read"):
        code = secrets.token_urlsafe(16)
        self.codes[code] = {"challenge": challenge, "client_id": client_id, "redirect_uri": redirect_uri,
                            "scope": scope}
        return code

    def issue_access(self):
        token = "at-" + secrets.token_urlsafe(12)
        self.access_tokens.add(token)
        return token

    def issue_refresh(self):
        token = "rt-" + secrets.token_urlsafe(12)
        self.refresh_tokens.add(token)
        return token

    def add_account(self, account_id, name="Clinic"):
        self.accounts.append({"id": account_id, "name": name})
        self.scripts.setdefault(account_id, {})
        self.widgets.setdefault(account_id, [])

    def seen(self, method=None, path=None):
        return [r for r in self.requests if (method is None or r.method == method) and (path is None or r.path == path)]

    def transport(self, timeout=2.0, rewrite=False, port=None):
        return Forward(port or self.port, timeout, rewrite)

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()

    # ---- the HTTP side ----

    def _handler(self):
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else b""
                url = urllib.parse.urlsplit(self.path)
                seen = Seen(self.command, url.path, dict(urllib.parse.parse_qsl(url.query)),
                            {k.lower(): v for k, v in self.headers.items()}, body, self.headers.get("host", ""))
                with fake.lock:
                    fake.requests.append(seen)
                    queue = fake.injections.get((self.command, url.path)) or []
                    injected = queue[0] if queue else None
                    if injected:
                        injected.times -= 1
                        if injected.times <= 0:
                            queue.pop(0)
                if injected and injected.held:
                    # the client gives up long before: its connection ends with no answer. One
                    # still waiting after a hang's bound gets the fake's own answer, late
                    if fake.closing.wait(HANG_S):
                        self.close_connection = True
                        return
                elif injected:
                    if injected.drop:
                        self.close_connection = True
                        self.connection.shutdown(2)
                        return
                    payload = injected.body
                    if payload is None:
                        payload = json.dumps(injected.json).encode() if injected.json is not None else b""
                    self._answer(injected.status, payload, injected.headers)
                    return
                status, answer = fake.route(seen)
                self._answer(status, json.dumps(answer).encode(), {"content-type": "application/json"})

            def _answer(self, status, payload, headers):
                try:
                    self.send_response(status)
                    for k, v in headers.items():
                        self.send_header(k, v)
                    self.send_header("content-length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except (BrokenPipeError, ConnectionResetError):
                    # A client that timed out has gone away.
                    self.close_connection = True

            do_GET = do_POST = do_PUT = do_DELETE = _serve

        return Handler

    # ---- the platform ----

    def route(self, seen: Seen):
        if seen.path == "/oauth2/token":
            return self._token(seen.form())
        if seen.path == "/oauth2/revoke":
            self.revoked.append(seen.form().get("token", ""))
            self.refresh_tokens.discard(seen.form().get("token", ""))
            return 200, {}
        if not seen.path.startswith(API + "/"):
            return 404, {"success": False, "errors": [{"code": 7003, "message": "No route"}]}
        bearer = seen.headers.get("authorization", "")
        if not bearer.startswith("Bearer ") or bearer[7:] not in self.access_tokens:
            return 401, {"success": False, "errors": [{"code": 10000, "message": "Authentication error"}]}
        parts = seen.path[len(API) + 1:].split("/")
        if parts == ["graphql"]:
            return 200, {"data": {"viewer": {"ok": True}}, "errors": None}
        if parts == ["accounts"]:
            return self._ok([dict(a) for a in self.accounts[: int(seen.query.get("per_page", 20))]])
        if len(parts) < 3 or parts[0] != "accounts" or parts[1] not in self.scripts:
            return 404, {"success": False, "errors": [{"code": 7003, "message": "Could not route"}]}
        account, rest = parts[1], parts[2:]
        if rest == ["workers", "subdomain"]:
            return self._subdomain(seen, account)
        if rest[:2] == ["workers", "scripts"]:
            return self._scripts(seen, account, rest[2:])
        if rest[:2] == ["challenges", "widgets"]:
            return self._widgets(seen, account, rest[2:])
        return 404, {"success": False, "errors": [{"code": 7003, "message": "Could not route"}]}

    @staticmethod
    def _ok(result):
        return 200, {"success": True, "errors": [], "messages": [], "result": result}

    @staticmethod
    def _missing(code=10007):
        return 404, {"success": False, "errors": [{"code": code, "message": "not found"}], "result": None}

    def _token(self, form):
        if form.get("grant_type") == "authorization_code":
            grant = self.codes.pop(form.get("code", ""), None)
            verifier = form.get("code_verifier", "")
            challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
            if (grant is None or grant["challenge"] != challenge or grant["client_id"] != form.get("client_id")
                    or grant["redirect_uri"] != form.get("redirect_uri")):
                return 400, {"error": "invalid_grant"}
            scope = grant["scope"]
        elif form.get("grant_type") == "refresh_token":
            if self.refresh_gate is not None:
                self.refresh_gate.wait(HANG_S)
            token = form.get("refresh_token", "")
            if token not in self.refresh_tokens:
                return 400, {"error": "invalid_grant"}
            self.refresh_tokens.discard(token)
            scope = ""
        else:
            return 400, {"error": "unsupported_grant_type"}
        return 200, {"access_token": self.issue_access(), "refresh_token": self.issue_refresh(),
                     "token_type": "bearer", "expires_in": 3600, "scope": scope}

    def _subdomain(self, seen, account):
        if seen.method == "PUT":
            self.subdomains[account] = seen.json()["subdomain"]
            return self._ok({"subdomain": self.subdomains[account]})
        if account not in self.subdomains:
            return self._missing(10007)
        return self._ok({"subdomain": self.subdomains[account]})

    def _scripts(self, seen, account, rest):
        scripts = self.scripts[account]
        if not rest:
            return self._ok([{"id": name, "migration_tag": s.get("migration_tag", "")} for name, s in scripts.items()])
        name, tail = rest[0], rest[1:]
        if seen.method == "PUT" and not tail:
            parts = seen.parts()
            meta = json.loads(parts[0][3])
            tag = (meta.get("migrations") or {}).get("new_tag", scripts.get(name, {}).get("migration_tag", ""))
            old = scripts.get(name, {})
            secrets_now = dict(old.get("secrets", {}))
            for b in meta["bindings"]:
                if b["type"] == "secret_text":
                    secrets_now[b["name"]] = b["text"]
            scripts[name] = {"metadata": meta, "parts": parts, "migration_tag": tag, "secrets": secrets_now}
            return self._ok({"id": name, "etag": "e1"})
        if name not in scripts:
            return self._missing(10007)
        script = scripts[name]
        if tail == ["settings"]:
            bindings = [{k: v for k, v in b.items() if not (b["type"] == "secret_text" and k == "text")}
                        for b in script["metadata"]["bindings"]]
            return self._ok({"bindings": bindings, "compatibility_date": script["metadata"]["compatibility_date"]})
        if tail == ["subdomain"] and seen.method == "POST":
            script["workers_dev"] = seen.json()
            return self._ok({"enabled": True})
        if tail == ["secrets"] and seen.method == "PUT":
            body = seen.json()
            script["secrets"][body["name"]] = body["text"]
            return self._ok({"name": body["name"], "type": "secret_text"})
        if not tail and seen.method == "DELETE":
            del scripts[name]
            return self._ok({"id": name})
        return self._missing(7003)

    def _widgets(self, seen, account, rest):
        widgets = self.widgets[account]
        if not rest:
            if seen.method == "POST":
                body = seen.json()
                widget = dict(body, sitekey="0x" + secrets.token_hex(10), secret="sec-" + secrets.token_hex(8))
                widgets.append(widget)
                return self._ok(widget)
            return self._ok([{k: v for k, v in w.items() if k != "secret"} for w in widgets[:50]])
        found = [w for w in widgets if w["sitekey"] == rest[0]]
        if not found:
            return self._missing(10007)
        widget = found[0]
        if rest[1:] == ["rotate_secret"] and seen.method == "POST":
            widget["secret"] = "sec-" + secrets.token_hex(8)
            return self._ok(dict(widget))
        if seen.method == "DELETE":
            widgets.remove(widget)
            return self._ok({"sitekey": widget["sitekey"]})
        return self._ok(dict(widget))


class Forward(httpx.BaseTransport):
    """Sends each request to the fake over real HTTP. The answer goes back to
    the client as the answer to its own request, unless `rewrite` makes this
    transport change the request in place (the answer then names 127.0.0.1)."""

    def __init__(self, port, timeout, rewrite):
        self.port, self.timeout, self.rewrite = port, timeout, rewrite
        self.inner = httpx.HTTPTransport()

    def handle_request(self, request):
        url = request.url.copy_with(scheme="http", host="127.0.0.1", port=self.port)
        content = request.read()
        forwarded = httpx.Request(request.method, url, headers=request.headers, content=content,
                                  extensions={"timeout": httpx.Timeout(self.timeout).as_dict()})
        if self.rewrite:
            request.url = url
        answer = self.inner.handle_request(forwarded)
        try:
            body = answer.read()
        finally:
            answer.close()
        return httpx.Response(answer.status_code, headers=answer.headers, content=body)

    def close(self):
        self.inner.close()


class Raising(httpx.BaseTransport):
    """A transport failing with one of httpx's transport errors."""

    def __init__(self, error):
        self.error = error
        self.calls = 0

    def handle_request(self, request):
        self.calls += 1
        raise self.error("failed", request=request)


@pytest.fixture(autouse=True)
def loopback_only(monkeypatch):
    """No test here may reach past this machine: HTTP clients connect through
    socket.create_connection, which refuses every other address."""
    import socket

    real = socket.create_connection

    def guarded(address, *args, **kwargs):
        if address[0] not in ("127.0.0.1", "::1", "localhost"):
            raise OSError("connection outside this machine refused in tests: %r" % (address[0],))
        return real(address, *args, **kwargs)

    monkeypatch.setattr(socket, "create_connection", guarded)


@pytest.fixture
def raising():
    return Raising


@pytest.fixture
def cf():
    fake = FakeCloudflare()
    yield fake
    fake.close()


@pytest.fixture
def prov():
    import app.online_booking.provisioning as module

    return module


@pytest.fixture
def waits(prov, monkeypatch):
    """The waits of the REST client, recorded instead of slept."""
    slept = []
    monkeypatch.setattr(prov, "_sleep", slept.append)
    return slept


ACCOUNT = "0123456789abcdef0123456789abcdef"


@pytest.fixture
def client(cf, prov, waits):
    """A CloudflareClient on the fake with a valid token and one account."""
    cf.add_account(ACCOUNT, "Smile Clinic")
    with prov.CloudflareClient(cf.issue_access(), transport=cf.transport()) as c:
        yield c


@pytest.fixture
def pw():
    import app.online_booking.pagewright as module

    return module


MANIFEST = {
    "worker_version": "1.4.0",
    "main_module": "worker.js",
    "page_assets": {"index.html": "page/index.html", "app.css": "page/app.css"},
    "compatibility_date": "2025-01-15",
    "durable_object": {"binding": "BOOKING_RELAY", "class_name": "BookingRelay", "sqlite_migration_tag": "v1"},
    "secrets": ["CONNECTOR_SECRET", "TURNSTILE_SECRET", "IP_HASH_KEY"],
}
PROGRAM = "const PAGES = /* @qv-page-assets */ null;\nexport class BookingRelay {}\nexport default {};\n"


@pytest.fixture
def bundle(tmp_path, pw, monkeypatch):
    """write(manifest changes, program=..., files={...}): a worker bundle in a
    temporary folder installed as BUNDLE_DIR; starts with a complete one."""
    root = tmp_path / "worker_bundle"

    def write(program=PROGRAM, files=None, **changes):
        (root / "page").mkdir(parents=True, exist_ok=True)
        manifest = {k: v for k, v in dict(MANIFEST, **changes).items() if v is not ...}
        (root / "version.json").write_text(json.dumps(manifest), encoding="utf-8")
        (root / "worker.js").write_bytes(program.encode("utf-8"))
        for name, text in (files or {"page/index.html": "<p>hi</p>", "page/app.css": "p{}"}).items():
            (root / name).write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
        return root

    monkeypatch.setattr(pw, "BUNDLE_DIR", root)
    write()
    return write


@pytest.fixture
def secret(monkeypatch):
    """The server secret that crypto.seal and unseal work under."""
    from app.settings import settings

    monkeypatch.setattr(settings, "JWT_SECRET", "edge-setup-secret")
    monkeypatch.setattr(settings, "SECRET_KEY", "")


@pytest.fixture
def role(monkeypatch):
    """set(role, branch=""): this server's provisioning role and branch code."""
    import app.online_booking.edition as edition

    def set_(role="standalone", branch=""):
        monkeypatch.setattr(edition, "provisioning_role", lambda: role)
        monkeypatch.setattr(edition, "local_branch_code", lambda: branch)

    set_()
    return set_


@pytest.fixture
def switches(monkeypatch):
    """set(env, in_app, session): the environment switch and the in-app setting."""
    import app.online_booking.rules as rules
    from app.models import SystemSetting

    def set_(env=True, in_app=True, session=None):
        monkeypatch.setenv("QUORVEL_ONLINE_BOOKING", "1" if env else "0")
        if session is not None:
            row = session.get(SystemSetting, rules.KEY_ENABLED) or SystemSetting(key=rules.KEY_ENABLED)
            row.value = "1" if in_app else "0"
            session.add(row)
            session.commit()

    return set_
