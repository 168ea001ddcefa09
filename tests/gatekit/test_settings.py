import pytest
from fastapi import HTTPException

from app.models import SystemSetting

from ..settings_rows import put_setting


class CountingCache:
    def __init__(self):
        self.data, self.calls = {}, []

    def get(self, key):
        self.calls.append(("get", key))
        return self.data.get(key)

    def setex(self, key, ttl, value):
        self.calls.append(("setex", key, ttl, value))
        self.data[key] = str(value)

    def delete(self, key):
        self.calls.append(("delete", key))
        self.data.pop(key, None)


@pytest.fixture
def cache(monkeypatch):
    import app.cache

    c = CountingCache()
    monkeypatch.setattr(app.cache, "get_cache_client", lambda: c)
    return c


def test_get_setting_row_states(gk, session):
    put_setting(session, "a", None, commit=True)
    put_setting(session, "b", "", commit=True)
    put_setting(session, " c ", "spaced", commit=True)
    assert gk.get_setting(session, "missing", "d") == "d"
    assert gk.get_setting(session, "missing") == ""
    assert gk.get_setting(session, "a", "d") == "d"
    assert gk.get_setting(session, "b", "d") == ""
    assert gk.get_setting(session, " c ") == "spaced"
    assert gk.get_setting(session, "c", "none") == "none"


def test_cached_read_stores_first_default_and_key_is_trimmed(gk, session, cache):
    assert gk.get_setting_cached(session, " k ", "A") == "A"
    assert cache.calls[-1] == ("setex", "quorvel:setting:k", 60, "A")
    assert gk.get_setting_cached(session, "k", "B") == "A"
    put_setting(session, "n", None, commit=True)
    assert gk.get_setting_cached(session, "n", None) is None
    assert gk.get_setting_cached(session, "n", "x") == ""


def test_blank_key_touches_neither_cache_nor_database(gk, cache):
    assert gk.get_setting_cached(None, "   ", "dflt") == "dflt"
    gk.invalidate_setting_cache("  ")
    assert cache.calls == []


def test_set_setting_writes_commits_and_drops_cache(gk, session, cache, make_session):
    gk.get_setting_cached(session, "a.b", "old")
    row = gk.set_setting(session, "  a.b ", None)
    assert row.key == "a.b" and row.value == ""
    assert ("delete", "quorvel:setting:a.b") in cache.calls
    other = make_session()
    assert other.get(SystemSetting, "a.b").value == ""
    first_stamp = other.get(SystemSetting, "a.b").updated_at
    gk.set_setting(session, "a.b", "  v  ")
    other.expire_all()
    again = other.get(SystemSetting, "a.b")
    assert again.value == "  v  " and again.updated_at >= first_stamp
    assert gk.get_setting_cached(session, "a.b") == "  v  "


@pytest.mark.parametrize("key", ["   ", "", None])
def test_set_setting_rejects_blank_key(gk, session, key):
    with pytest.raises(HTTPException) as err:
        gk.set_setting(session, key, "v")
    assert (err.value.status_code, err.value.detail) == (400, "Invalid key")
    assert session.exec(gk.select(SystemSetting)).all() == []


def test_failing_cache_is_ignored(gk, session, failing_cache):
    put_setting(session, "k", "db", commit=True)
    assert gk.get_setting_cached(session, "k", "x") == "db"
    gk.set_setting(session, "k", "new")
    assert gk.get_setting_cached(session, "k") == "new"
    gk.invalidate_setting_cache("k")


@pytest.mark.parametrize("stored, expected", [
    ("1", True), ("TRUE", True), ("  Yes ", True), ("on", True), ("Y", True),
    ("0", False), ("2", False), ("t", False), ("enabled", False), ("", False),
])
def test_setting_bool(gk, session, stored, expected):
    put_setting(session, "flag", stored, commit=True)
    assert gk._setting_bool(session, "flag", default=True) is expected


def test_setting_bool_missing_uses_default(gk, session):
    assert gk._setting_bool(session, "nope", True) is True
    assert gk._setting_bool(session, "nope2") is False


@pytest.mark.parametrize("stored, kw, expected", [
    ("42", {}, 42), (" 7 ", {}, 7), ("12.9", {}, 12), ("-3.7", {}, -3), ("1e3", {}, 1000),
    ("abc", {"default": 9}, 9), ("", {"default": 9}, 9), ("nan", {"default": 9}, 9), ("inf", {"default": 9}, 9),
    ("5", {"min_value": 1000, "max_value": 1000000}, 1000),
    ("5000000", {"min_value": 1000, "max_value": 1000000}, 1000000),
    ("7", {"min_value": 10, "max_value": 5}, 5),
    (None, {"default": 3, "min_value": 10}, 10),
])
def test_setting_int(gk, session, stored, kw, expected):
    if stored is not None:
        put_setting(session, "n", stored, commit=True)
    assert gk._setting_int(session, "n", **kw) == expected


def test_setting_int_read_failure_gives_default(gk, session, monkeypatch):
    def boom(*a):
        raise RuntimeError("db down")

    monkeypatch.setattr(gk, "get_setting_cached", boom)
    assert gk._setting_int(session, "n", "12") == 12
    with pytest.raises(ValueError):
        gk._setting_int(session, "n", "x")


@pytest.mark.parametrize("stored, expected", [
    (None, "D"), ("   ", "D"), ('{"a": [1', "D"), ('{"a": 1}', {"a": 1}), ("null", None), ("[1, 2]", [1, 2]),
])
def test_setting_json(gk, session, stored, expected):
    if stored is not None:
        put_setting(session, "j", stored, commit=True)
    assert gk._setting_json(session, "j", "D") == expected


@pytest.mark.parametrize("backend", ["memory", "redis"])
def test_cache_clients_round_trip(gk, session, backend, request):
    import app.cache

    if backend == "redis":
        request.getfixturevalue("redis_url")
        assert isinstance(app.cache.get_cache_client(), app.cache.RedisCache)
    else:
        assert isinstance(app.cache.get_cache_client(), app.cache.InProcessCache)
    put_setting(session, "k", "one", commit=True)
    assert gk.get_setting_cached(session, "k", "x") == "one"
    client = app.cache.get_cache_client()
    assert client.get("quorvel:setting:k") == "one"
    # a change made around set_setting is seen only after the entry is dropped
    row = session.get(SystemSetting, "k")
    row.value = "two"
    session.commit()
    assert gk.get_setting_cached(session, "k") == "one"
    gk.invalidate_setting_cache("k")
    assert gk.get_setting_cached(session, "k") == "two"
    gk.get_setting_cached(session, "missing", None)
    assert client.get("quorvel:setting:missing") == ""
    client.setex("quorvel:setting:other", 60, "v")
    app.cache.invalidate_restored_data_caches()
    assert client.get("quorvel:setting:other") is None


def test_redis_cache_expiry_and_key_prefix(gk, session, redis_url, monkeypatch):
    import time

    import redis

    raw = redis.Redis.from_url(redis_url, decode_responses=True)
    raw.set("other:kept", "1")
    put_setting(session, "k", "one", commit=True)
    assert gk.get_setting_cached(session, "k", "x") == "one"
    assert sorted(raw.keys("*")) == ["other:kept", "quorvel:setting:k"]
    assert 0 < raw.ttl("quorvel:setting:k") <= 60
    # a restore drops the settings entries only
    import app.cache

    app.cache.invalidate_restored_data_caches()
    assert raw.keys("*") == ["other:kept"]

    monkeypatch.setattr(gk, "_SETTING_CACHE_TTL", 1)
    assert gk.get_setting_cached(session, "k") == "one"
    row = session.get(SystemSetting, "k")
    row.value = "two"
    session.commit()
    assert gk.get_setting_cached(session, "k") == "one"
    deadline = time.monotonic() + 5
    while raw.exists("quorvel:setting:k") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert gk.get_setting_cached(session, "k") == "two"
    raw.close()


def test_redis_down_falls_back_to_the_database(gk, session, monkeypatch):
    import socket

    import app.cache
    import app.settings

    with socket.socket() as probe:  # a loopback port nobody listens on
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    monkeypatch.setattr(app.settings.settings, "REDIS_URL", f"redis://127.0.0.1:{port}/0")
    assert isinstance(app.cache.get_cache_client(), app.cache.RedisCache)
    put_setting(session, "k", "stored", commit=True)
    assert gk.get_setting_cached(session, "k", "x") == "stored"
    assert gk.get_setting_cached(session, "missing", "d") == "d"
    gk.set_setting(session, "k", "new")
    assert gk.invalidate_setting_cache("k") is None
    assert gk.get_setting_cached(session, "k") == "new"
    assert app.cache.invalidate_restored_data_caches() == 0
