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

Then the growth from the small size to the large one. The sizes are a
fortieth of a full clinic by default (312 and 1 250 patients, 2 MB and 10 MB;
BENCH_STRONGROOM_SCALE=40 for the full sizes: 12 500 and 50 000 patients,
100 MB and 400 MB).

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_strongroom.py
"""

from __future__ import annotations

import os
import random
import shutil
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

from benchlib import PG_BIN, postgres_url, report  # noqa: E402
SCALE = float(os.environ.get("BENCH_STRONGROOM_SCALE", "1"))
SIZES = [(int(312 * SCALE), max(1, int(2.5 * SCALE))), (int(1250 * SCALE), int(10 * SCALE))][:int(os.environ.get("BENCH_STRONGROOM_SIZES", "2"))]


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


def line(name, module, baseline, kind, **kw):
    report(name, module, baseline, baseline=kind, **kw)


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
    with postgres_url() as url:
        from urllib.parse import parse_qs, urlparse

        query = parse_qs(urlparse(url).query)
        sock, port = query.get("host", [""])[0], query.get("port", ["5432"])[0]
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
                label = f"{patients} patients, {upload_mb} MB"
                line(f"total backup ({label})", total, pg_dump + zip_r, "pg_dump+zip -r")

                def read_all():
                    with sr._consistent_backup_snapshot_session(session) as snap:
                        return sum(len(snap.execute(sr.select(model)).scalars().all())
                                   for model in sr._BACKUP_MODELS.values())

                read, rows = timed(read_all)
                line(f"snapshot read ({label})", read, pg_dump, "pg_dump")

                def serialise():
                    import json

                    with sr._consistent_backup_snapshot_session(session) as snap:
                        docs = sr._build_total_backup_sections(snap)
                    return sum(len(json.dumps(d, ensure_ascii=False, indent=2)) for d in docs.values())

                ser, _ = timed(serialise)
                line(f"read + serialisation ({label})", ser, pg_dump, "pg_dump")

                def zip_uploads():
                    target = _work / "mod_uploads.zip"
                    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as zf:
                        return sr._zip_directory(zf, uploads, "files/uploads")

                zipping, _ = timed(zip_uploads)
                line(f"zip uploads ({label})", zipping, zip_r, "zip -r")
                check, _ = timed(lambda: sr.validate_backup_archive(archive))
                unzip_t, _ = timed(lambda: subprocess.run(["unzip", "-tq", str(archive)], check=True,
                                                          capture_output=True))
                line(f"validation ({label})", check, unzip_t, "unzip -t")
                target = _work / "copy" / archive.name
                copy, _ = timed(lambda: sr.atomic_copy_verified(archive, target))
                cp, _ = timed(lambda: shutil.copyfile(archive, _work / "plain-copy.zip"))
                line(f"verified copy ({label})", copy, cp, "cp")
            stream = peak_kib(url, "stream")
            memory = peak_kib(url, "memory")
            line(f"total archive, peak memory vs documents in memory ({label})", total, total,
                 "same run", memory=(stream * 1024, memory * 1024))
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
