"""Both dashboard projections on one generated clinic, and the overview's
choice between them."""

from __future__ import annotations

import fnmatch
import logging

import pytest
from sqlalchemy import text
from sqlmodel import select

import app.models as M
from app.gatekit import _now_local_naive
from app.services import carryglance, dayglance, topglance

from .clinic import build_clinic, hold_clinic_clock, make_staff
from tests.parents import patient_row

# Where the two documents differ by design: path pattern -> reason.
EXPECTED_DIFFERENCES = {
    "projection_mode": "names the projection that built the document",
    "generated_at": "a second clock reading of each call",
    "reports.no_shows.daily": "the SQL series covers the whole calendar month, the portable one ends today (checked below)",
    "reports.new_patients.rows": "the SQL projection leaves the new-patient list empty",
    "reports.treatment_followups.rows.*.pending_titles": "the SQL projection leaves pending titles empty",
    "reports.month_expenses.count": "SQL counts display entries (lab charges merged, excluded rows included); "
                                    "the portable projection counts the expenses in the clinic total",
    "reports.doctor_income.rows.*.billed_total": "the portable projection bills nothing (always 0.0)",
    "reports.doctor_income.rows.*.count": "patient count of the portable doctor rows only",
    "reports.doctor_income.rows.*.payment_method_totals": "method rows of the portable doctor rows only",
    "reports.daily_income.doctor_totals": "the SQL day split takes the treatment item's doctor first, rounds each "
                                          "line share and counts cancelled invoices and doctor 0",
    "reports.daily_income.total": "sum of the day doctor rows (see doctor_totals)",
    "reports.daily_income.doctor_income_total": "sum of the day doctor rows (see doctor_totals)",
    "reports.daily_income.expenses_total": "SQL: clinic expenses of the paid treatments; portable: charged expenses",
    "reports.daily_income.net": "difference of the two figures above",
    "reports.daily_income.count": "sum of the day doctor rows' patient counts",
    "reports.daily_income.patient_credit": "fixed in the portable projection, computed from today's credit moves in SQL",
    "kpis.today_payment_method_totals": "portable method rows drop totals of 0.004 or less and round them; "
                                        "SQL keeps every method unrounded (checked below)",
    "reports.daily_income.collection_method_totals": "as above",
    "reports.debtors.rows.*.last_payment": "the portable rows are the finance report's own: none without a payment",
    "reports.debtors.rows.*.patient_name": "as above: an empty name stays empty (SQL writes '—')",
    "attention.top_debtors.*.last_payment": "as above",
    "attention.top_debtors.*.patient_name": "as above",
    "reports.debtors.rows.*.patient_file_no": "SQL debtor rows carry file number, phone and dismissal signature",
    "reports.debtors.rows.*.patient_phone": "as above",
    "reports.debtors.rows.*.signature": "as above",
    "attention.top_debtors.*.patient_file_no": "as above",
    "attention.top_debtors.*.patient_phone": "as above",
    "attention.top_debtors.*.signature": "as above",
}
# Portable doctor money is rounded to 2 decimals per row, SQL's is not.
ROUNDED = ("reports.doctor_income.*", "kpis.doctor_income_month_total")
MISSING = object()


def _largest(figure):
    return lambda row: -round(row[figure], 2)


# Lists ranked by a figure: path -> (rank, identity, limit). Rows that tie on
# the figure come in the order each projection met them, which the generated
# data does not fix; both lists must be ranked, and they are compared with
# each tie in identity order. A tie cut by the limit may keep other rows on
# each side, so of that tie only the figures are compared.
RANKED = {
    "attention.top_debtors": (_largest("debt"), lambda row: row["patient_id"], 5),
    "reports.debtors.rows": (_largest("debt"), lambda row: row["patient_id"], None),
    "reports.creditors.rows": (_largest("credit"), lambda row: row["patient_id"], None),
    "reports.doctor_income.rows": (_largest("collected_total"), lambda row: row["doctor_id"], None),
    "reports.month_expenses.category_totals": (_largest("total"), lambda row: row["category"], None),
    "reports.income_vs_expenses.slices": (lambda row: (row["kind"] != "income", -round(row["total"], 2)),
                                          lambda row: row["label"], None),
}


def _untied(rows, rank, identity, limit):
    rows = sorted(rows, key=lambda row: (rank(row), identity(row)))
    if limit is not None and len(rows) == limit:
        cut = rank(rows[-1])
        rows = [{"rank": cut} if rank(row) == cut else row for row in rows]
    return rows


def _expected(path):
    return any(fnmatch.fnmatchcase(path, pattern) for pattern in EXPECTED_DIFFERENCES)


def _differences(a, b, path=""):
    if _expected(path):
        return []
    if isinstance(a, dict) and isinstance(b, dict):
        out = [] if list(a) == [k for k in b if k in a] or set(a) != set(b) else [f"{path}: key order"]
        for key in dict.fromkeys([*a, *b]):
            out += _differences(a.get(key, MISSING), b.get(key, MISSING), f"{path}.{key}".lstrip("."))
        return out
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return [f"{path}: {len(a)} != {len(b)} entries"]
        out = []
        if path in RANKED:
            rank, identity, limit = RANKED[path]
            out = [f"{path}: not ranked" for rows in (a, b) if [rank(r) for r in rows] != sorted(map(rank, rows))]
            a, b = _untied(a, rank, identity, limit), _untied(b, rank, identity, limit)
        return out + [d for i, (x, y) in enumerate(zip(a, b)) for d in _differences(x, y, f"{path}.{i}")]
    if isinstance(a, float) or isinstance(b, float):
        tolerance = 0.03 if any(fnmatch.fnmatchcase(path, p) for p in ROUNDED) else 1e-6 * max(1.0, abs(a))
        if isinstance(a, (int, float)) and isinstance(b, (int, float)) and abs(a - b) <= tolerance:
            return []
    elif type(a) is type(b) and a == b:
        return []
    return [f"{path}: {a!r} != {b!r}"]


@pytest.fixture
def clinic(session, monkeypatch):
    today = hold_clinic_clock(monkeypatch).date()
    admin, doctors, clerk = build_clinic(session, today)
    return today, admin, doctors, clerk


@pytest.mark.parametrize("role", ["none", "admin", "doctor", "clerk"])
def test_both_projections_give_the_same_document(pg_engine, session, clinic, role):
    today, admin, doctors, clerk = clinic
    actor = {"none": None, "admin": admin, "doctor": doctors[0], "clerk": clerk}[role]
    portable = carryglance.build_portable_dashboard_summary(session, actor)
    sql = dayglance.build_postgres_dashboard_summary(session, actor)

    assert _differences(portable, sql) == []
    assert (portable["projection_mode"], sql["projection_mode"]) == ("portable_fallback_complete", "postgres_optimized")
    # method rows agree once SQL's near-zero totals are dropped and the rest rounded
    kept = [{"method": m["method"], "total": round(m["total"], 2)} for m in sql["kpis"]["today_payment_method_totals"]
            if abs(m["total"]) > 0.004]
    assert portable["kpis"]["today_payment_method_totals"] == kept
    # the no-show series agree up to today; the SQL days after today are empty
    p_days, s_days = portable["reports"]["no_shows"]["daily"], sql["reports"]["no_shows"]["daily"]
    assert s_days[: len(p_days)] == p_days and all(d["count"] == 0 for d in s_days[len(p_days):])
    # the generated clinic reaches every section
    kpis = sql["kpis"]
    assert kpis["today_appointments_total"] and kpis["month_to_date_count"] and kpis["debtors_total"]
    assert kpis["lab_sent_count"] and kpis["lab_received_count"] and sql["reports"]["treatment_followups"]["count"]
    if role == "clerk":
        assert sql["reports"]["doctor_income"]["rows"] == [] and kpis["doctor_income_month_total"] == 0
    elif role == "doctor":
        assert [r["doctor_id"] for r in sql["reports"]["doctor_income"]["rows"]] == [doctors[0].id]
    else:
        assert sorted(r["doctor_id"] for r in sql["reports"]["doctor_income"]["rows"]) == [d.id for d in doctors]


def test_empty_clinic_documents_agree(pg_engine, session, monkeypatch):
    hold_clinic_clock(monkeypatch)
    portable = carryglance.build_portable_dashboard_summary(session)
    sql = dayglance.build_postgres_dashboard_summary(session)
    assert _differences(portable, sql) == []
    assert portable["kpis"]["outstanding_debt_total"] == 0 and sql["kpis"]["doctor_income_month_total"] == 0
    assert list(sql["today_status_breakdown"].values()) == [0] * 6


def _pending_patient(session):
    patient = M.Patient(full_name="not yet committed", added_date="2000-01-01")
    session.add(patient)
    session.flush()
    return patient


def _committed_names(make_session):
    with make_session() as other:
        return {p.full_name for p in other.exec(select(M.Patient))}


def test_overview_uses_sql_on_postgresql(pg_engine, session, clinic, monkeypatch):
    monkeypatch.setattr(topglance, "build_portable_dashboard_summary", lambda *a: pytest.fail("portable called"))
    assert topglance.build_dashboard_overview(session)["projection_mode"] == "postgres_optimized"


@pytest.mark.parametrize("failure", ["bad_zone", "not_a_mapping"])
def test_overview_falls_back_and_keeps_the_callers_work(pg_engine, session, make_session, clinic, monkeypatch, caplog, failure):
    if failure == "bad_zone":
        # a payment dated by its creation time needs the zone, which PostgreSQL does not know
        session.add(M.Payment(amount=5.0, payment_date=None))
        session.commit()
        monkeypatch.setattr(dayglance.settings, "APP_TIMEZONE", "Nowhere/Atlantis")
    else:
        monkeypatch.setattr(topglance, "build_postgres_dashboard_summary", lambda s, a: [s.execute(text("SELECT 1"))])
    patient = _pending_patient(session)
    with caplog.at_level(logging.INFO, logger="app.runtime"):
        doc = topglance.build_dashboard_overview(session)
    assert doc["projection_mode"] == "portable_fallback_complete"
    events = [r for r in caplog.records if getattr(r, "event", None) == "dashboard_postgres_projection_failed"]
    assert len(events) == 1
    fields = events[0].fields
    if failure == "bad_zone":
        assert "Nowhere/Atlantis" in fields["error"] and len(fields["error"]) <= 500
    else:
        assert fields == {"error_type": "RuntimeError", "error": "dashboard_overview_invalid_postgres_payload"}
    # the caller's uncommitted patient survived the fallback and commits
    assert patient in session and session.get(M.Patient, patient.id) is patient
    session.commit()
    assert "not yet committed" in _committed_names(make_session)


def test_overview_off_postgresql_is_portable_without_rollback(db_url, session, monkeypatch):
    if db_url.startswith("postgresql"):
        pytest.skip("the portable path only")
    monkeypatch.setattr(topglance, "build_postgres_dashboard_summary", lambda *a: pytest.fail("SQL called"))
    patient = _pending_patient(session)
    doc = topglance.build_dashboard_overview(session)
    assert doc["projection_mode"] == "portable_fallback_complete"
    assert patient in session


def test_invalid_portable_payload_is_an_error(session, monkeypatch):
    monkeypatch.setattr(topglance, "is_postgresql", lambda s: False)
    monkeypatch.setattr(topglance, "build_portable_dashboard_summary", lambda s, a: None)
    with pytest.raises(RuntimeError, match="dashboard_overview_invalid_portable_payload"):
        topglance.build_dashboard_overview(session)


def test_failed_lab_id_repair_keeps_the_callers_work(session, make_session, monkeypatch):
    """The lab-id repair fails with a real database error; only its savepoint is undone."""

    def broken_repair(s):
        s.execute(text("SELECT * FROM no_such_table"))

    monkeypatch.setattr(carryglance, "backfill_lab_ids_from_markers", broken_repair)
    patient = _pending_patient(session)
    session.add(M.Expense(category="معمل", amount=10.0, date="2000-01-01", lab_id=3, lab_status="sent"))
    session.flush()
    assert carryglance._lab_projection(session)["sent"] == 1
    assert patient in session
    session.commit()
    assert "not yet committed" in _committed_names(make_session)


def test_lab_id_repair_still_commits_what_it_filled_in(session, make_session):
    from app.services.workshopdues import lab_marker_for

    vendor = M.LabVendor(name="معمل النور")
    session.add(vendor)
    session.commit()
    session.add(M.Expense(category="معمل", amount=10.0, date="2000-01-01", note=lab_marker_for(session, vendor.id)))
    session.commit()
    assert carryglance._lab_projection(session)["unit_count"] == 1
    with make_session() as other:
        assert other.exec(select(M.Expense)).one().lab_id == vendor.id


def _fails_in_its_flush(session):
    """Savepoint work whose flush fails: two settings under one key (the flush's rollback deactivates the
    savepoint, which the session still holds open)."""
    session.add_all([M.SystemSetting(key="written twice", value="1"), M.SystemSetting(key="written twice", value="2")])
    session.flush()


def _dashboard_sql_attempt(monkeypatch):
    monkeypatch.setattr(topglance, "auto_mark_overdue_no_show", lambda s: None)
    monkeypatch.setattr(topglance, "is_postgresql", lambda s: True)
    monkeypatch.setattr(topglance, "build_postgres_dashboard_summary", lambda s, a: _fails_in_its_flush(s))
    return lambda s: topglance.build_dashboard_overview(s)["projection_mode"] == "portable_fallback_complete"


def _lab_id_repair(monkeypatch):
    monkeypatch.setattr(carryglance, "backfill_lab_ids_from_markers", _fails_in_its_flush)
    return lambda s: carryglance._lab_projection(s)["unit_count"] == 0


# each site: its setup (its savepoint's work made to fail in a flush), giving the call and what it answers
FLUSH_FAILING_SAVEPOINTS = {
    "the dashboard's SQL attempt": _dashboard_sql_attempt,
    "the lab-id repair": _lab_id_repair,
}


@pytest.fixture(params=["as the host opens it", "2.0-style"])
def caller_session(request, session, make_session):
    """The caller's session: the host's, and one whose rollback() ends the whole transaction even while a
    savepoint is open (future=True), as every session's does from SQLAlchemy 2.0."""
    return session if request.param == "as the host opens it" else make_session(future=True)


@pytest.mark.parametrize("flushed", [True, False], ids=["flushed", "not flushed"])
@pytest.mark.parametrize("site", FLUSH_FAILING_SAVEPOINTS.values(), ids=FLUSH_FAILING_SAVEPOINTS)
def test_a_flush_failing_in_the_savepoint_undoes_only_the_savepoint(caller_session, make_session, monkeypatch,
                                                                     site, flushed):
    """The caller's uncommitted patient is still pending after the savepoint's work failed in its flush, and
    commits; nothing of the savepoint's work does."""
    session = caller_session
    patient = M.Patient(full_name="not yet committed", added_date="2000-01-01")
    session.add(patient)
    if flushed:
        session.flush()
    assert site(monkeypatch)(session)
    assert patient in session and not session.in_nested_transaction()
    session.commit()
    assert _committed_names(make_session) == {"not yet committed"}
    with make_session() as other:
        assert other.get(M.SystemSetting, "written twice") is None


def test_payment_with_null_reversal_flags_counts_as_doctor_income(pg_engine, session):
    admin, doctors, clerk = make_staff(session)
    today = _now_local_naive().date()
    inv = M.Invoice(patient_id=patient_row(session, 1), status="Paid")
    session.add(inv)
    session.flush()
    session.add(M.InvoiceItem(invoice_id=inv.id, qty=1.0, unit_price=300.0, doctor_user_id=doctors[0].id))
    session.add(M.InvoiceItem(invoice_id=inv.id, qty=1.0, unit_price=100.0, doctor_user_id=doctors[1].id))
    session.add(M.Payment(invoice_id=inv.id, amount=100.0, method="Cash", payment_date=today,
                          is_reversal=None, is_reversed=None))
    session.commit()
    rows = dayglance._doctor_income_rows(session, None, today.replace(day=1).isoformat(), today.isoformat())
    collected = {r["doctor_id"]: r["collected_total"] for r in rows}
    assert collected[doctors[0].id] == pytest.approx(75.0) and collected[doctors[1].id] == pytest.approx(25.0)


@pytest.mark.parametrize("actor_kind, expected", [("none", "admin"), ("admin", "admin"), ("doctor", "doctor:{id}"),
                                                 ("clerk", "restricted")])
def test_dashboard_cache_scope(session, actor_kind, expected):
    admin, doctors, clerk = make_staff(session)
    actor = {"none": None, "admin": admin, "doctor": doctors[1], "clerk": clerk}[actor_kind]
    assert dayglance.dashboard_cache_scope(session, actor) == expected.format(id=doctors[1].id)


def test_is_postgresql_is_exact(session, db_url):
    assert dayglance.is_postgresql(session) is db_url.startswith("postgresql")

    class Bind:
        dialect = type("D", (), {"name": "PostgreSQL"})()

    assert dayglance.is_postgresql(type("S", (), {"get_bind": lambda self: Bind()})()) is False
    assert dayglance.is_postgresql(type("S", (), {"get_bind": lambda self: object()})()) is False
