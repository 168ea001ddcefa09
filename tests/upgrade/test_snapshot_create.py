import dataclasses
import hashlib
import json
import os
import re
import stat
from pathlib import Path

import pytest

from app.services import liftbase as lb
from app.services import liftguard as lg
from .conftest import PG_DUMP, PG_RESTORE, make_tree, mode_of, read_records, run_child

E = lg.SafetySnapshotError
M = lb.UpgradeMode


class Install:
    """A ProgramData root with its runtime files and journal, a program folder
    beside it and the plan that names them."""

    def __init__(self, base: Path, pg_env: dict, pg_dump: Path, pg_restore: Path, edition="PRO",
                 enterprise_version=None):
        self.base = base
        self.programdata = base / "ProgramData" / "QuorvelClient"
        self.program = make_tree(base / "Program Files" / "Quorvel Pro")
        self.programdata.mkdir(parents=True)
        (self.programdata / "backend.env").write_text("DATABASE_URL=postgresql://x\nSECRET=1\n")
        (self.programdata / "runtime-info.env").write_text("PORT=8000\n")
        self.journal = self.programdata / "updates" / "upgrade-transaction.json"
        decision = lb.ModeDecision(M.IN_PLACE_UPGRADE, "forward_same_edition", edition, edition, "1.2.0", "1.3.0")
        report = lb.PreflightReport(M.IN_PLACE_UPGRADE.value, True, (lb.PreflightCheck("disk_space", True, "r"),))
        lb.create_transaction_journal(self.journal, decision=decision, preflight=report, edition=edition.lower(),
                                      current_version="1.2.0", target_version="1.3.0",
                                      enterprise_version=enterprise_version)
        self.plan = lg.SafetySnapshotPlan(
            edition=edition, current_version="1.2.0", program_root=str(self.program),
            programdata_root=str(self.programdata), backend_env_path=str(self.programdata / "backend.env"),
            runtime_info_path=str(self.programdata / "runtime-info.env"), pg_dump_executable=str(pg_dump),
            pg_restore_executable=str(pg_restore), postgres_env=pg_env, alembic_revision=" r2 ",
            enterprise_version=enterprise_version, command_timeout_seconds=60)

    @property
    def store(self) -> Path:
        return self.programdata / "updates" / "snapshots"

    def doc(self) -> dict:
        return json.loads(self.journal.read_text())

    def txid(self) -> str:
        return self.doc()["transaction_id"]

    def create(self, **changes):
        return lg.create_safety_snapshot(self.journal, plan=dataclasses.replace(self.plan, **changes)
                                         if changes else self.plan)


PG_FAKE_ENV = {"PGHOST": "127.0.0.1", "PGPORT": "5432", "PGUSER": "clinic", "PGDATABASE": "clinic",
               "PGPASSWORD": "hunter2"}


@pytest.fixture
def install(tmp_path, fake_program, monkeypatch):
    """An installation whose client programs are recording fakes."""
    monkeypatch.setenv("FAKE_RECORD", str(tmp_path / "record.jsonl"))
    return Install(tmp_path, PG_FAKE_ENV, fake_program("recorder", "pg_dump"), fake_program("recorder", "pg_restore"))


def refusal(fn, *args, **kw):
    with pytest.raises(E) as info:
        fn(*args, **kw)
    return info.value


def test_records_and_constants():
    plan = lg.SafetySnapshotPlan(edition="PRO", current_version="1", program_root="p", programdata_root="d",
                                 backend_env_path="b", runtime_info_path="r", pg_dump_executable="x",
                                 pg_restore_executable="y", postgres_env={}, alembic_revision="a")
    assert plan.enterprise_version is None and plan.command_timeout_seconds == 300
    result = lg.SafetySnapshotResult(transaction_id="t", snapshot_root="s", manifest_path="m", manifest_sha256="h",
                                     file_count=2, total_bytes=3, database_dump_sha256="d", alembic_revision="a")
    for record in (plan, result):
        with pytest.raises(dataclasses.FrozenInstanceError):
            record.edition = "x" if record is plan else None
    out = result.as_dict()
    assert list(out.items()) == [("transaction_id", "t"), ("snapshot_root", "s"), ("manifest_path", "m"),
                                 ("manifest_sha256", "h"), ("file_count", 2), ("total_bytes", 3),
                                 ("database_dump_sha256", "d"), ("alembic_revision", "a")]
    out["file_count"] = 99
    assert result.file_count == 2 and result.as_dict() is not out
    assert issubclass(E, RuntimeError)
    assert lg.SNAPSHOT_SCHEMA_VERSION == lg.MANIFEST_SCHEMA_VERSION == 1
    assert lg.TERMINAL_JOURNAL_STATES == {"COMPLETED", "ROLLED_BACK", "CANCELLED"}
    assert lg._REQUIRED_PG_ENV < lg._ALLOWED_PG_ENV and len(lg._ALLOWED_PG_ENV) == 7


def test_snapshot_of_a_real_database(tmp_path, clinic_db, pg_databases):
    inst = Install(tmp_path, clinic_db, PG_DUMP, PG_RESTORE)
    txid = inst.txid()
    result = inst.create()
    final = inst.store / txid
    assert result.transaction_id == txid and result.snapshot_root == str(final)
    assert result.manifest_path == str(final / "snapshot-manifest.json")
    assert result.manifest_sha256 == hashlib.sha256((final / "snapshot-manifest.json").read_bytes()).hexdigest()
    assert result.alembic_revision == "r2"
    dump = final / "database" / "quorvel-before-upgrade.dump"
    assert result.database_dump_sha256 == hashlib.sha256(dump.read_bytes()).hexdigest()
    assert pg_databases.tables(pg_databases.restore_into_new(dump)) == pg_databases.tables(clinic_db)

    metadata = json.loads((final / "snapshot-metadata.json").read_text())
    assert metadata == {
        "snapshot_schema_version": 1, "transaction_id": txid, "edition": "PRO", "current_version": "1.2.0",
        "enterprise_version": None, "alembic_revision": "r2", "database_dump": "database/quorvel-before-upgrade.dump",
        "database_dump_sha256": result.database_dump_sha256, "program_snapshot": "program",
        "runtime_env_snapshot": "runtime/backend.env", "runtime_info_snapshot": "runtime/runtime-info.env"}
    manifest = lg.verify_safety_snapshot(final)
    assert {k: manifest[k] for k in metadata} == metadata
    listed = [f["path"] for f in manifest["files"]]
    program_files = sorted(p.relative_to(inst.program).as_posix() for p in inst.program.rglob("*") if p.is_file())
    assert sorted(listed) == sorted(["database/quorvel-before-upgrade.dump", "runtime/backend.env",
                                     "runtime/runtime-info.env", "snapshot-metadata.json",
                                     *(f"program/{p}" for p in program_files)])
    assert (result.file_count, result.total_bytes) == (manifest["file_count"], manifest["total_bytes"])
    assert (final / "runtime" / "backend.env").read_bytes() == (inst.programdata / "backend.env").read_bytes()
    assert (final / "program" / "empty").is_dir()

    for folder in (inst.store, final, final / "program", final / "program" / "bin"):
        assert mode_of(folder) == 0o700, folder
    assert all(mode_of(p) == 0o600 for p in final.rglob("*") if p.is_file())
    assert sorted(p.name for p in inst.store.iterdir()) == [txid]

    doc = inst.doc()
    assert doc["current_step"] == "SNAPSHOT_VERIFIED" and doc["status"] == "IN_PROGRESS"
    steps = [(h["step"], h["status"], h.get("details")) for h in doc["history"]]
    assert steps[1:] == [
        ("SNAPSHOT_IN_PROGRESS", "IN_PROGRESS", {"snapshot_id": txid}),
        ("SNAPSHOT_VERIFIED", "IN_PROGRESS", {
            "snapshot_root": str(final), "manifest_sha256": result.manifest_sha256, "file_count": result.file_count,
            "total_bytes": result.total_bytes, "database_dump_sha256": result.database_dump_sha256,
            "alembic_revision": "r2"})]
    assert "hunter2" not in json.dumps(doc)


def set_journal(inst, **values):
    doc = inst.doc()
    doc.update(values)
    inst.journal.write_text(json.dumps(doc))


def outside_runtime(inst):
    other = inst.base / "elsewhere" / "runtime-info.env"
    other.parent.mkdir()
    other.write_text("x")
    return {"runtime_info_path": str(other)}


CHECKS = {
    "status_completed": (lambda i: set_journal(i, status="completed"), {}, "no_active_transaction"),
    "status_rolled_back": (lambda i: set_journal(i, status="Rolled_Back"), {}, "no_active_transaction"),
    "journal_damaged": (lambda i: i.journal.write_text("{"), {}, "journal_invalid"),
    "edition": (None, {"edition": "owner"}, "journal_edition_mismatch"),
    "version_blank": (None, {"current_version": "1.2.0 "}, "journal_version_mismatch"),
    "alembic_blank": (None, {"alembic_revision": "   "}, "alembic_revision_missing"),
    "alembic_none": (None, {"alembic_revision": None}, "alembic_revision_missing"),
    "program_is_file": (None, {"program_root": "@backend"}, "invalid_runtime_roots"),
    "equal_roots": (None, {"program_root": "@programdata"}, "overlapping_runtime_roots"),
    "program_below": (None, {"program_root": "@programdata/updates"}, "overlapping_runtime_roots"),
    "programdata_below": (None, {"programdata_root": "@program/bin"}, "overlapping_runtime_roots"),
    "runtime_outside": (None, outside_runtime, "config_path_outside_programdata"),
    "runtime_missing": (None, {"runtime_info_path": "@programdata/none.env"}, "missing_path:@programdata/none.env"),
    "journal_missing": (lambda i: i.journal.unlink(), {}, "missing_path:@journal"),
}


def expand(inst, text):
    if not isinstance(text, str):
        return text
    for key, path in {"@programdata": inst.programdata, "@program": inst.program, "@journal": inst.journal,
                      "@backend": inst.programdata / "backend.env"}.items():
        text = text.replace(key, str(path))
    return text


@pytest.mark.parametrize("case", CHECKS)
def test_checks_before_anything_is_made(install, case):
    prepare, changes, code = CHECKS[case]
    if prepare:
        prepare(install)
    if callable(changes):
        changes = changes(install)
    before = install.journal.read_bytes() if install.journal.exists() else None
    error = refusal(install.create, **{k: expand(install, v) for k, v in changes.items()})
    assert str(error) == expand(install, code)
    if code == "journal_invalid":
        assert isinstance(error.__cause__, lb.TransactionJournalError)
    assert not (install.programdata / "updates" / "snapshots").exists()
    assert (install.journal.read_bytes() if install.journal.exists() else None) == before
    assert read_records(install.base / "record.jsonl") == []


def test_edition_and_enterprise_comparisons(tmp_path, fake_program, monkeypatch):
    monkeypatch.setenv("FAKE_RECORD", str(tmp_path / "record.jsonl"))
    dump, restore = fake_program("recorder", "pg_dump"), fake_program("recorder", "pg_restore")
    pro = Install(tmp_path / "pro", PG_FAKE_ENV, dump, restore, enterprise_version="V1")
    assert pro.create(edition=" Pro ", enterprise_version="V9").transaction_id == pro.txid()
    ent = Install(tmp_path / "ent", PG_FAKE_ENV, dump, restore, edition="ENTERPRISE")
    assert str(refusal(ent.create, enterprise_version="v2")) == "journal_enterprise_version_mismatch"
    doc = ent.doc()
    del doc["enterprise_version"]
    ent.journal.write_text(json.dumps(doc))
    assert ent.create(enterprise_version=None).transaction_id == ent.txid()
    with pytest.raises(lb.UpgradeFoundationError) as info:
        ent.create(edition="GENERIC")
    assert str(info.value) == "unsupported_edition"


@pytest.mark.parametrize("txid", ["   ", "../../../escape", "a/b", "..", ".hidden", "x" * 65, "a b", "名前"])
def test_transaction_id_must_be_one_plain_folder_name(install, txid):
    set_journal(install, transaction_id=txid)
    before = install.journal.read_bytes()
    assert str(refusal(install.create)) == "journal_transaction_id_missing"
    assert install.journal.read_bytes() == before
    assert list(install.store.iterdir()) == []  # the store itself was made before the check


def test_existing_final_folder_blocks_the_transaction(install):
    (install.store / install.txid()).mkdir(parents=True)
    before = install.journal.read_bytes()
    assert str(refusal(install.create)) == "snapshot_already_exists"
    assert install.journal.read_bytes() == before and list((install.store / install.txid()).iterdir()) == []


def test_staging_folder_name_and_place(install, monkeypatch):
    made = []
    real = lg._secure_dir
    monkeypatch.setattr(lg, "_secure_dir", lambda p: (made.append(Path(p)), real(p))[1])
    install.create()
    staging = made[1]
    assert staging.parent == install.store
    assert re.fullmatch(rf"\.{re.escape(install.txid())}\.partial-[0-9a-f]{{32}}", staging.name)
    assert not staging.exists() and (install.store / install.txid()).is_dir()


def test_the_migration_dumps_of_closed_transactions_go_with_the_next_snapshot(install):
    install.store.mkdir(parents=True)
    closed = "0c1d2e3f405162738495a6b7c8d9e0f1"
    names = [f".{closed}.migration.dump", f".{closed}.migration.dump.tmp", f".{install.txid()}.migration.dump",
             "notes.migration.dump", ".not a folder name.migration.dump"]
    for name in names:
        (install.store / name).write_bytes(b"PGDMP every patient with owners")
    install.create()
    left = {p.name for p in install.store.iterdir() if p.is_file()}
    assert left == set(names[2:])


def failed_steps(inst):
    return [(h["step"], h["status"], h.get("details")) for h in inst.doc()["history"][1:]]


def test_a_failed_dump_cleans_up_with_its_own_code(install, fake_program):
    error = refusal(install.create, pg_dump_executable=str(fake_program("exit1", "pg_dump")))
    assert str(error) == "command_failed:pg_dump" and error.__cause__.returncode == 1
    assert failed_steps(install) == [("SNAPSHOT_IN_PROGRESS", "IN_PROGRESS", {"snapshot_id": install.txid()}),
                                     ("SNAPSHOT_FAILED", "FAILED", {"reason": "SafetySnapshotError"})]
    assert list(install.store.iterdir()) == []


@pytest.mark.parametrize("hazard, code", [("dangling", "symlink_not_allowed:"), ("fifo", "unsupported_program_entry:")])
def test_a_refused_program_entry_ends_the_run(tmp_path, fake_program, monkeypatch, hazard, code):
    monkeypatch.setenv("FAKE_RECORD", str(tmp_path / "record.jsonl"))
    inst = Install(tmp_path, PG_FAKE_ENV, fake_program("recorder", "pg_dump"), fake_program("recorder", "pg_restore"))
    inst.program = make_tree(tmp_path / "other program", hazard=hazard)
    assert str(refusal(inst.create, program_root=str(inst.program))).startswith(code)
    assert failed_steps(inst)[-1] == ("SNAPSHOT_FAILED", "FAILED", {"reason": "SafetySnapshotError"})
    assert list(inst.store.iterdir()) == []


def test_other_errors_become_snapshot_failed(install, monkeypatch):
    boom = OSError(5, "Input/output error")
    monkeypatch.setattr(lg, "_build_manifest", lambda *a, **kw: (_ for _ in ()).throw(boom))
    error = refusal(install.create)
    assert str(error) == "snapshot_failed" and error.__cause__ is boom
    assert failed_steps(install)[-1] == ("SNAPSHOT_FAILED", "FAILED", {"reason": "OSError"})
    assert list(install.store.iterdir()) == []


def test_journal_write_failures(install, monkeypatch):
    real = lg.mark_transaction_step

    def refusing(step):
        def mark(path, name, **kw):
            if name == step:
                raise lb.TransactionJournalError("journal_write_refused")
            return real(path, name, **kw)
        return mark

    # "SNAPSHOT_IN_PROGRESS" refused: raised unchanged, nothing made but the store
    monkeypatch.setattr(lg, "mark_transaction_step", refusing("SNAPSHOT_IN_PROGRESS"))
    with pytest.raises(lb.TransactionJournalError, match="journal_write_refused"):
        install.create()
    assert list(install.store.iterdir()) == [] and read_records(install.base / "record.jsonl") == []

    # "SNAPSHOT_FAILED" refused too: swallowed, the run's own error goes on
    def both(path, name, **kw):
        if name in ("SNAPSHOT_VERIFIED", "SNAPSHOT_FAILED"):
            raise lb.TransactionJournalError("journal_write_refused")
        return real(path, name, **kw)

    monkeypatch.setattr(lg, "mark_transaction_step", both)
    error = refusal(install.create)
    assert str(error) == "snapshot_failed" and isinstance(error.__cause__, lb.TransactionJournalError)
    assert install.doc()["current_step"] == "SNAPSHOT_IN_PROGRESS"

    # the verified final folder stays and blocks the transaction
    final = install.store / install.txid()
    assert lg.verify_safety_snapshot(final)["transaction_id"] == install.txid()
    monkeypatch.setattr(lg, "mark_transaction_step", real)
    assert str(refusal(install.create)) == "snapshot_already_exists"
    assert sorted(p.name for p in install.store.iterdir()) == [install.txid()]


def test_store_access_list_on_windows(install, monkeypatch):
    calls = []
    monkeypatch.setattr(lg, "_run_windows_tool", lambda cmd: calls.append(list(cmd)))
    install.create()
    assert calls == []  # not on this platform
    monkeypatch.setattr(lg, "_is_windows", lambda: True)
    monkeypatch.setenv("SystemRoot", "D:\\Win")
    (install.store / install.txid()).rename(install.base / "moved")
    set_journal(install, transaction_id="second-transaction")
    install.create()
    assert calls == [["D:\\Win\\System32\\icacls.exe", str(install.store), "/inheritance:r", "/grant:r",
                      "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"]]

    def failing(cmd):
        raise E("command_failed:icacls.exe")

    monkeypatch.setattr(lg, "_run_windows_tool", failing)
    set_journal(install, transaction_id="third-transaction")
    assert install.create().transaction_id == "third-transaction"


def child_install_script(inst, body):
    return f"""
        import json, os, signal, dataclasses
        from app.services import liftguard as lg
        plan = lg.SafetySnapshotPlan(**json.loads({json.dumps(dataclasses.asdict(inst.plan))!r}))
        journal = {str(inst.journal)!r}
        {body}
    """


def test_file_size_limit_mid_copy(install):
    (install.program / "big.bin").write_bytes(os.urandom(3 * 1048576))
    body = """
        try:
            lg.create_safety_snapshot(journal, plan=plan)
        except lg.SafetySnapshotError as e:
            print(json.dumps([str(e), type(e.__cause__).__name__, e.__cause__.errno]))
    """
    out = json.loads(run_child(child_install_script(install, body), fsize_limit=1048576).stdout)
    assert out == ["snapshot_failed", "OSError", 27]  # EFBIG
    assert failed_steps(install)[-1] == ("SNAPSHOT_FAILED", "FAILED", {"reason": "OSError"})
    assert list(install.store.iterdir()) == []


def test_a_run_killed_mid_copy_is_followed_by_a_clean_one(install):
    body = """
        pid = os.fork()
        if pid == 0:
            real = lg._copy_file_verified
            def copy_then_die(source, target):
                real(source, target)
                os.kill(os.getpid(), signal.SIGKILL)
            lg._copy_file_verified = copy_then_die
            lg.create_safety_snapshot(journal, plan=plan)
            os._exit(0)
        print(json.dumps(os.waitpid(pid, 0)[1]))
    """
    status = json.loads(run_child(child_install_script(install, body)).stdout)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal_kill()
    leftover = list(install.store.iterdir())
    assert len(leftover) == 1 and leftover[0].name.startswith(f".{install.txid()}.partial-")
    assert install.doc()["current_step"] == "SNAPSHOT_IN_PROGRESS"
    # and one an earlier, cancelled transaction's killed snapshot left
    (install.store / f".an-earlier-transaction.partial-{'ab' * 16}" / "database").mkdir(parents=True)

    result = install.create()
    assert install.doc()["current_step"] == "SNAPSHOT_VERIFIED"
    assert lg.verify_safety_snapshot(result.snapshot_root)["file_count"] == result.file_count
    names = sorted(p.name for p in install.store.iterdir())
    assert names == [install.txid()]  # the dead runs' staging folders went with the next run


def signal_kill():
    import signal

    return signal.SIGKILL
