"""Database engine and sessions of the host.

Code should go through ``app.db.engine`` / ``get_session()`` /
``new_session()`` at call time rather than binding ``engine`` with
``from app.db import engine``: the test suite swaps the module attribute.
"""

from __future__ import annotations

from pathlib import Path
from typing import Iterator

from sqlalchemy import event
from sqlalchemy.engine import Engine, make_url
from sqlmodel import Session, create_engine

from app.settings import settings


def create_engine_for_url(url: str, **kwargs) -> Engine:
    """Build the engine for a database URL; every engine of the server comes from here.

    SQLite specifics (connection pragmas, SQL functions) belong in this function.
    """
    parsed = make_url(url)
    if parsed.get_backend_name() == "sqlite":
        connect_args = dict(kwargs.pop("connect_args", {}))
        # Request handlers and workers use sessions from several threads.
        connect_args.setdefault("check_same_thread", False)
        engine = create_engine(url, connect_args=connect_args, **kwargs)

        # pysqlite opens its transaction only at the first write, so a
        # SAVEPOINT (begin_nested) issued before that would start the
        # transaction itself and its RELEASE would commit everything. Open
        # the outer transaction first; reads outside savepoints keep
        # pysqlite's behaviour (no lock held between statements).
        @event.listens_for(engine, "savepoint")
        def _begin_before_savepoint(conn, name):
            fairy = conn.connection
            raw = getattr(fairy, "dbapi_connection", None) or fairy.connection
            if not raw.in_transaction:
                raw.execute("BEGIN")

        database = parsed.database
        if database and database != ":memory:" and not database.startswith("file:"):
            folder = Path(database).parent

            @event.listens_for(engine, "do_connect")
            def _ensure_folder(dialect, conn_rec, cargs, cparams):
                folder.mkdir(parents=True, exist_ok=True)

        return engine
    return create_engine(url, **kwargs)


engine: Engine = create_engine_for_url(settings.DATABASE_URL)


def new_session() -> Session:
    """A new session on the current engine; the caller closes it."""
    return Session(engine)


def get_session() -> Iterator[Session]:
    """Request-scoped session (FastAPI dependency style)."""
    session = Session(engine)
    try:
        yield session
    finally:
        session.close()
