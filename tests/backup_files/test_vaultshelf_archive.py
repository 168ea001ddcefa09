import hashlib
import inspect
import os
import zipfile

import pytest

from app.services import vaultshelf as vs

MISSING = "ملف النسخة الاحتياطية غير موجود: "
EMPTY = "ملف النسخة الاحتياطية فارغ: "
DAMAGED = "ملف النسخة الاحتياطية تالف عند: "
NO_MANIFEST = "ملف النسخة الاحتياطية لا يحتوي manifest.json"
UNREADABLE = "تعذر التحقق من سلامة ملف النسخة الاحتياطية: "
UNREADABLE_ZIP = "تعذر التحقق من ملف ZIP: "


def corrupt_member(path, marker: bytes):
    raw = bytearray(path.read_bytes())
    raw[raw.index(marker) + 5] ^= 0xFF
    path.write_bytes(bytes(raw))


@pytest.fixture
def cases(tmp_path, archive):
    """name -> path of one kind of backup file."""
    made = {}
    made["sound"] = archive("sound.zip")
    made["sound_upper"] = archive("SOUND.ZIP")
    made["missing"] = tmp_path / "missing.zip"
    (tmp_path / "folder.zip").mkdir()
    made["folder"] = tmp_path / "folder.zip"
    made["empty"] = tmp_path / "empty.zip"
    made["empty"].write_bytes(b"")
    made["text"] = tmp_path / "text.zip"
    made["text"].write_text("not an archive")
    made["json"] = tmp_path / "export.json"
    made["json"].write_text("garbage that is never read")
    made["nested_manifest"] = archive("nested.zip", {"data/manifest.json": b"{}"})
    made["bad_crc_no_manifest"] = archive("crc.zip", {"a.txt": b"ok", "b.bin": b"B" * 300}, stored=True)
    corrupt_member(made["bad_crc_no_manifest"], b"BBBB")
    made["bad_deflate"] = archive("deflate.zip", {"manifest.json": b"{}", "c.bin": b"C" * 5000 + os.urandom(5000)})
    with zipfile.ZipFile(made["bad_deflate"]) as zf:
        info = zf.getinfo("c.bin")
    raw = bytearray(made["bad_deflate"].read_bytes())
    start = info.header_offset + 30 + len(info.filename)
    raw[start : start + 40] = b"\xff" * 40
    made["bad_deflate"].write_bytes(bytes(raw))
    made["cut"] = archive("cut.zip")
    made["cut"].write_bytes(made["cut"].read_bytes()[:-30])
    made["part"] = archive("x.zip.part")
    return made


@pytest.mark.parametrize("case, message", [
    ("sound", None),
    ("sound_upper", None),
    ("json", None),
    ("part", None),
    ("missing", MISSING),
    ("folder", MISSING),
    ("empty", EMPTY),
    ("text", UNREADABLE + "File is not a zip file"),
    ("nested_manifest", NO_MANIFEST),
    ("bad_crc_no_manifest", DAMAGED + "b.bin"),
    ("bad_deflate", DAMAGED + "c.bin"),
    ("cut", UNREADABLE),
])
def test_validate_backup_archive(cases, case, message):
    path = cases[case]
    before = path.read_bytes() if path.is_file() else None
    if message is None:
        assert vs.validate_backup_archive(path) is None
        return
    with pytest.raises(vs.BackupStorageError) as err:
        vs.validate_backup_archive(str(path))
    text = str(err.value)
    if message in (MISSING, EMPTY):
        assert text == message + str(path)
    elif message == UNREADABLE:
        assert text.startswith(UNREADABLE) and len(text) > len(UNREADABLE)
    else:
        assert text == message
    wrapped = message.startswith(UNREADABLE)
    assert (err.value.__cause__ is not None) == wrapped
    if wrapped:
        assert text == UNREADABLE + str(err.value.__cause__)
    if before is not None:
        assert path.read_bytes() == before


@pytest.mark.parametrize("case, message", [
    ("part", None),
    ("sound", None),
    ("missing", UNREADABLE_ZIP),
    ("empty", UNREADABLE_ZIP),
    ("json", UNREADABLE_ZIP),
    ("nested_manifest", NO_MANIFEST),
    ("bad_crc_no_manifest", DAMAGED + "b.bin"),
])
def test_validate_as_zip_ignores_name_and_size(cases, case, message):
    if message is None:
        assert vs.validate_backup_archive_as_zip(cases[case]) is None
        return
    with pytest.raises(vs.BackupStorageError) as err:
        vs.validate_backup_archive_as_zip(cases[case])
    if message == UNREADABLE_ZIP:
        assert str(err.value) == UNREADABLE_ZIP + str(err.value.__cause__)
        assert isinstance(err.value.__cause__, (OSError, zipfile.BadZipFile))
    else:
        assert str(err.value) == message


@pytest.mark.parametrize("case", ["bad_crc_no_manifest", "bad_deflate", "nested_manifest", "cut", "text", "sound"])
@pytest.mark.parametrize("check", [vs.validate_backup_archive, vs.validate_backup_archive_as_zip])
def test_archive_and_members_are_closed_on_every_path(cases, monkeypatch, case, check):
    """Every archive and member the check opened is closed when it returns or
    raises; the recorder keeps them alive, so a missing close() stays visible
    instead of being done by the interpreter when the last reference goes."""
    opened = []

    class Recorded(zipfile.ZipFile):
        def __init__(self, *args, **kw):
            opened.append(self)  # before the constructor, which may fail
            super().__init__(*args, **kw)

        def open(self, *args, **kw):
            member = super().open(*args, **kw)
            opened.append(member)
            return member

    monkeypatch.setattr(zipfile, "ZipFile", Recorded)
    try:
        check(cases[case])
    except vs.BackupStorageError:
        pass
    assert opened, "the check opened no archive"
    for handle in opened:
        if isinstance(handle, zipfile.ZipFile):
            assert getattr(handle, "fp", None) is None, f"{case}: archive left open"
        else:
            assert handle.closed, f"{case}: member left open"


@pytest.mark.parametrize("size, chunk", [
    (0, 1048576), (1048576 * 2, 1048576), (1048576 * 2, 4096), (12345, 7), (12345, 1 << 40), (12345, -1), (5 * 1048576 + 3, 1048576),
])
def test_file_sha256(tmp_path, size, chunk):
    data = os.urandom(size)
    path = tmp_path / "f.bin"
    path.write_bytes(data)
    assert vs.file_sha256(path, chunk_size=chunk) == hashlib.sha256(data).hexdigest()
    assert vs.file_sha256(str(path)) == hashlib.sha256(data).hexdigest()


def test_file_sha256_errors(tmp_path):
    assert str(inspect.signature(vs.file_sha256)) == "(path, *, chunk_size=1048576)"
    with pytest.raises(FileNotFoundError) as err:
        vs.file_sha256(tmp_path / "nope")
    assert err.value.filename == str(tmp_path / "nope")
    with pytest.raises(IsADirectoryError):
        vs.file_sha256(tmp_path)
    with pytest.raises(TypeError):
        vs.file_sha256(tmp_path / "x", 10)
