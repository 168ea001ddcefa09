"""Attachment store: local preparation of a large file and the preview of a
large photo. Cases, one line each:

  prepare           prepare_local_attachment of a BENCH_FILMRELAY_MB (200) MB
                    file: hash, verified copy into the store (synced to disk
                    before its rename), manifest; against the floor
                    sha256sum + cp of the same file (which syncs nothing)
  prepare memory    peak resident memory of a child process preparing the
                    file, against one hashing and copying it with hashlib and
                    shutil (both stream: neither should grow with the file)
  preview           _create_preview of a 24-megapixel JPEG, against the same
                    Pillow calls made from Python

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_filmrelay.py
"""

from __future__ import annotations

import io
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

_work = Path(tempfile.mkdtemp(prefix="bench-filmrelay-"))
os.environ["STORAGE_ROOT_PATH"] = str(_work / "storage")
os.environ.setdefault("DATABASE_URL", f"sqlite:///{_work / 'clinic.db'}")

from benchlib import paired, report, timed  # noqa: E402

SIZE_MB = int(os.environ.get("BENCH_FILMRELAY_MB", "200"))


def big_file(path: Path, mb: int) -> None:
    block = os.urandom(1 << 20)
    with open(path, "wb") as fh:
        for _ in range(mb):
            fh.write(block)


def setup():
    import app.db
    import app.models as m
    import app.services.filmrelay as fr
    from sqlmodel import Session, SQLModel

    SQLModel.metadata.create_all(app.db.engine)
    fr.configure_v17_runtime(Session(app.db.engine))
    return fr, m, Session(app.db.engine)


def bench_prepare(fr, m, session) -> None:
    source = _work / "upload.bin"
    big_file(source, SIZE_MB)
    patient = m.Patient(name="bench", patient_uid="bench-patient")
    session.add(patient)
    session.commit()

    def ours():
        shutil.rmtree(fr.V17_OBJECT_ROOT, ignore_errors=True)
        att = m.Attachment(patient_id=patient.id, filename="upload.bin")
        fr.prepare_local_attachment(session, att, patient=patient, source_path=source, remove_source=False)
        session.rollback()

    floor_copy = _work / "floor.bin"

    def floor():
        subprocess.run(["sha256sum", str(source)], check=True, capture_output=True)
        subprocess.run(["cp", str(source), str(floor_copy)], check=True)
        floor_copy.unlink()

    report(f"prepare_local_attachment {SIZE_MB} MB", timed(ours, repeat=2), timed(floor, repeat=2),
           baseline="sha256sum+cp", goal=1 / 2.5, note="includes fsync of the object")

    child = textwrap.dedent(f"""
        import resource, sys, shutil, hashlib
        sys.path[:0] = {sys.path!r}
        source = {str(source)!r}
        if sys.argv[1] == "module":
            import app.services.filmrelay as fr
            fr.STORAGE_ROOT_PATH = {str(_work / 'mem')!r}
            fr.V17_OBJECT_ROOT = fr.Path({str(_work / 'mem' / 'enterprise_attachments' / 'objects')!r})
            start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            digest = fr.file_sha256(source)
            fr._atomic_copy_to_object(source, fr.object_path_for_sha256(digest), digest)
        else:
            start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            h = hashlib.sha256()
            with open(source, "rb") as fh:
                for block in iter(lambda: fh.read(1 << 20), b""):
                    h.update(block)
            shutil.copyfile(source, {str(_work / 'mem-copy.bin')!r})
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - start) * 1024)
    """)

    def grown(kind):
        out = subprocess.run([sys.executable, "-c", child, kind], check=True, capture_output=True, text=True)
        return int(out.stdout.strip())

    report(f"prepare memory growth {SIZE_MB} MB", None, None, baseline="hashlib+shutil",
           memory=(max(grown("module"), 1), max(grown("python"), 1)), memory_goal=0.5)
    source.unlink()


def bench_preview(fr) -> None:
    from PIL import Image, ImageOps

    photo = _work / "photo.jpg"
    Image.effect_mandelbrot((6000, 4000), (-2.0, -1.2, 1.0, 1.2), 60).convert("RGB").save(photo, quality=90)
    digest = fr.file_sha256(photo)
    target = fr.preview_path_for_sha256(digest)

    def ours():
        target.unlink(missing_ok=True)
        assert fr._create_preview(photo, digest, "image/jpeg")

    plain_target = _work / "plain.png"

    def plain():
        fd, tmp = tempfile.mkstemp(prefix="preview-", suffix=".png", dir=_work)
        os.close(fd)
        with Image.open(photo) as opened:
            img = ImageOps.exif_transpose(opened)
            img.thumbnail((720, 720))
            if img.mode not in ("RGB", "RGBA"):
                img = img.convert("RGB")
            img.save(tmp, format="PNG", optimize=True)
        os.replace(tmp, plain_target)

    report("preview of a 24-megapixel JPEG", *paired(ours, plain), baseline="python", goal=1 / 1.2)


def main() -> None:
    try:
        fr, m, session = setup()
        bench_prepare(fr, m, session)
        bench_preview(fr)
    finally:
        shutil.rmtree(_work, ignore_errors=True)


if __name__ == "__main__":
    main()
