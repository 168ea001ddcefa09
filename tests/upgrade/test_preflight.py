import inspect
import json

import pytest

from app.services import liftbase as lb
from upgrade_states import installed, target

M = lb.UpgradeMode
E = "ENTERPRISE"
NAMES = ["edition_match", "version_relation", "app_id_stable", "safe_roots", "disk_space", "postgres_compatible",
         "alembic_forward_path", "runtime_present", "transaction_clear", "artifact_integrity"]


def decision(mode):
    return lb.ModeDecision(mode, "r", None, None, None, None)


def run(inst, tgt, mode, journal, free=10**9):
    return lb.run_preflight(inst, tgt, decision=decision(mode), available_free_bytes=free, journal_path=journal)


def failed(report):
    return [c.name for c in report.checks if not c.passed]


def test_signature_and_report_shape(journal):
    assert str(inspect.signature(lb.run_preflight)) == (
        "(installed, target, *, decision, available_free_bytes, journal_path)")
    report = run(installed(), target(), M.IN_PLACE_UPGRADE, journal)
    assert report.passed is True and report.mode == "IN_PLACE_UPGRADE" and failed(report) == []
    got = report.as_dict()
    assert list(got) == ["mode", "passed", "checks"] and [c["name"] for c in got["checks"]] == NAMES
    assert got["checks"][4] == {"name": "disk_space", "passed": True,
                                "reason": "free space must cover target requirement including future snapshot margin"}
    assert hash(report) == hash(run(installed(), target(), M.IN_PLACE_UPGRADE, journal))


def test_blocked_decision_raises_before_anything_is_read():
    blocked = lb.ModeDecision(M.BLOCKED, "downgrade_blocked", None, None, None, None)
    with pytest.raises(lb.UpgradeFoundationError) as info:
        lb.run_preflight(None, None, decision=blocked, available_free_bytes=None, journal_path=None)
    assert str(info.value) == "mode_blocked:downgrade_blocked"


def test_fresh_install_uses_the_target_alone(journal):
    tgt = target("OWNER", postgres_major=None, install_root="c:/program files (x86)/quorvel owner/")
    assert failed(run(None, tgt, M.FRESH_INSTALL, journal)) == []
    assert failed(run(None, target(postgres_major=0), M.FRESH_INSTALL, journal)) == ["postgres_compatible"]
    assert failed(run(None, target(), M.REPAIR, journal)) == ["edition_match", "version_relation"]


@pytest.mark.parametrize("inst, tgt, mode, fails", [
    (installed(version="1.3.0"), target(), M.IN_PLACE_UPGRADE, ["version_relation"]),
    (installed(E, "2.0.0", enterprise_version="V57"), target(E, "2.0.0", enterprise_version="V58"), M.IN_PLACE_UPGRADE, []),
    (installed(E, "2.0.0", enterprise_version="V57"), target(E, "2.0.0", enterprise_version="V56"), M.IN_PLACE_UPGRADE,
     ["version_relation"]),
    (installed(), target(), M.REPAIR, ["version_relation"]),
    (installed(version="1.3.0"), target(), M.REPAIR, []),
    (installed(version="1.3.0"), target(), M.CLEAN_REINSTALL, []),
    (installed(version="1.4.0"), target(), M.CLEAN_REINSTALL, ["version_relation"]),
    (installed(), target(version="1.3"), M.IN_PLACE_UPGRADE, ["version_relation"]),
    (installed(enterprise_version="junk"), target(), M.IN_PLACE_UPGRADE, ["version_relation"]),
    (installed(), target(), M.FRESH_INSTALL, []),
    (installed("OWNER"), target(), M.IN_PLACE_UPGRADE, ["edition_match", "app_id_stable", "safe_roots"]),
    (installed(app_id="{" + lb.WINDOWS_INSTALL_IDENTITY["PRO"]["app_id"].lower() + "}"), target(app_id="nope"),
     M.IN_PLACE_UPGRADE, ["app_id_stable"]),
    (installed(postgres_major=15), target(postgres_major=16), M.IN_PLACE_UPGRADE, ["postgres_compatible"]),
    (installed(postgres_major=None), target(postgres_major=None), M.IN_PLACE_UPGRADE, ["postgres_compatible"]),
    (installed(alembic_revision="  r2 "), target(target_alembic_revisions=[" r2  ", ""]), M.IN_PLACE_UPGRADE, []),
    (installed(alembic_revision=" "), target(target_alembic_revisions=("", " ")), M.IN_PLACE_UPGRADE,
     ["alembic_forward_path"]),
    (installed(alembic_revision="r9"), target(), M.IN_PLACE_UPGRADE, ["alembic_forward_path"]),
    (installed(), target(alembic_forward_path_valid=False), M.IN_PLACE_UPGRADE, ["alembic_forward_path"]),
    (installed(), target(runtime_present=False, manifest_signature_valid=False), M.IN_PLACE_UPGRADE,
     ["runtime_present", "artifact_integrity"]),
    (installed(), target(artifact_hash_valid=False), M.IN_PLACE_UPGRADE, ["artifact_integrity"]),
    (installed(), target(required_free_bytes=0), M.IN_PLACE_UPGRADE, ["disk_space"]),
    (installed(), target(required_free_bytes=None), M.IN_PLACE_UPGRADE, ["disk_space"]),
    (installed(), target(required_free_bytes=10**9 + 1), M.IN_PLACE_UPGRADE, ["disk_space"]),
    (installed(), target(required_free_bytes=10**9), M.IN_PLACE_UPGRADE, []),
    (installed(install_root="C:\\Apps\\Quorvel Pro"), target(install_root="junk"), M.IN_PLACE_UPGRADE, ["safe_roots"]),
])
def test_checks(journal, inst, tgt, mode, fails):
    report = run(inst, tgt, mode, journal)
    assert failed(report) == fails and report.passed is (not fails)
    assert [c.name for c in report.checks] == NAMES


def test_unsupported_editions_raise(journal):
    for inst, tgt in ((installed(), target("GENERIC")), (installed("GENERIC"), target())):
        with pytest.raises(lb.UpgradeFoundationError, match="^unsupported_edition$"):
            run(inst, tgt, M.IN_PLACE_UPGRADE, journal)
    with pytest.raises(ValueError):
        run(installed(), target(), M.IN_PLACE_UPGRADE, journal, free="lots")


def test_transaction_clear_reads_the_journal(journal):
    journal.parent.mkdir(parents=True)
    journal.write_text("{damaged")
    assert failed(run(installed(), target(), M.IN_PLACE_UPGRADE, journal)) == ["transaction_clear"]
    journal.write_text(json.dumps({"schema_version": 1, "transaction_id": "t", "status": "ROLLED_BACK"}))
    assert failed(run(installed(), target(), M.IN_PLACE_UPGRADE, str(journal))) == []
    journal.write_text(json.dumps({"schema_version": 1, "transaction_id": "t", "status": "REQUIRED_RECOVERY"}))
    assert failed(run(installed(), target(), M.IN_PLACE_UPGRADE, journal)) == ["transaction_clear"]


@pytest.mark.parametrize("value, parts", [
    (" c:/program files (x86)//./quorvel owner/ ", ("c:\\", "program files (x86)", "quorvel owner")),
    ("C:\\Program Files\\..\\Quorvel Owner", None), ("\\\\server\\share\\Quorvel Owner", None),
    ("C:Program Files\\Quorvel Owner", None), ("Program Files\\Quorvel Owner", None), (None, None), ("", None),
    ("1:\\x", None), ("é:\\x", None),
])
def test_normalize_windows_path(value, parts):
    got = lb._normalize_windows_path(value)
    assert (got if got is None else got.parts) == parts


@pytest.mark.parametrize("guard, value, ok", [
    (lb._safe_install_root, "C:\\Program Files\\Quorvel Owner", True),
    (lb._safe_install_root, "c:/program files (x86)/quorvel owner/", True),
    (lb._safe_install_root, "D:\\Tools\\PROGRAM FILES\\QUORVEL OWNER", True),
    (lb._safe_install_root, "C:\\Apps\\Quorvel Owner", False),
    (lb._safe_install_root, "C:\\Program Files\\Sub\\Quorvel Owner", False),
    (lb._safe_install_root, "C:\\Program Files\\..\\Quorvel Owner", False),
    (lb._safe_install_root, "Program Files\\Quorvel Owner", False),
    (lb._safe_install_root, "\\\\server\\Program Files\\Quorvel Owner", False),
    (lb._safe_install_root, "C:\\Program Files\\Quorvel Owner\\bin", False),
    (lb._safe_programdata_root, "C:\\ProgramData\\QuorvelOwner", True),
    (lb._safe_programdata_root, "D:\\Data\\ProgramData\\QuorvelOwner", True),
    (lb._safe_programdata_root, "C:\\QuorvelOwner", False),
    (lb._safe_programdata_root, "C:\\Program Files\\QuorvelOwner", False),
])
def test_root_guards(guard, value, ok):
    leaf = "Quorvel Owner" if guard is lb._safe_install_root else "QuorvelOwner"
    assert guard(value, leaf) is ok
