import contextlib
import json
import logging
import os
import shutil
import stat
import threading
import zlib
from pathlib import Path

import pytest

from app.services import rewindjournal
from app.services.rewindjournal import RestoreFileTransaction

PREFIX = ".quorvel-restore-"
ROLLBACK_FAILED = "Restore rollback could not finish; original files retained in: "


def sealed(line: str) -> str:
    """A hand-written log line sealed as the module seals its own: the CRC-32
    of the record's bytes as its last member (a line that is no record is
    left as it is)."""
    if not line.endswith("}"):
        return line
    return line[:-1] + ', "crc": "%08x"}' % zlib.crc32(line.encode())


def write_log(folder: Path, lines) -> None:
    (folder / "journal").write_text("".join(sealed(line) + "\n" for line in lines))


def tree(root: Path) -> dict:
    """Everything below root: files by content and mode, links by target, folders."""
    out = {}
    if not root.exists():
        return out
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            rel = str(p.relative_to(root))
            if p.is_symlink():
                out[rel] = ("link", os.readlink(p))
            elif p.is_dir():
                out[rel] = ("dir",)
            else:
                st = p.stat()
                out[rel] = ("file", p.read_bytes(), stat.S_IMODE(st.st_mode), st.st_mtime_ns)
    return out


def saved(folder: Path):
    """The saved copies of a journal folder (its log aside)."""
    return sorted(n for n in os.listdir(folder) if n != "journal")


def journals(root: Path):
    return sorted(p.name for p in root.iterdir() if p.name.startswith(PREFIX)) if root.exists() else []


@pytest.fixture
def clinic(tmp_path):
    """Uploads and storage roots as a restore finds them, a staged archive tree
    and a folder outside both."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("outside")
    up = tmp_path / "uploads"
    (up / "patients" / "7").mkdir(parents=True)
    (up / "patients" / "7" / "xray.png").write_bytes(b"old xray")
    (up / "patients" / "7" / "note.txt").write_text("old note")
    (up / "radiology").mkdir()
    (up / "radiology" / "scan.dcm").write_bytes(b"scan")
    (up / "linked").symlink_to(outside)
    (up / "top.txt").write_text("top")
    os.chmod(up / "top.txt", 0o600)
    st = tmp_path / "storage"
    (st / "backups").mkdir(parents=True)
    (st / "backups" / "b1.zip").write_bytes(b"zip")
    (st / "logs").mkdir()
    (st / "hub.json").write_text('{"hub": "local"}')
    (st / "cache").mkdir()
    (st / "cache" / "c.bin").write_bytes(b"c")
    staged = tmp_path / "staged"
    (staged / "uploads" / "patients" / "7").mkdir(parents=True)
    (staged / "uploads" / "patients" / "7" / "xray.png").write_bytes(b"archive xray")
    (staged / "uploads" / "patients" / "9").mkdir(parents=True)
    (staged / "uploads" / "patients" / "9" / "new.png").write_bytes(b"archive new")
    (staged / "storage" / "cache").mkdir(parents=True)
    (staged / "storage" / "cache" / "c.bin").write_bytes(b"archive c")
    (staged / "storage" / "hub.json").write_text('{"hub": "archive"}')
    return tmp_path


def restore(tx, base):
    up, st, staged = base / "uploads", base / "storage", base / "staged"
    tx.clear(up, keep_children=[up / "radiology" / "scan.dcm"])
    tx.clear(st, keep_children=[st / "backups", str(st / "logs"), st / "hub.json"])
    counts = (tx.copy_tree(staged / "uploads", up), tx.copy_tree(staged / "storage", st))
    tx.snapshot_file(st / "hub.json", st)
    (st / "hub.json").write_text('{"hub": "local again"}')
    return counts


def test_rollback_restores_both_trees(clinic):
    before = {r: tree(clinic / r) for r in ("uploads", "storage", "outside", "staged")}
    with RestoreFileTransaction() as tx:
        assert restore(tx, clinic) == (2, 2)
        assert (clinic / "uploads" / "patients" / "7" / "xray.png").read_bytes() == b"archive xray"
        assert not (clinic / "uploads" / "patients" / "7" / "note.txt").exists()
        assert sorted(p.name for p in (clinic / "storage").iterdir() if not p.name.startswith(PREFIX)) == [
            "backups", "cache", "hub.json", "logs"]
    assert {r: tree(clinic / r) for r in before} == before
    assert journals(clinic / "uploads") == journals(clinic / "storage") == []


def test_commit_keeps_the_new_content(clinic):
    with RestoreFileTransaction() as tx:
        restore(tx, clinic)
        tx.commit()
        tx.commit()
    up, st = clinic / "uploads", clinic / "storage"
    assert (up / "patients" / "7" / "xray.png").read_bytes() == b"archive xray"
    assert (up / "patients" / "9" / "new.png").read_bytes() == b"archive new"
    assert not (up / "top.txt").exists() and not (up / "linked").exists()
    assert (up / "radiology" / "scan.dcm").read_bytes() == b"scan"
    assert (st / "hub.json").read_text() == '{"hub": "local again"}'
    assert (st / "cache" / "c.bin").read_bytes() == b"archive c"
    assert journals(up) == journals(st) == []
    assert os.listdir(clinic / "outside") == ["keep.txt"]  # the removed link was not followed


def test_scope_error_propagates_and_commit_decides(clinic):
    boom = KeyError("boom")
    with pytest.raises(KeyError) as err:
        with RestoreFileTransaction() as tx:
            tx.clear(clinic / "uploads")
            raise boom
    assert err.value is boom and (clinic / "uploads" / "top.txt").read_text() == "top"
    with pytest.raises(KeyError):
        with RestoreFileTransaction() as tx:
            tx.clear(clinic / "uploads")
            tx.commit()
            raise boom
    assert sorted(os.listdir(clinic / "uploads")) == []


def test_untouched_transaction_and_missing_roots(tmp_path):
    with RestoreFileTransaction() as tx:
        assert (tx._journals, tx._undo, tx._committed) == ({}, [], False)
    assert os.listdir(tmp_path) == []
    with RestoreFileTransaction() as tx:
        assert tx.copy_tree(tmp_path / "no-source", tmp_path / "target") == 0
        assert os.listdir(tmp_path) == []
        tx.clear(tmp_path / "new" / "root")
        assert journals(tmp_path / "new" / "root") == [tx._journals[tmp_path / "new" / "root"].name]
        assert tx._undo == []
    assert os.listdir(tmp_path / "new" / "root") == []


def test_folders_made_for_new_files_go_too(tmp_path):
    (tmp_path / "src" / "n" / "m").mkdir(parents=True)
    (tmp_path / "src" / "n" / "m" / "x").write_text("x")
    (tmp_path / "dst" / "n").mkdir(parents=True)
    with RestoreFileTransaction() as tx:
        assert tx.copy_tree(tmp_path / "src", tmp_path / "dst") == 1
    assert tree(tmp_path / "dst") == {"n": ("dir",)}


def test_clear_protection_rules(tmp_path):
    root = tmp_path / "root"
    (root / "a" / "deep").mkdir(parents=True)
    (root / "a" / "deep" / "kept.bin").write_bytes(b"k")
    (root / "a" / "other.bin").write_bytes(b"o")
    (root / "b").mkdir()
    (root / (PREFIX + "old")).mkdir()
    with RestoreFileTransaction() as tx:
        tx.clear(root, keep_children=[root / "a" / "deep" / "kept.bin"])
        own = tx._journals[root]
        assert sorted(os.listdir(root)) == sorted(["a", own.name, PREFIX + "old"])
        assert (root / "a" / "other.bin").exists()  # the entry holding a protected path stays whole
        assert saved(own) == ["0"]  # "b"; a journal folder is never cleared as an entry
        tx.clear(root, keep_children=[tmp_path])  # a protected path above the root keeps everything
        assert len(tx._undo) == 1
        tx.commit()
    assert sorted(os.listdir(root)) == sorted(["a", PREFIX + "old"])


def test_saved_copies_are_numbered_across_roots(tmp_path):
    r1, r2 = tmp_path / "r1", tmp_path / "r2"
    for r in (r1, r2):
        r.mkdir()
        (r / "f").write_text(r.name)
    with RestoreFileTransaction() as tx:
        tx.snapshot_file(r1 / "absent", r1)
        tx.snapshot_file(r2 / "f", r2)
        tx.snapshot_file(r1 / "f", r1)
        assert list(tx._journals) == [r1, r2]
        assert [(p, s) for p, s in tx._undo] == [
            (r1 / "absent", None), (r2 / "f", tx._journals[r2] / "1"), (r1 / "f", tx._journals[r1] / "2")]
        assert saved(tx._journals[r1]) == ["2"] and saved(tx._journals[r2]) == ["1"]
        (r1 / "absent").write_text("written later")
        (r1 / "f").write_text("changed")
    assert not (r1 / "absent").exists() and (r1 / "f").read_text() == "r1"


def test_links_are_never_followed_when_removing(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "data.bin").write_bytes(b"d")
    (root / "entry").mkdir()
    (root / "entry" / "x").write_text("x")
    target = tmp_path / "file.txt"
    target.write_text("pointed")
    (root / "snap").symlink_to(target)
    with RestoreFileTransaction() as tx:
        tx.clear(root, keep_children=[root / "snap"])
        (root / "entry").symlink_to(outside)  # what a restore put in its place
        tx.snapshot_file(root / "snap", root)
        (root / "snap").unlink()
        (root / "snap").write_text("new")
    assert os.listdir(outside) == ["data.bin"]
    assert (root / "entry").is_dir() and not (root / "entry").is_symlink()
    assert not (root / "snap").is_symlink() and (root / "snap").read_text() == "pointed"
    RestoreFileTransaction._remove(root / "gone")  # nothing there is no error


def test_copy_tree_keeps_times_and_modes_and_refuses_escapes(tmp_path):
    src, dst, outside = tmp_path / "src", tmp_path / "dst", tmp_path / "outside"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "a.bin").write_bytes(b"a")
    os.chmod(src / "sub" / "a.bin", 0o640)
    os.utime(src / "sub" / "a.bin", (1_000_000, 1_500_000))
    (src / "z.txt").write_text("z")
    outside.mkdir()
    dst.mkdir()
    (dst / "z.txt").write_text("old z")
    with pytest.raises(ValueError) as err:
        with RestoreFileTransaction() as tx:
            assert tx.copy_tree(src, dst) == 2
            st = (dst / "sub" / "a.bin").stat()
            assert (stat.S_IMODE(st.st_mode), st.st_mtime) == (0o640, 1_500_000)
            shutil.rmtree(dst / "sub")
            (dst / "sub").symlink_to(outside)  # a link inside the target tree
            tx.copy_tree(src, dst)
    assert str(err.value) == "Unsafe restore destination"
    assert os.listdir(outside) == [] and (dst / "z.txt").read_text() == "old z"
    (src / "escape").symlink_to(outside / "secret")
    (outside / "secret").write_text("s")
    with pytest.raises(ValueError):
        with RestoreFileTransaction() as tx:
            tx.copy_tree(src, dst)
    assert (dst / "z.txt").read_text() == "old z" and not (dst / "secret").exists()


def test_rollback_failure_keeps_the_journals_and_names_them(tmp_path):
    r1, r2 = tmp_path / "r1", tmp_path / "r2"
    (r1 / "sub").mkdir(parents=True)
    (r1 / "sub" / "f.txt").write_text("original")
    (r2).mkdir()
    (r2 / "g.txt").write_text("g original")
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "f.txt").write_text("from archive")
    with pytest.raises(RuntimeError) as err:
        with RestoreFileTransaction() as tx:
            tx.copy_tree(src, r1)
            tx.clear(r2)
            shutil.rmtree(r1 / "sub")
            (r1 / "sub").write_text("a file where the folder was")
            raise LookupError("scope error")
    names = [tx._journals[r1], tx._journals[r2]]
    assert str(err.value) == ROLLBACK_FAILED + ", ".join(str(j) for j in names)
    assert isinstance(err.value.__cause__, OSError)
    assert isinstance(err.value.__context__, LookupError)
    assert (names[0] / "0").read_text() == "original"  # still in the journal
    assert (r2 / "g.txt").read_text() == "g original" and saved(names[1]) == []


def test_cleanup_failure_is_a_warning(tmp_path, monkeypatch, caplog):
    r1, r2 = tmp_path / "r1", tmp_path / "r2"
    real = shutil.rmtree
    stuck = []

    def rmtree(path, *a, **kw):
        if Path(path).parent == r1:
            stuck.append(Path(path))
            raise PermissionError(13, "Permission denied", str(path))
        return real(path, *a, **kw)

    monkeypatch.setattr(shutil, "rmtree", rmtree)
    with caplog.at_level(logging.WARNING, logger="app.services.rewindjournal"):
        with RestoreFileTransaction() as tx:
            tx.clear(r1)
            tx.clear(r2)
            tx.commit()
    assert [r.getMessage() for r in caplog.records if r.name == rewindjournal.__name__] == [
        f"Restore journal cleanup pending: {stuck[0]}"]
    assert stuck[0].exists() and journals(r2) == []


def test_snapshot_copy_releases_the_interpreter_lock(tmp_path):
    # The copy reads a pipe that only this thread fills.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    payload = os.urandom(3 * 1048576 + 1)
    with RestoreFileTransaction() as tx:
        worker = threading.Thread(target=tx.snapshot_file, args=(fifo, tmp_path))
        worker.start()
        with open(fifo, "wb") as fh:
            fh.write(payload)
        worker.join(60)
        assert not worker.is_alive()
        assert tx._undo[0][1].read_bytes() == payload
        tx.commit()


@pytest.mark.parametrize("ending, kept", [
    ("none", False),          # killed before commit: the old trees come back
    ("commit", True),         # killed after commit, before the clean-up
    ("token-written", True),  # killed after the caller's own commit holding the noted token
    ("token-unwritten", False),
])
def test_a_transaction_left_by_a_killed_process_is_settled(clinic, ending, kept):
    """The scope never left, as when the process dies: the journals on disk
    alone decide, and a second recovery finds nothing."""
    before = {r: tree(clinic / r) for r in ("uploads", "storage")}
    tx = RestoreFileTransaction()
    tx.note_commit_token({"value": "t1"})
    restore(tx, clinic)
    if ending == "commit":
        tx.commit()
    after = {r: tree(clinic / r) for r in ("uploads", "storage")}
    for r in after.values():
        for name in [n for n in r if n.split("/")[0].startswith(PREFIX)]:
            del r[name]
    roots = [clinic / "uploads", clinic / "storage"]
    written = ending == "token-written"
    outcomes = rewindjournal.recover_restore_journals(roots, committed=lambda token: written and token == {"value": "t1"})
    assert [o["outcome"] for o in outcomes] == ["kept" if kept else "rolled_back"]
    assert {r: tree(clinic / r) for r in ("uploads", "storage")} == (after if kept else before)
    assert journals(clinic / "uploads") == journals(clinic / "storage") == []
    assert rewindjournal.recover_restore_journals(roots) == []


def test_recovery_touches_no_path_outside_the_journal_root(tmp_path):
    root, outside = tmp_path / "root", tmp_path / "outside"
    root.mkdir()
    outside.mkdir()
    (outside / "precious.txt").write_text("p")
    tx = RestoreFileTransaction()
    tx.snapshot_file(root / "new.txt", root)
    log = tx._journals[root] / "journal"
    lines = [line.rsplit(', "crc": ', 1)[0] + "}" for line in log.read_text().splitlines()]
    write_log(log.parent, [line.replace(str(root / "new.txt"), str(outside)) for line in lines])
    (outcome,) = rewindjournal.recover_restore_journals([root])
    assert outcome["outcome"] == "left_in_place" and "outside its root" in outcome["reason"]
    assert (outside / "precious.txt").read_text() == "p" and journals(root) != []


def test_a_journal_folder_cut_short_before_its_header_is_removed(tmp_path):
    root = tmp_path / "root"
    (root / (PREFIX + "empty")).mkdir(parents=True)
    (root / (PREFIX + "torn")).mkdir()
    (root / (PREFIX + "torn") / "journal").write_text('{"transac')
    (root / (PREFIX + "foreign")).mkdir()
    (root / (PREFIX + "foreign") / "0").write_text("saved by something else")
    (left,) = rewindjournal.recover_restore_journals([root])
    assert (left["outcome"], left["journals"]) == ("left_in_place", [str(root / (PREFIX + "foreign"))])
    assert journals(root) == [PREFIX + "foreign"]  # content with no log to place it: left alone


# ---- journals this module did not write as they stand ----------------------------


def _killed_clear(root: Path, ending: str = "none") -> Path:
    """A transaction killed after it moved root's "a.txt" aside (having
    noted the token {"value": "t1"} for "token", written its commit line for
    "commit"): its journal folder."""
    tx = RestoreFileTransaction()
    if ending == "token":
        tx.note_commit_token({"value": "t1"})
    tx.clear(root, keep_children=[root / "linked"])
    if ending == "commit":
        tx.commit()
    return tx._journals[root.resolve()]


def _lines(folder: Path) -> list:
    return (folder / "journal").read_text().splitlines()


def _tampered(root: Path, outside: Path, shape: str, real: Path) -> Path:
    """A journal folder in root whose log was changed into `shape`; `real` is
    a genuine journal folder beside it."""
    folder = Path(os.path.join(root, PREFIX + "x" + shape.replace("/", "_")))
    folder.mkdir()
    header = '{"transaction": "t-%s", "root": "%s"}' % (shape, root)
    step = '{"seq": 0, "path": "%s", "saved": null}'
    lines = {
        "dotdot": [header, step % (root / ".." / "outside" / "keep.txt")],
        "absolute": [header, step % (outside / "keep.txt")],
        "link": [header, step % (root / "linked" / "keep.txt")],
        "the-root": [header, step % root],
        "inside-itself": [header, step % (folder / "0")],
        "saved-outside": [header, '{"seq": 0, "path": "%s", "saved": "%s"}' % (root / "a.txt", outside / "keep.txt")],
        "foreign-root": ['{"transaction": "t", "root": "%s"}' % outside, step % (outside / "keep.txt")],
        "root-null": ['{"transaction": "t", "root": null}', step % (root / "a.txt")],
        "seq-text": [header, '{"seq": "x", "path": "%s", "saved": null}' % (root / "a.txt")],
        "no-path": [header, '{"seq": 0, "saved": null}'],
        "path-number": [header, '{"seq": 0, "path": 5, "saved": null}'],
        "undone-text": [header, step % (root / "a.txt"), '{"undone": "0"}'],
        "committed-false": [header, '{"committed": false}'],
        "unknown-record": [header, '{"rm": "%s"}' % outside],
        "not-json": [header, "{not json"],
        "not-a-record": [header, "[1, 2]"],
        "no-header": [step % (root / "a.txt")],
        "second-header": [header, header],
        # another transaction's saved copies are no step's to remove
        "another-journal": [header, step % real],
        "inside-another-journal": [header, step % (real / "0")],
    }[shape]
    write_log(folder, lines)
    (folder / "0").write_text("planted")
    return folder


TAMPERED = ["dotdot", "absolute", "link", "the-root", "inside-itself", "saved-outside", "foreign-root", "root-null",
            "seq-text", "no-path", "path-number", "undone-text", "committed-false", "unknown-record", "not-json",
            "not-a-record", "no-header", "second-header", "another-journal", "inside-another-journal"]


@pytest.mark.parametrize("shape", TAMPERED)
def test_a_tampered_journal_is_left_in_place_and_other_work_goes_on(tmp_path, shape, caplog):
    root, outside = tmp_path / "root", tmp_path / "outside"
    root.mkdir()
    outside.mkdir()
    (outside / "keep.txt").write_text("outside")
    (root / "linked").symlink_to(outside)
    (root / "a.txt").write_text("a")
    real = _killed_clear(root)  # a genuine journal of a killed restore beside the tampered one
    bad = _tampered(root, outside, shape, real)
    with caplog.at_level(logging.WARNING, logger="app.services.rewindjournal"):
        outcomes = rewindjournal.recover_restore_journals([root])
    by = {o["outcome"]: o for o in outcomes}
    assert by["left_in_place"]["journals"] == [str(bad)] and by["left_in_place"]["reason"]
    assert by["rolled_back"]["journals"] == [str(real)]
    assert (outside / "keep.txt").read_text() == "outside" and os.listdir(outside) == ["keep.txt"]
    assert (root / "a.txt").read_text() == "a" and (root / "linked").is_symlink()
    assert journals(root) == [bad.name] and (bad / "0").read_text() == "planted"
    assert str(bad) in caplog.text
    # the next recovery finds the same, and the transaction's own rollback refuses such a log
    assert [o["outcome"] for o in rewindjournal.recover_restore_journals([root])] == ["left_in_place"]


@pytest.mark.parametrize("found_as, ending, damaged, outcome", [
    ("the same folder renamed", "none", False, "rolled_back"),
    ("a copy of it", "none", False, "left_in_place"),
    ("a copy of it", "token", False, "left_in_place"),  # its token never committed
    ("a copy of it", "commit", False, "kept"),
    ("a copy of it", "token-committed", False, "kept"),
    ("a copy of it", "commit", True, "left_in_place"),
])
def test_a_killed_transactions_root_found_at_another_path(tmp_path, found_as, ending, damaged, outcome):
    """A transaction killed once it moved the root's "a.txt" aside, the root
    then found at another path: the same folder (by its identity, as the
    header keeps it) is settled there, its paths taken below where it is
    now; a copy of it, another folder, is left in place untouched, unless
    its transaction committed (by its commit line or its token): nothing of
    it is put back, and its journal, whole and sealed, goes with a warning.
    A damaged one stays whatever it says."""
    was, now = tmp_path / "mount-1", tmp_path / "mount-2"
    was.mkdir()
    (was / "a.txt").write_text("a")
    folder = _killed_clear(was, "token" if ending.startswith("token") else ending)
    if damaged:
        lines = _lines(folder)
        lines[1] = lines[1].replace('"seq": 0', '"seq": 9')
        (folder / "journal").write_text("".join(line + "\n" for line in lines))
    if found_as == "a copy of it":
        shutil.copytree(was, now, symlinks=True)
        shutil.rmtree(was)
    else:
        was.rename(now)

    (settled,) = rewindjournal.recover_restore_journals(
        [now], committed=lambda token: ending == "token-committed" and token == {"value": "t1"})

    assert settled["outcome"] == outcome
    if outcome == "rolled_back":
        assert (now / "a.txt").read_text() == "a" and journals(now) == []
    elif outcome == "kept":
        assert not (now / "a.txt").exists() and journals(now) == []
    else:
        assert not (now / "a.txt").exists() and len(journals(now)) == 1
        assert ("checksum" if damaged else "another root") in settled["reason"]


@pytest.mark.parametrize("token, committed, settled_here", [
    (False, False, "left_in_place"),  # its fate only in commit lines: the refused log may have held one
    (True, False, "rolled_back"),
    (True, True, "kept"),
])
def test_a_transaction_with_one_journal_on_a_copied_share_settles_its_other_roots_by_its_token(
        tmp_path, token, committed, settled_here):
    """A transaction over a local root and a share, killed once both had a
    file moved aside; the share comes back as a copy elsewhere. Where its
    token tells how the database ended, the local root is settled so (the
    share's journal left in place unless it committed); without a token
    neither is."""
    local, was, now = tmp_path / "local", tmp_path / "mount-1", tmp_path / "mount-2"
    for root in (local, was):
        root.mkdir()
        (root / "a.txt").write_text(root.name)
    tx = RestoreFileTransaction()
    if token:
        tx.note_commit_token({"value": "t1"})
    tx.clear(local)
    tx.clear(was)
    shutil.copytree(was, now, symlinks=True)
    shutil.rmtree(was)

    outcomes = rewindjournal.recover_restore_journals([local, now], committed=lambda t: committed)

    by_folder = {Path(j).parent.name: o["outcome"] for o in outcomes for j in o["journals"]}
    assert by_folder == {"local": settled_here, "mount-2": "kept" if committed else "left_in_place"}
    assert (local / "a.txt").exists() == (settled_here == "rolled_back")
    assert len(journals(local)) == (settled_here == "left_in_place")
    assert len(journals(now)) == (not committed)


def test_a_header_naming_another_root_by_the_identity_of_its_folder_touches_nothing_outside_it(tmp_path):
    """A log whose header names "/" with the identity of the folder it lies
    in has every path it names read below that folder: a step on a file
    outside it never reaches that file."""
    root, outside = tmp_path / "root", tmp_path / "outside"
    root.mkdir()
    outside.mkdir()
    (outside / "precious.txt").write_text("p")
    folder = root / (PREFIX + "crafted")
    folder.mkdir()
    st = os.stat(root)
    write_log(folder, ['{"transaction": "t", "root": "/", "identity": "%d:%d"}' % (st.st_dev, st.st_ino),
                       '{"seq": 0, "path": "%s", "saved": null}' % (outside / "precious.txt")])

    rewindjournal.recover_restore_journals([root])

    assert (outside / "precious.txt").read_text() == "p"


def test_generated_garbage_lines_never_raise_nor_touch_anything(tmp_path):
    import json
    import random

    rnd = random.Random(79)
    values = [None, True, False, 0, -1, 2**70, 1.5, "", "x", "/", "..", [], {}, [1], {"a": 1}]
    for case in range(150):
        root, outside = tmp_path / f"r{case}", tmp_path / f"o{case}"
        root.mkdir()
        outside.mkdir()
        (outside / "keep.txt").write_text("k")
        values_here = values + [str(outside / "keep.txt"), str(root / ".." / outside.name / "keep.txt"), str(root)]
        folder = root / (PREFIX + "g")
        folder.mkdir()
        lines = ['{"transaction": "t", "root": %s}' % json.dumps(str(root))]
        for _ in range(rnd.randint(1, 4)):
            keys = rnd.sample(["seq", "path", "saved", "token", "committed", "undone", "transaction", "root"],
                              rnd.randint(1, 3))
            lines.append(json.dumps({k: rnd.choice(values_here) for k in keys}))
        write_log(folder, lines)
        (folder / "0").write_text("planted")
        outcomes = rewindjournal.recover_restore_journals([root])
        assert (outside / "keep.txt").read_text() == "k" and os.listdir(outside) == ["keep.txt"], lines
        assert all(o["outcome"] in ("left_in_place", "rolled_back", "kept") for o in outcomes)


def test_a_rollback_that_cannot_put_a_file_back_keeps_the_journal_and_names_it(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "a.txt").write_text("a")
    with pytest.raises(RuntimeError, match="^" + ROLLBACK_FAILED) as err:
        with RestoreFileTransaction() as tx:
            tx.clear(root)
            folder = tx._journals[root.resolve()]
            for name in saved(folder):
                (folder / name).unlink()  # the saved copy is gone and the path holds nothing
    assert str(folder) in str(err.value) and isinstance(err.value.__cause__, FileNotFoundError)
    assert journals(root) == [folder.name]
    # a saved copy gone where the path holds the entry counts as put back
    (root / "a.txt").write_text("a")
    assert [o["outcome"] for o in rewindjournal.recover_restore_journals([root])] == ["rolled_back"]
    assert journals(root) == [] and (root / "a.txt").read_text() == "a"


def test_names_that_are_not_utf8_are_recorded_and_put_back(tmp_path):
    root, src = tmp_path / "root", tmp_path / "src"
    legacy = os.fsdecode(b"\xc7\xe1\xc3\xd4\xda\xc9")  # a Windows-1256 folder name
    (root / legacy).mkdir(parents=True)
    (root / legacy / "f.txt").write_text("old")
    (src / legacy).mkdir(parents=True)
    (src / legacy / "f.txt").write_text("new")
    before = tree(root)
    with pytest.raises(OSError, match="stop"):
        with RestoreFileTransaction() as tx:
            tx.clear(root)
            assert tx.copy_tree(src, root) == 1
            assert (root / legacy / "f.txt").read_text() == "new"
            raise OSError("stop")
    assert tree(root) == before and journals(root) == []
    # the same after a kill: the log holds the name's bytes, escaped
    tx = RestoreFileTransaction()
    tx.clear(root)
    tx.copy_tree(src, root)
    log = (tx._journals[root.resolve()] / "journal").read_bytes()
    assert log.isascii() and b"\\udcc7" in log
    assert [o["outcome"] for o in rewindjournal.recover_restore_journals([root])] == ["rolled_back"]
    assert tree(root) == before and journals(root) == []


def test_journal_folders_in_the_source_are_never_copied(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / (PREFIX + "planted")).mkdir(parents=True)
    (src / (PREFIX + "planted") / "journal").write_text('{"transaction": "t", "root": "/"}\n')
    (src / "deep" / (PREFIX + "p")).mkdir(parents=True)
    (src / "deep" / (PREFIX + "p") / "0").write_text("x")
    (src / "ok.txt").write_text("ok")
    with RestoreFileTransaction() as tx:
        assert tx.copy_tree(src, dst) == 1
        tx.commit()
    assert sorted(os.listdir(dst)) == ["ok.txt"]


SWAPPER = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = sys.argv[1].encode(), sys.argv[2].encode()
print("swapping", flush=True)
while True:
    libc.renameat2(-100, a, -100, b, 2)  # RENAME_EXCHANGE
"""


def test_a_link_swapped_in_after_the_check_is_never_followed(tmp_path):
    """A folder of the root and a link to a folder outside trade places
    without pause while the recovery runs: a step judged below the folder
    must not act through the link. The act is done on folders held open from
    the root down, so no trial may reach outside (acting on the path's text,
    about a third of them did)."""
    import subprocess
    import sys

    root, outside = tmp_path / "root", tmp_path / "outside"
    root.mkdir()
    outside.mkdir()
    (root / "sub").mkdir()
    (root / "other").symlink_to(outside)
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(root / "sub"), str(root / "other")],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert swapper.stdout.readline() == "swapping\n"
        reached = 0
        for trial in range(200):
            (outside / "victim").write_text("outside")
            folder = root / f"{PREFIX}t{trial:03d}"
            folder.mkdir()
            write_log(folder, ['{"transaction": "t%d", "root": "%s"}' % (trial, root),
                               '{"seq": 0, "path": "%s", "saved": null}' % (root / "sub" / "victim")])
            rewindjournal.recover_restore_journals([root])
            reached += not (outside / "victim").exists()
    finally:
        swapper.kill()
        swapper.wait()
    assert reached == 0


# ---- damaged logs ------------------------------------------------------------------


def _killed_restore(base: Path, commit: bool) -> tuple:
    """A restore killed after its steps (a cleared entry, a replaced file, new
    files in a new folder, a snapshot, one step already undone), its commit
    written or not: (root, journal folder, the tree before it)."""
    root, src = base / "root", base / "src"
    (root / "patients" / "7").mkdir(parents=True)
    (root / "patients" / "7" / "xray.png").write_bytes(b"old xray")
    (root / "top.txt").write_text("top")
    (src / "patients" / "7").mkdir(parents=True)
    (src / "patients" / "7" / "xray.png").write_bytes(b"new xray")
    (src / "patients" / "9").mkdir()
    (src / "patients" / "9" / "n.png").write_bytes(b"new nine")
    before = tree(root)
    tx = RestoreFileTransaction()
    tx.note_commit_token({"setting": "k", "value": "v"})
    tx.clear(root, keep_children=[root / "top.txt"])
    tx.copy_tree(src, root)
    tx.snapshot_file(root / "top.txt", root)
    (root / "top.txt").write_text("written by the restore")
    if commit:
        tx.commit()
    return root, tx._journals[root.resolve()], before


@pytest.mark.parametrize("commit", [False, True])
def test_a_log_with_any_one_byte_flipped_is_never_acted_on(tmp_path, commit):
    """Every byte of a real log, each flipped on its own (a different bit from
    byte to byte): the recovery leaves the transaction in place with its
    warning and touches no file; the same log unharmed is settled as it
    should be."""
    root, folder, before = _killed_restore(tmp_path / "made", commit)
    log = (folder / "journal").read_bytes()
    assert len(log.splitlines()) > 8
    log_name = str((folder / "journal").relative_to(root))

    def files():
        return {k: v for k, v in tree(root).items() if k != log_name}

    after = files()
    spare = tmp_path / "spare"
    shutil.copytree(root, spare, symlinks=True)
    wrong = []
    for at in range(len(log)):
        (folder / "journal").write_bytes(log[:at] + bytes([log[at] ^ (1 << at % 8)]) + log[at + 1:])
        (outcome,) = rewindjournal.recover_restore_journals([root])
        if outcome["outcome"] != "left_in_place" or files() != after:
            wrong.append((at, outcome["outcome"]))
            shutil.rmtree(root)
            shutil.copytree(spare, root, symlinks=True)
    assert wrong == []
    (folder / "journal").write_bytes(log)
    (outcome,) = rewindjournal.recover_restore_journals([root])
    assert outcome["outcome"] == ("kept" if commit else "rolled_back")
    assert tree(root) == (after_without_journal(after) if commit else before)


def after_without_journal(t: dict) -> dict:
    return {k: v for k, v in t.items() if not k.split("/")[0].startswith(PREFIX)}


@pytest.mark.parametrize("damage, reason", [
    ("last-line-lost", "an entry no step names"),
    ("copy-renumbered", "a saved copy not numbered by its step"),
    ("step-repeated", "a step number given twice"),
])
def test_a_log_that_lost_or_repeats_a_step_is_never_acted_on(tmp_path, damage, reason):
    """Damage a seal cannot see: a whole line gone (its saved copy is then
    named by no step), a saved copy named by another step's number, one step
    number twice."""
    root, folder, _ = _killed_restore(tmp_path, False)
    lines = (folder / "journal").read_text().splitlines()
    records = [line.rsplit(', "crc": ', 1)[0] + "}" for line in lines]
    if damage == "last-line-lost":
        write_log(folder, records[:-1])  # the snapshot of top.txt
    elif damage == "copy-renumbered":
        (folder / "0").rename(folder / "99")
        write_log(folder, [r.replace('/0"', '/99"') for r in records])
    else:
        write_log(folder, records + [records[-1]])
    after = tree(root)
    (outcome,) = rewindjournal.recover_restore_journals([root])
    assert outcome["outcome"] == "left_in_place" and reason in outcome["reason"] and tree(root) == after


@pytest.mark.parametrize("commit", [False, True], ids=["rolled back", "committed"])
def test_removed_trees_come_back_or_go_with_the_journal(clinic, commit):
    up = clinic / "uploads"
    (up / "patients" / "7" / "out").symlink_to(clinic / "outside")
    before = tree(clinic)
    with RestoreFileTransaction() as tx:
        tx.remove_trees([up / "patients" / "7", up / "linked", up / "patients" / "8"], up)
        assert not (up / "patients" / "7").exists() and not (up / "linked").is_symlink()
        if commit:
            tx.commit()
    after = tree(clinic)
    if commit:
        # the folder and the link gone, what a link led to kept
        assert after == {rel: v for rel, v in before.items()
                         if not rel.startswith(("uploads/patients/7", "uploads/linked"))}
    else:
        assert after == before
    assert journals(up) == []


@pytest.mark.parametrize("path", ["linked/keep.txt", "..", ".", "../outside/keep.txt"],
                         ids=["below a link", "the root's parent", "the root", "outside the root"])
def test_remove_trees_refuses_a_path_it_could_not_keep_inside_its_root(clinic, path):
    up = clinic / "uploads"
    before = tree(clinic)
    with pytest.raises(ValueError, match="Unsafe restore destination"):
        with RestoreFileTransaction() as tx:
            tx.remove_trees([up / "patients" / "7", Path(os.path.normpath(up / path))], up)
    assert tree(clinic) == before and journals(up) == []


def test_the_rollback_of_one_root_goes_on_when_another_roots_stops(tmp_path):
    """The newest steps' root cannot be put back (a file where its folder
    was): the other root's steps are still undone; once the folder is back,
    the recovery finishes the rest."""
    kept, broken = tmp_path / "kept", tmp_path / "broken"
    kept.mkdir()
    (kept / "a.txt").write_text("a original")
    (broken / "sub").mkdir(parents=True)
    (broken / "sub" / "f.txt").write_text("original")
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "f.txt").write_text("from archive")
    with pytest.raises(RuntimeError, match="^" + ROLLBACK_FAILED):
        with RestoreFileTransaction() as tx:
            tx.clear(kept)
            tx.copy_tree(src, broken)
            shutil.rmtree(broken / "sub")
            (broken / "sub").write_text("a file where the folder was")
            raise LookupError("scope error")
    assert (kept / "a.txt").read_text() == "a original"
    assert journals(broken) and saved(tx._journals[kept.resolve()]) == []
    (broken / "sub").unlink()
    outcomes = rewindjournal.recover_restore_journals([kept, broken])
    assert [o["outcome"] for o in outcomes] == ["rolled_back"]
    assert (broken / "sub" / "f.txt").read_text() == "original"
    assert journals(kept) == journals(broken) == []


def _two_roots_killed_past_undoing(base: Path, refused_first: bool):
    """A restore killed before its commit after replacing a file below each of
    two roots; then each saved copy is lost. Below one root a folder on the
    file's way became a link (its undo is refused), below the other the file
    is gone too (its undo fails on the file system). The newest step is the
    refused one when `refused_first`. Returns (refused root, failing root)."""
    refused, failing, away = base / "refused", base / "failing", base / "away"
    (refused / "d" / "sub").mkdir(parents=True)
    (refused / "d" / "sub" / "f.txt").write_text("original")
    failing.mkdir()
    (failing / "g.txt").write_text("original")
    away.mkdir()
    sources = {}
    for root, rel in [(refused, "d/sub/f.txt"), (failing, "g.txt")]:
        src = base / ("src-" + root.name)
        (src / rel).parent.mkdir(parents=True)
        (src / rel).write_text("from archive")
        sources[root] = src
    tx = RestoreFileTransaction()
    for root in ([failing, refused] if refused_first else [refused, failing]):
        tx.copy_tree(sources[root], root)
    for root in (refused, failing):
        for name in saved(tx._journals[root.resolve()]):
            os.unlink(tx._journals[root.resolve()] / name)
    shutil.rmtree(refused / "d")
    (refused / "d").symlink_to(away)
    (failing / "g.txt").unlink()
    return refused, failing


@pytest.mark.parametrize("refused_first", [True, False], ids=["refusal first", "failure first"])
def test_every_root_whose_undo_stops_is_logged_and_named(tmp_path, caplog, refused_first):
    """Two roots' undos stop, one refused and one on a file-system error: each
    is logged, and the outcome names both whichever came first (a refusal's
    reason, or the rollback error's cause)."""
    refused, failing = _two_roots_killed_past_undoing(tmp_path, refused_first)
    with caplog.at_level(logging.WARNING, logger="app.services.rewindjournal"):
        if refused_first:
            (outcome,) = rewindjournal.recover_restore_journals([refused, failing])
            assert outcome["outcome"] == "left_in_place"
            named = outcome["reason"]
        else:
            with pytest.raises(RuntimeError, match="^" + ROLLBACK_FAILED) as raised:
                rewindjournal.recover_restore_journals([refused, failing])
            cause = raised.value.__cause__
            assert isinstance(cause, FileNotFoundError)
            named = str(cause) + " ".join(getattr(cause, "__notes__", []))
    stops = [r.getMessage() for r in caplog.records if "undo stopped" in r.getMessage()]
    assert len(stops) == 2
    assert any("a step below a link" in line for line in stops)
    assert any(str(failing) in line for line in stops)
    assert "a step below a link" in named and str(failing) in named
    assert journals(refused) and journals(failing)


@pytest.fixture
def other_disk(tmp_path):
    """A folder on another file system than tmp_path's (/dev/shm)."""
    if not Path("/dev/shm").is_dir() or os.stat("/dev/shm").st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("no file system of its own at /dev/shm")
    import tempfile

    folder = Path(tempfile.mkdtemp(prefix="journal-other-disk-", dir="/dev/shm"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def test_a_save_across_disks_is_refused_before_anything_moves(tmp_path, other_disk):
    """A root whose "share" links onto another disk: a move of an entry
    there cannot be a rename into the root's journal, so the call is refused
    (EXDEV) before it saves anything, and the transaction's earlier work in
    another root is put back."""
    import errno

    first, root = tmp_path / "first", tmp_path / "root"
    first.mkdir()
    (first / "a.txt").write_text("a")
    (root / "here").mkdir(parents=True)
    (root / "here" / "h.txt").write_text("h")
    (other_disk / "x").mkdir()
    (other_disk / "x" / "x.txt").write_text("x")
    (root / "share").symlink_to(other_disk, target_is_directory=True)
    before = tree(root), tree(other_disk)
    with pytest.raises(OSError) as raised:
        with RestoreFileTransaction() as tx:
            tx.clear(first)
            tx.move_trees([(root / "here", root / "moved"), (root / "share" / "x", root / "y")], root)
    assert raised.value.errno == errno.EXDEV
    assert (tree(root), tree(other_disk)) == before
    assert (first / "a.txt").read_text() == "a" and journals(first) == journals(root) == []


CLEAR_OVER_A_MOUNT = """
import errno, json, os, subprocess, sys
from pathlib import Path
from app.services.rewindjournal import RestoreFileTransaction
root, how = Path(sys.argv[1]), sys.argv[2]
subprocess.run(["mount", "-t", "tmpfs", "share", str(root / "share")], check=True)
(root / "share" / "x.png").write_text("on the share")
def files():
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if not p.relative_to(root).parts[0].startswith(".quorvel-restore-"))
before, got = files(), None
try:
    with RestoreFileTransaction() as tx:
        try:
            if how == "copied into":
                tx.copy_tree(root.parent / "src", root)
            else:
                tx.clear(root, keep_children=[root / "share"] if how == "kept" else None)
        except OSError as e:
            got = [e.errno == errno.EXDEV, files() == before]
            raise
        got = files()
        tx.commit()
except OSError:
    pass
print(json.dumps({"got": got, "back": files() == before, "after": files()}))
"""


@pytest.mark.parametrize("how", ["kept", "cleared", "copied into"])
def test_a_clear_or_copy_over_a_folder_mounted_in_its_root(tmp_path, how):
    """An entry of the root is a file system mounted there (in a mount
    namespace of the test's own). Cleared, or a file there replaced by a
    copy, its save could not be a rename: the call is refused (EXDEV)
    before any entry moves, and nothing is left; kept, the clear goes on
    around it."""
    import json
    import subprocess
    import sys

    if not shutil.which("unshare") or not shutil.which("mount") or subprocess.run(
            ["unshare", "-m", "mount", "-t", "tmpfs", "probe", str(tmp_path)], capture_output=True).returncode:
        pytest.skip("no mount namespace of the test's own")
    root = tmp_path / "root"
    (root / "share").mkdir(parents=True)
    (tmp_path / "src" / "share").mkdir(parents=True)
    (tmp_path / "src" / "share" / "x.png").write_text("from the archive")
    for i in range(12):
        (root / f"f{i:02d}.txt").write_text(str(i))
        (tmp_path / "src" / f"f{i:02d}.txt").write_text("from the archive")
    done = subprocess.run(["unshare", "-m", sys.executable, "-c", CLEAR_OVER_A_MOUNT, str(root), how],
                          capture_output=True, text=True, timeout=120, env=os.environ)
    assert done.returncode == 0, done.stderr
    state = json.loads(done.stdout.splitlines()[-1])
    if how == "kept":
        assert state["got"] == state["after"] == ["share", "share/x.png"]
    else:
        assert state["got"] == [True, True] and state["back"]


@pytest.mark.parametrize("settled_by", ["leaving the scope", "the recovery"])
def test_a_rename_refused_across_disks_below_a_link_leaves_nothing_to_put_back(tmp_path, other_disk, settled_by):
    """As an earlier build left it: a trade below one root, then a save below
    another root's link onto another disk refused (EXDEV) after its step was
    logged. That step saved nothing, so it is no reason to stop: the trade
    is put back, by the scope or by the recovery of a killed run."""
    import errno

    uploads, imaging = tmp_path / "uploads", tmp_path / "imaging"
    for pid, text in ((1, "ali"), (2, "sara")):
        (uploads / "patients" / str(pid)).mkdir(parents=True)
        (uploads / "patients" / str(pid) / "x.png").write_text(text)
        (other_disk / "patients" / str(pid)).mkdir(parents=True)
        (other_disk / "patients" / str(pid) / "x.png").write_text(text)
    imaging.mkdir()
    (imaging / "patients").symlink_to(other_disk / "patients", target_is_directory=True)
    before = tree(uploads), tree(other_disk)
    p = uploads / "patients"
    tx = RestoreFileTransaction()
    with pytest.raises(OSError) as raised:
        with contextlib.ExitStack() as scope:
            if settled_by == "leaving the scope":
                scope.enter_context(tx)
            tx.move_trees([(p / "1", p / "2"), (p / "2", p / "1")], uploads)
            assert (p / "1" / "x.png").read_text() == "sara"
            tx._save(imaging / "patients" / "1", imaging)  # a rename onto another disk
    assert raised.value.errno == errno.EXDEV
    if settled_by == "the recovery":
        outcomes = rewindjournal.recover_restore_journals([uploads, imaging])
        assert [o["outcome"] for o in outcomes] == ["rolled_back"]
    assert (tree(uploads), tree(other_disk)) == before
    assert journals(uploads) == journals(imaging) == []


def _files(folder: Path) -> dict:
    return {p.relative_to(folder).as_posix(): p.read_text() for p in sorted(folder.rglob("*")) if p.is_file()}


def _added_since(p: Path, journal: Path) -> None:
    (p / "1" / "xrays" / "later.png").write_text("later")


def _added_under_a_name_put_back(p: Path, journal: Path) -> None:
    (p / "1" / "a.png").write_text("desk")


def _added_since_to_an_older_log(p: Path, journal: Path) -> None:
    """A log written before placed lines named the copy they came from."""
    lines = []
    for line in _lines(journal):
        record = json.loads(line)
        if "placed" in record:
            record.pop("crc")
            record.pop("from")
            line = sealed(json.dumps(record))
        lines.append(line)
    (journal / "journal").write_text("".join(line + "\n" for line in lines))
    _added_since(p, journal)


def _without_placed_lines(p: Path, journal: Path) -> None:
    kept = [line for line in _lines(journal) if '"placed"' not in line]
    (journal / "journal").write_text("".join(line + "\n" for line in kept))


@pytest.mark.parametrize("meanwhile, aside", [
    (_added_since, None),
    (_added_since_to_an_older_log, None),
    (_added_under_a_name_put_back, [{"a.png": "desk"}]),
    # each folder the trade made, whole: the copies of the other's files it held
    (_without_placed_lines, [{"a.png": "one"}, {"b.png": "two", "xrays/b2.png": "two, x"}]),
], ids=["a file added since", "a file added since, an older log", "a file under a name put back",
        "a log written without placed lines"])
def test_undoing_a_killed_trade_deletes_nothing_it_did_not_place(tmp_path, caplog, meanwhile, aside):
    """Two folders trade places and the process is killed; then something
    stands in the folder made at 1 that the trade did not place. The
    recovery puts both folders back; what the trade had not placed is
    carried into the folder put back at 1, or, where that holds its name or
    the log cannot tell what was placed, kept aside below the root, named in
    the outcome and a warning. Nothing is ever deleted but what the trade
    placed."""
    up = tmp_path / "uploads"
    p = up / "patients"
    (p / "1").mkdir(parents=True)
    (p / "1" / "a.png").write_text("one")
    (p / "2" / "xrays").mkdir(parents=True)
    (p / "2" / "b.png").write_text("two")
    (p / "2" / "xrays" / "b2.png").write_text("two, x")
    tx = RestoreFileTransaction()
    tx.move_trees([(p / "1", p / "2"), (p / "2", p / "1")], up)
    (journal,) = journals(up)
    meanwhile(p, up / journal)

    with caplog.at_level(logging.WARNING, logger="app.services.rewindjournal"):
        (settled,) = rewindjournal.recover_restore_journals([up])

    assert settled["outcome"] == "rolled_back" and journals(up) == []
    assert _files(p / "2") == {"b.png": "two", "xrays/b2.png": "two, x"}
    kept = [entry for entry in up.iterdir() if entry.name != "patients"]
    if aside is None:
        assert _files(p / "1") == {"a.png": "one", "xrays/later.png": "later"}
        assert kept == [] and "set_aside" not in settled
    else:
        assert _files(p / "1") == {"a.png": "one"}
        assert all(entry.name.startswith("restore-set-aside-") for entry in kept)
        assert sorted((_files(entry) for entry in kept), key=sorted) == sorted(aside, key=sorted)
        assert sorted(settled["set_aside"]) == sorted(map(str, kept))
        assert all(str(entry) in caplog.text for entry in kept)
        assert sorted(os.listdir(p)) == ["1", "2"]


@pytest.mark.parametrize("cut", ["between files", "within a file"])
def test_a_trade_killed_halfway_through_a_copy_is_undone_without_anything_kept_aside(tmp_path, monkeypatch, cut):
    """Killed while it copies a folder into its new place (after a file, or
    while one is half written): the part copied is what its log says it
    places, and goes; nothing is kept aside."""
    up = tmp_path / "uploads"
    p = up / "patients"
    for n in ("1", "2"):
        (p / n).mkdir(parents=True)
        (p / n / "a.png").write_text(n)
        (p / n / "b.png").write_text(n + "b" * 5000)
    before = tree(up)
    copied = []

    def dying_copy(source, target, **kw):
        if copied:
            Path(target).mkdir()
            shutil.copy2(Path(source) / "a.png", Path(target) / "a.png")
            if cut == "within a file":
                (Path(target) / "b.png").write_bytes((Path(source) / "b.png").read_bytes()[:4096])
            raise KeyboardInterrupt
        copied.append(target)
        return real_copytree(source, target, **kw)

    real_copytree = shutil.copytree
    monkeypatch.setattr(shutil, "copytree", dying_copy)
    tx = RestoreFileTransaction()
    with pytest.raises(KeyboardInterrupt):
        tx.move_trees([(p / "1", p / "2"), (p / "2", p / "1")], up)
    monkeypatch.undo()

    (settled,) = rewindjournal.recover_restore_journals([up])

    assert settled["outcome"] == "rolled_back" and "set_aside" not in settled
    assert tree(up) == before
