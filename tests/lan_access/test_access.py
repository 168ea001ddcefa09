import base64
import json
import socket
import threading
import time

import pytest

from app.services import lanwarden as lw


class Responder:
    """Loopback stand-in of the host's discovery responder: answers every
    datagram on 127.0.0.1 with the reply it is given and records requests."""

    def __init__(self, reply):
        self.reply = reply
        self.requests = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            self.requests.append(data)
            if self.reply is not None:
                self.sock.sendto(self.reply, peer)

    def close(self):
        self.sock.close()


@pytest.fixture
def responder():
    made = []

    def make(reply):
        r = Responder(reply)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


def reply(obj):
    return json.dumps(obj).encode()


@pytest.mark.parametrize("answer, ok", [
    (reply({"product": "Quorvel", "variant": "PRO", "port": 80}), True),
    (reply({"product": "Quorvel", "variant": "pro"}), True),
    (reply({"product": "quorvel", "variant": "PRO"}), False),
    (reply({"product": "Quorvel"}), False),
    (reply({"product": "Quorvel", "variant": "OWNER"}), False),
    (reply(["Quorvel", "PRO"]), False),
    (b"null", False),
    (b'"Quorvel"', False),
    (b"\xff\xfe{}", False),
    # a reply of more than 2048 bytes is no answer, even when its start parses
    (reply({"product": "Quorvel", "variant": "PRO"}) + b" " * 3000, False),
    (reply({"product": "Quorvel", "variant": "PRO"}) + b" " * 1000, True),
])
def test_discovery_answers(responder, answer, ok):
    r = responder(answer)
    assert lw.discovery_answers(r.port, 2.0) is ok
    assert r.requests == [b"QUORVEL-DISCOVER/1 PRO"]


def test_discovery_uses_variant_and_port(lan_env, responder):
    from app.settings import settings
    lan_env.setattr(settings, "QUORVEL_PRODUCT_VARIANT", "enterprise")
    r = responder(reply({"product": "Quorvel", "variant": "Enterprise"}))
    lan_env.setenv("QUORVEL_LAN_DISCOVERY_PORT", str(r.port))
    assert lw.discovery_answers() is True
    assert r.requests == [b"QUORVEL-DISCOVER/1 ENTERPRISE"]


def test_discovery_silent_or_off(lan_env, responder):
    r = responder(None)
    started = time.monotonic()
    assert lw.discovery_answers(r.port, 0.3) is False
    assert 0.25 <= time.monotonic() - started < 2
    lan_env.setattr(socket, "socket", lambda *a: pytest.fail("no socket when discovery is off"))
    assert lw.discovery_answers() is False
    assert lw.discovery_answers(0) is False


def test_checks_off_windows(lan_env):
    lan_env.setattr(lw, "is_windows_install", lambda: False)
    lan_env.setenv("QUORVEL_HOST_COMPUTER_NAME", "12345")
    assert lw.checks() == [{"key": "computer_name", "ok": False}]


def test_checks_on_windows_cache_the_tools(lan_env, windows, responder):
    r = responder(reply({"product": "Quorvel", "variant": "PRO"}))
    lan_env.setenv("QUORVEL_HOST_COMPUTER_NAME", "FRONT")
    lan_env.setenv("QUORVEL_LAN_DISCOVERY_PORT", str(r.port))
    runs = {"network": 0, "firewall": 0}

    def network():
        runs["network"] += 1
        return None

    def firewall():
        runs["firewall"] += 1
        return False

    lan_env.setattr(lw, "_network_is_private", network)
    lan_env.setattr(lw, "_firewall_ok_or_repaired", firewall)
    expected = [{"key": "computer_name", "ok": True}, {"key": "network_private", "ok": None},
                {"key": "firewall", "ok": False}, {"key": "discovery", "ok": True}]
    assert lw.checks() == expected
    assert lw.checks() == expected
    assert runs == {"network": 1, "firewall": 1}
    assert len(r.requests) == 2  # the self-test is not cached
    assert [list(e) for e in lw.checks()] == [["key", "ok"]] * 4


def test_describe(lan_env, windows):
    lan_env.setenv("QUORVEL_HOST_COMPUTER_NAME", "Front-Desk")
    lan_env.setattr(lw, "_network_is_private", lambda: None)
    lan_env.setattr(lw, "_firewall_ok_or_repaired", lambda: True)
    got = lw.describe()
    assert list(got) == ["mode", "computer_name", "port", "desktop_url", "mobile_url", "mobile_qr", "desktop_qr",
                         "discovery_port", "variant", "checks", "status", "problems"]
    assert got["mode"] == "windows" and got["port"] == 80 and got["discovery_port"] == 0
    assert (got["desktop_url"], got["mobile_url"]) == ("http://FRONT-DESK/", "http://front-desk.local/")
    assert got["checks"][-1] == {"key": "discovery", "ok": None}
    assert (got["status"], got["problems"], got["variant"]) == ("ok", [], "PRO")
    for key in ("mobile_qr", "desktop_qr"):
        prefix, _, data = got[key].partition(",")
        assert prefix == "data:image/svg+xml;base64"
        assert b"<svg" in base64.b64decode(data, validate=True)
    assert got["mobile_qr"] == lw.qr_svg_data_uri("http://front-desk.local/")
    json.dumps(got)


def test_describe_bad_name(lan_env):
    lan_env.setattr(lw, "is_windows_install", lambda: False)
    lan_env.setenv("QUORVEL_HOST_COMPUTER_NAME", "ABCDEFGHIJKLMNOP")
    lan_env.setenv("HTTP_PORT", "8080")
    got = lw.describe()
    assert (got["mode"], got["status"], got["problems"]) == ("docker", "attention", ["computer_name"])
    assert got["desktop_url"] == "http://ABCDEFGHIJKLMNOP:8080/"
    assert got["mobile_url"] == "http://abcdefghijklmnop.local:8080/"


def test_qr_matches_the_library():
    import qrcode
    from qrcode.image.svg import SvgPathImage
    img = qrcode.make("http://pc.local/", image_factory=SvgPathImage, box_size=8, border=2)
    data = img.to_string()
    data = data.encode() if isinstance(data, str) else data
    assert lw.qr_svg_data_uri("http://pc.local/") == "data:image/svg+xml;base64," + base64.b64encode(data).decode()
