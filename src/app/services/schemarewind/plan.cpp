// Validation of a migration plan before anything runs: its folders and tools
// on disk, the service names, the health URL, the connection variables and
// the smoke queries, then the open transaction in the journal and the
// verified snapshot against the plan, and last the target's revision graph.
// Only reads; the first failing check raises.
#include "schemarewind.hpp"

namespace schemarewind {

namespace {

using namespace pybind11::literals;

// str(mapping.get(key) or "")
py::object field_text(py::handle mapping, const char *key) { return sup::str_or_empty(mapping.attr("get")(key)); }

// pathlib answers False for a path that is missing, so these tests lead to the caller's own reason
// code and not to an OSError.
bool is_dir(py::handle path) { return sup::truthy(path.attr("is_dir")()); }
bool is_file(py::handle path) { return sup::truthy(path.attr("is_file")()); }
bool within(py::handle path, py::handle root) { return sup::truthy(G("_is_within")(path, root)); }

// Checks run from cheap to costly: journal fields against the plan, then the snapshot's
// verification and its manifest, then the revision graph. The result is the tuple (journal,
// manifest, report).
py::object load_active_context(py::handle journal_path, py::handle plan) {
    py::object journal;
    try {
        journal = G("load_transaction_journal")(journal_path);
    } catch (py::error_already_set &e) {
        // Only the journal's own error becomes a reason code; any other exception passes through
        // unchanged.
        if (!e.matches(G("TransactionJournalError"))) throw;
        refuse.from("journal_invalid", e);
    }
    // None is tested first because field_text calls get on the journal. A missing status reads as
    // "", which is not terminal, so the step check below decides.
    if (journal.is_none() || sup::contains(G("TERMINAL_JOURNAL_STATES"), sup::upper(field_text(journal, "status"))))
        refuse("no_active_transaction");
    // Letter case does not matter, "health_verified" passes, but a missing step reads as "" and is
    // refused.
    py::object step = sup::upper(field_text(journal, "current_step"));
    if (!sup::str_eq(step, "HEALTH_VERIFIED") && !sup::str_eq(step, "REPLACEMENT_READY_FOR_MIGRATION"))
        refuse("replacement_not_ready_for_migration");

    // Both sides go through normalize_edition, so spellings it treats as one edition compare
    // equal. Journal, plan, expected variant and, further down, the snapshot must all agree on it.
    py::object normalize_edition = G("normalize_edition");
    py::object edition = normalize_edition(sup::getattr(plan, "edition"));
    if (!sup::equals(normalize_edition(field_text(journal, "edition")), edition)) refuse("journal_edition_mismatch");
    if (!sup::equals(normalize_edition(sup::getattr(plan, "expected_product_variant")), edition))
        refuse("expected_variant_mismatch");
    // Versions are matched as text, not by value: a journal holding "1.10" does not match a plan
    // holding "1.10.0". The ordering is left to compare_versions below.
    py::object current_version = sup::getattr(plan, "current_version");
    py::object target_version = sup::getattr(plan, "target_version");
    if (!sup::equals(field_text(journal, "current_version"), sup::to_str(current_version)))
        refuse("journal_current_version_mismatch");
    if (!sup::equals(field_text(journal, "target_version"), sup::to_str(target_version)))
        refuse("journal_target_version_mismatch");
    // Target comes first, so a positive result means newer. Zero is refused too: migrating to the
    // same version is not forward.
    if (!sup::greater(G("compare_versions")(target_version, current_version), py::int_(0)))
        refuse("downgrade_or_nonforward_version_blocked");

    py::object manifest;
    try {
        // The manifest comes from this verification, so the comparisons below read a snapshot that
        // has just been checked.
        manifest = G("verify_safety_snapshot")(sup::getattr(plan, "snapshot_root"));
    } catch (py::error_already_set &e) {
        if (!e.matches(G("SafetySnapshotError"))) throw;
        refuse.from("snapshot_integrity_invalid", e);
    }
    // Ties the snapshot to this very transaction; one taken for an earlier upgrade of the same
    // edition and version would otherwise pass the other comparisons.
    if (!sup::equals(field_text(manifest, "transaction_id"), field_text(journal, "transaction_id")))
        refuse("snapshot_transaction_mismatch");
    if (!sup::equals(normalize_edition(field_text(manifest, "edition")), edition)) refuse("snapshot_edition_mismatch");
    if (!sup::equals(field_text(manifest, "current_version"), sup::to_str(current_version)))
        refuse("snapshot_version_mismatch");

    // Unlike the product version, an equal enterprise version is accepted, since only a lower
    // target is refused: 3 to 3 passes, 3 to 2 does not. The None tests come first because None
    // cannot be ordered.
    py::object parse_enterprise_version = G("parse_enterprise_version");
    py::object current_enterprise = parse_enterprise_version(manifest.attr("get")("enterprise_version"));
    py::object target_enterprise = parse_enterprise_version(sup::getattr(plan, "enterprise_version"));
    if (sup::str_eq(edition, "ENTERPRISE")) {
        if (current_enterprise.is_none() || target_enterprise.is_none() || sup::less(target_enterprise, current_enterprise))
            refuse("enterprise_downgrade_blocked");
    } else if (!current_enterprise.is_none() || !target_enterprise.is_none()) {
        // On other editions, a value on either side alone is enough to refuse.
        refuse("enterprise_version_on_non_enterprise");
    }

    // The starting revision is the one recorded in the snapshot, not one read from the running
    // database. A missing entry is handed to the graph check as "".
    py::object current_revision = sup::strip(field_text(manifest, "alembic_revision"));
    py::object report = G("validate_migration_graph")(sup::getattr(plan, "target_versions_dir"),
                                                      "current_revision"_a = current_revision,
                                                      "target_head"_a = sup::getattr(plan, "target_alembic_head"));
    return py::make_tuple(journal, manifest, report);
}

// True means refuse. Empty or missing text does not match the SELECT pattern and so counts as
// unsafe.
bool unsafe_query(py::handle entry) {
    py::str query = sup::stripped_str_or_empty(entry);
    if (G("_READ_ONLY_SQL").attr("match")(query).is_none()) return true;
    // One semicolon is allowed, and only as the last character: "SELECT 1;" passes, "SELECT 1;
    // SELECT 2" and "SELECT 1;;" do not. The count is over plain text, so "SELECT ';'" is refused
    // as well. Stripping beforehand lets "SELECT 1; " pass.
    py::object count = query.attr("count")(";");
    if (sup::greater(count, py::int_(1))) return true;
    return sup::equals(count, py::int_(1)) && !sup::truthy(query.attr("endswith")(";"));
}

py::object validate_migration_plan(py::handle journal_path, py::handle plan) {
    // Every path is resolved with must_exist left at True before the comparisons, so the
    // containment tests below work on resolved paths and not on the plan's own spelling.
    py::object resolve = G("_resolved");
    py::object journal = resolve(journal_path);
    py::object program_root = resolve(sup::getattr(plan, "program_root"));
    py::object programdata_root = resolve(sup::getattr(plan, "programdata_root"));
    py::object snapshot_root = resolve(sup::getattr(plan, "snapshot_root"));
    py::object python = resolve(sup::getattr(plan, "python_executable"));
    py::object alembic_ini = resolve(sup::getattr(plan, "alembic_ini_path"));
    py::object working_directory = resolve(sup::getattr(plan, "alembic_working_directory"));
    py::object pg_restore = resolve(sup::getattr(plan, "pg_restore_executable"));
    py::object psql = resolve(sup::getattr(plan, "psql_executable"));
    py::object pg_isready = resolve(sup::getattr(plan, "pg_isready_executable"));

    for (py::handle root : {program_root, programdata_root, snapshot_root, working_directory})
        if (!is_dir(root)) refuse("invalid_migration_roots");
    // Containment is one-way, so both directions are asked: with /srv/app and /srv/app/data only
    // the second test finds the overlap.
    if (within(program_root, programdata_root) || within(programdata_root, program_root))
        refuse("overlapping_program_and_programdata");
    // With the two roots already known to be apart, a snapshot under the program root would fail
    // the next test too; asking first gives the more exact code. A rollback moves the program
    // root's own entries aside, so its source must not lie among them.
    if (within(snapshot_root, program_root)) refuse("snapshot_inside_program_root");
    if (!within(snapshot_root, programdata_root)) refuse("snapshot_outside_programdata");
    if (!within(alembic_ini, working_directory)) refuse("alembic_ini_outside_target_runtime");
    for (py::handle tool : {python, pg_restore, psql, pg_isready})
        if (!is_file(tool)) refuse("required_migration_tool_missing");
    // Plans that leave the names at their defaults pass; the comparison is exact, letter case
    // included.
    if (!sup::equals(sup::getattr(plan, "backend_service_name"), G("DEFAULT_BACKEND_SERVICE")) ||
        !sup::equals(sup::getattr(plan, "postgres_service_name"), G("DEFAULT_POSTGRES_SERVICE")))
        refuse("unexpected_windows_service_identity");
    // Called for their refusals only. The checked URL and the normalised environment are dropped,
    // and the plan keeps the values it was given.
    G("_validate_health_url")(sup::getattr(plan, "health_url"));
    G("_validated_pg_env")(sup::getattr(plan, "postgres_env"));
    py::object queries = sup::getattr(plan, "smoke_queries");
    // Without this test an empty collection would slip through, as the loop below would have
    // nothing to refuse.
    if (!sup::truthy(queries)) refuse("smoke_queries_missing");
    for (py::handle entry : queries)
        if (unsafe_query(entry)) refuse("unsafe_smoke_query");
    // Reached only once the paths, services and queries have passed, so a malformed plan is
    // refused before the journal is read or the snapshot verified.
    py::object context = G("_load_active_context")(journal, plan);
    // Position 2 is the graph report; reordering the tuple in load_active_context would change
    // what callers receive.
    return context[py::int_(2)];
}

}  // namespace

// _load_active_context is registered too because validate_migration_plan reaches it through G, by
// that name.
void register_plan(py::module_ &m) {
    sup::def(m, "_load_active_context(journal_path, plan)", &load_active_context);
    sup::def(m, "validate_migration_plan(journal_path, *, plan)", &validate_migration_plan,
             "Checks a migration plan before anything runs: existing, separate program, data, snapshot\n"
             "and Alembic folders, the tools present, the default service names, read-only smoke\n"
             "queries, and the journal (an active transaction whose replacement is ready for the\n"
             "migration, same edition, variant and versions, forward only) against the verified safety\n"
             "snapshot. Returns the MigrationGraphReport of the target build's revisions.\n"
             "Raises MigrationRollbackError: 'invalid_migration_roots',\n"
             "'overlapping_program_and_programdata', 'snapshot_inside_program_root',\n"
             "'snapshot_outside_programdata', 'alembic_ini_outside_target_runtime',\n"
             "'required_migration_tool_missing', 'unexpected_windows_service_identity',\n"
             "'smoke_queries_missing', 'unsafe_smoke_query', 'journal_invalid',\n"
             "'no_active_transaction', 'replacement_not_ready_for_migration',\n"
             "'journal_edition_mismatch', 'expected_variant_mismatch', 'journal_*_version_mismatch',\n"
             "'downgrade_or_nonforward_version_blocked', 'snapshot_integrity_invalid',\n"
             "'snapshot_*_mismatch', 'enterprise_downgrade_blocked',\n"
             "'enterprise_version_on_non_enterprise', and validate_migration_graph's codes.");
}

}  // namespace schemarewind
