"""An engine the clinic used and then dropped is freed with its pool and its
connections, though its dialect lives on: SQLAlchemy's statement caches keep
a dialect for the process, and the refusal's commit hook on the dialect holds
its engine by a weak reference only. A process that makes an engine per
tenant, per import or per test (the suite's workers make one per test) would
otherwise keep every one, with its open database connections."""

from __future__ import annotations

import gc
import weakref

from sqlalchemy import text
from sqlmodel import Session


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
