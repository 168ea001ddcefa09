import hashlib
import json
import os
import stat
from pathlib import Path

import pytest

from app.services import liftguard as lg
from .conftest import make_tree, mode_of, run_child

E = lg.SafetySnapshotError


def refusal(fn, *args, **kw):
    with pytest.raises(E) as info:
        fn(*args, **kw)
    return str(info.value), info.value.__cause__


@pytest.mark.parametrize("size", [0, 1, 1048575, 1048576, 1048577, 3 * 1048576 + 17])
def test_sha256_matches_hashlib_across_chunk_edges(tmp_path, size):
    f = tmp_path / "f"
    data = os.urandom(size)
    f.write_bytes(data)
    assert lg._sha256(f) == lg._sha256(str(f)) == hashlib.sha256(data).hexdigest()


def test_resolved(tmp_path, monkeypatch):
    real = tmp_path / "real"
    real.mkdir()
    (real / "f").write_text("x")
    (tmp_path / "linkdir").symlink_to(real, target_is_directory=True)
    (tmp_path / "lastlink").symlink_to(real / "f")
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    monkeypatch.setenv("HOME", str(tmp_path))

    assert lg._resolved(tmp_path / "linkdir" / "f") == real / "f"
    assert lg._resolved("~/real/../real/f") == real / "f"
    assert lg._resolved(tmp_path / "real" / "new" / "x", must_exist=False) == real / "new" / "x"

    message, cause = refusal(lg._resolved, "~/missing")
    assert message == f"missing_path:{tmp_path / 'missing'}" and isinstance(cause, FileNotFoundError)
    message, cause = refusal(lg._resolved, tmp_path / "lastlink")
    assert message == f"symlink_not_allowed:{tmp_path / 'lastlink'}" and cause is None
    message, cause = refusal(lg._resolved, tmp_path / "loop" / "x")
    assert message == f"invalid_path:{tmp_path / 'loop' / 'x'}" and cause is not None
    with pytest.raises(TypeError):
        lg._resolved(12)


@pytest.mark.parametrize("path, root, expected", [
    ("/data", "/data", True),
    ("/data/x/y", "/data", True),
    ("/data2/x", "/data", False),
    ("/data", "/data/x", False),
    ("data/x", "/data", False),
])
def test_is_within_is_lexical_by_whole_components(path, root, expected):
    assert lg._is_within(Path(path), Path(root)) is expected


def test_reject_link(tmp_path):
    (tmp_path / "f").write_text("x")
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    lg._reject_link(tmp_path / "f")
    lg._reject_link(tmp_path / "missing" / "deeper")
    for name in ("dangling",):
        assert refusal(lg._reject_link, tmp_path / name) == (f"symlink_not_allowed:{tmp_path / name}", None)


def test_windows_reparse_points_count_as_links(tmp_path, monkeypatch):
    """A junction is no symbolic link to lstat, but carries the reparse-point attribute."""
    junction = tmp_path / "junction"
    junction.mkdir()
    real_lstat = os.lstat

    class WithAttributes:
        def __init__(self, st):
            self._st = st
            self.st_file_attributes = stat.FILE_ATTRIBUTE_REPARSE_POINT | stat.FILE_ATTRIBUTE_DIRECTORY

        def __getattr__(self, name):
            return getattr(self._st, name)

    monkeypatch.setattr(os, "lstat", lambda p, *a, **kw: WithAttributes(real_lstat(p)) if Path(p) == junction
                        else real_lstat(p, *a, **kw))
    assert refusal(lg._reject_link, junction)[0] == f"symlink_not_allowed:{junction}"
    assert refusal(lg._resolved, junction)[0] == f"symlink_not_allowed:{junction}"
    lg._reject_link(tmp_path)


def test_secure_dir_and_file(tmp_path):
    deep = tmp_path / "a" / "b" / "c"
    lg._secure_dir(deep)
    assert mode_of(deep) == 0o700 and deep.is_dir()
    deep.chmod(0o755)
    lg._secure_dir(deep)
    assert mode_of(deep) == 0o700
    (tmp_path / "file").write_text("x")
    with pytest.raises(FileExistsError):
        lg._secure_dir(tmp_path / "file")
    (tmp_path / "file").chmod(0o644)
    lg._secure_file(tmp_path / "file")
    assert mode_of(tmp_path / "file") == 0o600
    lg._secure_file(tmp_path / "missing")  # an OSError of the mode change is ignored


def test_copy_file_verified(tmp_path):
    src = tmp_path / "src.bin"
    data = os.urandom(2 * 1048576 + 5)
    src.write_bytes(data)
    os.utime(src, (1_600_000_000, 1_600_000_123.5))
    src.chmod(0o640)
    target = tmp_path / "out" / "deeper" / "copy.bin"
    target.parent.mkdir(parents=True)
    target.write_bytes(b"old content")
    assert lg._copy_file_verified(src, target) == (hashlib.sha256(data).hexdigest(), len(data))
    assert target.read_bytes() == data and mode_of(target) == 0o600
    assert target.stat().st_mtime == src.stat().st_mtime

    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    assert lg._copy_file_verified(str(empty), str(tmp_path / "new" / "e")) == (hashlib.sha256(b"").hexdigest(), 0)


@pytest.mark.parametrize("kind, code", [("missing", "not_a_file:"), ("folder", "not_a_file:"),
                                        ("link", "symlink_not_allowed:"), ("dangling", "symlink_not_allowed:")])
def test_copy_file_refusals(tmp_path, kind, code):
    (tmp_path / "real").write_text("x")
    src = tmp_path / kind
    if kind == "folder":
        src.mkdir()
    elif kind == "link":
        src.symlink_to(tmp_path / "real")
    elif kind == "dangling":
        src.symlink_to(tmp_path / "nowhere")
    assert refusal(lg._copy_file_verified, src, tmp_path / "t")[0] == f"{code}{src}"
    assert not (tmp_path / "t").exists()


def test_copy_integrity_failure_names_the_source_and_leaves_the_copy(tmp_path, monkeypatch):
    src = tmp_path / "src"
    src.write_bytes(b"payload")
    real = lg._sha256
    monkeypatch.setattr(lg, "_sha256", lambda p: "0" * 64 if Path(p).name == "t" else real(p))
    assert refusal(lg._copy_file_verified, src, tmp_path / "t") == (f"copy_integrity_failed:{src}", None)
    assert (tmp_path / "t").read_bytes() == b"payload"


def listing(root: Path) -> dict:
    return {p.relative_to(root).as_posix(): (p.read_bytes() if p.is_file() else None)
            for p in sorted(root.rglob("*"))}


def test_copy_tree_reproduces_everything_owner_only(tree, tmp_path):
    src = tree()
    target = tmp_path / "snap" / "program"
    lg._copy_tree_verified(src, target)
    assert listing(target) == listing(src)
    assert "empty" in listing(target) and ".hidden" in listing(target)
    for p in [target, *target.rglob("*")]:
        assert mode_of(p) == (0o700 if p.is_dir() else 0o600), p


def test_copy_tree_copies_files_in_code_point_order(tmp_path, monkeypatch):
    src = tmp_path / "src"
    src.mkdir()
    for name in ("b", "B", "a", "_x", "Ä"):
        (src / name).write_text(name)
    seen = []
    real = lg._copy_file_verified
    monkeypatch.setattr(lg, "_copy_file_verified", lambda s, t: (seen.append(Path(s).name), real(s, t))[1])
    lg._copy_tree_verified(src, tmp_path / "out")
    assert seen == ["B", "_x", "a", "b", "Ä"]


def test_copy_tree_target_and_source_checks(tree, tmp_path):
    src = tree()
    (tmp_path / "taken").mkdir()
    assert refusal(lg._copy_tree_verified, src, tmp_path / "taken")[0] == f"target_exists:{tmp_path / 'taken'}"
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    assert refusal(lg._copy_tree_verified, src, tmp_path / "dangling")[0] == f"target_exists:{tmp_path / 'dangling'}"
    assert refusal(lg._copy_tree_verified, src / "app.exe", tmp_path / "t")[0] == f"not_a_directory:{src / 'app.exe'}"
    (tmp_path / "srclink").symlink_to(src, target_is_directory=True)
    assert refusal(lg._copy_tree_verified, tmp_path / "srclink", tmp_path / "t")[0] == \
        f"symlink_not_allowed:{tmp_path / 'srclink'}"
    empty = tmp_path / "empty-src"
    empty.mkdir()
    lg._copy_tree_verified(empty, tmp_path / "t")
    assert list((tmp_path / "t").iterdir()) == []


@pytest.mark.parametrize("hazard, entry, code", [
    ("file_link", "bin/linked.txt", "symlink_not_allowed:"),
    ("dangling", "bin/dangling", "symlink_not_allowed:"),
    ("dir_link", "bin/linked", "symlink_not_allowed:"),
    ("fifo", "bin/pipe", "unsupported_program_entry:"),
    ("socket", "bin/sock", "unsupported_program_entry:"),
])
def test_copy_tree_refuses_links_and_special_files(tmp_path, hazard, entry, code):
    src = make_tree(tmp_path / "program", hazard=hazard)
    target = tmp_path / "out"
    assert refusal(lg._copy_tree_verified, src, target)[0] == f"{code}{src / entry}"
    # what was copied before the refusal stays; nothing outside the tree was read
    assert (target / "app.exe").read_bytes() == (src / "app.exe").read_bytes()
    assert not any(p.name == "secret.txt" for p in target.rglob("*"))
    if hazard == "dir_link":
        # the subfolder link is refused before anything of its folder is copied
        assert not (target / "bin").exists()


def test_unprivileged_account(shared_dir):
    """Listing and status failures as an account that the folders shut out;
    refused mode changes are ignored."""
    src = shared_dir / "src"
    (src / "locked").mkdir(parents=True)
    (src / "locked" / "inside.txt").write_text("x")
    (src / "ok.txt").write_text("ok")
    (src / "locked").chmod(0o700)
    src.chmod(0o755)
    root_file = shared_dir / "root-owned.txt"
    root_file.write_text("r")
    root_file.chmod(0o644)
    root_dir = shared_dir / "root-dir"
    root_dir.mkdir()
    root_dir.chmod(0o755)
    script = f"""
        import json
        from pathlib import Path
        from app.services import liftguard as lg
        shared = Path({str(shared_dir)!r})
        out = {{}}
        def attempt(name, fn, *args):
            try:
                fn(*args)
                out[name] = None
            except lg.SafetySnapshotError as e:
                out[name] = [str(e), type(e.__cause__).__name__]
        attempt("tree", lg._copy_tree_verified, shared / "src", shared / "dst")
        attempt("reject", lg._reject_link, shared / "src" / "locked" / "inside.txt")
        attempt("resolve", lg._resolved, shared / "src" / "locked" / "inside.txt")
        attempt("secure_file", lg._secure_file, shared / "root-owned.txt")
        attempt("secure_dir", lg._secure_dir, shared / "root-dir")
        print(json.dumps(out))
    """
    res = json.loads(run_child(script, as_nobody=True).stdout)
    if os.getuid() != 0:
        pytest.skip("needs a child that drops from root to nobody")
    locked = src / "locked"
    assert res["tree"] == [f"path_stat_failed:{locked}", "PermissionError"]
    assert res["reject"] == [f"path_stat_failed:{locked / 'inside.txt'}", "PermissionError"]
    assert res["resolve"] == [f"invalid_path:{locked / 'inside.txt'}", "PermissionError"]
    assert res["secure_file"] is None and mode_of(root_file) == 0o644
    assert res["secure_dir"] is None and mode_of(root_dir) == 0o755
    assert (shared_dir / "dst" / "ok.txt").read_text() == "ok"
