"""The catalogue tables, the section tables and the small readers over them."""

from __future__ import annotations

import pytest


def test_catalogue_counts_and_orders(sr):
    # the recorded keys, counts and places are test_catalogue_values' part; here each
    # order holds every carried model once
    keys = list(sr._BACKUP_MODELS)
    assert (keys[0], keys[-1]) == ("system_settings", "inventory_settings")
    models = list(sr._BACKUP_MODELS.values())
    assert len(set(models)) == len(models)
    assert sorted(sr._INSERT_ORDER_TOTAL, key=id) == sorted(models, key=id)
    assert sorted(sr._DELETE_ORDER_TOTAL, key=id) == sorted(models + [sr.MobilePairingToken], key=id)
    assert sr._INSERT_ORDER_TOTAL[:3] == [sr.SystemSetting, sr.Role, sr.User]
    assert sr._DELETE_ORDER_TOTAL[-3:] == [sr.User, sr.Role, sr.SystemSetting]
    assert sr._BACKUP_EXCLUDE[sr.Patient] == set()
    assert sr._DB_TABLE_TO_BACKUP_KEY[sr.PriceItem.__table__.name] == "price_list"
    assert sr._DB_TABLE_TO_BACKUP_KEY[sr.AuditLog.__table__.name] == "audit_log"


def test_delete_order_empties_children_before_the_rows_they_point_to(sr):
    """Every foreign key of the host tables points to a table emptied later
    and filled earlier, so both orders work with the keys enforced."""
    delete_pos = {m.__table__.name: i for i, m in enumerate(sr._DELETE_ORDER_TOTAL)}
    insert_pos = {m.__table__.name: i for i, m in enumerate(sr._INSERT_ORDER_TOTAL)}
    checked = 0
    for model in sr._DELETE_ORDER_TOTAL:
        for fk in model.__table__.foreign_keys:
            parent = fk.column.table.name
            if parent == model.__table__.name:
                continue
            assert delete_pos[model.__table__.name] < delete_pos[parent], (model, parent)
            if model.__table__.name in insert_pos:
                assert insert_pos[model.__table__.name] > insert_pos[parent], (model, parent)
            checked += 1
    assert checked >= 12  # the test is not vacuous


def test_factory_reset_models(sr):
    first, second = sr.factory_reset_operational_models(), sr.factory_reset_operational_models()
    assert first == second and first is not second
    protected = sr._FACTORY_RESET_PROTECTED_MODELS
    assert first == [model for model in sr._DELETE_ORDER_TOTAL if model not in protected]
    assert first[:2] == [sr.PurchaseOrderReceiptLine, sr.InventoryLearningEvent]
    assert first[-2:] == [sr.Patient, sr.PriceItem]
    assert sr.MobilePairingToken in first and sr.MobileDevice in first
    assert not {sr.User, sr.Role, sr.RolePermission, sr.UserRole, sr.SystemSetting} & set(first)


def test_section_tables(sr):
    total = list(sr._TOTAL_BACKUP_SECTIONS)
    assert (total[0], total[-1]) == ("system-core", "inventory")
    partial = list(sr._PARTIAL_BACKUP_TABLES)
    assert (partial[0], partial[-1]) == ("users", "prescriptions")
    assert sr._SECTION_RESTORE_ORDER == partial
    assert sr._TOTAL_BACKUP_TABLE_KEYS == {key for tables in sr._TOTAL_BACKUP_SECTIONS.values() for key in tables}
    assert not {"sync_peer_epochs", "sync_cutover_states", "sync_reconciliation_runs"} & sr._TOTAL_BACKUP_TABLE_KEYS
    assert sr._PARTIAL_BACKUP_TABLE_KEYS == {key for tables in sr._PARTIAL_BACKUP_TABLES.values() for key in tables}
    assert sr._PARTIAL_BACKUP_TABLE_KEYS <= sr._TOTAL_BACKUP_TABLE_KEYS
    # every section model list names the section's tables
    for section, models in sr._SECTION_RESTORE_ORDER_MODELS.items():
        keys = {key for key, model in sr._BACKUP_MODELS.items() if model in models}
        assert keys == set(sr._PARTIAL_BACKUP_TABLES[section]), section
    assert sr._SECTION_DEPENDENCIES["prescriptions"] == ["users", "patients", "medications", "treatment"]
    assert sr._ENTERPRISE_NETWORK_TABLE_KEYS == {
        key for key, model in sr._BACKUP_MODELS.items() if model in sr._ENTERPRISE_NETWORK_MODELS}
    assert {"branch_registry", "sync_reconciliation_runs"} <= sr._ENTERPRISE_NETWORK_TABLE_KEYS
    assert not {"system_settings", "patient_file_number_blocks"} & sr._ENTERPRISE_NETWORK_TABLE_KEYS
    groups = [sr._V12_FOUNDATION_TABLE_KEYS, sr._V13_SHADOW_TABLE_KEYS, sr._V15_TARGET_STATE_TABLE_KEYS,
              sr._V16_TARGET_STATE_TABLE_KEYS, sr._V17_TARGET_STATE_TABLE_KEYS, sr._V19_TARGET_STATE_TABLE_KEYS]
    assert all(group <= sr._ENTERPRISE_NETWORK_TABLE_KEYS for group in groups)
    assert not set(sr._BACKUP_TABLE_ALIASES) & set(sr._BACKUP_MODELS)
    assert len(sr._PARTIAL_SECTION_ALIASES) == 18


@pytest.mark.parametrize("name, key", [
    ("Settings", "system_settings"), ("system", "system_settings"), ("PriceItem", "price_list"),
    ("price-items", "price_list"), ("Lab Payable Payments", "lab_payments"), ("labs", "lab_vendors"),
    ("  __Patients__ ", "patients"), ("unknown thing", "unknown_thing"), (None, ""),
])
def test_table_key_normalisation(sr, name, key):
    assert sr._normalize_backup_table_key(name) == key


@pytest.mark.parametrize("name, key", [
    ("Patient Files", "patients"), ("rx", "prescriptions"), ("Doctor_Payroll", "payroll"),
    ("price_list", "price-list"), (" -Labs_ ", "labs"),
])
def test_partial_section_key_normalisation(sr, name, key):
    assert sr._normalize_partial_section_key(name) == key


@pytest.mark.parametrize("value, expected", [
    (None, None), ("", None), ("beta", None), ("20.42", None), (" 20.42.6 ", (20, 42, 6)),
    ("20-30_7", (20, 30, 7)), ("v20.30.7-beta", (20, 30, 7)), ("1.2.3.4", (1, 2, 3)),
    ("٢٠.٣٠.٦", (20, 30, 6)), ("build 7 of 20.30", (7, 20, 30)), ("007.0.1x", (7, 0, 1)),
])
def test_app_version_tuple(sr, value, expected):
    assert sr._app_version_tuple(value) == expected


@pytest.mark.parametrize("manifest, extra", [
    (None, set()), ({}, set()), ({"app_version": "beta"}, set()), ({"app_version": "20.30.6"}, {"payroll"}),
    ({"app_version": "20.30.7"}, set()), ({"app_version": "20.42.6"}, set()),
])
def test_optional_sections_by_archive_age(sr, manifest, extra):
    assert sr._optional_total_sections_for_manifest(manifest) == {"mobile-access", "enterprise-network",
                                                                  "inventory"} | extra


@pytest.mark.parametrize("section, key, expected", [
    ("Communications", " whatsapp.enabled ", True), ("communications", "notifications.enable_due_list", True),
    ("enterprise-network", "enterprise.v16.page_size", True), ("communications", "WhatsApp.enabled", False),
    ("no-such-section", "whatsapp.enabled", False), ("communications", "   ", False),
    ("enterprise-v16-financial-ledger", "enterprise.v15.x", False),
])
def test_setting_key_in_section(sr, section, key, expected):
    assert sr._setting_key_in_section(section, key) is expected


@pytest.mark.parametrize("value, expected", [
    ({"migration_format": "  QUORVEL-MIGRATION-BACKUP-V1 "}, True), (["quorvel-migration-backup-v1"], False),
    (None, False), ({"kind": "x"}, False),
])
def test_migration_manifest(sr, value, expected):
    assert sr._manifest_declares_migration_backup_v1(value) is expected


def test_frame_constants_read_at_load(tmp_path):
    """Environment values and folders are fixed when the module loads."""
    from .conftest import run_child

    code = ("import app.services.strongroom as s; print(s._CLOUD_DISCOVERY_TIMEOUT_SECONDS, "
            "s._CLOUD_DISCOVERY_CACHE_SECONDS); print(s._IMAGING_STORAGE_ROOT); "
            "print(len(s._RUNTIME_STORAGE_EXCLUDE_ROOTS), s._ENTERPRISE_SYNC_EPOCH_STATE in s._RUNTIME_STORAGE_EXCLUDE_ROOTS)")
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "link").symlink_to(real)
    cases = [({}, "3.0 120"), ({"QUORVEL_CLOUD_DISCOVERY_TIMEOUT_SECONDS": "0.1",
                                "QUORVEL_CLOUD_DISCOVERY_CACHE_SECONDS": "5"}, "0.5 30"),
             ({"QUORVEL_CLOUD_DISCOVERY_TIMEOUT_SECONDS": "7.5",
               "QUORVEL_CLOUD_DISCOVERY_CACHE_SECONDS": "600"}, "7.5 600"),
             ({"QUORVEL_CLOUD_DISCOVERY_TIMEOUT_SECONDS": "soon",
               "QUORVEL_CLOUD_DISCOVERY_CACHE_SECONDS": "2.5"}, "3.0 120")]
    for env, expected in cases:
        env = {"QUORVEL_CLOUD_DISCOVERY_TIMEOUT_SECONDS": "", "QUORVEL_CLOUD_DISCOVERY_CACHE_SECONDS": "", **env}
        out = run_child(code, STORAGE_ROOT_PATH=str(tmp_path / "link" / ".." / "link"), **env).split("\n")
        assert out[0] == expected
        assert out[1] == str(real / "imaging")
        assert out[2] == "8 True"
