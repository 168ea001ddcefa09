"""The SQL statements an engine sends while a block runs.

    with sent_statements(engine) as sent:
        session.flush()
    assert sum("FROM invoice" in s for s in sent) == 1
"""

from contextlib import contextmanager

from sqlalchemy import event


@contextmanager
def sent_statements(engine):
    sent = []

    def record(conn, cursor, statement, *args):
        sent.append(statement)

    event.listen(engine, "before_cursor_execute", record)
    try:
        yield sent
    finally:
        event.remove(engine, "before_cursor_execute", record)
