"""An in-place upgrade of a PRO installation from 1.4.0 to 1.5.0, driven the
way the upgrade's caller drives it: the mode decision, the preflight checks
on the Windows roots, the transaction journal, the safety snapshot, then the
replacement and the migration as one pipeline.

    make demo-upgrade                    # or, with the build on the path:
    PYTHONPATH=build/python:host /usr/bin/python3 demo/windows_upgrade.py [--keep]

Two upgrades run in a fresh temporary folder, each on a PostgreSQL 15 cluster
of its own (127.0.0.1, a free port): one that succeeds, and one whose second
migration fails, which must leave 1.4.0 exactly as it was. Between the
snapshot and the pipeline the clinic stores one more X-ray, which both
upgrades must keep. Every stage and every check is printed with what was
expected beside what was seen, then the journal's steps; the exit status is
1 when either upgrade ends otherwise than it should.

`--keep` (or KEEP_CLUSTERS=1 in the environment, as in
`KEEP_CLUSTERS=1 make demo-upgrade`) leaves both clusters running and the
folder in place, and prints how to connect to them and how to stop them.
Inherited PG* variables are ignored (each upgrade has its own cluster); a bad
environment (PostgreSQL 15 missing, KEEP_CLUSTERS neither yes nor no) is
refused in one line, exit 2.

The Windows side is the stand-in of the upgrade tests
(tests/upgrade/installation.py): the service runner drives the cluster
through pg_ctl for "QuorvelPostgreSQL" and the installed tree's own loopback
health server for "QuorvelServer". The integration test runs `run_upgrade`
and checks its report.
"""

from __future__ import annotations

import argparse
import os
import pwd
import shutil
import sys
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "upgrade"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import environment  # noqa: E402

from installation import PG_BIN, PG_USER, PrivateCluster, ServiceRunner, World, tree_bytes  # noqa: E402

from app.services import liftbase as lb  # noqa: E402
from app.services import liftguard as lg  # noqa: E402
from app.services import liftsequence as ls  # noqa: E402

INSTALL_ROOT = "C:\\Program Files\\Quorvel Pro"
PROGRAMDATA_ROOT = "C:\\ProgramData\\QuorvelClient"
LATE_UPLOAD = "uploads/xray-after-snapshot.png"


def open_transaction(world: World) -> tuple[str, list]:
    """Mode, preflight, journal and snapshot; the transaction id and each
    stage as (stage, expected, seen)."""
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
    stages = [("mode decision", "IN_PLACE_UPGRADE", decision.mode.value),
              ("preflight checks failed", [], failed)]
    if failed:
        return "", stages
    journal = lb.create_transaction_journal(world.journal, decision=decision, preflight=report, edition="PRO",
                                            current_version="1.4.0", target_version="1.5.0")
    doc = world.read_journal()
    stages.append(("journal opened: status, step", ("PREPARED", "PREFLIGHT_PASSED"),
                   (doc["status"], doc["current_step"])))
    runtime = world.programdata / "runtime"
    snapshot = lg.create_safety_snapshot(world.journal, plan=lg.SafetySnapshotPlan(
        edition="PRO", current_version="1.4.0", program_root=str(world.program),
        programdata_root=str(world.programdata), backend_env_path=str(runtime / "backend.env"),
        runtime_info_path=str(runtime / "runtime-info.env"), pg_dump_executable=str(PG_BIN / "pg_dump"),
        pg_restore_executable=str(PG_BIN / "pg_restore"), postgres_env=world.cluster.env(),
        alembic_revision="a1"))
    world.snapshot = Path(snapshot.snapshot_root)
    stages.append(("snapshot taken", "SNAPSHOT_VERIFIED", world.read_journal()["current_step"]))
    return journal["transaction_id"], stages


def leftovers(world: World) -> list:
    """Temporary folders and files a stage could have left behind."""
    beside = [p for p in world.program.parent.iterdir() if p != world.program]
    temporary = [p for p in world.root.rglob("*") if p.name.endswith(".tmp") or ".partial-" in p.name]
    return sorted(str(p.relative_to(world.root)) for p in beside + temporary)


def program_files(tree: dict) -> dict:
    """The program's own files of a tree: everything outside uploads."""
    return {k: v for k, v in tree.items() if not k.startswith("uploads/")}


def run_upgrade(base: Path, *, b2_fails: bool, keep: bool = False) -> dict:
    """One upgrade on a cluster of its own; what it left, as a report. With
    `keep` the cluster stays running (report["cluster"] says where)."""
    cluster = PrivateCluster(base / "pg")
    try:
        world = World(base / "install", cluster, b2_fails=b2_fails, snapshot=False)
        world.stage_b()
        transaction_id, stages = open_transaction(world)
        if not transaction_id:
            return {"stages": stages}
        # the clinic keeps working until the services stop
        late_image = b"\x89PNG stored after the snapshot" + os.urandom(64)
        (world.program / LATE_UPLOAD).write_bytes(late_image)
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
            "stages": stages,
            "transaction_id": transaction_id,
            "outcome": outcome,
            "journal": (doc["status"], doc["current_step"]),
            "steps": [(entry["step"], entry["status"]) for entry in doc["history"]],
            "health": world.health(),
            "files_as_staged": all(live.get(k) == v for k, v in staged.items()),
            "obsolete_removed": "bin/obsolete.dll" not in live,
            "tree_as_a": program_files(live) == program_files(world.a_program),
            "uploads_unchanged": tree_bytes(world.program / "uploads") == uploads,
            "late_upload_kept": live.get(LATE_UPLOAD) == late_image,
            "env_files_as_a": tree_bytes(world.programdata / "runtime") == world.a_runtime,
            "tables_as_a": tables == world.a_tables,
            "rows_of_a_kept": rows_kept(world.a_tables, tables),
            "leftovers": leftovers(world),
        }
        world.stop_backend()
        if keep:
            report["cluster"] = {"folder": str(cluster.folder), "port": cluster.port, "data": str(cluster.data),
                                 "install": str(world.root)}
        return report
    finally:
        if not keep:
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


# --------------------------------------------------------------------------
# What each upgrade must end with: (check, expected, how it is read from the report)

def _pipeline(report):
    outcome = report["outcome"]
    if "error" in outcome:
        return " / ".join((outcome["error"], outcome["cause"], outcome["root_cause"]))
    return outcome["final_status"]


COMMON = [
    ("upload stored after the snapshot kept", True, lambda r: r["late_upload_kept"]),
    ("uploads exactly as before the upgrade", True, lambda r: r["uploads_unchanged"]),
    ("runtime env files as in 1.4.0", True, lambda r: r["env_files_as_a"]),
    ("folders or temporary files left behind", [], lambda r: r["leftovers"]),
]

CASES = {
    "upgrade": (False, [
        ("pipeline", "COMPLETED", _pipeline),
        ("journal status, step", ("COMPLETED", "MIGRATION_HEALTH_VERIFIED"), lambda r: r["journal"]),
        ("result's transaction id is the journal's", True,
         lambda r: r["outcome"].get("transaction_id") == r["transaction_id"]),
        ("backend health", {"ok": True, "app_version": "1.5.0", "product_variant": "PRO"}, lambda r: r["health"]),
        ("live files as staged", True, lambda r: r["files_as_staged"]),
        ("obsolete file removed", True, lambda r: r["obsolete_removed"]),
        ("every row of 1.4.0 kept", True, lambda r: r["rows_of_a_kept"]),
        *COMMON,
    ]),
    "failing migration": (True, [
        ("pipeline", "migration_failed_rolled_back / migration_failed_rolled_back / alembic_upgrade_failed",
         _pipeline),
        ("journal status, step", ("ROLLED_BACK", "ROLLBACK_HEALTH_VERIFIED"), lambda r: r["journal"]),
        ("backend health", {"ok": True, "app_version": "1.4.0", "product_variant": "PRO"}, lambda r: r["health"]),
        ("program files as in 1.4.0", True, lambda r: r["tree_as_a"]),
        ("tables as in 1.4.0", True, lambda r: r["tables_as_a"]),
        *COMMON,
    ]),
}


def checked(report: dict, checks: list) -> list:
    """(check, expected, seen, passed) for the stages, then for each check."""
    rows = [(stage, expected, seen, seen == expected) for stage, expected, seen in report["stages"]]
    if "outcome" not in report:
        return rows + [("upgrade started", True, False, False)]
    for name, expected, read in checks:
        seen = read(report)
        rows.append((name, expected, seen, seen == expected))
    return rows


def show(name: str, rows: list, report: dict) -> None:
    """One line a check: its name, what was expected, and what was seen
    ("same" when it matched); a long expectation puts the seen value below."""
    width = max(len(row[0]) for row in rows)
    column = min(max(len(repr(row[1])) for row in rows), 44)
    print(f"== {name}")
    print(f"   {'':4} {'check':{width}}  {'expected':{column}}  seen")
    for check, expected, seen, passed in rows:
        said = "same" if passed else repr(seen)
        mark = "ok" if passed else "FAIL"
        if len(repr(expected)) <= column:
            print(f"   {mark:4} {check:{width}}  {expected!r:{column}}  {said}")
        else:
            print(f"   {mark:4} {check:{width}}  {expected!r}")
            print(f"   {'':4} {'':{width}}  {'':{column}}  {said}")
    if report.get("steps"):
        print("   journal steps:")
        for number, (step, status) in enumerate(report["steps"], 1):
            print(f"   {number:4}. {step:34} {status}")


def stop_command(kept: dict) -> list:
    """The command that stops a kept cluster (run as its own account)."""
    as_pg = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
    return [*as_pg, str(PG_BIN / "pg_ctl"), "-D", kept["data"], "-m", "fast", "stop"]


def show_kept(reports: dict) -> None:
    print("== clusters kept running")
    for name, report in reports.items():
        kept = report.get("cluster")
        if not kept:
            continue
        print(f"   {name}: PGHOST=127.0.0.1 PGPORT={kept['port']} PGUSER=postgres "
              f"{PG_BIN / 'psql'} clinic")
        print(f"   {' ' * len(name)}  installation: {kept['install']}")
        print(f"   {' ' * len(name)}  stop it: {' '.join(stop_command(kept))}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="In-place Windows upgrade 1.4.0 -> 1.5.0, and one rolled back.")
    parser.add_argument("--keep", action="store_true", default=None,
                        help="leave both clusters running and the folder in place (also KEEP_CLUSTERS=1)")
    keep = parser.parse_args(argv).keep or environment.switch("KEEP_CLUSTERS")
    missing = [str(PG_BIN / tool) for tool in ("initdb", "pg_ctl", "pg_dump", "pg_restore", "psql")
               if not os.access(PG_BIN / tool, os.X_OK)]
    if missing:
        raise environment.Refused(f"PostgreSQL 15 is missing ({', '.join(missing)}): run `make deps`")
    if os.geteuid() == 0:
        try:
            pwd.getpwnam(PG_USER)
        except KeyError:
            raise environment.Refused(f"run as root, the clusters need the {PG_USER!r} account: run `make deps`") \
                from None
    # Each upgrade talks to a cluster of its own: connection settings of the shell would reach it instead.
    for variable in sorted(v for v in os.environ if v.startswith("PG")):
        environment.ignored(variable, "each upgrade uses a PostgreSQL cluster of its own")
    environment.print_notes()
    base = Path(environment.scratch_folder("windows-upgrade-", dir="/tmp"))
    base.chmod(0o755)  # the cluster's own account must reach its folder
    reports, failed = {}, []
    try:
        for name, (b2_fails, checks) in CASES.items():
            try:
                report = run_upgrade(base / name.replace(" ", "-"), b2_fails=b2_fails, keep=keep)
            except Exception:  # the case itself broke: say so and go on with the other
                print(f"== {name}\n   FAIL the run raised:")
                traceback.print_exc(file=sys.stdout)
                failed.append(name)
                continue
            reports[name] = report
            rows = checked(report, checks)
            show(name, rows, report)
            if not all(row[3] for row in rows):
                failed.append(name)
            print()
    finally:
        if keep:
            show_kept(reports)
            print(f"   folder: {base}  (remove it once the clusters are stopped)")
        else:
            shutil.rmtree(base, ignore_errors=True)
    if failed:
        print(f"== FAILED: {', '.join(failed)} ended otherwise than expected")
        return 1
    print("== both upgrades ended as expected")
    return 0


if __name__ == "__main__":
    sys.exit(environment.run(main))
