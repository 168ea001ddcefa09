"""Backup file layer against the floor of the same work and a plain Python rendition.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_vaultshelf.py [--mib 1024] [--dir /tmp]

Cases, each on one archive of --mib MiB (128 MiB by default), page cache warm:
  file_sha256            against `sha256sum` and a hashlib loop in 1 MiB pieces;
  atomic_copy_verified   (validate_zip off) against `cp` followed by `sha256sum`
                         of source and target (the same bytes read, written and
                         hashed, without the partial file's read-back and fsync),
                         and against a Python rendition of the same steps;
  atomic_copy_verified   (validate_zip on: three ZIP read-backs) against the
                         Python rendition with zipfile.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import uuid
import zipfile
from pathlib import Path

from app.services import vaultshelf
from benchlib import report

PIECE = 1048576


def timed_together(fns, repeat=3):
    """Best time of each function, the runs interleaved so that the disk's
    write-back (each copy ends in an fsync) weighs on all of them alike."""
    best = [None] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            dt = time.perf_counter() - t0
            best[i] = dt if best[i] is None else min(best[i], dt)
    return best


# ---------------------------------------------------------------- Python renditions


def py_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as fh:
        while True:
            piece = fh.read(PIECE)
            if not piece:
                break
            h.update(piece)
    return h.hexdigest()


def py_stream_copy(src, dst):
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        while True:
            piece = fin.read(PIECE)
            if not piece:
                break
            fout.write(piece)
        fout.flush()
        try:
            os.fsync(fout.fileno())
        except OSError:
            pass


def py_zip_check(path):
    with zipfile.ZipFile(path) as zf:
        for info in zf.infolist():
            with zf.open(info) as fh:
                while fh.read(PIECE):
                    pass
        if "manifest.json" not in set(zf.namelist()):
            raise RuntimeError("no manifest")


def py_copy_verified(src, dst, validate_zip):
    src, dst = Path(src).resolve(), Path(dst).expanduser().resolve()
    if validate_zip:
        py_zip_check(src)
    size, digest = src.stat().st_size, py_sha256(src)
    dst.parent.mkdir(parents=True, exist_ok=True)
    partial = dst.parent / f".{dst.name}.{uuid.uuid4().hex}.part"
    py_stream_copy(src, partial)
    if partial.stat().st_size != size or py_sha256(partial) != digest:
        raise RuntimeError("partial differs")
    if validate_zip:
        py_zip_check(partial)
    os.replace(partial, dst)
    if dst.stat().st_size != size or py_sha256(dst) != digest:
        raise RuntimeError("target differs")
    if validate_zip:
        py_zip_check(dst)
    return dst


def floor_copy_and_hash(src, dst):
    subprocess.run(["cp", str(src), str(dst)], check=True)
    subprocess.run(["sha256sum", str(src), str(dst)], check=True, capture_output=True)


# ---------------------------------------------------------------- cases


def make_archive(path: Path, mib: int):
    block = os.urandom(PIECE)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zf:
        zf.writestr("manifest.json", b'{"kind": "total"}')
        per_member = 64
        for n in range(0, mib, per_member):
            with zf.open(f"data/part-{n // per_member:04d}.bin", "w", force_zip64=True) as fh:
                for _ in range(min(per_member, mib - n)):
                    fh.write(block)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=128)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="bench-vault-", dir=args.dir))
    try:
        src = work / "total.zip"
        make_archive(src, args.mib)
        print(f"archive {src.stat().st_size / PIECE:.0f} MiB in {work}", flush=True)
        out = work / "out"
        out.mkdir()
        vaultshelf.file_sha256(src)  # warm the page cache

        ours, tool, py = timed_together([
            lambda: vaultshelf.file_sha256(src),
            lambda: subprocess.run(["sha256sum", str(src)], check=True, capture_output=True),
            lambda: py_sha256(src),
        ])
        report("file_sha256", ours, tool, baseline="sha256sum")
        report("file_sha256", ours, py, goal=1.0)

        target = out / "copy.zip"
        ours, floor, py = timed_together([
            lambda: vaultshelf.atomic_copy_verified(src, target, validate_zip=False),
            lambda: floor_copy_and_hash(src, out / "floor.zip"),
            lambda: py_copy_verified(src, out / "py.zip", False),
        ])
        (out / "floor.zip").unlink()
        report("atomic_copy_verified (no zip)", ours, floor, baseline="cp+sha256sum")
        report("atomic_copy_verified (no zip)", ours, py, goal=1.0)

        ours, py = timed_together([
            lambda: vaultshelf.atomic_copy_verified(src, target, validate_zip=True),
            lambda: py_copy_verified(src, out / "py.zip", True),
        ], repeat=2)
        report("atomic_copy_verified (zip)", ours, py, goal=1.0)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
