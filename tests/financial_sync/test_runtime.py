"""Start-up tables, runtime flags, role identity and acting user of the
financial sync."""

import inspect
import os
import subprocess
import sys

import pytest

from app.models import (DoctorPayrollAdjustment, DoctorPayrollPayment, Expense, Invoice, InvoiceItem, LabPayment,
                        Payment, User)

from ..settings_rows import put_settings

START = {"configured": False, "financial_sync_enabled": False, "owner_write_guard_enabled": False,
         "institutional_read_enabled": False, "financial_reconciliation_enabled": False, "page_size": 50}
FLAG_KEYS = {
    "financial_sync_enabled": "enterprise.v16.financial_sync.enabled",
    "owner_write_guard_enabled": "enterprise.v16.owner_write_guard.enabled",
    "institutional_read_enabled": "enterprise.v16.institutional_read.enabled",
    "financial_reconciliation_enabled": "enterprise.v16.financial_reconciliation.enabled",
}


def run_python(code):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)


def test_start_up_in_a_fresh_process():
    out = run_python(
        "import app.services.coinrelay as c, app.services.tillcore as t;"
        "print(c.v16_runtime_flags(), c.V16_ENGINE_VERSION, c.V16_SCHEMA_VERSION,"
        " c.invoice_totals_many is t.invoice_totals_many)"
    )
    assert out.stdout.strip() == f"{START} 16 4 True"


def test_import_needs_no_switchyard():
    # switchyard is taken only when an event is captured
    out = run_python(
        "import sys; sys.modules['app.services.switchyard'] = None;"
        "import app.services.coinrelay as c; print(sorted(c._MODEL_SPECS) == sorted(c.V16_FINANCIAL_ENTITY_TYPES))"
    )
    assert out.stdout.strip() == "True"


def test_entity_tables(relay):
    fr = relay.fr
    assert list(fr._MODEL_SPECS) == ["invoice", "invoice_item", "payment", "expense", "lab_payment",
                                     "doctor_payroll_adjustment", "doctor_payroll_payment"]
    assert fr._MODEL_TYPES == (Invoice, InvoiceItem, Payment, Expense, LabPayment, DoctorPayrollAdjustment,
                               DoctorPayrollPayment)
    assert fr._TABLE_TO_ENTITY == {"invoice": "invoice", "invoiceitem": "invoice_item", "payment": "payment",
                                   "expense": "expense", "labpayment": "lab_payment",
                                   "doctorpayrolladjustment": "doctor_payroll_adjustment",
                                   "doctorpayrollpayment": "doctor_payroll_payment"}
    assert {e: len(s["fields"]) for e, s in fr._MODEL_SPECS.items()} == {
        "invoice": 17, "invoice_item": 19, "payment": 25, "expense": 23, "lab_payment": 18,
        "doctor_payroll_adjustment": 22, "doctor_payroll_payment": 23}
    for shape in fr._MODEL_SPECS.values():
        assert list(shape) == ["model", "table", "patient_field", "invoice_field", "doctor_field", "actor_field",
                              "tombstone_field", "fields"]
        assert shape["fields"][:2] == ("id", "global_uid") and shape["fields"][-4:] == (
            "source_doctor_ref", "source_doctor_name", "source_actor_ref", "source_actor_name")
    assert fr._MODEL_SPECS["payment"]["actor_field"] == "received_by_user_id"
    assert fr._MODEL_SPECS["expense"]["patient_field"] == "related_patient_id"


def test_signatures(relay):
    fr = relay.fr
    expected = {
        "configure_v16_runtime": "(session)",
        "v16_runtime_flags": "()",
        "set_financial_actor_context": "(session, actor)",
        "prepare_financial_record": "(session, instance, *, actor=None)",
        "financial_ownership_for_record": "(record)",
        "assert_local_financial_owner": "(record)",
        "serialize_financial_record_with_ownership": "(record)",
        "apply_financial_event": "(session, *, event_uid, source_branch_code, payload)",
        "_capture_v16_event": "(session, instance, *, raw_operation, branch_code, role)",
        "_capture_transactional_v16_events": "(orm_session, flush_context, instances)",
        "_append_ledger_from_event": "(session, *, event_uid, normalized, payload_text, payload_hash, occurred)",
        "_user_snapshot": "(session, user_id, branch_code)",
        "_actor_snapshot": "(session, instance, spec, branch_code)",
        "_record_snapshot": "(instance, spec)",
    }
    assert {name: str(inspect.signature(getattr(fr, name))) for name in expected} == expected


def test_configuration_loads_every_flag(relay, session):
    put_settings(session, {FLAG_KEYS["financial_sync_enabled"]: " On ", FLAG_KEYS["owner_write_guard_enabled"]: "off",
                    FLAG_KEYS["institutional_read_enabled"]: "", "enterprise.v16.page_size": " 40 "}, commit=True)
    flags = relay.fr.configure_v16_runtime(session)
    assert flags == {"configured": True, "financial_sync_enabled": True, "owner_write_guard_enabled": False,
                     "institutional_read_enabled": True, "financial_reconciliation_enabled": True, "page_size": 40}
    flags["page_size"] = 1
    assert relay.fr.v16_runtime_flags()["page_size"] == 40


@pytest.mark.parametrize("text, size", [("1", 10), ("1000", 200), ("", 50)])
def test_page_size_is_clamped(relay, session, text, size):
    put_settings(session, {"enterprise.v16.page_size": text}, commit=True)
    assert relay.fr.configure_v16_runtime(session)["page_size"] == size


@pytest.mark.parametrize("text", ["2.5", "many"])
def test_a_bad_page_size_leaves_the_flags(relay, session, text):
    put_settings(session, {"enterprise.v16.page_size": text}, commit=True)
    with pytest.raises(ValueError):
        relay.fr.configure_v16_runtime(session)
    assert relay.fr.v16_runtime_flags() == START


def test_the_clinical_flags_stay_apart(relay, session):
    import app.services.chartrelay as cr
    before = cr.v15_runtime_flags()
    relay.fr.configure_v16_runtime(session)
    assert cr.v15_runtime_flags() == before


@pytest.mark.parametrize("state, expected", [
    ({"role_word": "BRANCH", "branch_code": " b1 "}, ("B1", "BRANCH", True)),
    ({"role_word": "MAIN", "branch_code": "HQ", "selected": False}, ("HQ", "MAIN", False)),
    ({"role_word": "STANDALONE", "branch_code": "B1"}, ("B1", "STANDALONE", False)),
])
def test_role_identity(relay, state, expected):
    relay.role(**state)
    assert relay.fr._role_identity() == expected


def test_role_identity_when_the_role_cannot_be_read(relay):
    relay.fail_role()
    assert relay.fr._role_identity() == ("", "", False)


def test_actor_contexts_of_the_two_engines_are_apart(relay, session):
    import app.services.chartrelay as cr
    relay.fr.set_financial_actor_context(session, User(id=7, username="u7", full_name=" Mona "))
    assert session.info["quorvel_v16_actor"] == {"id": 7, "name": "Mona"}
    assert "quorvel_v15_actor" not in session.info and cr._actor_context(session) == {}
    relay.fr.set_financial_actor_context(session, None)
    assert relay.fr._actor_context(session) == {"id": 7, "name": "Mona"}


def test_bound_names_and_definition_order(relay):
    fr = relay.fr
    import hashlib
    import json
    import uuid
    from datetime import datetime

    import sqlalchemy
    import sqlalchemy.orm
    import sqlmodel

    import app.services.outpostdesk as od
    assert (fr.hashlib, fr.json, fr.uuid, fr.datetime) == (hashlib, json, uuid, datetime)
    assert (fr.sqlalchemy_event, fr.sqlalchemy_inspect) == (sqlalchemy.event, sqlalchemy.inspect)
    assert (fr.OrmSession, fr.Session, fr.select) == (sqlalchemy.orm.Session, sqlmodel.Session, sqlmodel.select)
    assert fr.outpostdesk is od and fr.InstitutionalFinancialBalance.__tablename__ == "institutional_financial_balances"
    order = ["_setting_text", "_setting_bool", "configure_v16_runtime", "v16_runtime_flags", "_role_identity",
             "set_financial_actor_context", "_actor_context", "_safe_value", "_record_snapshot",
             "_invoice_for_instance", "_patient_for_instance", "_resolve_patient_uid", "_resolve_invoice_uid",
             "_user_snapshot", "_doctor_snapshot", "_actor_snapshot", "prepare_financial_record",
             "financial_ownership_for_record", "assert_local_financial_owner",
             "serialize_financial_record_with_ownership", "_tombstoned", "_is_reversal", "_expense_financial_change",
             "_capture_v16_event", "_capture_transactional_v16_events", "_v16_after_flush", "_v16_after_commit",
             "_v16_after_rollback", "_record_conflict", "_append_ledger_from_event", "apply_financial_event",
             "_local_branch_patient_balance", "_foreign_branch_patient_balances", "_persist_balance_rows",
             "institutional_patient_financial_summary", "institutional_patient_financial_ledger",
             "reconcile_patient_financial_read_model"]
    defined = [name for name in vars(fr) if name in set(order)]
    assert defined == order

