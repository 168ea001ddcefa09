"""An SQLite file as an older schema made it (tables without AUTOINCREMENT)."""

from sqlalchemy import text


def drop_autoincrement(session, table):
    """Rebuilds `table` without AUTOINCREMENT, rows and indexes kept."""
    sql = session.execute(text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = :n"),
                          {"n": table}).scalar()
    indexes = [r[0] for r in session.execute(
        text("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = :n AND sql IS NOT NULL"), {"n": table})]
    triggers = [r[0] for r in session.execute(
        text("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = :n"), {"n": table})]
    # other tables' triggers keep naming this one, not its old copy
    session.execute(text("PRAGMA legacy_alter_table = ON"))
    session.execute(text(f'ALTER TABLE "{table}" RENAME TO "{table}_old"'))
    session.execute(text("PRAGMA legacy_alter_table = OFF"))
    session.execute(text(sql.replace(" AUTOINCREMENT", "")))
    session.execute(text(f'INSERT INTO "{table}" SELECT * FROM "{table}_old"'))
    session.execute(text(f'DROP TABLE "{table}_old"'))
    for statement in indexes + triggers:
        session.connection().exec_driver_sql(statement)
    session.commit()
