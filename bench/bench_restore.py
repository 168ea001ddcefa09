"""Total restore of the synthetic clinics of the archive benchmark, on
PostgreSQL and SQLite, at two sizes.

Each size has PATIENTS patients with 5 appointments, one invoice with 5 items
and 2 payments each, and UPLOAD_MB of uploaded files (as bench_strongroom.py
builds them). The total archive is written once per size; then, per database,
one line per phase of restore_total_backup_file:

  archive read      the verified reader (CRC of every member, digests, rows)
  normalisation     the rows fitted to the schema and to each other
  payload restore   restore_total_backup_payload, committed (delete, insert,
                    sequences, reconciliation)
  whole restore     restore_total_backup_file (copy, read, staging, payload,
                    journalled file replacement, commit)

each against the floor: pg_restore of a pg_dump (custom format) of the same
database into an empty one, plus unzip of the same uploads for the whole
restore. Then the peak memory (tracemalloc, in a child process) of one whole
restore against the read payload alone, and the growth from the small size
to the large one.

The default sizes are 100 and 400 patients with 1 and 4 MB of uploads (a
short run); BENCH_RESTORE_SCALE multiplies them (125 for a full clinic:
12 500 and 50 000 patients, 125 and 500 MB).

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_restore.py
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_strongroom  # noqa: E402  (the synthetic clinic; its import picks a work folder of its own)
from bench_strongroom import fill  # noqa: E402
from benchlib import PG_BIN, postgres_url, report  # noqa: E402

_work = Path(tempfile.mkdtemp(prefix="bench-restore-"))
os.environ["STORAGE_ROOT_PATH"] = str(_work / "storage")
os.environ["DATABASE_URL"] = f"sqlite:///{_work / 'unused.db'}"
os.environ.setdefault("JWT_SECRET", "bench-restore")

SCALE = float(os.environ.get("BENCH_RESTORE_SCALE", "1"))
SIZES = [(int(100 * SCALE), max(1, int(1 * SCALE))), (int(400 * SCALE), max(1, int(4 * SCALE)))]


def timed(fn):
    started = time.perf_counter()
    out = fn()
    return time.perf_counter() - started, out


PEAK_CHILD = r"""
import os, sys, tracemalloc
os.environ["DATABASE_URL"] = sys.argv[1]
import app.db as db
from sqlmodel import Session
import app.services.strongroom as sr
engine = db.create_engine_for_url(sys.argv[1])
db.engine = engine
with Session(engine) as s:
    s.execute(sr.select(sr.Patient).limit(1)).all()
    tracemalloc.start()
    if sys.argv[3] == "restore":
        sr.restore_total_backup_file(s, sys.argv[2])
    else:
        payload = sr.read_total_backup_archive(sys.argv[2])
    print(tracemalloc.get_traced_memory()[1] // 1024)
"""


def peak_kib(url, archive, mode):
    done = subprocess.run([sys.executable, "-c", PEAK_CHILD, url, str(archive), mode], env=dict(os.environ),
                          capture_output=True, text=True, check=True)
    return int(done.stdout.strip().splitlines()[-1])


def pg_floor(url, uploads_zip, target):
    """pg_dump -Fc of the clinic, pg_restore into a fresh database, unzip of the uploads."""
    from urllib.parse import parse_qs, urlparse

    query = parse_qs(urlparse(url).query)
    sock, port = query.get("host", [""])[0], query.get("port", ["5432"])[0]
    base = [str(PG_BIN / "psql"), "-h", sock, "-p", port, "-U", "postgres", "-q", "-c"]
    dump = _work / "clinic.dump"
    subprocess.run([str(PG_BIN / "pg_dump"), "-Fc", "-h", sock, "-p", port, "-U", "postgres", "-f", str(dump),
                    "postgres"], check=True, capture_output=True)
    subprocess.run(base + ["DROP DATABASE IF EXISTS floor"], check=True, capture_output=True)
    subprocess.run(base + ["CREATE DATABASE floor"], check=True, capture_output=True)
    restore, _ = timed(lambda: subprocess.run(
        [str(PG_BIN / "pg_restore"), "-h", sock, "-p", port, "-U", "postgres", "-d", "floor", str(dump)],
        check=True, capture_output=True))
    if target.exists():
        shutil.rmtree(target)
    unzip, _ = timed(lambda: subprocess.run(["unzip", "-q", str(uploads_zip), "-d", str(target)], check=True))
    return restore, unzip


def run_size(sr, engines, patients, upload_mb, pg_url):
    import app.db as db
    from sqlmodel import Session

    label = f"{patients} patients, {upload_mb} MB"
    print(f"== {label}")
    pg_engine = engines["postgresql"]
    db.engine = pg_engine
    fill(pg_engine, patients, upload_mb, sr._UPLOADS_ROOT)
    uploads_zip = _work / "uploads.zip"
    uploads_zip.unlink(missing_ok=True)
    subprocess.run(["zip", "-r", "-q", "-6", str(uploads_zip), "."], cwd=sr._UPLOADS_ROOT, check=True)
    floor_db, floor_files = pg_floor(pg_url, uploads_zip, _work / "unzipped")
    with Session(pg_engine) as session:
        if sr._MANAGED_BACKUP_ROOT.exists():
            shutil.rmtree(sr._MANAGED_BACKUP_ROOT)
        archive = Path(sr.create_total_backup_file(session)["path"])
        shutil.copy(archive, _work / archive.name)
        archive = _work / archive.name
    out = {}
    for name, engine in engines.items():
        db.engine = engine
        if name != "postgresql":
            fill(engine, patients, upload_mb, sr._UPLOADS_ROOT)
        with Session(engine) as session:
            read, payload = timed(lambda: sr.read_total_backup_archive(archive))
            norm, _ = timed(lambda: sr._normalize_tables_for_restore(session, payload["tables"],
                                                                     allow_existing_refs=False))
            apply, _ = timed(lambda: sr.restore_total_backup_payload(session, payload))
            whole, _ = timed(lambda: sr.restore_total_backup_file(session, archive))
        report(f"archive read ({name}, {label})", read, floor_db, baseline="pg_restore")
        report(f"normalisation ({name}, {label})", norm, floor_db, baseline="pg_restore")
        report(f"payload restore ({name}, {label})", apply, floor_db, baseline="pg_restore")
        report(f"whole restore ({name}, {label})", whole, floor_db + floor_files, baseline="pg_restore+unzip")
        out[name] = {"read": read, "norm": norm, "apply": apply, "whole": whole}
    db.engine = pg_engine
    restore_peak = peak_kib(pg_url, archive, "restore")
    read_peak = peak_kib(pg_url, archive, "read")
    report(f"whole restore, peak memory vs payload read (postgresql, {label})", out["postgresql"]["whole"],
           out["postgresql"]["whole"], baseline="same run", memory=(restore_peak * 1024, read_peak * 1024))
    out["floor"] = floor_db + floor_files
    out["peak"] = restore_peak
    return out


def main():
    with postgres_url() as url:
        os.environ["DATABASE_URL"] = url
        import app.db as db

        engines = {"postgresql": db.create_engine_for_url(url),
                   "sqlite": db.create_engine_for_url(f"sqlite:///{_work / 'clinic.db'}")}
        db.engine = engines["postgresql"]
        import app.services.strongroom as sr

        results = [run_size(sr, engines, p, mb, url) for p, mb in SIZES]
        small, large = results
        print("== growth from the small size to the large one")
        for name in engines:
            for key in ("read", "norm", "apply", "whole"):
                print(f"{name + ' ' + key + ' time':<34} x{large[name][key] / small[name][key]:.2f}")
        print(f"{'floor (pg_restore + unzip) time':<34} x{large['floor'] / small['floor']:.2f}")
        print(f"{'peak memory (whole restore)':<34} x{large['peak'] / max(small['peak'], 1):.2f}")
        for engine in engines.values():
            engine.dispose()
    shutil.rmtree(_work, ignore_errors=True)
    shutil.rmtree(bench_strongroom._work, ignore_errors=True)


if __name__ == "__main__":
    main()
