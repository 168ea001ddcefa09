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
// The replacement and migration modules are reached through the module
// attributes `replacement` and `migration`, read at each call.
//
// Imports at load: app.services.swapwright, app.services.schemarewind,
// dataclasses (the result record). Nothing is imported at call time.
#include <sup/module.hpp>
#include <sup/py.hpp>
#include <sup/records.hpp>
#include <shared/upgrade/upgradestep.hpp>

namespace liftsequence {

namespace {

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

    py::object replaced;
    try {
        replaced = replacement.attr("execute_in_place_replacement")(
            journal_path, "plan"_a = replacement_plan, "command_runner"_a = replacement_command_runner,
            "readiness_probe"_a = replacement_readiness_probe, "health_probe"_a = health_probe);
    } catch (py::error_already_set &replacement_error) {
        if (!sup::is_ordinary(replacement_error)) throw;
        try {
            migration.attr("rollback_pre_migration_failure_to_snapshot")(
                journal_path, "plan"_a = migration_plan, "command_runner"_a = migration_command_runner,
                "readiness_probe"_a = migration_readiness_probe, "health_probe"_a = health_probe);
        } catch (py::error_already_set &rollback_error) {
            if (!sup::is_ordinary(rollback_error)) throw;
            refuse.from("replacement_failed_required_recovery", rollback_error);
        }
        refuse.from("replacement_failed_rolled_back", replacement_error);
    }
    py::object replacement_step = sup::getattr(replaced, "journal_step");
    if (!sup::str_eq(replacement_step, "REPLACEMENT_READY_FOR_MIGRATION")) refuse("replacement_handoff_missing");

    py::object migrated;
    try {
        migrated = migration.attr("execute_database_migration_with_rollback")(
            journal_path, "plan"_a = migration_plan, "command_runner"_a = migration_command_runner,
            "readiness_probe"_a = migration_readiness_probe, "health_probe"_a = health_probe);
    } catch (py::error_already_set &migration_error) {
        if (!sup::error_matches(migration_error, migration.attr("MigrationRollbackError"))) throw;
        // only a finished rollback counts as rolled back; any other refusal of
        // the migration leaves the replaced program in place
        if (sup::equals(sup::to_str(migration_error.value()), py::str("migration_failed_rolled_back")))
            refuse.from("migration_failed_rolled_back", migration_error);
        refuse.from("migration_failed_required_recovery", migration_error);
    }
    return G("UpgradePipelineResult")(sup::getattr(migrated, "transaction_id"), replacement_step,
                                      sup::getattr(migrated, "journal_step"), sup::getattr(migrated, "final_status"));
}

}  // namespace

}  // namespace liftsequence

SUP_MODULE(liftsequence, "The in-place upgrade after the safety snapshot: replacement, then migration, as one call.") {
    using namespace liftsequence;
    using namespace pybind11::literals;
    G.bind(m);
    m.attr("replacement") = sup::import("app.services.swapwright");
    m.attr("migration") = sup::import("app.services.schemarewind");

    refuse.set(sup::add_exception(m, "UpgradePipelineError", PyExc_RuntimeError,
                                  "A failed upgrade; the message names the phase and whether it was rolled back."));
    py::dict result_ns("as_dict"_a = sup::function(m, "as_dict(self)", &upgrade::record_as_dict));
    sup::add_record(m, "UpgradePipelineResult",
                    {{"transaction_id"}, {"replacement_step"}, {"migration_step"}, {"final_status"}}, result_ns);

    sup::def(m,
             "execute_replacement_and_migration(journal_path, *, replacement_plan, migration_plan, "
             "replacement_command_runner=None, replacement_readiness_probe=None, migration_command_runner=None, "
             "migration_readiness_probe=None, health_probe=None)",
             &execute_replacement_and_migration);
}
