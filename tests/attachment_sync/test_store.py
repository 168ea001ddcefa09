"""The content-addressed store: paths kept inside their roots, hashing, the
verified atomic copy and the previews, on real files."""

from __future__ import annotations

import hashlib
import os
import subprocess
import sys
import textwrap

import pytest

from .conftest import image_bytes, leftovers, sha


def test_file_sha256_reads_in_pieces(film, tmp_path):
    data = os.urandom(3 * 1048576 + 17)
    path = tmp_path / "f.bin"
    path.write_bytes(data)
    for block in (1048576, 4096, 7, None, -1):
        assert film.fr.file_sha256(path, block_size=block) == sha(data)
    assert film.fr.file_sha256(path, block_size=0) == sha(b"")
    with pytest.raises(TypeError):
        film.fr.file_sha256(path, block_size=1.5)
    with pytest.raises(IsADirectoryError):
        film.fr.file_sha256(tmp_path)


def test_same_bytes_twice_give_one_object(film, tmp_path):
    data = b"x-ray bytes" * 1000
    digest = sha(data)
    target = film.fr.object_path_for_sha256(digest)
    assert target == film.objects / digest[:2] / digest[2:4] / digest
    first, second = tmp_path / "a", tmp_path / "b"
    first.write_bytes(data)
    second.write_bytes(data)
    film.fr._atomic_copy_to_object(first, target, digest)
    stamp = target.stat()
    film.fr._atomic_copy_to_object(second, target, digest)
    assert target.read_bytes() == data
    assert (target.stat().st_ino, target.stat().st_mtime_ns) == (stamp.st_ino, stamp.st_mtime_ns)
    assert [p for p in film.objects.rglob("*") if p.is_file()] == [target]


def test_object_holding_other_bytes_is_a_collision(film, tmp_path):
    data = b"expected"
    target = film.fr.object_path_for_sha256(sha(data))
    target.parent.mkdir(parents=True)
    target.write_bytes(b"")  # cut short, e.g. by a power loss before this store synced its writes
    source = tmp_path / "s"
    source.write_bytes(data)
    with pytest.raises(ValueError, match="^attachment_content_address_collision$"):
        film.fr._atomic_copy_to_object(source, target, sha(data))
    assert target.read_bytes() == b""


def test_changed_source_leaves_no_object_and_no_temporary(film, tmp_path):
    source = tmp_path / "s"
    source.write_bytes(b"original")
    digest = sha(b"original")
    target = film.fr.object_path_for_sha256(digest)
    source.write_bytes(b"edited after hashing")
    with pytest.raises(ValueError, match="^attachment_source_hash_changed$"):
        film.fr._atomic_copy_to_object(source, target, digest)
    assert not target.exists()
    assert leftovers(film.store) == []


def test_missing_source_leaves_no_temporary(film, tmp_path):
    target = film.fr.object_path_for_sha256(sha(b"gone"))
    with pytest.raises(FileNotFoundError):
        film.fr._atomic_copy_to_object(tmp_path / "missing", target, sha(b"gone"))
    assert leftovers(film.store) == [] and not target.exists()


def test_copy_into_a_full_file_system_leaves_nothing_partial(film, tmp_path):
    # A file-size limit makes writes past 64 KiB fail as a full disk does.
    source = tmp_path / "big.bin"
    source.write_bytes(os.urandom(1 << 20))
    script = textwrap.dedent(f"""
        import resource, signal, sys
        sys.path[:0] = {sys.path!r}
        import app.services.filmrelay as fr
        fr.STORAGE_ROOT_PATH = {str(film.root)!r}
        fr.V17_OBJECT_ROOT = fr.Path({str(film.objects)!r})
        digest = fr.file_sha256({str(source)!r})
        target = fr.object_path_for_sha256(digest)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        try:
            fr._atomic_copy_to_object({str(source)!r}, target, digest)
        except OSError as exc:
            print(type(exc).__name__, exc.errno)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[0] == "OSError" and int(done.stdout.split()[1]) == 27  # EFBIG
    assert [p for p in film.store.rglob("*") if p.is_file()] == []


@pytest.mark.parametrize("kind", ["object", "preview"])
def test_a_temporary_file_swapped_for_a_link_is_not_written_through(film, tmp_path, monkeypatch, kind):
    import tempfile
    from types import SimpleNamespace

    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"not yours")

    def swapped(**kw):  # mkstemp, then the file is replaced by a link before it is reopened
        fd, name = tempfile.mkstemp(**kw)
        os.close(fd)
        os.unlink(name)
        os.symlink(victim, name)
        return os.open(os.devnull, os.O_RDONLY), name

    monkeypatch.setattr(film.fr, "tempfile", SimpleNamespace(mkstemp=swapped))
    data = image_bytes() if kind == "preview" else b"x-ray bytes"
    source = tmp_path / "source"
    source.write_bytes(data)
    if kind == "object":
        with pytest.raises(OSError) as caught:
            film.fr._atomic_copy_to_object(source, film.fr.object_path_for_sha256(sha(data)), sha(data))
        assert caught.value.errno == 40  # ELOOP
    else:
        film.configure()
        assert film.fr._create_preview(source, sha(data), "image/png") == ""
    assert victim.read_bytes() == b"not yours"
    assert [p for p in film.store.rglob("*") if p.is_file() or p.is_symlink()] == []


def test_new_fan_out_folders_are_made_below_existing_ones(film, tmp_path):
    data = b"first object"
    target = film.fr.object_path_for_sha256(sha(data))
    source = tmp_path / "s"
    source.write_bytes(data)
    film.fr._atomic_copy_to_object(source, target, sha(data))
    assert target.read_bytes() == data and target.parent.parent.parent == film.objects
    blocker = film.fr.object_path_for_sha256(sha(b"other")).parent.parent
    blocker.parent.mkdir(parents=True, exist_ok=True)
    blocker.write_bytes(b"a file where a folder belongs")
    source.write_bytes(b"other")
    with pytest.raises(NotADirectoryError):
        film.fr._atomic_copy_to_object(source, film.fr.object_path_for_sha256(sha(b"other")), sha(b"other"))


@pytest.mark.parametrize("key", ["../outside", "objects/../../outside", "objects2/ab/cd", "/etc/passwd",
                                 "objects/../previews/x", ""])
def test_storage_keys_leaving_the_objects_folder_are_refused(film, key):
    film.contract.script("content_addressed_storage_key", key)
    with pytest.raises(ValueError, match="^attachment_storage_path_escape$"):
        film.fr.object_path_for_sha256("a" * 64)


def test_preview_path_leaving_its_folder_is_refused(film):
    film.contract.script("normalize_sha256", "../../escape")
    with pytest.raises(ValueError, match="^attachment_preview_path_escape$"):
        film.fr.preview_path_for_sha256("anything")
    film.contract.reset()
    digest = "ab" + "c" * 62
    assert film.fr.preview_path_for_sha256(digest.upper()) == film.previews / "ab" / f"{digest}.png"


def test_safe_path_under_compares_components_and_follows_links(film, tmp_path):
    root = tmp_path / "objects"
    (root / "in").mkdir(parents=True)
    (tmp_path / "objects2").mkdir()
    (root / "link").symlink_to(tmp_path / "objects2")
    under = film.fr._safe_path_under
    assert under(root, root) and under(root / "in" / "x", root) and under(str(root / "in"), str(root))
    assert not under(tmp_path / "objects2" / "x", root)
    assert not under(root / "link" / "x", root)
    assert not under(root / ".." / "objects2", root)
    assert not under(None, root) and not under(root, 5) and not under("a\0b", root)


# ---------------------------------------------------------------- previews


def _preview(film, tmp_path, data, content_type="image/jpeg"):
    from PIL import Image

    source = tmp_path / "src.img"
    source.write_bytes(data)
    key = film.fr._create_preview(source, sha(data), content_type)
    if not key:
        return key, None
    with Image.open(film.root / key) as img:
        img.load()
        return key, img


@pytest.mark.parametrize(
    "size, mode, fmt, orientation, expected_size, expected_mode",
    [
        ((4000, 3000), "RGB", "JPEG", None, (720, 540), "RGB"),
        ((100, 50), "RGB", "PNG", None, (100, 50), "RGB"),
        ((300, 200), "L", "JPEG", None, (300, 200), "RGB"),
        ((300, 200), "RGBA", "PNG", None, (300, 200), "RGBA"),
        ((300, 200), "P", "PNG", None, (300, 200), "RGB"),
        ((300, 200), "CMYK", "JPEG", None, (300, 200), "RGB"),
        ((1600, 800), "RGB", "JPEG", 6, (360, 720), "RGB"),
    ],
)
def test_previews_fit_720_upright_in_rgb_or_rgba(film, tmp_path, size, mode, fmt, orientation, expected_size,
                                                  expected_mode):
    film.configure()
    data = image_bytes(size, mode, fmt, orientation)
    key, img = _preview(film, tmp_path, data, "IMAGE/JPEG")
    digest = sha(data)
    assert key == f"enterprise_attachments/previews/{digest[:2]}/{digest}.png"
    assert (img.format, img.size, img.mode) == ("PNG", expected_size, expected_mode)
    assert leftovers(film.store) == []


def test_existing_preview_is_reused_without_opening_the_source(film, tmp_path):
    film.configure()
    data = image_bytes()
    key, _ = _preview(film, tmp_path, data)
    (tmp_path / "src.img").unlink()
    assert film.fr._create_preview(tmp_path / "src.img", sha(data), "image/png") == key


@pytest.mark.parametrize("flag, content_type, data", [
    (True, "application/pdf", None),
    (True, None, None),
    (False, "image/jpeg", None),
    (True, "image/jpeg", b"\xff\xd8\xff\xe0 not really a jpeg"),
])
def test_no_preview_gives_an_empty_key_and_leaves_nothing(film, tmp_path, flag, content_type, data):
    film.configure(thumbnail_first_enabled=flag)
    data = data or image_bytes()
    if not flag:  # switched off: even an existing preview is not offered
        film.configure()
        assert _preview(film, tmp_path, data)[0]
        film.configure(thumbnail_first_enabled=False)
    key, _ = _preview(film, tmp_path, data, content_type)
    assert key == ""
    assert leftovers(film.store) == []
