"""A restore cut off by a power cut while a log line was being written
leaves that line torn (no newline): a step never taken. The recovery that
settles the journal appends its own marks after it; when that recovery stops
too, the next one must still read every mark and resume, never find the torn
piece glued to the first mark and give up on a journal nobody damaged."""

from __future__ import annotations

import tempfile
from pathlib import Path

import pytest
from hypothesis import example, given, strategies as st

from app.services import rewindjournal
from app.services.rewindjournal import RestoreFileTransaction

from .test_rewindjournal import journals, tree

TORN = st.binary(min_size=1, max_size=300).filter(lambda b: b"\n" not in b)


@given(torn=TORN)
@example(torn=b'{"seq": 9, "path": "/clinic/pat')  # a step line begun
@example(torn=b"\0" * 40)                           # its room given, its bytes lost
@example(torn=b"{")
def test_a_recovery_stopped_after_a_torn_line_is_resumed_by_the_next(tmp_path_factory, torn):
    with tempfile.TemporaryDirectory(dir=tmp_path_factory.getbasetemp()) as base:
        root, src = Path(base) / "root", Path(base) / "src"
        (root / "patients" / "7").mkdir(parents=True)
        (root / "patients" / "7" / "xray.png").write_bytes(b"old xray")
        (src / "patients" / "9").mkdir(parents=True)
        (src / "patients" / "9" / "n.png").write_bytes(b"the archive's patient 9")
        before = tree(root)
        tx = RestoreFileTransaction()
        tx.clear(root)
        tx.copy_tree(src, root)
        folder = tx._journals[root.resolve()]
        with open(folder / "journal", "ab") as log:
            log.write(torn)  # the power cut: the next line only begun
        # the first recovery stops at the oldest step: its saved copy cannot be read back
        copies = sorted(p for p in folder.iterdir() if p.name != "journal")
        held = Path(base) / "held"
        held.mkdir()
        for copy in copies:
            copy.rename(held / copy.name)
        with pytest.raises(RuntimeError, match="^Restore rollback could not finish"):
            rewindjournal.recover_restore_journals([root])
        assert not (root / "patients" / "9").exists()  # the newer steps were undone
        for copy in copies:
            (held / copy.name).rename(copy)

        (second,) = rewindjournal.recover_restore_journals([root])

        assert second["outcome"] == "rolled_back", second
        assert tree(root) == before and journals(root) == []
