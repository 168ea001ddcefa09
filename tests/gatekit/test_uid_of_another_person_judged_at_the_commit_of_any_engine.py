"""The check of a row under another living person's uid, judged at the
commit on PostgreSQL, holds for every table the models check and reaches the
clinic's caller as its clear refusal from every commit of the clinic's
engine: a table whose primary key is composite, or that has none, is checked
as any other (and created at all, on SQLite too); a do_commit the host set on
the engine's dialect still runs, the refusal passing through it; and an
engine no session has used yet, its bare connections and its copies, refuses
as clearly as one a session began on."""

from __future__ import annotations

import pytest
from sqlalchemy import Column, ForeignKey, Integer, Table, Text, create_engine, text
from sqlalchemy.orm import Session
from sqlmodel import SQLModel

import app.db
import app.models as m

from .test_restore_ids_given_away_held_by_the_database import PEOPLE, REFUSED, T0, clinic, rx
from .test_uid_of_another_person_judged_at_the_commit import ALI_MERGED, BEFORE, MOVE


@pytest.fixture
def charts(make_session):
    s = make_session()
    clinic(s, PEOPLE)
    s.close()


# a newcomer's table of samples sent to a lab, by the shape of its key
KEYS = {
    "a composite key": lambda: [Column("lab_code", Text, primary_key=True),
                                Column("sample_no", Integer, primary_key=True)],
    "no key": lambda: [Column("lab_code", Text), Column("sample_no", Integer)],
}


@pytest.fixture
def samples(request, engine, charts):
    """The table created from the models' metadata, as a newcomer's model
    is, with a sample of Ali's on his chart; dropped afterwards."""
    table = Table("lab_sample", SQLModel.metadata, *KEYS[request.param](),
                  Column("patient_id", Integer, ForeignKey("patient.id")),
                  Column("patient_uid", Text), Column("notes", Text))
    try:
        table.create(engine)
        with engine.begin() as c:
            c.execute(text("INSERT INTO lab_sample (lab_code, sample_no, patient_id, patient_uid, notes) "
                           "VALUES ('L1', 1, 1, 'u-ali', 'his sample')"))
        yield table
    finally:
        SQLModel.metadata.remove(table)
        SQLModel.metadata.info.pop("patient_id_handover.tables", None)
        with engine.begin() as c:
            c.execute(text("DROP TABLE IF EXISTS lab_sample"))


def _samples(engine):
    with engine.connect() as c:
        return sorted(c.execute(text("SELECT lab_code, sample_no, patient_id, patient_uid FROM lab_sample")).all())


def _refused_at_the_commit(engine, statements):
    with pytest.raises(ValueError, match=REFUSED):
        with engine.begin() as c:
            for statement in statements:
                c.execute(text(statement))


SAMPLE_MOVED = "UPDATE lab_sample SET patient_id = 2 WHERE patient_id = 1"
ALIS_SAMPLE = [("L1", 1, 1, "u-ali")]


@pytest.mark.parametrize("db_url", ["postgresql"], indirect=True)
@pytest.mark.parametrize("samples", list(KEYS), indirect=True)
def test_a_table_of_another_key_is_judged_at_the_commit(samples, engine):
    # moved onto Sara's chart by its patient id alone; then its key changed too
    _refused_at_the_commit(engine, [SAMPLE_MOVED])
    _refused_at_the_commit(engine, [SAMPLE_MOVED, "UPDATE lab_sample SET sample_no = 7 WHERE lab_code = 'L1'"])
    _refused_at_the_commit(engine, ["INSERT INTO lab_sample (lab_code, sample_no, patient_id, patient_uid) "
                                    "VALUES ('L2', 1, 2, 'u-ali')"])
    assert _samples(engine) == ALIS_SAMPLE
    # moved and moved back, or with Ali's chart marked merged into Sara's: saved
    with engine.begin() as c:
        c.execute(text(SAMPLE_MOVED))
        c.execute(text("UPDATE lab_sample SET patient_id = 1 WHERE lab_code = 'L1'"))
    assert _samples(engine) == ALIS_SAMPLE
    with engine.begin() as c:
        c.execute(text(SAMPLE_MOVED))
        c.execute(text(ALI_MERGED))
    assert _samples(engine) == [("L1", 1, 2, "u-ali")]


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
@pytest.mark.parametrize("samples", list(KEYS), indirect=True)
def test_a_table_of_another_key_is_checked_on_sqlite_as_before(samples, engine):
    with pytest.raises(ValueError, match=REFUSED):
        with engine.begin() as c:
            c.execute(text("INSERT INTO lab_sample (lab_code, sample_no, patient_id, patient_uid) "
                           "VALUES ('L2', 1, 2, 'u-ali')"))
    assert _samples(engine) == ALIS_SAMPLE


def _host_commit_before_it_is_bound(fresh, seen):
    # the host's own commit, set on its engine's dialect before the engine
    # is bound as the clinic's
    dialect = fresh.dialect
    dialect.do_commit = lambda dbapi_connection: (seen.append(1), type(dialect).do_commit(dialect, dbapi_connection))


def _host_commit_wrapping_the_hook(fresh, seen, engine):
    # the host wraps the dialect's commit as it finds it (the clinic's hook),
    # and the clinic's engine is looked for again after another engine's turn
    with Session(fresh) as s:
        s.execute(text("SELECT 1"))
        s.commit()
    hooked = fresh.dialect.do_commit
    fresh.dialect.do_commit = lambda dbapi_connection: (seen.append(1), hooked(dbapi_connection))
    app.db.engine = engine
    with Session(engine) as s:
        s.execute(text("SELECT 1"))
        s.commit()
    app.db.engine = fresh


# (before the engine is bound as the clinic's, after)
HOST_COMMITS = {
    "set on the dialect before it is bound": (_host_commit_before_it_is_bound, lambda fresh, seen, engine: None),
    "wrapping the clinic's hook": (lambda fresh, seen: None, _host_commit_wrapping_the_hook),
}


@pytest.mark.parametrize("db_url", ["postgresql"], indirect=True)
@pytest.mark.parametrize("host_commit", list(HOST_COMMITS))
def test_the_hosts_own_commit_on_the_dialect_runs_and_refuses_clearly(charts, engine, make_session, monkeypatch,
                                                                     host_commit):
    fresh = create_engine(engine.url)
    seen = []
    before, after = HOST_COMMITS[host_commit]
    before(fresh, seen)
    monkeypatch.setattr(app.db, "engine", fresh)
    try:
        after(fresh, seen, engine)
        with Session(fresh) as s:
            s.add(m.Prescription(patient_id=2, patient_uid="u-sara", notes="an ordinary save", created_at=T0))
            s.commit()
        assert seen == [1]  # once: the host's commit, the clinic's hook around it
        with Session(fresh) as s:
            s.execute(text(MOVE))
            with pytest.raises(ValueError, match=REFUSED):
                s.commit()
            s.rollback()
        assert seen == [1, 1]
    finally:
        fresh.dispose()
    assert rx(make_session) == sorted(BEFORE + [(2, "u-sara")], key=str)


def _begun(fresh):
    with fresh.begin() as c:
        c.execute(text(MOVE))


def _committed_by_the_connection(fresh):
    with fresh.connect() as c:
        c.execute(text(MOVE))
        c.commit()


def _autocommit_copy(fresh):
    with fresh.execution_options(isolation_level="AUTOCOMMIT").connect() as c:
        c.execute(text(MOVE))  # its own commit, at the statement's end


def _copy_begun(fresh):
    with fresh.execution_options(logging_token="desk").begin() as c:
        c.execute(text(MOVE))


BARE = {
    "engine.begin()": _begun,
    "the connection's commit()": _committed_by_the_connection,
    "an AUTOCOMMIT copy": _autocommit_copy,
    "an execution_options copy, begun": _copy_begun,
}


@pytest.mark.parametrize("db_url", ["postgresql"], indirect=True)
@pytest.mark.parametrize("bare", list(BARE))
def test_an_engine_no_session_used_refuses_clearly(charts, engine, make_session, monkeypatch, bare):
    fresh = create_engine(engine.url, future=True)
    monkeypatch.setattr(app.db, "engine", fresh)
    other = create_engine("sqlite://")  # not the clinic's
    try:
        with pytest.raises(ValueError, match=REFUSED):
            BARE[bare](fresh)
        with other.begin() as c:
            c.execute(text("SELECT 1"))
        assert "do_commit" not in vars(other.dialect)
    finally:
        fresh.dispose()
        other.dispose()
    assert rx(make_session) == BEFORE
