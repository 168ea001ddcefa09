"""A clinic's folder through restores that finish, fail, are killed (their
journal left behind, its commit written or not), recovered at the next
start, and journals damaged on disk: a stateful test of the journalled file
transaction and its recovery.

Invariants after every step: with no journal pending, the folder holds what
the clinic last wrote or what the last finished restore brought, nothing
else; a recovery settles a killed restore to exactly its old or its new
content, as its commit decides, and leaves no journal; a damaged journal is
never acted on (the folder stays as it is, the journal in place) until it is
whole again."""

from __future__ import annotations

import os
import shutil
import tempfile
from pathlib import Path

from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

from app.services import rewindjournal
from app.services.rewindjournal import RestoreFileTransaction

from ..stateful import budget

PREFIX = ".quorvel-restore-"
NAMES = ["a.txt", "patients/7/xray.png", "patients/9/scan.dcm", "state.json", "keep/hub.json"]
CONTENTS = st.sampled_from([b"", b"old", b"new", b"x" * 300])


def files(root: Path, journals: bool = False) -> dict:
    """Everything below root by relative path: a file's bytes, None for a
    folder; the journal folders only when asked."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = Path(dirpath).relative_to(root)
        if not journals and rel_dir.parts and rel_dir.parts[0].startswith(PREFIX):
            continue
        for name in dirnames:
            if journals or not (rel_dir == Path(".") and name.startswith(PREFIX)):
                out[str(rel_dir / name)] = None
        for name in filenames:
            out[str(rel_dir / name)] = (Path(dirpath) / name).read_bytes()
    return out


def journal_folders(root: Path) -> list:
    return sorted(p for p in root.iterdir() if p.name.startswith(PREFIX))


class Stop(Exception):
    pass


class JournalHistory(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.base = Path(tempfile.mkdtemp(prefix="journal-history-"))
        self.root = self.base / "clinic"
        self.src = self.base / "archive"
        self.root.mkdir()
        self.src.mkdir()
        self.pending = None       # a killed restore: (old files, new files, its commit decided)
        self.damaged = None       # (the log, its bytes whole) while one byte is flipped
        self.written = set()      # the commit tokens the database holds
        self.restores = 0

    def teardown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    # ---- what the clinic does between restores

    @precondition(lambda self: self.pending is None)
    @rule(name=st.sampled_from(NAMES), content=CONTENTS)
    def clinic_writes(self, name, content):
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)

    @precondition(lambda self: self.pending is None)
    @rule(name=st.sampled_from(NAMES))
    def clinic_deletes(self, name):
        (self.root / name).unlink(missing_ok=True)

    @rule(name=st.sampled_from(NAMES), content=CONTENTS)
    def archive_holds(self, name, content):
        path = self.src / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)

    # ---- restores

    def _steps(self, tx):
        yield lambda: tx.clear(self.root, keep_children=[self.root / "keep"])
        yield lambda: tx.copy_tree(self.src, self.root)
        yield lambda: tx.snapshot_file(self.root / "state.json", self.root)
        yield lambda: (self.root / "state.json").write_bytes(b"written by the restore")

    def _token(self):
        self.restores += 1
        return {"setting": "restore_at", "value": str(self.restores)}

    @precondition(lambda self: self.pending is None)
    @rule(fails_after=st.integers(0, 4))
    def a_restore_runs(self, fails_after):
        """Finished (fails_after 4) or failed at a step: its scope settles it."""
        before = files(self.root)
        try:
            with RestoreFileTransaction() as tx:
                tx.note_commit_token(self._token())
                for i, step in enumerate(self._steps(tx)):
                    if i == fails_after:
                        raise Stop()
                    step()
                tx.commit()
        except Stop:
            assert files(self.root) == before
        assert journal_folders(self.root) == []

    @precondition(lambda self: self.pending is None)
    @rule(killed_after=st.integers(0, 4), commit=st.sampled_from(["none", "commit line", "token written"]))
    def a_restore_is_killed(self, killed_after, commit):
        """The process dies after `killed_after` steps; its journal stays."""
        before = files(self.root)
        tx = RestoreFileTransaction()
        token = self._token()
        tx.note_commit_token(token)
        for i, step in enumerate(self._steps(tx)):
            if i == killed_after:
                break
            step()
        kept = False
        if killed_after == 4 and commit == "commit line":
            tx.commit()
            kept = True
        elif killed_after == 4 and commit == "token written":
            self.written.add(token["value"])  # the database committed, the journal's commit never written
            kept = True
        if journal_folders(self.root):
            self.pending = (before, files(self.root), kept)
        else:
            assert files(self.root) == before  # killed before its first step: nothing to settle

    # ---- damage and the recovery at the next start

    @precondition(lambda self: self.pending is not None and self.damaged is None)
    @rule(at=st.integers(0, 10**6), bit=st.integers(0, 7))
    def a_byte_of_the_journal_is_flipped(self, at, bit):
        (folder,) = journal_folders(self.root)
        log = folder / "journal"
        whole = log.read_bytes()
        at %= len(whole)
        log.write_bytes(whole[:at] + bytes([whole[at] ^ (1 << bit)]) + whole[at + 1:])
        self.damaged = (log, whole)

    @precondition(lambda self: self.damaged is not None)
    @rule()
    def the_journal_is_mended(self):
        log, whole = self.damaged
        log.write_bytes(whole)
        self.damaged = None

    def _committed(self, token):
        return isinstance(token, dict) and token.get("value") in self.written

    @precondition(lambda self: self.pending is not None)
    @rule()
    def the_server_restarts(self):
        seen = files(self.root, journals=True)
        outcomes = rewindjournal.recover_restore_journals([self.root], committed=self._committed)
        if self.damaged is not None:
            assert [o["outcome"] for o in outcomes] == ["left_in_place"]
            assert files(self.root, journals=True) == seen  # nothing touched, the journal kept
            return
        before, after, kept = self.pending
        assert [o["outcome"] for o in outcomes] == ["kept" if kept else "rolled_back"]
        assert files(self.root) == (after if kept else before)
        assert journal_folders(self.root) == []
        assert rewindjournal.recover_restore_journals([self.root], committed=self._committed) == []
        self.pending = None

    @invariant()
    def nothing_but_the_clinic_and_its_pending_journal(self):
        folders = journal_folders(self.root)
        assert len(folders) == (0 if self.pending is None else 1)


TestJournalHistory = JournalHistory.TestCase
TestJournalHistory.settings = budget(ci=40, local=1500, steps=30)
