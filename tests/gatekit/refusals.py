"""A write the clinic must refuse, tried in a session of its own.

    refused_in_a_session(make_session, REFUSED, lambda s: s.execute(text(INSERT), row))
    assert rx(make_session) == before  # nothing of it stayed
"""

from __future__ import annotations

import re

import pytest


def refused_in_a_session(make_session, match, write):
    """`write(session)` and the commit after it, in a new session from
    `make_session`, raise an error whose text matches `match` (the test
    fails when they do not, or raise another); the session is rolled back
    and closed whatever happens, so that what is read next is what the
    database holds. Returns None."""
    s = make_session()
    try:
        with pytest.raises(Exception) as refused:
            write(s)
            s.commit()
        # the server's text where the driver has it (psycopg2's own text of an
        # error at a COMMIT has every character beyond ASCII replaced)
        said = getattr(refused.value, "pgerror", None) or str(refused.value)
        assert re.search(match, said), said
    finally:
        s.rollback()
        s.close()
