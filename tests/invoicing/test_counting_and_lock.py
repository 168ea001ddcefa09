import inspect
import threading
import time
from types import SimpleNamespace

import pytest
from sqlalchemy import text

import app.constants as C
import app.gatekit as gk
import app.services.tendersplit as tendersplit
from app.models import Payment

from .conftest import statements


def test_module_surface(tc):
    for name in ("Session", "select", "func", "sql_text", "Invoice", "InvoiceItem", "Payment", "TreatmentPlanItem"):
        assert getattr(tc, name) is getattr(gk, name)
    assert tc.allocate_invoice_item_payments is tendersplit.allocate_invoice_item_payments
    assert tc.allocate_invoice_payment_events is tendersplit.allocate_invoice_payment_events
    assert tc.PATIENT_CREDIT_NOTES == C.PATIENT_CREDIT_NOTES
    assert tc.TREATMENT_BILLING_LOCK_NAMESPACE == C.TREATMENT_BILLING_LOCK_NAMESPACE
    assert -(2**31) <= C.TREATMENT_BILLING_LOCK_NAMESPACE < 2**31
    assert tc._PAID_EPSILON == 1e-06 and tc._EXAM_FEE_NOTE_PREFIX == "Auto exam fee"
    signatures = {
        "lock_treatment_billing_item": "(session, treatment_item_id)",
        "_counts_toward_invoice_paid": "(pay)",
        "payment_counts_toward_invoice_paid": "(pay)",
        "invoice_paid_excluding_payment": "(session, invoice_id, payment_id)",
        "_invoice_is_exam_fee": "(inv)",
        "_invoice_is_standalone_without_treatment": "(session, invoice_id)",
        "_active_reassigned_exam_fee_payments": "(session, inv)",
        "invoice_totals": "(session, invoice_id)",
        "invoice_totals_many": "(session, invoice_ids)",
        "_payment_event_accounting_sort_key": "(pay, payments_by_id)",
        "invoice_payment_item_allocations_many": "(session, invoice_ids)",
        "treatment_billing_totals_many": "(session, treatment_item_ids)",
        "set_invoice_status_from_totals": "(session, inv, totals, *, commit=True)",
        "build_patient_payment_labels": "(session, patient_id)",
    }
    for name, sig in signatures.items():
        assert str(inspect.signature(getattr(tc, name))) == sig, name
    with pytest.raises(TypeError):
        tc.set_invoice_status_from_totals(None, None, {}, False)
    with pytest.raises(TypeError):
        tc.invoice_totals_many(None)


def test_missing_host_constant_fails_the_load(tmp_path):
    import subprocess
    import sys

    fake = tmp_path / "app"
    fake.mkdir()
    (fake / "constants.py").write_text("PATIENT_CREDIT_NOTES = 'x'\n")
    code = (
        "import sys, app.services.tillcore\n"
    )
    paths = [str(tmp_path)] + [p for p in sys.path if p]
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(paths), "PATH": "/usr/bin:/bin"})
    assert out.returncode != 0
    assert "ImportError: cannot import name 'TREATMENT_BILLING_LOCK_NAMESPACE' from 'app.constants'" in out.stderr


# is_reversal, is_reversed, counts
FLAGS = [
    (None, None, True),
    (False, False, True),
    (True, False, True),   # live reversal row
    (False, True, True),   # reversed payment
    (True, None, True),
    (None, True, True),
    (True, True, False),   # a reversal that was itself reversed
    (1, "yes", False),
]


@pytest.mark.parametrize("rev,revd,expected", FLAGS)
def test_counting_rule(tc, rev, revd, expected):
    for pay in (SimpleNamespace(is_reversal=rev, is_reversed=revd, amount=-5.0),
                Payment(is_reversal=rev, is_reversed=revd, amount=0.0)):
        assert tc._counts_toward_invoice_paid(pay) is expected
        assert tc.payment_counts_toward_invoice_paid(pay) is expected


def test_counting_rule_without_a_payment(tc):
    assert tc._counts_toward_invoice_paid(None) is False
    assert tc.payment_counts_toward_invoice_paid(None) is False
    assert tc._counts_toward_invoice_paid(SimpleNamespace()) is True


@pytest.mark.parametrize("item_id", [0, -3, None, "", False])
def test_lock_without_an_item_runs_nothing(tc, session, engine, item_id):
    with statements(engine) as seen:
        assert tc.lock_treatment_billing_item(session, item_id) is None
    assert seen == []


def test_lock_runs_nothing_off_postgresql(tc, session, engine, db_url):
    with statements(engine) as seen:
        tc.lock_treatment_billing_item(session, 7)
        tc.lock_treatment_billing_item(session, "8")
    if engine.dialect.name == "postgresql":
        assert seen == ["SELECT pg_advisory_xact_lock(%(namespace)s, %(entity_id)s)"] * 2
    else:
        assert seen == []


def _backend_pid(session):
    return session.execute(text("SELECT pg_backend_pid()")).scalar_one()


def _wait_until_blocked(watch, pid):
    deadline = time.monotonic() + 60
    while True:
        waiting = watch.execute(text(
            "SELECT count(*) FROM pg_locks WHERE pid = :pid AND locktype = 'advisory' AND NOT granted"
        ), {"pid": pid}).scalar_one()
        watch.rollback()
        if waiting:
            return
        assert time.monotonic() < deadline, "second transaction never reached the lock"
        time.sleep(0.01)


@pytest.mark.parametrize("end", ["commit", "rollback"])
def test_lock_serialises_one_item(tc, pg_engine, make_session, end):
    first, second, watch = make_session(), make_session(), make_session()
    tc.lock_treatment_billing_item(first, 42)
    tc.lock_treatment_billing_item(first, 42)  # again in the same transaction: no wait
    pid = _backend_pid(second)
    events = []

    def run():
        tc.lock_treatment_billing_item(second, 42)
        events.append("second locked")
        second.rollback()

    worker = threading.Thread(target=run)
    worker.start()
    try:
        _wait_until_blocked(watch, pid)
        events.append("first ends")
        getattr(first, end)()
    finally:
        worker.join(60)
    assert not worker.is_alive()
    assert events == ["first ends", "second locked"]


def test_lock_on_other_item_or_namespace_does_not_wait(tc, pg_engine, make_session):
    first, second = make_session(), make_session()
    tc.lock_treatment_billing_item(first, 42)
    second.execute(text("SET LOCAL lock_timeout = '20s'"))
    tc.lock_treatment_billing_item(second, 43)
    second.execute(text("SELECT pg_advisory_xact_lock(:ns, 42)"), {"ns": C.TREATMENT_BILLING_LOCK_NAMESPACE + 1})
    held = first.execute(text(
        "SELECT classid, objid FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()"
    )).all()
    assert [tuple(r) for r in held] == [(C.TREATMENT_BILLING_LOCK_NAMESPACE, 42)]
    first.rollback()
    second.rollback()
