"""After ids were traded (Ali and Sara, ids 1 and 2), merges another writer
makes tie the two people in more ways than one chart merged straight into
the chart at the id; the save check reads them as one person and lets Ali's
rows onto id 1, and the database must not refuse what it lets in. Merges
that tie Ali to someone else leave both refusing."""

from __future__ import annotations

import pytest
from sqlalchemy import text

from .test_restore_ids_given_away_held_by_the_database import T0, traded  # noqa: F401  (traded: a fixture)
from .test_restore_ids_given_away_read_as_the_save_check import _database_refuses, _save_check_refuses

MERGED = "UPDATE patient SET master_status = 'merged', merged_into_patient_uid = '{}' WHERE id = {}"
CHART = ("INSERT INTO patient (id, name, patient_uid, created_at, updated_at, is_archived) "
         "VALUES ({}, 'c', '{}', '" + T0.isoformat(" ") + "', '" + T0.isoformat(" ") + "', false)")


def chain(hops: int) -> list[str]:
    """Ali's chart (id 2 now) merged into a chart of a new person, that one
    into the next, `hops` links in all, the last chart open."""
    ids = [100 + n for n in range(hops)]
    edits = [CHART.format(i, f"u-c{i}") for i in ids]
    return edits + [MERGED.format(f"u-c{i}", at) for at, i in zip([2] + ids, ids)]


TIES = {
    # Ali's chart merged into Omar's, Omar's into Sara's
    "a chain of merges": [MERGED.format("u-omar", 2), MERGED.format("u-sara", 5)],
    # Sara's chart merged into Omar's, Omar's into Ali's
    "a chain of merges the other way": [MERGED.format("u-omar", 1), MERGED.format("u-ali", 5)],
    # the chart at the id merged into the former person's chart
    "the chart at the id merged into theirs": [MERGED.format("u-ali", 1)],
    # Ali's chart merged into Omar's chart by its global uid, Omar's into Sara's
    "a merge naming a chart by its global uid": [
        "UPDATE patient SET global_uid = 'g-omar' WHERE id = 5", MERGED.format("g-omar", 2),
        MERGED.format("u-sara", 5)],
    # Ali's and Omar's charts merged into each other: the save check cannot
    # follow Ali anywhere, so it judges nothing
    "a loop of merges": [MERGED.format("u-omar", 2), MERGED.format("u-ali", 5)],
    # more links than the save check follows: no survivor known
    "a chain longer than the save check follows": chain(11),
}

APART = {
    "Ali merged into Omar": [MERGED.format("u-omar", 2)],
    "Sara merged into Omar": [MERGED.format("u-omar", 1)],
    "Ali merged into Omar, Sara into Huda": [MERGED.format("u-omar", 2), MERGED.format("u-huda", 1)],
    "a chain the save check follows to its end, elsewhere": chain(10),
    "a merge naming a global uid no chart carries": [MERGED.format("g-nobody", 2)],
}


def _edited(make_session, edits):
    s = make_session()
    for edit in edits:
        s.execute(text(edit))
    s.commit()
    s.close()


@pytest.mark.parametrize("tie", list(TIES))
def test_people_the_save_check_reads_as_one_are_one_to_the_database(traded, engine, make_session, tie):
    _edited(make_session, TIES[tie])
    assert not _save_check_refuses(make_session, 1, "u-ali")
    assert not _database_refuses(engine, 1, "u-ali")
    # the id's holder's own rows still go in
    assert not _database_refuses(engine, 1, "u-sara")


@pytest.mark.parametrize("merges", list(APART))
def test_merges_tying_the_former_person_to_others_leave_the_database_refusing(traded, engine, make_session, merges):
    _edited(make_session, APART[merges])
    assert _save_check_refuses(make_session, 1, "u-ali")
    assert _database_refuses(engine, 1, "u-ali")
