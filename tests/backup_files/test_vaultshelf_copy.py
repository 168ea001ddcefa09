import errno
import hashlib
import inspect
import json
import os
import threading
import time
from pathlib import Path

import pytest

from app.services import vaultshelf as vs

from .conftest import run_child

FINAL_COPY = "تعذر حفظ ملف النسخة الاحتياطية بأمان داخل: "
FINAL_TEXT = "تعذر حفظ ملف النسخة الاحتياطية النصي: "
DETAILS = ". التفاصيل: "


def partials(folder: Path):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".part"))


@pytest.fixture
def calls(monkeypatch):
    """Records the repair steps; they still run."""
    log = []
    for name in ("_clear_readonly", "_repair_windows_acl"):
        real = getattr(vs, name)

        def rec(path, _real=real, _name=name):
            log.append((_name, Path(path)))
            return _real(path)

        monkeypatch.setattr(vs, name, rec)
    return log


def test_signatures():
    assert str(inspect.signature(vs.atomic_copy_verified)) == "(source_path, target_path, *, attempts=3, validate_zip=True)"
    assert str(inspect.signature(vs.atomic_write_text)) == "(target_path, content, *, encoding='utf-8', attempts=2)"
    assert str(inspect.signature(vs.purge_orphaned_partials)) == "(directory, *, min_age_seconds=21600)"
    assert vs.ORPHANED_PARTIAL_MIN_AGE_SECONDS == 21600
    assert issubclass(vs.BackupStorageError, RuntimeError)
    with pytest.raises(TypeError):
        vs.atomic_copy_verified("a", "b", 3)


def test_copy_creates_folders_and_leaves_only_the_target(tmp_path, archive, monkeypatch):
    src = archive()
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    (tmp_path / "home").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "home")
    got = vs.atomic_copy_verified(str(src), "~/deep/er/copy.zip")
    want = (tmp_path / "home" / "deep" / "er" / "copy.zip")
    assert got == want and isinstance(got, Path) and got.is_absolute()
    assert want.read_bytes() == src.read_bytes()
    assert os.listdir(want.parent) == ["copy.zip"]
    # a linked target folder comes back resolved; an existing target is replaced
    src.write_bytes(b"plain export")
    got = vs.atomic_copy_verified(src, tmp_path / "link" / "deep" / "er" / "copy.zip", validate_zip=False)
    assert got == want and want.read_bytes() == b"plain export"


@pytest.mark.parametrize("kind", ["missing", "folder"])
def test_source_must_be_a_file(tmp_path, kind, monkeypatch):
    src = tmp_path / "src"
    if kind == "folder":
        src.mkdir()
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as err:
        vs.atomic_copy_verified("src", tmp_path / "out" / "x.zip")
    assert str(err.value) == str(src)
    assert not (tmp_path / "out").exists()


def test_damaged_source_archive_is_refused_before_the_folder(tmp_path, archive):
    src = archive(members={"manifest.json": b"{}", "data/a.bin": b"A" * 4000}, stored=True)
    raw = bytearray(src.read_bytes())
    raw[raw.index(b"AAAA") + 10] ^= 0xFF
    src.write_bytes(bytes(raw))
    with pytest.raises(vs.BackupStorageError) as err:
        vs.atomic_copy_verified(src, tmp_path / "out" / "x.zip")
    assert str(err.value) == "ملف النسخة الاحتياطية تالف عند: data/a.bin"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("src_name, dst_name, validate, expected", [
    ("a.zip", "b.zip", True, ["archive:src", "zip:partial", "archive:target"]),
    ("a.ZIP", "b.Zip", True, ["archive:src", "zip:partial", "archive:target"]),
    ("a.zip", "b.bin", True, ["archive:src"]),
    ("a.bin", "b.zip", True, ["zip:partial", "archive:target"]),
    ("a.zip", "b.zip", False, []),
    ("a.json", "b.json", True, []),
])
def test_archive_checks_follow_the_extensions(tmp_path, archive, monkeypatch, src_name, dst_name, validate, expected):
    src = archive(src_name)
    dst = tmp_path / "out" / dst_name
    seen = []

    def spy(label, real):
        def check(path):
            p = Path(path)
            seen.append(label + ":" + ("src" if p == src else "target" if p == dst else "partial"))
            if label == "zip":
                assert p.name.startswith(f".{dst_name}.") and p.name.endswith(".part") and p.parent == dst.parent
            return real(path)
        return check

    monkeypatch.setattr(vs, "validate_backup_archive", spy("archive", vs.validate_backup_archive))
    monkeypatch.setattr(vs, "validate_backup_archive_as_zip", spy("zip", vs.validate_backup_archive_as_zip))
    vs.atomic_copy_verified(src, dst, validate_zip=validate)
    assert seen == expected


@pytest.mark.parametrize("attempts, failures, ok", [
    (0, 1, False), (-4, 1, False), (1, 1, False), (3, 2, True), (3, 3, False), (2, 1, True),
])
def test_attempts_and_repairs(tmp_path, archive, monkeypatch, calls, attempts, failures, ok):
    src = archive()
    dst = tmp_path / "out" / "x.zip"
    real = vs._stream_copy
    copies = []

    def flaky(source, target):
        copies.append(Path(target).name)
        if len(copies) <= failures:
            Path(target).write_bytes(b"half")
            raise OSError(errno.EIO, "Input/output error")
        return real(source, target)

    monkeypatch.setattr(vs, "_stream_copy", flaky)
    runs = max(1, attempts)
    if ok:
        assert vs.atomic_copy_verified(src, dst, attempts=attempts) == dst
        assert dst.read_bytes() == src.read_bytes()
    else:
        with pytest.raises(vs.BackupStorageError) as err:
            vs.atomic_copy_verified(src, dst, attempts=attempts)
        assert str(err.value) == FINAL_COPY + str(dst.parent) + DETAILS + "[Errno 5] Input/output error"
        assert isinstance(err.value.__cause__, OSError)
        assert not dst.exists()
    assert len(copies) == min(failures + 1, runs) and len(set(copies)) == len(copies)
    repaired = min(failures, runs - 1)
    assert calls == [("_clear_readonly", dst), ("_clear_readonly", dst.parent), ("_repair_windows_acl", dst.parent)] * repaired
    assert partials(dst.parent) == []


def test_partial_that_differs_never_reaches_the_target(tmp_path, monkeypatch):
    src = tmp_path / "a.bin"
    src.write_bytes(b"new content")
    dst = tmp_path / "out" / "a.bin"
    dst.parent.mkdir()
    dst.write_bytes(b"previous")
    monkeypatch.setattr(vs, "_stream_copy", lambda s, t: Path(t).write_bytes(b"new contenT"))
    with pytest.raises(vs.BackupStorageError) as err:
        vs.atomic_copy_verified(src, dst, attempts=2)
    assert str(err.value).endswith(DETAILS + "فشل التحقق من تطابق ملف النسخة الاحتياطية المؤقت")
    assert dst.read_bytes() == b"previous" and partials(dst.parent) == []


def test_failed_final_check_on_last_attempt_leaves_the_replaced_target(tmp_path, monkeypatch):
    src = tmp_path / "a.bin"
    src.write_bytes(b"fresh")
    dst = tmp_path / "out" / "a.bin"
    dst.parent.mkdir()
    dst.write_bytes(b"old")
    real = vs.file_sha256
    monkeypatch.setattr(vs, "file_sha256", lambda p, **kw: "0" * 64 if Path(p) == dst else real(p, **kw))
    with pytest.raises(vs.BackupStorageError) as err:
        vs.atomic_copy_verified(src, dst, attempts=2)
    assert str(err.value).endswith(DETAILS + "فشل التحقق من ملف النسخة الاحتياطية بعد الحفظ")
    assert dst.read_bytes() == b"fresh" and partials(dst.parent) == []


@pytest.mark.parametrize("size", [0, 3 * 1048576 + 7])
def test_copy_onto_itself_and_empty_files(tmp_path, size):
    data = os.urandom(size)
    src = tmp_path / "x.bin"
    src.write_bytes(data)
    assert vs.atomic_copy_verified(src, src) == src
    assert src.read_bytes() == data and os.listdir(tmp_path) == ["x.bin"]


def test_text_write(tmp_path, calls):
    target = tmp_path / "a" / "b" / "export.json"
    text = json.dumps({"اسم": "مريض"}, ensure_ascii=False)
    assert vs.atomic_write_text(target, text) == target
    assert target.read_text(encoding="utf-8") == text
    assert vs.atomic_write_text(str(target), "شكرا", encoding="cp1256") == target
    assert target.read_bytes() == "شكرا".encode("cp1256")
    assert vs.atomic_write_text(target, "") == target and target.read_bytes() == b""
    assert vs.file_sha256(target) == hashlib.sha256(b"").hexdigest()
    assert os.listdir(target.parent) == ["export.json"] and calls == []


@pytest.mark.parametrize("encoding, error", [("no-such-codec", LookupError), ("ascii", UnicodeEncodeError)])
def test_text_encoding_errors_write_nothing(tmp_path, encoding, error):
    with pytest.raises(error):
        vs.atomic_write_text(tmp_path / "t.txt", "نص", encoding=encoding)
    assert os.listdir(tmp_path) == []


def test_text_write_failure_names_the_file(tmp_path, calls):
    target = tmp_path / "busy.txt"
    target.mkdir()  # a rename over a folder fails every time
    with pytest.raises(vs.BackupStorageError) as err:
        vs.atomic_write_text(target, "x", attempts=3)
    assert str(err.value).startswith(FINAL_TEXT + str(target) + DETAILS + "[Errno 21] Is a directory")
    assert isinstance(err.value.__cause__, IsADirectoryError)
    assert calls == [("_clear_readonly", target), ("_repair_windows_acl", tmp_path)] * 2
    assert partials(tmp_path) == []


def test_running_out_of_space_leaves_no_partial(tmp_path):
    src = tmp_path / "big.bin"
    src.write_bytes(os.urandom(3 * 1048576))
    out = tmp_path / "out"
    out.mkdir()
    (out / "big.bin").write_bytes(b"previous backup")
    script = f"""
        import json
        from app.services import vaultshelf as vs
        res = {{}}
        for name, call in [
            ("copy", lambda: vs.atomic_copy_verified({str(src)!r}, {str(out / 'big.bin')!r})),
            ("text", lambda: vs.atomic_write_text({str(out / 't.txt')!r}, "x" * 3000000)),
        ]:
            try:
                call()
                res[name] = None
            except vs.BackupStorageError as e:
                res[name] = [str(e), type(e.__cause__).__name__, e.__cause__.errno]
        print(json.dumps(res))
    """
    res = json.loads(run_child(script, fsize_limit=1048576).stdout)
    efbig = f"[Errno {errno.EFBIG}] {os.strerror(errno.EFBIG)}"
    assert res["copy"] == [FINAL_COPY + str(out) + DETAILS + efbig, "OSError", errno.EFBIG]
    assert res["text"] == [FINAL_TEXT + str(out / "t.txt") + DETAILS + efbig, "OSError", errno.EFBIG]
    assert sorted(os.listdir(out)) == ["big.bin"] and (out / "big.bin").read_bytes() == b"previous backup"


def test_copy_and_digest_release_the_interpreter_lock(tmp_path):
    # Both calls block reading a pipe that only this thread fills: they can
    # finish only if they let this thread run meanwhile.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    payload = os.urandom(2 * 1048576 + 5)
    out = {}
    for name, call in [
        ("digest", lambda: vs.file_sha256(fifo)),
        ("copy", lambda: vs._stream_copy(fifo, tmp_path / "copy.bin")),
    ]:
        worker = threading.Thread(target=lambda n=name, c=call: out.__setitem__(n, c()))
        worker.start()
        with open(fifo, "wb") as fh:
            fh.write(payload)
        worker.join(60)
        assert not worker.is_alive()
    assert out["digest"] == hashlib.sha256(payload).hexdigest()
    assert (tmp_path / "copy.bin").read_bytes() == payload


def _touch(path: Path, age: float):
    if not path.exists():
        path.write_bytes(b"p")
    t = time.time() - age
    os.utime(path, (t, t))


def test_purge_only_old_partial_files(tmp_path):
    old = 7 * 3600
    for name in (".a.zip.0123.part", ".part", "a.zip.part", ".b.PART", ".c.Part"):
        _touch(tmp_path / name, old)
    _touch(tmp_path / ".fresh.part", 60)
    (tmp_path / ".dir.part").mkdir()
    (tmp_path / "sub").mkdir()
    _touch(tmp_path / "sub" / ".x.part", old)
    assert vs.purge_orphaned_partials(str(tmp_path)) == 2
    assert sorted(os.listdir(tmp_path)) == [".b.PART", ".c.Part", ".dir.part", ".fresh.part", "a.zip.part", "sub"]
    assert os.listdir(tmp_path / "sub") == [".x.part"]


@pytest.mark.parametrize("min_age, ages, expected_left", [
    (0, [1, 0.001], []),
    (0, [-120], [0]),                # modified in the future
    (100.9, [100.5, 99], [1]),       # the fraction is dropped: cut-off at 100 s
    (None, [0.5], []),
    (-50, [1], []),
])
def test_purge_cut_off(tmp_path, min_age, ages, expected_left):
    for i, age in enumerate(ages):
        _touch(tmp_path / f".f{i}.part", age)
    count = vs.purge_orphaned_partials(tmp_path, min_age_seconds=min_age)
    left = sorted(int(n[2:-5]) for n in os.listdir(tmp_path))
    assert left == expected_left and count == len(ages) - len(left)


def test_purge_of_what_is_no_folder(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    _touch(tmp_path / ".x.part", 10 ** 6)
    assert vs.purge_orphaned_partials(tmp_path / "missing") == 0
    assert vs.purge_orphaned_partials(tmp_path / ".x.part") == 0
    assert vs.purge_orphaned_partials("~") == 1
