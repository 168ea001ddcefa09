"""The four payload documents: key order, rows per section, credential
fields, and the total payload read through one read-only snapshot."""

from __future__ import annotations

import json

import pytest

from ..statements import sent_statements

UNSUPPORTED = "نوع النسخة الجزئية غير مدعوم"
IDENTITY = ["generated_local_at", "generated_timezone", "backup_id", "backup_type", "filename_schema",
            "suggested_filename"]


def test_json_export(sr, clinic):
    doc = sr.build_json_backup_payload(clinic)
    assert list(doc) == ["generated_at", *IDENTITY, "kind", "schema_version", "app_version", "mobile_identity_scope",
                         "enterprise_edition", "enterprise_network_schema", "tables"]
    assert (doc["kind"], doc["schema_version"], doc["enterprise_edition"], doc["enterprise_network_schema"]) == (
        "auto-json", 2, "V57", 9)
    assert doc["mobile_identity_scope"] == "installation-local-v1"
    assert doc["suggested_filename"].startswith("quorvel_json_backup_MANUAL_ID-") and doc["suggested_filename"].endswith(".json")
    assert list(doc["tables"]) == list(sr._BACKUP_MODELS)
    assert "password_hash" not in doc["tables"]["users"][0]
    assert {row["pairing_code"] for row in doc["tables"]["branch_registry"]} == {""}
    assert len(doc["tables"]["system_settings"]) == 4
    json.dumps(doc)
    again = sr.build_json_backup_payload(clinic)
    assert again["backup_id"] != doc["backup_id"] and again["suggested_filename"] != doc["suggested_filename"]


def test_json_export_of_an_empty_database(sr, session):
    doc = sr.build_json_backup_payload(session)
    assert list(doc["tables"]) == list(sr._BACKUP_MODELS)
    assert all(rows == [] for rows in doc["tables"].values())


def test_total_payload_is_read_through_a_read_only_snapshot(sr, clinic, engine):
    clinic.add(sr.Patient(full_name="not committed"))
    clinic.flush()
    with sent_statements(engine, with_connection=True) as sent:
        doc = sr.build_total_backup_payload(clinic)
    statements = [(conn, statement.strip().split()[0:3]) for conn, statement in sent]
    clinic.rollback()
    assert list(doc) == ["generated_at", "kind", "schema_version", "app_version", "mobile_identity_scope",
                         "enterprise_edition", "enterprise_network_schema", "tables"]
    assert doc["kind"] == "quorvel-total-backup" and list(doc["tables"]) == list(sr._BACKUP_MODELS)
    assert doc["tables"]["users"][0]["password_hash"] == "$pbkdf2$abc"
    assert {row["pairing_code"] for row in doc["tables"]["branch_registry"]} == {""}
    assert [row["full_name"] for row in doc["tables"]["patients"]] == ["مريض أول"]
    connections = {conn for conn, _ in statements}
    assert len(connections) == 1  # one connection of its own
    words = [" ".join(w).upper() for _, w in statements]
    if engine.dialect.name == "postgresql":
        assert words[:2] == ["SET TRANSACTION READ", "SELECT 1"]
    else:  # a file not in WAL mode: read from the connection's private copy of it
        assert words[:2] == ["PRAGMA DATABASE_LIST", "PRAGMA JOURNAL_MODE"]
    assert len(words) == 2 + len(sr._BACKUP_MODELS)


def test_section_exports(sr, clinic):
    doc = sr.build_section_backup_payload(clinic, "Labs ")
    assert list(doc) == ["generated_at", *IDENTITY, "kind", "section", "schema_version", "app_version",
                         "restore_order", "dependencies", "tables"]
    assert (doc["kind"], doc["section"], doc["dependencies"]) == ("partial-json", "labs",
                                                                 ["users", "patients", "treatment"])
    assert doc["restore_order"] == sr._SECTION_RESTORE_ORDER and doc["restore_order"] is not sr._SECTION_RESTORE_ORDER
    assert list(doc["tables"]) == ["lab_vendors", "expenses", "lab_payments"]
    assert [row["category"] for row in doc["tables"]["expenses"]] == ["Lab materials"]
    assert "_labs_ID-" in doc["suggested_filename"]
    assert len(sr.build_section_backup_payload(clinic, "expenses")["tables"]["expenses"]) == 3
    payments = sr.build_section_backup_payload(clinic, "payments")
    assert list(payments["tables"]) == ["payments"] and payments["dependencies"] == ["invoices"]
    comms = sr.build_section_backup_payload(clinic, "communications")
    assert [row["key"] for row in comms["tables"]["system_settings"]] == ["whatsapp.last_reminder_run_at"]
    assert "mobile_identity_scope" not in comms and "enterprise_edition" not in comms


def test_users_export_with_and_without_sensitive_fields(sr, clinic, monkeypatch):
    # stripping "description" too shows which tables each export reads whole
    monkeypatch.setattr(sr, "_BACKUP_STRIP_ALWAYS", sr._BACKUP_STRIP_ALWAYS | {"description", "full_name"})
    plain = sr.build_section_backup_payload(clinic, "users")
    sensitive = sr.build_partial_json_backup_payload(clinic, "users")
    for doc in (plain, sensitive):
        assert doc["tables"]["users"][0]["password_hash"] == "$pbkdf2$abc"
        assert doc["tables"]["users"][0]["full_name"] == "Dr A"
    assert "description" not in plain["tables"]["roles"][0]
    assert "description" in sensitive["tables"]["roles"][0]
    other = sr.build_partial_json_backup_payload(clinic, "price-list")
    assert "full_name" not in sr.build_partial_json_backup_payload(clinic, "patients")["tables"]["patients"][0]
    assert list(other["tables"]) == ["price_list"]


@pytest.mark.parametrize("section", ["price_list", "", None, "enterprise-network"])
def test_unknown_section_is_refused_before_anything_is_read(sr, session, monkeypatch, section):
    minted = []
    monkeypatch.setattr(sr, "_new_backup_identity", lambda *a, **k: minted.append(1))
    with pytest.raises(ValueError, match=UNSUPPORTED):
        sr.build_section_backup_payload(session, section)
    with pytest.raises(ValueError, match=UNSUPPORTED):
        sr.build_partial_json_backup_payload(session, section)
    assert minted == []


def test_section_rows(sr, clinic):
    assert [r["key"] for r in sr._section_rows(clinic, "system_settings", section="communications")] == [
        "whatsapp.last_reminder_run_at"]
    assert len(sr._section_rows(clinic, "system_settings")) == 4
    assert "password_hash" in sr._section_rows(clinic, "users", partial=True)[0]
    with pytest.raises(KeyError):
        sr._section_rows(clinic, "nope")
