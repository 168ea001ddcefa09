"""The backup catalogue's module values, the dependency refusals and the JSON
restore's table order, compared with the values recorded before the catalogue
became one table of rows (catalogue_values.json): the move changed none.

A table added since is one row more: every recorded value must still be there,
in its recorded order, with nothing recorded changed or dropped (`keeps`)."""

from __future__ import annotations

import json
from collections.abc import Mapping
from pathlib import Path

import pytest

RECORDED = Path(__file__).with_name("catalogue_values.json")

# Module values set from the catalogue (not _BACKUP_EXCLUDE: the tables' excluded
# fields, filled while the process runs).
ATTRIBUTES = [
    "_BACKUP_MODELS", "_BACKUP_STRIP_ALWAYS", "_DELETE_ORDER_TOTAL", "_INSERT_ORDER_TOTAL",
    "_FACTORY_RESET_PROTECTED_MODELS", "_DB_TABLE_TO_BACKUP_KEY", "_TOTAL_BACKUP_SECTIONS",
    "_TOTAL_BACKUP_TABLE_KEYS", "_PARTIAL_BACKUP_TABLES", "_PARTIAL_BACKUP_TABLE_KEYS", "_SECTION_RESTORE_ORDER",
    "_SECTION_DEPENDENCIES", "_SECTION_LABELS_AR", "_SECTION_RESTORE_ORDER_MODELS",
    "_TOTAL_SECTION_INTRODUCED_VERSIONS", "_SECTION_SETTING_PREFIXES", "_VALID_TOTAL_ARCHIVE_KINDS",
    "_MIGRATION_BACKUP_FORMAT", "_BACKUP_TABLE_ALIASES", "_PARTIAL_SECTION_ALIASES", "_FIELD_ALIASES",
    "_BACKUP_UNIQUE_KEYS", "_PARTIAL_UNIQUE_LOOKUPS", "_ENTERPRISE_NETWORK_MODELS",
    "_ENTERPRISE_NETWORK_TABLE_KEYS", "_V12_FOUNDATION_TABLE_KEYS", "_V13_SHADOW_TABLE_KEYS",
    "_V14_TARGET_STATE_TABLE_KEYS", "_V15_TARGET_STATE_TABLE_KEYS", "_V16_TARGET_STATE_TABLE_KEYS",
    "_V17_TARGET_STATE_TABLE_KEYS", "_V19_TARGET_STATE_TABLE_KEYS", "_ENTERPRISE_PENDING_SECRET_KEYS",
]
# Mappings the code only looks up by key: their order is no part of their value.
LOOKUPS = {"_BACKUP_TABLE_ALIASES", "_PARTIAL_SECTION_ALIASES", "_FIELD_ALIASES", "_BACKUP_UNIQUE_KEYS",
           "_PARTIAL_UNIQUE_LOOKUPS", "_DB_TABLE_TO_BACKUP_KEY", "_SECTION_DEPENDENCIES", "_SECTION_LABELS_AR",
           "_TOTAL_SECTION_INTRODUCED_VERSIONS", "_SECTION_SETTING_PREFIXES"}


def plain(value, ordered=True):
    """A JSON form of a module value: classes by name, containers tagged by type."""
    if isinstance(value, type):
        return {"class": value.__name__}
    if isinstance(value, Mapping):
        items = [[plain(k), plain(v, ordered)] for k, v in value.items()]
        return {type(value).__name__: items if ordered else sorted(items, key=json.dumps)}
    if isinstance(value, (set, frozenset)):
        return {type(value).__name__: sorted((plain(v) for v in value), key=json.dumps)}
    if isinstance(value, (list, tuple)):
        return {type(value).__name__: [plain(v) for v in value]}
    return value


class EveryReferenceBroken(Mapping):
    """A backup row with id 1 that names the absent id 999 in every other field."""

    def __getitem__(self, key):
        return 1 if key == "id" else 999

    def __iter__(self):
        return iter(["id"])

    def __len__(self):
        return 1


def keeps(recorded, current) -> bool:
    """Whether `current` holds everything `recorded` does: a recorded sequence
    or mapping as a subsequence of the current one (items in their recorded
    order, each kept in turn), a set as a subset, anything else equal."""
    if isinstance(recorded, list):  # a mapping's [key, value]
        return (isinstance(current, list) and len(current) == len(recorded)
                and all(keeps(r, c) for r, c in zip(recorded, current)))
    if not isinstance(recorded, dict) or len(recorded) != 1 or "class" in recorded:
        return recorded == current
    (kind, items), = recorded.items()
    if not isinstance(current, dict) or list(current) != [kind]:
        return False
    now = current[kind]
    if kind in ("set", "frozenset"):
        return all(item in now for item in items)
    at = 0
    for item in items:
        while at < len(now) and not keeps(item, now[at]):
            at += 1
        if at == len(now):
            return False
        at += 1
    return True


def refusal(call):
    with pytest.raises(ValueError) as caught:
        call()
    return str(caught.value)


def module_values(sr):
    values = {name: plain(getattr(sr, name), name not in LOOKUPS) for name in ATTRIBUTES}
    values["factory_reset_operational_models()"] = plain(sr.factory_reset_operational_models())
    return values


def refusals(sr, session, keys):
    """The refusals for a document whose every table of `keys` breaks every
    reference (a table added since is absent, so its checks stay silent)."""
    tables = {key: [EveryReferenceBroken()] for key in keys}
    out = {"total": refusal(lambda: sr._assert_total_backup_dependencies(tables))}
    for section in sr._PARTIAL_BACKUP_TABLES:
        try:
            sr._assert_partial_dependencies(session, section, tables)
            out[section] = None
        except ValueError as e:
            out[section] = str(e)
    return out


def json_restore_order(session, monkeypatch):
    """The JSON restore's result keys for a document carrying every catalogue
    table empty: the core tables in their order, then the carried ones."""
    import app.gatekit as gk
    import app.services.chartroll as chartroll
    import app.services.strongroom as sr

    monkeypatch.setattr(chartroll, "reconcile_patient_master_foundation", lambda session: {})
    result = gk._restore_json_backup(session, {"tables": {key: [] for key in sr._BACKUP_MODELS}})
    return list(result["restored"])


@pytest.fixture
def recorded():
    return json.loads(RECORDED.read_text(encoding="utf-8"))


def test_module_values_are_the_recorded_ones(sr, recorded):
    values = module_values(sr)
    changed = [name for name in values if not keeps(recorded["module"][name], values[name])]
    assert changed == []


def test_dependency_refusals_are_the_recorded_ones(sr, session, recorded):
    keys = [key for key, _model in recorded["module"]["_BACKUP_MODELS"]["dict"]]
    assert refusals(sr, session, keys) == recorded["refusals"]


def test_json_restore_writes_the_recorded_tables_in_order(session, monkeypatch, recorded):
    assert keeps({"list": recorded["json_restore"]}, {"list": json_restore_order(session, monkeypatch)})
