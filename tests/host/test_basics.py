import logging

import pytest
from sqlalchemy import text

import app.db
from app.logging_utils import log_exception, log_runtime_event
from app.settings import DATA_DIR, REPO_ROOT, Settings


SETTINGS = [
    # name, default, value from the environment
    ("DATABASE_URL", f"sqlite:///{DATA_DIR / 'clinic.db'}", "postgresql://clinic@db/clinic"),
    ("APP_TIMEZONE", "Africa/Cairo", "Europe/Berlin"),
    ("REDIS_URL", "", "redis://cache:6379/2"),
    ("STORAGE_ROOT_PATH", str(DATA_DIR / "storage"), "/srv/clinic"),
    ("JWT_SECRET", "", "s3cret"),
    ("APP_VERSION", "0.0.0", "2.4.1"),
]


@pytest.mark.parametrize("name, default, value", SETTINGS, ids=[name for name, _, _ in SETTINGS])
def test_settings_default_and_environment(name, default, value):
    assert getattr(Settings({}), name) == default
    assert getattr(Settings({name: value}), name) == value


def test_the_default_data_folder_is_the_users_own_outside_the_checkout(tmp_path):
    """Used without DATABASE_URL and STORAGE_ROOT_PATH, the stand-in keeps its
    database and storage in a folder of the user's own under the temporary
    folder; nothing is written into the checkout."""
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k not in ("DATABASE_URL", "STORAGE_ROOT_PATH", "UPLOADS_ROOT_PATH")}
    env["TMPDIR"] = str(tmp_path)
    def checkout():
        # bytecode caches are any importer's (the suite's other workers write
        # them into a fresh clone meanwhile), not the stand-in's data
        paths = set((REPO_ROOT / "host").rglob("*")) | set(REPO_ROOT.iterdir())
        return {p for p in paths if "__pycache__" not in p.parts}

    before = checkout()
    code = ("import app.db, app.models, app.runtime_paths as rp\n"
            "from sqlmodel import SQLModel\n"
            "SQLModel.metadata.create_all(app.db.engine)\n"
            "rp.BRANDING_ROOT.mkdir(parents=True)\n"
            "print(app.db.engine.url.database, rp.STORAGE_ROOT_PATH)")
    done = subprocess.run([sys.executable, "-B", "-c", code], env=env, cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    own = tmp_path / f"clinic-host-{os.getuid()}"
    assert done.stdout.split() == [str(own / "clinic.db"), str(own / "storage")]
    assert (own / "clinic.db").is_file() and (own / "storage" / "branding").is_dir()
    assert checkout() - before == set()


def test_an_sqlite_writer_waits_for_the_write_lock_a_loaded_machine_holds(tmp_path):
    """The stand-in's SQLite connections wait a minute for another writer's
    lock (a burst of registrations on a busy machine), not the driver's 5 s."""
    engine = app.db.create_engine_for_url(f"sqlite:///{tmp_path / 'clinic.db'}")
    try:
        with engine.connect() as conn:
            assert conn.exec_driver_sql("PRAGMA busy_timeout").scalar() == 60000
    finally:
        engine.dispose()


def test_settings_repr_hides_secret():
    assert "s3cret" not in repr(Settings({"JWT_SECRET": "s3cret"}))


@pytest.mark.parametrize("name, url, shown", [
    ("DATABASE_URL", "postgresql://clinic:pw-1@db:5432/clinic", "postgresql://clinic:***@db:5432/clinic"),
    ("DATABASE_URL", "postgresql+psycopg2://u:p@ss:w@db/clinic?sslmode=require", "postgresql+psycopg2://u:***@db/clinic?sslmode=require"),
    ("DATABASE_URL", "postgresql://clinic@db/clinic", "postgresql://clinic@db/clinic"),
    ("DATABASE_URL", "postgresql://u:pa/ss@db/clinic", "***"),  # a "/" in the password: no way to tell
    ("REDIS_URL", "redis://:cache-pw@cache:6379/2", "redis://:***@cache:6379/2"),
    ("DESKTOP_UPDATE_RELEASE_URL", "https://bot:tok@updates.example/feed", "https://bot:***@updates.example/feed"),
    # a keyword DSN is no address: nothing of it is shown
    ("DATABASE_URL", "host=db user=u password=kw-pw dbname=clinic", "***"),
    # query values other than the known harmless ones
    ("DATABASE_URL", "postgresql://u@db/clinic?password=q-pw&sslmode=require",
     "postgresql://u@db/clinic?password=***&sslmode=require"),
    ("DATABASE_URL", "postgresql:///clinic?host=/run/pg&port=5432&password=q-pw",
     "postgresql:///clinic?host=/run/pg&port=5432&password=***"),
    ("DATABASE_URL", "postgresql://u@db?PassWord=q-pw", "postgresql://u@db?PassWord=***"),
    ("REDIS_URL", "rediss://cache:6380/0?password=q-pw", "rediss://cache:6380/0?password=***"),
    ("DESKTOP_UPDATE_RELEASE_URL", "https://updates.example/feed?token=q-pw#q-pw", "https://updates.example/feed?token=***#***"),
    # an "@" after the host: where the password ends cannot be told
    ("DATABASE_URL", "postgresql://u:a@b/pw-1@db/clinic", "***"),
])
def test_settings_repr_hides_url_passwords(name, url, shown):
    text = repr(Settings({name: url}))
    assert f"'{name}': '{shown}'" in text
    for secret in ("pw-1", "p@ss:w", "pa/ss", "cache-pw", "tok@", "kw-pw", "q-pw"):
        assert secret not in text


@pytest.mark.parametrize("url", ["host=db user=u password=kw-pw dbname=clinic", "postgresql://u:kw-pw@db:abc/clinic"])
def test_an_engine_that_cannot_be_built_shows_no_password(url):
    with pytest.raises(Exception) as refused:
        app.db.create_engine_for_url(url)
    assert "kw-pw" not in str(refused.value) and "kw-pw" not in repr(refused.value)


def test_an_engine_shows_no_password_given_in_the_query():
    engine = app.db.create_engine_for_url("postgresql://u@127.0.0.1:1/clinic?password=q-pw&sslmode=disable")
    try:
        assert "q-pw" not in repr(engine) and "q-pw" not in repr(engine.url)
        assert engine.url.password == "q-pw" and "password" not in engine.url.query
    finally:
        engine.dispose()


def test_sqlite_folder_is_created_on_first_connection(tmp_path):
    folder = tmp_path / "a" / "b"
    engine = app.db.create_engine_for_url(f"sqlite:///{folder / 'clinic.db'}")
    assert not folder.exists()
    with engine.connect() as conn:
        assert conn.execute(text("SELECT 1")).scalar_one() == 1
    assert (folder / "clinic.db").is_file()
    engine.dispose()


def test_runtime_events_are_structured_records(caplog):
    caplog.set_level(logging.INFO, logger="app.runtime")
    log_runtime_event("visit.booked", visit_id=7, chair="B")
    try:
        raise ValueError("bad tooth")
    except ValueError as exc:
        log_exception("visit.failed", exc, visit_id=8)
    booked, failed = caplog.records
    assert (booked.name, booked.levelno, booked.event, booked.fields) == (
        "app.runtime", logging.INFO, "visit.booked", {"visit_id": 7, "chair": "B"})
    assert booked.getMessage() == "visit.booked visit_id=7 chair='B'"
    assert (failed.levelno, failed.event, failed.fields["visit_id"]) == (logging.ERROR, "visit.failed", 8)
    assert failed.exc_info[0] is ValueError


def test_sync_contract_records_calls_only_while_asked():
    import app.sync_v19_contract as contract

    contract.reset()
    for _ in range(3):
        contract.normalize_phase("live")
    assert contract.calls == []
    contract.record()
    contract.normalize_phase("dual")
    assert contract.calls == [("normalize_phase", {"phase": "dual"})]
    contract.reset()
    contract.normalize_phase("live")
    assert contract.calls == []
