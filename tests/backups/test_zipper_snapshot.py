"""The folder zipper, the tree copy, the snapshot session and the archive checks."""

from __future__ import annotations

import os
import threading
import zipfile
from pathlib import Path

import pytest
from sqlalchemy import select, text


def _write(path: Path, data: bytes = b"x") -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def _zip(sr, tmp_path, root, **kw):
    target = tmp_path / "out.zip"
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as zf:
        count = sr._zip_directory(zf, root, "files/storage", **kw)
    with zipfile.ZipFile(target) as zf:
        return count, zf.namelist(), {i.filename: i.date_time for i in zf.infolist()}


def test_zip_order_links_and_exclusions(sr, tmp_path):
    root = tmp_path / "root"
    for name in ("b.txt", "a.txt", "sub/c.txt", "skip/d.txt", "keep/e.txt", "keep/f.txt", "z/g.txt"):
        _write(root / name)
    (root / "link.txt").symlink_to(root / "a.txt")
    (root / "linkdir").symlink_to(tmp_path, target_is_directory=True)
    count, names, _ = _zip(sr, tmp_path, root, exclude_roots=[root / "skip", root / "z" / "g.txt", "", None],
                           exclude_files=[root / "keep" / "f.txt", tmp_path / "nope"])
    assert names == ["files/storage/a.txt", "files/storage/b.txt", "files/storage/keep/e.txt",
                     "files/storage/sub/c.txt"]
    assert count == 4
    assert _zip(sr, tmp_path, tmp_path / "missing")[0] == 0
    assert _zip(sr, tmp_path, root / "a.txt")[0] == 0


def test_a_file_dated_before_1980_is_stored_with_1980(sr, tmp_path):
    old = _write(tmp_path / "root" / "old.txt", b"old")
    os.utime(old, (0, 0))
    count, names, dates = _zip(sr, tmp_path, tmp_path / "root")
    assert count == 1 and dates["files/storage/old.txt"] == (1980, 1, 1, 0, 0, 0)


def test_a_vanished_file_names_itself(sr, tmp_path, monkeypatch):
    root = tmp_path / "root"
    _write(root / "a.txt")
    target = _write(root / "b.txt")
    real_from_file = zipfile.ZipInfo.from_file

    def vanish(filename, *a, **k):
        target.unlink(missing_ok=True)
        return real_from_file(filename, *a, **k)

    monkeypatch.setattr(zipfile.ZipInfo, "from_file", staticmethod(vanish))
    with pytest.raises(sr.BackupStorageError, match="تعذر قراءة الملف المطلوب داخل النسخة الاحتياطية: .*b.txt"):
        _zip(sr, tmp_path, root)


def test_legacy_radiology_files(sr, tmp_path):
    uploads = _write(sr._UPLOADS_ROOT / "xray" / "p1.dcm")
    storage = _write(sr._STORAGE_ROOT / "scans" / "p2.dcm")
    imaging = _write(sr._IMAGING_STORAGE_ROOT / "p3.dcm")
    try:
        with zipfile.ZipFile(tmp_path / "i.zip", "w") as zf:
            counts = sr._zip_legacy_radiology_files(zf, [uploads, str(uploads), storage, imaging,
                                                         tmp_path / "gone.dcm", __file__, 5])
            assert sr._zip_legacy_radiology_files(zf, None) == {"legacy_radiology_uploads": 0,
                                                                "legacy_radiology_storage": 0}
        assert counts == {"legacy_radiology_uploads": 1, "legacy_radiology_storage": 1}
        assert zipfile.ZipFile(tmp_path / "i.zip").namelist() == ["files/legacy_radiology/uploads/xray/p1.dcm",
                                                                  "files/legacy_radiology/storage/scans/p2.dcm"]
    finally:
        for p in (uploads, storage, imaging):
            p.unlink()


def test_copy_tree_contents(sr, tmp_path):
    _write(tmp_path / "src" / "a.txt", b"new")
    _write(tmp_path / "src" / "deep" / "b.txt", b"b")
    _write(tmp_path / "dst" / "a.txt", b"old")
    _write(tmp_path / "dst" / "other.txt", b"kept")
    assert sr._copy_tree_contents(tmp_path / "src", tmp_path / "dst") == 2
    assert (tmp_path / "dst" / "a.txt").read_bytes() == b"new"
    assert (tmp_path / "dst" / "other.txt").read_bytes() == b"kept"
    assert (tmp_path / "dst" / "deep" / "b.txt").read_bytes() == b"b"
    assert sr._copy_tree_contents(tmp_path / "none", tmp_path / "made") == 0 and not (tmp_path / "made").exists()


def test_snapshot_is_isolated_read_only_and_gives_its_connection_back(sr, session, pg_engine, make_session):
    session.add(sr.Patient(full_name="before"))
    session.commit()
    with sr._consistent_backup_snapshot_session(session) as snap:
        assert [p.full_name for p in snap.execute(select(sr.Patient)).scalars()] == ["before"]
        other = make_session()
        other.add(sr.Patient(full_name="after"))
        other.commit()
        assert [p.full_name for p in snap.execute(select(sr.Patient)).scalars()] == ["before"]
        level = snap.execute(text("SHOW transaction_isolation")).scalar()
        with pytest.raises(Exception, match="read-only"):
            snap.execute(text("INSERT INTO patient (full_name) VALUES ('x')"))
    assert level == "repeatable read"
    with pg_engine.connect() as conn:
        assert conn.execute(text("SHOW transaction_isolation")).scalar() == "read committed"
    assert pg_engine.pool.checkedout() == 0


def test_snapshot_on_another_dialect_and_errors_in_the_block(sr, session, engine):
    from sqlalchemy import event

    moves = []
    event.listen(engine, "checkout", lambda *a: moves.append("out"))
    event.listen(engine, "checkin", lambda *a: moves.append("in"))
    with pytest.raises(KeyError, match="boom"):
        with sr._consistent_backup_snapshot_session(session) as snap:
            assert snap.execute(text("SELECT 1")).scalar() == 1
            raise KeyError("boom")
    assert moves == ["out", "in"]
    with session.connection() as conn:  # a session bound to a connection
        from sqlmodel import Session

        bound = Session(bind=conn)
        with sr._consistent_backup_snapshot_session(bound) as snap:
            assert snap.get_bind() is not conn
    with pytest.raises(RuntimeError, match="تعذر فتح اتصال مستقل"):
        class NoEngine:
            def get_bind(self):
                return object()
        with sr._consistent_backup_snapshot_session(NoEngine()):
            pass


def test_snapshot_connection_is_closed_when_the_rollback_fails(sr, session):
    scope = sr._consistent_backup_snapshot_session(session)
    scope.__enter__()
    connection = scope._connection

    class FailingRollback:
        is_active = True

        def rollback(self):
            raise OSError("rollback failed")

    scope._transaction = FailingRollback()
    with pytest.raises(OSError, match="rollback failed"):
        scope.__exit__(None, None, None)
    assert connection.closed


def test_archive_checks(sr, tmp_path):
    path = tmp_path / "a.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zf:
        zf.writestr("data/x.json", b"{}")
        zf.writestr("manifest.json", b'{"kind": "k"}')
    with zipfile.ZipFile(path) as zf:
        assert sr._validate_zip_integrity(zf) is None
    raw = bytearray(path.read_bytes())
    at = raw.index(b'{"kind": "k"}')
    raw[at + 3] ^= 0x01
    path.write_bytes(bytes(raw))
    with zipfile.ZipFile(path) as zf, pytest.raises(ValueError, match="ملف النسخة الاحتياطية تالف عند: manifest.json"):
        sr._validate_zip_integrity(zf)
    with zipfile.ZipFile(tmp_path / "empty.zip", "w"):
        pass
    with zipfile.ZipFile(tmp_path / "empty.zip") as zf:
        sr._validate_zip_integrity(zf)


def test_counts_coverage_and_positive_ints(sr):
    assert sr._table_counts_map(None) == {} and sr._table_counts_map({}) == {}
    assert list(sr._table_counts_map({"b": [1, 2], "a": None, "c": [], 5: "abc"}).items()) == [
        ("b", 2), ("a", 0), ("c", 0), (5, 3)]
    with pytest.raises(TypeError):
        sr._table_counts_map({"x": 7})
    full = {"s": {"tables": {key: [] for key in sr._PARTIAL_BACKUP_TABLE_KEYS}}, "junk": [1]}
    sr._assert_full_backup_covers_partial_sections(full)
    tables = dict(full["s"]["tables"])
    del tables["users"], tables["payments"]
    with pytest.raises(RuntimeError, match="الجزئية: payments, users$"):
        sr._assert_full_backup_covers_partial_sections({"s": {"tables": tables}})
    with pytest.raises(RuntimeError) as info:
        sr._assert_full_backup_covers_partial_sections(None)
    assert str(info.value).endswith(": " + ", ".join(sorted(sr._PARTIAL_BACKUP_TABLE_KEYS)))
    for value, expected in [(5, 5), ("7", 7), (" 7 ", 7), (3.9, 3), (True, 1), (-3, 0), (0, 0), (None, 0), ("", 0),
                            ("3.9", 0), ("abc", 0), (float("inf"), 0), (float("nan"), 0), ([1], 0)]:
        assert sr._positive_int_or_zero(value) == expected, value
