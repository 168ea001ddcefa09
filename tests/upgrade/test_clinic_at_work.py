"""An upgrade with the clinic at work: generated clinic actions (a patient
registered and numbered, a patient number drawn for a form, a phone revoked, a user deactivated, a mobile request
envelope opened, a payment recorded, reminders set and cleared) interleaved
at every stage of the upgrade with its failures (b2 failing, 1.5.0 failing
its health check, a run dying at any command), and the server seeding its
version's defaults at every start. After every step the
installation is wholly 1.4.0 or wholly 1.5.0, every file number was issued
once, no patient number is drawn twice, every revocation and replay record is in force, the seeded defaults
are the installed version's, and every action the
clinic was told was saved is there (a cleared reminder stays cleared), the
others refused at the time."""

import itertools

import psycopg2
import pytest
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule, run_state_machine_as_test

from app.services import liftsequence as ls
from app.services import schemarewind as sr
from installation import ServiceRunner, World, backend_serving
from ..stateful import shards

CLINIC_TABLES = """
CREATE TABLE IF NOT EXISTS clinic_settings (key text PRIMARY KEY, value text NOT NULL);
INSERT INTO clinic_settings VALUES ('patients.next_file_number', '1001');
CREATE TABLE file_numbers (number int PRIMARY KEY, patient_id int NOT NULL REFERENCES patients(id));
CREATE TABLE devices (phone text PRIMARY KEY, revoked boolean NOT NULL DEFAULT false);
INSERT INTO devices SELECT '0100000000' || g, false FROM generate_series(0, 3) g;
CREATE TABLE staff (name text PRIMARY KEY, active boolean NOT NULL DEFAULT true);
INSERT INTO staff SELECT 'user' || g, true FROM generate_series(0, 3) g;
CREATE TABLE envelope_replays (nonce text PRIMARY KEY);
CREATE TABLE payments (id serial PRIMARY KEY, amount numeric(10, 2) NOT NULL);
CREATE TABLE reminders (body text PRIMARY KEY);
"""

ACTIONS = ["register", "revoke", "deactivate", "envelope", "payment", "remind", "clear reminders",
           # the next patient number drawn for a printed form, no row written with it
           "draw number",
           # the database's own life and the clients that are not the backend: a power cut (PostgreSQL
           # stopped in immediate mode, every counter zeroed), a monitoring tool's pg_stat_reset(), and
           # a second server or reporting tool writing straight to the database at any moment, also
           # one copying what it can see of the server's start-up seeding (its name, its call), and one
           # writing to the table the schema change makes
           "power cut", "statistics reset", "other client", "copied seeding", "other client's note"]

# moments of every stage, (words of a command, which of them, just after it):
# the replacement, the migration, 1.5.0 at its health gate, the rollback and
# 1.4.0 started again
MOMENTS = [(("query", "QuorvelServer"), 1, False), (("stop", "QuorvelServer"), 1, False),
           (("stop", "QuorvelServer"), 1, True), (("query", "QuorvelPostgreSQL"), 1, False),
           (("pg_dump",), 1, False), (("pg_dump",), 1, True), (("alembic", "upgrade"), 1, True),
           (("SELECT 1",), 1, False), (("pg_stat_activity",), 1, True), (("start", "QuorvelServer"), 1, True),
           (("pg_stat_activity",), 2, False), (("pg_restore", "--list"), 1, False), (("DROP SCHEMA %I",), 1, False),
           (("pg_restore", "--clean"), 1, True), (("FROM CURRENT",), 1, False), (("start", "QuorvelServer"), 2, True),
           # the barrier's own steps: other clients held out, the write mark armed at the dump, the
           # clients let in again before the backend starts
           (("REVOKE CONNECT",), 1, True), (("CREATE SCHEMA upgrade_write_mark",), 1, True),
           (("GRANT CONNECT",), 1, False), (("GRANT CONNECT",), 1, True), (("upgrade_write_mark.first_write",), 1, True)]


class Killed(BaseException):
    """The upgrade's process dies here: nothing of it catches this."""


class Clinic:
    """The clinic's staff and devices, working through the backend: an action
    is saved only while a backend serves, otherwise refused at once."""

    def __init__(self, world):
        self.world = world
        self.numbers = {}  # file number -> patient name
        self.revoked, self.deactivated, self.opened, self.payments = set(), set(), set(), {}
        self.reminders, self.notes = set(), set()
        self.drawn = set()  # patient numbers drawn with no row
        self.refused = []
        self.saved = 0  # actions the clinic was told were saved
        self.counter = itertools.count()

    def backend_serving(self):
        return backend_serving(self.world.root)

    def act(self, kind):
        n = next(self.counter)
        cluster = self.world.cluster
        if kind in ("power cut", "statistics reset"):
            if cluster.running():
                cluster.power_cut() if kind == "power cut" else cluster.sql("SELECT pg_stat_reset()")
            return
        if kind in ("other client", "copied seeding", "other client's note"):
            # not through the backend: whenever the database takes it
            try:
                conn = psycopg2.connect(host=str(cluster.sock), port=cluster.port, user="postgres", dbname="clinic",
                                        application_name="upgrade_schema_change" if kind == "copied seeding" else "")
                try:
                    with conn, conn.cursor() as cur:
                        if kind == "copied seeding":
                            cur.execute("SAVEPOINT copied")
                            try:
                                cur.execute("SELECT upgrade_write_mark.register_seeding(%s)", (f"{n:064x}",))
                            except psycopg2.Error:
                                cur.execute("ROLLBACK TO SAVEPOINT copied")
                        if kind == "other client's note":
                            cur.execute("INSERT INTO patient_notes (patient_id, body) VALUES (1, %s)", (f"direct-{n}",))
                        else:
                            cur.execute("INSERT INTO envelope_replays VALUES (%s)", (f"direct-{n}",))
                finally:
                    conn.close()
            except psycopg2.Error:
                self.refused.append((kind, n))
                return
            (self.notes if kind == "other client's note" else self.opened).add(f"direct-{n}")
            self.saved += 1
            return
        if not self.backend_serving():
            self.refused.append((kind, n))
            return
        try:
            conn = psycopg2.connect(host=str(cluster.sock), port=cluster.port, user="postgres", dbname="clinic")
        except psycopg2.OperationalError:
            self.refused.append((kind, n))
            return
        try:
            with conn, conn.cursor() as cur:
                if kind == "register":
                    cur.execute("SELECT value FROM clinic_settings WHERE key = 'patients.next_file_number' "
                                "FOR UPDATE")
                    number = int(cur.fetchone()[0])
                    cur.execute("INSERT INTO patients (name) VALUES (%s) RETURNING id", (f"patient {n}",))
                    cur.execute("INSERT INTO file_numbers VALUES (%s, %s)", (number, cur.fetchone()[0]))
                    cur.execute("UPDATE clinic_settings SET value = %s WHERE key = 'patients.next_file_number'",
                                (str(number + 1),))
                elif kind == "revoke":
                    cur.execute("UPDATE devices SET revoked = true WHERE phone = %s", (f"0100000000{n % 4}",))
                elif kind == "deactivate":
                    cur.execute("UPDATE staff SET active = false WHERE name = %s", (f"user{n % 4}",))
                elif kind == "envelope":
                    cur.execute("INSERT INTO envelope_replays VALUES (%s)", (f"nonce-{n}",))
                elif kind == "remind":
                    cur.execute("INSERT INTO reminders VALUES (%s)", (f"reminder {n}",))
                elif kind == "clear reminders":  # erased on request: no row counted
                    cur.execute("TRUNCATE reminders")
                elif kind == "draw number":
                    cur.execute("SELECT nextval('patients_id_seq')")
                    drawn = cur.fetchone()[0]
                else:
                    cur.execute("INSERT INTO payments (amount) VALUES (%s) RETURNING id", (n + 0.5,))
                    payment = cur.fetchone()[0]
        finally:
            conn.close()
        # told saved
        self.saved += 1
        if kind == "register":
            assert number not in self.numbers, f"file number {number} issued twice"
            self.numbers[number] = f"patient {n}"
        elif kind == "revoke":
            self.revoked.add(f"0100000000{n % 4}")
        elif kind == "deactivate":
            self.deactivated.add(f"user{n % 4}")
        elif kind == "envelope":
            self.opened.add(f"nonce-{n}")
        elif kind == "remind":
            self.reminders.add(f"reminder {n}")
        elif kind == "clear reminders":
            self.reminders.clear()
        elif kind == "draw number":
            self.drawn.add(drawn)
        else:
            self.payments[payment] = n + 0.5


class Runner(ServiceRunner):
    """The upgrade's runner: at each of its moments the clinic tries its
    actions, and at the kill's moment the run dies."""

    def __init__(self, world, clinic, work=(), kill=None):
        super().__init__(world)
        self.clinic, self.work, self.kill_moment = clinic, list(work), kill
        self.seen = {}

    def __call__(self, command, env_updates, timeout_seconds):
        matching = {words for words, _nth, _after in [*[m for m, _ in self.work], self.kill_moment or ((), 0, 0)]
                    if words and all(any(w in str(p) for p in command) for w in words)}
        for words in matching:
            self.seen[words] = self.seen.get(words, 0) + 1
        self.at((False,), matching)
        done = super().__call__(command, env_updates, timeout_seconds)
        self.at((True,), matching)
        return done

    def at(self, after, matching):
        def now(moment):
            words, nth, just_after = moment
            return words in matching and self.seen[words] == nth and (just_after,) == after
        for moment, kind in self.work:
            if now(moment):
                self.clinic.act(kind)
        if self.kill_moment and now(self.kill_moment):
            self.at_kill()
            raise Killed()

    def at_kill(self):
        pass


class UpgradeWithClinicAtWork(RuleBasedStateMachine):
    make_world = None  # set by the test

    def __init__(self):
        super().__init__()
        self.world = world = type(self).make_world(snapshot=False, seeding=True)
        world.cluster.sql(CLINIC_TABLES)
        world.take_snapshot()
        world.stage_b()
        world.write_journal("SNAPSHOT_VERIFIED")
        ServiceRunner(world)(["sc.exe", "start", "QuorvelServer"], {}, 10)
        self.clinic = Clinic(world)
        self.upgrades = 0
        self.grants = self.connect_grants()

    def connect_grants(self):
        return sorted(self.world.cluster.sql(
            "SELECT a.grantee, a.privilege_type FROM pg_database d, "
            "aclexplode(coalesce(d.datacl, acldefault('d', d.datdba))) a WHERE d.datname = 'clinic'"))

    def status(self):
        return self.world.read_journal()["status"]

    def health(self, failing):
        def probe(url, timeout):
            payload = sr._default_health_probe(url, timeout)
            return {**payload, "ok": False} if failing and payload.get("app_version") == "1.5.0" else payload
        return probe

    @rule(kind=st.sampled_from(ACTIONS))
    def clinic_acts(self, kind):
        self.clinic.act(kind)

    # a first upgrade, and a second one (a new transaction with its own
    # snapshot) after the first was rolled back
    @precondition(lambda self: self.upgrades == 0 or (self.upgrades == 1 and self.status() == "ROLLED_BACK"))
    @rule(failure=st.sampled_from(["none", "b2 fails", "health fails"]),
          work=st.lists(st.tuples(st.sampled_from(MOMENTS), st.sampled_from(ACTIONS)), min_size=1, max_size=6),
          kill=st.none() | st.sampled_from(MOMENTS), cut_at_kill=st.booleans(),
          recovery_kill=st.none() | st.sampled_from(MOMENTS))
    def upgrade(self, failure, work, kill, cut_at_kill, recovery_kill):
        world = self.world
        if self.upgrades:
            world.TRANSACTION = f"{self.upgrades:032x}"
            world.snapshot = world.snapshot.parent / world.TRANSACTION
            world.take_snapshot()
            world.write_journal("SNAPSHOT_VERIFIED")
        self.upgrades += 1
        b2 = "    op.execute(\"ALTER TABLE visits ADD COLUMN room text\")\n"
        if failure == "b2 fails":
            b2 += "    op.execute(\"SELECT 1 / 0\")\n"
        (world.versions / "b2.py").write_text(
            "from alembic import op\n\nrevision = 'b2'\ndown_revision = 'b1'\n\n\ndef upgrade():\n" + b2)
        runner = Runner(world, self.clinic, work, kill)
        if cut_at_kill:  # the run dies with the power: PostgreSQL goes down with it
            runner.at_kill = lambda: world.cluster.power_cut() if world.cluster.running() else None
        health = self.health(failure == "health fails")
        saved = self.clinic.saved
        try:
            ls.execute_replacement_and_migration(
                str(world.journal), replacement_plan=world.replacement_plan(), migration_plan=world.migration_plan(),
                replacement_command_runner=lambda command, timeout: runner(command, {}, timeout),
                migration_command_runner=runner, health_probe=health)
        except Killed:
            # the start-up recovery, itself killed at a moment, then run again
            for recovery in (Runner(world, self.clinic, (), recovery_kill), ServiceRunner(world)):
                try:
                    ls.recover_interrupted_upgrade(world.journal, migration_plan=world.migration_plan(),
                                                   command_runner=recovery, health_probe=health)
                    break
                except Killed:
                    continue
                except ls.UpgradePipelineError:
                    break
        except ls.UpgradePipelineError:
            pass
        if self.status() == "REQUIRED_RECOVERY" and (world.program / "VERSION").read_text().strip() == "1.5.0":
            # a rollback is refused only over what the clinic was told was saved meanwhile, never over
            # the server's own start-up seeding
            assert self.clinic.saved > saved, world.read_journal()["history"][-1]

    @invariant()
    def wholly_one_version_and_nothing_lost(self):
        world, clinic = self.world, self.clinic
        version = (world.program / "VERSION").read_text().strip()
        (revision,), = world.cluster.sql("SELECT version_num FROM alembic_version")
        assert (version, revision) in {("1.4.0", "a1"), ("1.5.0", "b2")}
        doc = world.read_journal()
        if doc["status"] == "REQUIRED_RECOVERY":
            last = doc["history"][-1]
            if version == "1.5.0":  # a rollback refused: only over records written through 1.5.0
                assert last["details"]["code"].startswith("rollback_clinic_wrote_since_dump:"), last
            else:
                # the old program and database came back, and the backend was then not seen answering in time
                # (a starved machine's start): the journal asks for a person, and nothing below may be lost
                assert "ROLLBACK_FILES_RESTORED" in [e["step"] for e in doc["history"]], doc["history"]
        else:
            assert doc["status"] in {"IN_PROGRESS", "COMPLETED", "ROLLED_BACK"}, doc["status"]
        # every number issued once, and the counter past all of them
        numbers = dict(world.cluster.sql("SELECT f.number, p.name FROM file_numbers f "
                                         "JOIN patients p ON p.id = f.patient_id"))
        assert numbers == clinic.numbers
        (counter,), = world.cluster.sql("SELECT value::int FROM clinic_settings "
                                        "WHERE key = 'patients.next_file_number'")
        assert all(counter > number for number in numbers)
        # no patient number drawn is drawn again: the sequence stands past every one
        (next_number,), = world.cluster.sql("SELECT CASE WHEN is_called THEN last_value + 1 ELSE last_value END "
                                            "FROM patients_id_seq")
        assert all(next_number > number for number in clinic.drawn), (next_number, clinic.drawn)
        assert {p for (p,) in world.cluster.sql("SELECT phone FROM devices WHERE revoked")} == clinic.revoked
        assert {u for (u,) in world.cluster.sql("SELECT name FROM staff WHERE NOT active")} == clinic.deactivated
        assert {n for (n,) in world.cluster.sql("SELECT nonce FROM envelope_replays")} == clinic.opened
        assert {i: float(a) for i, a in world.cluster.sql("SELECT id, amount FROM payments")} == clinic.payments
        assert {r for (r,) in world.cluster.sql("SELECT body FROM reminders")} == clinic.reminders
        if clinic.notes:  # written to the table the schema change made: it stands, and they with it
            assert {b for (b,) in world.cluster.sql("SELECT body FROM patient_notes WHERE body LIKE 'direct-%'")} \
                == clinic.notes
        # no copy of the database is kept in it
        assert world.cluster.sql(r"SELECT count(*) FROM pg_namespace WHERE nspname LIKE 'replaced\_%'") == [(0,)]
        if doc["status"] in ("COMPLETED", "ROLLED_BACK"):
            # a closed upgrade leaves no dump, no mark and every grant as it was, with a server
            assert list(world.snapshot.parent.glob(".*.migration.dump*")) == []
            assert world.cluster.sql("SELECT count(*) FROM pg_namespace WHERE nspname = 'upgrade_write_mark'") == [(0,)]
            assert self.connect_grants() == self.grants
            assert world.health()["app_version"] == version
            # wholly one version: 1.5.0's own defaults only with 1.5.0, and no seeding token left
            seeded = {k for (k,) in world.cluster.sql("SELECT key FROM clinic_settings")}
            assert ("ui.help_text_default_off_v20757" in seeded) == (version == "1.5.0"), seeded
            assert not (world.programdata / "runtime" / "upgrade-seeding.token").exists()

    def teardown(self):
        self.world.stop_backend()


@pytest.mark.timeout(1800)  # a failure's shrinking runs many upgrades
@shards(4)
def test_an_upgrade_with_the_clinic_at_work(make_world, shard):
    UpgradeWithClinicAtWork.make_world = staticmethod(make_world)
    run_state_machine_as_test(shard.seeded(UpgradeWithClinicAtWork), settings=shard.budget(ci=20, local=400, steps=8))


# cases the machine found

def test_a_failed_health_gate_over_an_idle_clinic_rolls_back_past_the_seeding(make_world):
    # nothing the clinic saved, 1.5.0 seeded and failed its health check: the
    # rollback is not refused over the server's own seeding
    UpgradeWithClinicAtWork.make_world = staticmethod(make_world)
    machine = UpgradeWithClinicAtWork()
    try:
        machine.upgrade(failure="health fails", work=[((("query", "QuorvelServer"), 1, False), "power cut")],
                        kill=None, cut_at_kill=False, recovery_kill=None)
        machine.wholly_one_version_and_nothing_lost()
        assert machine.status() == "ROLLED_BACK"
    finally:
        machine.teardown()


def test_a_client_writing_during_a_schema_change_that_fails_leaves_wholly_1_4_0(make_world):
    # a second server (a superuser, whom REVOKE cannot hold out) writes just
    # after b2 failed with b1 in place: the write is refused at once, and the
    # rollback takes the database back to a1 instead of leaving 1.5.0 over b1
    UpgradeWithClinicAtWork.make_world = staticmethod(make_world)
    machine = UpgradeWithClinicAtWork()
    try:
        machine.upgrade(failure="b2 fails", work=[((("alembic", "upgrade"), 1, True), "other client")],
                        kill=None, cut_at_kill=False, recovery_kill=None)
        machine.wholly_one_version_and_nothing_lost()
        assert machine.status() == "ROLLED_BACK" and machine.clinic.refused == [("other client", 0)]
    finally:
        machine.teardown()


def test_a_superuser_under_the_schema_changes_name_before_admission_loses_nothing(make_world):
    # the second server names its session like the schema change while b2
    # runs: the name exempts nothing, its write fails at once, and the
    # rollback of the failed b2 undoes nothing it was told was saved
    UpgradeWithClinicAtWork.make_world = staticmethod(make_world)
    machine = UpgradeWithClinicAtWork()
    try:
        machine.upgrade(failure="b2 fails", work=[((("alembic", "upgrade"), 1, True), "copied seeding")],
                        kill=None, cut_at_kill=False, recovery_kill=None)
        machine.wholly_one_version_and_nothing_lost()
        assert machine.status() == "ROLLED_BACK" and machine.clinic.refused == [("copied seeding", 0)]
    finally:
        machine.teardown()


@pytest.mark.parametrize("failure", ["b2 fails", "health fails"])
def test_a_superuser_writing_to_the_table_the_schema_change_made_loses_nothing(make_world, failure):
    # the second server writes to patient_notes as soon as b1 made it: the
    # table is watched from b1's commit, the write fails at once, and the
    # rollback takes the database back to a1 without undoing anything saved
    UpgradeWithClinicAtWork.make_world = staticmethod(make_world)
    machine = UpgradeWithClinicAtWork()
    try:
        machine.upgrade(failure=failure, work=[((("alembic", "upgrade"), 1, True), "other client's note")],
                        kill=None, cut_at_kill=False, recovery_kill=None)
        machine.wholly_one_version_and_nothing_lost()
        assert machine.status() == "ROLLED_BACK" and machine.clinic.refused == [("other client's note", 0)]
    finally:
        machine.teardown()


def test_a_number_drawn_through_the_failing_1_5_0_is_not_drawn_again(make_world):
    # the front desk draws a patient number through 1.5.0, which then fails
    # its health check: the rollback restores the database, and the restored
    # sequence stands past the number drawn
    UpgradeWithClinicAtWork.make_world = staticmethod(make_world)
    machine = UpgradeWithClinicAtWork()
    try:
        machine.upgrade(failure="health fails", work=[((("start", "QuorvelServer"), 1, True), "draw number")],
                        kill=None, cut_at_kill=False, recovery_kill=None)
        machine.wholly_one_version_and_nothing_lost()
        assert machine.status() == "ROLLED_BACK" and len(machine.clinic.drawn) == 1
    finally:
        machine.teardown()
