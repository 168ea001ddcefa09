"""The shared fixtures, exercised end to end in a separate pytest run."""

import json
import os
import tempfile
import uuid
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]
REPO = TESTS.parent

# Each case leaves something behind; the next case (same worker, in order)
# must still start from a clean database.
CLEAN_START = '''
import json, os
import pytest
from sqlalchemy import Sequence, text
from sqlmodel import Field, Session, SQLModel, select

counter = Sequence("probe_counter", metadata=SQLModel.metadata)


class Probe(SQLModel, table=True):
    id: int | None = Field(default=None, primary_key=True)
    name: str


leaked = []


def leave_rows(s, engine):
    s.add(Probe(name="left over"))
    s.commit()


def leave_rolled_back_insert(s, engine):
    s.add(Probe(name="rolled back"))
    s.flush()
    s.rollback()


def leave_schema_change(sql):
    def change(s, engine):
        s.execute(text(sql))
        s.commit()
    return change


def leave_open_transaction(s, engine):
    other = Session(engine)
    other.execute(text("LOCK TABLE probe IN ACCESS EXCLUSIVE MODE"))
    leaked.append(other)


def leave_session_state(s, engine):
    s.execute(text("SET TIME ZONE 'Asia/Tokyo'; SELECT pg_advisory_lock(7)"))
    s.commit()


LEFTOVERS = [
    leave_rows,
    leave_rolled_back_insert,
    leave_schema_change("CREATE TABLE stray (x int)"),
    leave_schema_change("ALTER TABLE probe ADD COLUMN extra int"),
    leave_schema_change("DROP TABLE probe"),
    leave_open_transaction,
    leave_session_state,
    leave_rows,
]


@pytest.mark.parametrize("leave", LEFTOVERS)
def test_starts_clean(pg_engine, session, leave):
    assert session.exec(select(Probe)).all() == []
    session.add(Probe(name="first"))
    session.commit()
    assert session.exec(select(Probe.id)).all() == [1]
    assert session.execute(text("SELECT nextval('probe_counter')")).scalar_one() == 1
    assert session.execute(text("SHOW TimeZone")).scalar_one() == "UTC"
    assert session.execute(text("SELECT pg_try_advisory_xact_lock(7)")).scalar_one()
    session.commit()
    leave(session, pg_engine)


def test_sqlite_starts_clean(engine, session):
    if engine.dialect.name != "sqlite":
        pytest.skip("sqlite only")
    assert session.exec(select(Probe)).all() == []


def test_record_servers(_pg_cluster, _redis_server):
    with open(os.environ["PROBE_OUT"], "w") as fh:
        json.dump({"pg": _pg_cluster["pid"], "redis": _redis_server["pid"]}, fh)
'''

NEEDS_POSTGRES = '''
def test_needs_postgres(pg_engine):
    pass
'''


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as fh:
        return fh.read().rsplit(")", 1)[1].split()[0] != "Z"


def _inner_run(pytester, monkeypatch, source, *args):
    for name in [n for n in os.environ if n.startswith("PYTEST_XDIST")]:
        monkeypatch.delenv(name)
    pytester.makeconftest((TESTS / "conftest.py").read_text())
    pytester.makepyfile(ownprocess=(TESTS / "ownprocess.py").read_text())
    pytester.makepyfile(testfolders=(TESTS / "testfolders.py").read_text())
    pytester.makepyfile(uninstrumented=(TESTS / "uninstrumented.py").read_text())
    pytester.makeini(
        "[pytest]\n"
        f"pythonpath = {REPO / 'build' / 'python'} {REPO / 'host'}\n"
        "addopts = -p no:cacheprovider --import-mode=importlib\n"
    )
    pytester.makepyfile(test_inner=source)
    return pytester.runpytest_subprocess("-q", "--timeout=60", *args)


def test_every_test_starts_from_clean_servers_and_run_stops_them(pytester, monkeypatch, tmp_path):
    key = uuid.uuid4().hex
    out = tmp_path / "servers.json"
    monkeypatch.setenv("PROBE_OUT", str(out))
    # One worker keeps the cases in order while going through the xdist path.
    result = _inner_run(pytester, monkeypatch, CLEAN_START, "-n", "1", f"--testrunuid={key}")
    result.assert_outcomes(passed=10, skipped=1)
    servers = json.loads(out.read_text())
    assert not any(_alive(pid) for pid in servers.values())
    assert not (Path(tempfile.gettempdir()) / f"clinic-{key[:12]}").exists()


def test_unavailable_postgres_fails_instead_of_skipping(pytester, monkeypatch):
    monkeypatch.setenv("CLINIC_TEST_PG_BINDIR", "/nonexistent")
    result = _inner_run(pytester, monkeypatch, NEEDS_POSTGRES, "-p", "no:xdist")
    result.assert_outcomes(errors=1)
    assert result.ret != 0
    result.stdout.fnmatch_lines(["*postgres could not be started*"])


FOLDERS = '''
import json, os
import pytest


def _record(name, folder):
    with open(os.path.join(str(folder), "data"), "wb") as data:
        data.write(b"x" * 1000)
    with open(os.environ["FOLDERS_OUT"], "a") as out:
        out.write(json.dumps([name, str(folder)]) + "\\n")


def test_passes(tmp_path):
    _record("passed", tmp_path)


def test_fails(tmp_path):
    _record("failed", tmp_path)
    assert False


@pytest.mark.xfail(strict=True)
def test_fails_as_expected(tmp_path):
    _record("xfailed", tmp_path)
    assert False


def test_legacy_folder(tmpdir):
    _record("tmpdir", tmpdir)


@pytest.fixture
def broken_teardown(tmp_path):
    yield
    raise RuntimeError("teardown fails")


def test_teardown_fails(tmp_path, broken_teardown):
    _record("teardown failed", tmp_path)
'''


def test_a_passing_tests_folder_is_removed_and_a_failing_ones_kept(pytester, monkeypatch, tmp_path):
    out = tmp_path / "folders.jsonl"
    monkeypatch.setenv("FOLDERS_OUT", str(out))
    pytester.makeconftest("from testfolders import pytest_runtest_makereport  # noqa: F401\n")
    pytester.makepyfile(testfolders=(TESTS / "testfolders.py").read_text())
    pytester.makeini("[pytest]\naddopts = -p no:cacheprovider\n")
    pytester.makepyfile(test_inner=FOLDERS)
    result = pytester.runpytest_subprocess("-q")
    result.assert_outcomes(passed=3, failed=1, xfailed=1, errors=1)  # the teardown error is its test's second report
    folders = dict(json.loads(line) for line in out.read_text().splitlines())
    kept = {name: Path(folder).exists() for name, folder in folders.items()}
    assert kept == {"passed": False, "tmpdir": False, "xfailed": False, "failed": True, "teardown failed": True}
