"""Undoing a killed trade of folders when what a placed copy is judged
against has moved on: a person's folder that is a link whose target was
removed or replaced before the recovery, a link to another person's folder
the same trade moves, and the desk's own saves over a placed file that look
like it by their times, their beginning or their inode. No chart may show
another person's file, nothing the desk kept may be lost, and whatever is
kept aside is named."""

import os
import shutil
import sys
from pathlib import Path

import pytest

from app.services import rewindjournal
from app.services.rewindjournal import RestoreFileTransaction

from ..killpoints import count_calls, killed_at, points
from .test_rewindjournal import journals
from .test_rewindjournal_attack import _asides, _files
from .test_rewindjournal_histories import committed_on_disk


def _shown(p: Path) -> dict:
    """Each id's folder below patients/ (a link: its text) as it reads."""
    return {e.name: os.readlink(e) if e.is_symlink() else _files(e) for e in sorted(p.iterdir())}


def _remove(ali: Path) -> None:
    shutil.rmtree(ali)


def _replace(ali: Path) -> None:
    ali.rename(ali.with_name("ali-old"))
    ali.mkdir()
    (ali / "scan.png").write_text("ali, new")


def _rewrite(ali: Path) -> None:
    (ali / "ali.png").write_text("ALI, RETAKEN")


@pytest.mark.parametrize("meanwhile", [_remove, _replace, _rewrite],
                         ids=["removed", "replaced by a new folder", "its file saved anew"])
def test_a_saved_links_target_changed_before_the_recovery_puts_none_of_its_copy_in_the_other_chart(tmp_path, meanwhile):
    """Ali's folder at 1 is a link (absolute, as to a share) to ali-files;
    Sara's at 2 an ordinary folder. The trade of 1 and 2 is killed once both
    copies are placed. Before the next start ali-files is removed (its share
    gone), replaced by a new folder, or Ali's file in it saved anew (an
    imaging device writing there). Undone, 1 is the link again and Sara's
    folder at 2 holds Sara's file alone: a copy of Ali's file kept is set
    aside and named."""
    up = tmp_path / "uploads"
    p = up / "patients"
    p.mkdir(parents=True)
    ali = up / "ali-files"
    ali.mkdir()
    (ali / "ali.png").write_text("ali")
    (p / "1").symlink_to(ali, target_is_directory=True)
    (p / "2").mkdir()
    (p / "2" / "sara.png").write_text("sara")
    RestoreFileTransaction().move_trees([(p / "1", p / "2"), (p / "2", p / "1")], up)
    assert (_files(p / "1"), _files(p / "2")) == ({"sara.png": "sara"}, {"ali.png": "ali"})
    meanwhile(ali)

    (settled,) = rewindjournal.recover_restore_journals([up])

    assert settled["outcome"] == "rolled_back"
    assert os.readlink(p / "1") == str(ali)
    assert _files(p / "2") == {"sara.png": "sara"}
    named = [Path(a) for a in settled.get("set_aside", [])]
    assert named == _asides(up)
    assert meanwhile is _rewrite or any(_files(a).get("ali.png") == "ali" for a in named)


# a trade of 1 (a link to 3's folder) and 2, and of 3 and 4, in either order
ALSO_TRADED = {
    "the link's trade first": [("1", "2"), ("2", "1"), ("3", "4"), ("4", "3")],
    "the target's trade first": [("3", "4"), ("4", "3"), ("1", "2"), ("2", "1")],
}


@pytest.mark.parametrize("moves", list(ALSO_TRADED.values()), ids=list(ALSO_TRADED))
def test_a_link_to_another_persons_folder_that_the_same_trade_moves_copies_what_it_showed(tmp_path, moves):
    """The folder at 1 is a relative link to 3's folder: 1's chart shows
    person 3's file. One committed trade moves 1 to 2 and 2 to 1, and 3 to 4
    and 4 to 3. Then 2 shows what 1 showed (person 3's file), 1 person 2's,
    4 person 3's and 3 person 4's; no chart shows a file it did not show
    before under the id it moved from."""
    up = tmp_path / "uploads"
    p = up / "patients"
    p.mkdir(parents=True)
    for n in "234":
        (p / n).mkdir()
        (p / n / f"p{n}.png").write_text(f"person {n}")
    (p / "1").symlink_to("3", target_is_directory=True)

    with RestoreFileTransaction() as tx:
        tx.move_trees([(p / a, p / b) for a, b in moves], up)
        tx.commit()

    shown = _shown(p)
    assert shown["2"] == {"p3.png": "person 3"} and shown["4"] == {"p3.png": "person 3"}
    assert shown["3"] == {"p4.png": "person 4"}


def test_a_link_into_a_folder_below_another_source_refuses_the_trade_before_anything_moves(tmp_path):
    """The folder at 1 is a link to 3's xrays folder, and the same trade
    moves 3: what 1 showed cannot be copied whole, so the trade is refused
    and every folder stays as it was."""
    up = tmp_path / "uploads"
    p = up / "patients"
    (p / "3" / "xrays").mkdir(parents=True)
    (p / "3" / "xrays" / "p3.png").write_text("person 3")
    (p / "2").mkdir()
    (p / "2" / "p2.png").write_text("person 2")
    (p / "1").symlink_to("3/xrays", target_is_directory=True)
    before = _shown(p)

    with pytest.raises(ValueError, match="Unsafe restore destination"):
        with RestoreFileTransaction() as tx:
            tx.move_trees([(p / "1", p / "2"), (p / "2", p / "1"), (p / "3", p / "4")], up)
            tx.commit()

    assert _shown(p) == before and journals(up) == []


def _same_size_times_put_back(b: Path) -> str:
    """Saved with other bytes of the same length, its times then restored
    (as cp -p and rsync -t do)."""
    before = os.stat(b)
    b.write_text("TWO, THE DESK'S!")
    os.utime(b, ns=(before.st_atime_ns, before.st_mtime_ns))
    return "TWO, THE DESK'S!"


def _a_hard_link_to_person_3s_file(b: Path) -> str:
    b.unlink()
    os.link(b.parent.parent / "3" / "c.png", b)
    return "person 3"


def _cut_to_its_beginning(b: Path) -> str:
    b.write_text("two")
    return "two"


@pytest.mark.parametrize("desk", [_same_size_times_put_back, _a_hard_link_to_person_3s_file, _cut_to_its_beginning],
                         ids=["other bytes, times restored", "a hard link to another file", "its beginning alone"])
def test_the_desks_save_over_a_placed_file_keeps_its_bytes_whatever_its_times_or_inode(tmp_path, desk):
    """The trade of 1 and 2 put 2's b.png at 1, killed before its commit;
    the desk saves over that b.png. Undone, 2's folder is back whole and
    the desk's bytes are kept: at 1, aside and named, or (where they are the
    beginning of the copy) as the start of 2's b.png put back. 3's file is
    untouched."""
    up = tmp_path / "uploads"
    p = up / "patients"
    for n, name, text in (("1", "a.png", "one"), ("2", "b.png", "two, the trade's"), ("3", "c.png", "person 3")):
        (p / n).mkdir(parents=True)
        (p / n / name).write_text(text)
    RestoreFileTransaction().move_trees([(p / "1", p / "2"), (p / "2", p / "1")], up)
    saved = desk(p / "1" / "b.png")

    (settled,) = rewindjournal.recover_restore_journals([up])

    assert settled["outcome"] == "rolled_back"
    assert _files(p / "2") == {"b.png": "two, the trade's"} and _files(p / "3") == {"c.png": "person 3"}
    assert _files(p / "1").get("a.png") == "one"
    named = [Path(a) for a in settled.get("set_aside", [])]
    assert named == _asides(up)
    kept = [_files(p / "1").get("b.png")] + [_files(a).get("b.png") for a in named]
    assert saved in kept or "two, the trade's".startswith(saved)


LINKED_TRADE = ("import sys\n"
                "from pathlib import Path\n"
                "from app.services.rewindjournal import RestoreFileTransaction\n"
                "up = Path(sys.argv[1])\n"
                "p = up / 'patients'\n"
                "with RestoreFileTransaction() as tx:\n"
                "    tx.move_trees([(p / '1', p / '2'), (p / '2', p / '1')], up)\n"
                "    tx.commit()\n")


def _linked_clinic(place: Path, text: str) -> Path:
    """Ali's folder at 1 a link to ali-files (its text absolute, or
    relative), Sara's at 2 a folder. The uploads root."""
    up = place / "uploads"
    p = up / "patients"
    p.mkdir(parents=True)
    (up / "ali-files").mkdir()
    (up / "ali-files" / "ali.png").write_text("ali")
    (up / "ali-files" / "scans").mkdir()
    (up / "ali-files" / "scans" / "pan.png").write_text("ali, pan")
    (p / "1").symlink_to(up / "ali-files" if text == "absolute" else "../ali-files", target_is_directory=True)
    (p / "2").mkdir()
    (p / "2" / "sara.png").write_text("sara")
    return up


@pytest.mark.timeout(900)
@pytest.mark.parametrize("text", ["absolute", "relative"])
def test_a_trade_of_a_linked_folder_killed_at_any_point_ends_wholly_old_or_wholly_new(tmp_path, text):
    """The trade of 1 (a link to Ali's files) and 2 (Sara's folder) is
    killed at each of its file calls; the next start's recovery ends it
    wholly old (1 the link, 2 Sara's) or, once its commit was written,
    wholly new (2 Ali's files, 1 Sara's); Ali's files where the link leads
    are never touched, and no journal nor set-aside folder is left."""
    env = dict(os.environ, KILLPOINT_DIR=str(tmp_path))
    ali = {"ali.png": "ali", "scans/pan.png": "ali, pan"}
    counts = count_calls([sys.executable, "-c", LINKED_TRADE, str(_linked_clinic(tmp_path / "counted", text))], env)
    walked, failures = 0, []
    for call, n in points(counts):
        up = _linked_clinic(tmp_path / f"{call}-{n}", text)
        p = up / "patients"
        if not killed_at([sys.executable, "-c", LINKED_TRADE, str(up)], env, call, n):
            continue
        walked += 1
        new = committed_on_disk(up)
        rewindjournal.recover_restore_journals([up])
        if new:
            ok = not (p / "1").is_symlink() and (_files(p / "1"), _files(p / "2")) == ({"sara.png": "sara"}, ali)
        else:
            was = str(up / "ali-files") if text == "absolute" else "../ali-files"
            ok = (p / "1").is_symlink() and os.readlink(p / "1") == was
            ok = ok and _files(p / "2") == {"sara.png": "sara"}
        ok = ok and _files(up / "ali-files") == ali and journals(up) == [] and _asides(up) == []
        if not ok:
            failures.append((call, n, new, _shown(p), _asides(up)))
    assert walked
    assert failures == [], "\n".join(map(repr, failures))
