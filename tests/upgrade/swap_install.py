"""An installation ready for an in-place replacement: live and staged program
trees, a ProgramData root with its journal at "SNAPSHOT_VERIFIED", a verified
safety snapshot, a trusted replacement manifest in the staged tree, and the
plan naming them; plus the recording service runner and the fake clock."""

import dataclasses
import hashlib
import json
import subprocess
from pathlib import Path

from app.services import liftbase as lb
from app.services import liftguard as lg
from app.services import swapwright as sw

PG_ISREADY = Path("/usr/lib/postgresql/15/bin/pg_isready")

LIVE_FILES = {"app.exe": b"old exe" * 100, "bin/core.dll": b"old core", "bin/old.dll": b"going away",
              "bin/stale.txt": b"stale", "logs/today.txt": b"log line", "keep.txt": b"untouched"}
STAGED_FILES = {"app.exe": b"new exe" * 300, "bin/core.dll": b"new core!", "bin/plugins/extra.pyd": b"brand new",
                "zero.dat": b""}


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def write_files(root: Path, files: dict) -> None:
    for rel, data in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(data)


def manifest_doc(files: dict, **top) -> dict:
    doc = {"schema_version": 1, "edition": "PRO", "target_version": "1.3.0",
           "files": [{"path": rel, "size": len(data), "sha256": sha(data)} for rel, data in files.items()],
           "obsolete_files": ["bin/old.dll", "bin/never-there.dll"]}
    doc.update(top)
    return doc


class Installation:
    def __init__(self, base: Path, pg_dump: Path, pg_restore: Path, pg_port: int = 5432):
        self.base = base
        self.program = base / "Program Files" / "Quorvel Pro"
        self.programdata = base / "ProgramData" / "QuorvelClient"
        self.staged = base / "staging" / "program"
        write_files(self.program, LIVE_FILES)
        write_files(self.staged, STAGED_FILES)
        self.programdata.mkdir(parents=True)
        (self.programdata / "backend.env").write_text("SECRET=1\n")
        (self.programdata / "runtime-info.env").write_text("PORT=8000\n")
        self.journal = self.programdata / "updates" / "upgrade-transaction.json"
        decision = lb.ModeDecision(lb.UpgradeMode.IN_PLACE_UPGRADE, "forward_same_edition", "PRO", "PRO", "1.2.0",
                                   "1.3.0")
        report = lb.PreflightReport("IN_PLACE_UPGRADE", True, (lb.PreflightCheck("disk_space", True, "r"),))
        lb.create_transaction_journal(self.journal, decision=decision, preflight=report, edition="PRO",
                                      current_version="1.2.0", target_version="1.3.0", enterprise_version=None)
        snapshot = lg.create_safety_snapshot(self.journal, plan=lg.SafetySnapshotPlan(
            edition="PRO", current_version="1.2.0", program_root=str(self.program),
            programdata_root=str(self.programdata), backend_env_path=str(self.programdata / "backend.env"),
            runtime_info_path=str(self.programdata / "runtime-info.env"), pg_dump_executable=str(pg_dump),
            pg_restore_executable=str(pg_restore), postgres_env={"PGHOST": "127.0.0.1", "PGPORT": "5432",
                                                                 "PGUSER": "u", "PGDATABASE": "d"},
            alembic_revision="r2"))
        self.snapshot = Path(snapshot.snapshot_root)
        self.manifest = self.staged / "replacement-manifest.json"
        self.write_manifest(manifest_doc(STAGED_FILES))
        self.base_plan = sw.InPlaceReplacementPlan(
            edition="PRO", current_version="1.2.0", target_version="1.3.0", program_root=str(self.program),
            programdata_root=str(self.programdata), staged_program_root=str(self.staged),
            snapshot_root=str(self.snapshot), manifest_path=str(self.manifest),
            trusted_manifest_sha256=self.manifest_sha, pg_isready_executable=str(PG_ISREADY),
            postgres_host="127.0.0.1", postgres_port=pg_port, health_url="http://127.0.0.1:8000/api/v1/health",
            expected_product_variant="PRO", defer_backend_health_for_migration=True)

    def write_manifest(self, doc) -> str:
        text = doc if isinstance(doc, str) else json.dumps(doc, indent=2)
        self.manifest.write_text(text)
        self.manifest_sha = sha(self.manifest.read_bytes())
        return self.manifest_sha

    def plan(self, **changes):
        changes.setdefault("trusted_manifest_sha256", self.manifest_sha)
        return dataclasses.replace(self.base_plan, **changes)

    def doc(self) -> dict:
        return json.loads(self.journal.read_text())

    def steps(self) -> list:
        return [(h["step"], h["status"], h.get("details")) for h in self.doc()["history"]]

    def live(self) -> dict:
        return {p.relative_to(self.program).as_posix(): p.read_bytes()
                for p in sorted(self.program.rglob("*")) if p.is_file()}


class FakeClock:
    """time.monotonic and time.sleep on a clock that only sleeping moves."""

    def __init__(self):
        self.now = 1000.0
        self.sleeps = []

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


def sc_text(service: str, state: str) -> str:
    code = {"STOPPED": 1, "START_PENDING": 2, "STOP_PENDING": 3, "RUNNING": 4}[state]
    return (f"\r\nSERVICE_NAME: {service}\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
            f"        STATE              : {code}  {state}\r\n"
            "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
            "        WIN32_EXIT_CODE    : 0  (0x0)\r\n")


class ScRunner:
    """A recording stand-in of sc.exe: services with a state each; a stop or
    start passes through the pending state for `pending` queries. `fail` maps
    (verb, service) to an exit code answered with sc.exe's failure text."""

    def __init__(self, states=None, pending=1, fail=None, log=None):
        self.states = dict(states or {sw.DEFAULT_BACKEND_SERVICE: "RUNNING", sw.DEFAULT_POSTGRES_SERVICE: "RUNNING"})
        self.pending = pending
        self.fail = dict(fail or {})
        self.calls = []
        self.log = log if log is not None else []
        self._queue = {}

    def __call__(self, command, timeout_seconds):
        command = list(command)
        self.calls.append((command, timeout_seconds))
        self.log.append(("sc", *command[1:]))
        program, verb, service = command
        assert program == "sc.exe"
        code = self.fail.get((verb, service))
        if code is not None:
            return subprocess.CompletedProcess(command, code, f"[SC] {verb} FAILED {code}:\r\n\r\nAccess is denied.\r\n", "")
        if service not in self.states:
            return subprocess.CompletedProcess(command, 1060, "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n"
                                               "\r\nThe specified service does not exist as an installed service.\r\n", "")
        if verb == "query":
            queue = self._queue.get(service)
            if queue:
                self.states[service] = queue.pop(0)
            return subprocess.CompletedProcess(command, 0, sc_text(service, self.states[service]), "")
        target, between = {"stop": ("STOPPED", "STOP_PENDING"), "start": ("RUNNING", "START_PENDING")}[verb]
        self.states[service] = between
        self._queue[service] = [between] * (self.pending - 1) + [target]
        return subprocess.CompletedProcess(command, 0, sc_text(service, between), "")

    def verbs(self):
        return [tuple(c[0][1:]) for c in self.calls if c[0][1] != "query"]
