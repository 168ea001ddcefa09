"""The patient ids a restore gave to another person, held by the database:
a row naming the id's former person by uid is refused on that id, whoever
writes it (the ORM, Core, SQL text, a bare connection, another program).

The restores fill ``patient_id_handover`` in their own transaction: for each
patient id they gave to another person, the texts of its former person's uid
(the stored text stripped, its canonical form, a UUID's upper and lower case,
in braces and as a URN), one row per text. The restores judge who is whom
(spellings, UUIDs by value, merge links) and write only the pairs their save
check would refuse now: an id back with its person, or a merge joining the
two, leaves no entry. The database reads a uid as the save check does
(app.gatekit.patient_uid_person: invisible format characters dropped, digits
of every script read as ASCII, stripped, a UUID by value), from the
extension's own tables of it (app.gatekit.patient_uid_fold): on PostgreSQL
the function ``patient_uid_person``, on SQLite an expression of SQLite's own
functions, each chart's keys in the view ``patient_id_handover_person``.

Every patient-bound table holding both ``patient_id`` and ``patient_uid``
gets a check of every row an insert writes and every row an update files
anew (either column changed): a row whose patient_uid, stripped or read as
that key, is an entry of its patient_id is refused, unless the chart at that
id carries one of the former person's texts, read so (as its patient uid or
global uid), or merge links tie the two, followed any number of hops either
way, or the uid's own walk of merges runs round a loop or past the hops the
save check follows: another writer's merge or uid edit counts at once, and
counts no more once undone. A row the save check lets in is never refused so.
PostgreSQL runs one function for every table, after the row is written (so
the row as the host's own BEFORE triggers left it is judged), reading the
schema it was installed in whatever the writer's search path; SQLite a
trigger pair per table (its triggers cannot change a row), ending in
RAISE(ABORT). Both errors begin with ``REFUSAL`` and the
table's name, then the Arabic text a module's caller is given (PostgreSQL's
names the uid and the patient id too).

The same tables' checks refuse, with no restore at all, a row filed on one
person's chart under another living person's uid where the save check is
sure of it (_another_persons): the uid's key is the patient uid of one chart
only, that no other chart carries as its global uid (the desk gives every
chart its own uid as its global uid too), the chart at the row's id
carries another key, and no merge ties the two persons (a merged chart is
its survivor's person, whether it holds the uid or the row; only merges
tying these two count, not every merge naming the uid). A row under the
chart's own uid text costs one look-up by id; the restores lift this check
with the entries (the entry ``LIFTED`` while they write). PostgreSQL judges
it at the commit (constraint triggers ``patient_id_handover_<table>_person_
insert``/``_update``, deferred): what the transaction leaves is judged, a row
moved onto another person's chart by its patient id alone too, and a row
moved and moved back, corrected, or deleted, or whose uid's chart is removed
or marked merged before the commit, is no filing; it indexes the charts'
keys. SQLite, which has no deferred trigger, judges each row at its
statement, and a row moved by its patient id alone not at all (a host
merging by SQL moves a chart's rows before it marks the chart merged; the
save check judges the ORM's moves): it reads the rest in a view's INSTEAD
OF trigger (``patient_id_handover_<table>_person``), reached only by a row
whose uid is not its chart's text.

A row naming its patient by id alone (no uid, or one that reads as none) on
an id a restore gave away is refused on PostgreSQL when its writer's
transaction began before the id was given away (each entry's ``given_at``,
the restores' record of when, stamped again past their commit): what that
writer read before then named the id's former holder, as a session holding
objects since before the restore (the save check refuses its row so). A
transaction begun after it cannot be told from ordinary work (a writer
keeping the id from an earlier transaction is not seen) and is let be; on
SQLite no transaction that read before a restore writes after it (a reader
holds the restore's commit back, or in WAL cannot write on a stale
snapshot), so nothing is judged there.

A chart's uids (patient uid, global uid, merge link) are refused, by every
writer, past the longest a chart holds (uid_length_statements), and so is a
patient table's row whose own patient_uid is longer (trigger_statements for
the checked tables, row_uid_length_statements for those holding a uid and
no patient id, uid_only_tables): PostgreSQL's indexes of them hold a uid
whole, and a btree entry has a limit.

New databases get the table and its triggers from the models
(``hold_patient_handovers``, applied to the metadata by ``app.models``): every
such table created, also one a newcomer adds to the models later, gets its
check. An existing database gets them from ``upgrade_patient_handovers``, the
host's migration step for it.
"""

from __future__ import annotations

from sqlalchemy import Column, Float, Integer, Table, Text, event, inspect, text

TABLE = "patient_id_handover"
# the error name both databases' refusals begin with, before the table's name
REFUSAL = "patient_id_handover_refused"
_PG_CHECK = "patient_id_handover_check"
# what the refusal says (SQLite's text is fixed: it names the table only)
_TEXT = ("لم يُحفظ السجل: المعرّف الموحد {uid} لا يخص المريض رقم {id}؛ "
         "ربما استُرجعت نسخة احتياطية أعطت هذا الرقم لمريض آخر. أعد فتح ملف المريض ثم احفظ من جديد.")
_OTHERS_TEXT = ("لم يُحفظ السجل: المعرّف الموحد {uid} يخص مريضاً آخر غير المريض رقم {id}. "
                "افتح ملف المريض الصحيح ثم احفظ من جديد.")
_OTHERS_FIXED_TEXT = ("لم يُحفظ السجل: المعرّف الموحد يخص مريضاً آخر غير صاحب رقم المريض المكتوب. "
                      "افتح ملف المريض الصحيح ثم احفظ من جديد.")
# a row naming its patient by id alone, written by a transaction that began
# before a restore gave that id to another person (the save check's advice
# to a session opened before it)
_STALE_TEXT = ("لم يُحفظ السجل: السجل يسمّي المريض رقم {id} برقمه وحده، وقد فُتح قبل استرجاع نسخة احتياطية "
               "أعطت هذا الرقم لمريض آخر. أعد فتح ملف المريض ثم احفظ من جديد.")
# the entry a restore holds while it writes (lift_handovers): the check of a
# uid naming another chart's person is lifted for the restore's transaction,
# as the entries are; no patient has this id
LIFTED = -1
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


def uid_only_tables(metadata) -> list[str]:
    """The names of the patient-bound tables of `metadata` whose rows hold a
    patient_uid but no patient_id (a line of an invoice or a prescription,
    naming its patient through its parent): no check of ids given away
    reads them, but their uid is held to the same length as every patient
    table's (its index holds it whole too)."""
    from app.models import _patient_tables

    if "patient" not in metadata.tables:
        return []
    bound = _patient_tables(metadata)
    return [name for name, table in metadata.tables.items()
            if name in bound and name != "patient" and "patient_uid" in table.c and "patient_id" not in table.c]


def row_uid_length_statements(dialect: str, table: str) -> list[str]:
    """The statements refusing a row of patient table `table` whose own
    patient_uid is longer than the longest a chart holds, for every writer,
    again without harm (an insert, or an update writing one anew); the
    refusal is ``REFUSAL``, the table's name, then its Arabic text."""
    return _length_statements(dialect, table, ("patient_uid",), _ROW_TOO_LONG_TEXT)


def _fold():
    """The save check's tables of how it reads a uid's characters (dropped,
    digits read as ASCII, blanks stripped), from the extension itself."""
    global _FOLD
    if _FOLD is None:
        import app.gatekit

        _FOLD = app.gatekit.patient_uid_fold()
    return _FOLD


_FOLD = None
# the function holding the save check's key on PostgreSQL
_PG_KEY = "patient_uid_person"


# the function stripping a uid's blanks on PostgreSQL, made with the key
_PG_STRIPPED = "patient_uid_stripped"


def _stripped(dialect: str, value: str) -> str:
    if dialect == "postgresql":
        return f"{_PG_STRIPPED}({value})"
    return f"trim({value}, char({', '.join(map(str, _fold()['blanks']))}))"


def _held(encoding: str):
    """Whether a code point is a character of PostgreSQL's server `encoding`
    (its name as the server gives it), by the driver's own codec of it; None
    for UTF-8, which holds every one. Raises ValueError for an encoding the
    driver has no codec of: the key could not be made for it."""
    if encoding.upper() in ("UTF8", "UNICODE"):
        return None
    from psycopg2.extensions import encodings

    codec = encodings.get(encoding.upper().replace("-", "").replace("_", "")) or encodings.get(encoding.upper())
    if codec is None:
        raise ValueError(f"{_PG_KEY}: no codec of the database's encoding {encoding}")

    def held(code: int) -> bool:
        try:
            chr(code).encode(codec)
        except UnicodeEncodeError:
            return False
        return True

    return held


def _characters(codes, encoding: str) -> str:
    """The SQL text of the characters `codes` of them `encoding` holds: chr()
    of each in UTF-8, where chr() reads a code point; elsewhere chr() reads a
    byte of the code page (ASCII alone is the same in every one), so a
    character beyond ASCII is written as it stands. '' when none is held."""
    held = _held(encoding)
    if held is None:
        return " || ".join(f"chr({c})" for c in codes) or "''"
    ascii_ = [f"chr({c})" for c in codes if c < 128]
    others = "".join(chr(c) for c in codes if c >= 128 and held(c))
    return " || ".join(ascii_ + ([f"'{others}'"] if others else [])) or "''"


def _postgresql_stripped(encoding: str) -> str:
    """The function stripping the blanks Python's str.strip() drops, of them
    the database's encoding holds (a character it cannot hold is in no
    stored text)."""
    return (f"CREATE OR REPLACE FUNCTION {_PG_STRIPPED}(v text) RETURNS text LANGUAGE sql IMMUTABLE STRICT "
            f"PARALLEL SAFE AS $$ SELECT btrim(v, {_characters(_fold()['blanks'], encoding)}) $$")


def _postgresql_key(encoding: str = "UTF8") -> str:
    """The function reading a uid as the save check's key does
    (app.gatekit.patient_uid_person): dropped characters out, digits of every
    script as ASCII, stripped, a UUID by value; NULL where nothing is left.
    Made for the database's server `encoding`: only the characters it holds
    are named (a character it cannot hold is in no stored text, and chr()
    beyond ASCII names a code point in UTF-8 alone). No colon or percent
    sign in it: it runs as a driver's script too."""
    fold = _fold()
    digits = [(c, str(d + c - lo)) for lo, hi, d in fold["digits"] for c in range(lo, hi + 1)]
    held = _held(encoding)
    if held is None:
        dropped = "".join(f"\\U{lo:08x}" if lo == hi else f"\\U{lo:08x}-\\U{hi:08x}" for lo, hi in fold["dropped"])
        # only text beyond ASCII holds a character the key drops or reads as a digit
        beyond_ascii = "octet_length(s) <> char_length(s)"
    else:
        digits = [(c, v) for c, v in digits if held(c)]
        dropped = "".join(chr(c) for lo, hi in fold["dropped"] for c in range(lo, hi + 1) if held(c))
        # (a code page of one byte a character has no shorter ASCII)
        beyond_ascii = "true"
    folds = "s"
    if dropped:
        folds = f"regexp_replace({folds}, '[{dropped}]', '', 'g')"
    if digits:
        folds = f"translate({folds}, {_characters([c for c, _ in digits], encoding)}, '{''.join(v for _, v in digits)}')"
    hex_ = "[0123456789abcdef]"
    colon = "chr(58)"
    return (
        f"CREATE OR REPLACE FUNCTION {_PG_KEY}(v text) RETURNS text LANGUAGE plpgsql IMMUTABLE STRICT "
        "PARALLEL SAFE AS $$ DECLARE s text; l text; BEGIN s = v; "
        f"IF {beyond_ascii} THEN s = {folds}; END IF; "
        f"s = {_stripped('postgresql', 's')}; "
        "IF s = '' THEN RETURN NULL; END IF; "
        "l = translate(s, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'); "
        f"IF left(l, 9) = 'urn' || {colon} || 'uuid' || {colon} THEN l = substr(l, 10); END IF; "
        "IF char_length(l) >= 2 AND left(l, 1) = '{' AND right(l, 1) = '}' THEN "
        "l = substr(l, 2, char_length(l) - 2); END IF; "
        f"IF l ~ '^{hex_}{{8}}-{hex_}{{4}}-{hex_}{{4}}-{hex_}{{4}}-{hex_}{{12}}$' THEN RETURN l; END IF; "
        f"IF l ~ '^{hex_}{{32}}$' THEN RETURN substr(l, 1, 8) || '-' || substr(l, 9, 4) || '-' || "
        "substr(l, 13, 4) || '-' || substr(l, 17, 4) || '-' || substr(l, 21); END IF; "
        "RETURN s; END $$"
    )


def _sqlite_key(value: str) -> str:
    """The SQLite expression reading `value` as the save check's key does,
    with SQLite's own functions only (another program's connection has none
    of ours): character by character (a recursive query; nested replace()
    would pass the parser's depth long before the table's end), then
    stripped, then a UUID by value; NULL where nothing is left. A text
    holding a NUL, which SQLite's text functions stop at, is read as it is."""
    fold = _fold()
    cases = ["WHEN k < 173 THEN substr(x, i, 1)"]  # below the first character the key changes
    cases += [f"WHEN k BETWEEN {lo} AND {hi} THEN ''" for lo, hi in fold["dropped"]]
    cases += [f"WHEN k BETWEEN {lo} AND {hi} THEN char(k - {lo - 48 - d})" for lo, hi, d in fold["digits"]]
    hex_ = "[0-9a-fA-F]"
    h36 = "-".join(hex_ * n for n in (8, 4, 4, 4, 12))
    canonical = ("lower(substr(l, 1, 8) || '-' || substr(l, 9, 4) || '-' || substr(l, 13, 4) || '-' || "
                 "substr(l, 17, 4) || '-' || substr(l, 21))")
    return (
        f"(WITH RECURSIVE u(x) AS (SELECT {value}), "
        "c(i, o, k) AS (SELECT 1, '', unicode(substr(x, 1, 1)) FROM u "
        f"UNION ALL SELECT i + 1, o || CASE {' '.join(cases)} ELSE substr(x, i, 1) END, "
        "unicode(substr(x, i + 1, 1)) FROM c, u WHERE i <= length(x)), "
        f"f(s) AS (SELECT {_stripped('sqlite', 'o')} FROM c, u WHERE i > length(x)), "
        "g(s, l) AS (SELECT s, CASE WHEN s GLOB '[uU][rR][nN]:[uU][uU][iI][dD]:*' THEN substr(s, 10) ELSE s END "
        "FROM f), "
        "b(s, l) AS (SELECT s, CASE WHEN length(l) >= 2 AND l GLOB '{*}' THEN substr(l, 2, length(l) - 2) "
        "ELSE l END FROM g) "
        f"SELECT CASE WHEN instr(CAST(x AS BLOB), x'00') > 0 THEN x WHEN s = '' THEN NULL "
        f"WHEN l GLOB '{h36}' THEN lower(l) WHEN l GLOB '{hex_ * 32}' THEN {canonical} ELSE s END FROM b, u)"
    )


def _key(dialect: str, value: str) -> str:
    return f"{_PG_KEY}({value})" if dialect == "postgresql" else _sqlite_key(value)


# SQLite's view of each chart's keys: the trigger programs read it instead of
# each holding the key's long expression once per column
_SQLITE_PEOPLE = f"{TABLE}_person"


def _people(dialect: str) -> str:
    """Each chart's id, master_status and keys (uid_key, global_key,
    into_key: its patient uid's, global uid's and merge link's)."""
    columns = ("id, master_status, {} AS uid_key, {} AS global_key, {} AS into_key FROM patient".format(
        *(_key(dialect, c) for c in ("patient_uid", "global_uid", "merged_into_patient_uid"))))
    return f"(SELECT {columns})" if dialect == "postgresql" else _SQLITE_PEOPLE


def _sqlite_people_view() -> list[str]:
    return [f'DROP VIEW IF EXISTS "{_SQLITE_PEOPLE}"',
            f'CREATE VIEW "{_SQLITE_PEOPLE}" AS SELECT id, master_status, '
            + ", ".join(f"{_sqlite_key(column)} AS {name}" for column, name in (
                ("patient_uid", "uid_key"), ("global_uid", "global_key"), ("merged_into_patient_uid", "into_key")))
            + " FROM patient"]


# hops a walk of merges takes before it is read as the save check reads a
# chain it cannot finish (a loop, or more hops than it follows): as no one
_HOPS = 11


def _joined(dialect: str, row: str, theirs: str) -> str:
    """The SQL test that the chart at a row's patient id and the id's former
    person (`theirs`: the texts of theirs held for that id) are one person
    to the save check, or that the save check cannot judge the row's uid.
    Merge links tie two persons, whoever wrote them: a merged chart's person
    and whom its link names (the chart of that uid, or each chart carrying it
    as its global uid), followed any number of hops either way; a person the
    chart at the id reaches so is that chart's. And a uid whose own walk of
    merges runs on past the save check's hops or round a loop names no one
    the save check can compare. Both read wider than the save check (any
    chain of links, not only one survivor's), so the database refuses only
    rows the save check refuses."""
    people = _people(dialect)
    held = f"FROM {people} p WHERE p.id = {row}patient_id"
    return (
        "EXISTS (WITH RECURSIVE "
        f"merges(a, t) AS (SELECT p.uid_key, p.into_key FROM {people} p WHERE p.master_status = 'merged' "
        "AND p.uid_key IS NOT NULL AND p.into_key IS NOT NULL), "
        f"carriers(uid_key, global_key) AS MATERIALIZED (SELECT p.uid_key, p.global_key FROM {people} p "
        "WHERE p.global_key IS NOT NULL AND p.uid_key IS NOT NULL), "
        # a chart merged into another chart of its own uid names no one else
        "links(a, b) AS (SELECT a, t FROM merges WHERE a <> t UNION SELECT m.a, c.uid_key FROM merges m "
        "JOIN carriers c ON c.global_key = m.t WHERE c.uid_key <> m.a), "
        "ties(a, b) AS (SELECT a, b FROM links UNION SELECT b, a FROM links), "
        f"seed(k) AS (SELECT p.uid_key {held} UNION SELECT p.global_key {held}), "
        "joined(k) AS (SELECT k FROM seed UNION SELECT t.b FROM joined j JOIN ties t ON t.a = j.k), "
        f"walk(k, d) AS (SELECT {_key(dialect, f'{row}patient_uid')}, 0 UNION "
        f"SELECT l.b, w.d + 1 FROM walk w JOIN links l ON l.a = w.k WHERE w.d < {_HOPS}) "
        f"SELECT 1 FROM joined WHERE k IN {theirs} UNION ALL SELECT 1 FROM walk WHERE d = {_HOPS})"
    )


def _given_away(dialect: str, row: str) -> str:
    """The SQL test of a row (`row` the prefix of its columns) naming the former
    person of its patient id: its uid, stripped or read as the save check's
    key, is a text of theirs held for that id (their texts hold the key of
    each of them), and the chart at the id is not theirs now, read so (its
    patient uid or its global uid one of those texts, or merges tying it to
    them: _joined)."""
    theirs = (f"(SELECT f.former_uid FROM {TABLE} f WHERE f.id_given_away = h.id_given_away "
              "AND f.former_person = h.former_person)")
    return (
        f"EXISTS (SELECT 1 FROM {TABLE} h WHERE h.id_given_away = {row}patient_id "
        f"AND h.former_uid IN ({_stripped(dialect, f'{row}patient_uid')}, {_key(dialect, f'{row}patient_uid')}) "
        f"AND NOT {_joined(dialect, row, theirs)})"
    )


# the longest uid the check of another chart's person reads, and the longest
# a chart may hold (uid_length_statements): a UUID in braces behind its URN
# is 47 characters
_LONGEST = 256


def _sqlite_respelt(value: str) -> str:
    """Whether a stored uid may read otherwise as the save check's key
    (anything beyond printable ASCII, a blank at either end, a UUID not in
    its canonical lower-case form, braces, a URN): a text that cannot is its
    own key, found by the column's index."""
    hex_ = "[0-9a-fA-F]"
    h36 = "-".join(hex_ * n for n in (8, 4, 4, 4, 12))
    return (f"({value} GLOB '*[^ -~]*' OR {value} GLOB ' *' OR {value} GLOB '* ' OR {value} = '' "
            f"OR {value} GLOB '[uU][rR][nN]:*' OR {value} GLOB '[{{]*' OR {value} GLOB '{hex_ * 32}' "
            f"OR ({value} GLOB '{h36}' AND {value} <> lower({value})))")


def _not_its_own_text(row: str) -> str:
    """The first, costless part of _another_persons: a uid, not too long, not
    the text of the chart at the id, no restore writing."""
    return (f"{row}patient_id IS NOT NULL AND {row}patient_uid IS NOT NULL AND length({row}patient_uid) <= {_LONGEST} "
            f"AND NOT EXISTS (SELECT 1 FROM patient p WHERE p.id = {row}patient_id AND p.patient_uid = {row}patient_uid) "
            f"AND NOT EXISTS (SELECT 1 FROM {TABLE} WHERE id_given_away = {LIFTED})")


def _postgresql_steps(k: str, back: bool) -> str:
    """The keys one merge link leads to from key `k` (PostgreSQL, each chart
    found by its keys' indexes): a merged chart of that uid to whom its link
    names (that uid, and each chart carrying it as its global uid), or with
    `back` also the other way, a merged chart whose link names `k` or the
    global uid of a chart of `k`. A chart merged into another chart of its
    own uid names no one else."""
    people = _people("postgresql")
    merged = "m.master_status = 'merged'"
    steps = [f"SELECT m.into_key FROM {people} m WHERE m.uid_key = {k} AND {merged} AND m.into_key <> {k}",
             f"SELECT c.uid_key FROM {people} m JOIN {people} c ON c.global_key = m.into_key "
             f"WHERE m.uid_key = {k} AND {merged} AND c.uid_key <> {k}"]
    if back:
        steps += [f"SELECT m.uid_key FROM {people} m WHERE m.into_key = {k} AND {merged} AND m.uid_key <> {k}",
                  f"SELECT m.uid_key FROM {people} c JOIN {people} m ON m.into_key = c.global_key "
                  f"WHERE c.uid_key = {k} AND {merged} AND m.uid_key <> {k}"]
    return " UNION ALL ".join(steps)


# SQLite: the charts whose global uid is stored in a spelling that may read
# otherwise, with its key, read once for a row (_another_persons' query)
_SQLITE_SPELT = "spelt"


def _sqlite_links() -> str:
    """SQLite's merge links, read whole (a key has no index there): each
    merged chart's key and whom its link names, that uid and each chart
    carrying it as its global uid (found by the text it is stored as, and
    the keys of the global uids stored in a spelling that may read
    otherwise, _SQLITE_SPELT). Only the merged charts and the charts
    carrying a global uid are read."""
    people = _people("sqlite")

    def key_of(column, name):
        # a text that cannot read otherwise is its own key: the long reading
        # only for the others
        return (f"CASE WHEN {_sqlite_respelt(f'p.{column}')} THEN (SELECT v.{name} FROM {people} v "
                f"WHERE v.id = p.id) ELSE p.{column} END")

    return (
        f"merges(a, t) AS MATERIALIZED (SELECT a, t FROM (SELECT {key_of('patient_uid', 'uid_key')} AS a, "
        f"{key_of('merged_into_patient_uid', 'into_key')} AS t FROM patient p WHERE p.master_status = 'merged') "
        "WHERE a IS NOT NULL AND t IS NOT NULL), "
        f"carried(a, b) AS MATERIALIZED (SELECT m.a, v.uid_key FROM merges m JOIN patient g ON g.global_uid = m.t "
        f"JOIN {people} v ON v.id = g.id WHERE v.uid_key IS NOT NULL "
        f"UNION SELECT m.a, v.uid_key FROM {_SQLITE_SPELT} r JOIN merges m ON m.t = r.global_key "
        f"JOIN {people} v ON v.id = r.id WHERE v.uid_key IS NOT NULL), "
        "links(a, b) AS MATERIALIZED (SELECT a, t FROM merges WHERE a <> t "
        "UNION SELECT a, b FROM carried WHERE a <> b)"
    )


def _tied(dialect: str, row: str, key: str) -> str:
    """The SQL test that the person of key `key` and the person of the chart
    at a row's patient id may be one to the save check: merge links tie
    them, whoever wrote them (a merged chart's person and whom its link
    names, the chart of that uid or each chart carrying it as its global
    uid), followed any number of hops either way from the chart's patient
    uid and global uid, a merged chart so reaching its survivor; or the
    key's own walk of merges runs round a loop or past the hops the save
    check follows (it names no one the save check can compare). Both read
    wider than the save check, as _joined does; only the merges that tie
    these two persons count, not every merge naming the key. PostgreSQL
    walks the links by the keys' indexes, SQLite over the links read
    whole."""
    people = _people(dialect)
    held = f"FROM {people} h WHERE h.id = {row}patient_id"
    if dialect == "postgresql":
        joined = (f"joined(k) AS (SELECT h.uid_key {held} UNION SELECT h.global_key {held} "
                  f"UNION SELECT n.k FROM joined j CROSS JOIN LATERAL ({_postgresql_steps('j.k', True)}) n(k)), ")
        walk = (f"walk(k, d) AS (SELECT {key}, 0 UNION SELECT n.k, w.d + 1 FROM walk w "
                f"CROSS JOIN LATERAL ({_postgresql_steps('w.k', False)}) n(k) WHERE w.d < {_HOPS}) ")
        links = ""
    else:
        joined = (f"joined(k) AS (SELECT h.uid_key {held} UNION SELECT h.global_key {held} "
                  "UNION SELECT l.b FROM joined j JOIN links l ON l.a = j.k "
                  "UNION SELECT l.a FROM joined j JOIN links l ON l.b = j.k), ")
        walk = (f"walk(k, d) AS (SELECT {key}, 0 UNION SELECT l.b, w.d + 1 FROM walk w JOIN links l ON l.a = w.k "
                f"WHERE w.d < {_HOPS}) ")
        links = _sqlite_links() + ", "
    return (f"EXISTS (WITH RECURSIVE {links}{joined}{walk}"
            f"SELECT 1 FROM joined WHERE k = {key} UNION ALL SELECT 1 FROM walk WHERE d = {_HOPS})")


def _another_persons(dialect: str, row: str, whole: bool = True) -> str:
    """The SQL test of a row (`row` the prefix of its columns) filed on one
    person's chart under another living person's uid, where the save check
    is sure of it: the uid, read as the save check's key, is the patient uid
    of one chart and of no other chart, no other chart carries the key as
    its global uid (that chart may: the desk gives it so), the chart at the
    row's patient id carries another key
    (patient uid and global uid), and no merge ties the two persons
    (_tied: a merged chart's person is its survivor's, the uid's chart
    merged or the row's, and a walk of merges the save check cannot finish
    is left to it). Two charts of one uid, global uids, uids no chart holds
    and rows moved under their own uid (an update of the patient id alone)
    are left to the save check. First what costs nothing: a row under its
    chart's own uid text, or under none, is never read further; then what
    one chart costs, the merge links last. PostgreSQL finds charts by their
    keys' indexes; SQLite finds the chart of the key by the text it is
    stored as (a chart stored in another spelling is left to the save
    check), reads the keys of the merged charts, and of the global uids
    stored in a spelling that may read otherwise. A uid longer than any a
    chart is given is left to the save check (SQLite reads a key a character
    at a time, at a cost growing with the square of its length). Nothing
    while a restore holds the entries lifted. `whole` false: all but the
    first, costless part."""
    # SQLite: the key read once, kept for the query's every use (each copy of
    # its expression is registers of the trigger's program, set up for every
    # row it writes)
    key = _key(dialect, f"{row}patient_uid") if dialect == "postgresql" else "(SELECT v FROM k)"
    people = _people(dialect)
    keyed = "" if dialect == "postgresql" else (
        f"WITH k(v) AS MATERIALIZED (SELECT {_sqlite_key(f'{row}patient_uid')}), "
        f"{_SQLITE_SPELT}(id, global_key) AS MATERIALIZED (SELECT g.id, "
        f"(SELECT v.global_key FROM {people} v WHERE v.id = g.id) FROM patient g "
        f"WHERE g.global_uid IS NOT NULL AND {_sqlite_respelt('g.global_uid')}) ")
    if dialect == "postgresql":
        charts, uid = people, "uid_key"
        carried = f"EXISTS (SELECT 1 FROM {people} g WHERE g.global_key = {key} AND g.id <> c.id)"
    else:
        charts, uid = "patient", "patient_uid"
        carried = (f"(EXISTS (SELECT 1 FROM patient g WHERE g.global_uid = {key} AND g.id <> c.id) "
                   f"OR EXISTS (SELECT 1 FROM {_SQLITE_SPELT} g WHERE g.global_key = {key} AND g.id <> c.id))")
    first = _not_its_own_text(row)
    return (first + " AND " if whole else "") + (
        f"EXISTS ({keyed}SELECT 1 FROM {charts} c WHERE c.{uid} = {key} AND c.id <> {row}patient_id "
        f"AND NOT EXISTS (SELECT 1 FROM {charts} o WHERE o.{uid} = {key} AND o.id <> c.id) "
        f"AND EXISTS (SELECT 1 FROM {people} h WHERE h.id = {row}patient_id "
        f"AND h.uid_key IS NOT NULL AND h.uid_key <> {key} "
        f"AND (h.global_key IS NULL OR h.global_key <> {key})) "
        f"AND NOT {carried} "
        f"AND NOT {_tied(dialect, row, key)})"
    )


def _sqlite_statements(table: str) -> list[str]:
    message = f"{REFUSAL} {table}: " + _FIXED_TEXT
    refuse = "SELECT RAISE(ABORT, '" + message.replace("'", "''") + "')"
    # the key (read a character at a time) only for an id a restore gave
    # away: SQLite computes the key's subquery ahead of the search of the
    # entries, for every write, however long the uid
    when = (f"NEW.patient_id IS NOT NULL AND NEW.patient_uid IS NOT NULL AND "
            f"EXISTS (SELECT 1 FROM {TABLE} WHERE id_given_away = NEW.patient_id) AND {_given_away('sqlite', 'NEW.')}")
    # made anew: a database checked by an older form of the check takes this one
    return [
        f'DROP TRIGGER IF EXISTS "{TABLE}_{table}_insert"',
        f'CREATE TRIGGER "{TABLE}_{table}_insert" BEFORE INSERT ON "{table}" '
        f"WHEN {when} BEGIN {refuse}; END",
        f'DROP TRIGGER IF EXISTS "{TABLE}_{table}_update"',
        # an update leaving both columns as they were is no filing
        f'CREATE TRIGGER "{TABLE}_{table}_update" BEFORE UPDATE OF patient_id, patient_uid '
        f'ON "{table}" WHEN (NEW.patient_id IS NOT OLD.patient_id OR NEW.patient_uid IS NOT OLD.patient_uid) '
        f"AND {when} BEGIN {refuse}; END",
    ] + _sqlite_others(table)


def _sqlite_others(table: str) -> list[str]:
    """The check of a uid naming another chart's person on SQLite: the
    table's triggers only ask what costs nothing (_not_its_own_text) and hand
    the rest to a view's INSTEAD OF trigger, whose long program (the keys)
    is set up only for the rows that reach it, not for every row written."""
    message = f"{REFUSAL} {table}: " + _OTHERS_FIXED_TEXT
    refuse = "SELECT RAISE(ABORT, '" + message.replace("'", "''") + "')"
    probe = f"{TABLE}_{table}_person"
    ask = f'INSERT INTO "{probe}" (patient_id, patient_uid) VALUES (NEW.patient_id, NEW.patient_uid)'
    first = _not_its_own_text("NEW.")
    return [
        f'DROP VIEW IF EXISTS "{probe}"',
        f'CREATE VIEW "{probe}" AS SELECT NULL AS patient_id, NULL AS patient_uid WHERE 0',
        f'CREATE TRIGGER "{probe}_judged" INSTEAD OF INSERT ON "{probe}" '
        f"WHEN {_another_persons('sqlite', 'NEW.', whole=False)} BEGIN {refuse}; END",
        f'DROP TRIGGER IF EXISTS "{TABLE}_{table}_person_insert"',
        f'CREATE TRIGGER "{TABLE}_{table}_person_insert" BEFORE INSERT ON "{table}" '
        f"WHEN {first} BEGIN {ask}; END",
        f'DROP TRIGGER IF EXISTS "{TABLE}_{table}_person_update"',
        # a row moved under its own uid is left to the save check: another
        # writer may move a chart's rows before it marks the chart merged,
        # and SQLite cannot wait for the commit (PostgreSQL's check does); a
        # host merging by SQL on SQLite moves the rows, then marks the chart.
        # No form judged at the statement can tell the two: that move is the
        # very statement, over the very rows and charts, of a move left
        # standing (what the row carries is its old chart's uid in both), and
        # the only check SQLite makes at the commit, a deferred foreign key,
        # holds only on a connection that turned foreign keys on itself (off
        # by default, and a no-op inside a transaction) and refuses in
        # SQLite's own fixed words
        f'CREATE TRIGGER "{TABLE}_{table}_person_update" BEFORE UPDATE OF patient_uid '
        f'ON "{table}" WHEN NEW.patient_uid IS NOT OLD.patient_uid '
        f"AND {first} BEGIN {ask}; END",
    ]


def _postgresql_function() -> str:
    uid, gid = "' || btrim(NEW.patient_uid) || '", "' || NEW.patient_id || '"
    message = f"'{REFUSAL} ' || TG_TABLE_NAME || ': " + _TEXT.format(uid=uid, id=gid) + "'"
    stale = f"'{REFUSAL} ' || TG_TABLE_NAME || ': " + _STALE_TEXT.format(id=gid) + "'"
    return (
        f"CREATE OR REPLACE FUNCTION {_PG_CHECK}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        # an update leaving both columns as they were is no filing
        "IF TG_OP = 'UPDATE' AND NEW.patient_id IS NOT DISTINCT FROM OLD.patient_id "
        "AND NEW.patient_uid IS NOT DISTINCT FROM OLD.patient_uid THEN RETURN NULL; END IF; "
        f"IF NEW.patient_id IS NOT NULL AND NEW.patient_uid IS NOT NULL AND {_given_away('postgresql', 'NEW.')} THEN "
        f"RAISE EXCEPTION USING ERRCODE = 'check_violation', CONSTRAINT = '{TABLE}', MESSAGE = {message}; "
        "END IF; "
        # the entries first: a row on an id no restore gave away costs one
        # look-up of the key, never the uid's
        f"IF NEW.patient_id IS NOT NULL AND {_given_since_begun('NEW.')} "
        f"AND (NEW.patient_uid IS NULL OR {_PG_KEY}(NEW.patient_uid) IS NULL) THEN "
        f"RAISE EXCEPTION USING ERRCODE = 'check_violation', CONSTRAINT = '{TABLE}', MESSAGE = {stale}; "
        "END IF; RETURN NULL; END $$"
    )


def _given_since_begun(row: str) -> str:
    """The SQL test (PostgreSQL) that a restore gave the row's patient id to
    another person after the writer's transaction began: what the writer read
    before then named the id's former holder. A transaction begun after it
    cannot be told from ordinary work (a writer keeping an id from an earlier
    transaction is not seen), and is let be."""
    return (f"EXISTS (SELECT 1 FROM {TABLE} h WHERE h.id_given_away = {row}patient_id "
            "AND h.given_at > EXTRACT(EPOCH FROM transaction_timestamp()))")


# PostgreSQL judges a row under another living person's uid at the commit, not
# at the statement: a host script merging by SQL moves a chart's rows before
# it marks the chart merged, and a flush may delete the only chart holding a
# uid after it filed a row under it; what is judged is the transaction's end.
# A constraint trigger, deferred, queues a row only when the costless first
# test (_not_its_own_text, a function: a trigger's WHEN takes no subquery)
# lets it through, at the row's write; at the commit the check reads the row
# again by its key and judges it as it stands then, with the charts as they
# stand then: a row moved back, changed again or deleted since is no filing
# of that event's (a later change of its columns queued its own). A host's
# SET CONSTRAINTS ALL IMMEDIATE judges the queued rows at once, and each row
# after at its statement.
_PG_QUEUED = "patient_id_handover_queued"
_PG_PERSON_CHECK = "patient_id_handover_person_check"


def _postgresql_queued() -> str:
    return (f"CREATE OR REPLACE FUNCTION {_PG_QUEUED}(new_patient_id bigint, new_patient_uid text) "
            "RETURNS boolean LANGUAGE sql STABLE STRICT AS $$ SELECT " + _not_its_own_text("new_") + " $$")


def _postgresql_person_function() -> str:
    uid, gid = "' || btrim(NEW.patient_uid) || '", "' || NEW.patient_id || '"
    others = f"'{REFUSAL} ' || TG_TABLE_NAME || ': " + _OTHERS_TEXT.format(uid=uid, id=gid) + "'"
    # the row as it stands now, found by its key (the trigger's arguments,
    # its primary key's columns; none: the whole row, as text, is its key);
    # no percent sign or colon: the statement runs as a driver's script too
    keyed = ("keyed = ''; FOR i IN 0 .. TG_NARGS - 1 LOOP "
             "keyed = keyed || ' AND t.' || quote_ident(TG_ARGV[i]) || ' = ($1).' || quote_ident(TG_ARGV[i]); "
             "END LOOP; IF TG_NARGS = 0 THEN keyed = ' AND CAST(t AS text) = CAST($1 AS text)'; END IF; ")
    again = ("EXECUTE 'SELECT count(*) FROM ' || quote_ident(TG_TABLE_SCHEMA) || '.' || quote_ident(TG_TABLE_NAME) "
             "|| ' t WHERE t.patient_id IS NOT DISTINCT FROM ($1).patient_id "
             "AND t.patient_uid IS NOT DISTINCT FROM ($1).patient_uid' || keyed INTO standing USING NEW; ")
    return (
        f"CREATE OR REPLACE FUNCTION {_PG_PERSON_CHECK}() RETURNS trigger LANGUAGE plpgsql AS $$ "
        "DECLARE standing bigint; keyed text; BEGIN " + keyed + again
        + "IF standing = 0 THEN RETURN NULL; END IF; "
        f"IF {_another_persons('postgresql', 'NEW.')} THEN "
        f"RAISE EXCEPTION USING ERRCODE = 'check_violation', CONSTRAINT = '{TABLE}', MESSAGE = {others}; "
        "END IF; RETURN NULL; END $$"
    )


def _postgresql_pinned() -> str:
    """The check reads the clinic's tables and key wherever the writer's
    search path points (another schema first, a temporary table of the same
    name, the clinic's schema not on it): the path is the schema the check
    is installed in, the catalogue first, temporary tables last. So does the
    key, which the charts' indexes run for every writer of a chart (and a
    dump's restore, whose path is empty): it strips a uid by the function
    beside it."""
    schema = "quote_ident(current_schema())"
    path = "SET search_path = pg_catalog, ' || " + schema + " || ', pg_temp'; "
    return ("DO $$ BEGIN EXECUTE 'ALTER FUNCTION ' || " + schema + " || '." + _PG_CHECK + "() " + path
            + "EXECUTE 'ALTER FUNCTION ' || " + schema + " || '." + _PG_PERSON_CHECK + "() " + path
            + "EXECUTE 'ALTER FUNCTION ' || " + schema + " || '." + _PG_QUEUED + "(bigint, text) " + path
            + "EXECUTE 'ALTER FUNCTION ' || " + schema + " || '." + _PG_KEY + "(text) " + path + "END $$")


def _postgresql_indexes() -> list[str]:
    """The charts' keys indexed: the check finds the chart of a uid, the
    charts carrying it as their global uid and the merges naming it by key."""
    return [f'CREATE INDEX IF NOT EXISTS "{TABLE}_{column}_key" ON patient ({_PG_KEY}({column}))'
            for column in ("patient_uid", "global_uid", "merged_into_patient_uid")]


def _postgresql_statements(table: str, keys) -> list[str]:
    # after the row is written: the row as every BEFORE trigger (the host's
    # own, run in name order) left it, whichever column those changed
    person = f"{TABLE}_{table}_person"
    queued = f"{_PG_QUEUED}(NEW.patient_id, NEW.patient_uid)"
    deferred = "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW"
    named = ", ".join("'" + key.replace("'", "''") + "'" for key in keys)
    judged = f"EXECUTE FUNCTION {_PG_PERSON_CHECK}({named})"
    # a row without a key is its whole self: any change of it is queued
    rekeyed = (" OR ".join('NEW."{0}" IS DISTINCT FROM OLD."{0}"'.format(key.replace('"', '""')) for key in keys)
               or "NEW.* IS DISTINCT FROM OLD.*")
    # (a constraint trigger is made anew: it has no CREATE OR REPLACE)
    return [f'CREATE OR REPLACE TRIGGER "{TABLE}_{table}" AFTER INSERT OR UPDATE '
            f'ON "{table}" FOR EACH ROW EXECUTE FUNCTION {_PG_CHECK}()',
            f'DROP TRIGGER IF EXISTS "{person}_insert" ON "{table}"',
            f'CREATE CONSTRAINT TRIGGER "{person}_insert" AFTER INSERT ON "{table}" {deferred} '
            f"WHEN ({queued}) {judged}",
            f'DROP TRIGGER IF EXISTS "{person}_update" ON "{table}"',
            # an update leaving both columns as they were is no filing; one
            # giving the row another key is queued again (the commit reads a
            # row by its key: the earlier event finds it no more)
            f'CREATE CONSTRAINT TRIGGER "{person}_update" AFTER UPDATE ON "{table}" '
            f"{deferred} WHEN ((NEW.patient_id IS DISTINCT FROM OLD.patient_id "
            f"OR NEW.patient_uid IS DISTINCT FROM OLD.patient_uid "
            f"OR {rekeyed}) AND {queued}) {judged}"]


def trigger_statements(dialect: str, table: str, encoding: str = "UTF8", keys=("id",)) -> list[str]:
    """The statements installing the check of one table, again without harm
    (on PostgreSQL an older, immediate form of the check of another person's
    uid replaced); first what every table's check shares: on PostgreSQL the
    key (made for the database's server `encoding`) and the check's
    functions, on SQLite the view of each chart's keys. `keys` are the
    table's primary key columns, by which PostgreSQL's check reads a row
    again at the commit (none: by the whole row). Raises ValueError for a
    PostgreSQL encoding the key cannot be made for."""
    # a row's own uid, refused past the longest before any index entry holds it
    longest = row_uid_length_statements(dialect, table)
    if dialect == "postgresql":
        return ([_postgresql_stripped(encoding), _postgresql_key(encoding), _postgresql_function(),
                 _postgresql_queued(), _postgresql_person_function(), _postgresql_pinned()]
                + _postgresql_indexes() + _postgresql_statements(table, keys) + longest)
    return _sqlite_people_view() + _sqlite_statements(table) + longest


# Whoever writes a patient's merge mark, merge link or uid locks the patient's
# row FOR UPDATE as it writes, on PostgreSQL, whatever writer it is: the three
# columns are made part of the row's key, as PostgreSQL's row locks read a key
# (the columns of a unique index without expressions or a WHERE), so an UPDATE
# changing one of them takes FOR UPDATE instead of FOR NO KEY UPDATE. A save
# reading the patient a row goes to FOR KEY SHARE then waits for such a write
# and reads what it wrote, and the write waits for the saves already holding
# the patient. The lock is the UPDATE's first on the row: a trigger taking it
# after the UPDATE locked the row deadlocks with a save that holds the patient
# for a row of its own and then edits the patient. The index refuses nothing
# (the id alone is unique). SQLite has one writer at a time.
_IDENTITY_KEY = "patient_identity_key"


def identity_key_statements(dialect: str) -> list[str]:
    """The statements making the patient's merge mark, merge link and uid part
    of its row's key to PostgreSQL's row locks, again without harm; none on
    SQLite."""
    if dialect != "postgresql":
        return []
    return [f'CREATE UNIQUE INDEX IF NOT EXISTS "{_IDENTITY_KEY}" ON patient '
            "(id, master_status, merged_into_patient_uid, patient_uid)"]


# A chart's uids (its patient uid, global uid and merge link) are at most
# _LONGEST characters, whoever writes them, on both databases alike; a longer
# one is refused with the refusal's own text. PostgreSQL's btree entries hold
# a uid whole: the identity key must (its columns count as the row's key only
# as plain columns of a unique index), and so do the columns' own indexes and
# the check's key indexes, so a longer text fails there past about 2 700
# bytes with a bare index error. _LONGEST characters of four bytes each, a
# uid and a merge link in one identity key entry, fit. A chart that already
# holds a longer uid (written before the check) is still edited; only a uid
# written anew is judged. A patient table's row is held to the same length
# in its own patient_uid (its index holds it whole too), by the table's
# check (trigger_statements).
_UID_COLUMNS = ("patient_uid", "global_uid", "merged_into_patient_uid")
_UID_LENGTH = "patient_uid_length"
_TOO_LONG_TEXT = (f"لم يُحفظ ملف المريض: المعرّف الموحد أطول من {_LONGEST} حرفاً. "
                  "صحّح المعرّف ثم احفظ من جديد.")
_ROW_TOO_LONG_TEXT = (f"لم يُحفظ السجل: المعرّف الموحد أطول من {_LONGEST} حرفاً. "
                      "صحّح المعرّف ثم احفظ من جديد.")


def _length_statements(dialect: str, table: str, columns, refused: str) -> list[str]:
    """The statements refusing a row of `table` whose `columns` hold a text
    longer than _LONGEST characters, before it is written, for every writer,
    again without harm: an insert, or an update writing one anew. The
    refusal is ``REFUSAL``, the table's name, then `refused`; PostgreSQL
    raises it as a check violation (constraint ``<table>_uid_length``)."""
    name = f"{table}_uid_length"
    message = f"{REFUSAL} {table}: " + refused
    quoted = "'" + message.replace("'", "''") + "'"
    length = "char_length" if dialect == "postgresql" else "length"  # (characters, on both)

    def long_(column):
        return f"{length}(NEW.{column}) > {_LONGEST}"
    inserted = " OR ".join(long_(c) for c in columns)
    updated = " OR ".join(f"(NEW.{c} IS DISTINCT FROM OLD.{c} AND {long_(c)})" if dialect == "postgresql"
                          else f"(NEW.{c} IS NOT OLD.{c} AND {long_(c)})" for c in columns)
    written = ", ".join(columns)
    if dialect == "postgresql":
        function = f"{name}_refused"
        return [
            f"CREATE OR REPLACE FUNCTION {function}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            f"RAISE EXCEPTION USING ERRCODE = 'check_violation', CONSTRAINT = '{name}', "
            f"MESSAGE = {quoted}; END $$",
            f'CREATE OR REPLACE TRIGGER "{name}_insert" BEFORE INSERT ON "{table}" FOR EACH ROW '
            f"WHEN ({inserted}) EXECUTE FUNCTION {function}()",
            f'CREATE OR REPLACE TRIGGER "{name}_update" BEFORE UPDATE OF {written} ON "{table}" FOR EACH ROW '
            f"WHEN ({updated}) EXECUTE FUNCTION {function}()",
        ]
    refuse = f"SELECT RAISE(ABORT, {quoted})"
    return [
        f'DROP TRIGGER IF EXISTS "{name}_insert"',
        f'CREATE TRIGGER "{name}_insert" BEFORE INSERT ON "{table}" WHEN {inserted} BEGIN {refuse}; END',
        f'DROP TRIGGER IF EXISTS "{name}_update"',
        f'CREATE TRIGGER "{name}_update" BEFORE UPDATE OF {written} ON "{table}" WHEN {updated} '
        f"BEGIN {refuse}; END",
    ]


def uid_length_statements(dialect: str) -> list[str]:
    """The statements refusing a chart's uid (patient uid, global uid, merge
    link) longer than the longest a chart holds, for every writer of
    `patient`, again without harm: an insert, or an update writing one anew.
    The refusal begins with ``REFUSAL`` and ``patient``, then its Arabic
    text; PostgreSQL raises it as a check violation."""
    return _length_statements(dialect, "patient", _UID_COLUMNS, _TOO_LONG_TEXT)


def _server_encoding(connection) -> str:
    """The server encoding of `connection`'s PostgreSQL database; UTF8 for a
    script made without a database (a mock connection)."""
    from sqlalchemy.engine.mock import MockConnection

    if connection.dialect.name != "postgresql" or isinstance(connection, MockConnection):
        return "UTF8"
    return connection.exec_driver_sql("SHOW server_encoding").scalar()


def _row_keys(table) -> list[str]:
    """The columns a checked table's rows are read again by at the commit:
    its primary key's, every one of a composite key (none for a table
    without one)."""
    return [column.name for column in table.primary_key.columns]


def _checked(table) -> bool:
    metadata = table.metadata
    if TABLE not in metadata.tables:
        return False
    return table.name in handover_tables(metadata)


def _stamp_column(connection) -> None:
    """The entries' column of when their id was given away, added to a table
    of them made before it (the checks read it)."""
    from sqlalchemy.engine.mock import MockConnection

    if isinstance(connection, MockConnection) or not inspect(connection).has_table(TABLE):
        return
    if "given_at" not in {column["name"] for column in inspect(connection).get_columns(TABLE)}:
        kind = "DOUBLE PRECISION" if connection.dialect.name == "postgresql" else "REAL"
        connection.execute(text(f"ALTER TABLE {TABLE} ADD COLUMN given_at {kind}"))


def _install(table, connection, **kw) -> None:
    # after any CREATE TABLE of the clinic's metadata: create_all, a table a
    # newcomer creates on its own, the test suite's DDL script
    if table.name == "patient" and TABLE in table.metadata.tables:
        dialect = connection.dialect.name
        for statement in identity_key_statements(dialect) + uid_length_statements(dialect):
            connection.execute(text(statement))
    if TABLE in table.metadata.tables and table.name in uid_only_tables(table.metadata):
        for statement in row_uid_length_statements(connection.dialect.name, table.name):
            connection.execute(text(statement))
    if not _checked(table):
        return
    # a table a newcomer adds to an existing database not yet through the
    # migration step: the check it shares with every table reads the column
    _stamp_column(connection)
    for statement in trigger_statements(connection.dialect.name, table.name, _server_encoding(connection),
                                        _row_keys(table)):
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
            # when the id was last given away (seconds since the epoch, the
            # database's clock, as the restores' record of it); NULL: unknown
            Column("given_at", Float),
        )
    if not _listening:
        event.listen(Table, "after_create", _install)
        _listening = True
    return table


def upgrade_patient_handovers(connection) -> list[str]:
    """The migration step: the table of ids given away (its entries' time
    column added where it was made before it), the checks, the patient row's
    identity key (identity_key_statements) and the refusal of an over-long
    uid of a chart (uid_length_statements) and of a patient table's row
    (those with no patient id too) on an existing database, then the table
    filled from the restores' stored record of ids given away, each entry
    stamped with its id's time (app.gatekit.hold_recorded_handovers).
    Returns the names of the tables checked. Runs again without harm."""
    import app.models  # noqa: F401  (the metadata's tables)
    from sqlmodel import SQLModel

    table = hold_patient_handovers(SQLModel.metadata)
    table.create(connection, checkfirst=True)
    _stamp_column(connection)  # (filled from the record below)
    held = set(inspect(connection).get_table_names())
    if "patient" in held:
        dialect = connection.dialect.name
        for statement in identity_key_statements(dialect) + uid_length_statements(dialect):
            connection.execute(text(statement))
    for name in uid_only_tables(SQLModel.metadata):
        if name in held:
            for statement in row_uid_length_statements(connection.dialect.name, name):
                connection.execute(text(statement))
    names = [name for name in handover_tables(SQLModel.metadata) if name in held]
    encoding = _server_encoding(connection)
    for name in names:
        for statement in trigger_statements(connection.dialect.name, name, encoding,
                                            _row_keys(SQLModel.metadata.tables[name])):
            connection.execute(text(statement))
    import app.gatekit

    app.gatekit.hold_recorded_handovers(connection)
    return names
