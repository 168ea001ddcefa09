"""The rollback to the safety snapshot with its database restore, against a
plain pg_restore of the snapshot's dump.

  _rollback_to_snapshot   a snapshot whose dump is BENCH_ROLLBACK_DUMP_MB of
                          incompressible rows (default 128; 2048 for the 2 GB
                          case; bytea is dumped as hex text, twice its size)
                          beside a 20 MB program tree: the snapshot
                          verified (every file hashed), the database emptied
                          and restored, the tree copied and swapped in, the
                          runtime files replaced, the journal written at each
                          stage; services and probes are stand-ins that
                          answer at once. The baseline is `pg_restore --clean
                          --if-exists` of the same dump into the same
                          database, the restore alone; the goal allows the
                          verification and the file work on top of it.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_schemarewind_rollback.py
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from benchlib import ROOT, report, timed

sys.path.insert(0, str(ROOT / "tests" / "upgrade"))

from installation import PG_BIN, PrivateCluster  # noqa: E402

from app.services import liftguard as lg  # noqa: E402
from app.services import schemarewind as sr  # noqa: E402

DUMP_MEGABYTES = int(os.environ.get("BENCH_ROLLBACK_DUMP_MB", "128"))
TRANSACTION = "bench-rollback"


def fill(cluster: PrivateCluster) -> None:
    import psycopg2

    cluster.sql("CREATE DATABASE clinic", "postgres")
    conn = psycopg2.connect(host=str(cluster.sock), port=cluster.port, user="postgres", dbname="clinic")
    with conn, conn.cursor() as cur:
        cur.execute("CREATE TABLE scans (id int PRIMARY KEY, patient text NOT NULL, body bytea NOT NULL)")
        cur.execute("ALTER TABLE scans ALTER COLUMN body SET STORAGE EXTERNAL")  # stored as it comes
        for i in range(max(1, DUMP_MEGABYTES // 2)):
            cur.execute("INSERT INTO scans VALUES (%s, %s, %s)", (i, f"patient {i % 97}", os.urandom(1 << 20)))
        cur.execute("CREATE TABLE alembic_version (version_num varchar(32) PRIMARY KEY)")
        cur.execute("INSERT INTO alembic_version VALUES ('a1')")
    conn.close()


def make_snapshot(base: Path, cluster: PrivateCluster) -> Path:
    snap = base / "ProgramData" / "updates" / "snapshots" / TRANSACTION
    (snap / "database").mkdir(parents=True)
    subprocess.run([str(PG_BIN / "pg_dump"), "--format=custom", "--compress=0", "--file",
                    str(snap / "database" / "quorvel-before-upgrade.dump")],
                   env={**os.environ, **cluster.env()}, check=True)
    for i in range(40):
        path = snap / "program" / f"lib{i % 4}" / f"module{i}.dll"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(os.urandom(512 * 1024))
    (snap / "runtime").mkdir()
    for name in ("backend.env", "runtime-info.env"):
        (snap / "runtime" / name).write_text(f"{name}\n")
    lg._build_manifest(snap, metadata={"transaction_id": TRANSACTION, "edition": "PRO", "current_version": "1.4.0",
                                       "enterprise_version": None, "alembic_revision": "a1"})
    return snap


SERVICES = {}


def runner(command, env_updates, timeout_seconds):
    """Services that reach a requested state at once; programs run for real."""
    if command[:1] == ["sc.exe"]:
        verb, name = command[1], command[2]
        if verb != "query":
            SERVICES[name] = "STOPPED" if verb == "stop" else "RUNNING"
        return subprocess.CompletedProcess(command, 0, f"STATE : {SERVICES.get(name, 'RUNNING')}\n", "")
    return sr._default_command_runner(command, env_updates, timeout_seconds)


def main() -> None:
    base = Path(tempfile.mkdtemp(prefix="bench-rollback-", dir="/tmp"))
    base.chmod(0o755)  # the cluster's own account must reach its folder
    cluster = PrivateCluster(base / "pg")
    try:
        cluster.start()
        fill(cluster)
        snap = make_snapshot(base, cluster)
        program = base / "Program Files" / "Quorvel Pro"
        shutil.copytree(snap / "program", program)
        programdata = base / "ProgramData"
        journal = programdata / "updates" / "upgrade-transaction.json"
        plan = sr.MigrationRollbackPlan(
            edition="PRO", current_version="1.4.0", target_version="1.5.0", program_root=str(program),
            programdata_root=str(programdata), snapshot_root=str(snap), target_versions_dir="",
            target_alembic_head="b1", python_executable="", alembic_ini_path="", alembic_working_directory="",
            pg_restore_executable=str(PG_BIN / "pg_restore"), psql_executable=str(PG_BIN / "psql"),
            pg_isready_executable="", postgres_env=cluster.env(), health_url="", expected_product_variant="PRO",
            command_timeout_seconds=3600)
        healthy = {"ok": True, "app_version": "1.4.0", "product_variant": "PRO"}

        def rollback():
            journal.write_text(json.dumps({"schema_version": 1, "transaction_id": TRANSACTION,
                                           "status": "FAILED", "current_step": "MIGRATION_FAILED",
                                           "history": []}))
            sr._rollback_to_snapshot(journal, plan=plan, runner=runner, readiness_probe=lambda *a: True,
                                     health_probe=lambda url, timeout: healthy, restore_database=True)

        def plain_restore():
            subprocess.run([str(PG_BIN / "pg_restore"), "--clean", "--if-exists", "--no-owner", "--no-privileges",
                            "--exit-on-error", "--dbname", "clinic",
                            str(snap / "database" / "quorvel-before-upgrade.dump")],
                           env={**os.environ, **cluster.env()}, check=True, capture_output=True)

        repeat = 3 if DUMP_MEGABYTES <= 1024 else 1
        size = (snap / "database" / "quorvel-before-upgrade.dump").stat().st_size
        report(f"rollback with database restore, {size / 2**30:.2f} GiB dump", timed(rollback, repeat=repeat),
               timed(plain_restore, repeat=repeat), baseline="pg_restore", goal=1 / 1.5)
    finally:
        cluster.destroy()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
