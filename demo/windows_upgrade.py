"""An in-place upgrade of a PRO installation from 1.4.0 to 1.5.0, driven the
way the upgrade's caller drives it: the mode decision, the preflight checks
on the Windows roots, the transaction journal, the safety snapshot, then the
replacement and the migration as one pipeline.

Run with the build output and the host stand-in on the path:

    PYTHONPATH=build/python:host /usr/bin/python3 demo/windows_upgrade.py

Two upgrades run in a fresh temporary folder, each on a PostgreSQL 15 cluster
of its own (127.0.0.1, a free port): one that succeeds, and one whose second
migration fails, which must leave 1.4.0 exactly as it was. The Windows side
is the stand-in of the upgrade tests (tests/upgrade/installation.py): the
service runner drives the cluster through pg_ctl for "QuorvelPostgreSQL" and
the installed tree's own loopback health server for "QuorvelServer". The
integration test runs `run_upgrade` and checks its report.
"""

from __future__ import annotations

import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "upgrade"))

from installation import PG_BIN, PrivateCluster, ServiceRunner, World, tree_bytes  # noqa: E402

from app.services import liftbase as lb  # noqa: E402
from app.services import liftguard as lg  # noqa: E402
from app.services import liftsequence as ls  # noqa: E402

INSTALL_ROOT = "C:\\Program Files\\Quorvel Pro"
PROGRAMDATA_ROOT = "C:\\ProgramData\\QuorvelClient"


def open_transaction(world: World) -> str:
    """Mode, preflight, journal and snapshot; the transaction id."""
    app_id = lb.WINDOWS_INSTALL_IDENTITY["PRO"]["app_id"]
    installed = lb.InstalledState(edition="PRO", version="1.4.0", app_id=app_id, install_root=INSTALL_ROOT,
                                  programdata_root=PROGRAMDATA_ROOT, postgres_major=15, alembic_revision="a1")
    target = lb.TargetState(edition="PRO", version="1.5.0", app_id=app_id, install_root=INSTALL_ROOT,
                            programdata_root=PROGRAMDATA_ROOT, required_free_bytes=50_000_000, postgres_major=15,
                            target_alembic_revisions=("a1", "b1", "b2"))
    decision = lb.detect_mode(installed, target)
    report = lb.run_preflight(installed, target, decision=decision, available_free_bytes=shutil.disk_usage(
        world.root).free, journal_path=world.journal)
    failed = [c.name for c in report.checks if not c.passed]
    assert report.passed, f"preflight failed: {failed}"
    journal = lb.create_transaction_journal(world.journal, decision=decision, preflight=report, edition="PRO",
                                            current_version="1.4.0", target_version="1.5.0")
    runtime = world.programdata / "runtime"
    snapshot = lg.create_safety_snapshot(world.journal, plan=lg.SafetySnapshotPlan(
        edition="PRO", current_version="1.4.0", program_root=str(world.program),
        programdata_root=str(world.programdata), backend_env_path=str(runtime / "backend.env"),
        runtime_info_path=str(runtime / "runtime-info.env"), pg_dump_executable=str(PG_BIN / "pg_dump"),
        pg_restore_executable=str(PG_BIN / "pg_restore"), postgres_env=world.cluster.env(),
        alembic_revision="a1"))
    world.snapshot = Path(snapshot.snapshot_root)
    return journal["transaction_id"]


def leftovers(world: World) -> list:
    """Temporary folders and files a stage could have left behind."""
    beside = [p for p in world.program.parent.iterdir() if p != world.program]
    temporary = [p for p in world.root.rglob("*") if p.name.endswith(".tmp") or ".partial-" in p.name]
    return sorted(str(p.relative_to(world.root)) for p in beside + temporary)


def run_upgrade(base: Path, *, b2_fails: bool) -> dict:
    """One upgrade on a cluster of its own; what it left, as a report."""
    cluster = PrivateCluster(base / "pg")
    try:
        world = World(base / "install", cluster, b2_fails=b2_fails, snapshot=False)
        world.stage_b()
        transaction_id = open_transaction(world)
        uploads = tree_bytes(world.program / "uploads")
        runner = ServiceRunner(world)
        try:
            result = ls.execute_replacement_and_migration(
                world.journal, replacement_plan=world.replacement_plan(), migration_plan=world.migration_plan(),
                replacement_command_runner=lambda command, timeout: runner(command, {}, timeout),
                migration_command_runner=runner)
            outcome = result.as_dict()
        except ls.UpgradePipelineError as e:
            outcome = {"error": str(e), "cause": str(e.__cause__), "root_cause": str(e.__cause__.__cause__)}
        staged = {k: v for k, v in tree_bytes(world.staged).items() if k != "replacement-manifest.json"}
        live = tree_bytes(world.program)
        tables = cluster.tables()
        doc = world.read_journal()
        report = {
            "transaction_id": transaction_id,
            "outcome": outcome,
            "journal": (doc["status"], doc["current_step"]),
            "health": world.health(),
            "files_as_staged": all(live.get(k) == v for k, v in staged.items()),
            "obsolete_removed": "bin/obsolete.dll" not in live,
            "tree_as_a": live == world.a_program,
            "uploads_unchanged": tree_bytes(world.program / "uploads") == uploads,
            "env_files_as_a": tree_bytes(world.programdata / "runtime") == world.a_runtime,
            "tables_as_a": tables == world.a_tables,
            "rows_of_a_kept": rows_kept(world.a_tables, tables),
            "leftovers": leftovers(world),
        }
        world.stop_backend()
        return report
    finally:
        cluster.destroy()


def rows_kept(a: dict, b: dict) -> bool:
    """Every row of A is in B: patients by id and name, visits by id, patient
    and fee, and each note of A (in B the notes have a table of their own)."""
    patients_a, patients_b = a["public.patients"][1], b["public.patients"][1]
    notes_a = {(r[0], r[2]) for r in patients_a if r[2] != "None"}
    if "public.patient_notes" in b:
        notes_b = {(r[1], r[2]) for r in b["public.patient_notes"][1]}
    else:
        notes_b = {(r[0], r[2]) for r in patients_b if r[2] != "None"}
    return ({r[:2] for r in patients_a} <= {r[:2] for r in patients_b}
            and {r[:3] for r in a["public.visits"][1]} <= {r[:3] for r in b["public.visits"][1]}
            and notes_a <= notes_b)


def main() -> int:
    base = Path(tempfile.mkdtemp(prefix="windows-upgrade-", dir="/tmp"))
    base.chmod(0o755)  # the cluster's own account must reach its folder
    try:
        for name, b2_fails in (("upgrade", False), ("failing migration", True)):
            report = run_upgrade(base / name.replace(" ", "-"), b2_fails=b2_fails)
            print(f"== {name}")
            for key, value in report.items():
                print(f"   {key}: {value}")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
