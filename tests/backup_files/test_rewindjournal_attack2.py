"""Undoing a killed trade or copy of folders, against what the desk and
other writers leave in the folders it made or took away: files whose names
look like a killed write's temporary, a writer still at work there, a file
written while a folder is copied, an upload where a folder was taken away,
names no text codec likes. Nothing the desk kept may be lost, no person's
folder may take in another's file, and whatever is kept aside is named."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from app.services import rewindjournal

from .test_rewindjournal_attack import _asides, _files, _traded

HEX = "0123456789abcdef" * 2


def _kept(up: Path, folder: Path) -> list:
    """What stands at `folder` and in every set-aside folder of `up`."""
    return [_files(folder) if folder.exists() else {}] + [_files(a) for a in _asides(up)]


@pytest.mark.parametrize("where", ["", "desk-made/"])
def test_a_desk_upload_named_like_a_killed_writes_temporary_outlives_the_undo_of_a_trade(tmp_path, where):
    """The trade put 2's folder at 1; the desk then uploads to 1 a file named
    "<name>.<32 hex>.tmp" (at the folder's top, or in a folder it made
    there), beside an ordinary one. Once undone, both desk files are kept:
    at 1, or aside and named."""
    up = tmp_path / "uploads"
    p = _traded(up)
    odd = f"{where}scan.dcm.{HEX}.tmp"
    (p / "1" / odd).parent.mkdir(parents=True, exist_ok=True)
    (p / "1" / odd).write_text("desk upload")
    (p / "1" / "note.txt").write_text("desk note")

    (settled,) = rewindjournal.recover_restore_journals([up])

    assert settled["outcome"] == "rolled_back"
    assert _files(p / "2") == {"b.png": "two"}
    kept = _kept(up, p / "1")
    assert any(f.get("note.txt") == "desk note" for f in kept)
    assert any(f.get(odd) == "desk upload" for f in kept), kept


# A writer of storage/cache/state.json as sup/atomicwrite.hpp writes one: the
# folder's flock held from before its temporary is made to after its rename.
# It renames once told to go on, or once another process waits for that lock.
WRITER = r"""
import fcntl, os, select, sys
folder, temp = sys.argv[1], sys.argv[2]
fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX)
inode = str(os.fstat(fd).st_ino)
with open(os.path.join(folder, temp), "w") as fh:
    fh.write("live write")
print("ready", flush=True)
def waited_for():
    with open("/proc/locks") as fh:
        return any("->" in line and line.split()[-3].split(":")[-1] == inode for line in fh)
while not waited_for() and not select.select([sys.stdin], [], [], 0.05)[0]:
    pass
try:
    os.rename(os.path.join(folder, temp), os.path.join(folder, "state.json"))
    print("renamed", flush=True)
except OSError as e:
    print(type(e).__name__, flush=True)
"""


def test_a_live_write_below_a_folder_a_killed_copy_made_is_not_cut_short_by_the_undo(tmp_path):
    """A copy into storage made storage/cache and was killed; another process
    is writing storage/cache/state.json (its temporary written, the folder's
    lock held). The recovery never takes that temporary from under it: the
    write lands, and its file is kept at cache or aside and named."""
    storage, stage = tmp_path / "storage", tmp_path / "stage"
    storage.mkdir()
    (stage / "cache").mkdir(parents=True)
    (stage / "cache" / "c.bin").write_text("archive")
    rewindjournal.RestoreFileTransaction().copy_tree(stage, storage)  # killed: never left
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(storage / "cache"), f"state.json.{HEX}.tmp"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "ready"
        (settled,) = rewindjournal.recover_restore_journals([storage])
        try:
            writer.stdin.write("go\n")
            writer.stdin.flush()
        except BrokenPipeError:  # it went on once the recovery waited for its lock, and is done
            pass
        wrote = writer.stdout.readline().strip()
    finally:
        writer.kill()
        writer.wait()

    assert settled["outcome"] == "rolled_back"
    assert wrote == "renamed"
    held = [a for a in _asides(storage) if _files(a).get("state.json") == "live write"]
    if held:
        assert [str(a) for a in held] == settled["set_aside"]
    else:
        assert _files(storage / "cache").get("state.json") == "live write"
    assert not (storage / "cache" / "c.bin").exists()


@pytest.mark.parametrize("linked", [False, True], ids=["folder", "linked folder"])
def test_a_file_written_into_a_traded_folder_while_it_is_copied_stays_out_of_the_other_persons_folder(
        tmp_path, monkeypatch, linked):
    """1 (a.png) and 2 trade places; 2's folder (its own, or a link to a
    share) gets sara-late.png from the imaging while its copy into 1 starts,
    after the trade listed what it places; then the trade is killed. Undone,
    1 holds 1's files alone: 2's late file is never carried into 1's chart."""
    up = tmp_path / "uploads"
    p = up / "patients"
    (p / "1").mkdir(parents=True)
    (p / "1" / "a.png").write_text("one")
    two = tmp_path / "share" if linked else p / "2"
    two.mkdir(parents=True)
    (two / "sara.png").write_text("sara")
    if linked:
        (p / "2").symlink_to(two, target_is_directory=True)
    real_copytree = shutil.copytree

    def imaging_writes_meanwhile(source, target, **kw):
        if "sara.png" in os.listdir(source):
            (Path(source) / "sara-late.png").write_text("sara, later")
        return real_copytree(source, target, **kw)

    monkeypatch.setattr(shutil, "copytree", imaging_writes_meanwhile)
    rewindjournal.RestoreFileTransaction().move_trees([(p / "1", p / "2"), (p / "2", p / "1")], up)  # killed
    monkeypatch.undo()

    (settled,) = rewindjournal.recover_restore_journals([up])

    assert settled["outcome"] == "rolled_back"
    assert _files(p / "1") == {"a.png": "one"}
    assert _files(p / "2") == {"sara.png": "sara", "sara-late.png": "sara, later"}


def test_names_with_newlines_dashes_and_bytes_not_utf8_are_placed_undone_and_carried_back(tmp_path):
    """2's folder holds files whose names hold a newline, open with a dash or
    are not UTF-8; the trade puts them at 1 and the desk adds more such names
    there, in a folder of its own too. Undone: 2's files back at 2 alone,
    1's and the desk's at 1, nothing aside: each name is listed, removed and
    carried as the bytes it is."""
    up = tmp_path / "uploads"
    p = up / "patients"
    names = [b"line\nbreak.png", b"-rf", b"\xff\xfe.png", b"dir\n\xc3(/-x.png"]
    for n in ("1", "2"):
        (p / n).mkdir(parents=True)
    (p / "1" / "a.png").write_text("one")
    for name in names:
        target = os.path.join(bytes(p / "2"), name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as fh:
            fh.write(b"two:" + name)
    rewindjournal.RestoreFileTransaction().move_trees([(p / "1", p / "2"), (p / "2", p / "1")], up)  # killed
    desk = [b"desk\n\x80.png", b"--desk.png", b"new\xff/-\n.png"]
    for name in desk:
        target = os.path.join(bytes(p / "1"), name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as fh:
            fh.write(b"desk:" + name)

    (settled,) = rewindjournal.recover_restore_journals([up])

    def raw(folder: Path) -> dict:
        found = {}
        for top, _, files in os.walk(bytes(folder)):
            for f in files:
                path = os.path.join(top, f)
                with open(path, "rb") as fh:
                    found[os.path.relpath(path, bytes(folder))] = fh.read()
        return found

    assert settled["outcome"] == "rolled_back" and "set_aside" not in settled
    assert raw(p / "2") == {n: b"two:" + n for n in names}
    assert raw(p / "1") == {b"a.png": b"one", **{n: b"desk:" + n for n in desk}}
    assert _asides(up) == []


def test_a_desk_upload_where_a_killed_trade_had_taken_the_folder_away_outlives_its_undo(tmp_path, monkeypatch):
    """The trade of 1 and 2 is killed once both folders are saved into the
    journal, before either is filled: 1 has no folder. The desk uploads
    later.png to 1 (its folder made anew). Undone, 1's folder is back with
    a.png, and later.png is kept: at 1, or aside and named."""
    up = tmp_path / "uploads"
    p = up / "patients"
    for n, name in (("1", "a.png"), ("2", "b.png")):
        (p / n).mkdir(parents=True)
        (p / n / name).write_text(n)

    def killed(*a, **kw):
        raise KeyboardInterrupt

    monkeypatch.setattr(shutil, "copytree", killed)
    with pytest.raises(KeyboardInterrupt):
        rewindjournal.RestoreFileTransaction().move_trees([(p / "1", p / "2"), (p / "2", p / "1")], up)
    monkeypatch.undo()
    assert not (p / "1").exists()
    (p / "1").mkdir()
    (p / "1" / "later.png").write_text("desk")

    (settled,) = rewindjournal.recover_restore_journals([up])

    assert settled["outcome"] == "rolled_back"
    assert _files(p / "2") == {"b.png": "2"}
    assert _files(p / "1").get("a.png") == "1"
    kept = _kept(up, p / "1")
    assert any(f.get("later.png") == "desk" for f in kept), kept


# (where the person's files lie, the link's text, the transaction's root, whose folder links there)
LINKED = {
    "journal in the root": ("patients/ali-files", "ali-files", "", "1"),
    "patients folder its own root": ("ali-archive", "../ali-archive", "patients", "1"),
    # read from the journal folder, its text would name 1's saved copy (step 0)
    "its text a saved step's number": ("patients/0", "0", "", "2"),
}


@pytest.mark.parametrize("layout", list(LINKED))
def test_a_trade_of_a_persons_folder_that_is_a_relative_link_copies_what_the_link_leads_to(tmp_path, layout):
    """One person's folder is a relative link to Ali's files (a sibling folder
    of patients/, one beside the patients folder on its share, as the clinic
    made it, or one whose text is a number), the other's an ordinary folder
    of Sara's; the trade of 1 and 2 is committed: the linked id's files show
    at the other id, Sara's at the linked one, and undone the link is back as
    it was."""
    up = tmp_path / "uploads"
    p = up / "patients"
    p.mkdir(parents=True)
    where, text, root, linked = LINKED[layout]
    other = "2" if linked == "1" else "1"
    ali = up / where
    ali.mkdir()
    (ali / "ali.png").write_text("ali")
    (p / linked).symlink_to(text, target_is_directory=True)
    (p / other).mkdir()
    (p / other / "sara.png").write_text("sara")

    with pytest.raises(KeyboardInterrupt):
        with rewindjournal.RestoreFileTransaction() as tx:
            tx.move_trees([(p / "1", p / "2"), (p / "2", p / "1")], up / root)
            assert (_files(p / other), _files(p / linked)) == ({"ali.png": "ali"}, {"sara.png": "sara"})
            raise KeyboardInterrupt
    assert os.readlink(p / linked) == text and _files(p / other) == {"sara.png": "sara"}

    with rewindjournal.RestoreFileTransaction() as tx:
        tx.move_trees([(p / "1", p / "2"), (p / "2", p / "1")], up / root)
        tx.commit()

    assert (_files(p / other), _files(p / linked)) == ({"ali.png": "ali"}, {"sara.png": "sara"})
    assert _files(ali) == {"ali.png": "ali"}
