"""The money bound, held by the database: every money value of the money
tables is finite and at most 10^12 in magnitude, whoever writes it (the ORM,
Core, SQL text, a bare connection, another program).

Each money column gets a CHECK constraint of its own, named
``money_bound_<table>_<column>``, and a table holding both ``qty`` and
``unit_price`` one more on their product, ``money_bound_<table>_line``. The
test is ``value BETWEEN -1e12 AND 1e12``, which refuses infinity on both
databases and NaN on PostgreSQL (where NaN sorts above every number); SQLite
stores a NaN as NULL, which a NOT NULL column refuses and a nullable one
keeps as NULL. NULL passes, as the columns allow it.

New databases get the constraints from the models (``bound_money_tables``,
applied to the metadata by ``app.models``). An existing database gets them
from ``upgrade_money_bounds``, the host's migration step for it.
"""

from __future__ import annotations

from sqlalchemy import CheckConstraint, inspect, text

# The money tables and their money columns.
MONEY_COLUMNS = {
    "invoice": ("discount",),
    "invoiceitem": ("amount", "qty", "unit_price"),
    "payment": ("amount",),
    "expense": ("amount",),
    "labpayment": ("amount",),
    "doctorpayrolladjustment": ("amount",),
    "doctorpayrollpayment": ("amount",),
}

PREFIX = "money_bound_"


def _within(expression: str) -> str:
    return f"{expression} BETWEEN -1e12 AND 1e12"


def _condition(field: str, row: str = "") -> str:
    """The SQL test of one bound; `row` prefixes the columns ("NEW." in a trigger)."""
    if field != "qty * unit_price":
        return f"{row}{field} IS NULL OR {_within(row + field)}"
    qty, price = row + "qty", row + "unit_price"
    # each factor is tested first, so that the product of two unbounded ones
    # (an overflow on PostgreSQL) is never computed
    return (f"{qty} IS NULL OR {price} IS NULL OR CASE WHEN abs({qty}) <= 1e12 AND abs({price}) <= 1e12 "
            f"THEN {_within(qty + ' * ' + price)} ELSE 0 = 1 END")


def bounds_of(table: str) -> list[tuple[str, str, str]]:
    """[(constraint name, field as a refusal names it, SQL condition)] of a money table."""
    columns = MONEY_COLUMNS.get(table, ())
    out = [(f"{PREFIX}{table}_{column}", column, _condition(column)) for column in columns]
    if "qty" in columns and "unit_price" in columns:
        out.append((f"{PREFIX}{table}_line", "qty * unit_price", _condition("qty * unit_price")))
    return out


def field_of_constraint(name: str) -> tuple[str, str] | None:
    """(table, field) a money-bound constraint's name stands for, or None."""
    for table in MONEY_COLUMNS:
        for constraint, field, _ in bounds_of(table):
            if constraint == name:
                return table, field
    return None


def bound_money_tables(metadata) -> None:
    """Adds the money constraints to the money tables of `metadata` (once)."""
    for name in MONEY_COLUMNS:
        table = metadata.tables.get(name)
        if table is None:
            continue
        held = {c.name for c in table.constraints}
        for constraint, _, condition in bounds_of(name):
            if constraint not in held:
                table.append_constraint(CheckConstraint(condition, name=constraint))


def _sqlite_triggers(table: str, constraint: str, field: str) -> list[str]:
    new = _condition(field, "NEW.")
    refuse = f"SELECT RAISE(ABORT, 'CHECK constraint failed: {constraint}')"
    columns = "qty, unit_price" if field == "qty * unit_price" else field
    return [
        f'CREATE TRIGGER IF NOT EXISTS "{constraint}_insert" BEFORE INSERT ON "{table}" '
        f"WHEN NOT ({new}) BEGIN {refuse}; END",
        # an update refused only where it writes the column: a row stored
        # before the bound stays editable in its other columns
        f'CREATE TRIGGER IF NOT EXISTS "{constraint}_update" BEFORE UPDATE OF {columns} ON "{table}" '
        f"WHEN NOT ({new}) BEGIN {refuse}; END",
    ]


def rows_past_the_bound(connection) -> list[dict]:
    """Every stored row breaking a money constraint: [{table, id, field, value}]."""
    found = []
    tables = set(inspect(connection).get_table_names())
    for table in MONEY_COLUMNS:
        if table not in tables:
            continue
        for _, field, condition in bounds_of(table):
            select = "qty, unit_price" if field == "qty * unit_price" else field
            rows = connection.execute(text(f'SELECT id, {select} FROM "{table}" WHERE NOT ({condition}) ORDER BY id'))
            for row in rows:
                value = row[1] if len(row) == 2 else (row[1], row[2])
                found.append({"table": table, "id": row[0], "field": field, "value": value})
    return found


def upgrade_money_bounds(connection) -> list[dict]:
    """The migration step: the money constraints on an existing database.

    On PostgreSQL each constraint is added and validated; where stored rows
    break it, it is added NOT VALID (new rows and every update are held to
    it, the stored ones stay as they are). On SQLite, which cannot add a
    constraint to a table, each becomes a trigger pair (BEFORE INSERT, and
    BEFORE UPDATE of its columns). No row is changed or removed: the rows
    past the bound are answered, for the clinic to correct. Runs again
    without harm."""
    past = rows_past_the_bound(connection)
    broken = {(r["table"], r["field"]) for r in past}
    tables = set(inspect(connection).get_table_names())
    postgresql = connection.dialect.name == "postgresql"
    for table in MONEY_COLUMNS:
        if table not in tables:
            continue
        held = set()
        if postgresql:
            held = {c["name"] for c in inspect(connection).get_check_constraints(table)}
        for constraint, field, condition in bounds_of(table):
            if postgresql:
                if constraint in held:
                    continue
                valid = "" if (table, field) not in broken else " NOT VALID"
                connection.execute(text(f'ALTER TABLE "{table}" ADD CONSTRAINT "{constraint}" CHECK ({condition}){valid}'))
            else:
                sql = connection.execute(text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = :n"),
                                         {"n": table}).scalar() or ""
                if constraint in sql:
                    continue  # the table was created with it
                for statement in _sqlite_triggers(table, constraint, field):
                    connection.execute(text(statement))
    return past

