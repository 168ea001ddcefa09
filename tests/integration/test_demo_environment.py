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
def test_postgres_scheme_reaches_the_named_database(tmp_path, pg_engine, script):
    """postgres:// is PostgreSQL: the demo reaches the database it names (one
    already holding a user, which it then refuses to fill)."""
    from sqlalchemy.engine import make_url
    from sqlmodel import Session

    import app.models as M

    with Session(pg_engine) as s:
        s.add(M.User(username="already.here", full_name="Already Here"))
        s.commit()
    url = make_url(str(pg_engine.url.render_as_string(hide_password=False))).set(drivername="postgres")
    said = _refused(_run(script, tmp_path, ["--check"] if script == "booking_page.py" else [],
                         DATABASE_URL=url.render_as_string(hide_password=False)), tmp_path)
    assert said.startswith(f"{script}: DATABASE_URL: database postgresql://"), said
    assert "already holds" in said and "the demo needs an empty one" in said
