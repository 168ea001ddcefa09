"""A disk that fills during a rollback's staging copy or a journal write, on a
small tmpfs mounted for the test (root only): what was written is removed,
the installed tree and the old journal stay, and once space is freed the
same call succeeds."""

from __future__ import annotations

import errno
import json
import os
import subprocess

import pytest

from app.services import liftbase as lb
from app.services import schemarewind as sr
from installation import ServiceRunner

TX = "tx-1"


@pytest.fixture
def small_disk(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root, and this run is not root")
    disk = tmp_path / "disk"
    disk.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(disk)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("a tmpfs cannot be mounted here: " + done.stderr.strip())
    yield disk
    subprocess.run(["umount", "-l", str(disk)], check=False)


def fill(disk, leave: int):
    """A filler file leaving about `leave` bytes free."""
    filler = disk / "filler"
    st = os.statvfs(disk)
    free = st.f_bavail * st.f_frsize
    with open(filler, "wb") as fh:
        fh.write(b"\0" * max(0, free - leave))
    return filler


def test_staging_copy_that_fills_the_disk_removes_what_it_wrote(tmp_path, small_disk):
    snap = tmp_path / "snap"
    (snap / "program" / "bin").mkdir(parents=True)
    (snap / "program" / "app.exe").write_bytes(b"A" * 200_000)
    (snap / "program" / "bin" / "lib.dll").write_bytes(b"L" * 200_000)
    root = small_disk / "Quorvel Pro"
    (root / "uploads").mkdir(parents=True)
    (root / "uploads" / "xray.png").write_bytes(b"x-ray")
    (root / "app.exe").write_bytes(b"B" * 1000)
    filler = fill(small_disk, 250_000)
    with pytest.raises(OSError, match="No space left on device"):
        sr._restore_program(snap, root, TX)
    assert sorted(p.name for p in small_disk.iterdir()) == ["Quorvel Pro", "filler"]  # no staging left
    assert (root / "app.exe").read_bytes() == b"B" * 1000 and (root / "uploads" / "xray.png").read_bytes() == b"x-ray"
    filler.unlink()
    sr._restore_program(snap, root, TX)
    assert (root / "app.exe").read_bytes() == b"A" * 200_000 and (root / "uploads" / "xray.png").read_bytes() == b"x-ray"
    assert sorted(p.name for p in small_disk.iterdir()) == ["Quorvel Pro"]


def test_journal_and_runtime_writes_on_a_full_disk_keep_the_old_file(tmp_path, small_disk):
    journal = small_disk / "upgrade-transaction.json"
    journal.write_text(json.dumps({"status": "IN_PROGRESS", "step": "old"}))
    env = small_disk / "runtime" / "backend.env"
    env.parent.mkdir()
    env.write_text("old")
    source = tmp_path / "backend.env"
    source.write_bytes(b"N" * 300_000)
    filler = fill(small_disk, 8192)
    with pytest.raises(OSError) as raised:
        lb._atomic_write_json(journal, {"status": "REQUIRED_RECOVERY", "pad": "p" * 100_000})
    assert raised.value.errno == errno.ENOSPC
    with pytest.raises(OSError):
        sr._copy_file_atomic(source, env)
    assert json.loads(journal.read_text())["step"] == "old" and env.read_text() == "old"
    assert sorted(p.name for p in small_disk.rglob("*")) == ["backend.env", "filler", "runtime",
                                                             "upgrade-transaction.json"]
    filler.unlink()
    lb._atomic_write_json(journal, {"status": "REQUIRED_RECOVERY"})
    sr._copy_file_atomic(source, env)
    assert json.loads(journal.read_text()) == {"status": "REQUIRED_RECOVERY"} and env.read_bytes() == source.read_bytes()


def test_a_rollback_over_a_volume_with_room_for_one_database_restores_it(make_world, tmp_path):
    """The clinic database in a tablespace on a tmpfs with room for it and half
    again: the rollback empties it before restoring, so it never needs two."""
    import pwd

    from installation import PG_USER

    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root, and this run is not root")
    import shutil
    import tempfile
    from pathlib import Path

    holder = Path(tempfile.mkdtemp(prefix="lift-vol-", dir="/tmp"))  # reachable by the server's account
    holder.chmod(0o755)
    volume = holder / "volume"
    volume.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", str(volume)], capture_output=True,
                          text=True)
    if done.returncode != 0:
        pytest.skip("a tmpfs cannot be mounted here: " + done.stderr.strip())
    account = pwd.getpwnam(PG_USER)
    os.chown(volume, account.pw_uid, account.pw_gid)
    world = make_world(b2_fails=True, snapshot=False)
    cluster = world.cluster
    try:
        cluster.sql(f"CREATE TABLESPACE one_database LOCATION '{volume}'", "postgres")
        cluster.sql("ALTER DATABASE clinic SET TABLESPACE one_database", "postgres")
        # sorts spill beside the cluster, not on the volume; the rollback keeps this setting too
        cluster.sql("ALTER DATABASE clinic SET temp_tablespaces = 'pg_default'", "postgres")
        cluster.sql("CREATE TABLE images (id int PRIMARY KEY, body text); "
                    "INSERT INTO images SELECT g, repeat(md5(g::text), 60) FROM generate_series(1, 12000) g; "
                    "CHECKPOINT")
        used = int(subprocess.run(["du", "-sb", str(volume)], capture_output=True, text=True).stdout.split()[0])
        assert used > 20_000_000
        subprocess.run(["mount", "-o", f"remount,size={used * 3 // 2}", str(volume)], check=True)
        world.take_snapshot()
        world.a_tables = cluster.tables()
        world.install_b()
        world.write_journal("REPLACEMENT_READY_FOR_MIGRATION")
        with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$"):
            sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                        command_runner=ServiceRunner(world))
        assert cluster.tables() == world.a_tables
        doc = world.read_journal()
        assert (doc["status"], doc["current_step"]) == ("ROLLED_BACK", "ROLLBACK_HEALTH_VERIFIED")
    finally:
        world.stop_backend()
        cluster.sql("DROP DATABASE IF EXISTS clinic WITH (FORCE)", "postgres")
        cluster.sql("DROP TABLESPACE IF EXISTS one_database", "postgres")
        subprocess.run(["umount", "-l", str(volume)], check=False)
        shutil.rmtree(holder, ignore_errors=True)
