"""Putting program tree, runtime files and database back from the snapshot and
the migration's own dump, and telling the clinic's writes."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from app.services import schemarewind as sr

from .. import uninstrumented
from installation import PG_BIN, tree_bytes, tree_files

TX = "tx-1"


def snapshot_with(tmp_path, *, program=True, runtime=("backend.env", "runtime-info.env")):
    snap = tmp_path / "snap"
    if program:
        (snap / "program" / "bin").mkdir(parents=True)
        (snap / "program" / "app.exe").write_bytes(b"A" * 5000)
        (snap / "program" / "bin" / "lib.dll").write_bytes(b"old lib")
        for p in (snap / "program").rglob("*"):
            if p.is_file():
                p.chmod(0o600)
    (snap / "runtime").mkdir(parents=True)
    for name in runtime:
        (snap / "runtime" / name).write_text(f"{name} from A\n")
        (snap / "runtime" / name).chmod(0o600)
    return snap


def installed_tree(tmp_path):
    root = tmp_path / "apps" / "Quorvel Pro"
    (root / "bin").mkdir(parents=True)
    (root / "app.exe").write_bytes(b"B" * 7000)
    (root / "bin" / "new.dll").write_bytes(b"new")
    return root


def beside(root):
    return sorted(p.name for p in root.parent.iterdir() if p != root)


def test_program_swapped_in_whole(tmp_path):
    snap, root = snapshot_with(tmp_path), installed_tree(tmp_path)
    outside = tmp_path / "outside.txt"
    outside.write_text("linked content")
    (snap / "program" / "bin" / "link.txt").symlink_to(outside)
    sr._restore_program(snap, root, TX)
    got = tree_files(root)
    assert sorted(got) == ["app.exe", "bin/lib.dll", "bin/link.txt"]
    assert got["app.exe"] == (b"A" * 5000, 0o600)
    assert not (root / "bin" / "link.txt").is_symlink() and got["bin/link.txt"][0] == b"linked content"
    assert beside(root) == []


def with_clinic_folders(snap, root):
    """The snapshot's copies of two clinic folders; the installed tree's own, one
    of them made after the snapshot, and a program file named like a folder."""
    (snap / "program" / "uploads").mkdir()
    (snap / "program" / "uploads" / "old.png").write_bytes(b"deleted by the clinic since")
    (snap / "program" / "Backups").mkdir()
    (snap / "program" / "Backups" / "monday.zip").write_bytes(b"old backup")
    (snap / "program" / "uploads.txt").write_text("a program file")
    (root / "uploads" / "2026").mkdir(parents=True)
    (root / "uploads" / "2026" / "xray.png").write_bytes(b"\x89PNG written after the snapshot")
    (root / "IMAGING").mkdir()
    (root / "IMAGING" / "scan.dcm").write_bytes(b"DICM")
    (root / "logs").mkdir()  # an empty one stays too


def test_clinic_folders_of_the_installed_tree_are_kept(tmp_path):
    snap, root = snapshot_with(tmp_path), installed_tree(tmp_path)
    with_clinic_folders(snap, root)
    sr._restore_program(snap, root, TX)
    assert sorted(tree_bytes(root).items()) == [
        ("IMAGING/scan.dcm", b"DICM"), ("app.exe", b"A" * 5000), ("bin/lib.dll", b"old lib"),
        ("uploads.txt", b"a program file"), ("uploads/2026/xray.png", b"\x89PNG written after the snapshot")]
    assert (root / "logs").is_dir() and not (root / "Backups").exists()
    assert beside(root) == []


def test_clinic_folder_that_cannot_move_does_not_stop_the_restore(tmp_path):
    snap, root = snapshot_with(tmp_path), installed_tree(tmp_path)
    with_clinic_folders(snap, root)
    chattr("+i", root / "IMAGING")  # never renamed, so never in the way
    try:
        assert sr._restore_program(snap, root, TX) is None
    finally:
        chattr("-i", root / "IMAGING")
    assert tree_bytes(root)["IMAGING/scan.dcm"] == b"DICM" and tree_bytes(root)["app.exe"] == b"A" * 5000
    assert beside(root) == []


def test_program_entry_that_cannot_move_puts_the_installed_tree_back(tmp_path):
    snap, root = snapshot_with(tmp_path), installed_tree(tmp_path)
    with_clinic_folders(snap, root)
    before = tree_files(root)
    chattr("+i", root / "bin")  # app.exe has moved aside already
    try:
        with pytest.raises(sr.MigrationRollbackError, match="^program_restore_failed$") as raised:
            sr._restore_program(snap, root, TX)
    finally:
        chattr("-i", root / "bin")
    assert isinstance(raised.value.__cause__, PermissionError)
    assert tree_files(root) == before and (root / "logs").is_dir()
    assert beside(root) == []


def test_restored_entry_that_cannot_move_in_puts_the_installed_tree_back(tmp_path):
    """A whole copy left ready by an earlier call, one of whose entries cannot
    move into the program root: the files that did go back into the copy, and
    the next call, once the entry can move, restores from a fresh copy."""
    snap, root = snapshot_with(tmp_path), installed_tree(tmp_path)
    with_clinic_folders(snap, root)
    before = tree_files(root)
    ready = root.parent / ".Quorvel Pro.rollback-tx-1.ready"
    shutil.copytree(snap / "program", ready, ignore=lambda d, names: [
        n for n in names if d == str(snap / "program") and n.lower() in ("uploads", "backups")])
    chattr("+i", ready / "bin")  # app.exe moves in first
    try:
        with pytest.raises(sr.MigrationRollbackError, match="^program_restore_failed$") as raised:
            sr._restore_program(snap, root, TX)
        assert isinstance(raised.value.__cause__, PermissionError)
        assert tree_files(root) == before
        assert beside(root) == [".Quorvel Pro.rollback-tx-1.staging"]  # the discarded copy's rest
    finally:
        chattr("-i", root.parent / ".Quorvel Pro.rollback-tx-1.staging" / "bin")
    assert sr._restore_program(snap, root, TX) is None
    assert tree_bytes(root)["app.exe"] == b"A" * 5000 and tree_bytes(root)["IMAGING/scan.dcm"] == b"DICM"
    assert beside(root) == []


def test_missing_program_snapshot_touches_nothing(tmp_path):
    snap, root = snapshot_with(tmp_path, program=False), installed_tree(tmp_path)
    with pytest.raises(sr.MigrationRollbackError, match="^program_snapshot_missing$"):
        sr._restore_program(snap, root, TX)
    assert beside(root) == []


@pytest.mark.parametrize("leftover,as_folder,conflict", [
    (".Quorvel Pro.rollback-tx-1.staging", True, False),   # a stale copy: made again
    (".Quorvel Pro.rollback-tx-1.staging", False, True),   # no copy of ours: left alone
    (".Quorvel Pro.failed-tx-1", False, True),
    (".Quorvel Pro.failed-tx-2", True, False),             # another transaction's: no matter
    (".Quorvel Pro.failed-tx-2", False, False),
])
def test_leftovers_of_this_transaction_are_redone_or_refused(tmp_path, leftover, as_folder, conflict):
    snap, root = snapshot_with(tmp_path), installed_tree(tmp_path)
    left = root.parent / leftover
    if as_folder:
        left.mkdir()
        (left / "half.dll").write_text("part of a copy")
    else:
        left.write_text("kept")
    if conflict:
        with pytest.raises(sr.MigrationRollbackError, match="^rollback_staging_conflict$"):
            sr._restore_program(snap, root, TX)
        assert tree_files(root)["app.exe"][0] == b"B" * 7000
        assert left.read_text() == "kept"
        return
    assert sr._restore_program(snap, root, TX) is None
    assert sorted(tree_files(root)) == ["app.exe", "bin/lib.dll"]
    assert tree_files(root)["app.exe"][0] == b"A" * 5000
    assert left.exists() == leftover.endswith("tx-2")


def test_stale_staging_holding_a_clinic_folder_is_refused(tmp_path):
    snap, root = snapshot_with(tmp_path), installed_tree(tmp_path)
    stale = root.parent / ".Quorvel Pro.rollback-tx-1.staging"
    (stale / "uploads").mkdir(parents=True)
    (stale / "uploads" / "x.png").write_bytes(b"a clinic file")
    with pytest.raises(sr.MigrationRollbackError, match="^rollback_staging_conflict$"):
        sr._restore_program(snap, root, TX)
    assert (stale / "uploads" / "x.png").read_bytes() == b"a clinic file"


def test_failed_copy_removes_its_staging_folder_and_a_retry_succeeds(tmp_path):
    snap, root = snapshot_with(tmp_path), installed_tree(tmp_path)
    (snap / "program" / "bin" / "dangling").symlink_to(tmp_path / "gone")
    with pytest.raises(OSError) as raised:
        sr._restore_program(snap, root, TX)
    assert not isinstance(raised.value, sr.MigrationRollbackError)
    assert beside(root) == []
    assert tree_files(root)["app.exe"][0] == b"B" * 7000
    (snap / "program" / "bin" / "dangling").unlink()
    sr._restore_program(snap, root, TX)
    assert tree_files(root)["app.exe"][0] == b"A" * 5000 and beside(root) == []


@pytest.mark.parametrize("stopped_at", ["set_aside", "swapped", "carried_some"])
def test_a_swap_under_way_is_finished(tmp_path, stopped_at):
    """The states a killed swap leaves, made by hand: the next call finishes
    it with every clinic file in the restored tree."""
    snap, root = snapshot_with(tmp_path), installed_tree(tmp_path)
    with_clinic_folders(snap, root)
    staging = root.parent / ".Quorvel Pro.rollback-tx-1.staging"
    aside = root.parent / ".Quorvel Pro.failed-tx-1"
    shutil.copytree(snap / "program", staging, ignore=lambda d, names: [
        n for n in names if d == str(snap / "program") and n.lower() in ("uploads", "backups")])
    os.rename(root, aside)
    if stopped_at in ("swapped", "carried_some"):
        os.rename(staging, root)
    if stopped_at == "carried_some":
        os.rename(aside / "uploads", root / "uploads")
    sr._restore_program(snap, root, TX)
    assert sorted(tree_bytes(root).items()) == [
        ("IMAGING/scan.dcm", b"DICM"), ("app.exe", b"A" * 5000), ("bin/lib.dll", b"old lib"),
        ("uploads.txt", b"a program file"), ("uploads/2026/xray.png", b"\x89PNG written after the snapshot")]
    assert (root / "logs").is_dir() and beside(root) == []


def test_set_aside_alone_goes_back_and_the_restore_starts_over(tmp_path):
    snap, root = snapshot_with(tmp_path), installed_tree(tmp_path)
    aside = root.parent / ".Quorvel Pro.failed-tx-1"
    os.rename(root, aside)  # a put-back cut short after the restored tree left
    sr._restore_program(snap, root, TX)
    assert tree_files(root)["app.exe"][0] == b"A" * 5000 and beside(root) == []


def chattr(flag, path):
    subprocess.run(["chattr", flag, str(path)], check=True)


def own_folders(root):
    return sorted(p.name for p in root.iterdir() if p.name.startswith("."))


def test_program_files_that_cannot_move_stay_untouched(tmp_path):
    snap, root = snapshot_with(tmp_path), installed_tree(tmp_path)
    held = root / "bin"  # a folder held: it cannot be renamed
    chattr("+i", held)
    try:
        with pytest.raises(sr.MigrationRollbackError, match="^program_restore_failed$") as raised:
            sr._restore_program(snap, root, TX)
    finally:
        chattr("-i", held)
    assert isinstance(raised.value.__cause__, PermissionError)
    assert tree_files(root) == {"app.exe": (b"B" * 7000, 0o644), "bin/new.dll": (b"new", 0o644)}
    assert beside(root) == [] and own_folders(root) == []


def test_set_aside_tree_that_cannot_be_deleted_is_left_beside_the_root_and_named(tmp_path):
    # the tree leaves the program root (whose files are then the snapshot's
    # alone) and the next call removes it
    snap, root = snapshot_with(tmp_path), installed_tree(tmp_path)
    held = root / "bin" / "new.dll"
    chattr("+i", held)
    left = root.parent / f".{root.name}.left-failed-tx-1"
    try:
        assert sr._restore_program(snap, root, TX) == str(left)
        assert tree_files(root)["app.exe"][0] == b"A" * 5000
        assert beside(root) == [left.name] and own_folders(root) == []
    finally:
        chattr("-i", left / "bin" / "new.dll")
    assert sr._restore_program(snap, root, TX) is None  # the next call removes it
    assert beside(root) == [] and own_folders(root) == [] and tree_files(root)["app.exe"][0] == b"A" * 5000


def test_a_program_root_that_is_a_volume_of_its_own_is_restored(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root, and this run is not root")
    snap, root = snapshot_with(tmp_path), tmp_path / "apps" / "Quorvel Pro"
    root.mkdir(parents=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(root)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("a tmpfs cannot be mounted here: " + done.stderr.strip())
    try:
        (root / "bin").mkdir()
        (root / "app.exe").write_bytes(b"B" * 7000)
        (root / "uploads").mkdir()
        (root / "uploads" / "xray.png").write_bytes(b"x-ray")
        assert sr._restore_program(snap, root, TX) is None
        assert tree_bytes(root) == {"app.exe": b"A" * 5000, "bin/lib.dll": b"old lib", "uploads/xray.png": b"x-ray"}
        assert beside(root) == [] and own_folders(root) == []
    finally:
        subprocess.run(["umount", "-l", str(root)], check=False)


def test_runtime_files_restored_in_order_until_one_is_missing(tmp_path):
    snap = snapshot_with(tmp_path, runtime=("backend.env",))
    data = tmp_path / "ProgramData"
    data.mkdir()  # no runtime folder yet
    with pytest.raises(sr.MigrationRollbackError, match="^runtime_snapshot_missing:runtime-info.env$"):
        sr._restore_runtime_files(snap, data)
    assert tree_files(data / "runtime") == {"backend.env": (b"backend.env from A\n", 0o600)}


def test_copy_file_atomic_replaces_and_never_leaves_its_temporary(tmp_path):
    source, target = tmp_path / "src.env", tmp_path / "runtime" / "backend.env"
    source.write_text("new")
    source.chmod(0o640)
    os.utime(source, (1_000_000, 1_000_000))
    target.parent.mkdir()
    target.write_text("old")
    sr._copy_file_atomic(source, target)
    assert target.read_text() == "new" and target.stat().st_mtime == 1_000_000 and target.stat().st_mode & 0o777 == 0o640
    with pytest.raises(FileNotFoundError):
        sr._copy_file_atomic(tmp_path / "missing", target)
    os.mkdir(tmp_path / "runtime" / "blocked")  # a folder in the target's place: the rename fails
    with pytest.raises(IsADirectoryError):
        sr._copy_file_atomic(source, tmp_path / "runtime" / "blocked")
    assert sorted(p.name for p in target.parent.iterdir()) == ["backend.env", "blocked"]
    # the temporary files of copies killed part-way go with the next copy of that target
    (target.parent / "backend.env.k1l2.rollback.tmp").write_text("postgresql://user:secret@db")
    (target.parent / "other.env.k1l2.rollback.tmp").write_text("not this target's")
    sr._copy_file_atomic(source, target)
    assert sorted(p.name for p in target.parent.iterdir()) == ["backend.env", "blocked", "other.env.k1l2.rollback.tmp"]
    assert target.read_text() == "new"


# --------------------------------------------------------------------------
# The database


def restore_plan(tmp_path, **kw):
    fields = dict(edition="PRO", current_version="1.4.0", target_version="1.5.0", program_root="", programdata_root="",
                  snapshot_root="", target_versions_dir="", target_alembic_head="b2", python_executable="",
                  alembic_ini_path="", alembic_working_directory="", pg_restore_executable=str(PG_BIN / "pg_restore"),
                  psql_executable=str(PG_BIN / "psql"), pg_isready_executable="", postgres_env={},
                  health_url="", expected_product_variant="PRO", command_timeout_seconds=60)
    fields.update(kw)
    return sr.MigrationRollbackPlan(**fields)


def test_missing_dump_runs_no_program(tmp_path):
    calls = []
    with pytest.raises(sr.MigrationRollbackError, match="^database_snapshot_missing$"):
        sr._restore_database(tmp_path, restore_plan(tmp_path), runner=lambda *a: calls.append(a),
                             pg_env={"PGDATABASE": "clinic"})
    assert calls == []


def test_restore_commands_carry_the_connection_in_their_environment_only(tmp_path):
    (tmp_path / "database").mkdir()
    dump = tmp_path / "database" / "quorvel-before-upgrade.dump"
    dump.write_bytes(b"PGDMP")
    calls = []

    def runner(command, env, timeout):
        calls.append((command, env, timeout))
        return subprocess.CompletedProcess(command, 0, "1; 2615 2200 SCHEMA - public pg\n", "")

    env = {"PGHOST": "127.0.0.1", "PGPORT": "5432", "PGUSER": "u", "PGDATABASE": "clinic", "PGPASSWORD": "s3cret"}
    sr._restore_database(tmp_path, restore_plan(tmp_path), runner=runner, pg_env=env)
    (listing, env0, t0), (empty, env1, t1), (restore, env2, t2) = calls
    assert listing == [str(PG_BIN / "pg_restore"), "--list", str(dump)]
    assert empty[0] == str(PG_BIN / "psql") and "DROP SCHEMA %I CASCADE" in empty[-1]
    assert restore == [str(PG_BIN / "pg_restore"), "--clean", "--if-exists", "--no-owner", "--no-privileges",
                       "--exit-on-error", "--dbname", "clinic", str(dump)]
    assert env0 == env1 == env2 == env and t0 == t1 == t2 == 60
    assert not any("s3cret" in part for part in listing + empty + restore)


@pytest.fixture
def dumped(private_cluster, tmp_path):
    """The clinic database of the private cluster and a dump of it in a snapshot folder."""
    from installation import CLINIC_SQL

    private_cluster.sql("DROP DATABASE IF EXISTS clinic WITH (FORCE)", "postgres")
    private_cluster.sql("CREATE DATABASE clinic", "postgres")
    private_cluster.sql(CLINIC_SQL)
    (tmp_path / "database").mkdir()
    subprocess.run([str(PG_BIN / "pg_dump"), "-Fc", "-f", str(tmp_path / "database" / "quorvel-before-upgrade.dump")],
                   env=uninstrumented.environment(private_cluster.env()), check=True)
    return private_cluster


def test_restore_removes_what_the_upgrade_added(dumped, tmp_path):
    before = dumped.tables()
    dumped.sql("CREATE TABLE patient_notes (id serial PRIMARY KEY, patient_id int REFERENCES patients(id), body text)")
    dumped.sql("INSERT INTO patient_notes (patient_id, body) SELECT id, note FROM patients")
    dumped.sql("ALTER TABLE patients DROP COLUMN note")
    dumped.sql("CREATE SCHEMA reports; CREATE TABLE reports.daily (d date)")
    dumped.sql("UPDATE alembic_version SET version_num = 'b1'; DELETE FROM visits WHERE id > 100")
    sr._restore_database(tmp_path, restore_plan(tmp_path), runner=sr._default_command_runner, pg_env=dumped.env())
    assert dumped.tables() == before
    assert dumped.sql("SELECT nspname FROM pg_namespace WHERE nspname = 'public'") == [("public",)]


APP_ROLE_SQL = """
DO $$ BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'clinic_app') THEN CREATE ROLE clinic_app LOGIN; END IF;
END $$;
CREATE EXTENSION pg_trgm; CREATE EXTENSION "uuid-ossp"; CREATE EXTENSION pgcrypto;
CREATE SCHEMA clinic;
CREATE TABLE clinic.counters (key text PRIMARY KEY, value int);
CREATE SEQUENCE clinic.countdown INCREMENT -1 MINVALUE 1 MAXVALUE 100 START 100;
SELECT nextval('clinic.countdown'), nextval('clinic.countdown'), nextval('clinic.countdown');
GRANT USAGE, CREATE ON SCHEMA public TO clinic_app;
GRANT USAGE ON SCHEMA clinic TO clinic_app;
GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public, clinic TO clinic_app;
GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO clinic_app;
ALTER TABLE visits OWNER TO clinic_app;
ALTER ROLE clinic_app SET search_path = clinic, public;
ALTER ROLE clinic_app IN DATABASE clinic SET work_mem = '8MB';
ALTER DATABASE clinic SET statement_timeout = '90s';
DO $$ BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'odd "role" | name') THEN
        CREATE ROLE "odd ""role"" | name";
    END IF;
END $$;
ALTER ROLE "odd ""role"" | name" SET work_mem = '2MB';
CREATE SCHEMA replaced_tx_1_20261228000000_abcdef;
CREATE TABLE replaced_tx_1_20261228000000_abcdef.patients (id int, name text);
INSERT INTO replaced_tx_1_20261228000000_abcdef.patients VALUES (7, 'kept by an earlier build');
"""

# what a migration may do to them
MIGRATED_SQL = """
REVOKE ALL ON ALL TABLES IN SCHEMA public, clinic FROM clinic_app;
REVOKE ALL ON SCHEMA public FROM clinic_app;
ALTER TABLE visits OWNER TO postgres;
ALTER ROLE clinic_app RESET ALL;
ALTER ROLE clinic_app SET search_path = public;
ALTER DATABASE clinic RESET ALL;
DROP EXTENSION pgcrypto;
CREATE SCHEMA reports; CREATE TABLE reports.daily (d date);
ALTER TABLE patients DROP COLUMN note;
"""


# every relation's owner and the rights it grants, as they take effect
RIGHTS = """SELECT c.relname, c.relowner::regrole::text,
    array(SELECT a.grantee::regrole::text || ':' || a.privilege_type FROM aclexplode(coalesce(c.relacl,
          acldefault(CASE c.relkind WHEN 'S' THEN 's' ELSE 'r' END::"char", c.relowner))) a ORDER BY 1)
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname IN ('public', 'clinic') ORDER BY 1"""


def as_app(cluster, statement):
    import psycopg2

    conn = psycopg2.connect(host=str(cluster.sock), port=cluster.port, user="clinic_app", dbname="clinic")
    conn.autocommit = True
    try:
        with conn.cursor() as cur:
            cur.execute(statement)
            return cur.fetchall() if cur.description else None
    finally:
        conn.close()


def own_dump(cluster, tmp_path):
    plan, run = restore_plan(tmp_path), sr._default_command_runner
    target = tmp_path / ".tx-1.migration.dump"
    settings = sr._role_settings(plan, runner=run, pg_env=cluster.env())
    digest = sr._dump_database(plan, runner=run, pg_env=cluster.env(), target=target)
    return target, digest, settings


def test_the_migration_s_dump_brings_back_the_application_role_s_rights_and_settings(dumped, tmp_path):
    dumped.sql(APP_ROLE_SQL)
    before = dumped.tables(kept=True)
    rights = dumped.sql(RIGHTS)
    schema_rights = dumped.sql("SELECT nspname, nspacl::text FROM pg_namespace WHERE nspname IN ('public', 'clinic') ORDER BY 1")
    target, digest, settings = own_dump(dumped, tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".tx-1")) == [target.name]
    assert oct(target.stat().st_mode & 0o777) == oct(0o600)
    import hashlib
    assert digest == hashlib.sha256(target.read_bytes()).hexdigest()
    assert settings == [[None, True, ["statement_timeout=90s"]], ["clinic_app", False, ["search_path=clinic, public"]],
                        ["clinic_app", True, ["work_mem=8MB"]], ['odd "role" | name', False, ["work_mem=2MB"]]]

    dumped.sql(MIGRATED_SQL)
    plan, run = restore_plan(tmp_path), sr._default_command_runner
    sr._restore_database(tmp_path, plan, runner=run, pg_env=dumped.env(), dump=target)
    sr._put_role_settings(plan, runner=run, pg_env=dumped.env(), settings=settings)
    assert sr._role_settings(plan, runner=run, pg_env=dumped.env()) == settings
    # settings that stand as recorded are left alone: a role without the right to alter them puts them back
    sr._put_role_settings(plan, runner=run, pg_env={**dumped.env(), "PGUSER": "clinic_app"}, settings=settings)

    # the clinic's schemas as they were, the kept schema of an earlier build left alone
    assert dumped.tables(kept=True) == before
    assert dumped.sql(RIGHTS) == rights
    assert dumped.sql("SELECT nspname, nspacl::text FROM pg_namespace "
                      "WHERE nspname IN ('public', 'clinic') ORDER BY 1") == schema_rights
    # the application's own role works as before
    assert as_app(dumped, "SHOW search_path") == [("clinic, public",)]
    # a sequence comes back as it stood, in its own direction
    assert dumped.sql("SELECT nextval('clinic.countdown')") == [(97,)]
    assert as_app(dumped, "SHOW work_mem") == [("8MB",)] and as_app(dumped, "SHOW statement_timeout") == [("90s",)]
    as_app(dumped, "INSERT INTO patients (name) VALUES ('after the rollback')")
    as_app(dumped, "INSERT INTO counters VALUES ('file_number', 1004)")
    as_app(dumped, "CREATE TABLE public.app_scratch (x int)")
    assert as_app(dumped, "SELECT similarity('mona', 'mona'), length(gen_random_uuid()::text), "
                          "length(uuid_generate_v4()::text)") == [(1.0, 36, 36)]


def test_a_restore_over_extensions_in_public_does_not_fail(dumped, tmp_path):
    dumped.sql('CREATE EXTENSION pg_trgm; CREATE EXTENSION "uuid-ossp"; CREATE EXTENSION pgcrypto; '
               "CREATE INDEX patients_name_trgm ON patients USING gin (name gin_trgm_ops)")
    target, _digest, _settings = own_dump(dumped, tmp_path)
    before = dumped.tables()
    dumped.sql("UPDATE alembic_version SET version_num = 'b1'; DELETE FROM visits WHERE id > 100")
    for dump in (target, None):  # its own dump, and the snapshot's (taken before the extensions: they go)
        sr._restore_database(tmp_path, restore_plan(tmp_path), runner=sr._default_command_runner,
                             pg_env=dumped.env(), dump=dump)
    sr._restore_database(tmp_path, restore_plan(tmp_path), runner=sr._default_command_runner,
                         pg_env=dumped.env(), dump=target)
    assert dumped.tables() == before
    assert dumped.sql("SELECT extname FROM pg_extension ORDER BY 1") == [("pg_trgm",), ("pgcrypto",), ("plpgsql",),
                                                                          ("uuid-ossp",)]


def test_clinic_writes_are_told_by_counters_read_once_every_session_has_ended(dumped, tmp_path):
    import psycopg2

    plan, run = restore_plan(tmp_path), sr._default_command_runner

    def writes(wait=5):
        return sr._clinic_writes(plan, runner=run, pg_env=dumped.env(), wait_seconds=wait)

    first = writes()
    assert sr._changed_since(first, writes()) == []  # reading writes nothing
    dumped.sql("INSERT INTO patients (name) VALUES ('registered meanwhile')")
    second = writes()
    assert sr._changed_since(first, second) == ["public.patients", "public.patients_id_seq"]
    dumped.sql("DELETE FROM visits WHERE id = 1")
    dumped.sql("SELECT nextval('patients_id_seq')")  # a number handed out, no row
    assert sr._changed_since(second, writes()) == ["public.patients_id_seq", "public.visits"]
    assert sr._changed_since(None, second) == sorted([*second["tables"], *second["sequences"]])
    # a session still on the database may hold writes it has not counted yet
    held = psycopg2.connect(host=str(dumped.sock), port=dumped.port, user="postgres", dbname="clinic")
    try:
        with pytest.raises(sr.MigrationRollbackError, match="^clinic_write_check_failed$"):
            writes(wait=1)
    finally:
        held.close()


@pytest.mark.parametrize("broken", ["psql", "not an archive", "wrong program", "blank listing"])
def test_a_failed_restore_leaves_the_database_as_it_was_when_the_dump_does_not_read(dumped, tmp_path, fake_program,
                                                                                     broken):
    before = dumped.tables()
    env, plan = dumped.env(), restore_plan(tmp_path)
    if broken == "psql":
        env = {**env, "PGDATABASE": "no_such_db"}
    elif broken == "not an archive":
        (tmp_path / "database" / "quorvel-before-upgrade.dump").write_bytes(b"PGDMP not an archive")
    else:  # a pg_restore that cannot read the archive: it fails, or lists nothing
        program = fake_program("exit1" if broken == "wrong program" else "blank", "pg_restore")
        plan = restore_plan(tmp_path, pg_restore_executable=str(program))
    with pytest.raises(sr.MigrationRollbackError, match="^database_restore_failed$"):
        sr._restore_database(tmp_path, plan, runner=sr._default_command_runner, pg_env=env)
    assert dumped.tables() == before
