"""Each demo refuses a bad environment before its work: one line on stderr
naming the variable (a database by its address, the password hidden), exit
status 2 (1 is the demos' "a figure disagrees"), and no folder left behind."""

from __future__ import annotations

import os
import re
import socket
import subprocess
import sys
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parents[2] / "demo"
PASSWORD = "Pw-0d9e4c7a"


def _closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _run(script, tmp_path, argv=(), **variables):
    import app.services.strongroom as built

    build = Path(built.__file__).resolve().parents[2]
    host = Path(sys.modules["app.settings"].__file__).resolve().parents[1]
    env = {k: v for k, v in os.environ.items() if k not in ("DATABASE_URL", "STORAGE_ROOT_PATH", "REDIS_URL")}
    env.update(PYTHONPATH=os.pathsep.join([str(build), str(host)]), TMPDIR=str(tmp_path), **variables)
    return subprocess.run([sys.executable, str(DEMO / script), *argv], env=env, capture_output=True, text=True,
                          timeout=600)


def _refused(done, tmp_path) -> str:
    assert done.returncode == 2, (done.returncode, done.stdout[-1500:], done.stderr[-1500:])
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert PASSWORD not in done.stderr
    assert list(tmp_path.iterdir()) == []  # the demo's folder is gone (or was never made)
    return lines[0]


def _cases():
    closed = _closed_port()
    pg = f"clinic:{PASSWORD}@127.0.0.1:{closed}/clinic"
    unreachable = rf"DATABASE_URL: database postgresql://clinic:\*\*\*@127\.0\.0\.1:{closed}/clinic unreachable: .+"
    cases = []
    for script in ("clinic_day.py", "booking_page.py"):
        cases += [
            (script, {"DATABASE_URL": f"postgres://{pg}"}, unreachable),
            (script, {"DATABASE_URL": f"postgresql://{pg}"}, unreachable),
            (script, {"DATABASE_URL": f"postgresql+psycopg2://{pg}"},
             unreachable.replace("postgresql:", r"postgresql\+psycopg2:")),
            (script, {"DATABASE_URL": f"mysql://{pg}"}, r"DATABASE_URL names a mysql database .*PostgreSQL.*unset"),
            (script, {"DATABASE_URL": f"clinic:{PASSWORD}@db"}, r"DATABASE_URL is not a database address"),
            (script, {"DATABASE_URL": f"postgresql+asyncpg://{pg}"},
             r"DATABASE_URL names the driver 'asyncpg' \(postgresql\+asyncpg://clinic:\*\*\*@.*psycopg2"),
            (script, {"DATABASE_URL": f"postgresql+pg8000://{pg}"}, r"DATABASE_URL names the driver 'pg8000'"),
            (script, {"DATABASE_URL": f"postgresql+nosuch://{pg}"}, r"DATABASE_URL names the driver 'nosuch'"),
            (script, {"DATABASE_URL": f"postgresql://clinic:{PASSWORD}@127.0.0.1:fivefourthree/clinic"},
             r"DATABASE_URL is not a database address"),
            (script, {"DATABASE_URL": f"postgresql://clinic:{PASSWORD}@127.0.0.1:70000/clinic"},
             r"DATABASE_URL: port 70000 is not a port number"),
            (script, {"DATABASE_URL": f"postgresql://clinic:{PASSWORD}@127.0.0.1:{closed}/clinic?sslmode=sometimes"},
             r"DATABASE_URL: database postgresql://clinic:\*\*\*@.* unreachable: .+"),
            # a password in the query is hidden as one in the user part is
            (script, {"DATABASE_URL": f"postgresql://clinic@127.0.0.1:{closed}/clinic?password={PASSWORD}"},
             r"DATABASE_URL: database postgresql://clinic@127\.0\.0\.1:\d+/clinic\?password=\*\*\* unreachable: .+"),
            (script, {"DATABASE_URL": f"postgresql:///clinic?host=127.0.0.1&port={closed}&password={PASSWORD}"},
             r"DATABASE_URL: database postgresql:///clinic\?host=127\.0\.0\.1&password=\*\*\*&port=\d+ unreachable"),
            (script, {"DATABASE_URL": f"mysql://clinic@db/x?password={PASSWORD}"}, r"DATABASE_URL names a mysql database"),
            # no database named: libpq would open the one named as the user
            (script, {"DATABASE_URL": f"postgresql://clinic:{PASSWORD}@127.0.0.1:{closed}/"},
             r"DATABASE_URL names no database \(postgresql://clinic:\*\*\*@"),
            (script, {"DATABASE_URL": f"postgres://clinic:{PASSWORD}@/?host=/nonexistent"},
             r"DATABASE_URL names no database"),
        ]
    cases += [
        ("clinic_day.py", {"CLINIC_DAY_BREAK": "everything"}, r"CLINIC_DAY_BREAK: unknown figure 'everything'"),
        ("booking_page.py", {"BOOKING_PORT": "eighty"}, r"BOOKING_PORT='eighty' is not a port number"),
        ("booking_page.py", {"BOOKING_PORT": "70000"}, r"BOOKING_PORT='70000' is not a port number"),
        ("windows_upgrade.py", {"KEEP_CLUSTERS": "maybe"}, r"KEEP_CLUSTERS='maybe' is neither yes \(1\) nor no \(0\)"),
    ]
    return cases


CASES = _cases()


@pytest.mark.parametrize("script,variables,line", CASES,
                         ids=[f"{s}-{'-'.join(f'{k}={v[:12]}' for k, v in e.items())}" for s, e, _l in CASES])
def test_a_bad_environment_is_refused_in_one_line(tmp_path, script, variables, line):
    said = _refused(_run(script, tmp_path, ["--check"] if script == "booking_page.py" else [], **variables),
                    tmp_path)
    assert re.match(rf"{re.escape(script)}: {line}", said), said


def test_a_busy_port_is_named_with_its_variable(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        said = _refused(_run("booking_page.py", tmp_path, ["--check"], BOOKING_PORT=str(port)), tmp_path)
    assert said.startswith(f"booking_page.py: BOOKING_PORT={port}: the port cannot be opened on 127.0.0.1")
    assert "set BOOKING_PORT to another port" in said


@pytest.mark.parametrize("script", ["clinic_day.py", "booking_page.py"])
def test_a_database_with_any_table_is_refused_before_any_ddl(tmp_path, pg_engine, script):
    """postgres:// is PostgreSQL: the demo reaches the database it names; one
    holding any table (here another application's one, beside an incomplete
    clinic schema, or that alone) is refused and gains nothing. The database is
    one of the test's own, so nothing another test left in the worker's
    database decides which tables it holds."""
    import uuid

    import sqlalchemy
    from sqlalchemy import inspect, text
    from sqlmodel import SQLModel

    name = f"demo_tables_{uuid.uuid4().hex[:12]}"
    with pg_engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        conn.execute(text(f"CREATE DATABASE {name}"))
    target = pg_engine.url.set(database=name)
    url = target.set(drivername="postgres").render_as_string(hide_password=False)
    fresh = sqlalchemy.create_engine(target, poolclass=sqlalchemy.pool.NullPool)
    argv = ["--check"] if script == "booking_page.py" else []
    try:
        SQLModel.metadata.create_all(fresh)
        with fresh.begin() as conn:
            conn.execute(text("CREATE TABLE other_app_orders (id integer)"))
            conn.execute(text("DROP TABLE patient CASCADE"))  # the clinic schema incomplete
        before = sorted(inspect(fresh).get_table_names())
        assert "other_app_orders" in before and "patient" not in before
        said = _refused(_run(script, tmp_path, argv, DATABASE_URL=url), tmp_path)
        assert said.startswith(f"{script}: DATABASE_URL: database postgresql://"), said
        assert "is not empty (" in said and "no tables at all" in said
        assert sorted(inspect(fresh).get_table_names()) == before
        with fresh.begin() as conn:
            SQLModel.metadata.drop_all(conn)
        assert inspect(fresh).get_table_names() == ["other_app_orders"]
        said = _refused(_run(script, tmp_path, argv, DATABASE_URL=url), tmp_path)
        assert "is not empty (" in said
        assert inspect(fresh).get_table_names() == ["other_app_orders"]
    finally:
        fresh.dispose()
        with pg_engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
            conn.execute(text(f"DROP DATABASE {name}"))


# Objects someone made in a database that holds no table: each makes it theirs.
OWN_OBJECTS = [
    ("CREATE EXTENSION hstore", "DROP EXTENSION hstore", "extension hstore"),
    ("CREATE SCHEMA other_app", "DROP SCHEMA other_app", "schema other_app"),
    ("CREATE TYPE mood AS ENUM ('calm')", "DROP TYPE mood", "type public.mood"),
    ("CREATE FUNCTION answer() RETURNS int LANGUAGE sql AS 'SELECT 42'", "DROP FUNCTION answer()",
     "routine public.answer"),
    ("CREATE COLLATION plain (locale = 'C')", "DROP COLLATION plain", "collation public.plain"),
    ("SELECT lo_create(424242)", "SELECT lo_unlink(424242)", "large object 424242"),
]


def test_a_database_with_any_object_of_its_own_is_refused(tmp_path, pg_engine):
    """No table is not enough: an extension, a schema, a type, a routine, a
    collation or a large object is someone's, and the day is refused before
    it adds anything (each in a new database, which the day would take)."""
    import uuid

    import sqlalchemy
    from sqlalchemy import inspect, text

    name = f"demo_own_{uuid.uuid4().hex[:12]}"
    with pg_engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        conn.execute(text(f"CREATE DATABASE {name}"))
    url = pg_engine.url.set(database=name)
    fresh = sqlalchemy.create_engine(url, poolclass=sqlalchemy.pool.NullPool)
    try:
        for create, drop, named in OWN_OBJECTS:
            with fresh.begin() as conn:
                conn.execute(text(create))
            try:
                said = _refused(_run("clinic_day.py", tmp_path, DATABASE_URL=url.render_as_string(hide_password=False)),
                                tmp_path)
                assert "is not empty (" in said and f"({named}" in said, (create, said)
                assert inspect(fresh).get_table_names() == []
            finally:
                with fresh.begin() as conn:
                    conn.execute(text(drop))
    finally:
        fresh.dispose()
        with pg_engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
            conn.execute(text(f"DROP DATABASE {name}"))


# a whole day of the demo: under a minute on an idle machine, several times that on a loaded one; the
# demo's own bound (600 s, in _run) comes first, so that a run cut short shows the demo's output
@pytest.mark.timeout(900)
def test_a_live_servers_variables_and_a_latin1_terminal_leave_the_day_agreeing(tmp_path):
    """The variables a clinic server exports are set aside with a note on the
    first lines (never a "DISAGREES" from the environment), and the Arabic of
    the day reaches a Latin-1 terminal without stopping it."""
    live = {"QUORVEL_ONLINE_BOOKING": "0", "QUORVEL_PROVISIONING_ROLE": "branch", "QUORVEL_BRANCH_CODE": "BR7",
            "QUORVEL_EDITION": "enterprise", "QUORVEL_MOBILE_INSTANCE_ID_PATH": str(tmp_path / "outside" / "id"),
            "APP_TIMEZONE": "Pacific/Kiritimati"}
    done = _run("clinic_day.py", tmp_path, PYTHONIOENCODING="latin-1", LC_ALL="C", LANG="C", **live)
    assert done.returncode == 0, (done.stdout[-3000:], done.stderr[-3000:])
    head = done.stdout.splitlines()[:len(live)]
    for variable, value in live.items():
        assert f"{variable}={value!r} ignored: a live server's setting; the demo runs on its default" in head
    assert "DISAGREES" not in done.stdout
    assert "مريض" in done.stdout or "\u0645" in done.stdout or any(ord(c) > 0x600 for c in done.stdout)
    assert not (tmp_path / "outside").exists()
