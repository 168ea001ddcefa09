"""An SQLite file as an older schema made it (tables without AUTOINCREMENT)."""

from sqlalchemy import text


def drop_autoincrement(session, table):
    """Rebuilds `table` without AUTOINCREMENT, rows and indexes kept."""
    sql = session.execute(text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = :n"),
                          {"n": table}).scalar()
    indexes = [r[0] for r in session.execute(
        text("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = :n AND sql IS NOT NULL"), {"n": table})]
    session.execute(text(f'ALTER TABLE "{table}" RENAME TO "{table}_old"'))
    session.execute(text(sql.replace(" AUTOINCREMENT", "")))
    session.execute(text(f'INSERT INTO "{table}" SELECT * FROM "{table}_old"'))
    session.execute(text(f'DROP TABLE "{table}_old"'))
    for index in indexes:
        session.execute(text(index))
    session.commit()
