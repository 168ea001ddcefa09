import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import pytest

from ..whatsapp.fake_cloud_api import gave_up


@pytest.fixture(autouse=True)
def update_settings(monkeypatch):
    """Host settings of a PRO install at 1.4.0 with discovery on."""
    from app.settings import settings
    values = {
        "APP_VERSION": "1.4.0", "QUORVEL_PRODUCT_VARIANT": "PRO", "DESKTOP_UPDATE_DISCOVERY_ENABLED": True,
        "DESKTOP_UPDATE_INTERVAL_DAYS": 7, "DESKTOP_UPDATE_RETRY_HOURS": 6,
        "DESKTOP_UPDATE_CONNECT_TIMEOUT_SECONDS": 2.0, "DESKTOP_UPDATE_READ_TIMEOUT_SECONDS": 2.0,
        "DESKTOP_UPDATE_ENTERPRISE_VERSION": "", "DESKTOP_UPDATE_TRUSTED_PUBLIC_KEYS_JSON": "{}",
        "DESKTOP_UPDATE_REQUIRE_SIGNED_MANIFEST": False, "DESKTOP_UPDATE_RELEASE_URL": "",
    }
    for k, v in values.items():
        monkeypatch.setattr(settings, k, v, raising=False)
    return settings


class ReleaseEndpoint:
    """A fake release endpoint on 127.0.0.1. `answer(query)` gives
    (status, headers, body bytes) or the word "drop" / "held" (no answer until
    the client has given up and closed its connection; one still waiting after
    a hang's bound gets an empty 200, too late)."""

    def __init__(self):
        self.requests = []
        self.answer = lambda query: (200, {}, b"{}")
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                parts = urlsplit(self.path)
                query = parse_qsl(parts.query, keep_blank_values=True)
                endpoint.requests.append((parts.path, query))
                got = endpoint.answer(query)
                if got == "drop":
                    self.connection.close()
                    return
                if got == "held":
                    if gave_up(self.connection):
                        return
                    got = (200, {}, b"{}")
                status, headers, body = got
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_port}/releases/latest"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def release(self, **fields):
        body = {"latest_version": "1.5.0", "download_url": "https://downloads.example.invalid/q-1.5.0.exe",
                "filename": "Quorvel-Setup-1.5.0.exe", **fields}
        self.answer = lambda query: (200, {"Content-Type": "application/json"}, json.dumps(body).encode())

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def endpoint(update_settings, monkeypatch):
    e = ReleaseEndpoint()
    monkeypatch.setattr(update_settings, "DESKTOP_UPDATE_RELEASE_URL", e.url)
    yield e
    e.close()
