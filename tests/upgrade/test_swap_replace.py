import dataclasses
import json
import shutil
from pathlib import Path

import pytest

from app.services import liftbase as lb
from app.services import swapwright as sw
from .conftest import run_child
from swap_install import STAGED_FILES, LIVE_FILES, ScRunner, manifest_doc, sha

E = sw.InPlaceReplacementError
B, P = sw.DEFAULT_BACKEND_SERVICE, sw.DEFAULT_POSTGRES_SERVICE
HERE = Path(__file__).resolve().parent


def never(*args):
    raise AssertionError("not to be called")


def ready(*args):
    return True


def run(inst, runner, plan=None, **kw):
    return sw.execute_in_place_replacement(inst.journal, plan=plan or inst.plan(), command_runner=runner, **kw)


def expected_live():
    live = {k: v for k, v in LIVE_FILES.items() if k != "bin/old.dll"}
    live.update(STAGED_FILES)
    return live


def test_replacement_ready_for_migration(swap_install, _pg_cluster):
    inst = swap_install
    sc = ScRunner()
    plan = inst.plan(postgres_port=_pg_cluster["port"], trusted_manifest_sha256=f"  {inst.manifest_sha.upper()} ")
    result = run(inst, sc, plan, health_probe=never)  # the real readiness probe on the test cluster
    txid = inst.doc()["transaction_id"]
    assert result == sw.InPlaceReplacementResult(txid, 4, 1, {}, "REPLACEMENT_READY_FOR_MIGRATION")
    assert inst.live() == expected_live()
    assert sc.verbs() == [("stop", B), ("stop", P), ("start", P)] and sc.states == {B: "STOPPED", P: "RUNNING"}
    assert inst.steps()[-6:] == [
        ("SNAPSHOT_VERIFIED", "IN_PROGRESS", inst.steps()[-6][2]),
        ("REPLACEMENT_VALIDATED", "IN_PROGRESS", {"managed_files": 4, "obsolete_files": 2,
                                                  "runtime_compatibility_required": False,
                                                  "replacement_manifest_sha256": inst.manifest_sha}),
        ("SERVICES_STOPPED", "IN_PROGRESS", None),
        ("FILES_REPLACED", "IN_PROGRESS", {"replaced_files": 4, "removed_obsolete_files": 1}),
        ("POSTGRES_READY", "IN_PROGRESS", None),
        ("REPLACEMENT_READY_FOR_MIGRATION", "IN_PROGRESS", {"backend_stopped": True, "postgres_ready": True}),
    ]
    assert inst.doc()["status"] == "IN_PROGRESS"
    assert not [p for p in inst.program.rglob("*.upgrade.tmp")]


def test_replacement_with_health_gate(swap_install, health_server):
    inst = swap_install
    health_server.answer({"ok": True, "app_version": " 1.3.0", "product_variant": "pro", "db": "up"})
    log = []
    sc = ScRunner(states={B: "STOPPED", P: "RUNNING"}, log=log)

    def probe(*args):
        log.append(("ready", *args))
        return True

    plan = inst.plan(defer_backend_health_for_migration=False, health_url=health_server.url(),
                     readiness_timeout_seconds=7, command_timeout_seconds=3, health_timeout_seconds=4)
    result = run(inst, sc, plan, readiness_probe=probe)
    assert result.journal_step == "HEALTH_VERIFIED" and result.replaced_files == 4
    assert result.health_payload == {"ok": True, "app_version": " 1.3.0", "product_variant": "pro", "db": "up"}
    assert [e for e in log if e[0] == "ready" or e[1] != "query"] == [
        ("sc", "stop", P), ("sc", "start", P),
        ("ready", plan.pg_isready_executable, 5432, "127.0.0.1", 7, 3),
        ("sc", "start", B)]
    assert inst.steps()[-1] == ("HEALTH_VERIFIED", "IN_PROGRESS", {"app_version": " 1.3.0", "product_variant": "pro"})
    assert len(health_server.requests) == 1


def case_files(inst, **top):
    return inst.write_manifest(manifest_doc(STAGED_FILES, **top))


# (plan changes, or a callable preparing the installation and returning them; the refusal)
CASES = {
    "digest 63": (lambda i: {"trusted_manifest_sha256": i.manifest_sha[:63]}, "trusted_manifest_sha256_invalid"),
    "digest 65": (lambda i: {"trusted_manifest_sha256": i.manifest_sha + "a"}, "trusted_manifest_sha256_invalid"),
    "digest g": (lambda i: {"trusted_manifest_sha256": "g" + i.manifest_sha[1:]}, "trusted_manifest_sha256_invalid"),
    "digest empty": (lambda i: {"trusted_manifest_sha256": None}, "trusted_manifest_sha256_invalid"),
    "manifest one byte changed": (lambda i: i.manifest.write_bytes(i.manifest.read_bytes() + b"\n") and {},
                                  "replacement_manifest_trust_mismatch"),
    "program root a file": (lambda i: {"program_root": str(i.program / "app.exe")}, "invalid_replacement_roots"),
    "program is data": (lambda i: {"programdata_root": str(i.program)}, "overlapping_program_and_programdata"),
    "data inside program": (lambda i: {"programdata_root": str(i.program / "bin")},
                            "overlapping_program_and_programdata"),
    "staged is program": (lambda i: shutil.copy(i.manifest, i.program / "m.json") and
                          {"staged_program_root": str(i.program), "manifest_path": str(i.program / "m.json")},
                          "staged_root_overlaps_live_program"),
    "staged inside data": (lambda i: (i.programdata / "stage").mkdir() or
                           {"staged_program_root": str(i.programdata / "stage")}, "staged_root_inside_programdata"),
    "manifest outside staging": (lambda i: shutil.copy(i.manifest, i.base / "m.json") and
                                 {"manifest_path": str(i.base / "m.json")}, "manifest_outside_staging"),
    "backend name case": ({"backend_service_name": "quorvelserver"}, "unexpected_windows_service_identity"),
    "postgres name": ({"postgres_service_name": "postgresql-x64-15"}, "unexpected_windows_service_identity"),
    "port 0": ({"postgres_port": 0}, "invalid_postgres_port"),
    "port 65536": ({"postgres_port": 65536}, "invalid_postgres_port"),
    "port 65535 passes": ({"postgres_port": 65535, "health_url": "http://127.0.0.1/x"}, "invalid_health_path"),
    "host 127.0.0.2": ({"postgres_host": "127.0.0.2"}, "postgres_probe_must_be_local"),
    "host LocalHost passes": ({"postgres_host": " LocalHost ", "health_url": "http://127.0.0.1/x"},
                              "invalid_health_path"),
    "variant": ({"expected_product_variant": "OWNER"}, "expected_variant_mismatch"),
    "variant case passes": ({"edition": " pro", "expected_product_variant": "Pro ", "health_url": "https://localhost/"},
                            "health_probe_must_be_local_http"),
    "journal target version": ({"target_version": "1.3.0 "}, "journal_target_version_mismatch"),
    "snapshot damaged": (lambda i: {"snapshot_root": str(i.program)},
                                    "snapshot_integrity_invalid"),
    "manifest edition": (lambda i: case_files(i, edition="owner") and {}, "manifest_edition_mismatch"),
    "manifest version": (lambda i: case_files(i, target_version="1.4.0") and {}, "manifest_target_version_mismatch"),
    "entry unsafe": (lambda i: i.write_manifest({**manifest_doc(STAGED_FILES), "obsolete_files": ["../app.exe"]})
                     and {}, "unsafe_manifest_path"),
    "entry protected": (lambda i: case_files(i, obsolete_files=["logs/today.txt"]) and {}, "protected_path:logs/today.txt"),
    "entry digest": (lambda i: i.write_manifest(json.loads(json.dumps(manifest_doc(STAGED_FILES)).replace(
        sha(STAGED_FILES["zero.dat"]), "e3b0")) ) and {}, "replacement_manifest_invalid_hash"),
    "entry duplicate": (lambda i: i.write_manifest({**manifest_doc(STAGED_FILES), "files": manifest_doc(
        STAGED_FILES)["files"] + [{"path": "APP.EXE", "size": 1, "sha256": "0" * 64}]}) and {},
                        "replacement_manifest_duplicate_path"),
    "staged one byte off": (lambda i: (i.staged / "app.exe").write_bytes(STAGED_FILES["app.exe"][:-1] + b"!") and {},
                            "staged_file_integrity_failed:app.exe"),
}


@pytest.mark.parametrize("name", CASES)
def test_refused_before_anything_changes(swap_install, monkeypatch, name):
    inst = swap_install
    change, code = CASES[name]
    changes = change(inst) if callable(change) else change
    parsed = []
    real_parse = sw._parse_manifest
    monkeypatch.setattr(sw, "_parse_manifest", lambda p: parsed.append(p) or real_parse(p))
    journal, live = inst.journal.read_bytes(), inst.live()
    sc = ScRunner()
    with pytest.raises(E) as info:
        run(inst, sc, inst.plan(**changes), readiness_probe=never, health_probe=never)
    assert str(info.value) == code
    assert inst.journal.read_bytes() == journal and inst.live() == live and sc.calls == []
    if code.startswith(("trusted_", "replacement_manifest_trust", "invalid_replacement", "overlapping", "staged_root",
                        "manifest_outside")):
        assert parsed == []


def test_first_checks(swap_install, monkeypatch):
    inst = swap_install
    hashed = []
    monkeypatch.setattr(sw, "_sha256", lambda p: hashed.append(p) or "0" * 64)
    with pytest.raises(E, match=r"^missing_path:.*nowhere\.json$"):
        sw.execute_in_place_replacement(inst.base / "nowhere.json", plan=inst.plan(edition="PRO2", postgres_port=0))
    with pytest.raises(lb.UpgradeFoundationError, match="unsupported_edition"):
        run(inst, ScRunner(), inst.plan(edition="PRO2"))
    with pytest.raises(E, match="^trusted_manifest_sha256_invalid$"):
        run(inst, ScRunner(), inst.plan(trusted_manifest_sha256="A" * 63))
    assert hashed == []


def test_second_replacement_on_the_transaction_is_refused(swap_install):
    inst = swap_install
    run(inst, ScRunner(), readiness_probe=ready)
    with pytest.raises(E, match="^snapshot_not_verified_in_journal$"):
        run(inst, ScRunner(), readiness_probe=ready)


def failed_tail(inst):
    return [(s, st, d) for s, st, d in inst.steps()[-2:]]


def test_database_not_ready(swap_install):
    inst = swap_install
    sc = ScRunner()
    with pytest.raises(E, match="^postgres_not_ready$"):
        run(inst, sc, readiness_probe=lambda *a: False)
    assert failed_tail(inst) == [("FILES_REPLACED", "IN_PROGRESS", {"replaced_files": 4, "removed_obsolete_files": 1}),
                                 ("REPLACEMENT_FAILED", "FAILED", {"reason": "InPlaceReplacementError"})]
    assert inst.doc()["status"] == "FAILED" and sc.states == {B: "STOPPED", P: "RUNNING"}


def test_health_mismatch_leaves_the_backend_running(swap_install):
    inst = swap_install
    sc = ScRunner()
    plan = inst.plan(defer_backend_health_for_migration=False)
    with pytest.raises(E, match="^health_version_mismatch$"):
        run(inst, sc, plan, readiness_probe=ready,
            health_probe=lambda url, t: {"ok": True, "app_version": "1.2.0", "product_variant": "PRO"})
    assert failed_tail(inst)[0][0] == "POSTGRES_READY"
    assert failed_tail(inst)[1] == ("REPLACEMENT_FAILED", "FAILED", {"reason": "InPlaceReplacementError"})
    assert sc.states == {B: "RUNNING", P: "RUNNING"}


def test_guard(swap_install):
    inst = swap_install
    boom = OSError(5, "Input/output error")

    def failing(*args):
        raise boom

    with pytest.raises(E) as info:
        run(inst, ScRunner(), readiness_probe=failing)
    assert str(info.value) == "replacement_failed" and info.value.__cause__ is boom
    assert inst.steps()[-1] == ("REPLACEMENT_FAILED", "FAILED", {"reason": "OSError"})


def test_guard_own_codes_and_a_failing_record(swap_install):
    inst = swap_install
    with pytest.raises(E, match="^service_stop_failed:QuorvelPostgreSQL$"):
        run(inst, ScRunner(fail={("stop", P): 5}), readiness_probe=ready)
    assert [s for s, _, _ in inst.steps()[-2:]] == ["REPLACEMENT_VALIDATED", "REPLACEMENT_FAILED"]
    assert inst.live() == LIVE_FILES


def test_a_failing_failure_record_is_ignored(swap_install):
    inst = swap_install

    def vanish(*args):
        inst.journal.unlink()
        return False

    with pytest.raises(E, match="^postgres_not_ready$"):
        run(inst, ScRunner(), readiness_probe=vanish)


def test_interrupts_are_not_caught(swap_install):
    inst = swap_install

    def interrupt(*args):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        run(inst, ScRunner(), readiness_probe=interrupt)
    assert inst.doc()["current_step"] == "FILES_REPLACED"


def test_full_disk_mid_application(swap_install):
    inst = swap_install
    files = {**STAGED_FILES, "bin/big.bin": bytes(range(256)) * 4096}
    (inst.staged / "bin").mkdir(exist_ok=True)
    (inst.staged / "bin" / "big.bin").write_bytes(files["bin/big.bin"])
    inst.write_manifest(manifest_doc(files))
    plan = inst.plan()
    out = run_child(f"""
        import dataclasses, json, sys
        sys.path.insert(0, {str(HERE)!r})
        from app.services import swapwright as sw
        from swap_install import ScRunner
        plan = sw.InPlaceReplacementPlan(**json.loads({json.dumps(dataclasses.asdict(plan))!r}))
        try:
            sw.execute_in_place_replacement({str(inst.journal)!r}, plan=plan, command_runner=ScRunner(),
                                            readiness_probe=lambda *a: True)
        except sw.InPlaceReplacementError as e:
            print(json.dumps([str(e), type(e.__cause__).__name__, getattr(e.__cause__, "errno", None)]))
        """, fsize_limit=200_000)
    assert json.loads(out.stdout) == ["replacement_failed", "OSError", 27]
    doc = inst.doc()
    assert (doc["current_step"], doc["status"]) == ("REPLACEMENT_FAILED", "FAILED")
    assert doc["history"][-1]["details"] == {"reason": "OSError"}
    assert not list(inst.program.rglob("*.upgrade.tmp"))
    assert inst.live()["app.exe"] == STAGED_FILES["app.exe"] and "bin/big.bin" not in inst.live()
