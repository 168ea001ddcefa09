// Migration with automatic rollback.
//
// Preparation resolves the journal path, picks the runner and the probes and
// validates the connection environment; its errors go straight to the caller
// with nothing touched. Then, under one guard, each stage is recorded in the
// journal: the plan and the transaction are validated against the revision
// graph, the backend stops, PostgreSQL starts and must answer, the schema is
// upgraded when the snapshot's revision is behind the head, Alembic must
// report the head, the smoke queries must pass, the backend starts and must
// report the target version and variant, and the transaction is closed as
// completed.
//
// Any failure under the guard is recorded as "MIGRATION_FAILED" with the
// error's type name and rolls the installation back to the snapshot with the
// same runner and probes. The database is restored too once the upgrade had
// begun: in this run (the flag is set before "MIGRATION_STARTED" is written)
// or in an earlier one that the journal's history shows, such as a run that
// died during its migration. The caller gets "migration_failed_rolled_back"
// or, when the rollback failed as well (recorded as needing recovery),
// "migration_failed_required_recovery", caused by the failure under the guard
// (the journal's recovery record names the rollback's own code); its
// `replaced_database_schemas` names the schemas an earlier build's rollbacks
// kept, as the journal records them.
//
// The write barrier: the backend is stopped from the replacement on, every
// other client is held out of the database from PostgreSQL's readiness
// until the backend is let in, and before the first schema change the
// database is dumped as the clinic left it (the dump a rollback restores,
// restore.cpp); before the backend first starts on the migrated database,
// the durable mark of the first clinic write is armed (writemark.cpp), so
// that a rollback after it can tell whether the clinic wrote through it; the
// upgraded program's start-up seeding, in the one transaction that spends
// the token left for it at admission, is no clinic write. A completed
// upgrade drops the mark, the token's file and the dumps of its store.
#include "rewind.hpp"

#include <sup/foldername.hpp>
#include <sup/raise_from.hpp>

namespace schemarewind {

namespace {

using namespace pybind11::literals;

py::object chosen(py::handle given, const char *fallback) {
    return sup::truthy(given) ? py::reinterpret_borrow<py::object>(given) : G(fallback);
}

void record(py::handle journal_path, const char *step) { G("mark_transaction_step")(journal_path, step); }

// Whether the journal shows the step in any run of this transaction; a
// journal that cannot be read shows none.
bool history_shows(py::handle journal_path, const char *step) {
    try {
        py::object journal = G("load_transaction_journal")(journal_path);
        if (!sup::is_mapping(journal)) return false;
        py::object history = sup::mapping_get(journal, "history");
        if (!PyList_Check(history.ptr())) return false;
        for (py::handle entry : py::reinterpret_borrow<py::list>(history))
            if (sup::is_mapping(entry) && sup::str_eq(sup::mapping_get(entry, "step"), step)) return true;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return false;
}

bool history_shows_migration_started(py::handle journal_path) { return history_shows(journal_path, "MIGRATION_STARTED"); }

// The rollback that failed, in the journal: its error's type and, for a
// refusal of this module, its code (what a person finishing it must know).
void record_rollback_failure(py::handle journal_path, const py::error_already_set &error) {
    try {
        py::dict details("reason"_a = sup::getattr(py::type::handle_of(error.value()), "__name__"));
        if (refuse.matches(error)) details["code"] = sup::to_str(error.value());
        G("mark_transaction_step")(journal_path, "ROLLBACK_REQUIRED_RECOVERY", "status"_a = "REQUIRED_RECOVERY",
                                   "details"_a = details);
    } catch (py::error_already_set &ignored) {
        if (!sup::is_ordinary(ignored)) throw;
    }
}

// raise MigrationRollbackError(code) from cause, the error naming the kept
// schemas of an earlier build's rollbacks that the database holds (a list)
[[noreturn]] void refuse_naming_dumps(const char *code, py::handle journal_path, py::handle plan, py::handle runner,
                                      const py::error_already_set &cause) {
    py::object error = refuse.type()(code);
    error.attr("replaced_database_schemas") =
        G("_replaced_database_schemas")(journal_path, "plan"_a = plan, "runner"_a = runner);
    sup::raise_from(error, cause.value());
}

struct Run {
    py::object journal_path, plan, runner, readiness_probe, health_probe, pg_env;
    bool migration_started = false;
};

py::object migrate(Run &r) {
    py::handle plan = r.plan;
    py::object report = G("validate_migration_plan")(r.journal_path, "plan"_a = plan);
    py::object journal = G("load_transaction_journal")(r.journal_path);
    if (journal.is_none()) refuse("no_active_transaction");
    py::str transaction_id = sup::str_or_empty(sup::mapping_get(journal, "transaction_id"));
    G("mark_transaction_step")(
        r.journal_path, "MIGRATION_VALIDATED",
        "details"_a = py::dict("current_alembic_revision"_a = sup::getattr(report, "current_revision"),
                               "target_alembic_head"_a = sup::getattr(report, "target_head"),
                               "forward_path_length"_a = py::len(sup::getattr(report, "forward_path"))));

    py::object backend = sup::getattr(plan, "backend_service_name");
    py::object service_seconds = sup::getattr(plan, "service_timeout_seconds");
    G("_stop_service")(backend, "runner"_a = r.runner, "timeout_seconds"_a = service_seconds);
    record(r.journal_path, "MIGRATION_BACKEND_STOPPED");
    G("_start_service")(sup::getattr(plan, "postgres_service_name"), "runner"_a = r.runner,
                        "timeout_seconds"_a = service_seconds);
    py::object ready = r.readiness_probe(
        sup::getattr(plan, "pg_isready_executable"), sup::to_int(r.pg_env[py::str("PGPORT")]),
        sup::to_str(r.pg_env[py::str("PGHOST")]), sup::to_int(sup::getattr(plan, "readiness_timeout_seconds")),
        sup::to_int(sup::getattr(plan, "command_timeout_seconds")), r.pg_env);
    if (!sup::truthy(ready)) refuse("migration_postgres_not_ready");
    record(r.journal_path, "MIGRATION_POSTGRES_READY");
    G("_hold_other_clients")(r.journal_path, "plan"_a = plan, "runner"_a = r.runner, "pg_env"_a = r.pg_env);

    bool required = sup::truthy(sup::getattr(report, "migration_required"));
    if (required) {
        // the database a rollback restores, dumped with the backend stopped
        // since the replacement and every other client held out: nothing
        // the clinic was told was saved is missing from it; a run that finds
        // the schema change begun keeps the dump taken before it. A
        // superuser's session may still come (a second server, a reporting
        // tool): the dump waits until none is on the database, the write
        // counters read before it and after the mark is armed must agree,
        // or nothing is changed and the run is refused.
        if (!history_shows_migration_started(r.journal_path)) {
            if (!sup::is_plain_folder_name(transaction_id)) refuse("no_active_transaction");
            // a mark a killed run armed goes before the dump (it is no part of the clinic's database)
            G("_disarm_write_mark")(plan, "runner"_a = r.runner, "pg_env"_a = r.pg_env);
            py::object before = G("_clinic_writes")(plan, "runner"_a = r.runner, "pg_env"_a = r.pg_env,
                                                    "wait_seconds"_a = service_seconds);
            py::object settings = G("_role_settings")(plan, "runner"_a = r.runner, "pg_env"_a = r.pg_env);
            py::object digest = G("_dump_database")(plan, "runner"_a = r.runner, "pg_env"_a = r.pg_env,
                                                    "target"_a = G("_migration_dump_path")(plan, transaction_id));
            // from the dump on, any write but the schema change's own is
            // marked; a run that goes no further takes its mark away
            py::object mark = G("_arm_write_mark")(plan, "runner"_a = r.runner, "pg_env"_a = r.pg_env);
            try {
                py::list changed = G("_changed_since")(
                    before, G("_clinic_writes")(plan, "runner"_a = r.runner, "pg_env"_a = r.pg_env,
                                                "wait_seconds"_a = service_seconds));
                if (py::len(changed)) refuse("clinic_wrote_during_dump:", py::str(",").attr("join")(changed));
                G("mark_transaction_step")(r.journal_path, "MIGRATION_DATABASE_DUMPED",
                                           "details"_a = py::dict("sha256"_a = digest, "settings"_a = settings,
                                                                  "write_mark"_a = mark));
            } catch (py::error_already_set &refused) {
                if (!sup::is_ordinary(refused)) throw;
                try {
                    G("_disarm_write_mark")(plan, "runner"_a = r.runner, "pg_env"_a = r.pg_env);
                } catch (py::error_already_set &e) {
                    if (!sup::is_ordinary(e)) throw;
                }
                throw;
            }
        }
        r.migration_started = true;
        record(r.journal_path, "MIGRATION_STARTED");
        // the schema change's sessions carry its token: their writes are no
        // clinic's (a session name alone could be copied)
        py::dict schema_change_env(r.pg_env);
        schema_change_env["PGAPPNAME"] = "upgrade_schema_change";
        schema_change_env["PGOPTIONS"] =
            py::str("-c upgrade_write_mark.schema_change=") +
            G("_schema_change_token")(plan, "runner"_a = r.runner, "pg_env"_a = r.pg_env);
        G("_run_checked")(G("_alembic_command")(plan, "upgrade", "head"), "runner"_a = r.runner,
                          "env_updates"_a = schema_change_env, "timeout_seconds"_a = sup::getattr(plan, "command_timeout_seconds"),
                          "error_code"_a = "alembic_upgrade_failed",
                          "working_directory"_a = sup::getattr(plan, "alembic_working_directory"));
    }
    G("_verify_database_head")(plan, "runner"_a = r.runner, "pg_env"_a = r.pg_env);
    record(r.journal_path, "MIGRATION_HEAD_VERIFIED");
    G("_run_smoke_queries")(plan, "runner"_a = r.runner, "pg_env"_a = r.pg_env);
    py::ssize_t query_count = py::len(sup::getattr(plan, "smoke_queries"));
    G("mark_transaction_step")(r.journal_path, "MIGRATION_SMOKE_VERIFIED",
                               "details"_a = py::dict("query_count"_a = query_count));

    // from here the backend may serve the clinic: the mark armed at the dump
    // watches the tables the schema change made too before its first start,
    // leaves the backend a token that exempts its start-up seeding's own
    // transaction, and tells a rollback whether the clinic wrote since
    // (writemark.cpp)
    if ((r.migration_started || history_shows_migration_started(r.journal_path)) &&
        !history_shows(r.journal_path, "MIGRATION_CLIENTS_ADMITTED")) {
        G("_extend_write_mark")(plan, "runner"_a = r.runner, "pg_env"_a = r.pg_env);
        G("mark_transaction_step")(r.journal_path, "MIGRATION_CLIENTS_ADMITTED",
                                   "details"_a = py::dict("write_mark"_a = "upgrade_write_mark"));
    }
    G("_release_held_clients")(r.journal_path, "plan"_a = plan, "runner"_a = r.runner, "pg_env"_a = r.pg_env);
    G("_start_service")(backend, "runner"_a = r.runner, "timeout_seconds"_a = service_seconds);
    py::dict payload(r.health_probe(sup::getattr(plan, "health_url"),
                                    sup::to_int(sup::getattr(plan, "health_timeout_seconds"))));
    G("_health_gate")(payload, "version"_a = sup::getattr(plan, "target_version"),
                      "variant"_a = sup::getattr(plan, "expected_product_variant"));
    G("resolve_transaction")(r.journal_path, "status"_a = "COMPLETED", "step"_a = "MIGRATION_HEALTH_VERIFIED");
    G("_tidy_closed")(plan, "runner"_a = r.runner);
    return G("MigrationRollbackResult")(transaction_id, sup::getattr(report, "target_head"), py::bool_(required),
                                        query_count, "COMPLETED", "MIGRATION_HEALTH_VERIFIED");
}

py::object execute_database_migration_with_rollback(py::handle journal_path, py::handle plan, py::handle command_runner,
                                                    py::handle readiness_probe, py::handle health_probe) {
    Run r;
    r.journal_path = G("_resolved")(journal_path);
    upgrade::RunLock hold(r.journal_path, refuse);
    r.plan = py::reinterpret_borrow<py::object>(plan);
    r.runner = chosen(command_runner, "_default_command_runner");
    r.readiness_probe = chosen(readiness_probe, "_default_readiness_probe");
    r.health_probe = chosen(health_probe, "_default_health_probe");
    r.pg_env = G("_validated_pg_env")(sup::getattr(plan, "postgres_env"));
    try {
        return migrate(r);
    } catch (py::error_already_set &failure) {
        if (!sup::is_ordinary(failure)) throw;
        upgrade::record_step_failure(G, r.journal_path, "MIGRATION_FAILED", "FAILED", failure);
        bool restore = r.migration_started || history_shows_migration_started(r.journal_path);
        try {
            G("_rollback_to_snapshot")(r.journal_path, "plan"_a = plan, "runner"_a = r.runner,
                                       "readiness_probe"_a = r.readiness_probe, "health_probe"_a = r.health_probe,
                                       "restore_database"_a = restore);
        } catch (py::error_already_set &rollback_failure) {
            if (!sup::is_ordinary(rollback_failure)) throw;
            record_rollback_failure(r.journal_path, rollback_failure);
            refuse_naming_dumps("migration_failed_required_recovery", r.journal_path, plan, r.runner, failure);
        }
        refuse_naming_dumps("migration_failed_rolled_back", r.journal_path, plan, r.runner, failure);
    }
}

}  // namespace

void register_migrate(py::module_ &m) {
    sup::def(m,
             "execute_database_migration_with_rollback(journal_path, *, plan, command_runner=None, "
             "readiness_probe=None, health_probe=None)",
             &execute_database_migration_with_rollback,
             "Migrates the database of a replaced installation, under the transaction's run lock:\n"
             "validates the plan, stops the backend, waits for PostgreSQL, dumps the database (refused\n"
             "when the clinic writes meanwhile) and runs 'alembic upgrade head' when the revision is\n"
             "behind, verifies the head and the smoke queries, restarts the backend, checks its health\n"
             "and closes the transaction as COMPLETED (its dump removed). Each step is written to the\n"
             "journal. Returns a MigrationRollbackResult.\n"
             "On any failure the installation is rolled back to the safety snapshot (the database too\n"
             "once the migration started), and MigrationRollbackError is raised from the failure:\n"
             "'migration_failed_rolled_back', or 'migration_failed_required_recovery' when the\n"
             "rollback failed too; either carries `replaced_database_schemas`. Also raises\n"
             "'upgrade_run_in_progress' and the connection environment's refusals\n"
             "('unexpected_postgres_env', 'incomplete_postgres_env', 'invalid_postgres_port') before\n"
             "anything runs.");
}

}  // namespace schemarewind
