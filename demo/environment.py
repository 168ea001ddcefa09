"""The environment a demo starts from, checked before the demo's work.

Each variable a demo reads is used, ignored or refused, and the demo says
which: a use or an ignored value is a note among its first lines; a refusal
is one line on stderr and exit status 2, with the demo's folder removed.
Status 1 stays for what the demo checks (a figure that disagrees, an upgrade
that ends otherwise); an error of the demo itself keeps its traceback, names
the folder left for a look and exits 3; Ctrl-C is one line on
stderr naming the folder kept or removed, and exit status 130.

    def main() -> int:
        url = environment.postgres_url("DATABASE_URL")      # None: unset or SQLite
        port = environment.free_port("BOOKING_PORT")
        environment.print_notes()
        folder = environment.scratch_folder("booking-page-")
        ...

    if __name__ == "__main__":
        sys.exit(environment.run(main))

The checks' notes (`note`) wait until `print_notes()`, which a demo calls once
its checks are done, so a refusal stays the demo's only line.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import traceback

REFUSED, BROKE, INTERRUPTED = 2, 3, 130


class Refused(Exception):
    """A value of the environment the demo cannot run with; the message is
    the one line shown."""


_scratch: list[str] = []
_notes: list[str] = []


def _interrupted_early(signum, frame):
    """Ctrl-C while the demo still imports what it needs, before run()."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    name = os.path.basename(sys.argv[0]) or "demo"
    print(f"{name}: interrupted (exit {INTERRUPTED}); {left_behind()}", file=sys.stderr, flush=True)
    raise SystemExit(INTERRUPTED)


# a demo run as a program imports this first (a test importing a demo keeps its own handler)
if os.path.dirname(os.path.abspath(sys.argv[0] or ".")) == os.path.dirname(os.path.abspath(__file__)) and \
        signal.getsignal(signal.SIGINT) is signal.default_int_handler:
    signal.signal(signal.SIGINT, _interrupted_early)


def note(text: str) -> None:
    _notes.append(text)


def print_notes() -> None:
    for text in _notes:
        print(text, flush=True)
    _notes.clear()


def scratch_folder(prefix: str, **kwargs) -> str:
    """A new temporary folder, removed again when the demo is refused."""
    folder = tempfile.mkdtemp(prefix=prefix, **kwargs)
    _scratch.append(folder)
    return folder


def _first_ctrl_c(signum, frame):
    """Ctrl-C while the demo runs: KeyboardInterrupt where it is, and every
    later Ctrl-C ignored, so that its cleanup (a cluster stopped, its folder
    removed) runs whole, the commands it runs for it included (they start
    with SIGINT ignored too); a second Ctrl-C used to cut it short and leave
    a cluster running."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt


def _interrupt_again_where_it_stops(unraisable, _previous=sys.unraisablehook) -> None:
    """A Ctrl-C that lands in a callback Python cannot raise from (a weakref
    callback or a finalizer run by the garbage collector) would print
    "Exception ignored" and let the demo run on: it is sent again a moment
    later, from a timer thread, so that it stops the demo at its next step."""
    if unraisable.exc_type is not None and issubclass(unraisable.exc_type, KeyboardInterrupt):
        if signal.getsignal(signal.SIGINT) is signal.SIG_IGN and threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, _first_ctrl_c)  # that Ctrl-C is still to be taken
        again = threading.Timer(0.05, signal.raise_signal, (signal.SIGINT,))
        again.daemon = True
        again.start()
        return
    _previous(unraisable)


def run(main, *args) -> int:
    """main(*args)'s status; 2 with one line for a refusal, 3 for an error of
    the demo itself, 130 with one line for Ctrl-C."""
    name = os.path.basename(sys.argv[0]) or "demo"
    utf8_output()
    if signal.getsignal(signal.SIGINT) in (_interrupted_early, signal.default_int_handler):
        signal.signal(signal.SIGINT, _first_ctrl_c)
    sys.unraisablehook = _interrupt_again_where_it_stops
    try:
        status = main(*args)
        print_notes()
        return status
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C does not cut the line short
        _notes.clear()
        print(f"{name}: interrupted (exit {INTERRUPTED}); {left_behind()}", file=sys.stderr, flush=True)
        return INTERRUPTED
    except Refused as refused:
        _notes.clear()
        for folder in _scratch:
            shutil.rmtree(folder, ignore_errors=True)
        print(f"{name}: {refused}", file=sys.stderr, flush=True)
        return REFUSED
    except Exception:
        traceback.print_exc()
        kept = "".join(f"; folder {f} kept for a look" for f in _scratch if os.path.isdir(f))
        print(f"{name}: stopped on an error of the demo itself (exit {BROKE}){kept}", file=sys.stderr, flush=True)
        return BROKE


def left_behind() -> str:
    """What the demo leaves of its folders, said in a few words."""
    if not _scratch:
        return "no folder made yet"
    return "; ".join(f"folder {f} kept for a look" if os.path.isdir(f) else f"folder {f} removed" for f in _scratch)


def utf8_output() -> None:
    """stdout and stderr write UTF-8 whatever the locale says (the day prints
    Arabic; a Latin-1 terminal shows it garbled, but the demo goes on)."""
    for stream in (sys.stdout, sys.stderr):
        if (getattr(stream, "encoding", "") or "").lower().replace("-", "") != "utf8":
            try:
                stream.reconfigure(encoding="utf-8", errors="replace")
            except (AttributeError, ValueError, OSError):
                pass


# --------------------------------------------------------------------------
# Databases

# The drivers the demos connect through (Debian's python3-psycopg2).
DRIVERS = ("", "psycopg2")


# Query parameters whose values a printed address shows; any other (a
# password, sslpassword, options) shows ***.
SHOWN_QUERY_KEYS = frozenset({"host", "hostaddr", "port", "dbname", "user", "sslmode", "application_name",
                              "connect_timeout", "target_session_attrs", "client_encoding"})


def shown_url(url) -> str:
    """A database address as it may be printed: the password, and every query
    value not known to be harmless, as ***."""
    from sqlalchemy.engine import make_url

    url = make_url(url)
    hidden = [key for key in url.query if key.lower() not in SHOWN_QUERY_KEYS]
    if hidden:
        url = url.update_query_dict({key: "***" for key in hidden})
    return url.render_as_string(hide_password=True).replace("%2A%2A%2A", "***")


def postgres_url(variable: str = "DATABASE_URL"):
    """The PostgreSQL address the variable names (postgres:// taken as
    postgresql://), or None when it is unset or names an SQLite file (ignored,
    with a note); any other value is refused."""
    from sqlalchemy.engine import make_url
    from sqlalchemy.exc import ArgumentError

    raw = os.environ.get(variable, "").strip()
    if not raw:
        return None
    try:
        url = make_url(raw)
        port = url.port
    except (ArgumentError, ValueError, TypeError):  # a port that is no number lands here too
        raise Refused(f"{variable} is not a database address (postgresql://user:password@host:port/name)") from None
    backend, _plus, driver = url.drivername.partition("+")
    if backend == "sqlite":
        note(f"{variable} ignored (an SQLite file): the demo keeps its SQLite database in its own folder")
        return None
    if backend in ("postgres", "postgresql"):
        if not (url.database or url.query.get("dbname")):
            # libpq would open the database named as the user (often the server's own "postgres")
            raise Refused(f"{variable} names no database ({shown_url(url)}); the demo needs the name of an empty "
                          f"one: postgresql://user:password@host:port/name")
        if driver not in DRIVERS:
            raise Refused(f"{variable} names the driver {driver!r} ({shown_url(url)}); the demo connects through "
                          f"psycopg2: postgresql://user:password@host:port/name")
        if port is not None and not 0 < port < 65536:
            raise Refused(f"{variable}: port {port} is not a port number (1-65535) ({shown_url(url)})")
        return url.set(drivername="postgresql" + (f"+{driver}" if driver else ""))
    raise Refused(f"{variable} names a {backend} database ({shown_url(url)}); the demo runs on PostgreSQL "
                  f"(postgresql://user:password@host:port/name), or on SQLite with {variable} unset")


def reachable(url, variable: str = "DATABASE_URL"):
    """The engine of a PostgreSQL address, once a connection has been opened;
    an address that cannot be reached is refused with its reason."""
    import sqlalchemy

    engine = sqlalchemy.create_engine(url, connect_args={"connect_timeout": 10}, poolclass=sqlalchemy.pool.NullPool)
    try:
        with engine.connect():
            pass
    except Exception as exc:  # noqa: BLE001 - whatever the driver says of the address, in one line
        reason = " ".join(str(getattr(exc, "orig", exc) or exc).split()) or type(exc).__name__
        for secret in [url.password] + [v for k, v in url.query.items() if k.lower() not in SHOWN_QUERY_KEYS]:
            for text in ([secret] if isinstance(secret, str) else secret or ()):
                if text:
                    reason = reason.replace(str(text), "***")
        raise Refused(f"{variable}: database {shown_url(url)} unreachable: {reason}") from None
    finally:
        engine.dispose()
    return url


# What a database holds of its own, outside the system's schemas: relations
# (tables, views, sequences ...), then schemas other than public, extensions
# other than plpgsql (which every new database has), and the types, routines,
# collations, operators, text search objects, large objects, foreign servers,
# publications and event triggers someone made there.
_USER_NAMESPACE = ("n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\\_%'")
_OWN_OBJECTS = " UNION ALL ".join([
    "SELECT 1, n.nspname || '.' || c.relname FROM pg_catalog.pg_class c "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    f"WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S', 'c') AND {_USER_NAMESPACE}",
    f"SELECT 2, 'schema ' || n.nspname FROM pg_catalog.pg_namespace n WHERE n.nspname <> 'public' AND {_USER_NAMESPACE}",
    "SELECT 3, 'extension ' || e.extname FROM pg_catalog.pg_extension e WHERE e.extname <> 'plpgsql'",
    *(f"SELECT 4, '{kind} ' || n.nspname || '.' || o.{name} FROM pg_catalog.{table} o "
      f"JOIN pg_catalog.pg_namespace n ON n.oid = o.{space} WHERE {_USER_NAMESPACE}{also}"
      for kind, table, name, space, also in (
          # a relation's row type and any type's array type come with it: named once, by their owner
          ("type", "pg_type", "typname", "typnamespace",
           " AND o.typrelid = 0 AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_type e WHERE e.typarray = o.oid)"),
          ("routine", "pg_proc", "proname", "pronamespace", ""),
          ("collation", "pg_collation", "collname", "collnamespace", ""),
          ("operator", "pg_operator", "oprname", "oprnamespace", ""),
          ("conversion", "pg_conversion", "conname", "connamespace", ""),
          ("text search configuration", "pg_ts_config", "cfgname", "cfgnamespace", ""),
          ("text search dictionary", "pg_ts_dict", "dictname", "dictnamespace", ""))),
    "SELECT 5, 'large object ' || l.oid::text FROM pg_catalog.pg_largeobject_metadata l",
    "SELECT 5, 'foreign server ' || s.srvname FROM pg_catalog.pg_foreign_server s",
    "SELECT 5, 'publication ' || p.pubname FROM pg_catalog.pg_publication p",
    "SELECT 5, 'event trigger ' || t.evtname FROM pg_catalog.pg_event_trigger t",
])


def no_tables(url, variable: str = "DATABASE_URL"):
    """The PostgreSQL database holds nothing of its own: no table, view or
    sequence outside the system's schemas, nor a schema, extension, type,
    routine or other object someone made (checked before any DDL), or it is
    refused: the demo never writes into another application's database."""
    import sqlalchemy

    engine = sqlalchemy.create_engine(url, connect_args={"connect_timeout": 10}, poolclass=sqlalchemy.pool.NullPool)
    try:
        with engine.connect() as conn:
            names = conn.execute(sqlalchemy.text(
                f"SELECT name FROM ({_OWN_OBJECTS}) AS own(rank, name) ORDER BY rank, name")).scalars().all()
    finally:
        engine.dispose()
    if names:
        shown = ", ".join(names[:3]) + (f" and {len(names) - 3} more" if len(names) > 3 else "")
        raise Refused(f"{variable}: database {shown_url(url)} is not empty ({shown}); "
                      "the demo needs a database with no tables at all, nor any other object of its own")
    return url


def create_tables(engine, metadata, variable: str = "DATABASE_URL") -> None:
    """The schema in the demo's database; a database that refuses it (no
    right to create tables, another schema in the way) is refused."""
    import sqlalchemy

    try:
        metadata.create_all(engine)
    except sqlalchemy.exc.DBAPIError as exc:
        reason = " ".join(str(getattr(exc, "orig", exc) or exc).split())
        raise Refused(f"{variable}: database {shown_url(engine.url)} refuses the demo's tables: {reason}") from None


# --------------------------------------------------------------------------
# Other values


# What a live clinic server may export that changes the day's rules (online
# booking switched off, a branch role, another clock) or where it writes: the
# demos run on the defaults they are written for, whatever the shell says.
SERVER_PREFIXES = ("QUORVEL_",)
SERVER_VARIABLES = ("APP_TIMEZONE", "UPLOADS_ROOT_PATH")


def pin_server_variables() -> None:
    """Drops every inherited server variable, each named in a note."""
    for variable in sorted(os.environ):
        if variable.startswith(SERVER_PREFIXES) or variable in SERVER_VARIABLES:
            value = os.environ.pop(variable)
            note(f"{variable}={value!r} ignored: a live server's setting; the demo runs on its default")


def ignored(variable: str, why: str) -> None:
    """Drops an inherited variable the demo must not use, with a note."""
    if os.environ.pop(variable, ""):
        note(f"{variable} ignored: {why}")


def secret(variable: str, make) -> str:
    """The variable's secret; a missing or blank one is replaced by make()
    for this run."""
    value = os.environ.get(variable, "")
    if not value.strip():
        value = make()
        os.environ[variable] = value
    return value


def switch(variable: str) -> bool:
    """A yes/no variable: 1/true/yes/on or 0/false/no/off (or unset)."""
    raw = os.environ.get(variable, "").strip().lower()
    if raw in ("", "0", "false", "no", "off"):
        return False
    if raw in ("1", "true", "yes", "on"):
        return True
    raise Refused(f"{variable}={os.environ[variable]!r} is neither yes (1) nor no (0)")


def port_opens(port: int, host: str = "127.0.0.1"):
    """None when the port can be listened on, else the reason it cannot."""
    with socket.socket() as s:
        try:
            s.bind((host, port))
        except OSError as exc:
            return exc.strerror or str(exc)
    return None


def free_port(variable: str, host: str = "127.0.0.1") -> int:
    """The port the variable names, checked free on host; a free one of the
    system's choosing when it is unset."""
    raw = os.environ.get(variable, "").strip()
    if not raw:
        with socket.socket() as s:
            s.bind((host, 0))
            return s.getsockname()[1]
    try:
        port = int(raw)
    except ValueError:
        port = -1
    if not 0 < port < 65536:
        raise Refused(f"{variable}={raw!r} is not a port number (1-65535); unset it for a free port")
    reason = port_opens(port, host)
    if reason:
        raise Refused(port_busy(variable, port, reason, host))
    return port


def port_busy(variable: str, port: int, reason: str = "in use", host: str = "127.0.0.1") -> str:
    return (f"{variable}={port}: the port cannot be opened on {host} ({reason}); "
            f"set {variable} to another port, or unset it for a free one")
