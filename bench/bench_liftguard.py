"""The safety snapshot's heavy steps, against the system tools doing the same work.

  _sha256                a large file, against sha256sum
  tree copy + hashes     _copy_tree_verified, _build_manifest and two
                         verify_safety_snapshot of a many-file tree (each file
                         hashed five times, as the snapshot does), against
                         cp -a plus sha256sum of the source once and of the
                         copy four times
  database dump          _create_database_dump (pg_dump -Fc, pg_restore --list,
                         the digest), against pg_dump -Fc alone
  peak memory            the largest resident size of a child doing the file
                         and tree work, against a child that only imports the
                         module: the work streams, so memory stays flat

Sizes are a twentieth of a large installation by default (100 MB file, 1 000
files of 75 MB in all), BENCH_LIFTGUARD_SCALE=20 runs the full sizes (2 GB,
20 000 files of 1.5 GB); the database is a thirtieth (64 MB),
BENCH_LIFTGUARD_DB_MB sets it (2000 for the full 2 GB).

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_liftguard.py
"""

from __future__ import annotations

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import parse_qs, urlparse

from benchlib import PG_BIN, postgres_url, report, timed

from app.services import liftguard as lg

SCALE = float(os.environ.get("BENCH_LIFTGUARD_SCALE", "1"))
FILE_MB = int(100 * SCALE)
TREE_FILES = int(1000 * SCALE)
TREE_MB = int(75 * SCALE)
DB_MB = int(os.environ.get("BENCH_LIFTGUARD_DB_MB", "64"))
MIB = 1 << 20


def write_random(path: Path, size: int, block: bytes) -> None:
    with open(path, "wb") as fh:
        left = size
        while left > 0:
            fh.write(block[: min(left, len(block))])
            left -= len(block)


def make_tree(root: Path, files: int, total: int) -> None:
    rng = random.Random(3)
    block = os.urandom(4 * MIB)
    weights = [rng.random() ** 3 for _ in range(files)]
    scale = total / sum(weights)
    for i, w in enumerate(weights):
        folder = root / f"d{i % 37:02d}" / f"s{i % 11}"
        folder.mkdir(parents=True, exist_ok=True)
        write_random(folder / f"f{i:05d}.bin", int(w * scale), block)


def sha256sum_all(paths: list) -> None:
    for i in range(0, len(paths), 500):
        subprocess.run(["sha256sum", *map(str, paths[i:i + 500])], check=True, capture_output=True)


def baseline_tree(src: Path, dst: Path) -> None:
    subprocess.run(["cp", "-a", str(src), str(dst)], check=True)
    files = [p for p in src.rglob("*") if p.is_file()]
    copies = [dst / p.relative_to(src) for p in files]
    sha256sum_all(files)
    for _ in range(4):
        sha256sum_all(copies)


def module_tree(src: Path, snap: Path) -> None:
    lg._copy_tree_verified(src, snap / "program")
    lg._build_manifest(snap, metadata={"transaction_id": "bench"})
    lg.verify_safety_snapshot(snap)
    lg.verify_safety_snapshot(snap)


def fill_database(env: dict, mb: int) -> None:
    rows = mb * 1024  # rows of about 1 KiB, partly compressible
    sql = ("CREATE TABLE visits (id bigint PRIMARY KEY, note text);"
           f"INSERT INTO visits SELECT g, (SELECT string_agg(md5((g * 32 + i)::text), '') FROM generate_series(1, 32) i)"
           f" FROM generate_series(1, {rows}) g;")
    subprocess.run([str(PG_BIN / "psql"), "-q", "-v", "ON_ERROR_STOP=1", "-c", sql], check=True,
                   env={**os.environ, **env}, capture_output=True)


RSS_CHILD = """
import resource, sys
from pathlib import Path
from app.services import liftguard as lg
if sys.argv[1] == "work":
    lg._sha256(sys.argv[2])
    snap = Path(sys.argv[4])
    lg._copy_tree_verified(sys.argv[3], snap / "program")
    lg._build_manifest(snap, metadata={})
    lg.verify_safety_snapshot(snap)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
"""


def child_rss(*args) -> tuple:
    start = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", RSS_CHILD, *map(str, args)], check=True, capture_output=True,
                         text=True).stdout
    return int(out.split()[-1]), time.perf_counter() - start


def main() -> None:
    work = Path(tempfile.mkdtemp(prefix="bench-liftguard-"))
    try:
        big = work / "big.bin"
        write_random(big, FILE_MB * MIB, os.urandom(4 * MIB))
        lg._sha256(big)  # page cache
        ours = timed(lambda: lg._sha256(big))
        tool = timed(lambda: subprocess.run(["sha256sum", str(big)], check=True, capture_output=True))
        report(f"_sha256 {FILE_MB} MB", ours, tool, baseline="sha256sum", goal=1 / 1.2)

        src = work / "program"
        make_tree(src, TREE_FILES, TREE_MB * MIB)
        runs = {"module": [], "baseline": []}
        for n in range(2):
            snap = work / f"snap{n}"
            snap.mkdir()
            start = time.perf_counter()
            module_tree(src, snap)
            runs["module"].append(time.perf_counter() - start)
            start = time.perf_counter()
            baseline_tree(src, work / f"cp{n}")
            runs["baseline"].append(time.perf_counter() - start)
        report(f"tree copy + 5 hashes, {TREE_FILES} files {TREE_MB} MB", min(runs["module"]), min(runs["baseline"]),
               baseline="cp -a+sha256sum", goal=1 / 1.5)

        base_rss, base_t = child_rss("import")
        snap = work / "snap-rss"
        snap.mkdir()
        work_rss, work_t = child_rss("work", big, src, snap)
        report("peak RSS: file and tree work vs import only", work_t, base_t, baseline="import only",
               memory=(work_rss, base_rss), memory_goal=1 / 1.25)
        for n in range(2):
            shutil.rmtree(work / f"snap{n}")
            shutil.rmtree(work / f"cp{n}")
        shutil.rmtree(snap)

        with postgres_url() as url:
            parsed = urlparse(url)
            query = parse_qs(parsed.query)
            env = {"PGHOST": query["host"][0], "PGPORT": query["port"][0], "PGUSER": parsed.username or "postgres",
                   "PGDATABASE": "postgres"}
            fill_database(env, DB_MB)
            plan = lg.SafetySnapshotPlan(
                edition="PRO", current_version="1", program_root="p", programdata_root="d", backend_env_path="b",
                runtime_info_path="r", pg_dump_executable=str(PG_BIN / "pg_dump"),
                pg_restore_executable=str(PG_BIN / "pg_restore"), postgres_env=env, alembic_revision="a",
                command_timeout_seconds=3600)
            target = work / "db" / "quorvel-before-upgrade.dump"
            ours = timed(lambda: lg._create_database_dump(plan, target), repeat=1)
            plain = work / "plain.dump"
            tool = timed(lambda: subprocess.run([str(PG_BIN / "pg_dump"), "-Fc", "--no-owner", "--no-privileges",
                                                 "--file", str(plain)], check=True, env={**os.environ, **env}),
                         repeat=1)
            report(f"database dump {DB_MB} MB ({target.stat().st_size // MIB} MiB archive)", ours, tool,
                   baseline="pg_dump", goal=1 / 1.2)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
