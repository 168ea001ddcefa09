import json
import os
import re
from pathlib import Path

import pytest

from app.services import swapwright as sw
from .conftest import run_child
from swap_install import sha, write_files

E = sw.InPlaceReplacementError


def manifest(files: dict, obsolete=()):
    return sw.ReplacementManifest(edition="PRO", target_version="1.3.0",
                                  files=tuple(sw.ManagedFileRecord(rel, len(d), sha(d)) for rel, d in files.items()),
                                  obsolete_files=tuple(obsolete))


def refusal(fn, *args, **kw):
    with pytest.raises(E) as info:
        fn(*args, **kw)
    return str(info.value)


def leftovers(*roots):
    return [p for root in roots for p in root.rglob("*") if p.name.endswith(".upgrade.tmp")]


@pytest.fixture
def trees(tmp_path):
    staged, live, outside = tmp_path / "staged", tmp_path / "live", tmp_path / "outside"
    for folder in (staged, live, outside):
        folder.mkdir()
    return staged, live, outside


@pytest.fixture
def hashed(monkeypatch):
    """Paths hashed through the module's _sha256, in order."""
    seen = []
    real = sw._sha256

    def spy(path):
        seen.append(Path(path))
        return real(path)

    monkeypatch.setattr(sw, "_sha256", spy)
    return seen


FILES = {"app.exe": b"new exe", "bin/core.dll": b"core!"}


@pytest.mark.parametrize("hazard, code", [
    ("file_link", "staged_symlink_not_allowed:bin/core.dll"),
    ("dir_link_out", "staged_file_invalid:bin/core.dll"),
    ("folder", "staged_file_invalid:bin/core.dll"),
    ("missing", "staged_file_missing:bin/core.dll"),
    ("short", "staged_file_integrity_failed:bin/core.dll"),
    ("changed", "staged_file_integrity_failed:bin/core.dll"),
])
def test_staged_file_refusals(trees, hashed, hazard, code):
    staged, _, outside = trees
    write_files(staged, {"app.exe": FILES["app.exe"]})
    core = staged / "bin" / "core.dll"
    core.parent.mkdir()
    if hazard == "file_link":
        write_files(staged, {"real/core.dll": FILES["bin/core.dll"]})
        core.symlink_to(staged / "real" / "core.dll")
    elif hazard == "dir_link_out":
        core.parent.rmdir()
        write_files(outside, {"core.dll": FILES["bin/core.dll"]})
        (staged / "bin").symlink_to(outside, target_is_directory=True)
    elif hazard == "folder":
        core.mkdir()
    elif hazard == "short":
        core.write_bytes(FILES["bin/core.dll"][:-1])
    elif hazard == "changed":
        core.write_bytes(b"core?")
    with pytest.raises(E) as info:
        sw._validate_staged_files(manifest(FILES), staged)
    assert str(info.value) == code
    if hazard == "missing":
        assert isinstance(info.value.__cause__, FileNotFoundError)
    # only the first entry and a same-size file are ever hashed
    assert [p.name for p in hashed] == ["app.exe"] + (["core.dll"] if hazard == "changed" else [])


def test_staged_tree_passes(trees, hashed):
    staged, _, _ = trees
    write_files(staged, {**FILES, "zero.dat": b""})
    assert sw._validate_staged_files(manifest({**FILES, "zero.dat": b""}), staged) is None
    assert len(hashed) == 3


def test_apply_replaces_creates_and_removes(trees, hashed):
    staged, live, _ = trees
    files = {"app.exe": b"new exe" * 1000, "bin/plugins/deep/extra.pyd": b"extra", "zero.dat": b""}
    write_files(staged, files)
    os.utime(staged / "app.exe", (1_600_000_000, 1_600_000_000))
    (staged / "app.exe").chmod(0o751)
    write_files(live, {"app.exe": b"old", "bin/old.dll": b"gone", "keep.txt": b"keep"})
    (live / "bin" / "dangling.dll").symlink_to(live / "missing")  # passed over like a missing file
    assert sw._apply_managed_files(manifest(files, ["bin/old.dll", "bin/never.dll", "bin/dangling.dll"]),
                                   staged_root=staged, program_root=live) == (3, 1)
    assert (live / "bin" / "dangling.dll").is_symlink()
    assert {p.relative_to(live).as_posix(): p.read_bytes() for p in live.rglob("*") if p.is_file()} == \
        {**files, "keep.txt": b"keep"}
    assert (live / "bin").is_dir()  # a folder emptied by a removal stays
    st = (live / "app.exe").stat()
    assert (st.st_mtime, st.st_mode & 0o777) == (1_600_000_000, 0o751)
    assert leftovers(live) == []
    # each file: the temporary copy, the source, the live file
    temps = [p for p in hashed if p.name.endswith(".upgrade.tmp")]
    assert len(hashed) == 9 and len(temps) == 3
    assert sorted((p.parent, p.name.split(".upgrade.tmp")[0].rsplit(".", 1)[0]) for p in temps) == \
        [(live, "app.exe"), (live, "zero.dat"), (live / "bin" / "plugins" / "deep", "extra.pyd")]
    assert all(re.fullmatch(r"[\w.]+\.\w+\.upgrade\.tmp", p.name) for p in temps)


@pytest.mark.parametrize("points_to", ["missing", "gone/deep/core.dll", "../../../nowhere/core.dll", "OUTSIDE",
                                       "SELF", "CHAIN", "../uploads/core.dll"])
def test_a_dangling_live_link_is_replaced_by_the_regular_file(trees, points_to):
    staged, live, outside = trees
    write_files(staged, FILES)
    (live / "bin").mkdir(parents=True)
    (live / "uploads").mkdir()
    destination = {"OUTSIDE": outside / "gone" / "core.dll", "SELF": live / "bin" / "core.dll",
                   "CHAIN": live / "bin" / "next.dll"}.get(points_to, Path(points_to))
    if points_to == "CHAIN":
        (live / "bin" / "next.dll").symlink_to(live / "bin" / "missing.dll")
    (live / "bin" / "core.dll").symlink_to(destination)
    assert sw._apply_managed_files(manifest(FILES), staged_root=staged, program_root=live) == (2, 0)
    core = live / "bin" / "core.dll"
    assert not core.is_symlink() and core.read_bytes() == FILES["bin/core.dll"]
    # where the link pointed is never written
    assert not (live / "bin" / "gone").exists() and not (outside / "gone").exists()
    assert sorted(p.name for p in outside.iterdir()) == sorted(p.name for p in outside.iterdir() if p.name != "gone")
    assert list((live / "uploads").iterdir()) == []


@pytest.mark.parametrize("folder_to, code", [("newbin", "live_symlink_not_allowed:bin/core.dll"),
                                             ("../nowhere/bin", "live_path_escape:bin/core.dll")])
def test_a_dangling_link_as_the_live_folder_is_refused(trees, folder_to, code):
    staged, live, outside = trees
    write_files(staged, FILES)
    (live / "bin").symlink_to(folder_to, target_is_directory=True)
    assert refusal(sw._apply_managed_files, manifest(FILES), staged_root=staged, program_root=live) == code
    assert (live / "bin").is_symlink() and not (live / "bin").exists()


def test_live_link_refusals(trees):
    staged, live, outside = trees
    write_files(staged, FILES)
    write_files(outside, {"victim.dll": b"victim"})
    (live / "bin").mkdir()
    (live / "bin" / "core.dll").symlink_to(outside / "victim.dll")
    assert refusal(sw._apply_managed_files, manifest(FILES), staged_root=staged, program_root=live) == \
        "live_symlink_not_allowed:bin/core.dll"
    # the first entry is replaced and verified; the link and its target untouched
    assert (live / "app.exe").read_bytes() == FILES["app.exe"]
    assert (live / "bin" / "core.dll").is_symlink() and (outside / "victim.dll").read_bytes() == b"victim"

    (live / "bin" / "core.dll").unlink()
    (live / "bin" / "core.dll").symlink_to(live / "missing")  # dangling: replaced like a missing file
    assert sw._apply_managed_files(manifest(FILES), staged_root=staged, program_root=live) == (2, 0)
    assert not (live / "bin" / "core.dll").is_symlink() and (live / "bin" / "core.dll").read_bytes() == b"core!"

    (live / "bin" / "core.dll").unlink()
    (live / "bin").rmdir()
    (live / "bin").symlink_to(outside, target_is_directory=True)
    assert refusal(sw._apply_managed_files, manifest(FILES), staged_root=staged, program_root=live) == \
        "live_path_escape:bin/core.dll"
    assert sorted(p.name for p in outside.iterdir()) == ["victim.dll"]


@pytest.mark.parametrize("kind", ["folder", "link"])
def test_obsolete_refusals(trees, kind):
    staged, live, outside = trees
    write_files(staged, FILES)
    write_files(live, {"old/a.txt": b"a", "old/b.txt": b"b"})
    write_files(outside, {"x.txt": b"x"})
    if kind == "folder":
        (live / "old" / "sub").mkdir()
    else:
        (live / "old" / "sub").symlink_to(outside / "x.txt")
    assert refusal(sw._apply_managed_files, manifest(FILES, ["old/a.txt", "old/sub", "old/b.txt"]),
                   staged_root=staged, program_root=live) == "obsolete_target_not_regular_file:old/sub"
    assert (live / "bin" / "core.dll").read_bytes() == b"core!" and not (live / "old" / "a.txt").exists()
    assert (live / "old" / "b.txt").exists() and (outside / "x.txt").exists()


def test_obsolete_through_linked_folder_escapes(trees):
    staged, live, outside = trees
    write_files(staged, FILES)
    write_files(outside, {"x.txt": b"x"})
    (live / "old").symlink_to(outside, target_is_directory=True)
    assert refusal(sw._apply_managed_files, manifest(FILES, ["old/x.txt"]), staged_root=staged,
                   program_root=live) == "obsolete_path_escape:old/x.txt"
    assert (outside / "x.txt").exists()


@pytest.mark.parametrize("protected", ["uploads", "Imaging", "backups"])
@pytest.mark.parametrize("entry", ["managed", "obsolete"])
def test_a_link_into_a_protected_folder_is_judged_where_it_leads(trees, protected, entry):
    """bin/old -> ../<clinic folder>: the entry is written as a program path,
    but leads into the clinic's files."""
    staged, live, _ = trees
    clinic_file = live / protected / "p1" / "xray.png"
    write_files(live, {f"{protected}/p1/xray.png": b"the clinic's x-ray"})
    (live / "bin").mkdir()
    (live / "bin" / "old").symlink_to(Path("..") / protected, target_is_directory=True)
    files = dict(FILES)
    obsolete = ()
    if entry == "managed":
        files["bin/old/p1/xray.png"] = b"not an x-ray"
        write_files(staged, {"bin/old/p1/xray.png": b"not an x-ray"})
    else:
        obsolete = ("bin/old/p1/xray.png",)
    write_files(staged, FILES)
    assert refusal(sw._apply_managed_files, manifest(files, obsolete), staged_root=staged, program_root=live) == \
        "protected_path:bin/old/p1/xray.png"
    assert clinic_file.read_bytes() == b"the clinic's x-ray"


def test_live_file_checked_after_the_rename(trees, monkeypatch):
    staged, live, _ = trees
    write_files(staged, FILES)
    real = sw._atomic_replace_file

    def tampering(source, target):
        real(source, target)
        Path(target).write_bytes(b"CORE!")

    monkeypatch.setattr(sw, "_atomic_replace_file", tampering)
    assert refusal(sw._apply_managed_files, manifest(FILES), staged_root=staged, program_root=live) == \
        "live_file_integrity_failed:app.exe"


def test_copy_mismatch_leaves_target_and_no_temporary(trees, monkeypatch):
    staged, live, _ = trees
    write_files(staged, {"core.dll": b"new"})
    write_files(live, {"bin/core.dll": b"old"})
    real = sw._sha256
    monkeypatch.setattr(sw, "_sha256", lambda p: "0" * 64 if str(p).endswith(".upgrade.tmp") else real(p))
    assert refusal(sw._atomic_replace_file, staged / "core.dll", live / "bin" / "core.dll") == \
        "replacement_copy_integrity_failed:core.dll"
    assert (live / "bin" / "core.dll").read_bytes() == b"old" and leftovers(live) == []


def test_full_disk_mid_copy(trees):
    """A file-size limit below the source's size: the copy fails with the
    platform's OSError, the old target stays and no temporary is left."""
    staged, live, _ = trees
    write_files(staged, {"big.bin": os.urandom(300_000)})
    write_files(live, {"big.bin": b"old"})
    out = run_child(f"""
        import json
        from app.services import swapwright as sw
        try:
            sw._atomic_replace_file({str(staged / 'big.bin')!r}, {str(live / 'big.bin')!r})
        except OSError as e:
            print(json.dumps([type(e).__name__, e.errno]))
        """, fsize_limit=100_000)
    assert json.loads(out.stdout) == ["OSError", 27]
    assert (live / "big.bin").read_bytes() == b"old" and leftovers(live) == []


def test_escape_into_a_folder_differing_only_in_case(tmp_path):
    """On Linux /site/APP is another folder than /site/app: a link into it is an escape."""
    staged, live, twin = tmp_path / "staged", tmp_path / "app", tmp_path / "APP"
    write_files(staged, FILES)
    twin.mkdir()
    live.mkdir()
    (live / "bin").symlink_to(twin, target_is_directory=True)
    assert refusal(sw._apply_managed_files, manifest(FILES), staged_root=staged, program_root=live) == \
        "live_path_escape:bin/core.dll"
    assert list(twin.iterdir()) == []
