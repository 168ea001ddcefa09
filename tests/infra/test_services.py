import os

import pytest
import redis

import app.runtime_paths
import app.settings


@pytest.mark.parametrize("round_", [1, 2])
def test_redis_database_starts_empty_and_is_the_hosts(redis_url, round_):
    client = redis.Redis.from_url(redis_url)
    try:
        assert client.dbsize() == 0
        client.set("left-over", round_)
    finally:
        client.close()
    assert app.settings.settings.REDIS_URL == redis_url == os.environ["REDIS_URL"]


def test_storage_root_is_an_empty_folder_the_host_uses(storage_root):
    assert storage_root.is_dir() and not any(storage_root.iterdir())
    assert app.runtime_paths.STORAGE_ROOT_PATH == str(storage_root) == os.environ["STORAGE_ROOT_PATH"]
    assert app.runtime_paths.STORAGE_ROOT == storage_root
    assert app.settings.settings.STORAGE_ROOT_PATH == str(storage_root)
