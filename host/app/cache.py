"""Host cache: a small text key/value store with expiry.

``get_cache_client()`` gives a Redis client when ``settings.REDIS_URL`` is set
and an in-process store otherwise; both offer the same operations: ``get``
(text or None), ``setex(key, seconds, value)``, ``delete(*keys)``, ``add``,
``delete_if``, ``delete_prefix`` and ``clear``. The server's own entries are
the keys under ``HOST_KEY_PREFIX``; the Redis database is shared with the task
broker, so there ``clear`` removes those keys only.
"""

from __future__ import annotations

import contextlib
import threading
import time
import uuid

from app.settings import settings

HOST_KEY_PREFIX = "quorvel:"

# Cache prefixes of data that a database restore replaces.
RESTORED_DATA_PREFIXES = (HOST_KEY_PREFIX + "setting:",)


class InProcessCache:
    def __init__(self):
        self._lock = threading.Lock()
        self._data: dict[str, tuple[float, str]] = {}

    def get(self, key):
        with self._lock:
            hit = self._data.get(str(key))
            if hit is None:
                return None
            if hit[0] <= time.monotonic():
                del self._data[str(key)]
                return None
            return hit[1]

    def setex(self, key, seconds, value):
        seconds = int(seconds)
        if seconds <= 0:
            raise ValueError("invalid expire time")
        with self._lock:
            self._data[str(key)] = (time.monotonic() + seconds, str(value))
        return True

    def delete(self, *keys):
        with self._lock:
            return sum(self._data.pop(str(k), None) is not None for k in keys)

    def add(self, key, seconds, value) -> bool:
        """Stores the value only when the key is absent or expired."""
        with self._lock:
            hit = self._data.get(str(key))
            if hit is not None and hit[0] > time.monotonic():
                return False
            self._data[str(key)] = (time.monotonic() + int(seconds), str(value))
            return True

    def delete_if(self, key, value) -> bool:
        with self._lock:
            hit = self._data.get(str(key))
            if hit is None or hit[1] != str(value):
                return False
            del self._data[str(key)]
            return True

    def delete_prefix(self, prefix: str) -> int:
        with self._lock:
            doomed = [k for k in self._data if k.startswith(prefix)]
            for k in doomed:
                del self._data[k]
            return len(doomed)

    def clear(self):
        with self._lock:
            self._data.clear()


class RedisCache:
    def __init__(self, url: str):
        import redis

        self._client = redis.Redis.from_url(url, decode_responses=True, socket_connect_timeout=2,
                                            socket_timeout=2)

    def get(self, key):
        return self._client.get(key)

    def setex(self, key, seconds, value):
        return self._client.setex(key, int(seconds), str(value))

    def delete(self, *keys):
        return self._client.delete(*keys)

    def add(self, key, seconds, value) -> bool:
        return bool(self._client.set(key, str(value), ex=int(seconds), nx=True))

    def delete_if(self, key, value) -> bool:
        script = "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end return 0"
        return bool(self._client.eval(script, 1, key, str(value)))

    def delete_prefix(self, prefix: str) -> int:
        doomed = list(self._client.scan_iter(match=_glob_escape(prefix) + "*", count=500))
        return self._client.delete(*doomed) if doomed else 0

    def clear(self):
        """Drops the server's own entries; the broker's keys beside them stay."""
        self.delete_prefix(HOST_KEY_PREFIX)


def _glob_escape(text: str) -> str:
    return "".join("\\" + ch if ch in "*?[]\\" else ch for ch in text)


_local = InProcessCache()
_redis: dict[str, RedisCache] = {}
_redis_lock = threading.Lock()


def get_cache_client():
    url = getattr(settings, "REDIS_URL", "") or ""
    if not url:
        return _local
    with _redis_lock:
        client = _redis.get(url)
        if client is None:
            client = _redis[url] = RedisCache(url)
        return client


def invalidate_prefix(prefix: str) -> int:
    """Drop every cached entry whose key starts with prefix; 0 on failure."""
    try:
        return get_cache_client().delete_prefix(str(prefix))
    except Exception:
        return 0


def invalidate_restored_data_caches() -> int:
    return sum(invalidate_prefix(p) for p in RESTORED_DATA_PREFIXES)


TASK_LOCK_PREFIX = HOST_KEY_PREFIX + "task-lock:"


@contextlib.contextmanager
def background_task_lock(name: str, ttl_seconds: int = 300):
    """A named lock with a time to live, tried once: yields True when this
    scope took it (and releases it on exit), False when it is held elsewhere."""
    key = TASK_LOCK_PREFIX + str(name)
    token = uuid.uuid4().hex
    client = get_cache_client()
    acquired = client.add(key, max(1, int(ttl_seconds)), token)
    try:
        yield acquired
    finally:
        if acquired:
            with contextlib.suppress(Exception):
                client.delete_if(key, token)
