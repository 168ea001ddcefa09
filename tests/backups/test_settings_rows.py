"""Settings sections kept across restores, the typed setting readers, and the
row readers."""

from __future__ import annotations

from datetime import datetime

import pytest


def _keys(rows):
    return sorted(row["key"] for row in rows)


@pytest.mark.parametrize("section, keys", [
    ("enterprise-v16-financial-ledger", ["enterprise.v16.financial_sync.enabled"]),
    (" Enterprise-Network ", ["enterprise.v16.financial_sync.enabled"]),
    ("communications", ["whatsapp.last_reminder_run_at"]),
    ("system-core", ["clinic.timezone", "system.backup.cloud_sync.enabled"]),
    ("inventory", []),
])
def test_settings_rows_of_a_section(sr, clinic, section, keys):
    assert _keys(sr._system_setting_rows_for_section(clinic, section)) == keys
    assert _keys(sr._snapshot_system_settings_for_section(clinic, section)) == keys


def test_remove_section_rows_from_a_payload(sr):
    assert sr._remove_system_settings_for_section({"system_settings": {"a": 1}}, "enterprise-network") == 0
    assert sr._remove_system_settings_for_section({}, "enterprise-network") == 0
    assert sr._remove_system_settings_for_section(None, "enterprise-network") == 0
    tables = {"system_settings": [{"key": "enterprise.v12.x"}, "text row", {"key": "clinic.timezone"},
                                  {"key": "enterprise.v19.y"}]}
    assert sr._remove_system_settings_for_section(tables, "Enterprise-Network ") == 2
    assert tables["system_settings"] == ["text row", {"key": "clinic.timezone"}]


def test_restore_preserved_sections(sr, session):
    old = datetime(2020, 1, 1)
    session.add(sr.SystemSetting(key="enterprise.v16.a", value="restored", updated_at=old))
    session.commit()
    counts = sr._restore_preserved_system_settings(session, {
        "enterprise-v16-financial-ledger": [{"key": "enterprise.v16.a", "value": "local"},
                                            {"key": "enterprise.v16.b", "value": None}, "junk", {"key": " "}],
        "enterprise-v12-foundation": [{"key": "enterprise.v16.c", "value": "moved"}],
        "enterprise-v19-cutover": None,
    })
    assert counts == {"enterprise-v16-financial-ledger": 2}
    session.commit()
    session.expire_all()
    assert session.get(sr.SystemSetting, "enterprise.v16.a").value == "local"
    assert session.get(sr.SystemSetting, "enterprise.v16.a").updated_at > old
    assert session.get(sr.SystemSetting, "enterprise.v16.b").value == ""
    assert session.get(sr.SystemSetting, "enterprise.v16.c") is None
    assert sr._restore_preserved_system_settings(session, None) == {}


def test_mobile_identity_snapshot_and_write_back(sr, session):
    session.add(sr.SystemSetting(key="mobile.transport.key_id", value="k1"))
    session.add(sr.SystemSetting(key="mobile.clinic_id", value="c1"))
    session.add(sr.SystemSetting(key="mobile.push.vapid_private", value="v"))
    session.commit()
    snap = sr._snapshot_local_mobile_identity_settings(session)
    assert [row["key"] for row in snap] == ["mobile.clinic_id", "mobile.transport.key_id"]
    session.get(sr.SystemSetting, "mobile.clinic_id").value = "foreign"
    session.delete(session.get(sr.SystemSetting, "mobile.transport.key_id"))
    session.commit()
    merged = sr._restore_local_mobile_identity_settings(
        session, snap + [{"key": "mobile.push.vapid_private", "value": "x"}, "junk"])
    assert merged == 2
    session.commit()
    session.expire_all()
    assert session.get(sr.SystemSetting, "mobile.clinic_id").value == "c1"
    assert session.get(sr.SystemSetting, "mobile.transport.key_id").value == "k1"
    assert session.get(sr.SystemSetting, "mobile.push.vapid_private").value == "v"
    assert sr._restore_local_mobile_identity_settings(session, None) == 0


def test_preservable_and_accepted_sections(sr):
    assert sr._can_preserve_target_setting_section(" Enterprise-V19-Cutover ")
    assert not any(sr._can_preserve_target_setting_section(s) for s in ("system-core", "communications", "x", None))
    assert sr._target_supports_total_section(" Price-List ")
    assert not sr._target_supports_total_section("enterprise-v12-foundation")


@pytest.mark.parametrize("raw, default, expected", [
    ("1", False, True), ("true", False, True), (" TRUE ", False, True), ("Yes", False, True), ("on", False, True),
    ("0", True, False), ("false", True, False), ("no", True, False), ("off", True, False), ("y", True, False),
    ("2", True, False), ("", True, True), (None, True, True), (None, False, False),
])
def test_setting_bool(sr, raw, default, expected):
    assert sr._setting_bool(raw, default) is expected


@pytest.mark.parametrize("raw, expected", [
    (" 42 ", 42), ("-3", -3), ("+7", 7), ("0", 0), ("4.5", 9), ("abc", 9), ("", 9), (None, 9),
])
def test_setting_int(sr, raw, expected):
    assert sr._setting_int(raw, 9) == expected


def test_row_readers(sr, clinic):
    user_stripped = sr._rows(clinic, sr.User)[0]
    user_full = sr._full_rows(clinic, sr.User)[0]
    assert "password_hash" not in user_stripped and user_full["password_hash"] == "$pbkdf2$abc"
    assert isinstance(user_full["created_at"], str) and datetime.fromisoformat(user_full["created_at"])
    assert list(user_full) == list(sr.User.__fields__)
    only_some = sr._rows(clinic, sr.User, {"email"})
    assert "email" not in only_some[0] and "password_hash" not in only_some[0]
    assert "email" not in sr._full_rows(clinic, sr.User, {"email"})[0]
    assert "password_hash" in sr._full_rows(clinic, sr.User, {"email"})[0]
    assert sr._rows(clinic, sr.Invoice) == [] and sr._full_rows(clinic, sr.Invoice) == []
    assert sr._serialize_record(clinic.get(sr.User, user_full["id"]), {"nope"}) == user_full


@pytest.mark.parametrize("call", [
    lambda sr, s: sr._serialize_record(s.get(sr.User, 1), [["unhashable"]]),
    lambda sr, s: sr._rows(s, sr.User, [["unhashable"]]),
    lambda sr, s: sr._full_rows(s, sr.User, [["unhashable"]]),
])
def test_an_unhashable_field_name_raises_its_own_error(sr, clinic, call):
    with pytest.raises(TypeError, match="unhashable"):
        call(sr, clinic)


class Exp:
    def __init__(self, **kw):
        self.__dict__.update(kw)


@pytest.mark.parametrize("fields, expected", [
    ({"category": "Lab materials"}, True), ({"category": "Label printing"}, True),
    ({"category": "مواد معمل"}, True), ({"category": "Rent", "lab_status": " NOT_SENT "}, False),
    ({"category": "Rent", "lab_status": "sent"}, True), ({"lab_id": 0}, False), ({"lab_id": 3}, True),
    ({"lab_sent_at": datetime(2024, 1, 1)}, True), ({"lab_received_at": datetime(2024, 1, 1)}, True), ({}, False),
])
def test_lab_related_expense(sr, fields, expected):
    assert sr._is_lab_related_expense(Exp(**fields)) is expected


def test_lab_expense_rows(sr, clinic):
    full = sr._lab_specific_expense_rows(clinic)
    assert [row["category"] for row in full] == ["Lab materials"]
    assert sr._lab_specific_expense_rows(clinic, partial=True)[0].keys() == full[0].keys()


@pytest.mark.parametrize("raw, expected", [
    ('{"op": {"list": [{"Access_Token ": "x"}]}}', "{}"), ('{"branch_token": "x", "b": 1, "a": "ب"}',
                                                            '{"a": "ب", "b": 1, "branch_token": "x"}'),
    ("[1, 2]", "{}"), ("null", "{}"), ("", "{}"), (None, "{}"), ("not json", "{}"), ('{"b":2,"a":1}', '{"a": 1, "b": 2}'),
])
def test_pending_command_sanitising(sr, raw, expected):
    assert sr._sanitize_enterprise_pending_command(raw) == expected


def test_network_rows(sr, clinic):
    rows = sr._enterprise_network_rows(clinic, "branch_registry")
    assert sorted(row["pairing_code"] for row in rows) == ["", ""]
    assert sorted(row["pending_command"] for row in rows) == ['{"a": "ب", "b": 1}', "{}"]
    assert all(row["auth_token_hash"] in ("h", "") for row in rows)
    for partial in (True, False):
        assert sr._full_backup_rows_for_key(clinic, "branch_registry", partial=partial) == rows
    assert "password_hash" not in sr._full_backup_rows_for_key(clinic, "users", partial=True)[0]
    assert "password_hash" in sr._full_backup_rows_for_key(clinic, "users")[0]
    with pytest.raises(KeyError):
        sr._full_backup_rows_for_key(clinic, "nope")


def test_secret_search_of_a_cyclic_value_raises_recursion_error(sr):
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(RecursionError):
        sr._enterprise_payload_contains_secret(cyclic)
    assert sr._enterprise_payload_contains_secret([[{"x": [{" TOKEN ": 1}]}]]) is True
