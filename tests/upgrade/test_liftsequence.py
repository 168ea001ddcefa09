"""The upgrade pipeline: its outcome table with stand-in steps, then whole
upgrades through the real replacement and migration."""

import types

import pytest

from app.services import liftsequence as ls
from app.services import schemarewind as sr
from app.services import swapwright as sw
from installation import ServiceRunner, tree_bytes

MRE = sr.MigrationRollbackError
ENV = {"PGHOST": "127.0.0.1", "PGPORT": "5432", "PGUSER": "u", "PGDATABASE": "d"}


def replacement_plan(**kw):
    fields = dict(edition="PRO", current_version="1.4.0", target_version="1.5.0", program_root="p",
                  programdata_root="d", staged_program_root="s", snapshot_root="n", manifest_path="m",
                  trusted_manifest_sha256="0" * 64, pg_isready_executable="i", postgres_host="127.0.0.1",
                  postgres_port=5432, health_url="u", expected_product_variant="PRO",
                  defer_backend_health_for_migration=True)
    fields.update(kw)
    return sw.InPlaceReplacementPlan(**fields)


def migration_plan(**kw):
    fields = dict(edition="pro", current_version="1.4.0", target_version="1.5.0", program_root="p",
                  programdata_root="d", snapshot_root="n", target_versions_dir="v", target_alembic_head="b2",
                  python_executable="py", alembic_ini_path="a", alembic_working_directory="w",
                  pg_restore_executable="r", psql_executable="q", pg_isready_executable="i", postgres_env=ENV,
                  health_url="u", expected_product_variant="PRO")
    fields.update(kw)
    return sr.MigrationRollbackPlan(**fields)


class Steps:
    """Stand-ins of the two modules, recording each call."""

    def __init__(self, replace=None, rollback=None, migrate=None):
        self.calls = []
        self.outcomes = {"replace": replace, "rollback": rollback, "migrate": migrate}
        ok = sr.MigrationRollbackResult("tx-9", "b2", True, 2, "COMPLETED", "MIGRATION_HEALTH_VERIFIED")
        self.results = {"replace": sw.InPlaceReplacementResult("tx-9", 3, 1, {}, "REPLACEMENT_READY_FOR_MIGRATION"),
                        "rollback": None, "migrate": ok}
        self.replacement = types.SimpleNamespace(execute_in_place_replacement=self._step("replace"))
        self.migration = types.SimpleNamespace(
            MigrationRollbackError=MRE, _validated_pg_env=sr._validated_pg_env,
            rollback_pre_migration_failure_to_snapshot=self._step("rollback"),
            execute_database_migration_with_rollback=self._step("migrate"))

    def _step(self, name):
        def call(journal_path, **kw):
            self.calls.append((name, journal_path, kw))
            outcome = self.outcomes[name]
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome if outcome is not None else self.results[name]

        return call

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def steps(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)  # "journal.json" and its run lock

    def install(**kw):
        made = Steps(**kw)
        monkeypatch.setattr(ls, "replacement", made.replacement)
        monkeypatch.setattr(ls, "migration", made.migration)
        return made

    return install


def run(**kw):
    kw.setdefault("replacement_plan", replacement_plan())
    kw.setdefault("migration_plan", migration_plan())
    return ls.execute_replacement_and_migration("journal.json", **kw)


@pytest.mark.parametrize("rplan,mplan,code", [
    ({"edition": "PRO "}, {}, "pipeline_edition_mismatch"),
    ({"edition": "OWNER", "defer_backend_health_for_migration": False}, {}, "pipeline_edition_mismatch"),
    ({"current_version": "1.4"}, {"current_version": "1.4.0"}, "pipeline_current_version_mismatch"),
    ({}, {"target_version": "1.5.0 "}, "pipeline_target_version_mismatch"),
    ({"defer_backend_health_for_migration": False}, {}, "pipeline_requires_safe_migration_handoff"),
])
def test_plans_that_disagree_run_nothing(steps, rplan, mplan, code):
    made = steps()
    with pytest.raises(ls.UpgradePipelineError, match=f"^{code}$") as raised:
        run(replacement_plan=replacement_plan(**rplan), migration_plan=migration_plan(**mplan))
    assert raised.value.__cause__ is None and made.calls == []


def test_a_migration_environment_that_can_never_work_stops_before_the_replacement(steps):
    made = steps()
    with pytest.raises(MRE, match="^postgres_must_be_local$"):
        run(migration_plan=migration_plan(postgres_env={**ENV, "PGHOST": "db.clinic.lan"}))
    assert made.calls == []


REPLACEMENT_ERROR = sw.InPlaceReplacementError("service_stop_failed:QuorvelServer")
ROLLBACK_ERROR = MRE("replacement_rollback_required_recovery")


@pytest.mark.parametrize("outcomes,code,cause,called", [
    (dict(replace=REPLACEMENT_ERROR), "replacement_failed_rolled_back", REPLACEMENT_ERROR, ["replace", "rollback"]),
    (dict(replace=KeyError("x")), "replacement_failed_rolled_back", "KeyError", ["replace", "rollback"]),
    (dict(replace=REPLACEMENT_ERROR, rollback=ROLLBACK_ERROR), "replacement_failed_required_recovery",
     ROLLBACK_ERROR, ["replace", "rollback"]),
    (dict(replace=REPLACEMENT_ERROR, rollback=OSError("io")), "replacement_failed_required_recovery", "OSError",
     ["replace", "rollback"]),
    (dict(replace=sw.InPlaceReplacementResult("tx", 1, 0, {"ok": True}, "HEALTH_VERIFIED")),
     "replacement_handoff_missing", None, ["replace"]),
    (dict(migrate=MRE("migration_failed_rolled_back")), "migration_failed_rolled_back", "MigrationRollbackError",
     ["replace", "migrate"]),
    (dict(migrate=MRE("migration_failed_required_recovery")), "migration_failed_required_recovery",
     "MigrationRollbackError", ["replace", "migrate"]),
    # refused before its guard: nothing rolled back, the new program stays
    (dict(migrate=MRE("missing_path:/journal.json")), "migration_failed_required_recovery",
     "MigrationRollbackError", ["replace", "migrate"]),
])
def test_outcomes(steps, outcomes, code, cause, called):
    made = steps(**outcomes)
    with pytest.raises(ls.UpgradePipelineError, match=f"^{code}$") as raised:
        run()
    if isinstance(cause, BaseException):
        assert raised.value.__cause__ is cause
    elif cause is None:
        assert raised.value.__cause__ is None
    else:
        assert type(raised.value.__cause__).__name__ == cause
    assert made.names() == called


def test_other_migration_errors_pass_unchanged(steps):
    boom = LookupError("not a migration code")
    steps(migrate=boom)
    with pytest.raises(LookupError) as raised:
        run()
    assert raised.value is boom


def test_success_hands_each_step_its_callables(steps):
    made = steps()
    health = lambda url, timeout: {}  # noqa: E731
    rrun, mrun = object(), object()
    result = run(replacement_command_runner=rrun, migration_command_runner=mrun, health_probe=health)
    assert result == ls.UpgradePipelineResult("tx-9", "REPLACEMENT_READY_FOR_MIGRATION", "MIGRATION_HEALTH_VERIFIED",
                                              "COMPLETED")
    assert list(result.as_dict().items()) == [("transaction_id", "tx-9"),
                                              ("replacement_step", "REPLACEMENT_READY_FOR_MIGRATION"),
                                              ("migration_step", "MIGRATION_HEALTH_VERIFIED"),
                                              ("final_status", "COMPLETED")]
    (_, j1, replace_kw), (_, j2, migrate_kw) = made.calls
    assert j1 == j2 == "journal.json"
    assert replace_kw == {"plan": replacement_plan(), "command_runner": rrun, "readiness_probe": None,
                          "health_probe": health}
    assert migrate_kw == {"plan": migration_plan(), "command_runner": mrun, "readiness_probe": None,
                          "health_probe": health}
    with pytest.raises(Exception):
        result.transaction_id = "other"


# --------------------------------------------------------------------------
# Whole upgrades: the real replacement and migration, default probes


def upgrade(world, runner, **plans):
    return ls.execute_replacement_and_migration(
        world.journal, replacement_plan=plans.get("replacement_plan") or world.replacement_plan(),
        migration_plan=world.migration_plan(), migration_command_runner=runner,
        replacement_command_runner=lambda command, timeout: runner(command, {}, timeout))


def test_upgrade_from_a_to_b(make_world):
    world = make_world()
    world.stage_b()
    world.write_journal("SNAPSHOT_VERIFIED")
    uploads = tree_bytes(world.program / "uploads")
    result = upgrade(world, ServiceRunner(world))
    assert result.as_dict()["final_status"] == "COMPLETED"
    live = tree_bytes(world.program)
    assert "bin/obsolete.dll" not in live and live["VERSION"] == b"1.5.0\n"
    assert tree_bytes(world.program / "uploads") == uploads
    assert tree_bytes(world.programdata / "runtime") == world.a_runtime
    assert world.health() == {"ok": True, "app_version": "1.5.0", "product_variant": "PRO"}
    assert world.read_journal()["status"] == "COMPLETED"


def test_failing_migration_brings_a_back(make_world):
    world = make_world(b2_fails=True)
    world.stage_b()
    world.write_journal("SNAPSHOT_VERIFIED")
    with pytest.raises(ls.UpgradePipelineError, match="^migration_failed_rolled_back$") as raised:
        upgrade(world, ServiceRunner(world))
    assert str(raised.value.__cause__.__cause__) == "alembic_upgrade_failed"
    assert world.cluster.tables() == world.a_tables
    assert tree_bytes(world.program) == world.a_program
    assert world.health()["app_version"] == "1.4.0"


def test_replacement_refused_up_front_needs_recovery(make_world):
    world = make_world()
    world.stage_b()
    world.write_journal("SNAPSHOT_VERIFIED")
    runner = ServiceRunner(world)
    with pytest.raises(ls.UpgradePipelineError, match="^replacement_failed_required_recovery$") as raised:
        upgrade(world, runner, replacement_plan=world.replacement_plan(trusted_manifest_sha256="f" * 64))
    assert str(raised.value.__cause__) == "rollback_not_pre_migration_failure"
    assert world.read_journal()["current_step"] == "SNAPSHOT_VERIFIED"
    assert runner.calls == [] and tree_bytes(world.program) == world.a_program
