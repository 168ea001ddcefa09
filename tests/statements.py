"""The SQL statements an engine sends while a block runs.

    with sent_statements(engine, begin=False) as sent:
        session.flush()
    assert sum("FROM invoice" in s for s in sent) == 1

begin=False leaves out the BEGIN the SQLite engine sends itself; prefix keeps
only the statements that start with it (leading blanks and case aside).
"""

from contextlib import contextmanager

from sqlalchemy import event


@contextmanager
def sent_statements(engine, *, begin=True, prefix=None):
    sent = []

    def record(conn, cursor, statement, *args):
        if not begin and statement == "BEGIN":
            return
        if prefix and not statement.lstrip().upper().startswith(prefix):
            return
        sent.append(statement)

    event.listen(engine, "before_cursor_execute", record)
    try:
        yield sent
    finally:
        event.remove(engine, "before_cursor_execute", record)
