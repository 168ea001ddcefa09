"""After ids were traded, the database's check answers alike for writers whose
connections are set otherwise than the clinic's: another program on
PostgreSQL with its own schema first on its search path (or the clinic's
schema not on it at all, naming the clinic's tables in full), and on SQLite
a write whose uid is very long."""

from __future__ import annotations

import pytest

from .test_restore_ids_given_away_held_by_the_database import REFUSED, traded  # noqa: F401  (traded: a fixture)

# a lab program's own schema: its own tables named as the clinic's are
LAB = ["CREATE SCHEMA lab",
       "CREATE TABLE lab.patient_id_handover (id_given_away int, former_uid text, former_person text)",
       "CREATE TABLE lab.patient (id int, master_status text, patient_uid text, global_uid text, "
       "merged_into_patient_uid text)"]


def _write(engine, schema_sql, search_path, pid, uid):
    """The answer to a bare connection of `search_path` filing (pid, uid) in
    the clinic's prescription table named in full: 'saved', 'refused' or the
    driver's other error."""
    raw = engine.raw_connection()
    try:
        cur = raw.cursor()
        cur.execute("SELECT current_schema()")
        clinic = cur.fetchone()[0]
        for statement in schema_sql:
            cur.execute(statement)
        cur.execute(f"SET search_path = {search_path}")
        try:
            cur.execute(f'INSERT INTO "{clinic}".prescription (patient_id, patient_uid, notes, created_at) '
                        "VALUES (%s, %s, 'lab', now())", (pid, uid))
            return "saved"
        except Exception as error:  # the driver's own error
            return "refused" if REFUSED in str(error) else str(error)
    finally:
        raw.rollback()
        raw.close()


@pytest.mark.parametrize("db_url", ["postgresql"], indirect=True)
@pytest.mark.parametrize("schema_sql, search_path", [
    ([], "pg_catalog"),
    (LAB, "lab"),
    (LAB, "lab, public"),
    (["CREATE TEMPORARY TABLE patient_id_handover (id_given_away int, former_uid text, former_person text)"],
     "public"),
], ids=["the clinic's schema off the path", "only the lab's schema", "the lab's schema first",
        "a temporary table of the same name"])
def test_a_writer_with_its_own_search_path_meets_the_same_check(traded, engine, schema_sql, search_path):
    assert _write(engine, schema_sql, search_path, 1, "u-ali") == "refused"
    assert _write(engine, schema_sql, search_path, 1, "u-sara") == "saved"
    assert _write(engine, schema_sql, search_path, 2, "u-ali") == "saved"


def _steps(raw, pid, uid):
    """The SQLite virtual machine's steps (in thousands) of one bare insert,
    and the database's refusal of it ("" when it saved)."""
    import sqlite3

    steps = [0]

    def count():
        steps[0] += 1
        return 0

    raw.set_progress_handler(count, 1000)
    refused = ""
    try:
        raw.execute("INSERT INTO prescription (patient_id, patient_uid, notes, created_at) "
                    "VALUES (?, ?, 'lab', CURRENT_TIMESTAMP)", (pid, uid))
    except sqlite3.IntegrityError as error:
        refused = str(error)
    finally:
        raw.set_progress_handler(None, 0)
    return steps[0], refused


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
def test_a_write_at_an_id_no_restore_gave_away_does_not_read_its_uid_through(traded, engine):
    """A uid far past the longest a row holds is refused in words, at no
    more cost than a short uid saves"""
    import sqlite3

    raw = sqlite3.connect(engine.url.database)
    try:
        (short, saved), (long_, refused) = _steps(raw, 5, "u-omar"), _steps(raw, 5, "u-omar" + "x" * 20000)
        raw.rollback()
    finally:
        raw.close()
    assert (saved, long_ <= short + 2) == ("", True), (saved, short, long_)
    assert "المعرّف الموحد أطول من 256 حرفاً" in refused, refused


@pytest.fixture(params=["WIN1256", "ISO_8859_6"])
def code_page_database(request, engine):
    """A database of the clinic's schema in a code page other than UTF-8 (the
    Arabic Windows one, ISO's Latin/Arabic one), on the test's own server;
    Sara holds id 1, which a restore took from Ali, who holds id 2. Yields (a
    bare connection to it, the driver's codec of its code page)."""
    import psycopg2
    from psycopg2.extensions import encodings
    from sqlalchemy import create_engine
    from sqlmodel import SQLModel

    code_page = request.param
    name = f"{engine.url.database}_{code_page.lower()}"
    _, kwargs = engine.dialect.create_connect_args(engine.url)
    admin = psycopg2.connect(**kwargs)
    admin.autocommit = True
    admin.cursor().execute(f'DROP DATABASE IF EXISTS "{name}"')
    admin.cursor().execute(f"CREATE DATABASE \"{name}\" ENCODING '{code_page}' LC_COLLATE 'C' LC_CTYPE 'C' "
                           "TEMPLATE template0")
    other = create_engine(engine.url.set(database=name))
    try:
        SQLModel.metadata.create_all(other)
        raw = other.raw_connection()
        cur = raw.cursor()
        cur.execute("INSERT INTO patient (id, name, patient_uid, created_at, updated_at, is_archived) "
                    "VALUES (1, 'Sara', 'u-sara', now(), now(), false), (2, 'Ali', 'u-ali', now(), now(), false)")
        cur.execute("INSERT INTO patient_id_handover (id_given_away, former_uid, former_person) VALUES (1, 'u-ali', 'u-ali')")
        raw.commit()
        yield raw, encodings[code_page]
        raw.close()
    finally:
        other.dispose()
        admin.cursor().execute(f'DROP DATABASE IF EXISTS "{name}"')
        admin.close()


@pytest.mark.parametrize("db_url", ["postgresql"], indirect=True)
def test_a_database_in_a_code_page_other_than_utf8_files_ordinary_rows(code_page_database):
    raw, codec = code_page_database
    cur = raw.cursor()
    # Ali's uid spelt with a joiner and a blank the save check drops, where the code page holds them
    spelt = "".join(c for c in "u-\u200dali\xa0" if c.encode(codec, "ignore"))
    answers = {}
    for pid, uid in [(1, "u-sara"), (1, "u-ali"), (1, spelt), (2, "u-ali")]:
        try:
            cur.execute("INSERT INTO prescription (patient_id, patient_uid, notes, created_at) "
                        "VALUES (%s, %s, 'lab', now())", (pid, uid))
            answers[pid, uid] = "saved"
        except Exception as error:  # the driver's own error
            answers[pid, uid] = "refused" if "patient_id_handover_refused" in str(error) else str(error)
        raw.rollback()
    assert answers == {(1, "u-sara"): "saved", (1, "u-ali"): "refused", (1, spelt): "refused", (2, "u-ali"): "saved"}


@pytest.mark.parametrize("db_url", ["postgresql"], indirect=True)
def test_the_key_of_a_database_in_a_code_page_is_the_save_checks_for_every_character_it_holds(code_page_database):
    import app.gatekit

    raw, codec = code_page_database
    held = [c for c in (bytes([b]).decode(codec, "ignore") for b in range(1, 256)) if c]
    texts = []
    for c in held:
        texts += [c, f"u-{c}ali", f"{c}u-ali{c}", f"{c}7{c}", f"{c}{c}"]
    texts += ["{" + "0123ABCD" * 4 + "}", "urn:uuid:" + "0123abcd-0123-ABCD-0123-0123abcd0123", " \xa0"]
    cur = raw.cursor()
    cur.execute("SELECT t, patient_uid_person(t) FROM unnest(%s) t", (texts,))
    assert {t: key for t, key in cur.fetchall()} == {t: app.gatekit.patient_uid_person(t) for t in texts}
