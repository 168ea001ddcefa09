import copy
import inspect

import pytest

from app.services import handsetrebind as hr

SCOPE = "installation-local-v1"
TOKEN, CLINIC, PUB = "mobile.connector.token", "mobile.clinic_id", "mobile.transport.public_key"


def rows(**values):
    names = {"token": TOKEN, "clinic": CLINIC, "pub": PUB}
    return [{"key": names[k], "value": v} for k, v in values.items()]


def test_constants_and_signatures():
    assert hr.MOBILE_IDENTITY_SCOPE == SCOPE
    assert hr.MOBILE_INSTALLATION_IDENTITY_SETTING_KEYS == frozenset({
        "mobile.clinic_id", "mobile.transport.private_key", "mobile.transport.public_key",
        "mobile.transport.key_id", "mobile.connector.token"})
    assert str(inspect.signature(hr.mobile_restore_decision)) == "(local_setting_rows, incoming_tables, backup_scope='')"
    assert str(inspect.signature(hr.foreign_mobile_identity_restore)) == "(local_setting_rows, incoming_tables)"


def test_settings_map():
    got = hr._settings_map([
        {"key": "  mobile.clinic_id ", "value": "  c1 "},
        {"key": "MOBILE.CLINIC_ID", "value": "upper"},
        {"key": TOKEN, "value": 0},
        {"key": TOKEN, "value": "t2"},
        {"key": "mobile.transport.key_id", "value": None},
        {"key": "clinic.timezone", "value": "x"},
        ["not", "a", "map"],
        {"value": "no key"},
    ])
    assert got == {CLINIC: "c1", TOKEN: "t2", "mobile.transport.key_id": ""}
    assert hr._settings_map(None) == {} and hr._settings_map([]) == {}


LOCAL = rows(token="tok-A", clinic="clinic-1")


@pytest.mark.parametrize("local, incoming, scope, expected", [
    (LOCAL, "not a map", SCOPE, ("no-mobile-identity", False, True)),
    (LOCAL, {}, SCOPE, ("no-mobile-identity", False, True)),
    (LOCAL, {"system_settings": [{"key": "clinic.name", "value": "x"}]}, "", ("no-mobile-identity", False, True)),
    ([], {"system_settings": rows(pub="")}, SCOPE, ("foreign-installation", True, False)),
    (LOCAL, {"system_settings": rows(token="tok-A", clinic="other")}, SCOPE, ("same-installation", False, True)),
    (LOCAL, {"system_settings": rows(token="tok-B", clinic="clinic-1")}, SCOPE, ("foreign-installation", True, True)),
    (LOCAL, {"system_settings": rows(clinic="clinic-1")}, SCOPE, ("same-installation", False, True)),
    (LOCAL, {"system_settings": rows(clinic="clinic-1")}, None, ("legacy-ambiguous-reset", True, False)),
    (LOCAL, {"system_settings": rows(token="tok-A")}, "  installation-local-v1 \n", ("same-installation", False, True)),
    (LOCAL, {"system_settings": rows(token="tok-A")}, "Installation-Local-V1", ("legacy-ambiguous-reset", True, False)),
    (LOCAL, {"system_settings": rows(token="tok-C")}, "", ("legacy-foreign-installation", True, True)),
    ([], {"system_settings": rows(token="tok-C")}, SCOPE, ("foreign-installation", True, False)),
    (rows(clinic="clinic-1"), {"system_settings": rows(token="", clinic="clinic-1")}, SCOPE, ("same-installation", False, True)),
    (rows(token=""), {"system_settings": rows(token="", clinic="")}, SCOPE, ("foreign-installation", True, False)),
    (rows(clinic="clinic-1"), {"system_settings": [{"key": " mobile.clinic_id ", "value": "clinic-1"}]}, SCOPE,
     ("same-installation", False, True)),
    (rows(clinic="clinic-1"), {"system_settings": [{"key": "Mobile.Clinic_Id", "value": "clinic-1"}]}, SCOPE,
     ("no-mobile-identity", False, True)),
])
def test_decision(local, incoming, scope, expected):
    frozen = copy.deepcopy((local, incoming))
    got = hr.mobile_restore_decision(local, incoming, scope)
    assert list(got) == ["mode", "isolate", "preserve_local"]
    assert tuple(got.values()) == expected
    assert (local, incoming) == frozen
    assert hr.foreign_mobile_identity_restore(local, incoming) is hr.mobile_restore_decision(local, incoming, SCOPE)["isolate"]


def test_foreign_flag():
    assert hr.foreign_mobile_identity_restore(LOCAL, {"system_settings": []}) is False
    assert hr.foreign_mobile_identity_restore(LOCAL, {"system_settings": rows(token="tok-A")}) is False
    assert hr.foreign_mobile_identity_restore(LOCAL, {"system_settings": rows(clinic="x")}) is True


def test_isolation():
    other = {"key": "clinic.name", "value": "عيادة"}
    tables = {
        "system_settings": [rows(token="t")[0], other, "odd item", {"key": " mobile.connector.token ", "value": "t2"},
                            {"key": "MOBILE.CLINIC_ID", "value": "kept"}],
        "mobile_devices": [{"id": 1}, {"id": 2}],
        "patients": [{"id": 5}],
    }
    counts = hr.isolate_foreign_mobile_restore_tables(tables)
    assert list(counts.items()) == [("identity_settings_removed", 2), ("mobile_devices_removed", 2)]
    assert tables == {"system_settings": [other, "odd item", {"key": "MOBILE.CLINIC_ID", "value": "kept"}],
                      "mobile_devices": [], "patients": [{"id": 5}]}


@pytest.mark.parametrize("tables, expected_counts, expected_tables", [
    ({}, (0, 0), {"system_settings": [], "mobile_devices": []}),
    ({"mobile_devices": {"id": 1}}, (0, 0), {"system_settings": [], "mobile_devices": []}),
    ({"system_settings": None, "mobile_devices": None}, (0, 0), {"system_settings": [], "mobile_devices": []}),
    ([1, 2], (0, 0), [1, 2]),
])
def test_isolation_edges(tables, expected_counts, expected_tables):
    counts = hr.isolate_foreign_mobile_restore_tables(tables)
    assert (counts["identity_settings_removed"], counts["mobile_devices_removed"]) == expected_counts
    assert tables == expected_tables


def test_true_but_not_iterable_rows_are_a_type_error():
    with pytest.raises(TypeError):
        hr.mobile_restore_decision(5, {})
    with pytest.raises(TypeError):
        hr.isolate_foreign_mobile_restore_tables({"system_settings": 7})
