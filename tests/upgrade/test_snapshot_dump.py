import hashlib
import os
import time
from pathlib import Path

import pytest

from app import _supportcheck as sc
from app.services import liftguard as lg
from .conftest import PG_DUMP, PG_RESTORE, read_records

E = lg.SafetySnapshotError
BASE = {"PGHOST": "127.0.0.1", "PGPORT": "5432", "PGUSER": "clinic", "PGDATABASE": "clinic"}


def refusal(fn, *args, **kw):
    with pytest.raises(E) as info:
        fn(*args, **kw)
    return str(info.value), info.value.__cause__


def test_settings_are_upper_cased_text_and_otherwise_unchanged():
    given = {"pghost": "db", "PgPort": " 5432 ", "PGUSER": "u", "pgdatabase": "d", "PGPASSWORD": " s3cret ",
             "PGHOST": "later"}
    snapshot = dict(given)
    assert lg._validated_pg_env(given) == {"PGHOST": "later", "PGPORT": " 5432 ", "PGUSER": "u",
                                           "PGDATABASE": "d", "PGPASSWORD": " s3cret "}
    assert given == snapshot
    assert lg._validated_pg_env({**BASE, "PGPORT": 6543, "PGSSLMODE": "require"})["PGPORT"] == "6543"


@pytest.mark.parametrize("values, code", [
    (None, "incomplete_postgres_env"),
    ({}, "incomplete_postgres_env"),
    ({**BASE, "PGPASSFILE": "/x"}, "unexpected_postgres_env"),
    ({"PGOPTIONS": "-c x", "PGHOST": "h"}, "unexpected_postgres_env"),  # checked before completeness
    ({**BASE, "PGUSER": "  "}, "incomplete_postgres_env"),
    ({**BASE, "PGPORT": " "}, "incomplete_postgres_env"),
    ({k: v for k, v in BASE.items() if k != "PGDATABASE"}, "incomplete_postgres_env"),
    ({**BASE, "PGPORT": "0"}, "invalid_postgres_port"),
    ({**BASE, "PGPORT": "65536"}, "invalid_postgres_port"),
    ({**BASE, "PGPORT": "-5"}, "invalid_postgres_port"),
    ({**BASE, "PGPORT": "54x"}, "invalid_postgres_port"),
])
def test_settings_refusals_in_order(values, code):
    message, cause = refusal(lg._validated_pg_env, values)
    assert message == code
    if values and values.get("PGPORT") == "54x":
        assert isinstance(cause, ValueError)


@pytest.mark.parametrize("port", ["1", "65535", "+80", " 5432\t"])
def test_port_bounds_pass(port):
    assert lg._validated_pg_env({**BASE, "PGPORT": port})["PGPORT"] == port


@pytest.mark.parametrize("command", [[], [""], ("",)])
def test_missing_command_starts_nothing(command):
    assert refusal(lg._run_local_command, command, env_updates={}, timeout_seconds=5) == ("missing_command", None)


def test_child_environment_is_the_process_environment_with_updates(fake_program, tmp_path, monkeypatch):
    record = tmp_path / "record.jsonl"
    monkeypatch.setenv("FAKE_RECORD", str(record))
    monkeypatch.setenv("PGPASSWORD", "from-server")
    monkeypatch.setenv("PGAPPNAME", "clinic-server")
    monkeypatch.setenv("PGUSER", "server-user")
    before = dict(os.environ)
    done = lg._run_local_command([str(fake_program("recorder", "pg_restore")), "--list", "x"],
                                 env_updates={"PGUSER": "clinic", "PGHOST": "127.0.0.1"}, timeout_seconds=10)
    assert done.returncode == 0 and "SCHEMA" in done.stdout and done.stderr == ""
    env = read_records(record)[0]["env"]
    assert env["PGUSER"] == "clinic" and env["PGHOST"] == "127.0.0.1"
    # other PG variables pass; those that choose the connection do not (test_database_children.py)
    assert env["PGPASSWORD"] == "from-server" and env["PGAPPNAME"] == "clinic-server"
    assert dict(os.environ) == before


def test_failed_runs_name_only_the_program(fake_program, tmp_path):
    program = fake_program("exit1", "pg_dump")
    message, cause = refusal(lg._run_local_command, [str(program), "--password=hunter2"],
                             env_updates={"PGPASSWORD": "hunter2"}, timeout_seconds=10)
    assert message == "command_failed:pg_dump"
    assert cause.returncode == 1 and cause.stdout == "out\n" and cause.stderr == "boom\n"
    message, cause = refusal(lg._run_local_command, [str(tmp_path / "nowhere" / "pg_restore")],
                             env_updates={}, timeout_seconds=10)
    assert message == "command_failed:pg_restore" and isinstance(cause, FileNotFoundError)
    (tmp_path / "plain").write_text("not executable")
    message, cause = refusal(lg._run_local_command, [str(tmp_path / "plain")], env_updates={}, timeout_seconds=10)
    assert message == "command_failed:plain" and isinstance(cause, PermissionError)


def alive(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def test_time_limit_kills_the_whole_process_group(fake_program, tmp_path, monkeypatch):
    pids = tmp_path / "pids"
    monkeypatch.setenv("FAKE_PIDS", str(pids))
    started = time.monotonic()
    message, cause = refusal(lg._run_local_command, [str(fake_program("sleeper"))], env_updates={},
                             timeout_seconds=0)
    elapsed = time.monotonic() - started
    assert message == "command_failed:pg_dump" and type(cause).__name__ == "TimeoutExpired"
    # at least its one second; and not the sleeper's own minute, which a run that waited would take
    assert 0.9 < elapsed < 60
    for pid in map(int, pids.read_text().split()):
        deadline = time.monotonic() + 120   # a bound for a hang: the group was sent SIGKILL
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not alive(pid), f"process {pid} outlived its run"


def test_runner_captures_large_outputs_with_null_stdin_and_working_folder(tmp_path):
    script = ("import os, sys; data = sys.stdin.read(); sys.stdout.write('o' * 300000); "
              "sys.stderr.write('e' * 200000); print(repr(data), os.getcwd(), file=sys.stderr)")
    done = sc.run_child(["/usr/bin/python3", "-c", script], None, 20, cwd=tmp_path)
    assert done.stdout == "o" * 300000
    assert done.stderr == "e" * 200000 + f"'' {tmp_path}\n"
    code = sc.run_child(["/bin/sh", "-c", "exit 3"], {}, 5, check=False)
    assert code.returncode == 3
    killed = sc.run_child(["/bin/sh", "-c", "kill -9 $$"], {}, 5, check=False)
    assert killed.returncode == -9
    with pytest.raises(FileNotFoundError):
        sc.run_child(["/bin/true"], {}, 5, cwd=tmp_path / "missing")
    for bad in ({"A=B": "x"}, {"": "x"}, {"A": "x\0y"}):
        with pytest.raises(ValueError):
            sc.run_child(["/bin/true"], bad, 5)


# --------------------------------------------------------------------------
# the dump itself


def plan_for(tmp_path, env, *, pg_dump=PG_DUMP, pg_restore=PG_RESTORE, timeout=60):
    return lg.SafetySnapshotPlan(
        edition="PRO", current_version="1.2.0", program_root=str(tmp_path), programdata_root=str(tmp_path),
        backend_env_path="x", runtime_info_path="y", pg_dump_executable=str(pg_dump),
        pg_restore_executable=str(pg_restore), postgres_env=env, alembic_revision="abc",
        command_timeout_seconds=timeout)


def test_real_dump_restores_to_the_same_tables(tmp_path, clinic_db, pg_databases):
    target = tmp_path / "staging" / "database" / "quorvel-before-upgrade.dump"
    env = {k.lower(): v for k, v in clinic_db.items()}
    digest, size = lg._create_database_dump(plan_for(tmp_path, env), target)
    data = target.read_bytes()
    assert data.startswith(b"PGDMP") and size == len(data) and digest == hashlib.sha256(data).hexdigest()
    assert (target.stat().st_mode & 0o777) == 0o600
    restored = pg_databases.restore_into_new(target)
    source_tables = pg_databases.tables(clinic_db)
    assert set(source_tables) == {"patients", "visits"} and len(source_tables["visits"]) == 500
    assert pg_databases.tables(restored) == source_tables


def test_dump_commands_and_password_only_in_the_environment(tmp_path, fake_program, monkeypatch):
    record = tmp_path / "record.jsonl"
    monkeypatch.setenv("FAKE_RECORD", str(record))
    target = tmp_path / "out" / "db.dump"
    env = {**BASE, "PGPASSWORD": "hunter2"}
    dump, restore = fake_program("recorder", "pg_dump"), fake_program("recorder", "pg_restore")
    lg._create_database_dump(plan_for(tmp_path, env, pg_dump=dump, pg_restore=restore), str(target))
    runs = read_records(record)
    assert [r["argv"][1:] for r in runs] == [
        ["-Fc", "--no-owner", "--no-privileges", "--file", str(target)], ["--list", str(target)]]
    assert [r["argv"][0] for r in runs] == [str(dump), str(restore)]
    for r in runs:
        assert all(r["env"][k] == v for k, v in env.items())
        assert not any("hunter2" in a for a in r["argv"])


@pytest.mark.parametrize("dump_kind, restore_kind, code", [
    ("exit1", "recorder", "command_failed:pg_dump"),
    ("nofile", "recorder", "database_dump_missing"),
    ("emptyfile", "recorder", "database_dump_missing"),
    ("recorder", "blank", "database_dump_invalid"),
    ("recorder", "exit1", "command_failed:pg_restore"),
    ("recorder", "real", "command_failed:pg_restore"),  # PostgreSQL's own refuses the fake archive
])
def test_dump_failures(tmp_path, fake_program, monkeypatch, dump_kind, restore_kind, code):
    record = tmp_path / "record.jsonl"
    monkeypatch.setenv("FAKE_RECORD", str(record))
    restore = PG_RESTORE if restore_kind == "real" else fake_program(restore_kind, "pg_restore")
    plan = plan_for(tmp_path, BASE, pg_dump=fake_program(dump_kind, "pg_dump"), pg_restore=restore)
    assert refusal(lg._create_database_dump, plan, tmp_path / "db.dump")[0] == code
    if dump_kind == "exit1":
        assert read_records(record) == []  # no listing after a failed dump


def test_program_paths_are_checked_before_the_settings(tmp_path, fake_program):
    bad_env = {"PGOPTIONS": "x"}
    missing = tmp_path / "bin" / "pg_dump"
    assert refusal(lg._create_database_dump, plan_for(tmp_path, bad_env, pg_dump=missing), tmp_path / "d")[0] == \
        f"missing_path:{missing}"
    link = tmp_path / "pg_restore_link"
    link.symlink_to(PG_RESTORE)
    assert refusal(lg._create_database_dump, plan_for(tmp_path, bad_env, pg_restore=link), tmp_path / "d")[0] == \
        f"symlink_not_allowed:{link}"
    assert refusal(lg._create_database_dump, plan_for(tmp_path, bad_env), tmp_path / "d")[0] == \
        "unexpected_postgres_env"
    assert not (tmp_path / "d").exists()
