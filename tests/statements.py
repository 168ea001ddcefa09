"""The SQL statements an engine sends while a block runs.

    with sent_statements(engine, begin=False) as sent:
        session.flush()
    assert sum("FROM invoice" in s for s in sent) == 1

begin=False leaves out the BEGIN the SQLite engine sends itself; prefix keeps
only the statements that start with it (leading blanks and case aside);
with_params=True records (statement, parameters) pairs; with_connection=True
records (id of the connection, statement) pairs, to tell which connection sent what.
as_run=True records the text the cursor runs (the dialect's do_execute), after
any hook of the dialect that rewrote it (the statement gate keeps a statement to
the rows it read there), where the default records the text SQLAlchemy hands
on before the cursor.
"""

from contextlib import contextmanager

from sqlalchemy import event


@contextmanager
def sent_statements(engine, *, begin=True, prefix=None, with_params=False, with_connection=False, as_run=False):
    sent = []

    def record(conn, cursor, statement, parameters, *args):
        if not begin and statement == "BEGIN":
            return
        if prefix and not statement.lstrip().upper().startswith(prefix):
            return
        if with_connection:
            sent.append((id(conn), statement))
        else:
            sent.append((statement, parameters) if with_params else statement)

    def record_as_run(cursor, statement, parameters, context):
        record(context.root_connection, cursor, statement, parameters)

    when, listener = ("do_execute", record_as_run) if as_run else ("before_cursor_execute", record)
    event.listen(engine, when, listener)
    try:
        yield sent
    finally:
        event.remove(engine, when, listener)
