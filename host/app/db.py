"""Database engine and sessions of the host.

Code should go through ``app.db.engine`` / ``get_session()`` /
``new_session()`` at call time rather than binding ``engine`` with
``from app.db import engine``: the test suite swaps the module attribute.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Iterator

from sqlalchemy import event
from sqlalchemy.engine import Engine, make_url
from sqlalchemy.exc import ArgumentError
from sqlmodel import Session, create_engine

from app.settings import settings, url_without_password


def _sqlite_regexp_replace(source, pattern, replacement, flags=""):
    """PostgreSQL's regexp_replace: flag "g" replaces every match, "i" ignores
    case; in the replacement \\1 to \\9 name groups and \\& the whole match."""
    if source is None or pattern is None or replacement is None:
        return None
    flags = flags or ""
    regex = re.compile(str(pattern), re.IGNORECASE if "i" in flags else 0)
    replacement = str(replacement)

    def expand(match):
        out, i = [], 0
        while i < len(replacement):
            ch = replacement[i]
            if ch == "\\" and i + 1 < len(replacement):
                nxt = replacement[i + 1]
                if nxt.isdigit() and nxt != "0":
                    out.append(match.group(int(nxt)) or "")
                elif nxt == "&":
                    out.append(match.group(0))
                else:
                    out.append(nxt)
                i += 2
                continue
            out.append(ch)
            i += 1
        return "".join(out)

    return regex.sub(expand, str(source), count=0 if "g" in flags else 1)


def _sqlite_btrim(value, characters=" "):
    """PostgreSQL's btrim: the characters (a space by default) removed at both ends."""
    if value is None or characters is None:
        return None
    return str(value).strip(str(characters))


def create_engine_for_url(url: str, **kwargs) -> Engine:
    """Build the engine for a database URL; every engine of the server comes from here.

    SQLite specifics (connection pragmas, SQL functions) belong in this function.
    """
    try:
        parsed = make_url(url)
    except ArgumentError:
        # SQLAlchemy's own text quotes the whole string, password and all
        raise ArgumentError(f"Could not parse SQLAlchemy URL from string {url_without_password(str(url))!r}") from None
    if parsed.get_backend_name() == "postgresql" and "password" in parsed.query and parsed.password is None:
        # the driver takes either; in the user part the engine's texts show it as ***
        password = parsed.query["password"]
        if isinstance(password, str):
            parsed = parsed.difference_update_query(["password"]).set(password=password)
    if parsed.get_backend_name() == "sqlite":
        connect_args = dict(kwargs.pop("connect_args", {}))
        # Request handlers and workers use sessions from several threads.
        connect_args.setdefault("check_same_thread", False)
        # A writer waits for another's write lock (busy timeout, in seconds)
        # as long as a loaded machine may hold it, not the driver's 5 s.
        connect_args.setdefault("timeout", 60)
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

        # PostgreSQL text functions that shared statements use on both databases.
        @event.listens_for(engine, "connect")
        def _postgres_text_functions(dbapi_connection, connection_record):
            dbapi_connection.create_function("regexp_replace", 3, _sqlite_regexp_replace, deterministic=True)
            dbapi_connection.create_function("regexp_replace", 4, _sqlite_regexp_replace, deterministic=True)
            dbapi_connection.create_function("btrim", 1, _sqlite_btrim, deterministic=True)
            dbapi_connection.create_function("btrim", 2, _sqlite_btrim, deterministic=True)

        database = parsed.database
        if database and database != ":memory:" and not database.startswith("file:"):
            folder = Path(database).parent

            @event.listens_for(engine, "do_connect")
            def _ensure_folder(dialect, conn_rec, cargs, cparams):
                folder.mkdir(parents=True, exist_ok=True)

        return engine
    return create_engine(parsed, **kwargs)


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
