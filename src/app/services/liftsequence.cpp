// app.services.liftsequence: the in-place upgrade after the safety snapshot,
// as one call. The two plans must agree on edition and versions and the
// replacement must leave the backend to the migration; the migration plan's
// connection environment is checked before anything runs, so a plan that
// could never migrate does not replace the program first. The program files
// are then replaced; a failed replacement is rolled back to the snapshot
// (files only: the replacement never touches the database). A replacement
// that hands over migrates the database, which rolls back by itself when it
// fails. Every outcome other than success is one UpgradePipelineError whose
// code names the phase that failed and whether the installation is back in
// its previous state or needs recovery by hand.
//
// Every call holds the transaction's run lock for its whole run, so a second
// click, a retry or a start-up recovery beside it is refused with
// "upgrade_run_in_progress". A journal showing that an earlier run handed
// over to the migration goes straight to the migration step, which finishes
// that run (completes it or rolls it back with the database); the start-up
// call recover_interrupted_upgrade does the same for every unfinished step.
// The error's `replaced_database_schemas` names the schemas an earlier
// build's rollbacks kept of the databases they replaced, as the journal
// records them; no rollback keeps one now.
//
// The replacement and migration modules are reached through the module
// attributes `replacement` and `migration`, read at each call.
#include <sup/foldername.hpp>
#include <sup/module.hpp>
#include <sup/py.hpp>
#include <sup/raise_from.hpp>
#include <sup/records.hpp>
#include <shared/upgrade/upgradestep.hpp>
#include <shared/upgrade/imports.hpp>

namespace liftsequence {

namespace {

struct State {
    sup::Imported swapwright{"app.services.swapwright"};
    sup::Imported schemarewind{"app.services.schemarewind"};
    sup::Imported liftbase{"app.services.liftbase"};
    sup::ImportedAtCall pathlib{"pathlib"};
};
State st;

namespace py = pybind11;
using namespace pybind11::literals;

sup::Globals G;
upgrade::Refusal refuse;  // UpgradePipelineError

void check_plans_agree(py::handle replacement_plan, py::handle migration_plan) {
    if (!sup::equals(sup::upper(sup::to_str(sup::getattr(replacement_plan, "edition"))),
                     sup::upper(sup::to_str(sup::getattr(migration_plan, "edition")))))
        refuse("pipeline_edition_mismatch");
    if (!sup::equals(sup::to_str(sup::getattr(replacement_plan, "current_version")),
                     sup::to_str(sup::getattr(migration_plan, "current_version"))))
        refuse("pipeline_current_version_mismatch");
    if (!sup::equals(sup::to_str(sup::getattr(replacement_plan, "target_version")),
                     sup::to_str(sup::getattr(migration_plan, "target_version"))))
        refuse("pipeline_target_version_mismatch");
    if (!sup::truthy(sup::getattr(replacement_plan, "defer_backend_health_for_migration")))
        refuse("pipeline_requires_safe_migration_handoff");
}

// The journal's history, or an empty list.
py::list history_of(py::handle journal) {
    py::object history = sup::is_mapping(journal) ? sup::mapping_get(journal, "history") : py::object(py::none());
    return sup::is_list(history) ? py::reinterpret_borrow<py::list>(history) : py::list();
}

bool history_has(py::handle journal, const char *step) {
    for (py::handle event : history_of(journal))
        if (sup::is_dict(event) && sup::str_eq(sup::upper(sup::str_or_empty(sup::mapping_get(event, "step"))), step))
            return true;
    return false;
}

// The replacement handed over to the migration in some run of this transaction.
bool handed_over(py::handle journal) { return history_has(journal, "REPLACEMENT_READY_FOR_MIGRATION"); }

// raise UpgradePipelineError(code) from cause, naming the kept schemas of an
// earlier build's rollbacks when the migration's error names them
[[noreturn]] void refuse_with_kept(const char *code, const py::error_already_set &cause) {
    py::object error = refuse.type()(code);
    py::object kept = sup::getattr_or_none(cause.value(), "replaced_database_schemas");
    error.attr("replaced_database_schemas") = kept.is_none() ? py::object(py::list()) : kept;
    sup::raise_from(error, cause.value());
}

py::object migrate(py::handle journal_path, py::handle migration_plan, py::handle runner, py::handle readiness,
                   py::handle health_probe) {
    py::object migration = G("migration");
    try {
        return migration.attr("execute_database_migration_with_rollback")(
            journal_path, "plan"_a = migration_plan, "command_runner"_a = runner, "readiness_probe"_a = readiness,
            "health_probe"_a = health_probe);
    } catch (py::error_already_set &migration_error) {
        if (!sup::error_matches(migration_error, migration.attr("MigrationRollbackError"))) throw;
        // only a finished rollback counts as rolled back; any other refusal of
        // the migration leaves the replaced program in place
        if (sup::equals(sup::to_str(migration_error.value()), py::str("migration_failed_rolled_back")))
            refuse_with_kept("migration_failed_rolled_back", migration_error);
        refuse_with_kept("migration_failed_required_recovery", migration_error);
    }
}

// The public rollback of a replacement that failed (or was killed) before
// any migration; its failure needs recovery.
void roll_back_replacement(py::handle journal_path, py::handle migration_plan, py::handle runner,
                           py::handle readiness, py::handle health_probe) {
    try {
        G("migration").attr("rollback_pre_migration_failure_to_snapshot")(
            journal_path, "plan"_a = migration_plan, "command_runner"_a = runner, "readiness_probe"_a = readiness,
            "health_probe"_a = health_probe);
    } catch (py::error_already_set &rollback_error) {
        if (!sup::is_ordinary(rollback_error)) throw;
        refuse.from("replacement_failed_required_recovery", rollback_error);
    }
}

py::object pipeline_result(py::handle migrated, py::handle replacement_step) {
    return G("UpgradePipelineResult")(sup::getattr(migrated, "transaction_id"), replacement_step,
                                      sup::getattr(migrated, "journal_step"), sup::getattr(migrated, "final_status"));
}

py::object execute_replacement_and_migration(py::handle journal_path, py::handle replacement_plan,
                                             py::handle migration_plan, py::handle replacement_command_runner,
                                             py::handle replacement_readiness_probe,
                                             py::handle migration_command_runner,
                                             py::handle migration_readiness_probe, py::handle health_probe) {
    upgrade::RunLock hold(journal_path, refuse);
    check_plans_agree(replacement_plan, migration_plan);
    py::object migration = G("migration");
    py::object replacement = G("replacement");
    migration.attr("_validated_pg_env")(sup::getattr(migration_plan, "postgres_env"));

    // a run of this transaction that handed over and then stopped (killed in
    // the migration or in its rollback, the database restore among it) is
    // finished by the migration step alone, which completes or rolls back
    py::object journal = G("load_transaction_journal")(journal_path);
    if (handed_over(journal))
        return pipeline_result(migrate(journal_path, migration_plan, migration_command_runner,
                                       migration_readiness_probe, health_probe),
                               py::str("REPLACEMENT_READY_FOR_MIGRATION"));

    py::object replaced;
    try {
        replaced = replacement.attr("execute_in_place_replacement")(
            journal_path, "plan"_a = replacement_plan, "command_runner"_a = replacement_command_runner,
            "readiness_probe"_a = replacement_readiness_probe, "health_probe"_a = health_probe);
    } catch (py::error_already_set &replacement_error) {
        if (!sup::is_ordinary(replacement_error)) throw;
        roll_back_replacement(journal_path, migration_plan, migration_command_runner, migration_readiness_probe,
                              health_probe);
        refuse.from("replacement_failed_rolled_back", replacement_error);
    }
    py::object replacement_step = sup::getattr(replaced, "journal_step");
    if (!sup::str_eq(replacement_step, "REPLACEMENT_READY_FOR_MIGRATION")) refuse("replacement_handoff_missing");
    return pipeline_result(
        migrate(journal_path, migration_plan, migration_command_runner, migration_readiness_probe, health_probe),
        replacement_step);
}

// A run killed after its smoke queries passed, with nothing failed since,
// whose upgraded backend serves now: healthy at the target version and
// variant over a database at the target head. Anything that cannot be told
// is not healthy (the migration step decides then).
bool serving_healthy(py::handle journal, py::handle plan, py::handle runner, py::handle health_probe) {
    py::object migration = G("migration");
    if (!sup::str_eq(sup::upper(sup::str_or_empty(sup::mapping_get(journal, "status"))), "IN_PROGRESS")) return false;
    py::str step = sup::upper(sup::str_or_empty(sup::mapping_get(journal, "current_step")));
    if (!sup::str_eq(step, "MIGRATION_SMOKE_VERIFIED") && !sup::str_eq(step, "MIGRATION_CLIENTS_ADMITTED"))
        return false;
    // a migration that began records its admission before the backend starts
    if (history_has(journal, "MIGRATION_STARTED") && !history_has(journal, "MIGRATION_CLIENTS_ADMITTED")) return false;
    try {
        py::object probe = sup::truthy(health_probe) ? py::reinterpret_borrow<py::object>(health_probe)
                                                     : migration.attr("_default_health_probe");
        py::dict payload(
            probe(sup::getattr(plan, "health_url"), sup::to_int(sup::getattr(plan, "health_timeout_seconds"))));
        migration.attr("_health_gate")(payload, "version"_a = sup::getattr(plan, "target_version"),
                                       "variant"_a = sup::getattr(plan, "expected_product_variant"));
        migration.attr("_verify_database_head")(
            plan, "runner"_a = runner,
            "pg_env"_a = migration.attr("_validated_pg_env")(sup::getattr(plan, "postgres_env")));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
    return true;
}

const char *const kReplacementSteps[] = {"REPLACEMENT_VALIDATED", "SERVICES_STOPPED", "FILES_REPLACED",
                                         "POSTGRES_READY", "REPLACEMENT_FAILED", "ROLLBACK_STARTED",
                                         "ROLLBACK_FILES_RESTORED", "ROLLBACK_REQUIRED_RECOVERY"};

// The start-up recovery: under the run lock, an upgrade a killed run left
// unfinished is finished from its journal, and a dict says what was done:
// {"action": "none" | "completed" | "rolled_back", "journal_step": the
// journal's step after it, "replaced_database_schemas": [kept schemas]}.
//   - no journal, a closed one, or one standing before the replacement (the
//     installation untouched): nothing to do, but the snapshot staging that
//     killed snapshot runs of the transaction left is removed, and for a
//     closed one the write mark and every migration dump go;
//   - handed over to the migration, killed after the smoke queries, with the
//     upgraded backend serving healthy over the migrated database: closed as
//     completed, no service touched ("completed");
//   - otherwise handed over to the migration: the migration step, which
//     completes the upgrade ("completed") or rolls it back with the database
//     ("rolled_back");
//   - inside the replacement or its rollback: the rollback to the snapshot
//     without the database.
// The migration dumps of other transactions and the program trees earlier
// rollbacks left beside the program root go in every case. A rollback
// that fails raises UpgradePipelineError as the pipeline does
// ("migration_failed_required_recovery", "replacement_failed_required_recovery").
py::object recover_interrupted_upgrade(py::handle journal_path, py::handle migration_plan, py::handle command_runner,
                                       py::handle readiness_probe, py::handle health_probe) {
    upgrade::RunLock hold(journal_path, refuse);
    py::object migration = G("migration");
    py::object journal = G("load_transaction_journal")(journal_path);
    auto outcome = [&](const char *action, py::list kept) {
        py::object now = G("load_transaction_journal")(journal_path);
        py::object step = sup::is_mapping(now) ? sup::mapping_get(now, "current_step") : py::object(py::none());
        return py::dict("action"_a = action, "journal_step"_a = step, "replaced_database_schemas"_a = kept);
    };
    if (journal.is_none()) return outcome("none", py::list());
    // a snapshot killed while it was assembled, also of a transaction closed
    // since (cancelled after the kill), leaves its staging: removed first
    py::str transaction_id = sup::stripped_str_or_empty(sup::mapping_get(journal, "transaction_id"));
    if (!migration_plan.is_none() && sup::truthy(transaction_id)) {
        py::object snapshot_root = st.pathlib.attr("Path")(sup::getattr(migration_plan, "snapshot_root"));
        upgrade::remove_snapshot_staging(sup::getattr(snapshot_root, "parent"));
    }
    py::object run = sup::truthy(command_runner) ? py::reinterpret_borrow<py::object>(command_runner)
                                                 : migration.attr("_default_command_runner");
    // program trees earlier rollbacks could not delete, left beside the root
    if (!migration_plan.is_none())
        migration.attr("_remove_left_program_trees")(sup::getattr(migration_plan, "program_root"));
    if (sup::contains(migration.attr("TERMINAL_JOURNAL_STATES"),
                      sup::upper(sup::str_or_empty(sup::mapping_get(journal, "status"))))) {
        // a closed transaction needs no mark in the database and no
        // database dump of any migration
        if (!migration_plan.is_none()) migration.attr("_tidy_closed")(migration_plan, "runner"_a = run);
        return outcome("none", py::list());
    }
    // the dumps of closed transactions go; the open one's stays for its rollback
    if (!migration_plan.is_none() && sup::is_plain_folder_name(transaction_id))
        migration.attr("_discard_other_migration_dumps")(migration_plan, transaction_id);
    if (handed_over(journal) && serving_healthy(journal, migration_plan, run, health_probe)) {
        // killed between the health gate and its record: the upgrade is whole
        py::object pg_env = migration.attr("_validated_pg_env")(sup::getattr(migration_plan, "postgres_env"));
        migration.attr("_release_held_clients")(journal_path, "plan"_a = migration_plan, "runner"_a = run,
                                                "pg_env"_a = pg_env);
        migration.attr("resolve_transaction")(journal_path, "status"_a = "COMPLETED",
                                              "step"_a = "MIGRATION_HEALTH_VERIFIED");
        migration.attr("_tidy_closed")(migration_plan, "runner"_a = run);
        return outcome("completed", migration.attr("_replaced_database_schemas")(
                                        journal_path, "plan"_a = migration_plan, "runner"_a = run));
    }
    if (handed_over(journal)) {
        try {
            migrate(journal_path, migration_plan, command_runner, readiness_probe, health_probe);
        } catch (py::error_already_set &e) {
            if (!refuse.matches(e) || !sup::equals(sup::to_str(e.value()), py::str("migration_failed_rolled_back")))
                throw;
            return outcome("rolled_back", migration.attr("_replaced_database_schemas")(
                                              journal_path, "plan"_a = migration_plan, "runner"_a = command_runner));
        }
        return outcome("completed", migration.attr("_replaced_database_schemas")(
                                        journal_path, "plan"_a = migration_plan, "runner"_a = command_runner));
    }
    py::str step = sup::upper(sup::str_or_empty(sup::mapping_get(journal, "current_step")));
    for (const char *s : kReplacementSteps)
        if (sup::str_eq(step, s)) {
            roll_back_replacement(journal_path, migration_plan, command_runner, readiness_probe, health_probe);
            return outcome("rolled_back", py::list());
        }
    return outcome("none", py::list());
}

}  // namespace

}  // namespace liftsequence

namespace {


}  // namespace

SUP_MODULE(liftsequence, "The in-place upgrade after the safety snapshot: replacement, then migration, as one call.") {
    using namespace liftsequence;
    using namespace pybind11::literals;
    G.bind(m);
    m.attr("replacement") = st.swapwright.obj();
    m.attr("migration") = st.schemarewind.obj();
    sup::bind_names(m, st.liftbase, "load_transaction_journal");

    refuse.set(sup::add_exception(m, "UpgradePipelineError", PyExc_RuntimeError,
                                  "A failed upgrade; the message names the phase and whether it was rolled back."));
    py::dict result_ns("__doc__"_a = "The outcome of a completed upgrade: its transaction and the replacement's and\n"
                                     "migration's final journal steps.",
                       "as_dict"_a = sup::function(m, "as_dict(self)", &upgrade::record_as_dict,
                                                   "Returns the record's fields as a dict, in field order. Raises nothing."));
    sup::add_record(m, "UpgradePipelineResult",
                    {{"transaction_id"}, {"replacement_step"}, {"migration_step"}, {"final_status"}}, result_ns);

    sup::def(m,
             "recover_interrupted_upgrade(journal_path, *, migration_plan, command_runner=None, readiness_probe=None, "
             "health_probe=None)",
             &recover_interrupted_upgrade,
             "Start-up recovery: under the transaction's run lock, finishes an upgrade a killed run\n"
             "left unfinished, from its journal. A run that handed over to the migration is completed\n"
             "or rolled back with the database; one stopped inside the replacement is rolled back to\n"
             "the snapshot (files only); otherwise nothing is done, though leftover snapshot staging\n"
             "and a closed transaction's migration dump are removed. Returns {'action': 'none' |\n"
             "'completed' | 'rolled_back', 'journal_step', 'replaced_database_schemas'}.\n"
             "Raises UpgradePipelineError 'upgrade_run_in_progress' beside another run, and\n"
             "'migration_failed_required_recovery' or 'replacement_failed_required_recovery' when a\n"
             "rollback fails.");
    sup::def(m,
             "execute_replacement_and_migration(journal_path, *, replacement_plan, migration_plan, "
             "replacement_command_runner=None, replacement_readiness_probe=None, migration_command_runner=None, "
             "migration_readiness_probe=None, health_probe=None)",
             &execute_replacement_and_migration,
             "The in-place upgrade after the safety snapshot, as one call under the transaction's run\n"
             "lock: checks the two plans agree and the migration's connection environment, replaces\n"
             "the program files, then migrates the database (a journal showing an earlier hand-over\n"
             "goes straight to the migration). Returns an UpgradePipelineResult (transaction_id,\n"
             "replacement_step, migration_step, final_status).\n"
             "Raises UpgradePipelineError: 'upgrade_run_in_progress'; 'pipeline_edition_mismatch',\n"
             "'pipeline_current_version_mismatch', 'pipeline_target_version_mismatch' or\n"
             "'pipeline_requires_safe_migration_handoff' before anything runs;\n"
             "'replacement_failed_rolled_back' or 'replacement_failed_required_recovery';\n"
             "'replacement_handoff_missing'; 'migration_failed_rolled_back' or\n"
             "'migration_failed_required_recovery' (with `replaced_database_schemas`); and the\n"
             "migration's refusal of its connection environment.");
}
