import json

import pytest

from app.services import liftbase as lb
from app.services import schemarewind as sr
from .conftest import make_migration_installation

E = sr.MigrationRollbackError
LOCAL = {"PGHOST": "127.0.0.1", "PGPORT": "5432", "PGUSER": "clinic", "PGDATABASE": "quorvel"}


def install(tmp_path, journal_fields=None, manifest_fields=None, **plan_fields):
    env = plan_fields.pop("postgres_env", LOCAL)
    return make_migration_installation(tmp_path, env, journal_fields=journal_fields,
                                       manifest_fields=manifest_fields, **plan_fields)


def validate(journal, plan):
    return sr.validate_migration_plan(journal, plan=plan)


def test_a_ready_installation_passes(tmp_path):
    journal, plan = install(tmp_path)
    report = validate(str(journal), plan)
    assert report == sr.MigrationGraphReport("a1", "b2", 3, ("a1", "b1", "b2"))
    ctx_journal, manifest, again = sr._load_active_context(journal, plan)
    assert ctx_journal["transaction_id"] == "t-1" and manifest["alembic_revision"] == "a1" and again == report


def at(tmp_path, rel):
    return str(tmp_path / rel)


# (plan fields, journal fields, manifest fields, code); the paths are relative to tmp_path
PLAN_CASES = [
    ("root_is_file", lambda t: dict(program_root=at(t, "Program/runtime/alembic.ini")), "invalid_migration_roots"),
    ("cwd_is_file", lambda t: dict(alembic_working_directory=at(t, "Program/runtime/alembic.ini")),
     "invalid_migration_roots"),
    ("same_roots", lambda t: dict(program_root=at(t, "ProgramData")), "overlapping_program_and_programdata"),
    ("program_in_data", lambda t: dict(program_root=at(t, "ProgramData/backups")),
     "overlapping_program_and_programdata"),
    ("snapshot_in_program", lambda t: dict(snapshot_root=at(t, "Program/bin")), "snapshot_inside_program_root"),
    ("snapshot_outside", lambda t: dict(snapshot_root=at(t, "Program/../Outside")), "snapshot_outside_programdata"),
    ("ini_outside", lambda t: dict(alembic_working_directory=at(t, "Program/runtime/migrations")),
     "alembic_ini_outside_target_runtime"),
    ("tool_is_folder", lambda t: dict(psql_executable=at(t, "Program/bin")), "required_migration_tool_missing"),
    ("backend_service", lambda t: dict(backend_service_name="quorvelserver"), "unexpected_windows_service_identity"),
    ("postgres_service", lambda t: dict(postgres_service_name="postgresql-x64-15"),
     "unexpected_windows_service_identity"),
    ("service_before_url", lambda t: dict(backend_service_name="X", health_url="https://10.0.0.5/"),
     "unexpected_windows_service_identity"),
    ("https_url", lambda t: dict(health_url="https://127.0.0.1/api/v1/health"), "health_probe_must_be_local_http"),
    ("url_path", lambda t: dict(health_url="http://localhost/api/v1/health/"), "invalid_health_path"),
    ("url_before_env", lambda t: dict(health_url="", postgres_env={}), "health_probe_must_be_local_http"),
    ("remote_db", lambda t: dict(postgres_env={**LOCAL, "PGHOST": "db.example"}), "postgres_must_be_local"),
    ("env_before_queries", lambda t: dict(postgres_env={}, smoke_queries=()), "incomplete_postgres_env"),
    ("no_queries", lambda t: dict(smoke_queries=()), "smoke_queries_missing"),
    ("blank_query", lambda t: dict(smoke_queries=("SELECT 1", "   ")), "unsafe_smoke_query"),
    ("two_statements", lambda t: dict(smoke_queries=("SELECT 1; DELETE FROM patients",)), "unsafe_smoke_query"),
    ("double_semicolon", lambda t: dict(smoke_queries=("SELECT 1;;",)), "unsafe_smoke_query"),
    ("inner_semicolon", lambda t: dict(smoke_queries=("SELECT ';' AS x",)), "unsafe_smoke_query"),
    ("cte", lambda t: dict(smoke_queries=("WITH x AS (SELECT 1) SELECT * FROM x",)), "unsafe_smoke_query"),
    ("selected", lambda t: dict(smoke_queries=("SELECTED",)), "unsafe_smoke_query"),
    ("none_query", lambda t: dict(smoke_queries=(None,)), "unsafe_smoke_query"),
]


@pytest.mark.parametrize("name, fields, code", PLAN_CASES, ids=[c[0] for c in PLAN_CASES])
def test_plan_checks(tmp_path, name, fields, code):
    (tmp_path / "Outside").mkdir()
    journal, plan = install(tmp_path, **fields(tmp_path))
    before = journal.read_bytes()
    with pytest.raises(E) as info:
        validate(journal, plan)
    assert str(info.value) == code
    assert journal.read_bytes() == before


@pytest.mark.parametrize("path, root, posix, windows", [
    ("/srv/app", "/srv/app", True, True), ("/srv/app/x", "/srv/app", True, True),
    ("/srv/APP/x", "/srv/app", False, True), ("/srv/apps", "/srv/app", False, False),
    ("/srv", "/srv/app", False, False), ("srv/app", "/srv/app", False, False),
    ("C:\\App\\x", "c:\\app", False, True), ("C:\\Apps", "C:\\App", False, False),
    ("C:\\Data\\x", "C:\\Data", False, True), ("C:\\Database", "C:\\Data", False, False),
    ("D:\\App\\x", "C:\\App", False, False),
])
def test_is_within_by_whole_components_of_the_platform(monkeypatch, path, root, posix, windows):
    # lexical: none of these paths exists
    assert sr._is_within(path, root) is posix
    monkeypatch.setattr(sr, "_is_windows", lambda: True)
    assert sr._is_within(path, root) is windows


def test_paths_are_resolved_first_in_order(tmp_path):
    journal, plan = install(tmp_path, program_root=str(tmp_path / "nope"), postgres_env={})
    missing = tmp_path / "missing.json"
    with pytest.raises(E, match=f"^missing_path:{missing}$"):
        validate(missing, plan)
    with pytest.raises(E, match="^missing_path:.*nope$"):
        validate(journal, plan)
    link = tmp_path / "psql-link"
    link.symlink_to(plan.psql_executable)
    _, linked = install(tmp_path / "second", psql_executable=str(link))
    with pytest.raises(E, match=f"^symlink_not_allowed:{link}$"):
        validate(tmp_path / "second" / "ProgramData" / "updates" / "upgrade-transaction.json", linked)


@pytest.mark.parametrize("queries", [("SELECT 1;",), ("  select version_num FROM alembic_version  ",),
                                     ("\n\tSELECT now()",)])
def test_accepted_smoke_queries(tmp_path, queries):
    journal, plan = install(tmp_path, smoke_queries=queries)
    assert validate(journal, plan).target_head == "b2"


CONTEXT_CASES = [
    ("closed", {}, dict(status="completed"), {}, "no_active_transaction"),
    ("cancelled", {}, dict(status="CANCELLED"), {}, "no_active_transaction"),
    ("failed_is_open", {}, dict(status="FAILED"), {}, None),
    ("files_replaced", {}, dict(current_step="FILES_REPLACED"), {}, "replacement_not_ready_for_migration"),
    ("lower_step", {}, dict(current_step="health_verified"), {}, None),
    ("padded_step", {}, dict(current_step=" HEALTH_VERIFIED"), {}, "replacement_not_ready_for_migration"),
    ("journal_edition", {}, dict(edition="OWNER"), {}, "journal_edition_mismatch"),
    ("edition_case", dict(edition=" pro "), dict(edition="Pro"), {}, None),
    ("variant", dict(expected_product_variant="ENTERPRISE"), {}, {}, "expected_variant_mismatch"),
    ("journal_current", {}, dict(current_version=" 1.2.0"), {}, "journal_current_version_mismatch"),
    ("journal_target", {}, dict(target_version="1.3.1"), {}, "journal_target_version_mismatch"),
    ("equal_versions", dict(target_version="1.2.0"), dict(target_version="1.2.0"), {},
     "downgrade_or_nonforward_version_blocked"),
    ("downgrade", dict(target_version="1.1.9"), dict(target_version="1.1.9"), {},
     "downgrade_or_nonforward_version_blocked"),
    ("numeric_parts", dict(current_version="1.9.0", target_version="1.10.0"),
     dict(current_version="1.9.0", target_version="1.10.0"), dict(current_version="1.9.0"), None),
    ("snapshot_transaction", {}, {}, dict(transaction_id="t-2"), "snapshot_transaction_mismatch"),
    ("snapshot_edition", {}, {}, dict(edition="OWNER"), "snapshot_edition_mismatch"),
    ("snapshot_version", {}, {}, dict(current_version="1.2.0 "), "snapshot_version_mismatch"),
    ("enterprise_ok", dict(edition="ENTERPRISE", expected_product_variant="enterprise", enterprise_version="v3"),
     dict(edition="ENTERPRISE"), dict(edition="ENTERPRISE", enterprise_version="V3"), None),
    ("enterprise_lower", dict(edition="ENTERPRISE", expected_product_variant="ENTERPRISE", enterprise_version="V2"),
     dict(edition="ENTERPRISE"), dict(edition="ENTERPRISE", enterprise_version="V3"), "enterprise_downgrade_blocked"),
    ("enterprise_missing", dict(edition="ENTERPRISE", expected_product_variant="ENTERPRISE", enterprise_version="V4"),
     dict(edition="ENTERPRISE"), dict(edition="ENTERPRISE"), "enterprise_downgrade_blocked"),
    ("enterprise_on_pro", dict(enterprise_version="V1"), {}, {}, "enterprise_version_on_non_enterprise"),
    ("enterprise_in_manifest", {}, {}, dict(enterprise_version="V1"), "enterprise_version_on_non_enterprise"),
    ("blank_revision", {}, {}, dict(alembic_revision="   "), "invalid_alembic_revision"),
    ("unknown_revision", {}, {}, dict(alembic_revision="zz"), "current_revision_not_in_target_graph"),
    ("head_mismatch", dict(target_alembic_head="b1"), {}, {}, "target_graph_not_single_expected_head"),
]


@pytest.mark.parametrize("name, plan_fields, journal_fields, manifest_fields, code", CONTEXT_CASES,
                         ids=[c[0] for c in CONTEXT_CASES])
def test_context_checks(tmp_path, name, plan_fields, journal_fields, manifest_fields, code):
    journal, plan = install(tmp_path, journal_fields, manifest_fields, **plan_fields)
    before = journal.read_bytes()
    if code is None:
        assert validate(journal, plan).forward_path == ("a1", "b1", "b2")
        return
    with pytest.raises(E) as info:
        validate(journal, plan)
    assert str(info.value) == code and info.value.__cause__ is None
    assert journal.read_bytes() == before


def test_journal_and_snapshot_errors_are_wrapped_with_their_cause(tmp_path):
    journal, plan = install(tmp_path)
    (tmp_path / "ProgramData" / "backups" / "snapshot-t-1" / "program" / "app.exe").write_bytes(b"MZ new")
    with pytest.raises(E, match="^snapshot_integrity_invalid$") as info:
        validate(journal, plan)
    assert isinstance(info.value.__cause__, sr.SafetySnapshotError)
    journal.write_text("{broken")
    with pytest.raises(E, match="^journal_invalid$") as info:
        validate(journal, plan)
    assert isinstance(info.value.__cause__, lb.TransactionJournalError)


def test_foundation_errors_pass_through(tmp_path):
    journal, plan = install(tmp_path, edition="PRO2")
    with pytest.raises(lb.UpgradeFoundationError, match="unsupported_edition"):
        validate(journal, plan)
    journal, plan = install(tmp_path / "v", current_version="1.2", journal_fields=dict(current_version="1.2"))
    with pytest.raises(lb.UpgradeFoundationError, match="invalid_version"):
        validate(journal, plan)


def test_a_closed_journal_is_seen_after_the_plan_checks(tmp_path):
    journal, plan = install(tmp_path, dict(status="ROLLED_BACK"), smoke_queries=("DELETE FROM x",))
    with pytest.raises(E, match="^unsafe_smoke_query$"):
        validate(journal, plan)
    doc = json.loads(journal.read_text())
    assert doc["status"] == "ROLLED_BACK"
