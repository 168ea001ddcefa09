"""After ids were traded (Ali and Sara, ids 1 and 2), merges another writer
makes tie the two people in more ways than one chart merged straight into
the chart at the id; the save check reads them as one person and lets Ali's
rows onto id 1, and the database must not refuse what it lets in."""

from __future__ import annotations

import pytest
from sqlalchemy import text

from .test_restore_ids_given_away_held_by_the_database import traded  # noqa: F401  (traded: a fixture)
from .test_restore_ids_given_away_read_as_the_save_check import _database_refuses, _save_check_refuses

MERGED = "UPDATE patient SET master_status = 'merged', merged_into_patient_uid = '{}' WHERE id = {}"

TIES = {
    # Ali's chart merged into Omar's, Omar's into Sara's
    "a chain of merges": [MERGED.format("u-omar", 2), MERGED.format("u-sara", 5)],
    # the chart at the id merged into the former person's chart
    "the chart at the id merged into theirs": [MERGED.format("u-ali", 1)],
}


@pytest.mark.xfail(strict=True, reason="the database's check follows one merge, into the chart at the id; the save "
                                       "check follows chains of merges and merges either way")
@pytest.mark.parametrize("tie", list(TIES))
def test_people_the_save_check_reads_as_one_are_one_to_the_database(traded, engine, make_session, tie):
    s = make_session()
    for edit in TIES[tie]:
        s.execute(text(edit))
    s.commit()
    s.close()
    assert not _save_check_refuses(make_session, 1, "u-ali")
    assert not _database_refuses(engine, 1, "u-ali")
