"""The patient ids a restore gave to another person, held by the database:
a row naming the id's former person by uid is refused on that id, whoever
writes it (the ORM, Core, SQL text, a bare connection, another program).

The restores fill ``patient_id_handover`` in their own transaction: for each
patient id they gave to another person, the texts of its former person's uid
(the stored text stripped, its canonical form, a UUID's upper and lower case,
in braces and as a URN), one row per text. The restores judge who is whom
(spellings, UUIDs by value, merge links) and write only the pairs their save
check would refuse now: an id back with its person, or a merge joining the
two, leaves no entry. The database only matches text.

Every patient-bound table holding both ``patient_id`` and ``patient_uid``
gets a check of every row an insert writes and every row an update files
anew (either column changed): a row whose (patient_id, patient_uid stripped
of every blank str.strip() drops) is such an entry is refused, unless
the chart at that id carries one of the former person's texts (as its patient
uid or global uid) or a chart carrying one was merged into it: another
writer's merge or uid edit counts at once, and counts no more once undone.
PostgreSQL runs one function for every table, after the row is written (so
the row as the host's own BEFORE triggers left it is judged); SQLite a
trigger pair per table (its triggers cannot change a row), ending in
RAISE(ABORT). Both errors begin with ``REFUSAL`` and the
table's name, then the Arabic text a module's caller is given (PostgreSQL's
names the uid and the patient id too).

New databases get the table and its triggers from the models
(``hold_patient_handovers``, applied to the metadata by ``app.models``): every
such table created, also one a newcomer adds to the models later, gets its
check. An existing database gets them from ``upgrade_patient_handovers``, the
host's migration step for it.
"""

from __future__ import annotations

from sqlalchemy import Column, Integer, Table, Text, event, inspect, text

TABLE = "patient_id_handover"
# the error name both databases' refusals begin with, before the table's name
REFUSAL = "patient_id_handover_refused"
_PG_CHECK = "patient_id_handover_check"
# what the refusal says (SQLite's text is fixed: it names the table only)
_TEXT = ("لم يُحفظ السجل: المعرّف الموحد {uid} لا يخص المريض رقم {id}؛ "
         "ربما استُرجعت نسخة احتياطية أعطت هذا الرقم لمريض آخر. أعد فتح ملف المريض ثم احفظ من جديد.")
_FIXED_TEXT = ("لم يُحفظ السجل: المعرّف الموحد لا يخص المريض صاحب رقم المريض المكتوب؛ "
               "ربما استُرجعت نسخة احتياطية أعطت هذا الرقم لمريض آخر. أعد فتح ملف المريض ثم احفظ من جديد.")


def handover_tables(metadata) -> list[str]:
    """The names of the patient-bound tables of `metadata` whose rows name their
    patient both by id and by uid, in the metadata's order."""
    from app.models import _patient_tables

    if "patient" not in metadata.tables:
        return []
    # kept per set of tables: every CREATE TABLE asks
    key = tuple(metadata.tables)
    kept = metadata.info.get("patient_id_handover.tables")
    if kept is None or kept[0] != key:
        bound = _patient_tables(metadata)
        kept = (key, [name for name, table in metadata.tables.items()
                      if name in bound and "patient_id" in table.c and "patient_uid" in table.c])
        metadata.info["patient_id_handover.tables"] = kept
    return list(kept[1])


# the characters str.strip() drops, which the save check drops from a uid
_BLANKS = [c for c in range(0x3001) if chr(c).isspace()]


def _stripped(dialect: str, value: str) -> str:
    if dialect == "postgresql":
        blanks = " || ".join(f"chr({c})" for c in _BLANKS)
        return f"btrim({value}, {blanks})"
    return f"trim({value}, char({', '.join(map(str, _BLANKS))}))"


def _given_away(dialect: str, row: str) -> str:
    """The SQL test of a row (`row` the prefix of its columns) naming the former
    person of its patient id: a text of theirs is held for that id, the chart at
    the id carries none of their texts now (as its patient uid or its global
    uid), and no chart carrying one was merged into it."""
    uid = _stripped(dialect, f"{row}patient_uid")
    s = lambda column: _stripped(dialect, column)  # noqa: E731
    theirs = (f"(SELECT f.former_uid FROM {TABLE} f WHERE f.id_given_away = h.id_given_away "
              "AND f.former_person = h.former_person)")
    return (
        f"EXISTS (SELECT 1 FROM {TABLE} h WHERE h.id_given_away = {row}patient_id AND h.former_uid = {uid} "
        "AND NOT EXISTS (SELECT 1 FROM patient held WHERE held.id = h.id_given_away "
        f"AND ({s('held.patient_uid')} IN {theirs} OR {s('held.global_uid')} IN {theirs} "
        "OR EXISTS (SELECT 1 FROM patient merged WHERE merged.master_status = 'merged' "
        f"AND {s('merged.merged_into_patient_uid')} IN ({s('held.patient_uid')}, {s('held.global_uid')}) "
        f"AND ({s('merged.patient_uid')} IN {theirs} OR {s('merged.global_uid')} IN {theirs})))))"
    )


def _sqlite_statements(table: str) -> list[str]:
    message = f"{REFUSAL} {table}: " + _FIXED_TEXT
    refuse = "SELECT RAISE(ABORT, '" + message.replace("'", "''") + "')"
    when = f"NEW.patient_id IS NOT NULL AND NEW.patient_uid IS NOT NULL AND {_given_away('sqlite', 'NEW.')}"
    return [
        f'CREATE TRIGGER IF NOT EXISTS "{TABLE}_{table}_insert" BEFORE INSERT ON "{table}" '
        f"WHEN {when} BEGIN {refuse}; END",
        # an update leaving both columns as they were is no filing
        f'CREATE TRIGGER IF NOT EXISTS "{TABLE}_{table}_update" BEFORE UPDATE OF patient_id, patient_uid '
        f'ON "{table}" WHEN (NEW.patient_id IS NOT OLD.patient_id OR NEW.patient_uid IS NOT OLD.patient_uid) '
        f"AND {when} BEGIN {refuse}; END",
    ]


def _postgresql_function() -> str:
    uid, gid = "' || btrim(NEW.patient_uid) || '", "' || NEW.patient_id || '"
    message = f"'{REFUSAL} ' || TG_TABLE_NAME || ': " + _TEXT.format(uid=uid, id=gid) + "'"
    return (
        f"CREATE OR REPLACE FUNCTION {_PG_CHECK}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        # an update leaving both columns as they were is no filing
        "IF TG_OP = 'UPDATE' AND NEW.patient_id IS NOT DISTINCT FROM OLD.patient_id "
        "AND NEW.patient_uid IS NOT DISTINCT FROM OLD.patient_uid THEN RETURN NULL; END IF; "
        f"IF NEW.patient_id IS NOT NULL AND NEW.patient_uid IS NOT NULL AND {_given_away('postgresql', 'NEW.')} THEN "
        f"RAISE EXCEPTION USING ERRCODE = 'check_violation', CONSTRAINT = '{TABLE}', MESSAGE = {message}; "
        "END IF; RETURN NULL; END $$"
    )


def _postgresql_statements(table: str) -> list[str]:
    # after the row is written: the row as every BEFORE trigger (the host's
    # own, run in name order) left it, whichever column those changed
    return [f'CREATE OR REPLACE TRIGGER "{TABLE}_{table}" AFTER INSERT OR UPDATE '
            f'ON "{table}" FOR EACH ROW EXECUTE FUNCTION {_PG_CHECK}()']


def trigger_statements(dialect: str, table: str) -> list[str]:
    """The statements installing the check of one table, again without harm;
    on PostgreSQL the function they share first."""
    if dialect == "postgresql":
        return [_postgresql_function()] + _postgresql_statements(table)
    return _sqlite_statements(table)


def _checked(table) -> bool:
    metadata = table.metadata
    if TABLE not in metadata.tables:
        return False
    return table.name in handover_tables(metadata)


def _install(table, connection, **kw) -> None:
    # after any CREATE TABLE of the clinic's metadata: create_all, a table a
    # newcomer creates on its own, the test suite's DDL script
    if not _checked(table):
        return
    for statement in trigger_statements(connection.dialect.name, table.name):
        connection.execute(text(statement))


_listening = False


def hold_patient_handovers(metadata) -> Table:
    """Adds the table of ids given away to `metadata` (once) and installs the
    checks with every patient table created from then on. Returns the table."""
    global _listening
    table = metadata.tables.get(TABLE)
    if table is None:
        table = Table(
            TABLE, metadata,
            Column("id_given_away", Integer, primary_key=True, autoincrement=False),
            Column("former_uid", Text, primary_key=True),
            Column("former_person", Text, nullable=False),
        )
    if not _listening:
        event.listen(Table, "after_create", _install)
        _listening = True
    return table


def upgrade_patient_handovers(connection) -> list[str]:
    """The migration step: the table of ids given away and the checks on an
    existing database, then the table filled from the restores' stored record
    of ids given away (app.gatekit.hold_recorded_handovers). Returns the names
    of the tables checked. Runs again without harm."""
    import app.models  # noqa: F401  (the metadata's tables)
    from sqlmodel import SQLModel

    table = hold_patient_handovers(SQLModel.metadata)
    table.create(connection, checkfirst=True)
    held = set(inspect(connection).get_table_names())
    names = [name for name in handover_tables(SQLModel.metadata) if name in held]
    for name in names:
        for statement in trigger_statements(connection.dialect.name, name):
            connection.execute(text(statement))
    import app.gatekit

    app.gatekit.hold_recorded_handovers(connection)
    return names
