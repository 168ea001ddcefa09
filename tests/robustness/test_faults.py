"""Faults a fuzzing run found, each pinned to the Python error the same code
written in Python raises (the process used to abort or report SystemError)."""

from __future__ import annotations

import pytest

from app.services.rewindjournal import RestoreFileTransaction


@pytest.mark.parametrize("undo, error", [(None, AttributeError), (5, AttributeError), ({}, AttributeError),
                                         ("text", AttributeError)])
def test_journal_undo_that_is_not_a_list(tmp_path, undo, error):
    (tmp_path / "f.txt").write_text("x")
    tx = RestoreFileTransaction()
    tx._undo = undo
    for call in (lambda: tx.snapshot_file(tmp_path / "f.txt", tmp_path),
                 lambda: tx._save(tmp_path / "missing", tmp_path),
                 lambda: tx.clear(tmp_path)):
        with pytest.raises(error):
            call()


def test_journal_undo_any_sequence_with_append(tmp_path):
    # a list subclass (or anything with append and len) works as the list does
    class Undo(list):
        pass

    (tmp_path / "f.txt").write_text("x")
    tx = RestoreFileTransaction()
    tx._undo = Undo()
    tx.snapshot_file(tmp_path / "f.txt", tmp_path)
    assert len(tx._undo) == 1 and tx._undo[0][0] == tmp_path / "f.txt"


@pytest.mark.parametrize("journals, error", [(None, TypeError), (5, TypeError), ([], TypeError)])
def test_journal_folders_that_are_not_a_mapping(tmp_path, journals, error):
    tx = RestoreFileTransaction()
    tx._journals = journals
    with pytest.raises(error):
        tx._journal(tmp_path)
    with pytest.raises(error):
        tx.snapshot_file(tmp_path / "f.txt", tmp_path)
