"""An uploads root's patient folders through generated histories of folder
trades (restores that move patients' folders to other ids): trades run to
their end, trades killed at a file-system call in a process of their own
(then the desk works on, in the folders the trade made too), the next
start's recovery, a recovery itself killed at a call, and a power cut (a
trade killed, then the next start at once).

Every file holds a text no other write ever held, naming the person whose
folder it was written in, so a loss or a file in the wrong folder shows.

Invariants after every step: no text the start state or the desk wrote is
lost (while a journal is pending it may stand anywhere below the root);
once a recovery has run to its end no journal is left, every patient file
is where the model says, the trade wholly undone or wholly kept as its
commit decided, each file the desk wrote meanwhile at its path or inside a
set-aside folder that run named (a set-aside folder holding nothing else),
the temporaries of the desk's writes killed in a folder the trade made gone
with it, and no patient folder holds a file of another id's person."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import uuid
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from hypothesis import strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, initialize, invariant, precondition, rule,
                                 run_state_machine_as_test)

from app.services import rewindjournal
from app.services.rewindjournal import RestoreFileTransaction

from ..killpoints import count_calls, killed_at
from ..stateful import budget

JOURNAL = ".quorvel-restore-"
ASIDE = "restore-set-aside-"
IDS = range(1, 8)
SUBFOLDERS = ("", "xrays/", "notes/")
# the calls a trade or a recovery is killed at
KILL_CALLS = ("rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "mkdir", "mkdirat", "write",
              "fdatasync", "sendfile", "copy_file_range")

TRADE = ("import json, sys\n"
         "from pathlib import Path\n"
         "from app.services.rewindjournal import RestoreFileTransaction\n"
         "root = Path(sys.argv[1])\n"
         "p = root / 'patients'\n"
         "with RestoreFileTransaction() as tx:\n"
         "    tx.move_trees([(p / str(a), p / str(b)) for a, b in json.loads(sys.argv[2])], root)\n"
         "    tx.commit()\n")
# its outcomes written beside the root, in "<root>.outcomes.json"
RECOVER = ("import json, os, sys\n"
           "from app.services import rewindjournal\n"
           "outcomes = rewindjournal.recover_restore_journals([sys.argv[1]])\n"
           "with open(sys.argv[1] + '.outcomes.part', 'w') as fh:\n"
           "    fh.write(json.dumps(outcomes))\n"
           "os.replace(sys.argv[1] + '.outcomes.part', sys.argv[1] + '.outcomes.json')\n")


def person_of(text: str) -> str:
    return text.split("|", 1)[0]


def disk(root: Path) -> dict:
    """Every file below root by its place: ("id", n, rel) in patient folder n,
    ("aside", name, rel) in a set-aside folder, ("other", rel) elsewhere (the
    journals). Its text."""
    out = {}
    for path in sorted(root.rglob("*")):
        if path.is_symlink() or not path.is_file():
            continue
        rel = path.relative_to(root).parts
        if rel[0] == "patients" and len(rel) > 2 and rel[1].isdigit():
            key = ("id", int(rel[1]), "/".join(rel[2:]))
        elif rel[0].startswith(ASIDE):
            key = ("aside", rel[0], "/".join(rel[1:]))
        else:
            key = ("other", "/".join(rel))
        out[key] = path.read_text()
    return out


def journal_folders(root: Path) -> list:
    return sorted(p for p in root.iterdir() if p.name.startswith(JOURNAL))


def journals_with_a_header(root: Path) -> bool:
    """Whether a journal folder holds a log with its header whole (one cut
    off before it is removed with no outcome)."""
    return any(not f.name.endswith(".discard") and (f / "journal").exists() and b"\n" in (f / "journal").read_bytes()
               for f in journal_folders(root))


def committed_on_disk(root: Path) -> bool:
    """Whether the killed trade got as far as its commit: a log holding the
    commit line, or its folder already being discarded."""
    for folder in journal_folders(root):
        if folder.name.endswith(".discard"):
            return True
        log = folder / "journal"
        if log.exists() and '"committed": true' in log.read_text():
            return True
    return False


@dataclass
class Pending:
    """A killed trade whose journal the next start settles."""
    moves: list                 # (source id, target id)
    committed: bool             # the journal holds its commit: the new arrangement stays
    new_loc: dict               # text -> (id, rel) once kept
    new_people: dict            # id -> person once kept
    placed: dict                # target id -> the entries (rel) its copy placed there
    meanwhile: dict = field(default_factory=dict)  # text -> (id, rel): the desk's writes in touched folders
    temps: set = field(default_factory=set)        # (id, rel, in a folder the trade made) of the desk's
    #                                                writes killed before their rename
    labels: dict = field(default_factory=dict)     # id -> person of the desk's writes at an id no one had
    recovery_tried: bool = False

    @property
    def touched(self) -> set:
        return {s for s, _ in self.moves} | {t for _, t in self.moves}


class TradeHistories(RuleBasedStateMachine):
    work: Path = None  # the test's own tmp_path (set by the fixture)

    def __init__(self):
        super().__init__()
        self.base = Path(tempfile.mkdtemp(prefix="trades-", dir=self.work))
        self.root = self.base / "uploads"
        self.p = self.root / "patients"
        self.p.mkdir(parents=True)
        self.env = dict(os.environ, KILLPOINT_DIR=str(self.base))
        self.serial = 0
        self.loc = {}       # text -> (id, rel) or (aside folder name, rel): where it is once settled
        self.people = {}    # id -> the person whose folder stands at that id once settled
        self.pending = None
        self.named = set()  # the set-aside folders the last recovery run to its end named

    def teardown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    # ---- the model

    def _text(self, person: str) -> str:
        self.serial += 1
        return f"{person}|{self.serial}"

    def _write(self, pid: int, rel: str, text: str) -> None:
        path = self.p / str(pid) / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def _folders(self) -> list:
        return sorted(int(e.name) for e in self.p.iterdir() if e.name.isdigit())

    def _settled_files(self) -> list:
        """(text, id, rel) of the files standing in patient folders as the model has them."""
        return sorted((t, w, r) for t, (w, r) in self.loc.items() if isinstance(w, int))

    def _untouched(self, pid: int) -> bool:
        return self.pending is None or pid not in self.pending.touched

    def _desk_may_work_in_touched(self) -> bool:
        return (self.pending is not None and not self.pending.committed and not self.pending.recovery_tried)

    # ---- the start state and the desk

    @initialize(counts=st.lists(st.integers(0, 3), min_size=2, max_size=4))
    def a_clinic(self, counts):
        for pid, count in enumerate(counts, start=1):
            person = f"p{pid}"
            self.people[pid] = person
            (self.p / str(pid)).mkdir()
            for i in range(count):
                rel = SUBFOLDERS[i % len(SUBFOLDERS)] + f"s{i}.txt"
                text = self._text(person)
                self._write(pid, rel, text)
                self.loc[text] = (pid, rel)

    @rule(pid=st.sampled_from(IDS), sub=st.sampled_from(SUBFOLDERS))
    def the_desk_adds_a_file(self, pid, sub):
        """A new file at a settled or untouched id (a new chart's folder when no one has it)."""
        if not self._untouched(pid):
            return
        person = self.people.get(pid) or f"q{pid}.{self.serial}"
        self.people[pid] = person
        rel = sub + f"d{self.serial}.txt"
        text = self._text(person)
        self._write(pid, rel, text)
        self.loc[text] = (pid, rel)
        if self.pending is not None:
            self.pending.new_loc[text] = (pid, rel)
            self.pending.new_people[pid] = person

    @precondition(lambda self: self._settled_files())
    @rule(pick=st.integers(0, 99), delete=st.booleans())
    def the_desk_rewrites_or_deletes_a_file(self, pick, delete):
        files = [f for f in self._settled_files() if self._untouched(f[1])]
        if not files:
            return
        old, pid, rel = files[pick % len(files)]
        del self.loc[old]
        if self.pending is not None:
            del self.pending.new_loc[old]
        if delete:
            (self.p / str(pid) / rel).unlink()
            return
        text = self._text(person_of(old))
        self._write(pid, rel, text)
        self.loc[text] = (pid, rel)
        if self.pending is not None:
            self.pending.new_loc[text] = (pid, rel)

    def _fresh_rels(self, pid: int) -> list:
        """Names the desk may save at `pid` while the trade is pending: new ones,
        those of the folder the undo puts back there that the trade did not
        place, and, in a folder the trade made, those it placed (saved over its
        copy: the desk's newer file outlives the undo)."""
        made = str(self.p / str(pid)) in self._new_paths()
        placed = self.pending.placed.get(pid, set()) if made else set()
        old = [r for t, (w, r) in self.loc.items() if w == pid]
        rels = [sub + f"m{self.serial}.txt" for sub in SUBFOLDERS] + old + sorted(placed)
        return [r for r in dict.fromkeys(rels) if r in placed or not (self.p / str(pid) / r).exists()]

    def _touched_folders(self) -> list:
        """The ids of the pending trade: a folder it made, one it has not reached
        yet, or one it moved away (the desk makes it again)."""
        return sorted(self.pending.touched)

    @precondition(lambda self: self._desk_may_work_in_touched() and self._touched_folders())
    @rule(pick=st.integers(0, 99), which=st.integers(0, 99))
    def the_desk_adds_a_file_where_the_trade_is_pending(self, pick, which):
        """In a folder of an id the killed trade touched: the desk works as the
        database still has it (the old arrangement's person at that id)."""
        touched = self._touched_folders()
        pid = touched[pick % len(touched)]
        rels = self._fresh_rels(pid)
        if not rels:
            return
        rel = rels[which % len(rels)]
        person = self.people.get(pid) or self.pending.labels.setdefault(pid, f"q{pid}.{self.serial}")
        text = self._text(person)
        self._write(pid, rel, text)
        self.pending.meanwhile[text] = (pid, rel)

    @precondition(lambda self: self._desk_may_work_in_touched() and self.pending.meanwhile)
    @rule(pick=st.integers(0, 99), delete=st.booleans())
    def the_desk_rewrites_or_deletes_its_file_where_the_trade_is_pending(self, pick, delete):
        old, (pid, rel) = sorted(self.pending.meanwhile.items())[pick % len(self.pending.meanwhile)]
        del self.pending.meanwhile[old]
        if delete:
            (self.p / str(pid) / rel).unlink()
            return
        text = self._text(person_of(old))
        self._write(pid, rel, text)
        self.pending.meanwhile[text] = (pid, rel)

    @precondition(lambda self: self._desk_may_work_in_touched() and self.pending.placed)
    @rule(pick=st.integers(0, 99))
    def the_desk_deletes_a_file_the_trade_placed(self, pick):
        """Its original is in the journal: the undo brings it back all the same.
        (Only in a folder the trade made: one it never reached still holds its own files.)"""
        made = self._new_paths()
        found = sorted((t, r) for t, rels in self.pending.placed.items() for r in rels
                       if str(self.p / str(t)) in made and (self.p / str(t) / r).is_file())
        if found:
            t, r = found[pick % len(found)]
            (self.p / str(t) / r).unlink()

    @precondition(lambda self: self._desk_may_work_in_touched() and self._touched_folders())
    @rule(pick=st.integers(0, 99), sub=st.sampled_from(SUBFOLDERS))
    def a_desk_write_is_killed_before_its_rename(self, pick, sub):
        """Its unique temporary left beside the file it was to replace."""
        touched = self._touched_folders()
        pid = touched[pick % len(touched)]
        rel = sub + f"w{self.serial}.txt.{uuid.uuid4().hex}.tmp"
        self.serial += 1
        made = str(self.p / str(pid)) in self._new_paths()
        self._write(pid, rel, "half written")
        self.pending.temps.add((pid, rel, made))

    def _new_paths(self) -> set:
        """The paths the pending journal's log names as new (the trade made them)."""
        out = set()
        for folder in journal_folders(self.root):
            log = folder / "journal"
            for line in log.read_text().splitlines() if log.exists() else ():
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if "seq" in record and record.get("saved") is None:
                    out.add(record["path"])
        return out

    # ---- trades

    def _draw_trade(self, data) -> list:
        folders = self._folders()
        sources = data.draw(st.lists(st.sampled_from(folders), min_size=1, unique=True), label="sources")
        pool = sources + [i for i in IDS if i not in folders]
        targets = data.draw(st.permutations(pool), label="targets")[:len(sources)]
        return list(zip(sources, targets))

    def _arranged(self, moves) -> tuple:
        """Where each settled text and person stand once the trade is kept."""
        to = dict(moves)
        loc = {t: ((to.get(w, w), r) if isinstance(w, int) else (w, r)) for t, (w, r) in self.loc.items()}
        people = {pid: who for pid, who in self.people.items() if pid not in to}
        people.update({to[pid]: who for pid, who in self.people.items() if pid in to})
        return loc, people

    def _placed(self, moves) -> dict:
        return {t: {e.relative_to(self.p / str(s)).as_posix() for e in (self.p / str(s)).rglob("*")}
                for s, t in moves}

    @precondition(lambda self: self.pending is None and self._folders())
    @rule(data=st.data())
    def a_trade_runs_to_its_end(self, data):
        moves = self._draw_trade(data)
        with RestoreFileTransaction() as tx:
            tx.move_trees([(self.p / str(s), self.p / str(t)) for s, t in moves], self.root)
            tx.commit()
        self.loc, self.people = self._arranged(moves)
        assert journal_folders(self.root) == []

    def _killed(self, argv, kill) -> bool:
        """Runs `argv` (root as its argument 2) killed at the call `kill` draws
        among those an undisturbed run on a copy of the root makes; False when it
        ran to its end."""
        call, k = kill
        copy = self.base / "counted"
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(self.root, copy, symlinks=True)
        counts = count_calls([str(copy) if a == str(self.root) else a for a in argv], self.env, calls=KILL_CALLS)
        shutil.rmtree(copy)
        copy.with_name(copy.name + ".outcomes.json").unlink(missing_ok=True)
        if call not in counts:
            done = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=300)
            assert done.returncode == 0, done.stderr
            return False
        return killed_at(argv, self.env, call, 1 + k % counts[call])

    def _trade_killed(self, data, kill) -> None:
        moves = self._draw_trade(data)
        placed = self._placed(moves)
        new_loc, new_people = self._arranged(moves)
        argv = [sys.executable, "-c", TRADE, str(self.root), json.dumps(moves)]
        if not self._killed(argv, kill):
            self.loc, self.people = new_loc, new_people
            assert journal_folders(self.root) == []
            return
        if not journal_folders(self.root):
            return  # killed before its journal was made: nothing moved
        self.pending = Pending(moves, committed_on_disk(self.root), new_loc, new_people, placed)

    @precondition(lambda self: self.pending is None and self._folders())
    @rule(data=st.data(), kill=st.tuples(st.sampled_from(KILL_CALLS), st.integers(0, 99)))
    def a_trade_is_killed(self, data, kill):
        self._trade_killed(data, kill)

    @precondition(lambda self: self.pending is None and self._folders())
    @rule(data=st.data(), kill=st.tuples(st.sampled_from(KILL_CALLS), st.integers(0, 99)))
    def a_power_cut_in_a_trade(self, data, kill):
        """Killed, and the next start's recovery at once."""
        self._trade_killed(data, kill)
        self.the_server_starts()

    # ---- the next start

    @rule()
    def the_server_starts(self):
        had_journal = journals_with_a_header(self.root)
        self._settle(rewindjournal.recover_restore_journals([self.root]), had_journal)

    @rule(kill=st.tuples(st.sampled_from(KILL_CALLS), st.integers(0, 99)))
    def the_start_up_recovery_is_killed(self, kill):
        had_journal = journals_with_a_header(self.root)
        out = self.base / "uploads.outcomes.json"
        out.unlink(missing_ok=True)
        if self._killed([sys.executable, "-c", RECOVER, str(self.root)], kill):
            if self.pending is not None:
                self.pending.recovery_tried = True
            return
        self._settle(json.loads(out.read_text()), had_journal)

    def _settle(self, outcomes, had_journal) -> None:
        """The checks of a recovery run to its end, and the model it leaves."""
        assert journal_folders(self.root) == [], "a journal left after the recovery"
        settled = [o for o in outcomes if o["transaction"] is not None]
        pending, self.pending = self.pending, None
        if pending is None or not had_journal:
            assert settled == []
        else:
            assert [o["outcome"] for o in settled] == ["kept" if pending.committed else "rolled_back"], outcomes
        self.named = {Path(a).name for o in outcomes for a in o.get("set_aside", [])}
        now = disk(self.root)
        asides = {key[1] for key in now if key[0] == "aside"}
        assert asides <= self.named, f"set-aside folders no outcome names: {sorted(asides - self.named)}"
        if pending is None:
            return
        if pending.committed:
            self.loc, self.people = pending.new_loc, pending.new_people
            return
        for text, (pid, rel) in pending.meanwhile.items():
            if now.get(("id", pid, rel)) == text:
                self.loc[text] = (pid, rel)
                if pid not in self.people:
                    self.people[pid] = person_of(text)
                continue
            kept = [key for key, held in now.items() if held == text and key[0] == "aside" and key[2] == rel]
            assert kept, f"the desk's {pid}/{rel} ({text}) neither at its path nor in a named set-aside folder"
            self.loc[text] = (kept[0][1], rel)
        for pid, rel, made in pending.temps:
            # in a folder the trade made it goes with the folder's undo; in one the trade never
            # reached it stays where it was written, until the next write of its file removes it
            left = list(self.root.rglob(rel.rsplit("/", 1)[-1]))
            assert left == ([] if made else left and [self.p / str(pid) / rel]), f"a killed write's temporary: {left}"
            for path in left:
                path.unlink()

    # ---- invariants

    @invariant()
    def no_text_is_lost(self):
        held = set(disk(self.root).values())
        expected = set(self.loc)
        if self.pending is not None:
            expected |= set(self.pending.meanwhile)
        assert expected <= held, f"lost: {sorted(expected - held)}"

    @invariant()
    def settled_the_tree_is_as_the_model_says(self):
        if self.pending is not None:
            return
        assert journal_folders(self.root) == []
        now = disk(self.root)
        want = {(("id", w, r) if isinstance(w, int) else ("aside", w, r)): t for t, (w, r) in self.loc.items()}
        in_folders = {k: t for k, t in now.items() if k[0] == "id"}
        assert in_folders == {k: t for k, t in want.items() if k[0] == "id"}
        # a set-aside folder holds the desk's files the model puts there, never a copy the trade placed
        assert {k: t for k, t in now.items() if k[0] == "aside"} == {k: t for k, t in want.items() if k[0] == "aside"}
        for (_, pid, rel), text in in_folders.items():
            assert person_of(text) == self.people.get(pid), f"{pid}/{rel} holds {text}, not {self.people.get(pid)}'s"
        assert not [k for k in now if k[0] == "other"], "files outside the patient and set-aside folders"


@pytest.fixture
def machine(tmp_path):
    TradeHistories.work = tmp_path
    yield TradeHistories


# one item, not shards: a search's first examples are a few steps long, so a
# shard's share of the budget would hardly go past them
def test_trades_killed_and_recovered_lose_nothing(machine):
    run_state_machine_as_test(machine, settings=budget(ci=30, local=600, steps=20))


# ---- the histories the search found, as plain cases

def _files(folder: Path) -> dict:
    return {p.relative_to(folder).as_posix(): p.read_text() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("killed", ["once moved to a new id", "in a trade, before its second save"])
def test_a_file_the_desk_saved_where_the_trade_moved_a_folder_away_is_never_lost(tmp_path, killed):
    """3's folder is saved into the journal and the process killed before
    anything stands at 3 again (moved to 5 and killed before its commit; or
    traded with 5 and killed on entering the rename saving 5). The desk then
    saves a file for 3's person, its folder made anew. The recovery puts 3's
    folder back and keeps the desk's file: at 3, or in a set-aside folder it
    names."""
    up = tmp_path / "uploads"
    p = up / "patients"
    for pid in (3, 5):
        (p / str(pid)).mkdir(parents=True)
        (p / str(pid) / "a.txt").write_text(f"p{pid}|own")
    if killed == "once moved to a new id":
        shutil.rmtree(p / "5")
        RestoreFileTransaction().move_trees([(p / "3", p / "5")], up)
    else:
        argv = [sys.executable, "-c", TRADE, str(up), json.dumps([(3, 5), (5, 3)])]
        assert killed_at(argv, dict(os.environ, KILLPOINT_DIR=str(tmp_path)), "rename", 2)
    assert not (p / "3").exists()
    (p / "3").mkdir()
    (p / "3" / "desk.txt").write_text("p3|desk")

    outcomes = rewindjournal.recover_restore_journals([up])

    assert [o["outcome"] for o in outcomes if o["transaction"]] == ["rolled_back"]
    five = {} if killed == "once moved to a new id" else {"a.txt": "p5|own"}
    assert (_files(p / "3").get("a.txt"), _files(p / "5")) == ("p3|own", five)
    named = [Path(a) for o in outcomes for a in o.get("set_aside", [])]
    assert any(f.get("desk.txt") == "p3|desk" for f in [_files(p / "3")] + [_files(a) for a in named])
