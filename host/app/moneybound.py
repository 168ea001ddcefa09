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


_PG_REFUSE = "money_bound_refuse"


def _postgresql_triggers(table: str, constraint: str, field: str) -> list[str]:
    """The trigger pair holding a bound on PostgreSQL while stored rows break
    it: a row's money is held to it where it is written, as on SQLite, and
    its other columns stay editable (a NOT VALID constraint would refuse
    every update of such a row)."""
    new = _condition(field, "NEW.")
    columns = "qty, unit_price" if field == "qty * unit_price" else field
    run = f"FOR EACH ROW WHEN (NOT ({new})) EXECUTE FUNCTION {_PG_REFUSE}('{constraint}')"
    return [
        f'CREATE OR REPLACE TRIGGER "{constraint}_insert" BEFORE INSERT ON "{table}" {run}',
        f'CREATE OR REPLACE TRIGGER "{constraint}_update" BEFORE UPDATE OF {columns} ON "{table}" {run}',
    ]


def _postgresql_refuse_function(connection) -> None:
    # the refusal a CHECK constraint gives, naming the constraint
    connection.execute(text(
        f"CREATE OR REPLACE FUNCTION {_PG_REFUSE}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "RAISE EXCEPTION USING ERRCODE = 'check_violation', CONSTRAINT = TG_ARGV[0], "
        "MESSAGE = 'CHECK constraint failed: ' || TG_ARGV[0]; END $$"))


def _upgrade_postgresql(connection, table: str, broken: set) -> None:
    checks = dict(connection.execute(text(
        "SELECT conname, convalidated FROM pg_constraint WHERE conrelid = CAST(:t AS regclass) AND contype = 'c'"),
        {"t": f'"{table}"'}).all())
    for constraint, field, condition in bounds_of(table):
        if (table, field) in broken:
            # rows past the bound stay: the bound held where money is written
            if constraint in checks:
                connection.execute(text(f'ALTER TABLE "{table}" DROP CONSTRAINT "{constraint}"'))
            _postgresql_refuse_function(connection)
            for statement in _postgresql_triggers(table, constraint, field):
                connection.execute(text(statement))
            continue
        # no row breaks it: the validated constraint, in place of the triggers
        if constraint not in checks:
            connection.execute(text(f'ALTER TABLE "{table}" ADD CONSTRAINT "{constraint}" CHECK ({condition})'))
        elif not checks[constraint]:
            connection.execute(text(f'ALTER TABLE "{table}" VALIDATE CONSTRAINT "{constraint}"'))
        for suffix in ("_insert", "_update"):
            connection.execute(text(f'DROP TRIGGER IF EXISTS "{constraint}{suffix}" ON "{table}"'))


def upgrade_money_bounds(connection) -> list[dict]:
    """The migration step: the money constraints on an existing database.

    Where no stored row breaks a bound, it becomes the table's constraint
    (on PostgreSQL added and validated). Where stored rows break it, and on
    SQLite (which cannot add a constraint to a table), it becomes a trigger
    pair: BEFORE INSERT, and BEFORE UPDATE of its columns, so that new money
    and money written are held to it while the stored rows stay as they are
    and editable in their other columns, alike on both databases. No row is
    changed or removed: the rows past the bound are answered, for the clinic
    to correct; run again once they are, the step holds the corrected bounds
    as validated constraints on PostgreSQL. Runs again without harm."""
    past = rows_past_the_bound(connection)
    broken = {(r["table"], r["field"]) for r in past}
    tables = set(inspect(connection).get_table_names())
    postgresql = connection.dialect.name == "postgresql"
    for table in MONEY_COLUMNS:
        if table not in tables:
            continue
        if postgresql:
            _upgrade_postgresql(connection, table, broken)
            continue
        sql = connection.execute(text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = :n"),
                                 {"n": table}).scalar() or ""
        for constraint, field, _ in bounds_of(table):
            if constraint in sql:
                continue  # the table was created with it
            for statement in _sqlite_triggers(table, constraint, field):
                connection.execute(text(statement))
    return past
