"""The upgrade's write barrier against what zeroes statistics and what kills
runs: power cuts (PostgreSQL stopped in immediate mode), pg_stat_reset(), a
run killed after its health gate, and clients other than the backend. Real
PostgreSQL cluster, real Alembic."""

import psycopg2
import pytest

from app.services import liftsequence as ls
from app.services import schemarewind as sr
from installation import ServiceRunner, failing_on_the_new_version, tree_bytes, words_match


class Killed(BaseException):
    """The upgrade's process dies here: nothing of it catches this."""


class At(ServiceRunner):
    """Runs each (words, after, action) once, just before or after the first
    command holding the words; an action may raise Killed."""

    def __init__(self, world, *moments):
        super().__init__(world)
        self.moments = [list(m) + [False] for m in moments]

    def fire(self, command, after):
        for moment in self.moments:
            words, when, action, done = moment
            if not done and when == after and words_match(command, words):
                moment[3] = True
                action()

    def __call__(self, command, env_updates, timeout_seconds):
        self.fire(command, False)
        result = super().__call__(command, env_updates, timeout_seconds)
        self.fire(command, True)
        return result


def killed():
    raise Killed()


def wholly(world, version):
    (revision,), = world.cluster.sql("SELECT version_num FROM alembic_version")
    return (tree_bytes(world.program)["VERSION"], revision) == ({"1.4.0": b"1.4.0\n", "1.5.0": b"1.5.0\n"}[version],
                                                                {"1.4.0": "a1", "1.5.0": "b2"}[version])


def mark_schema(world):
    return world.cluster.sql("SELECT count(*) FROM pg_namespace WHERE nspname = 'upgrade_write_mark'")[0][0]


def test_a_write_between_two_statistics_wipes_is_never_undone(ready_for_migration):
    # a power cut after the schema change (every counter zeroed before clients
    # are admitted), a phone revoked through 1.5.0, a power cut again, and
    # 1.5.0 failing its health check: the counters read alike, the write stands
    world = ready_for_migration()
    cluster = world.cluster
    runner = At(world, (("alembic", "upgrade"), True, cluster.power_cut),
                (("start", "QuorvelServer"), True,
                 lambda: (cluster.sql("UPDATE patients SET name = 'Mona A.' WHERE id = 1"), cluster.power_cut())))
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_required_recovery$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    assert cluster.sql("SELECT name FROM patients WHERE id = 1") == [("Mona A.",)]
    assert wholly(world, "1.5.0") and runner.commands("pg_restore") == []
    doc = world.read_journal()
    assert doc["history"][-1]["details"]["code"] == "rollback_clinic_wrote_since_dump:public.patients"
    # the backend that could not be replaced serves again
    assert world.health()["app_version"] == "1.5.0"


@pytest.mark.parametrize("wipe", ["pg_stat_reset", "power cut"])
def test_a_wipe_with_no_write_lets_the_rollback_restore(ready_for_migration, wipe):
    # the counters zeroed between 1.5.0's first start and the rollback, and no
    # clinic write: the rollback restores (the old counters read a write here)
    world = ready_for_migration()
    cluster = world.cluster
    action = (lambda: cluster.sql("SELECT pg_stat_reset()")) if wipe == "pg_stat_reset" else cluster.power_cut
    runner = At(world, (("start", "QuorvelServer"), True, action))
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    assert wholly(world, "1.4.0") and cluster.tables() == world.a_tables
    assert mark_schema(world) == 0


def test_a_power_cut_just_before_the_first_start_is_no_clinic_write(ready_for_migration):
    world = ready_for_migration()
    runner = At(world, (("start", "QuorvelServer"), False, lambda: (world.cluster.power_cut(), killed())))
    with pytest.raises(Killed):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner)
    done = ls.recover_interrupted_upgrade(world.journal, migration_plan=world.migration_plan(),
                                          command_runner=ServiceRunner(world),
                                          health_probe=failing_on_the_new_version)
    assert done["action"] == "rolled_back"
    assert wholly(world, "1.4.0") and world.cluster.tables() == world.a_tables
    assert world.read_journal()["status"] == "ROLLED_BACK"


def test_a_power_cut_inside_the_rollback_after_the_program_files_are_back(ready_for_migration, monkeypatch):
    world = ready_for_migration()
    restore_runtime_files = sr._restore_runtime_files

    def then_power_cut(*args):
        restore_runtime_files(*args)
        world.cluster.power_cut()
        raise Killed()

    monkeypatch.setattr(sr, "_restore_runtime_files", then_power_cut)
    with pytest.raises(Killed):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=ServiceRunner(world),
                                                    health_probe=failing_on_the_new_version)
    monkeypatch.undo()
    assert tree_bytes(world.program)["VERSION"] == b"1.4.0\n"  # the program files are back, not the database
    runner = ServiceRunner(world)
    done = ls.recover_interrupted_upgrade(world.journal, migration_plan=world.migration_plan(),
                                          command_runner=runner, health_probe=failing_on_the_new_version)
    assert done["action"] == "rolled_back", world.read_journal()["history"][-1]
    assert wholly(world, "1.4.0") and world.cluster.tables() == world.a_tables
    # the check that passed before the cut is not taken again
    steps = [e["step"] for e in world.read_journal()["history"]]
    assert steps.count("ROLLBACK_CLIENT_WRITES_CHECKED") == 1
    assert runner.commands("upgrade_write_mark.first_write") == []


def test_a_run_killed_after_its_health_gate_is_completed_by_the_recovery(ready_for_migration, monkeypatch):
    world = ready_for_migration()
    resolve = sr.resolve_transaction

    def killed_at_completion(*args, **kw):
        if kw.get("status") == "COMPLETED":
            raise Killed()
        return resolve(*args, **kw)

    monkeypatch.setattr(sr, "resolve_transaction", killed_at_completion)
    with pytest.raises(Killed):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=ServiceRunner(world))
    monkeypatch.undo()
    serving = (world.root / "backend.pid").read_text()
    world.cluster.sql("UPDATE patients SET name = 'Mona A.' WHERE id = 1")  # the clinic works through 1.5.0
    runner = ServiceRunner(world)
    done = ls.recover_interrupted_upgrade(world.journal, migration_plan=world.migration_plan(), command_runner=runner)
    assert done["action"] == "completed"
    assert world.read_journal()["status"] == "COMPLETED"
    assert wholly(world, "1.5.0") and world.cluster.sql("SELECT name FROM patients WHERE id = 1") == [("Mona A.",)]
    # the serving backend was never stopped; nothing of the barrier is left
    assert runner.commands("sc.exe", "stop") == [] and (world.root / "backend.pid").read_text() == serving
    assert mark_schema(world) == 0
    assert list(world.snapshot.parent.glob(".*.migration.dump*")) == []


CLOSED = "0c1d2e3f405162738495a6b7c8d9e0f1"


@pytest.mark.parametrize("end", ["completed", "rolled back", "recovery of an open transaction"])
def test_the_dumps_of_closed_transactions_go(ready_for_migration, end):
    world = ready_for_migration(b2_fails=end == "rolled back")
    store = world.snapshot.parent
    for name in (f".{CLOSED}.migration.dump", f".{CLOSED}.migration.dump.tmp"):
        (store / name).write_bytes(b"PGDMP every patient with owners")
    (store / "notes.migration.dump").write_bytes(b"not a dump of ours")
    if end == "recovery of an open transaction":
        with pytest.raises(Killed):
            sr.execute_database_migration_with_rollback(
                str(world.journal), plan=world.migration_plan(),
                command_runner=At(world, (("alembic", "upgrade"), False, killed)))
        own = store / f".{world.TRANSACTION}.migration.dump"
        assert own.is_file()
        # the recovery rolls back with this one; the closed one's goes first
        monkey = At(world, (("pg_restore", "--list"), False,
                            lambda: (assert_gone(store), None)))
        done = ls.recover_interrupted_upgrade(world.journal, migration_plan=world.migration_plan(),
                                              command_runner=monkey, health_probe=failing_on_the_new_version)
        assert done["action"] == "rolled_back" and monkey.moments[0][3]
    else:
        try:
            sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                        command_runner=ServiceRunner(world))
        except sr.MigrationRollbackError:
            assert end == "rolled back"
    assert sorted(p.name for p in store.glob(".*migration.dump*")) == []
    assert (store / "notes.migration.dump").is_file()


def assert_gone(store):
    assert not (store / f".{CLOSED}.migration.dump").exists()
    assert not (store / f".{CLOSED}.migration.dump.tmp").exists()


def settings(world):
    return sorted(world.cluster.sql(
        "SELECT setrole, setdatabase <> 0, setconfig FROM pg_db_role_setting "
        "WHERE setdatabase IN (0, (SELECT oid FROM pg_database WHERE datname = 'clinic'))"))


def test_an_all_roles_setting_is_not_the_databases_own(ready_for_migration):
    world = ready_for_migration(b2_fails=True)
    cluster = world.cluster
    cluster.sql("ALTER DATABASE clinic SET timezone = 'Africa/Cairo'")
    before = settings(world)
    try:
        runner = At(world, (("alembic", "upgrade"), False, lambda: cluster.sql("ALTER ROLE ALL SET lock_timeout = '5s'")))
        with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$"):
            sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                        command_runner=runner)
        assert settings(world) == before
    finally:
        cluster.sql("ALTER ROLE ALL RESET ALL")
        cluster.sql("ALTER DATABASE clinic RESET ALL")


def connects_as(cluster, role):
    try:
        psycopg2.connect(host=str(cluster.sock), port=cluster.port, user=role, dbname="clinic").close()
        return True
    except psycopg2.OperationalError:
        return False


@pytest.mark.parametrize("failure", [None, "b2 fails", "health fails"])
def test_other_clients_are_held_out_and_their_grants_come_back(ready_for_migration, failure):
    world = ready_for_migration(b2_fails=failure == "b2 fails")
    cluster = world.cluster
    cluster.sql("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'reporting') THEN "
                "CREATE ROLE reporting LOGIN; END IF; END $$", "postgres")
    cluster.sql("REVOKE CONNECT ON DATABASE clinic FROM PUBLIC")
    cluster.sql("GRANT CONNECT ON DATABASE clinic TO reporting")
    acl = cluster.sql("SELECT datacl::text FROM pg_database WHERE datname = 'clinic'")
    report = psycopg2.connect(host=str(cluster.sock), port=cluster.port, user="reporting", dbname="clinic")
    seen = {}

    def during_schema_change():
        seen["session ended"] = report.closed or _ended(report)
        seen["reconnects"] = connects_as(cluster, "reporting")

    runner = At(world, (("alembic", "upgrade"), False, during_schema_change))
    try:
        sr.execute_database_migration_with_rollback(
            str(world.journal), plan=world.migration_plan(), command_runner=runner,
            health_probe=failing_on_the_new_version if failure == "health fails" else None)
    except sr.MigrationRollbackError:
        assert failure
    finally:
        report.close()
    assert seen == {"session ended": True, "reconnects": False}
    assert cluster.sql("SELECT datacl::text FROM pg_database WHERE datname = 'clinic'") == acl
    assert connects_as(cluster, "reporting")


def _ended(conn):
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT 1")
        return False
    except psycopg2.Error:
        return True


# cases the stateful upgrade test found (test_clinic_at_work.py)

def test_a_superuser_write_inside_the_rollback_fails_instead_of_being_restored_over(ready_for_migration):
    # a superuser is not refused a connection: once the rollback's check
    # passed, its write fails rather than vanish under the restore
    world = ready_for_migration(b2_fails=True)
    seen = {}

    def second_server():
        try:
            world.cluster.sql("INSERT INTO patients (name) VALUES ('Patient 80')")
            seen["saved"] = True
        except psycopg2.Error as error:
            seen["refused"] = str(error)

    runner = At(world, (("pg_restore", "--list"), False, second_server))
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner)
    assert "being restored" in seen["refused"]
    assert wholly(world, "1.4.0") and world.cluster.tables() == world.a_tables


def test_a_run_killed_right_after_arming_the_mark_leaves_none(ready_for_migration):
    world = ready_for_migration()
    with pytest.raises(Killed):
        sr.execute_database_migration_with_rollback(
            str(world.journal), plan=world.migration_plan(),
            command_runner=At(world, (("CREATE SCHEMA upgrade_write_mark",), True, killed)))
    done = ls.recover_interrupted_upgrade(world.journal, migration_plan=world.migration_plan(),
                                          command_runner=ServiceRunner(world))
    assert done["action"] == "rolled_back"
    assert wholly(world, "1.4.0") and world.cluster.tables() == world.a_tables
    assert mark_schema(world) == 0 and list(world.snapshot.parent.glob(".*.migration.dump*")) == []


def test_a_set_aside_tree_that_cannot_be_deleted_leaves_the_root_and_a_later_run_removes_it(ready_for_migration, monkeypatch):
    import shutil

    world = ready_for_migration(b2_fails=True)
    rmtree = shutil.rmtree

    def locked_dll(path, *args, **kw):
        if ".failed-" in str(path) and not kw.get("ignore_errors"):
            raise PermissionError(13, "the old server.dll is in use", str(path))
        return rmtree(path, *args, **kw)

    monkeypatch.setattr(shutil, "rmtree", locked_dll)
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=ServiceRunner(world))
    monkeypatch.undo()
    left = world.program.parent / f".{world.program.name}.left-failed-{world.TRANSACTION}"
    files = [e for e in world.read_journal()["history"] if e["step"] == "ROLLBACK_FILES_RESTORED"]
    assert files[-1]["details"] == {"set_aside_left": str(left)}
    # the program root holds 1.4.0's files and nothing of the rollback's
    assert tree_bytes(world.program) == world.a_program
    assert (left / "VERSION").read_bytes() == b"1.5.0\n"
    ls.recover_interrupted_upgrade(world.journal, migration_plan=world.migration_plan(),
                                   command_runner=ServiceRunner(world))
    assert not left.exists()


def write_as_the_schema_change(cluster, form):
    """A clinic client's update under the schema change's application_name."""
    params = {"host": str(cluster.sock), "port": cluster.port, "user": "postgres", "dbname": "clinic"}
    if form == "connection":
        params["application_name"] = "upgrade_schema_change"
    conn = psycopg2.connect(**params)
    try:
        with conn, conn.cursor() as cur:
            if form == "set local":
                cur.execute("SET LOCAL application_name = 'upgrade_schema_change'")
            cur.execute("UPDATE patients SET name = 'Mona A.' WHERE id = 1")
    finally:
        conn.close()


@pytest.mark.parametrize("form", ["connection", "set local"])
def test_a_client_borrowing_the_schema_changes_name_after_admission_is_still_marked(ready_for_migration, form):
    # anyone may name a session like the schema change; once clients are
    # admitted that name no longer exempts a write, so the rollback refuses
    # instead of restoring over what the clinic was told was saved
    world = ready_for_migration()
    cluster = world.cluster
    runner = At(world, (("start", "QuorvelServer"), True, lambda: write_as_the_schema_change(cluster, form)))
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_required_recovery$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    assert cluster.sql("SELECT name FROM patients WHERE id = 1") == [("Mona A.",)]
    assert wholly(world, "1.5.0") and runner.commands("pg_restore") == []
    doc = world.read_journal()
    assert doc["history"][-1]["details"]["code"] == "rollback_clinic_wrote_since_dump:public.patients"


def copy_a_patient(cluster):
    import io

    conn = psycopg2.connect(host=str(cluster.sock), port=cluster.port, user="postgres", dbname="clinic")
    try:
        with conn, conn.cursor() as cur:
            cur.execute("CREATE TEMPORARY TABLE incoming ON COMMIT DROP AS SELECT * FROM patients WHERE false")
            cur.execute("INSERT INTO incoming SELECT * FROM patients WHERE id = 1")
            cur.execute("UPDATE incoming SET id = 9001")
            out = io.StringIO()
            cur.copy_expert("COPY incoming TO STDOUT", out)
            cur.copy_expert("COPY patients FROM STDIN", io.StringIO(out.getvalue()))
    finally:
        conn.close()


@pytest.mark.parametrize("form, code", [
    ("copy", "rollback_clinic_wrote_since_dump:public.patients"),
    ("truncate cascade", "rollback_clinic_wrote_since_dump:public.patients"),
    ("large object", "rollback_clinic_wrote_since_dump:pg_catalog.pg_largeobject"),
])
def test_writes_that_take_no_insert_statement_are_marked(ready_for_migration, form, code):
    # COPY and TRUNCATE ... CASCADE reach the mark through its row and
    # truncation triggers, a large object through the catalogs' digest
    world = ready_for_migration()
    cluster = world.cluster
    write = {"copy": lambda: copy_a_patient(cluster),
             "truncate cascade": lambda: cluster.sql("TRUNCATE patients CASCADE"),
             "large object": lambda: cluster.sql("SELECT lo_from_bytea(0, 'x-ray')")}[form]
    runner = At(world, (("start", "QuorvelServer"), True, write))
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_required_recovery$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    assert wholly(world, "1.5.0") and runner.commands("pg_restore") == []
    assert world.read_journal()["history"][-1]["details"]["code"] == code


def as_role(cluster, role, statement):
    conn = psycopg2.connect(host=str(cluster.sock), port=cluster.port, user=role, dbname="clinic")
    conn.autocommit = True
    try:
        with conn.cursor() as cur:
            cur.execute(statement)
    finally:
        conn.close()


@pytest.mark.parametrize("failure", [None, "health fails"])
def test_a_grant_made_by_a_role_with_grant_option_is_held_out_and_comes_back(ready_for_migration, failure):
    # the front desk's admin role was given CONNECT with grant option and gave
    # it on to the reporting tool: the owner's revoke alone leaves that grant
    world = ready_for_migration()
    cluster = world.cluster
    for role in ("desk_admin", "reporting"):
        cluster.sql(f"DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '{role}') THEN "
                    f"CREATE ROLE {role} LOGIN; END IF; END $$", "postgres")
    cluster.sql("REVOKE CONNECT ON DATABASE clinic FROM PUBLIC")
    cluster.sql("GRANT CONNECT ON DATABASE clinic TO desk_admin WITH GRANT OPTION")
    as_role(cluster, "desk_admin", "GRANT CONNECT ON DATABASE clinic TO reporting")
    acl = cluster.sql("SELECT datacl::text FROM pg_database WHERE datname = 'clinic'")
    seen = {}

    def during_schema_change():
        seen["reporting"] = connects_as(cluster, "reporting")
        seen["desk_admin"] = connects_as(cluster, "desk_admin")

    runner = At(world, (("alembic", "upgrade"), False, during_schema_change))
    try:
        sr.execute_database_migration_with_rollback(
            str(world.journal), plan=world.migration_plan(), command_runner=runner,
            health_probe=failing_on_the_new_version if failure else None)
    except sr.MigrationRollbackError as refused:
        assert failure and str(refused) == "migration_failed_rolled_back"
    assert seen == {"reporting": False, "desk_admin": False}
    assert cluster.sql("SELECT datacl::text FROM pg_database WHERE datname = 'clinic'") == acl
    assert connects_as(cluster, "reporting")


def test_grants_recorded_as_plain_names_come_back_from_the_owner(ready_for_migration):
    # a journal written before grantors were kept holds names (None for PUBLIC)
    world = ready_for_migration()
    cluster = world.cluster
    cluster.sql("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'reporting') THEN "
                "CREATE ROLE reporting LOGIN; END IF; END $$", "postgres")
    cluster.sql("REVOKE CONNECT ON DATABASE clinic FROM PUBLIC")
    cluster.sql("REVOKE CONNECT ON DATABASE clinic FROM reporting")
    sr._release_clients(world.migration_plan(), runner=ServiceRunner(world), pg_env=cluster.env(),
                        grantees=["reporting", None, "gone_role"])
    acl = cluster.sql("SELECT datacl::text FROM pg_database WHERE datname = 'clinic'")[0][0]
    assert "reporting=c/postgres" in acl and "=Tc/postgres" in acl
    assert connects_as(cluster, "reporting")


# the upgraded program's own start-up seeding

def token_file(world):
    return world.programdata / "runtime" / "upgrade-seeding.token"


def test_a_failed_health_gate_after_the_seeding_rolls_back(ready_for_migration):
    # 1.5.0 seeds its new defaults before it listens, then fails its health
    # check: its seeding is no clinic write, so the rollback restores and
    # 1.4.0 serves the database as it was
    world = ready_for_migration(seeding=True)
    seen = {}

    def seeded():
        seen["settings"] = world.cluster.sql("SELECT key FROM clinic_settings ORDER BY 1")
        seen["token mode"] = token_file(world).stat().st_mode & 0o777
        seen["token"] = token_file(world).read_text()

    runner = At(world, (("start", "QuorvelServer"), True, seeded))
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    assert seen["settings"] == [("app.product_name",), ("ui.help_text_default_off_v20757",)]
    assert seen["token mode"] == 0o600
    assert wholly(world, "1.4.0") and world.cluster.tables() == world.a_tables
    assert world.health()["app_version"] == "1.4.0" and world.read_journal()["status"] == "ROLLED_BACK"
    # the token was never on a command line, and nothing of it is left
    assert not any(seen["token"] in " ".join(c) + repr(env) for c, env in runner.calls)
    assert not token_file(world).exists() and mark_schema(world) == 0


REGISTER = "SELECT upgrade_write_mark.register_seeding(%s)"

# what a client can see or copy of the seeding, tried in its write's own
# transaction: (statement, its argument from what the client read)
COPIES = {
    "the backend's role": (None, None),
    "the schema change's name": ("SET LOCAL application_name = 'upgrade_schema_change'", None),
    "the call without the token": (REGISTER, lambda cur, world: None),
    "a guessed token": (REGISTER, lambda cur, world: "0" * 64),
    "the kept digest": (REGISTER, lambda cur, world: (cur.execute("SELECT token_sha256 FROM upgrade_write_mark.seeding"),
                                                      cur.fetchone()[0])[1]),
    "the token replayed": (REGISTER, lambda cur, world: token_file(world).read_text()),
}


# before the backend's start (the clients just let in again) and after its seeding
BEFORE_START, AFTER_SEEDING = (("GRANT CONNECT",), True), (("start", "QuorvelServer"), True)


@pytest.mark.parametrize("moment, copy", [pytest.param(AFTER_SEEDING, copy, id=f"after the seeding: {copy}")
                                          for copy in COPIES] +
                         [pytest.param(BEFORE_START, copy, id=f"before the start: {copy}")
                          for copy in COPIES if copy != "the token replayed"])
def test_a_client_copying_the_seeding_is_still_marked(ready_for_migration, moment, copy):
    world = ready_for_migration(seeding=True)
    cluster = world.cluster
    seen = {}

    def client():
        conn = psycopg2.connect(host=str(cluster.sock), port=cluster.port, user="postgres", dbname="clinic")
        try:
            with conn, conn.cursor() as cur:
                statement, argument = COPIES[copy]
                if statement:
                    cur.execute("SAVEPOINT copied")
                    try:
                        cur.execute(statement, (argument(cur, world),) if argument else None)
                        cur.execute("RELEASE SAVEPOINT copied")
                        seen["taken"] = True
                    except psycopg2.Error:
                        cur.execute("ROLLBACK TO SAVEPOINT copied")
                        seen["refused"] = True
                cur.execute("UPDATE patients SET name = 'Mona A.' WHERE id = 1")
        finally:
            conn.close()

    runner = At(world, (*moment, client))
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_required_recovery$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    assert seen == ({"refused": True} if COPIES[copy][0] == REGISTER else
                    {"taken": True} if COPIES[copy][0] else {})
    assert cluster.sql("SELECT name FROM patients WHERE id = 1") == [("Mona A.",)]
    assert wholly(world, "1.5.0") and runner.commands("pg_restore") == []
    assert world.read_journal()["history"][-1]["details"]["code"] == "rollback_clinic_wrote_since_dump:public.patients"


NOTE_BEFORE_ADMISSION = "INSERT INTO patient_notes (patient_id, body) VALUES (1, 'written before admission')"


@pytest.mark.parametrize("b2_fails, write, refused", [
    # the step that made the table committed, the next one failed: the
    # rollback restores over the step that made it
    (True, NOTE_BEFORE_ADMISSION, True),
    # the whole schema change committed, 1.5.0 fails its health check
    (False, NOTE_BEFORE_ADMISSION, True),
    # a table of the client's own, made and written: nothing refuses the
    # making, so the mark names it and the rollback leaves it, whether found
    # at admission or, the schema change failing, by the rollback's check
    (False, "CREATE TABLE scratch (n int); INSERT INTO scratch VALUES (7)", False),
    (True, "CREATE TABLE scratch (n int); INSERT INTO scratch VALUES (7)", False),
])
def test_a_superuser_write_to_a_table_the_schema_change_made_is_never_undone(ready_for_migration, b2_fails, write,
                                                                             refused):
    # before admission a superuser can still connect; a table made after the
    # migration's dump must refuse its write as the older tables do, or be
    # named by the mark, or a rollback restores over it
    world = ready_for_migration(b2_fails=b2_fails)
    seen = {}

    def superuser():
        try:
            world.cluster.sql(write)
            seen["saved"] = True
        except psycopg2.Error as error:
            seen["refused"] = str(error)

    runner = At(world, (("upgrade", "head"), True, superuser))
    with pytest.raises(sr.MigrationRollbackError) as failed:
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    if refused:
        assert "being upgraded" in seen["refused"]
        assert str(failed.value) == "migration_failed_rolled_back"
        assert wholly(world, "1.4.0") and world.cluster.tables() == world.a_tables
    else:
        assert seen == {"saved": True}
        assert world.cluster.sql("SELECT n FROM scratch") == [(7,)]
        assert world.read_journal()["history"][-1]["details"]["code"] == \
            "rollback_clinic_wrote_since_dump:public.scratch"


# a second server (a superuser: no grant keeps it out) whose transaction
# spans the rollback's reading of the mark

def superuser_session(cluster, **kw):
    return psycopg2.connect(host=str(cluster.sock), port=cluster.port, user="postgres", dbname="clinic", **kw)


def save_a_patient(conn):
    try:
        with conn, conn.cursor() as cur:
            cur.execute("UPDATE patients SET name = 'Mona A.' WHERE id = 1")
        return "saved"
    except psycopg2.Error as error:
        return str(error)
    finally:
        conn.close()


def test_a_write_after_the_rollbacks_reading_from_an_older_snapshot_is_refused(ready_for_migration):
    # the second server's repeatable-read transaction took its snapshot before
    # the reading closed the mark and writes after it: a closing it cannot
    # see must still stop the write, or the restore undoes what it saved
    world = ready_for_migration()
    seen = {}

    def begin():
        seen["conn"] = superuser_session(world.cluster)
        seen["conn"].set_session(isolation_level="REPEATABLE READ")
        with seen["conn"].cursor() as cur:
            cur.execute("SELECT count(*) FROM patients")

    reading = ("upgrade_mark_reading",)
    runner = At(world, (reading, False, begin), (reading, True, lambda: seen.update(outcome=save_a_patient(seen["conn"]))))
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    assert "being restored" in seen["outcome"]
    assert wholly(world, "1.4.0") and world.cluster.tables() == world.a_tables


def test_a_repeatable_read_write_after_the_first_mark_is_not_refused(ready_for_migration):
    # 1.5.0 serves in repeatable read: a transaction whose snapshot is older
    # than the first mark must still save (the mark is already taken)
    world = ready_for_migration()
    cluster = world.cluster
    seen = {}

    def two_clinic_writes():
        older = superuser_session(cluster)
        older.set_session(isolation_level="REPEATABLE READ")
        with older.cursor() as cur:
            cur.execute("SELECT count(*) FROM patients")
        cluster.sql("UPDATE patients SET name = 'Karim B.' WHERE id = 2")
        seen["older"] = save_a_patient(older)

    runner = At(world, (("start", "QuorvelServer"), True, two_clinic_writes))
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_required_recovery$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    assert seen == {"older": "saved"}
    assert cluster.sql("SELECT name FROM patients WHERE id IN (1, 2) ORDER BY id") == [("Mona A.",), ("Karim B.",)]
    assert world.read_journal()["history"][-1]["details"]["code"] == "rollback_clinic_wrote_since_dump:public.patients"



B1_WITH_AN_AUTOCOMMIT_BLOCK = '''\
import os

import psycopg2
from alembic import op

revision = 'b1'
down_revision = 'a1'


def another_server():
    # a second server's note while the step's table stands committed and
    # the step has not yet filled it (no token of the schema change)
    conn = psycopg2.connect(dbname=os.environ["PGDATABASE"], options="-c application_name=other_server")
    conn.autocommit = True
    try:
        with conn.cursor() as cur:
            cur.execute("INSERT INTO patient_notes (patient_id, body) VALUES (3, 'from the other server')")
        outcome = "saved"
    except psycopg2.Error as error:
        outcome = str(error)
    finally:
        conn.close()
    with open(os.environ["OTHER_SERVER_OUTCOME"], "w") as out:
        out.write(outcome)


def upgrade():
    op.execute("CREATE TABLE patient_notes (id serial PRIMARY KEY, "
               "patient_id int NOT NULL REFERENCES patients(id), body text NOT NULL)")
    with op.get_context().autocommit_block():
        op.execute("CREATE INDEX CONCURRENTLY patient_notes_patient ON patient_notes (patient_id)")
        if os.environ.get("OTHER_SERVER_OUTCOME"):
            another_server()
    op.execute("INSERT INTO patient_notes (patient_id, body) SELECT id, note FROM patients WHERE note IS NOT NULL")
    op.execute("ALTER TABLE patients DROP COLUMN note")


def downgrade():
    pass
'''


# the step's table made by a command of its own, or as an element of the
# schema the step makes for it
MADE_AS = {
    "table": lambda migration: migration,
    "schema element": lambda migration: migration.replace(
        '"CREATE TABLE patient_notes (', '"CREATE SCHEMA records CREATE TABLE patient_notes (').replace(
        "ON patient_notes", "ON records.patient_notes").replace(
        "INTO patient_notes", "INTO records.patient_notes"),
}


def migrate(world, health):
    """The migration with a health gate that fails or passes on the new
    version: it ends rolled back to wholly 1.4.0, or completed on wholly
    1.5.0."""
    run = lambda: sr.execute_database_migration_with_rollback(  # noqa: E731
        str(world.journal), plan=world.migration_plan(), command_runner=ServiceRunner(world),
        health_probe=failing_on_the_new_version if health == "fails" else None)
    if health == "fails":
        with pytest.raises(sr.MigrationRollbackError) as failed:
            run()
        assert str(failed.value) == "migration_failed_rolled_back", world.read_journal()["history"][-1]
        assert wholly(world, "1.4.0")
    else:
        run()
        assert world.read_journal()["status"] == "COMPLETED", world.read_journal()["history"][-1]
        assert wholly(world, "1.5.0")


@pytest.mark.parametrize("made, health, other_server", [
    ("table", "fails", False), ("table", "fails", True), ("table", "passes", False),
    ("schema element", "fails", False), ("schema element", "fails", True), ("schema element", "passes", False)])
def test_a_step_that_commits_inside_itself_is_no_clinic_write(ready_for_migration, monkeypatch, tmp_path, made,
                                                              health, other_server):
    # an index built concurrently commits the step's table before the step
    # fills it: what the schema change itself wrote is no clinic write, so a
    # failed health gate still rolls back, while a second server's note in
    # between is refused like any other write before admission
    world = ready_for_migration()
    (world.versions / "b1.py").write_text(MADE_AS[made](B1_WITH_AN_AUTOCOMMIT_BLOCK))
    notes = "records.patient_notes" if made == "schema element" else "patient_notes"
    outcome = tmp_path / "other-server.txt"
    if other_server:
        monkeypatch.setenv("OTHER_SERVER_OUTCOME", str(outcome))
    migrate(world, health)
    if health == "fails":
        assert world.cluster.tables() == world.a_tables
    else:
        assert world.cluster.sql(f"SELECT patient_id, body FROM {notes} ORDER BY id") == [
            (1, "مريضة حساسية"), (2, "x-ray 2026")]
    if other_server:
        assert "being upgraded" in outcome.read_text()
    # nothing of the mark outlives the upgrade
    assert world.cluster.sql("SELECT count(*) FROM pg_event_trigger") == [(0,)] and mark_schema(world) == 0


XRAYS = """
CREATE TABLE xrays (id int NOT NULL, taken date NOT NULL, tooth int) PARTITION BY RANGE (taken);
CREATE TABLE xrays_2026 PARTITION OF xrays FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');
INSERT INTO xrays VALUES (1, '2026-03-04', 14);
"""


@pytest.mark.parametrize("write, code", [
    (None, None),
    ("INSERT INTO xrays VALUES (2, '2026-05-06', 21)", "rollback_clinic_wrote_since_dump:public.xrays_2026"),
    ("UPDATE xrays_2026 SET tooth = 15", "rollback_clinic_wrote_since_dump:public.xrays_2026"),
    ("TRUNCATE xrays_2026", "rollback_clinic_wrote_since_dump:public.xrays_2026"),
])
def test_a_partitioned_table_is_watched_through_its_partitions(ready_for_migration, write, code):
    world = ready_for_migration()
    cluster = world.cluster
    cluster.sql(XRAYS)
    before = cluster.tables()
    runner = At(world, (("start", "QuorvelServer"), True, lambda: write and cluster.sql(write)))
    with pytest.raises(sr.MigrationRollbackError) as failed:
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    if code is None:
        assert str(failed.value) == "migration_failed_rolled_back", world.read_journal()["history"][-1]
        assert wholly(world, "1.4.0") and cluster.tables() == before
    else:
        assert str(failed.value) == "migration_failed_required_recovery"
        assert world.read_journal()["history"][-1]["details"]["code"] == code
        assert wholly(world, "1.5.0") and runner.commands("pg_restore") == []


@pytest.mark.parametrize("maintenance", [
    "ALTER TABLE visits DISABLE TRIGGER upgrade_write_mark",
    # put back after a bulk load, but for the origin role only
    "ALTER TABLE visits ENABLE TRIGGER upgrade_write_mark",
    "DROP TRIGGER upgrade_write_mark_truncate ON visits",
])
def test_a_mark_turned_off_refuses_in_words_and_the_clinic_writes_again(ready_for_migration, maintenance):
    # a maintenance tool turns a trigger of the mark off after admission: the
    # rollback cannot read the mark and refuses, and the upgraded program
    # serves on: the clinic's writes are taken again, not refused as if the
    # database were being restored
    world = ready_for_migration()
    cluster = world.cluster
    runner = At(world, (("start", "QuorvelServer"), True, lambda: cluster.sql(maintenance)))
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_required_recovery$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    assert world.read_journal()["history"][-1]["details"]["code"] == \
        "rollback_write_mark_unreadable:unwatched:public.visits"
    assert wholly(world, "1.5.0") and runner.commands("pg_restore") == []
    assert save_a_patient(superuser_session(cluster)) == "saved"


# (made before the upgrade, drawn through 1.5.0 with no row written, drawn
# after the rollback, whether the sequence counts down)
NUMBERS = {
    "serial": (None, "SELECT nextval('patients_id_seq')", "SELECT nextval('patients_id_seq')", False),
    "identity": ("CREATE TABLE lab_orders (id bigint GENERATED ALWAYS AS IDENTITY, lab text)",
                 "SELECT nextval(pg_get_serial_sequence('lab_orders', 'id'))",
                 "SELECT nextval(pg_get_serial_sequence('lab_orders', 'id'))", False),
    # counting down, wrapping at its bound: two numbers from the top
    "descending": ("CREATE SEQUENCE tray_numbers INCREMENT -1 MINVALUE 1 MAXVALUE 500 START 500 CYCLE",
                   "SELECT nextval('tray_numbers'), nextval('tray_numbers')", "SELECT nextval('tray_numbers')", True),
    # renamed over the upgraded database: still the patients' numbers
    "renamed": (None, "ALTER SEQUENCE patients_id_seq RENAME TO patient_numbers; SELECT nextval('patient_numbers')",
                "SELECT nextval('patients_id_seq')", False),
    # moved with its table to another schema, then renamed: neither its name
    # nor its column's is the one the restored database has
    "moved": (None, "CREATE SCHEMA records; ALTER TABLE patients SET SCHEMA records; "
              "ALTER TABLE records.patients RENAME TO people; "
              "ALTER SEQUENCE records.patients_id_seq RENAME TO people_id_seq; "
              "SELECT nextval('records.people_id_seq')", "SELECT nextval('patients_id_seq')", False),
}


@pytest.mark.parametrize("case", sorted(NUMBERS))
def test_a_number_drawn_after_admission_is_never_drawn_again(ready_for_migration, case):
    # 1.5.0 draws the next number for a form the front desk prints, then
    # fails its health check before any row is written with it
    made, draw, draw_again, down = NUMBERS[case]
    world = ready_for_migration()
    cluster = world.cluster
    if made:
        cluster.sql(made)
    drawn = []
    runner = At(world, (("start", "QuorvelServer"), True, lambda: drawn.extend(cluster.sql(draw)[0])))
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    assert wholly(world, "1.4.0")
    (again,), = cluster.sql(draw_again)
    assert (again < min(drawn)) if down else (again > max(drawn)), (drawn, again)


def test_a_clinic_of_many_sequences_is_rolled_back_past_every_number(ready_for_migration):
    # more sequences than one command line holds the states of: each is
    # still moved on past the number 1.5.0 drew from it
    world = ready_for_migration()
    cluster = world.cluster
    cluster.sql("DO $$ BEGIN FOR i IN 1..1500 LOOP "
                "EXECUTE format('CREATE SEQUENCE tray_number_%s_of_the_surgery_wing', i); END LOOP; END $$")
    draw = ("SELECT array_agg(nextval(format('tray_number_%s_of_the_surgery_wing', i)) ORDER BY i) "
            "FROM generate_series(1, 1500) AS i")
    runner = At(world, (("start", "QuorvelServer"), True, lambda: cluster.sql(draw)))
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    assert wholly(world, "1.4.0")
    assert cluster.sql(draw) == [([2] * 1500,)]


def test_a_power_cut_inside_the_restore_never_draws_a_number_twice(ready_for_migration, monkeypatch):
    # the rollback cut off once the database is emptied and once more when it
    # is restored but its sequences are not yet moved on: the live numbers
    # read before the drop are gone from the database, the recovery still
    # knows them
    world = ready_for_migration()
    cluster = world.cluster
    drawn = []

    def cut():
        cluster.power_cut()
        raise Killed()

    runner = At(world, (("start", "QuorvelServer"), True,
                        lambda: drawn.extend(cluster.sql("SELECT nextval('patients_id_seq')")[0])),
                (("pg_restore", "--clean"), False, cut))
    with pytest.raises(Killed):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    assert cluster.sql("SELECT count(*) FROM pg_class WHERE relname = 'patients_id_seq'") == [(0,)]
    carry = sr._carry_sequences

    def restored_then_cut(*args, **kw):
        drawn.append("restored")
        cluster.power_cut()
        raise Killed()

    monkeypatch.setattr(sr, "_carry_sequences", restored_then_cut)
    with pytest.raises(Killed):
        ls.recover_interrupted_upgrade(world.journal, migration_plan=world.migration_plan(),
                                       command_runner=ServiceRunner(world), health_probe=failing_on_the_new_version)
    monkeypatch.setattr(sr, "_carry_sequences", carry)
    done = ls.recover_interrupted_upgrade(world.journal, migration_plan=world.migration_plan(),
                                          command_runner=ServiceRunner(world), health_probe=failing_on_the_new_version)
    assert done["action"] == "rolled_back", world.read_journal()["history"][-1]
    assert wholly(world, "1.4.0") and cluster.tables() == world.a_tables
    assert drawn[1:] == ["restored"]
    assert cluster.sql("SELECT nextval('patients_id_seq')")[0][0] > drawn[0]


@pytest.mark.parametrize("write, code, teeth", [
    (None, None, [(14,)]),
    ("INSERT INTO replaced_crowns.items VALUES (21, 'e.max')", "rollback_clinic_wrote_since_dump:replaced_crowns.items",
     [(14,), (21,)]),
    ("UPDATE replaced_crowns.items SET tooth = 21", "rollback_clinic_wrote_since_dump:replaced_crowns.items", [(21,)]),
])
def test_a_clinic_schema_named_like_a_kept_one_is_watched(ready_for_migration, write, code, teeth):
    # the clinic keeps its replaced crowns in a schema of its own; only the
    # stamped names an earlier build's rollbacks gave are kept schemas
    world = ready_for_migration()
    cluster = world.cluster
    cluster.sql("CREATE SCHEMA replaced_crowns; CREATE TABLE replaced_crowns.items (tooth int, note text); "
                "INSERT INTO replaced_crowns.items VALUES (14, 'zirconia')")
    runner = At(world, (("start", "QuorvelServer"), True, lambda: write and cluster.sql(write)))
    with pytest.raises(sr.MigrationRollbackError) as failed:
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    if code is None:
        assert str(failed.value) == "migration_failed_rolled_back", world.read_journal()["history"][-1]
        assert wholly(world, "1.4.0")
    else:
        assert str(failed.value) == "migration_failed_required_recovery"
        assert world.read_journal()["history"][-1]["details"]["code"] == code
        assert wholly(world, "1.5.0")
    assert cluster.sql("SELECT tooth FROM replaced_crowns.items ORDER BY 1") == teeth


@pytest.mark.parametrize("b2_fails", [False, True])
def test_every_step_in_one_transaction_keeps_the_barrier(ready_for_migration, b2_fails):
    # a migration environment that runs every step in one transaction: the
    # table b1 makes is watched before that transaction commits, so a
    # superuser's note right after is refused and the rollback restores
    world = ready_for_migration(b2_fails=b2_fails)
    env_py = world.runtime / "migrations" / "env.py"
    env_py.write_text(env_py.read_text().replace("transaction_per_migration=True", "transaction_per_migration=False"))
    assert "transaction_per_migration=False" in env_py.read_text()
    seen = {}

    def superuser():
        try:
            world.cluster.sql(NOTE_BEFORE_ADMISSION)
            seen["saved"] = True
        except psycopg2.Error as error:
            seen["refused"] = str(error)

    runner = At(world, (("upgrade", "head"), True, superuser))
    with pytest.raises(sr.MigrationRollbackError, match="^migration_failed_rolled_back$"):
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=runner, health_probe=failing_on_the_new_version)
    assert "being upgraded" in seen["refused"] or (b2_fails and "patient_notes" in seen["refused"])
    assert wholly(world, "1.4.0") and world.cluster.tables() == world.a_tables


# a step that attaches a partition: one it makes in the step, or a table
# the clinic kept before the upgrade (already watched when the step begins)
ATTACHED = {
    "made in the step": (None, "CREATE TABLE xrays_2027 (LIKE xrays)", "xrays_2027",
                         "FOR VALUES FROM ('2027-01-01') TO ('2028-01-01')"),
    "kept before": ("CREATE TABLE xrays_2025 (LIKE xrays); INSERT INTO xrays_2025 VALUES (7, '2025-02-03', 36)",
                    None, "xrays_2025", "FOR VALUES FROM ('2025-01-01') TO ('2026-01-01')"),
}


@pytest.mark.parametrize("health", ["passes", "fails"])
@pytest.mark.parametrize("case", sorted(ATTACHED))
def test_a_step_that_attaches_a_partition_is_no_clinic_write(ready_for_migration, case, health):
    before_upgrade, made, table, bounds = ATTACHED[case]
    world = ready_for_migration()
    cluster = world.cluster
    cluster.sql(XRAYS)
    if before_upgrade:
        cluster.sql(before_upgrade)
    before = cluster.tables()
    steps = (f'    op.execute("{made}")\n' if made else "") + \
        f'    op.execute("ALTER TABLE xrays ATTACH PARTITION {table} {bounds}")\n'
    migration = B1_WITH_AN_AUTOCOMMIT_BLOCK.replace('    op.execute("ALTER TABLE patients DROP COLUMN note")\n',
                                                    steps + '    op.execute("ALTER TABLE patients DROP COLUMN note")\n')
    assert steps in migration
    (world.versions / "b1.py").write_text(migration)
    migrate(world, health)
    if health == "fails":
        # the schema change itself went through: the health gate failed it
        assert "MIGRATION_CLIENTS_ADMITTED" in [event["step"] for event in world.read_journal()["history"]]
        assert cluster.tables() == before
    else:
        assert cluster.sql(f"SELECT count(*) FROM pg_inherits WHERE inhrelid = '{table}'::regclass") == [(1,)]


# what the step does after a second server made and wrote a table of its
# own while the step's index was built: nothing more, statistics for every
# table, or a change of every table's rights (which rewrites the catalogue
# row of the other server's table in the step's transaction)
AFTER_THE_OTHER_SERVER = {
    "nothing": "",
    "analyze": "ANALYZE",
    "grant": "GRANT SELECT ON ALL TABLES IN SCHEMA public TO PUBLIC",
}


@pytest.mark.parametrize("after", sorted(AFTER_THE_OTHER_SERVER))
def test_a_table_another_server_made_during_a_step_is_named_by_the_mark(ready_for_migration, monkeypatch, tmp_path,
                                                                        after):
    world = ready_for_migration()
    cluster = world.cluster
    migration = B1_WITH_AN_AUTOCOMMIT_BLOCK.replace(
        '"INSERT INTO patient_notes (patient_id, body) VALUES (3, \'from the other server\')"',
        '"CREATE TABLE scratch (n int); INSERT INTO scratch VALUES (7)"')
    then = AFTER_THE_OTHER_SERVER[after]
    migration = migration.replace('    op.execute("ALTER TABLE patients DROP COLUMN note")\n',
                                  (f'    op.execute("{then}")\n' if then else "") +
                                  '    op.execute("ALTER TABLE patients DROP COLUMN note")\n')
    assert "CREATE TABLE scratch" in migration and then in migration
    (world.versions / "b1.py").write_text(migration)
    outcome = tmp_path / "other-server.txt"
    monkeypatch.setenv("OTHER_SERVER_OUTCOME", str(outcome))
    with pytest.raises(sr.MigrationRollbackError) as failed:
        sr.execute_database_migration_with_rollback(str(world.journal), plan=world.migration_plan(),
                                                    command_runner=ServiceRunner(world),
                                                    health_probe=failing_on_the_new_version)
    assert outcome.read_text() == "saved"
    # the second server's table is the clinic's: never restored over
    assert str(failed.value) == "migration_failed_required_recovery", world.read_journal()["history"][-1]
    assert world.read_journal()["history"][-1]["details"]["code"] == "rollback_clinic_wrote_since_dump:public.scratch"
    assert cluster.sql("SELECT n FROM scratch") == [(7,)]
