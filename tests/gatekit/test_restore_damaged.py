"""A damaged document is refused before anything changes, naming the table:
a table given as null, a text, a number, a list of scalars or a mapping of
rows, or a row whose field is of the wrong kind for its column (a uid that is
no text, an id that is no whole number, a list where a plain value goes).
The clinic's rows, and the time of the last restore, stay as they were."""

from datetime import datetime

import pytest
from fastapi import HTTPException
from sqlalchemy import BigInteger, Integer, SmallInteger, text
from sqlmodel import select

import app.models as m

T0 = datetime(2024, 3, 1, 9, 0)
DAMAGED = {
    "null": None,
    "text": "rows",
    "number": 5,
    "true": True,
    "list of scalars": ["u-1", 3],
    "a row among scalars": [{"id": 1}, "u-1"],
    "mapping of rows": {"1": {"id": 1, "patient_uid": "u-1"}, "2": {"id": 2}},
}
WRONG_FIELDS = {  # table key -> a row with a field of the wrong kind
    "patients": {"id": 1, "name": "x", "patient_uid": ["u-1"]},
    "prescriptions": {"id": 1, "patient_id": 1, "patient_uid": True},
    "appointments": {"id": True, "patient_id": 1},
    "invoices": {"id": 1, "patient_id": "one"},
    "invoice_items": {"id": 1, "invoice_id": 1, "description": {"text": "crown"}},
}


@pytest.fixture
def clinic(session):
    session.add(m.Patient(id=1, name="kept", patient_uid="u-1", created_at=T0, updated_at=T0))
    session.flush()
    session.add(m.Prescription(id=1, patient_id=1, patient_uid="u-1", notes="warfarin"))
    session.commit()


def state(session):
    session.expire_all()
    return ([(p.id, p.patient_uid, p.name) for p in session.exec(select(m.Patient))],
            [(r.id, r.patient_id, r.notes) for r in session.exec(select(m.Prescription))],
            session.get(m.SystemSetting, "system.last_manual_restore_at"))


def refusal(call):
    with pytest.raises((HTTPException, ValueError)) as refused:
        call()
    err = refused.value
    return err.detail if isinstance(err, HTTPException) else str(err)


def json_keys():
    import app.services.strongroom as sr

    return [k for k in ("patients", "appointments", "invoices", "payments", "users", "system_settings")
            if k in sr._BACKUP_MODELS]


@pytest.mark.parametrize("shape", sorted(DAMAGED))
@pytest.mark.parametrize("key", json_keys())
def test_json_restore_refuses_a_damaged_table(gk, session, chartroll, clinic, key, shape):
    before = state(session)
    message = refusal(lambda: gk._restore_json_backup(session, {"tables": {key: DAMAGED[shape]}}))
    assert f"الجدول {key} " in message, message
    assert state(session) == before and chartroll.calls == []


@pytest.mark.parametrize("key", sorted(WRONG_FIELDS))
def test_json_restore_refuses_a_field_of_the_wrong_kind(gk, session, chartroll, clinic, key):
    before = state(session)
    row = WRONG_FIELDS[key]
    message = refusal(lambda: gk._restore_json_backup(session, {"tables": {key: [row]}}))
    field = next(f for f, v in row.items() if not isinstance(v, (int, str)) or isinstance(v, bool)
                 or f.endswith("_id") and isinstance(v, str))
    assert f"الحقل {field} في الجدول {key} " in message, message
    assert state(session) == before


SECTIONS = {  # section -> the table damaged in it
    "patients": "patients",
    "appointments": "appointments",
    "prescriptions": "prescriptions",
    "invoices": "invoices",
    "payments": "payments",
}


@pytest.mark.parametrize("shape", sorted(set(DAMAGED) - {"true"}))
@pytest.mark.parametrize("section", sorted(SECTIONS))
def test_partial_restore_refuses_a_damaged_section(sr, session, chartroll, clinic, section, shape):
    before = state(session)
    key = SECTIONS[section]
    doc = {"section": section, "tables": {key: DAMAGED[shape]}}
    message = refusal(lambda: sr.restore_partial_json_backup(session, doc, section))
    assert f"الجدول {key} " in message, message
    assert state(session) == before


@pytest.mark.parametrize("key", sorted(set(WRONG_FIELDS) & set(SECTIONS)))
def test_partial_restore_refuses_a_field_of_the_wrong_kind(sr, session, chartroll, clinic, key):
    before = state(session)
    doc = {"section": key, "tables": {key: [WRONG_FIELDS[key]]}}
    message = refusal(lambda: sr.restore_partial_json_backup(session, doc, key))
    assert f"في الجدول {key} " in message, message
    assert state(session) == before


def test_partial_restore_still_reads_one_row_given_as_a_mapping(sr, session, chartroll, clinic):
    doc = {"section": "patients", "tables": {"patients": {"id": 2, "name": "one", "patient_uid": "u-2",
                                                          "created_at": "2024-03-01T09:00:00"}}}
    assert sr.restore_partial_json_backup(session, doc, "patients")["restored"]["patients"] == 1
    assert [p.patient_uid for p in session.exec(select(m.Patient).order_by(m.Patient.id))] == ["u-1", "u-2"]


@pytest.mark.parametrize("shape", sorted(DAMAGED))
@pytest.mark.parametrize("key", ["patients", "prescriptions", "invoices"])
def test_total_restore_refuses_a_damaged_table(sr, session, chartroll, clinic, key, shape):
    before = state(session)
    message = refusal(lambda: sr.restore_total_backup_payload(session, {"tables": {key: DAMAGED[shape]}}, None))
    assert f"الجدول {key} " in message, message
    session.rollback()
    assert state(session) == before


@pytest.mark.parametrize("key", sorted(WRONG_FIELDS))
def test_total_restore_refuses_a_field_of_the_wrong_kind(sr, session, chartroll, clinic, key):
    before = state(session)
    message = refusal(lambda: sr.restore_total_backup_payload(session, {"tables": {key: [WRONG_FIELDS[key]]}}, None))
    assert f"في الجدول {key} " in message, message
    session.rollback()
    assert state(session) == before


# a value the column would read as something else: a number as a date (the
# seconds since 1970), true or a fraction as an official number, a number
# no whole number can be
WRONG_VALUES = {
    "official number given as true": ("patients", {"id": 2, "name": "y", "patient_uid": "u-9"}, "global_file_no", True),
    "official number with a fraction": ("patients", {"id": 2, "name": "y", "patient_uid": "u-9"}, "global_file_no", 2.5),
    "birth date given as a number": ("patients", {"id": 2, "name": "y", "patient_uid": "u-9"}, "birth_date", 1950),
    "visit time given as a number": ("appointments", {"id": 2, "patient_id": 1, "patient_uid": "u-1"}, "start_at",
                                     1709283600),
    "id of no end": ("prescriptions", {"patient_id": 1, "patient_uid": "u-1"}, "id", float("inf")),
    "id that is not a number": ("prescriptions", {"patient_id": 1, "patient_uid": "u-1"}, "id", float("nan")),
    "id past every whole number": ("prescriptions", {"patient_id": 1, "patient_uid": "u-1"}, "id", 1e30),
    # a whole number no database integer holds
    "official number past every integer": ("patients", {"id": 2, "name": "y", "patient_uid": "u-9"},
                                           "global_file_no", 10 ** 30),
    "official number spelt past every integer": ("patients", {"id": 2, "name": "y", "patient_uid": "u-9"},
                                                  "global_file_no", "1" + "0" * 30),
    "id past every integer": ("prescriptions", {"patient_id": 1, "patient_uid": "u-1"}, "id", 2 ** 63),
    # an amount given as true (read as 1.0) or past every float; a flag read from a number
    # (NaN and infinite amounts are the money bound's: tests/financial_sync)
    "invoice total given as true": ("invoices", {"id": 2, "patient_id": 1, "patient_uid": "u-1"}, "total", True),
    "a number past every float": ("invoices", {"id": 2, "patient_id": 1, "patient_uid": "u-1"}, "total", 10 ** 400),
    "archived given as 2": ("patients", {"id": 2, "name": "y", "patient_uid": "u-9"}, "is_archived", 2),
    "archived given as a fraction": ("patients", {"id": 2, "name": "y", "patient_uid": "u-9"}, "is_archived", 0.5),
}


@pytest.mark.parametrize("how", ["json", "partial", "total"])
@pytest.mark.parametrize("case", sorted(WRONG_VALUES))
def test_a_value_its_column_would_read_as_another_is_refused(gk, sr, session, chartroll, clinic, case, how):
    key, row, field, value = WRONG_VALUES[case]
    row = dict(row, **{field: value})
    before = state(session)
    if how == "json":
        message = refusal(lambda: gk._restore_json_backup(session, {"tables": {key: [row]}}))
    elif how == "partial":
        message = refusal(lambda: sr.restore_partial_json_backup(session, {"section": key, "tables": {key: [row]}},
                                                                 key))
    else:
        message = refusal(lambda: sr.restore_total_backup_payload(session, {"tables": {key: [row]}}, None))
        session.rollback()
    assert f"الحقل {field} في الجدول {key} " in message, message
    assert state(session) == before


def restore(gk, sr, session, how, row):
    if how == "json":
        return gk._restore_json_backup(session, {"tables": {"patients": [row]}})
    if how == "partial":
        return sr.restore_partial_json_backup(session, {"section": "patients", "tables": {"patients": [row]}},
                                              "patients")
    return sr.restore_total_backup_payload(session, {"tables": {"patients": [row]}}, None)


@pytest.mark.parametrize("how", ["json", "partial", "total"])
def test_an_official_number_past_a_postgresql_integer_is_refused_naming_its_table(gk, sr, session, clinic, how):
    """2**40 fits SQLite's integers but not PostgreSQL's 32-bit `integer`: there
    the restore refuses it naming the field and table, as for any field of the
    wrong kind, and does not end in the database's own English DataError; SQLite
    holds it (a clinic's own rows there may), and it comes back as given."""
    row = {"id": 2, "name": "y", "patient_uid": "u-9", "global_file_no": 2 ** 40}
    if on_sqlite(session):
        restore(gk, sr, session, how, row)
        session.commit()
        assert stored_patient(session).global_file_no == 2 ** 40
        return
    before = state(session)
    message = refusal(lambda: restore(gk, sr, session, how, row))
    session.rollback()
    assert "الحقل global_file_no في الجدول patients " in message, message
    assert state(session) == before


def on_sqlite(session):
    return session.get_bind().dialect.name == "sqlite"


def stored_patient(session):
    session.expire_all()
    return session.exec(select(m.Patient).where(m.Patient.patient_uid == "u-9")).one()


def held_by_sqlite(value):
    """the integer SQLite stores for `value` (64 bits in any integer column), None where none"""
    if isinstance(value, bool):
        return None
    n = int(value)
    return n if -I64 <= n < I64 else None


I32, I16, I64 = 2 ** 31, 2 ** 15, 2 ** 63
# (the column's type, field, value given, the value stored: None where refused)
WIDTHS = {
    "integer: its top": (Integer, "global_file_no", I32 - 1, I32 - 1),
    "integer: past its top": (Integer, "global_file_no", I32, None),
    "integer: its bottom": (Integer, "global_file_no", -I32, -I32),
    "integer: past its bottom": (Integer, "global_file_no", -I32 - 1, None),
    "integer: its top as a whole float": (Integer, "global_file_no", float(I32 - 1), I32 - 1),
    "integer: past its top as a whole float": (Integer, "global_file_no", float(I32), None),
    "integer: its bottom as a whole float": (Integer, "global_file_no", float(-I32), -I32),
    "integer: past its bottom as a whole float": (Integer, "global_file_no", float(-I32 - 1), None),
    "integer: its top spelt": (Integer, "global_file_no", str(I32 - 1), I32 - 1),
    "integer: past its top spelt": (Integer, "global_file_no", str(I32), None),
    "integer: past its bottom spelt": (Integer, "global_file_no", str(-I32 - 1), None),
    "integer: true": (Integer, "global_file_no", True, None),
    "integer: false": (Integer, "global_file_no", False, None),
    "integer id: its top": (Integer, "id", I32 - 1, I32 - 1),
    "integer id: past its top": (Integer, "id", I32, None),
    "integer id: past its top as a whole float": (Integer, "id", float(I32), None),
    "integer id: past its top spelt": (Integer, "id", str(I32), None),
    "integer id: false": (Integer, "id", False, None),
    "smallint: its top": (SmallInteger, "global_file_no", I16 - 1, I16 - 1),
    "smallint: past its top": (SmallInteger, "global_file_no", I16, None),
    "smallint: its bottom": (SmallInteger, "global_file_no", -I16, -I16),
    "smallint: past its bottom": (SmallInteger, "global_file_no", -I16 - 1, None),
    "smallint: its top as a whole float": (SmallInteger, "global_file_no", float(I16 - 1), I16 - 1),
    "smallint: past its top as a whole float": (SmallInteger, "global_file_no", float(I16), None),
    "smallint: past its top spelt": (SmallInteger, "global_file_no", str(I16), None),
    "smallint: true": (SmallInteger, "global_file_no", True, None),
    "bigint: its top": (BigInteger, "global_file_no", I64 - 1, I64 - 1),
    "bigint: past its top": (BigInteger, "global_file_no", I64, None),
    "bigint: its bottom": (BigInteger, "global_file_no", -I64, -I64),
    "bigint: past its bottom": (BigInteger, "global_file_no", -I64 - 1, None),
    "bigint: a whole float within": (BigInteger, "global_file_no", float(2 ** 62), 2 ** 62),
    "bigint: its bottom as a whole float": (BigInteger, "global_file_no", float(-I64), -I64),
    "bigint: past its top as a whole float": (BigInteger, "global_file_no", float(I64), None),
    "bigint: past its top spelt": (BigInteger, "global_file_no", str(I64), None),
    "bigint: false": (BigInteger, "global_file_no", False, None),
}
SQL_TYPES = {Integer: "integer", SmallInteger: "smallint", BigInteger: "bigint"}


@pytest.mark.parametrize("how", ["json", "partial", "total"])
@pytest.mark.parametrize("case", list(WIDTHS))
def test_an_integer_is_judged_by_its_column_width(gk, sr, session, chartroll, clinic, monkeypatch, case, how):
    """A value within its column's width comes back as given; one past it, or
    true or false, is refused naming the field, before anything changes, on
    PostgreSQL (whose smallint, integer and bigint the widths are); SQLite
    holds 64 bits in any integer column, and takes whatever fits them."""
    kind, field, value, stored = WIDTHS[case]
    if on_sqlite(session):
        stored = held_by_sqlite(value)
    column = m.Patient.__table__.c[field]
    if kind is not Integer:
        monkeypatch.setattr(column, "type", kind())
        if session.get_bind().dialect.name == "postgresql":
            session.execute(text(f"ALTER TABLE patient ALTER COLUMN {field} TYPE {SQL_TYPES[kind]}"))
            session.commit()
    row = {"id": 2, "name": "y", "patient_uid": "u-9", field: value}
    before = state(session)
    if stored is None:
        message = refusal(lambda: restore(gk, sr, session, how, row))
        session.rollback()
        assert f"الحقل {field} في الجدول patients " in message, message
        assert state(session) == before
        return
    restore(gk, sr, session, how, row)
    session.commit()
    session.expire_all()
    patient = session.exec(select(m.Patient).where(m.Patient.patient_uid == "u-9")).one()
    assert getattr(patient, field) == stored


# texts Python's int() reads as a number, spelt with other digits or with
# underscores: past the column's width they are refused as the plain digits are
SPELT_PAST = {
    "Arabic-Indic digits": "".join("٠١٢٣٤٥٦٧٨٩"[int(d)] for d in str(I32)),
    "Eastern Arabic-Indic digits": "".join("۰۱۲۳۴۵۶۷۸۹"[int(d)] for d in str(I32)),
    "full-width digits": "".join(chr(0xFF10 + int(d)) for d in str(I32)),
    "underscores": f"{I32:_}",
    "more digits than int() reads": "9" * 5000,
}


@pytest.mark.parametrize("how", ["json", "partial", "total"])
@pytest.mark.parametrize("field", ["global_file_no", "id"])
@pytest.mark.parametrize("spelling", list(SPELT_PAST))
def test_an_integer_spelt_in_other_digits_past_its_width_is_refused(gk, sr, session, chartroll, clinic, spelling,
                                                                     field, how):
    """(on SQLite, past PostgreSQL's integer but within 64 bits, the official
    number is the model's to read, and comes back as int() reads it)"""
    row = {"id": 2, "name": "y", "patient_uid": "u-9", field: SPELT_PAST[spelling]}
    if on_sqlite(session) and field != "id" and len(SPELT_PAST[spelling]) < 100:
        restore(gk, sr, session, how, row)
        session.commit()
        assert stored_patient(session).global_file_no == I32
        return
    before = state(session)
    message = refusal(lambda: restore(gk, sr, session, how, row))
    session.rollback()
    assert "في الجدول patients " in message, message
    assert state(session) == before


def test_a_clinics_own_total_backup_holding_a_branch_backup_past_4_gib_comes_back_on_sqlite(gk, sr, session, clinic):
    """A branch reports a backup of 5 GiB: the SQLite main server stores its
    size in an integer column as SQLite holds any 64-bit integer, and its own
    total backup restores there as it was (on PostgreSQL the column holds no
    such size, and such a document is refused naming the field)."""
    import app.services.outpostdesk as od

    size = 5 * 2 ** 30
    session.add(m.BranchRegistry(branch_code="B1", status="active"))
    session.commit()
    sqlite = session.get_bind().dialect.name == "sqlite"
    if sqlite:
        od.report_branch_backup(session, branch_code="B1", status="ok", filename="b1.zip", size_bytes=size)
        session.commit()
        payload = sr.build_total_backup_payload(session)
        sr.restore_total_backup_payload(session, payload, None)
        session.expire_all()
        row = session.exec(select(m.BranchRegistry).where(m.BranchRegistry.branch_code == "B1")).one()
        assert row.last_backup_size_bytes == size
        return
    payload = sr.build_total_backup_payload(session)
    rows = payload["tables"]["branch_registry"]
    rows[0]["last_backup_size_bytes"] = size
    message = refusal(lambda: sr.restore_total_backup_payload(session, payload, None))
    session.rollback()
    assert "الحقل last_backup_size_bytes في الجدول branch_registry " in message, message
