"""The host's two caches answer alike: the Redis client offers every
operation of the in-process store and gives the same answers over the same
sequence of operations; its `clear` leaves the task broker's keys alone."""

from __future__ import annotations

import random

import pytest

import app.cache as cache


def _operations(cls) -> set:
    return {name for name in dir(cls) if not name.startswith("_") and callable(getattr(cls, name))}


def test_the_redis_cache_offers_every_operation_of_the_in_process_one():
    assert _operations(cache.InProcessCache) - _operations(cache.RedisCache) == set()


KEYS = [cache.HOST_KEY_PREFIX + k for k in ("setting:a", "setting:b", "setting:ab", "task-lock:x", "other")]


def _random_operation(rng):
    key = rng.choice(KEYS)
    value = rng.choice(["1", "", "v", "0"])
    return rng.choice([
        ("get", key), ("get", key), ("setex", key, 60, value), ("add", key, 60, value), ("delete", key),
        ("delete", key, rng.choice(KEYS)), ("delete_if", key, value),
        ("delete_prefix", rng.choice([cache.HOST_KEY_PREFIX + "setting:", cache.HOST_KEY_PREFIX + "setting:a"])),
        ("clear",),
    ])


@pytest.mark.parametrize("seed", range(8))
def test_both_caches_answer_a_sequence_of_operations_alike(redis_url, seed):
    rng = random.Random(seed)
    local, remote = cache.InProcessCache(), cache.RedisCache(redis_url)
    for _ in range(120):
        name, *args = _random_operation(rng)
        answers = [getattr(c, name)(*args) for c in (local, remote)]
        if name in ("setex", "clear"):
            continue  # True / None against the client's own acknowledgements
        assert answers[0] == answers[1], (name, args)
    assert [local.get(k) for k in KEYS] == [remote.get(k) for k in KEYS]


def test_clear_on_redis_leaves_the_brokers_keys(redis_url):
    import redis

    client = redis.Redis.from_url(redis_url, decode_responses=True)
    try:
        client.set("celery", "queued task")
        client.set("_kombu.binding.celery", "binding")
        remote = cache.RedisCache(redis_url)
        remote.setex(cache.HOST_KEY_PREFIX + "setting:clinic.timezone", 60, "Africa/Cairo")
        remote.add(cache.TASK_LOCK_PREFIX + "reminders", 60, "token")
        remote.clear()
        assert sorted(client.keys("*")) == ["_kombu.binding.celery", "celery"]
    finally:
        client.close()
