// Rollback to the safety snapshot.
//
// The ordered rollback first makes sure it has the right snapshot: the
// journal must hold a transaction whose id is one plain folder name, and the
// verified snapshot must carry that id, the plan's edition and the plan's
// version from before the upgrade, so that no other transaction's snapshot is
// ever restored. Then, recording each stage in the journal: the backend
// stops, PostgreSQL starts and must answer, the program tree and the runtime
// files come back, the database is restored when the caller asks for it, the
// backend starts and must report the old version and the expected variant,
// and the transaction is closed as rolled back. The first failure goes on
// unchanged and nothing is caught here.
//
// With the database, the rollback restores the migration's own dump, and
// only when no client wrote through a backend started on the migrated
// database (restore.cpp); that check comes before anything is restored.
// The program tree and the runtime files come back before the database is
// emptied and restored, so that a program restore that is refused leaves
// the installed program over the schema it expects. Every sequence of the
// upgraded database is read and kept in the journal before the database is
// emptied; the restored sequences are then moved on past every number it
// issued (a number drawn with no row written, a power cut's jump ahead
// included: a gap is harmless, a number issued twice is not). A set-aside tree that
// could not be deleted is named in the files-restored record.
//
// The public entry serves a replacement that failed before any migration: it
// proves that journal, plan and snapshot belong to one transaction standing
// at a failure step of the replacement (or in a rollback of its own that
// stopped part-way, which it resumes), rolls back without the database, and
// records a rollback that fails on the way as needing recovery.
#include "rewind.hpp"

#include <sup/fileops.hpp>
#include <sup/foldername.hpp>

namespace schemarewind {

namespace {

using namespace pybind11::literals;

const char *const kPreMigrationFailureSteps[] = {"REPLACEMENT_VALIDATED", "REPLACEMENT_FAILED", "SERVICES_STOPPED", "FILES_REPLACED",
                                                 "POSTGRES_READY"};

py::str field_text(py::handle mapping, const char *key) { return sup::str_or_empty(sup::mapping_get(mapping, key)); }

bool is_pre_migration_failure(py::handle step) {
    for (const char *s : kPreMigrationFailureSteps)
        if (sup::str_eq(step, s)) return true;
    return false;
}

// A rollback without the database that this entry started and that stopped
// part-way (killed, or recorded as needing recovery): the next call resumes it.
bool is_resumable_rollback(py::handle journal, py::handle step) {
    if (!sup::str_eq(step, "ROLLBACK_STARTED") && !sup::str_eq(step, "ROLLBACK_FILES_RESTORED") &&
        !sup::str_eq(step, "ROLLBACK_REQUIRED_RECOVERY"))
        return false;
    py::object history = sup::mapping_get(journal, "history");
    if (!sup::is_list(history)) return false;
    py::object started;
    for (py::handle event : history)
        if (sup::is_dict(event) && sup::str_eq(sup::mapping_get(event, "step"), "ROLLBACK_STARTED"))
            started = py::reinterpret_borrow<py::object>(event);
    if (!started) return false;
    py::object details = sup::mapping_get(started, "details");
    return sup::is_dict(details) && sup::mapping_get(details, "database_restore_required").is(py::bool_(false));
}

// The snapshot belongs to this transaction, edition and installed version.
void check_snapshot_identity(py::handle manifest, py::handle journal, py::handle plan, py::handle edition) {
    if (!sup::equals(field_text(manifest, "transaction_id"), field_text(journal, "transaction_id")))
        refuse("rollback_snapshot_transaction_mismatch");
    if (!sup::equals(G("normalize_edition")(field_text(manifest, "edition")), edition))
        refuse("rollback_snapshot_edition_mismatch");
    if (!sup::equals(field_text(manifest, "current_version"), sup::to_str(sup::getattr(plan, "current_version"))))
        refuse("rollback_snapshot_version_mismatch");
}

// The plan's program root, resolved; an earlier form of the program restore,
// stopped part-way, may have left it missing, its tree in the set-aside
// folder beside it, which the next restore puts back.
py::object program_root_of(py::handle plan, py::handle transaction_id) {
    py::object given = sup::getattr(plan, "program_root");
    py::object path = as_path(given);
    if (!sup::truthy(sup::getattr(path, "exists")()) && !sup::truthy(sup::getattr(path, "is_symlink")())) {
        py::object parent = G("_resolved")(sup::getattr(path, "parent"));
        py::str name = sup::to_str(sup::getattr(path, "name"));
        py::object set_aside = parent.attr("__truediv__")(py::str(".") + name + py::str(".failed-") + transaction_id);
        if (sup::truthy(set_aside.attr("is_dir")()) && !sup::truthy(set_aside.attr("is_symlink")()))
            return parent.attr("__truediv__")(name);
    }
    return G("_resolved")(given);
}

void mark(py::handle journal_path, const char *step) {
    G("mark_transaction_step")(journal_path, step, "status"_a = "ROLLING_BACK");
}

// A rollback that may not restore the database opens the mark again, gives
// the clients back and starts the installed program again over the database
// it migrated: no rollback stops a backend it cannot replace. Failures here
// leave the refusal as it is.
void serve_again(py::handle journal_path, py::handle plan, py::handle runner, py::handle pg_env) {
    try {
        G("_reopen_write_mark")(plan, "runner"_a = runner, "pg_env"_a = pg_env);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    try {
        G("_release_held_clients")(journal_path, "plan"_a = plan, "runner"_a = runner, "pg_env"_a = pg_env);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    try {
        G("_start_service")(sup::getattr(plan, "backend_service_name"), "runner"_a = runner,
                            "timeout_seconds"_a = sup::getattr(plan, "service_timeout_seconds"));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
}

// The details of every "ROLLBACK_DATABASE_SAVED" event of the journal's history.
py::list saved_events(py::handle journal) {
    py::list out;
    if (!sup::is_mapping(journal)) return out;
    py::object history = sup::mapping_get(journal, "history");
    if (!sup::is_list(history)) return out;
    for (py::handle event : history) {
        if (!sup::is_dict(event) || !sup::str_eq(sup::mapping_get(event, "step"), "ROLLBACK_DATABASE_SAVED")) continue;
        py::object details = sup::mapping_get(event, "details");
        if (sup::is_dict(details)) out.append(details);
    }
    return out;
}

// The details of every event of one step in the journal's history, in order.
py::list step_details(py::handle journal, const char *step) {
    py::list out;
    if (!sup::is_mapping(journal)) return out;
    py::object history = sup::mapping_get(journal, "history");
    if (!sup::is_list(history)) return out;
    for (py::handle event : history) {
        if (!sup::is_dict(event) || !sup::str_eq(sup::mapping_get(event, "step"), step)) continue;
        py::object details = sup::mapping_get(event, "details");
        out.append(sup::is_dict(details) ? details : py::object(py::dict()));
    }
    return out;
}

// The dump the migration took of this transaction's database, in the
// snapshot store beside the snapshot.
py::object migration_dump_path(py::handle plan, py::handle transaction_id) {
    py::object store = sup::getattr(G("_resolved")(sup::getattr(plan, "snapshot_root")), "parent");
    return store.attr("__truediv__")(py::str(".") + sup::to_str(transaction_id) + py::str(".migration.dump"));
}

// The migration's dump as the journal recorded it, proved by its digest, or
// None when no run of this transaction took one (the snapshot's dump is
// restored then).
py::object recorded_migration_dump(py::handle journal, py::handle plan, py::handle transaction_id) {
    py::list dumped = step_details(journal, "MIGRATION_DATABASE_DUMPED");
    if (!py::len(dumped)) return py::none();
    py::object path = G("_migration_dump_path")(plan, transaction_id);
    py::object digest = sup::mapping_get(dumped[py::len(dumped) - 1], "sha256");
    if (!sup::truthy(sup::call_method(path, "is_file")) || sup::truthy(sup::call_method(path, "is_symlink")) ||
        !PyUnicode_Check(digest.ptr()) || sup::not_equals(G("_sha256")(path), digest))
        refuse("migration_dump_invalid");
    return path;
}

// Whether the journal shows `step` after the last `since` of its history.
bool shows_after(py::handle journal, const char *step, const char *since) {
    if (!sup::is_mapping(journal)) return false;
    py::object history = sup::mapping_get(journal, "history");
    if (!sup::is_list(history)) return false;
    bool seen = false;
    for (py::handle event : history) {
        if (!sup::is_dict(event)) continue;
        py::object name = sup::mapping_get(event, "step");
        if (sup::str_eq(name, since)) seen = false;
        else if (sup::str_eq(name, step)) seen = true;
    }
    return seen;
}

// The sequence states the rollback's database step recorded since the
// migration's last dump, in order (a run killed inside the restore recorded
// them before anything was dropped).
py::list recorded_sequence_states(py::handle journal) {
    py::list out;
    if (!sup::is_mapping(journal)) return out;
    py::object history = sup::mapping_get(journal, "history");
    if (!sup::is_list(history)) return out;
    for (py::handle event : history) {
        if (!sup::is_dict(event)) continue;
        py::object step = sup::mapping_get(event, "step");
        if (sup::str_eq(step, "MIGRATION_DATABASE_DUMPED")) {
            out = py::list();
            continue;
        }
        if (!sup::str_eq(step, "ROLLBACK_DATABASE_STARTED")) continue;
        py::object details = sup::mapping_get(event, "details");
        py::object states = sup::is_dict(details) ? sup::mapping_get(details, "sequences") : py::object(py::none());
        if (!sup::is_list(states)) continue;
        for (py::handle state : states)
            if (sup::is_dict(state)) out.append(state);
    }
    return out;
}

// Any write but the schema change's own since the migration's dump, also
// through a backend started on the migrated database: the database is
// restored only if the mark armed at the dump shows none and the large
// objects are as they were. Once clients were admitted every table must be
// watched; before, the tables the schema change made are the restore's to
// drop. A mark that cannot be read, or an admission recorded without one,
// refuses in words: nothing is restored blind. A dump an earlier build
// recorded without a mark, with nobody admitted, has nothing to check.
void check_no_client_write(py::handle journal, py::handle plan, py::handle runner, py::handle pg_env) {
    bool admitted = py::len(step_details(journal, "MIGRATION_CLIENTS_ADMITTED")) > 0;
    py::list dumped = step_details(journal, "MIGRATION_DATABASE_DUMPED");
    py::object recorded = py::len(dumped) ? sup::mapping_get(dumped[py::len(dumped) - 1], "write_mark")
                                          : py::object(py::none());
    py::object lo_then = sup::is_dict(recorded) ? sup::mapping_get(recorded, "large_objects") : py::object(py::none());
    if (!PyUnicode_Check(lo_then.ptr())) {
        if (admitted) refuse("rollback_write_mark_unreadable:not_recorded");
        return;
    }
    py::dict now = G("_read_write_mark")(plan, "runner"_a = runner, "pg_env"_a = pg_env);
    py::object unreadable = now[py::str("unreadable")];
    if (!unreadable.is_none()) refuse("rollback_write_mark_unreadable:", unreadable);
    py::list unwatched = py::reinterpret_borrow<py::list>(now[py::str("unwatched")]);
    if (admitted && py::len(unwatched))
        refuse("rollback_write_mark_unreadable:unwatched:", py::str(",").attr("join")(unwatched));
    py::list changed = py::reinterpret_borrow<py::list>(now[py::str("written")]);
    if (sup::not_equals(now[py::str("large_objects")], lo_then)) changed.append("pg_catalog.pg_largeobject");
    if (py::len(changed)) refuse("rollback_clinic_wrote_since_dump:", py::str(",").attr("join")(changed));
}

// Every other client out of the database: the roles that may connect are
// recorded once per transaction, before any grant is taken, so that every
// later release gives back exactly those.
void hold_other_clients(py::handle journal_path, py::handle plan, py::handle runner, py::handle pg_env) {
    if (!py::len(step_details(G("load_transaction_journal")(journal_path), "MIGRATION_CLIENTS_HELD"))) {
        py::object grantees = G("_connect_grantees")(plan, "runner"_a = runner, "pg_env"_a = pg_env);
        G("mark_transaction_step")(journal_path, "MIGRATION_CLIENTS_HELD",
                                   "details"_a = py::dict("connect"_a = grantees));
    }
    G("_hold_clients")(plan, "runner"_a = runner, "pg_env"_a = pg_env);
}

// The grants the first hold of this transaction recorded, given back; a
// transaction that never held any has nothing to give back.
void release_held_clients(py::handle journal_path, py::handle plan, py::handle runner, py::handle pg_env) {
    py::list held = step_details(G("load_transaction_journal")(journal_path), "MIGRATION_CLIENTS_HELD");
    if (!py::len(held)) return;
    G("_release_clients")(plan, "runner"_a = runner, "pg_env"_a = pg_env,
                          "grantees"_a = sup::mapping_get(held[0], "connect"));
}

// The kept schemas of the databases an earlier build's rollbacks of this
// transaction replaced, in the order they were made; a journal that cannot
// be read names none. Given a plan, only the schemas the database holds are
// named (a rename that never committed named one it does not); a database
// that cannot be asked leaves the journal's names.
py::object replaced_database_schemas(py::handle journal_path, py::handle plan, py::handle runner) {
    py::list schemas;
    try {
        for (py::handle details : saved_events(G("load_transaction_journal")(journal_path))) {
            py::object kept = sup::mapping_get(details, "replaced_database_schemas");
            if (!sup::is_dict(kept)) continue;
            for (auto item : py::reinterpret_borrow<py::dict>(kept))
                if (PyUnicode_Check(item.second.ptr()) && !sup::contains(schemas, item.second))
                    schemas.append(item.second);
        }
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    if (!py::len(schemas) || plan.is_none()) return schemas;
    try {
        py::object run = sup::truthy(runner) ? py::reinterpret_borrow<py::object>(runner) : G("_default_command_runner");
        py::object listed = G("_run_checked")(
            G("_psql_command")(plan, "SELECT nspname FROM pg_namespace WHERE nspname ~ " KEPT_SCHEMA_PATTERN),
            "runner"_a = run, "env_updates"_a = G("_validated_pg_env")(sup::getattr(plan, "postgres_env")),
            "timeout_seconds"_a = sup::getattr(plan, "command_timeout_seconds"), "error_code"_a = "database_query_failed");
        py::list present = sup::str_or_empty(sup::getattr_or_none(listed, "stdout")).attr("splitlines")();
        py::list named;
        for (py::handle name : schemas)
            if (sup::contains(present, name)) named.append(name);
        return named;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return schemas;
}

// The migration's dump of a closed transaction holds patient data nobody
// needs any more: removed with its temporary file; a failure leaves it.
void discard_migration_dump(py::handle plan, py::handle transaction_id) {
    py::str path = sup::to_str(G("_migration_dump_path")(plan, transaction_id));
    sup::fileops::unlink_quietly(sup::fileops::fspath(path));
    sup::fileops::unlink_quietly(sup::fileops::fspath(path + py::str(".tmp")));
}

// Every migration dump of the snapshot store (".<id>.migration.dump" and its
// temporary file) but the one of the transaction `keep` names, when given:
// the dumps of closed transactions, also of one left by a run killed before
// it could remove its own. Each failure leaves that file.
void discard_other_migration_dumps(py::handle plan, py::handle keep) {
    upgrade::remove_migration_dumps(sup::getattr(G("_resolved")(sup::getattr(plan, "snapshot_root")), "parent"), keep);
}

// What a closed transaction leaves behind: the mark in the database (a
// database that cannot be asked keeps it until a later call), the seeding
// token's file and every migration dump of the store.
void tidy_closed(py::handle plan, py::handle runner) {
    G("_discard_seeding_token")(plan);
    try {
        G("_disarm_write_mark")(plan, "runner"_a = runner,
                                "pg_env"_a = G("_validated_pg_env")(sup::getattr(plan, "postgres_env")));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    G("_discard_other_migration_dumps")(plan, py::none());
}

void rollback_to_snapshot(py::handle journal_path, py::handle plan, py::handle runner, py::handle readiness_probe,
                          py::handle health_probe, py::handle restore_database) {
    upgrade::RunLock hold(journal_path, refuse);
    py::object journal = G("load_transaction_journal")(journal_path);
    if (!sup::truthy(journal)) refuse("rollback_journal_missing");
    py::str transaction_id = sup::stripped_str_or_empty(sup::mapping_get(journal, "transaction_id"));
    // it names the restore's folders in the program root
    if (!sup::is_plain_folder_name(transaction_id)) refuse("rollback_transaction_id_missing");

    py::object snapshot_root = G("_resolved")(sup::getattr(plan, "snapshot_root"));
    py::object manifest = G("verify_safety_snapshot")(snapshot_root);
    check_snapshot_identity(manifest, journal, plan, G("normalize_edition")(sup::getattr(plan, "edition")));
    py::object program_root = program_root_of(plan, transaction_id);
    py::object programdata_root = G("_resolved")(sup::getattr(plan, "programdata_root"));
    py::object pg_env = G("_validated_pg_env")(sup::getattr(plan, "postgres_env"));

    bool with_database = sup::truthy(restore_database);
    G("mark_transaction_step")(journal_path, "ROLLBACK_STARTED", "status"_a = "ROLLING_BACK",
                               "details"_a = py::dict("database_restore_required"_a = with_database));

    py::object backend = sup::getattr(plan, "backend_service_name");
    py::object service_seconds = sup::getattr(plan, "service_timeout_seconds");
    G("_stop_service")(backend, "runner"_a = runner, "timeout_seconds"_a = service_seconds);
    // the stopped backend's seeding is over: no later start finds its token
    G("_discard_seeding_token")(plan);
    G("_start_service")(sup::getattr(plan, "postgres_service_name"), "runner"_a = runner,
                        "timeout_seconds"_a = service_seconds);
    py::object ready = py::reinterpret_borrow<py::object>(readiness_probe)(
        sup::getattr(plan, "pg_isready_executable"), sup::to_int(pg_env[py::str("PGPORT")]),
        sup::to_str(pg_env[py::str("PGHOST")]), sup::to_int(sup::getattr(plan, "readiness_timeout_seconds")),
        sup::to_int(sup::getattr(plan, "command_timeout_seconds")), pg_env);
    if (!sup::truthy(ready)) refuse("rollback_postgres_not_ready");

    // before anything is restored: a refusal leaves the upgraded program over
    // the database it migrated
    // A rollback resumed after a kill goes on from where its database step
    // stood: once restored, the database is the clinic's again (a backend
    // the killed run started may have served it) and is not restored twice;
    // once begun, the backend has been stopped since the check passed.
    // Every other client is held out from the check until 1.4.0 is back, and
    // a check that passed is not taken again: the backend has been stopped
    // since, so nothing but the held-out world could have written, and a
    // power cut inside the rollback is no clinic write. A refusal leaves the
    // installed program serving the database it migrated.
    bool database_restored = with_database && py::len(step_details(journal, "ROLLBACK_DATABASE_RESTORED"));
    bool database_begun = with_database && py::len(step_details(journal, "ROLLBACK_DATABASE_STARTED"));
    py::object dump = py::none();
    if (with_database && !database_restored) {
        G("_hold_other_clients")(journal_path, "plan"_a = plan, "runner"_a = runner, "pg_env"_a = pg_env);
        if (!database_begun &&
            !shows_after(journal, "ROLLBACK_CLIENT_WRITES_CHECKED", "MIGRATION_DATABASE_DUMPED")) {
            try {
                check_no_client_write(journal, plan, runner, pg_env);
            } catch (py::error_already_set &refused) {
                if (!sup::is_ordinary(refused)) throw;
                serve_again(journal_path, plan, runner, pg_env);
                throw;
            }
            mark(journal_path, "ROLLBACK_CLIENT_WRITES_CHECKED");
        }
        dump = recorded_migration_dump(journal, plan, transaction_id);
    } else if (!with_database && py::len(step_details(journal, "MIGRATION_CLIENTS_HELD"))) {
        // a run killed before the schema change, perhaps after its dump: the
        // database stays, a mark armed over it goes (a later run drops one
        // that stays)
        try {
            G("_disarm_write_mark")(plan, "runner"_a = runner, "pg_env"_a = pg_env);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
    }
    // the program first: a restore it refuses leaves the database as the
    // installed program expects it
    py::object left = G("_restore_program")(snapshot_root, program_root, transaction_id);
    G("_restore_runtime_files")(snapshot_root, programdata_root);
    if (with_database && !database_restored) {
        // every sequence as the upgraded database left it, kept in the
        // journal before anything is dropped: the restored sequences are
        // moved on past every number it issued. A run that resumes a restore
        // begun reads what stands then too, and takes the furthest of all.
        py::list sequences = recorded_sequence_states(journal);
        py::list live = G("_sequence_states")(plan, "runner"_a = runner, "pg_env"_a = pg_env);
        G("mark_transaction_step")(journal_path, "ROLLBACK_DATABASE_STARTED", "status"_a = "ROLLING_BACK",
                                   "details"_a = py::dict("sequences"_a = live));
        sequences.attr("extend")(live);
        py::object listing =
            G("_restore_database")(snapshot_root, plan, "runner"_a = runner, "pg_env"_a = pg_env, "dump"_a = dump);
        py::list dumped = step_details(journal, "MIGRATION_DATABASE_DUMPED");
        if (!dump.is_none()) {
            py::object settings = sup::mapping_get(dumped[py::len(dumped) - 1], "settings");
            if (sup::is_list(settings))
                G("_put_role_settings")(plan, "runner"_a = runner, "pg_env"_a = pg_env, "settings"_a = settings);
        }
        G("_carry_sequences")(plan, "runner"_a = runner, "pg_env"_a = pg_env, "states"_a = sequences,
                              "listing"_a = listing);
        mark(journal_path, "ROLLBACK_DATABASE_RESTORED");
    }
    if (left.is_none())
        mark(journal_path, "ROLLBACK_FILES_RESTORED");
    else
        G("mark_transaction_step")(journal_path, "ROLLBACK_FILES_RESTORED", "status"_a = "ROLLING_BACK",
                                   "details"_a = py::dict("set_aside_left"_a = left));
    // a tree left inside the program root: the program files are not the
    // snapshot's, and the rollback does not call itself done (its next run
    // deletes or moves it)
    bool left_inside = !left.is_none() && sup::truthy(G("_is_within")(as_path(left), program_root));

    G("_release_held_clients")(journal_path, "plan"_a = plan, "runner"_a = runner, "pg_env"_a = pg_env);
    G("_start_service")(backend, "runner"_a = runner, "timeout_seconds"_a = service_seconds);
    py::dict payload(py::reinterpret_borrow<py::object>(health_probe)(
        sup::getattr(plan, "health_url"), sup::to_int(sup::getattr(plan, "health_timeout_seconds"))));
    G("_health_gate")(payload, "version"_a = sup::getattr(plan, "current_version"),
                      "variant"_a = sup::getattr(plan, "expected_product_variant"));
    if (left_inside) refuse("rollback_set_aside_left_in_program_root:", left);
    G("resolve_transaction")(journal_path, "status"_a = "ROLLED_BACK", "step"_a = "ROLLBACK_HEALTH_VERIFIED");
    G("_discard_other_migration_dumps")(plan, py::none());
}

py::object chosen(py::handle given, const char *fallback) {
    return sup::truthy(given) ? py::reinterpret_borrow<py::object>(given) : G(fallback);
}

// The checks of the public entry, in order; nothing is written before them.
py::object check_pre_migration_context(py::handle journal_path, py::handle plan) {
    py::object journal = G("load_transaction_journal")(journal_path);
    if (!sup::truthy(journal) || sup::contains(G("TERMINAL_JOURNAL_STATES"), sup::upper(field_text(journal, "status"))))
        refuse("rollback_journal_missing");
    py::object edition = G("normalize_edition")(sup::getattr(plan, "edition"));
    if (!sup::equals(G("normalize_edition")(field_text(journal, "edition")), edition)) refuse("rollback_edition_mismatch");
    if (!sup::equals(G("normalize_edition")(sup::getattr(plan, "expected_product_variant")), edition))
        refuse("rollback_variant_mismatch");
    if (!sup::equals(field_text(journal, "current_version"), sup::to_str(sup::getattr(plan, "current_version"))))
        refuse("rollback_current_version_mismatch");
    if (!sup::equals(field_text(journal, "target_version"), sup::to_str(sup::getattr(plan, "target_version"))))
        refuse("rollback_target_version_mismatch");
    py::str step = sup::upper(field_text(journal, "current_step"));
    if (!is_pre_migration_failure(step) && !is_resumable_rollback(journal, step))
        refuse("rollback_not_pre_migration_failure");
    py::object manifest = G("verify_safety_snapshot")(sup::getattr(plan, "snapshot_root"));
    check_snapshot_identity(manifest, journal, plan, edition);
    return journal;
}

void rollback_pre_migration_failure_to_snapshot(py::handle journal_path_arg, py::handle plan, py::handle command_runner,
                                                py::handle readiness_probe, py::handle health_probe) {
    py::object journal_path = G("_resolved")(journal_path_arg);
    upgrade::RunLock hold(journal_path, refuse);
    check_pre_migration_context(journal_path, plan);

    py::object runner = chosen(command_runner, "_default_command_runner");
    py::object readiness = chosen(readiness_probe, "_default_readiness_probe");
    py::object health = chosen(health_probe, "_default_health_probe");
    try {
        G("_rollback_to_snapshot")(journal_path, "plan"_a = plan, "runner"_a = runner, "readiness_probe"_a = readiness,
                                   "health_probe"_a = health, "restore_database"_a = false);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        upgrade::record_step_failure(G, journal_path, "ROLLBACK_REQUIRED_RECOVERY", "REQUIRED_RECOVERY", e);
        refuse.from("replacement_rollback_required_recovery", e);
    }
}

}  // namespace

void register_rollback(py::module_ &m) {
    sup::def(m, "_replaced_database_schemas(journal_path, plan=None, runner=None)", &replaced_database_schemas);
    sup::def(m, "_migration_dump_path(plan, transaction_id)", &migration_dump_path);
    sup::def(m, "_discard_migration_dump(plan, transaction_id)", &discard_migration_dump);
    sup::def(m, "_discard_other_migration_dumps(plan, keep=None)", &discard_other_migration_dumps);
    sup::def(m, "_tidy_closed(plan, *, runner)", &tidy_closed);
    sup::def(m, "_hold_other_clients(journal_path, *, plan, runner, pg_env)", &hold_other_clients);
    sup::def(m, "_release_held_clients(journal_path, *, plan, runner, pg_env)", &release_held_clients);
    sup::def(m, "_check_no_client_write(journal, plan, runner, pg_env)", &check_no_client_write);
    sup::def(m, "_rollback_to_snapshot(journal_path, *, plan, runner, readiness_probe, health_probe, restore_database)",
             &rollback_to_snapshot);
    sup::def(m,
             "rollback_pre_migration_failure_to_snapshot(journal_path, *, plan, command_runner=None, "
             "readiness_probe=None, health_probe=None)",
             &rollback_pre_migration_failure_to_snapshot,
             "Rolls an installation whose replacement failed before the migration back to its safety\n"
             "snapshot (program files and configuration; the database is left as it is), under the\n"
             "transaction's run lock, after checking the journal and the snapshot match the plan.\n"
             "Returns None. Raises MigrationRollbackError: 'upgrade_run_in_progress',\n"
             "'rollback_journal_missing', 'rollback_edition_mismatch', 'rollback_variant_mismatch',\n"
             "'rollback_current_version_mismatch', 'rollback_target_version_mismatch',\n"
             "'rollback_not_pre_migration_failure', the snapshot's integrity and identity codes, and\n"
             "'replacement_rollback_required_recovery' when the rollback fails (the journal then\n"
             "records ROLLBACK_REQUIRED_RECOVERY).");
}

}  // namespace schemarewind
