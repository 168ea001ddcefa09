"""Undoing a killed trade of folders when the desk has worked in the folders
the trade made: a file saved again under a name the trade placed, a file
added at an id whose folder only the trade had made, a recovery killed while
it keeps the desk's files aside or carries them back, and entries the log
says were placed that lead out of the step's folder. Nothing the desk kept
may be lost, and whatever is kept aside must be named by the run that leaves
it so."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path
from unittest import mock

import pytest

from app.services import rewindjournal
from app.services.rewindjournal import RestoreFileTransaction

from ..killpoints import count_calls, killed_at
from .test_rewindjournal import _lines, journals, sealed

ASIDE = "restore-set-aside-"


def _files(folder: Path) -> dict:
    return {p.relative_to(folder).as_posix(): p.read_text() for p in sorted(folder.rglob("*")) if p.is_file()}


def _traded(up: Path, *, both: bool = True) -> Path:
    """uploads/patients with "1" (a.png "one", unless not `both`) and "2"
    (b.png "two"); a trade of their folders killed once made. The patients
    folder."""
    p = up / "patients"
    (p / "2").mkdir(parents=True)
    (p / "2" / "b.png").write_text("two")
    moves = [(p / "2", p / "1")]
    if both:
        (p / "1").mkdir()
        (p / "1" / "a.png").write_text("one")
        moves = [(p / "1", p / "2"), (p / "2", p / "1")]
    RestoreFileTransaction().move_trees(moves, up)
    return p


def _asides(up: Path) -> list:
    return sorted(e for e in up.iterdir() if e.name.startswith(ASIDE))


@pytest.mark.parametrize("how", ["rewritten in place", "replaced by a new file"])
def test_a_file_the_desk_saved_again_under_a_name_the_trade_placed_is_never_lost(tmp_path, how):
    """The trade put 2's b.png into the folder made at 1; the desk saves its
    own newer b.png there (over it, or as a new file of that name). The
    undo puts both folders back and the desk's b.png is kept: at 1, or
    aside and named; never deleted."""
    up = tmp_path / "uploads"
    p = _traded(up)
    if how == "replaced by a new file":
        (p / "1" / "b.png").unlink()
    (p / "1" / "b.png").write_text("desk, newer")

    (settled,) = rewindjournal.recover_restore_journals([up])

    assert settled["outcome"] == "rolled_back"
    assert _files(p / "2") == {"b.png": "two"} and _files(p / "1").get("a.png") == "one"
    kept = [_files(p / "1")] + [_files(a) for a in _asides(up)]
    assert any(f.get("b.png") == "desk, newer" for f in kept)


def test_a_file_the_desk_added_where_only_the_trade_had_made_a_folder_stays_in_that_folder(tmp_path):
    """Only 2 had a folder; the trade moved it to 1, and the desk then added
    later.png at 1. Once undone, 1 holds the desk's file alone (the trade's
    b.png gone back to 2), nothing aside."""
    up = tmp_path / "uploads"
    p = _traded(up, both=False)
    (p / "1" / "later.png").write_text("desk")

    (settled,) = rewindjournal.recover_restore_journals([up])

    assert settled["outcome"] == "rolled_back"
    assert (_files(p / "1"), _files(p / "2")) == ({"later.png": "desk"}, {"b.png": "two"})
    assert _asides(up) == [] and "set_aside" not in settled


def test_what_the_desk_added_in_a_folder_the_trade_made_is_named_when_nothing_is_put_back_there(tmp_path, caplog):
    """The same history as it is settled now: whatever the desk's file is
    moved to, it is kept whole and its folder named in the outcome and in a
    warning; the trade's own copy is not kept with it."""
    up = tmp_path / "uploads"
    p = _traded(up, both=False)
    (p / "1" / "later.png").write_text("desk")
    (p / "1" / "new" / "deep").mkdir(parents=True)
    (p / "1" / "new" / "deep" / "x.png").write_text("desk, deep")

    with caplog.at_level("WARNING", logger="app.services.rewindjournal"):
        (settled,) = rewindjournal.recover_restore_journals([up])

    found = {"later.png": "desk", "new/deep/x.png": "desk, deep"}
    if (p / "1").exists():
        assert _files(p / "1") == found
    else:
        (aside,) = _asides(up)
        assert _files(aside) == found
        assert settled["set_aside"] == [str(aside)] and str(aside) in caplog.text
    assert _files(p / "2") == {"b.png": "two"}


@pytest.mark.parametrize("entry", ["../2/b.png", "/etc/passwd", "./b.png", "b.png/../../2/b.png"])
def test_a_placed_line_naming_an_entry_outside_its_path_refuses_the_log(tmp_path, entry):
    """A sealed "placed" line whose entry leads out of the step's folder (or
    is not written as the module writes one) is damage: nothing is deleted
    anywhere, the journal left in place."""
    up = tmp_path / "uploads"
    p = _traded(up)
    (folder,) = journals(up)
    lines = _lines(up / folder)
    at = next(i for i, line in enumerate(lines) if '"placed"' in line)
    record = json.loads(lines[at])
    record.pop("crc")
    record["entries"] = record["entries"] + [entry]
    lines[at] = sealed(json.dumps(record))
    (up / folder / "journal").write_text("".join(line + "\n" for line in lines))
    before = (_files(p), sorted(os.listdir(up / folder)))

    (settled,) = rewindjournal.recover_restore_journals([up])

    assert settled["outcome"] == "left_in_place"
    assert (_files(p), sorted(os.listdir(up / folder))) == before


def _entries(folder: Path) -> dict:
    """The files (by text) and links (by target) below folder."""
    return {p.relative_to(folder).as_posix(): ("link", os.readlink(p)) if p.is_symlink() else p.read_text()
            for p in sorted(folder.rglob("*")) if p.is_symlink() or p.is_file()}


def _placed_from(up: Path, value) -> None:
    """The last "placed" line of up's journal, sealed again with its "from" set to value."""
    (folder,) = journals(up)
    lines = _lines(up / folder)
    at = max(i for i, line in enumerate(lines) if '"placed"' in line)
    record = json.loads(lines[at])
    record.pop("crc")
    record["from"] = value
    lines[at] = sealed(json.dumps(record))
    (up / folder / "journal").write_text("".join(line + "\n" for line in lines))


@pytest.mark.parametrize("value", ["1", "../1", -1, True, 2, 3, 99],
                         ids=["text", "a path", "negative", "a bool", "a new path's step", "its own step",
                              "no step"])
def test_a_placed_line_naming_no_earlier_saved_copy_as_its_source_refuses_the_log(tmp_path, value):
    """The trade's last "placed" line names as the copy its entries came
    from something else than an earlier step with a saved copy: the log is
    damage, nothing is deleted anywhere, the journal left in place."""
    up = tmp_path / "uploads"
    p = _traded(up)
    _placed_from(up, value)
    (folder,) = journals(up)
    before = (_entries(p), sorted(os.listdir(up / folder)))

    (settled,) = rewindjournal.recover_restore_journals([up])

    assert settled["outcome"] == "left_in_place"
    assert (_entries(p), sorted(os.listdir(up / folder))) == before


def _rewrite_below_a_placed_folder(one: Path) -> dict:
    (one / "xrays" / "b2.png").write_text("desk")
    return {"xrays/b2.png": "desk"}


def _point_a_placed_link_elsewhere(one: Path) -> dict:
    (one / "scan").unlink()
    (one / "scan").symlink_to("elsewhere.png")
    return {"scan": ("link", "elsewhere.png")}


def _put_a_link_for_a_placed_file(one: Path) -> dict:
    (one / "b.png").unlink()
    (one / "b.png").symlink_to("xrays/b2.png")
    return {"b.png": ("link", "xrays/b2.png")}


def _put_a_file_for_a_placed_link(one: Path) -> dict:
    (one / "scan").unlink()
    (one / "scan").write_text("b.png")
    return {"scan": "b.png"}


@pytest.mark.parametrize("desk", [_rewrite_below_a_placed_folder, _point_a_placed_link_elsewhere,
                                  _put_a_link_for_a_placed_file, _put_a_file_for_a_placed_link],
                         ids=["a file below a placed folder rewritten", "a placed link pointed elsewhere",
                              "a link saved over a placed file", "a file saved over a placed link"])
def test_a_placed_entry_the_desk_changed_is_kept_and_the_trades_untouched_copies_go(tmp_path, desk):
    """2 (b.png, xrays/b2.png and a link scan -> b.png) moved to 1 and
    killed; the desk changes one entry the trade placed at 1 (its bytes, a
    link's target, or its kind). The undo puts 2 back whole and leaves at 1
    the desk's entry alone, as the desk left it: every copy the trade placed
    there unchanged is gone, nothing aside."""
    up = tmp_path / "uploads"
    p = up / "patients"
    (p / "2" / "xrays").mkdir(parents=True)
    (p / "2" / "b.png").write_text("two")
    (p / "2" / "xrays" / "b2.png").write_text("two, x")
    (p / "2" / "scan").symlink_to("b.png")
    own = _entries(p / "2")
    RestoreFileTransaction().move_trees([(p / "2", p / "1")], up)
    kept = desk(p / "1")

    (settled,) = rewindjournal.recover_restore_journals([up])

    assert settled["outcome"] == "rolled_back"
    assert (_entries(p / "2"), _entries(p / "1")) == (own, kept)
    assert _asides(up) == []


def _traded_into_another_root(tmp_path: Path):
    """a/patients/2 (b.png, c.png) moved to b/2 in another root, killed; the
    desk then saves its own b.png at b/2. The two roots."""
    a, b = tmp_path / "a", tmp_path / "b"
    (a / "patients" / "2").mkdir(parents=True)
    (a / "patients" / "2" / "b.png").write_text("two")
    (a / "patients" / "2" / "c.png").write_text("two, c")
    b.mkdir()
    RestoreFileTransaction().move_trees([(a / "patients" / "2", b / "2")], a, b)
    (b / "2" / "b.png").write_text("desk")
    return a, b


def test_a_trade_into_another_root_tells_its_copies_by_the_saved_copy_in_the_sources_journal(tmp_path):
    """The copies at b/2 came from the copy saved in a's journal: the undo
    deletes c.png (as copied) and keeps the desk's b.png at b/2, a's folder
    back whole."""
    a, b = _traded_into_another_root(tmp_path)

    (settled,) = rewindjournal.recover_restore_journals([a, b])

    assert settled["outcome"] == "rolled_back"
    assert _entries(a / "patients" / "2") == {"b.png": "two", "c.png": "two, c"}
    assert _entries(b / "2") == {"b.png": "desk"} and _asides(b) == []
    assert journals(a) == journals(b) == []


def test_a_trade_into_another_root_settled_without_the_sources_journal_is_left_in_place(tmp_path):
    """Recovered with b alone, the saved copy its placed line names is in
    no log found: nothing at b/2 can be told the trade's, and nothing is
    touched."""
    a, b = _traded_into_another_root(tmp_path)
    before = _entries(b / "2")

    (settled,) = rewindjournal.recover_restore_journals([b])

    assert settled["outcome"] == "left_in_place"
    assert _entries(b / "2") == before and len(journals(a)) == len(journals(b)) == 1


def test_a_placed_folder_the_desk_replaced_by_a_link_is_never_followed(tmp_path):
    """The trade placed 2's xrays/ folder at 1; it is then replaced by a link
    to a folder outside holding a file of the name the trade placed. The
    undo removes the link, never what it reaches."""
    up = tmp_path / "uploads"
    p = up / "patients"
    (p / "2" / "xrays").mkdir(parents=True)
    (p / "2" / "xrays" / "b.png").write_text("two")
    RestoreFileTransaction().move_trees([(p / "2", p / "1")], up)
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "b.png").write_text("outside")
    for e in sorted((p / "1" / "xrays").iterdir()):
        e.unlink()
    (p / "1" / "xrays").rmdir()
    (p / "1" / "xrays").symlink_to(outside, target_is_directory=True)

    (settled,) = rewindjournal.recover_restore_journals([up])

    assert settled["outcome"] == "rolled_back"
    assert (outside / "b.png").read_text() == "outside"
    assert _files(p / "2") == {"xrays/b.png": "two"}


def test_undoing_a_trade_of_a_linked_folder_carries_none_of_its_copy_into_the_other(tmp_path):
    """1 is a link to a folder outside (ali.png), 2 an ordinary folder
    (sara.png); their trade is killed once made. Undone: the link back at
    1, 2 holding sara.png alone, nothing aside, the folder outside whole."""
    up = tmp_path / "uploads"
    p = up / "patients"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "ali.png").write_text("ali")
    p.mkdir(parents=True)
    (p / "1").symlink_to(outside, target_is_directory=True)
    (p / "2").mkdir()
    (p / "2" / "sara.png").write_text("sara")
    RestoreFileTransaction().move_trees([(p / "1", p / "2"), (p / "2", p / "1")], up)

    (settled,) = rewindjournal.recover_restore_journals([up])

    assert settled["outcome"] == "rolled_back"
    assert os.readlink(p / "1") == str(outside) and _files(outside) == {"ali.png": "ali"}
    assert _files(p / "2") == {"sara.png": "sara"}
    assert _asides(up) == []


def test_two_transactions_journals_on_a_copied_root_are_settled_each_by_its_own_fate(tmp_path):
    """In one root, a transaction that committed (its token the database's)
    and one that did not, both killed with their journals there; the root
    then comes back as a copy elsewhere. The committed one's journal goes,
    its new content kept; the other's stays in place, its moves untouched."""
    was, now = tmp_path / "mount-1", tmp_path / "mount-2"
    was.mkdir()
    (was / "a.txt").write_text("a")
    (was / "b.txt").write_text("b")
    done = RestoreFileTransaction()
    done.note_commit_token({"value": "t1"})
    done.clear(was, keep_children=[was / "b.txt"])
    (was / "a.txt").write_text("new a")
    pending = RestoreFileTransaction()
    pending.note_commit_token({"value": "t2"})
    pending.clear(was, keep_children=[was / "a.txt"])
    left = set(journals(was)) - {done._journals[was.resolve()].name}
    shutil.copytree(was, now, symlinks=True)
    shutil.rmtree(was)

    outcomes = rewindjournal.recover_restore_journals([now], committed=lambda token: token == {"value": "t1"})

    assert sorted(o["outcome"] for o in outcomes) == ["kept", "left_in_place"]
    assert set(journals(now)) == left
    assert (now / "a.txt").read_text() == "new a" and not (now / "b.txt").exists()


# ---- a recovery killed while it keeps the desk's files aside -----------------------

RECOVER = ("import json, sys\n"
           "from app.services import rewindjournal\n"
           "print(json.dumps(rewindjournal.recover_restore_journals([sys.argv[1]])))\n")
CALLS = ("rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "mkdir", "mkdirat", "fdatasync")


def _a_trade_the_desk_worked_in(place: Path) -> Path:
    """A killed trade of 1's and 2's folders; since, the desk added
    later.png at 1 (carried back into 1's folder once undone) and, at 2, a
    b.png of its own beside the copy of a.png (its name clashes with 2's
    own b.png: it stays aside). The uploads root."""
    up = place / "uploads"
    p = _traded(up)
    (p / "1" / "later.png").write_text("desk at 1")
    (p / "2" / "b.png").write_text("desk at 2")
    return up


def _a_trade_killed_before_its_copies_where_the_desk_made_1_anew(place: Path) -> Path:
    """A trade of 1's and 2's folders killed once both are saved, before
    either is filled; since, the desk made 1's folder anew with later.png in
    it (carried into 1's folder put back). The uploads root."""
    up = place / "uploads"
    p = up / "patients"
    for n, name in (("1", "a.png"), ("2", "b.png")):
        (p / n).mkdir(parents=True)
        (p / n / name).write_text({"1": "one", "2": "two"}[n])
    with mock.patch.object(shutil, "copytree", side_effect=KeyboardInterrupt), pytest.raises(KeyboardInterrupt):
        RestoreFileTransaction().move_trees([(p / "1", p / "2"), (p / "2", p / "1")], up)
    (p / "1").mkdir()
    (p / "1" / "later.png").write_text("desk at 1")
    return up


def _a_trade_the_desk_worked_in_below_a_placed_folder(place: Path) -> Path:
    """A killed trade of 1's folder and 2's (b.png, xrays/b2.png); since, the
    desk added xrays/later.png at 1, below the xrays folder the trade placed
    there (carried into 1's folder put back, which has no xrays folder of its
    own). The uploads root."""
    up = place / "uploads"
    p = up / "patients"
    (p / "1").mkdir(parents=True)
    (p / "1" / "a.png").write_text("one")
    (p / "2" / "xrays").mkdir(parents=True)
    (p / "2" / "b.png").write_text("two")
    (p / "2" / "xrays" / "b2.png").write_text("two, x")
    RestoreFileTransaction().move_trees([(p / "1", p / "2"), (p / "2", p / "1")], up)
    (p / "1" / "xrays" / "later.png").write_text("desk at 1")
    return up


# how the desk worked meanwhile: the setup, what it left where (a file named in BACK_AT_1 may be back at
# 1), and 2's own folder
DESK_WORK = {
    "in the folders the trade made": (_a_trade_the_desk_worked_in, {"later.png": "desk at 1", "b.png": "desk at 2"},
                                      {"b.png": "two"}),
    "at 1 made anew where the trade had taken it": (_a_trade_killed_before_its_copies_where_the_desk_made_1_anew,
                                                    {"later.png": "desk at 1"}, {"b.png": "two"}),
    "below a folder the trade placed at 1": (_a_trade_the_desk_worked_in_below_a_placed_folder,
                                             {"xrays/later.png": "desk at 1"}, {"b.png": "two", "xrays/b2.png": "two, x"}),
}
BACK_AT_1 = {"later.png", "xrays/later.png"}


def _recovery(up: Path) -> list:
    return [sys.executable, "-c", RECOVER, str(up)]


@pytest.mark.timeout(900)
@pytest.mark.parametrize("work", list(DESK_WORK))
def test_a_recovery_killed_at_any_point_names_or_carries_back_what_the_desk_added(tmp_path, work):
    """The recovery of that trade is killed at each of its file calls, and
    then runs again to its end. Each time the clinic's own folders are back
    whole, the desk's later.png is in 1's folder or in a set-aside folder the
    last run names, and its b.png of 2 (where it made one) in a set-aside
    folder named so."""
    setup, desk, two = DESK_WORK[work]
    env = dict(os.environ, KILLPOINT_DIR=str(tmp_path))
    counted = setup(tmp_path / "counted")
    counts = count_calls(_recovery(counted), env, calls=CALLS)
    walked = 0
    failures = []
    for call in sorted(counts):
        for n in range(1, counts[call] + 1):
            place = tmp_path / f"{call}-{n}"
            up = setup(place)
            if not killed_at(_recovery(up), env, call, n):
                continue
            walked += 1
            done = subprocess.run(_recovery(up), env=env, capture_output=True, text=True, timeout=300)
            assert done.returncode == 0, done.stderr
            named = {a for o in json.loads(done.stdout) for a in o.get("set_aside", [])}
            p = up / "patients"
            held = {str(a): _files(a) for a in _asides(up)}
            ok = (journals(up) == [] and _files(p / "2") == two
                  and {"a.png": "one"}.items() <= _files(p / "1").items())
            for name, text in desk.items():
                if name in BACK_AT_1 and _files(p / "1").get(name) == text:
                    continue
                ok = ok and any(f.get(name) == text and a in named for a, f in held.items())
            if not ok:
                failures.append((call, n, _files(p / "1"), held, sorted(named)))
    assert walked
    assert failures == [], "\n".join(map(repr, failures))
