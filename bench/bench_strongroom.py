"""Total backup of a synthetic clinic on PostgreSQL, at two sizes.

Each size has PATIENTS patients with 5 appointments, one invoice with 5 items
and 2 payments each, and UPLOAD_MB of uploaded files. Cases, one line each:

  total backup      create_total_backup_file (snapshot, sections, ZIP of the
                    folders, archive check, verified copy), against the floor
                    pg_dump of the same database + zip -r of the same uploads
  snapshot read     every catalogue table read through the snapshot session
  serialisation     the section documents built in memory and dumped as JSON
  zip uploads       the uploads folder through the module's zipper, against zip -r
  validation        the archive check of the finished file
  verified copy     the verified copy into a destination, against cp
  peak memory       peak of the memory allocated (tracemalloc) in a child
                    process running one total archive, against one building
                    the section documents in memory (the streamed writer
                    should not grow with the largest table)

Then the growth from the small size to the large one. The sizes are a tenth
of a full clinic by default (BENCH_STRONGROOM_SCALE=10 for the full sizes:
12 500 and 50 000 patients, 100 MB and 400 MB).

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_strongroom.py
"""

from __future__ import annotations

import contextlib
import os
import random
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zipfile
from datetime import datetime, timedelta
from pathlib import Path

_work = Path(tempfile.mkdtemp(prefix="bench-strongroom-"))
os.environ["STORAGE_ROOT_PATH"] = str(_work / "storage")
os.environ.setdefault("DATABASE_URL", f"sqlite:///{_work / 'unused.db'}")

PG_BIN = Path(os.environ.get("CLINIC_TEST_PG_BINDIR", "/usr/lib/postgresql/15/bin"))
SCALE = float(os.environ.get("BENCH_STRONGROOM_SCALE", "1"))
SIZES = [(int(1250 * SCALE), int(10 * SCALE)), (int(5000 * SCALE), int(40 * SCALE))][:int(os.environ.get("BENCH_STRONGROOM_SIZES", "2"))]


@contextlib.contextmanager
def postgres_url():
    url = os.environ.get("BENCH_DATABASE_URL")
    if url:
        yield url
        return
    folder = Path(tempfile.mkdtemp(prefix="bench-strongroom-pg-"))
    data, sock = folder / "data", folder / "sock"
    sock.mkdir()
    as_pg = []
    if os.geteuid() == 0:
        import pwd

        pw = pwd.getpwnam("postgres")
        for p in (folder, sock):
            os.chown(p, pw.pw_uid, pw.pw_gid)
        as_pg = ["runuser", "-u", "postgres", "--"]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    subprocess.run(as_pg + [str(PG_BIN / "initdb"), "-D", str(data), "-U", "postgres", "-A", "trust",
                            "--locale=C", "-E", "UTF8", "--no-sync", "--no-instructions"], check=True, capture_output=True)
    with open(data / "postgresql.conf", "a") as fh:
        fh.write(f"\nlisten_addresses = ''\nport = {port}\nunix_socket_directories = '{sock}'\n"
                 "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n")
    subprocess.run(as_pg + [str(PG_BIN / "pg_ctl"), "-D", str(data), "-l", str(folder / "log"), "-w", "-s",
                            "start"], check=True, capture_output=True)
    try:
        yield f"postgresql+psycopg2://postgres@/postgres?host={sock}&port={port}", sock, port
    finally:
        subprocess.run(as_pg + [str(PG_BIN / "pg_ctl"), "-D", str(data), "-m", "immediate", "-s", "stop"],
                       capture_output=True)
        shutil.rmtree(folder, ignore_errors=True)


def fill(engine, patients: int, upload_mb: int, uploads: Path) -> None:
    import app.models as m
    from sqlmodel import SQLModel

    SQLModel.metadata.drop_all(engine)
    SQLModel.metadata.create_all(engine)
    rng = random.Random(7)
    now = datetime(2025, 1, 1, 9, 0, 0)
    chunk = 2000

    def insert(table, rows):
        with engine.begin() as conn:
            for i in range(0, len(rows), chunk):
                conn.execute(table.insert(), rows[i:i + chunk])

    insert(m.Patient.__table__, [{"id": p, "full_name": f"مريض {p}", "phone": f"010{p:08}", "email": f"p{p}@x.test"}
                                 for p in range(1, patients + 1)])
    insert(m.Appointment.__table__, [{"patient_id": p, "start_at": now + timedelta(days=k, minutes=p % 600),
                                      "end_at": now + timedelta(days=k, minutes=p % 600 + 30), "status": "done"}
                                     for p in range(1, patients + 1) for k in range(5)])
    insert(m.Invoice.__table__, [{"id": p, "patient_id": p} for p in range(1, patients + 1)])
    insert(m.InvoiceItem.__table__, [{"invoice_id": p, "description": f"item {k}", "price": 100.0 + k}
                                     for p in range(1, patients + 1) for k in range(5)])
    insert(m.Payment.__table__, [{"invoice_id": p, "patient_id": p, "amount": 50.0} for p in range(1, patients + 1)
                                 for _ in range(2)])
    if uploads.exists():
        shutil.rmtree(uploads)
    block = bytes(rng.getrandbits(8) for _ in range(256 * 1024)) + bytes(256 * 1024)  # half compressible
    for i in range(upload_mb * 2):
        path = uploads / f"patients/{i % 50}/scan_{i}.jpg"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(block[i % 7:] + block[: i % 7])


def timed(fn, repeat=1):
    best = None
    for _ in range(repeat):
        started = time.perf_counter()
        out = fn()
        took = time.perf_counter() - started
        best = took if best is None else min(best, took)
    return best, out


def line(name, module, baseline):
    print(f"{name:<34} module {module:8.3f} s   baseline {baseline:8.3f} s   speedup {baseline / module:6.2f}")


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
    if sys.argv[2] == "stream":
        path, *_ = sr._create_full_backup_archive(s, filename="x.zip", archive_kind="quorvel-total-backup")
        os.unlink(path)
    else:
        with sr._consistent_backup_snapshot_session(s) as snap:
            docs = sr._build_total_backup_sections(snap)
    print(tracemalloc.get_traced_memory()[1] // 1024)
"""


def peak_kib(url, mode):
    env = dict(os.environ)
    done = subprocess.run([sys.executable, "-c", PEAK_CHILD, url, mode], env=env, capture_output=True, text=True,
                          check=True)
    return int(done.stdout.strip().splitlines()[-1])


def main():
    with postgres_url() as (url, sock, port):
        os.environ["DATABASE_URL"] = url
        import app.db as db
        from sqlmodel import Session

        engine = db.create_engine_for_url(url)
        db.engine = engine
        import app.services.strongroom as sr

        results = []
        for patients, upload_mb in SIZES:
            uploads = sr._UPLOADS_ROOT
            fill(engine, patients, upload_mb, uploads)
            print(f"== {patients} patients, {upload_mb} MB of uploads")
            dump = _work / "dump.sql"
            pg_dump, _ = timed(lambda: subprocess.run(
                [str(PG_BIN / "pg_dump"), "-h", str(sock), "-p", str(port), "-U", "postgres", "-f", str(dump),
                 "postgres"], check=True, capture_output=True))
            zipped = _work / "uploads.zip"
            zip_r, _ = timed(lambda: (zipped.unlink(missing_ok=True), subprocess.run(
                ["zip", "-r", "-q", "-6", str(zipped), "."], cwd=uploads, check=True)))
            with Session(engine) as session:
                if sr._MANAGED_BACKUP_ROOT.exists():
                    shutil.rmtree(sr._MANAGED_BACKUP_ROOT)
                total, result = timed(lambda: sr.create_total_backup_file(session))
                archive = Path(result["path"])
                line("total backup", total, pg_dump + zip_r)

                def read_all():
                    with sr._consistent_backup_snapshot_session(session) as snap:
                        return sum(len(snap.execute(sr.select(model)).scalars().all())
                                   for model in sr._BACKUP_MODELS.values())

                read, rows = timed(read_all)
                line("snapshot read", read, pg_dump)

                def serialise():
                    import json

                    with sr._consistent_backup_snapshot_session(session) as snap:
                        docs = sr._build_total_backup_sections(snap)
                    return sum(len(json.dumps(d, ensure_ascii=False, indent=2)) for d in docs.values())

                ser, _ = timed(serialise)
                line("read + serialisation", ser, pg_dump)

                def zip_uploads():
                    target = _work / "mod_uploads.zip"
                    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as zf:
                        return sr._zip_directory(zf, uploads, "files/uploads")

                zipping, _ = timed(zip_uploads)
                line("zip uploads", zipping, zip_r)
                check, _ = timed(lambda: sr.validate_backup_archive(archive))
                unzip_t, _ = timed(lambda: subprocess.run(["unzip", "-tq", str(archive)], check=True,
                                                          capture_output=True))
                line("validation (unzip -t floor)", check, unzip_t)
                target = _work / "copy" / archive.name
                copy, _ = timed(lambda: sr.atomic_copy_verified(archive, target))
                cp, _ = timed(lambda: shutil.copyfile(archive, _work / "plain-copy.zip"))
                line("verified copy (cp floor)", copy, cp)
            stream = peak_kib(url, "stream")
            memory = peak_kib(url, "memory")
            print(f"{'peak memory growth (KiB)':<34} module {stream:8d}     in-memory documents {memory:8d}"
                  f"     ratio {memory / max(stream, 1):6.2f}")
            results.append({"rows": rows, "bytes": archive.stat().st_size, "total": total, "read": read,
                            "ser": ser, "zip": zipping, "peak": stream, "pg_dump": pg_dump})
        if len(results) < 2:
            return
        small, large = results
        print("== growth from the small size to the large one")
        print(f"{'rows':<34} x{large['rows'] / small['rows']:.2f}")
        for key in ("total", "read", "ser", "zip", "pg_dump"):
            print(f"{key + ' time':<34} x{large[key] / small[key]:.2f}")
        print(f"{'peak memory (streamed writer)':<34} x{large['peak'] / max(small['peak'], 1):.2f}")
    shutil.rmtree(_work, ignore_errors=True)


if __name__ == "__main__":
    main()
