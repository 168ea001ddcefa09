"""The replacement's file work, against the system tools doing the same work.

  manifest applied       _validate_staged_files and _apply_managed_files of a
                         many-file staged tree into an empty program folder
                         (each file hashed four times: staged, temporary copy,
                         source again, live file), against cp -r plus
                         sha256sum of every file four times
  peak memory            the largest resident size of a child doing that
                         work, against a child that only imports the module:
                         the work streams, so memory stays flat

Sizes are those of a large upgrade by default (5 000 files, 800 MB, about
50 s in all); BENCH_SWAPWRIGHT_SCALE=0.25 runs a quarter of them.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_swapwright.py
"""

from __future__ import annotations

import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from benchlib import report

from app.services import swapwright as sw

SCALE = float(os.environ.get("BENCH_SWAPWRIGHT_SCALE", "1"))
FILES = int(5000 * SCALE)
TOTAL_MB = int(800 * SCALE)
MIB = 1 << 20


def make_staged(root: Path, files: int, total: int):
    """A staged tree of files of skewed sizes; its parsed manifest."""
    rng = random.Random(5)
    block = os.urandom(4 * MIB)
    weights = [rng.random() ** 3 for _ in range(files)]
    scale = total / sum(weights)
    records = []
    for i, w in enumerate(weights):
        rel = f"lib/d{i % 41:02d}/s{i % 7}/f{i:05d}.bin"
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        size = int(w * scale)
        digest = hashlib.sha256()
        with open(path, "wb") as fh:
            left = size
            while left > 0:
                piece = block[: min(left, len(block))]
                fh.write(piece)
                digest.update(piece)
                left -= len(piece)
        records.append(sw.ManagedFileRecord(rel, size, digest.hexdigest()))
    return sw.ReplacementManifest(edition="PRO", target_version="1.3.0", files=tuple(records))


def module_apply(manifest, staged: Path, live: Path) -> None:
    live.mkdir()
    sw._validate_staged_files(manifest, staged)
    sw._apply_managed_files(manifest, staged_root=staged, program_root=live)


def sha256sum_all(paths: list) -> None:
    for i in range(0, len(paths), 500):
        subprocess.run(["sha256sum", *map(str, paths[i:i + 500])], check=True, capture_output=True)


def baseline_apply(staged: Path, live: Path) -> None:
    subprocess.run(["cp", "-r", str(staged), str(live)], check=True)
    files = [p for p in staged.rglob("*") if p.is_file()]
    copies = [live / p.relative_to(staged) for p in files]
    for paths in (files, copies, files, copies):
        sha256sum_all(paths)


RSS_CHILD = """
import pickle, resource, sys
from pathlib import Path
from app.services import swapwright as sw
if sys.argv[1] == "work":
    files = tuple(sw.ManagedFileRecord(*f) for f in pickle.loads(Path(sys.argv[2]).read_bytes()))
    manifest = sw.ReplacementManifest(edition="PRO", target_version="1", files=files)
    live = Path(sys.argv[4])
    live.mkdir()
    sw._validate_staged_files(manifest, Path(sys.argv[3]))
    sw._apply_managed_files(manifest, staged_root=Path(sys.argv[3]), program_root=live)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
"""


def child_rss(*args) -> tuple:
    start = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", RSS_CHILD, *map(str, args)], check=True, capture_output=True,
                         text=True).stdout
    return int(out.split()[-1]), time.perf_counter() - start


def main() -> None:
    import pickle

    work = Path(tempfile.mkdtemp(prefix="bench-swapwright-"))
    try:
        staged = work / "staged"
        manifest = make_staged(staged, FILES, TOTAL_MB * MIB)
        runs = {"module": [], "baseline": []}
        for n in range(2):
            start = time.perf_counter()
            module_apply(manifest, staged, work / f"live{n}")
            runs["module"].append(time.perf_counter() - start)
            start = time.perf_counter()
            baseline_apply(staged, work / f"cp{n}")
            runs["baseline"].append(time.perf_counter() - start)
            shutil.rmtree(work / f"live{n}")
            shutil.rmtree(work / f"cp{n}")
        report(f"manifest applied, {FILES} files {TOTAL_MB} MB", min(runs["module"]), min(runs["baseline"]),
               baseline="cp -r+4x sha256sum", goal=1 / 1.5)

        listing = work / "files.pickle"
        listing.write_bytes(pickle.dumps([(f.path, f.size, f.sha256) for f in manifest.files]))
        base_rss, base_t = child_rss("import")
        work_rss, work_t = child_rss("work", listing, staged, work / "live-rss")
        report("peak RSS: manifest applied vs import only", work_t, base_t, baseline="import only",
               memory=(work_rss, base_rss), memory_goal=1 / 1.25)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
