import inspect
import json

import pytest

from app.services import lanwarden as lw


@pytest.mark.parametrize("env, expected", [
    ({"QUORVEL_HOST_COMPUTER_NAME": "  Front-Desk  ", "COMPUTERNAME": "OTHER"}, "Front-Desk"),
    ({"QUORVEL_HOST_COMPUTER_NAME": "   ", "COMPUTERNAME": " Reception "}, "Reception"),
])
def test_computer_name_precedence(lan_env, env, expected):
    for k, v in env.items():
        lan_env.setenv(k, v)
    assert lw.computer_name() == expected


@pytest.mark.parametrize("content, expected", [
    ({"device_info": {"hostname": "", "display_name": " Clinic PC "}}, "Clinic PC"),
    ({"device_info": {"hostname": "HOST1", "display_name": "x"}}, "HOST1"),
    ({"device_info": {"hostname": 0, "display_name": None}}, ""),
    ({"device_info": "HOST1"}, ""),
    ([{"device_info": {"hostname": "HOST1"}}], ""),
])
@pytest.mark.parametrize("bom", [b"", b"\xef\xbb\xbf"])
def test_identity_file(lan_env, tmp_path, content, expected, bom):
    path = tmp_path / "identity.json"
    path.write_bytes(bom + json.dumps(content).encode())
    lan_env.setenv("QUORVEL_HOST_DEVICE_IDENTITY_FILE", f" {path} ")
    assert lw._identity_file_name() == expected
    if expected:
        assert lw.computer_name() == expected
        assert lw.name_is_valid(lw.computer_name()) is (" " not in expected)


@pytest.mark.parametrize("data", [b"\xff\xfe not utf-8", b"{not json", b""])
def test_identity_file_unreadable(lan_env, tmp_path, data):
    path = tmp_path / "identity.json"
    path.write_bytes(data)
    lan_env.setenv("QUORVEL_HOST_DEVICE_IDENTITY_FILE", str(path))
    assert lw._identity_file_name() == ""
    lan_env.setenv("QUORVEL_HOST_DEVICE_IDENTITY_FILE", str(tmp_path / "missing.json"))
    assert lw._identity_file_name() == ""


def test_computer_name_falls_back_to_host_name(lan_env):
    import socket
    lan_env.setattr(lw, "_identity_file_name", lambda: "")
    assert lw.computer_name() == socket.gethostname().strip()


@pytest.mark.parametrize("env, expected", [
    ({}, 80),
    ({"QUORVEL_PUBLIC_HTTP_PORT": "0", "HTTP_PORT": " 81 "}, 81),
    ({"QUORVEL_PUBLIC_HTTP_PORT": "+81", "HTTP_PORT": "81.0", "GATEWAY_PORT": "65536"}, 80),
    ({"QUORVEL_PUBLIC_HTTP_PORT": "65535"}, 65535),
    ({"HTTP_PORT": "٨١", "GATEWAY_PORT": "8080"}, 8080),  # non-ASCII digits do not count
    ({"QUORVEL_PUBLIC_HTTP_PORT": "-1", "GATEWAY_PORT": "00082"}, 82),
])
def test_http_port(lan_env, env, expected):
    for k, v in env.items():
        lan_env.setenv(k, v)
    assert lw.http_port() == expected


@pytest.mark.parametrize("value, expected", [(None, 0), ("abc", 0), ("9", 9), (" 40080 ", 40080), ("0", 0),
                                             ("70000", 0)])
def test_discovery_port(lan_env, value, expected):
    if value is not None:
        lan_env.setenv("QUORVEL_LAN_DISCOVERY_PORT", value)
    assert lw.discovery_port() == expected


@pytest.mark.parametrize("variant, product, env, expected", [
    ("generic", "Quorvel Enterprise Suite", {}, "ENTERPRISE"),
    ("", "quorvel owner", {}, "OWNER"),
    ("", "Owner and Enterprise", {}, "ENTERPRISE"),
    ("pro", "Quorvel Enterprise", {}, "PRO"),
    ("", "", {}, "PRO"),
    ("GENERIC", "Quorvel PRO", {"PRODUCT_VARIANT": "enterprise"}, "ENTERPRISE"),
    ("GENERIC", "Quorvel PRO", {"QUORVEL_PRODUCT_VARIANT": "   ", "PRODUCT_VARIANT": "enterprise"}, "PRO"),
    ("", "", {"QUORVEL_PRODUCT_VARIANT": " generic "}, "GENERIC"),
    (" owner ", "", {}, "OWNER"),
])
def test_product_variant(lan_env, variant, product, env, expected):
    from app.settings import settings
    lan_env.setattr(settings, "QUORVEL_PRODUCT_VARIANT", variant)
    lan_env.setattr(settings, "QUORVEL_PRODUCT_NAME", product)
    for k, v in env.items():
        lan_env.setenv(k, v)
    assert lw.product_variant() == expected


def test_product_variant_with_broken_settings(lan_env):
    from app.settings import settings

    class Broken:
        def __getattr__(self, name):
            raise RuntimeError("settings unavailable")

    import app.settings
    lan_env.setattr(app.settings, "settings", Broken())
    lan_env.setenv("PRODUCT_VARIANT", "owner")
    assert lw.product_variant() == "OWNER"
    lan_env.delattr(app.settings, "settings")
    assert lw.product_variant() == "OWNER"


@pytest.mark.parametrize("name, ok", [
    ("A", True), ("ABCDEFGHIJ-1234", True), ("a-b-c", True), ("123x", True),
    ("ABCDEFGHIJK-12345", False), ("-ABC", False), ("ABC-", False), ("A_B", False), ("A B", False),
    ("12345", False), ("", False), (None, False), ("CAFÉ", False), ("ABC\n", False), (" ABC", False),
])
def test_name_is_valid(name, ok):
    assert lw.name_is_valid(name) is ok


def test_urls(lan_env):
    assert lw._with_port("host", 80) == "http://host"
    assert lw._with_port("host", 81) == "http://host:81"
    assert lw.addresses("Front-Desk", 80) == {"desktop_url": "http://FRONT-DESK/",
                                              "mobile_url": "http://front-desk.local/"}
    assert list(lw.addresses("Pc", 81).items()) == [("desktop_url", "http://PC:81/"),
                                                    ("mobile_url", "http://pc.local:81/")]
    lan_env.setattr(lw, "computer_name", lambda: pytest.fail("not consulted"))
    assert lw.addresses("", 80) == {"desktop_url": "http:///", "mobile_url": "http://.local/"}
    lan_env.setattr(lw, "computer_name", lambda: "Desk")
    lan_env.setenv("HTTP_PORT", "8080")
    assert lw.addresses() == {"desktop_url": "http://DESK:8080/", "mobile_url": "http://desk.local:8080/"}


def test_signatures():
    assert str(inspect.signature(lw._cached)) == "(key, producer)"
    assert str(inspect.signature(lw.addresses)) == "(name=None, port=None)"
    assert str(inspect.signature(lw._run)) == "(cmd, timeout=8.0)"
    assert str(inspect.signature(lw.discovery_answers)) == "(port=None, timeout=1.2)"
    assert str(inspect.signature(lw.shortcut_script)) == "(label, language='ar')"
    with pytest.raises(TypeError):
        lw.addresses("a", 80, 1)
    with pytest.raises(TypeError):
        lw.name_is_valid()
    assert lw._CACHE_SECONDS == 60.0 and lw.DISCOVERY_MAGIC == "QUORVEL-DISCOVER/1"


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.mark.parametrize("value", [None, False, "x"])
def test_cached_reuses_for_sixty_seconds(lan_env, value):
    import time
    clock = Clock()
    lan_env.setattr(time, "monotonic", clock)
    runs = []

    def producer():
        runs.append(clock.now)
        clock.now += 8.0  # a slow producer: the entry keeps the time before it ran
        return value

    assert lw._cached("k", producer) is value
    clock.now = 1059.9
    assert lw._cached("k", producer) is value and runs == [1000.0]
    clock.now = 1060.0
    assert lw._cached("k", producer) is value and runs == [1000.0, 1060.0]
    assert lw._CHECK_CACHE["k"] == (1060.0, value)
    assert lw._cached("other", producer) is value and len(runs) == 3


def test_cached_raising_producer_stores_nothing(lan_env):
    def producer():
        raise OSError("tool broke")

    with pytest.raises(OSError):
        lw._cached("firewall", producer)
    assert "firewall" not in lw._CHECK_CACHE
    assert lw._cached("firewall", lambda: True) is True
