import dataclasses
import inspect

import pytest

from app.services import liftbase as lb
from upgrade_states import APP_IDS, installed, target

M = lb.UpgradeMode


def test_upgrade_mode_members():
    assert [m.name for m in M] == ["FRESH_INSTALL", "IN_PLACE_UPGRADE", "REPAIR", "CLEAN_REINSTALL", "BLOCKED"]
    assert all(m.value == m.name for m in M)
    assert M("REPAIR") is M.REPAIR


def test_records_are_immutable_values():
    t = target()
    assert [f.name for f in dataclasses.fields(lb.TargetState)] == [
        "edition", "version", "app_id", "install_root", "programdata_root", "required_free_bytes", "postgres_major",
        "target_alembic_revisions", "alembic_forward_path_valid", "runtime_present", "artifact_hash_valid",
        "manifest_signature_valid", "enterprise_version", "supported"]
    assert (t.target_alembic_revisions, target(target_alembic_revisions=()).target_alembic_revisions) == (("r1", "r2", "r3"), ())
    assert t.supported is True and t.enterprise_version is None
    by_position = lb.InstalledState("PRO", "1.2.0", APP_IDS["PRO"], "C:\\Program Files\\Quorvel Pro",
                                    "C:\\ProgramData\\QuorvelClient", 15, "r2")
    assert by_position == installed() and hash(by_position) == hash(installed())
    assert by_position != installed(version="1.2.1")
    with pytest.raises(dataclasses.FrozenInstanceError):
        t.version = "9.9.9"
    with pytest.raises(TypeError):
        lb.InstalledState(edition="PRO")
    d = lb.ModeDecision(M.BLOCKED, "x", None, "PRO", None, "1.0.0")
    assert d.allowed is False and lb.ModeDecision(M.REPAIR, "x", None, "PRO", None, "1.0.0").allowed is True
    with pytest.raises(AttributeError):
        d.allowed = True
    assert [m for m in M if not lb.ModeDecision(m, "", None, None, None, None).allowed] == [M.BLOCKED]
    assert str(inspect.signature(lb.detect_mode)) == "(installed, target, *, clean_reinstall_requested=False)"


def test_report_as_dict():
    checks = (lb.PreflightCheck("a", True, "ra"), lb.PreflightCheck(name="b", passed=False, reason="rb"))
    got = lb.PreflightReport(mode="REPAIR", passed=False, checks=checks).as_dict()
    assert got == {"mode": "REPAIR", "passed": False,
                   "checks": [{"name": "a", "passed": True, "reason": "ra"}, {"name": "b", "passed": False, "reason": "rb"}]}
    assert list(got) == ["mode", "passed", "checks"] and list(got["checks"][0]) == ["name", "passed", "reason"]


E = "ENTERPRISE"
CASES = [
    # installed, target, clean, mode, reason, installed_edition, target_edition, current_version, target_version
    (None, target("OWNER", "1.4.0"), False, M.FRESH_INSTALL, "not_installed", None, "OWNER", None, "1.4.0"),
    (None, target("OWNER", "1.4.0"), True, M.FRESH_INSTALL, "not_installed", None, "OWNER", None, "1.4.0"),
    (None, target(supported=False), False, M.BLOCKED, "unsupported_target", None, "PRO", None, "1.3.0"),
    (None, target(" owner ", app_id=APP_IDS["PRO"]), False, M.BLOCKED, "target_app_id_mismatch", None, " owner ", None,
     "1.3.0"),
    (installed(" pro"), target(" Pro ", version=" 1.3.0", enterprise_version="V1"), False, M.BLOCKED,
     "enterprise_version_mismatch", " pro", " Pro ", "1.2.0", " 1.3.0"),
    (None, target("GENERIC"), False, M.BLOCKED, "unsupported_edition", None, "GENERIC", None, "1.3.0"),
    (installed(), target(version="1.3"), False, M.BLOCKED, "invalid_version", "PRO", "PRO", "1.2.0", "1.3"),
    (None, target(app_id="{" + APP_IDS["PRO"].lower() + "}"), False, M.FRESH_INSTALL, "not_installed", None, "PRO",
     None, "1.3.0"),
    (installed(), target(), False, M.IN_PLACE_UPGRADE, "forward_same_edition", "PRO", "PRO", "1.2.0", "1.3.0"),
    (installed(), target(), True, M.CLEAN_REINSTALL, "explicit_maintenance", "PRO", "PRO", "1.2.0", "1.3.0"),
    (installed(version="1.3.0"), target(), False, M.REPAIR, "same_release", "PRO", "PRO", "1.3.0", "1.3.0"),
    (installed(version="1.10.0"), target(version="1.9.0"), False, M.BLOCKED, "downgrade_blocked", "PRO", "PRO",
     "1.10.0", "1.9.0"),
    (installed(version="1.10.0"), target(version="1.9.0"), True, M.BLOCKED, "downgrade_blocked", "PRO", "PRO",
     "1.10.0", "1.9.0"),
    (installed(" owner "), target("PRO"), False, M.BLOCKED, "cross_edition_blocked", " owner ", "PRO", "1.2.0", "1.3.0"),
    (installed(" owner "), target("PRO"), True, M.BLOCKED, "cross_edition_blocked", " owner ", "PRO", "1.2.0", "1.3.0"),
    (installed(""), target(), False, M.BLOCKED, "unsupported_edition", "", "PRO", "1.2.0", "1.3.0"),
    (installed(version="x"), target(), False, M.BLOCKED, "invalid_version", "PRO", "PRO", "x", "1.3.0"),
    (installed(app_id=APP_IDS["OWNER"]), target(), False, M.BLOCKED, "installed_app_id_mismatch", "PRO", "PRO",
     "1.2.0", "1.3.0"),
    (installed(E, "2.0.0", enterprise_version="V57"), target(E, "2.0.0", enterprise_version="V58"), False,
     M.IN_PLACE_UPGRADE, "forward_same_edition", E, E, "2.0.0", "2.0.0"),
    (installed(E, "2.0.0", enterprise_version="V57"), target(E, "2.0.0", enterprise_version="v057"), False,
     M.REPAIR, "same_release", E, E, "2.0.0", "2.0.0"),
    (installed(E, "2.0.0", enterprise_version="V57"), target(E, "2.0.0", enterprise_version="V56"), False,
     M.BLOCKED, "enterprise_version_mismatch", E, E, "2.0.0", "2.0.0"),
    (installed(E, "2.0.0", enterprise_version="V57"), target(E, "2.0.0"), True,
     M.BLOCKED, "enterprise_version_mismatch", E, E, "2.0.0", "2.0.0"),
    (installed(E, "2.0.0"), target(E, "2.0.0", enterprise_version="V58"), False,
     M.BLOCKED, "enterprise_version_mismatch", E, E, "2.0.0", "2.0.0"),
    (None, target(E, "2.0.0"), False, M.BLOCKED, "enterprise_version_mismatch", None, E, None, "2.0.0"),
    (None, target(E, "2.0.0", enterprise_version="V1"), False, M.FRESH_INSTALL, "not_installed", None, E, None, "2.0.0"),
    (installed(E, "2.0.0", enterprise_version="V57"), target(E, "2.0.0", enterprise_version="Enterprise V58"), False,
     M.BLOCKED, "invalid_enterprise_version", E, E, "2.0.0", "2.0.0"),
    (installed(E, "2.0.0", enterprise_version="V57"), target(E, "1.9.0", enterprise_version="V58"), False,
     M.BLOCKED, "downgrade_blocked", E, E, "2.0.0", "1.9.0"),
    # the enterprise relation comes before the variant comparison
    (installed("PRO"), target(E, "2.0.0", enterprise_version="V58"), False,
     M.BLOCKED, "enterprise_version_mismatch", "PRO", E, "1.2.0", "2.0.0"),
    (installed("OWNER", enterprise_version="V3"), target("OWNER"), False,
     M.BLOCKED, "enterprise_version_mismatch", "OWNER", "OWNER", "1.2.0", "1.3.0"),
    (installed("OWNER", enterprise_version="bogus"), target("OWNER"), False,
     M.BLOCKED, "invalid_enterprise_version", "OWNER", "OWNER", "1.2.0", "1.3.0"),
]


@pytest.mark.parametrize("inst, tgt, clean, mode, reason, ie, te, cv, tv", CASES)
def test_detect_mode(inst, tgt, clean, mode, reason, ie, te, cv, tv):
    got = lb.detect_mode(inst, tgt, clean_reinstall_requested=clean)
    assert got == lb.ModeDecision(mode=mode, reason=reason, installed_edition=ie, target_edition=te,
                                  current_version=cv, target_version=tv)
    assert got.allowed is (mode is not M.BLOCKED)


def test_target_text_forms_of_a_blocked_decision():
    got = lb.detect_mode(installed(), target(edition=None, version=None))
    assert (got.reason, got.target_edition, got.target_version, got.current_version) == (
        "unsupported_edition", "", "", "1.2.0")


def test_other_errors_propagate(monkeypatch):
    class Broken:
        edition = "PRO"

    with pytest.raises(AttributeError):
        lb.detect_mode(None, Broken())
    monkeypatch.setattr(lb, "compare_versions", lambda a, b: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        lb.detect_mode(installed(), target())


@pytest.mark.parametrize("inst, tgt, expected", [
    (None, target(E, enterprise_version="V57"), (True, 1)),
    (None, target("PRO"), (True, 0)),
    (installed(enterprise_version="V57"), target("PRO"), (False, 0)),
    (installed(E, enterprise_version="V57"), target(E, enterprise_version="V56"), (False, -1)),
    (installed("OWNER", enterprise_version="V57"), target(E, enterprise_version="V58"), (True, 1)),
    (installed(enterprise_version="junk"), target("PRO", enterprise_version="V1"), (False, 0)),
])
def test_enterprise_relation(inst, tgt, expected):
    assert lb._enterprise_relation(inst, tgt) == expected


@pytest.mark.parametrize("edition, app_id, ok", [
    ("pro", "{" + APP_IDS["PRO"].lower() + "}", True), ("PRO", APP_IDS["OWNER"], False),
    ("GENERIC", APP_IDS["PRO"], False), ("PRO", None, False), (None, None, False), (object(), 3, False),
])
def test_valid_identity(edition, app_id, ok):
    assert lb._valid_identity(edition, app_id) is ok
