"""An engine the clinic used and then dropped is freed with its pool and its
connections, though its dialect lives on: SQLAlchemy's statement caches keep
a dialect for the process, and the refusal's commit hook on the dialect holds
its engine by a weak reference only. A process that makes an engine per
tenant, per import or per test (the suite's workers make one per test) would
otherwise keep every one, with its open database connections."""

from __future__ import annotations

import gc
import weakref

import pytest
from sqlalchemy import text
from sqlmodel import Session

from ..gatekit.test_restore_ids_given_away_held_by_the_database import PEOPLE, REFUSED, clinic
from ..gatekit.test_uid_of_another_person_judged_at_the_commit import MOVE


def test_a_dropped_clinic_engine_is_freed(db_url, monkeypatch):
    import app.db
    import app.gatekit  # noqa: F401  (registers the refusals)
    import app.models as m

    eng = app.db.create_engine_for_url(db_url)
    monkeypatch.setattr(app.db, "engine", eng)
    with Session(eng) as s:
        s.add(m.SystemSetting(key="probe", value="1"))
        s.commit()
    dialect = eng.dialect  # what the statement caches keep
    assert vars(dialect)["do_commit"].__func__.__name__ == "_refuse_at_do_commit"
    with eng.begin() as conn:  # a commit through the hook (the refusals it reads: their own tests)
        conn.execute(text("DELETE FROM systemsetting WHERE key = 'probe'"))

    monkeypatch.undo()  # the clinic's engine is another again
    gone = weakref.ref(eng)
    eng.dispose()
    del eng, s, conn
    gc.collect()
    assert gone() is None
    # the dialect kept alive commits on as its class does (no engine: no clinic's refusal to read)
    assert vars(dialect)["do_commit"].__func__.__name__ == "_refuse_at_do_commit"


COPIES = {
    "a copy": lambda e: e.execution_options(logging_token="desk"),
    "a copy of a copy": lambda e: e.execution_options(logging_token="desk").execution_options(stream_results=False),
}


@pytest.mark.parametrize("db_url", ["postgresql"], indirect=True)
@pytest.mark.parametrize("copied", list(COPIES))
def test_an_engine_whose_first_clinic_copy_was_dropped_refuses_at_the_commit(db_url, make_session, monkeypatch,
                                                                             copied):
    # The host's first clinic engine is a copy with options (sharing its
    # dialect, and so the commit's hook); the host binds the engine it was
    # made from after, and drops the copy. A check the database defers to the
    # commit still reaches the caller as the clear refusal.
    import app.db
    import app.gatekit  # noqa: F401  (registers the refusals)

    s = make_session()
    clinic(s, PEOPLE)
    s.close()
    base = app.db.create_engine_for_url(db_url)
    try:
        copy = COPIES[copied](base)
        monkeypatch.setattr(app.db, "engine", copy)
        app.db.engine = base
        gone = weakref.ref(copy)
        del copy
        gc.collect()
        assert gone() is None
        with pytest.raises(ValueError, match=REFUSED):
            with base.begin() as c:
                c.execute(text(MOVE))  # refused at the commit, not here
        with Session(base) as s:
            s.execute(text(MOVE))
            with pytest.raises(ValueError, match=REFUSED):
                s.commit()
    finally:
        base.dispose()
