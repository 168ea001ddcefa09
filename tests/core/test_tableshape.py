import inspect

import pytest
import sqlalchemy
from sqlalchemy import text
from sqlmodel import Session

import app.db
import app.settings
from app import tableshape
from app.models import AuditLog, Patient, Role, User

COUNT_KEYS = [
    "users", "roles", "patients", "appointments", "treatment_items", "invoices",
    "payments", "expenses", "attachments", "audit_log", "system_settings",
]


def _drop(engine, *names):
    cascade = " CASCADE" if engine.dialect.name == "postgresql" else ""
    with engine.begin() as conn:
        for name in names:
            conn.execute(text(f'DROP TABLE "{name}"{cascade}'))


def _create(engine, *names):
    with engine.begin() as conn:
        for name in names:
            conn.execute(text(f'CREATE TABLE "{name}" (id INTEGER PRIMARY KEY)'))


def test_full_schema_reports_every_table_and_counts(engine, session):
    session.add_all([Patient(), Patient(), Role(name="admin"), User(username="u"), AuditLog(action="x")])
    session.commit()

    report = tableshape.schema_status(session)

    assert list(report) == ["ok", "schema_target", "database_url_mode", "tables_present",
                            "missing_tables", "counts"]
    assert report["ok"] is True
    assert report["missing_tables"] == []
    assert report["schema_target"] == tableshape.SCHEMA_TARGET == "v11_71"
    reported = sqlalchemy.inspect(engine).get_table_names()
    assert report["tables_present"] == sorted(reported)
    assert set(tableshape.EXPECTED_TABLES) <= set(report["tables_present"])
    assert list(report["counts"]) == COUNT_KEYS
    assert report["counts"] == dict.fromkeys(COUNT_KEYS, 0) | {
        "patients": 2, "roles": 1, "users": 1, "audit_log": 1}
    assert all(type(v) is int for v in report["counts"].values())
    # nothing was written or ended on the caller's session
    assert not session.new and not session.dirty


def test_expected_tables_constant():
    assert tableshape.EXPECTED_TABLES == [
        "auditlog", "systemsetting", "rolepermission", "userrole", "role", "user", "patient",
        "attachment", "appointment", "toothentry", "treatmentplanitem", "priceitem", "invoice",
        "invoiceitem", "payment", "expense",
    ]


def test_extra_tables_sorted_by_code_point(engine, session):
    _create(engine, "Zeta", "zz_extra", "a_extra", "\u00e9t\u00e9")
    present = tableshape.schema_status(session)["tables_present"]
    for name in ("Zeta", "zz_extra", "a_extra", "\u00e9t\u00e9"):
        assert name in present
    assert present == sorted(present)
    # capitals first, then small letters, non-ASCII last
    assert present[0] == "Zeta"
    assert present[-1] == "\u00e9t\u00e9"
    assert present.index("appointment") < present.index("attachment") < present.index("auditlog")


def test_missing_uncounted_tables_are_reported_in_expected_order(engine):
    _drop(engine, "userrole", "rolepermission")
    _drop(engine, "toothentry")
    _create(engine, "ToothEntry")  # differs only in letter case: does not count
    with Session(engine) as session:
        report = tableshape.schema_status(session)
    assert report["ok"] is False
    assert report["missing_tables"] == ["rolepermission", "userrole", "toothentry"]
    assert "ToothEntry" in report["tables_present"]
    assert list(report["counts"]) == COUNT_KEYS


def test_missing_counted_table_raises_database_error(engine):
    _drop(engine, "patient")
    with Session(engine) as session:
        with pytest.raises(sqlalchemy.exc.DBAPIError):
            tableshape.schema_status(session)


@pytest.mark.parametrize("url, mode", [
    (None, "postgres_env"),
    ("", "postgres_env"),
    (" \t\n\u3000", "postgres_env"),
    ("sqlite:///clinic.db", "direct"),
    ("  postgresql://secret@host/db  ", "direct"),
])
def test_database_url_mode(session, monkeypatch, url, mode):
    monkeypatch.setattr(app.settings.settings, "DATABASE_URL", url)
    report = tableshape.schema_status(session)
    assert report["database_url_mode"] == mode
    assert "secret" not in repr(report)


def test_settings_without_database_url_fail(session, monkeypatch):
    monkeypatch.delattr(app.settings.settings, "DATABASE_URL")
    with pytest.raises(AttributeError):
        tableshape.schema_status(session)


def test_unreachable_database_fails_before_counting(monkeypatch, tmp_path):
    dead = app.db.create_engine_for_url(
        f"postgresql+psycopg2://postgres@/none?host={tmp_path}&port=1")
    monkeypatch.setattr(app.db, "engine", dead)

    class NoQueries:
        def exec(self, *a, **k):
            raise AssertionError("count ran")

    with pytest.raises(sqlalchemy.exc.OperationalError):
        tableshape.schema_status(NoQueries())


def test_signature_and_wrong_calls():
    assert str(inspect.signature(tableshape.schema_status)) == "(session)"
    for args, kwargs in [((), {}), ((1, 2), {}), ((), {"db": 1})]:
        with pytest.raises(TypeError):
            tableshape.schema_status(*args, **kwargs)
