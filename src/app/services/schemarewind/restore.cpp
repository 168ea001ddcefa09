// Restore steps: each puts one piece of the installation back from the
// verified safety snapshot and touches nothing else (no journal, no service).
//
// A runtime file is replaced by a copy made under a temporary name in the
// target's own folder and renamed over it; the temporary file never stays,
// and those of killed copies are removed by the next one.
//
// The program's own files are copied from the snapshot into a dot-named
// staging folder inside the program root (every rename stays on the root's
// own file system), renamed to a "ready" name once the copy is whole. The program root itself and the clinic's top-level folders
// in it (uploads, imaging, backups and the rest, which may be mount points or
// in use) are never renamed and never taken from the snapshot: the
// installed program's own top-level entries move by rename into a set-aside
// folder, the copy is renamed "moving" and its entries move into the
// program root, and the set-aside folder, holding nothing but program files,
// is deleted. Every folder name carries the transaction id, and a restore
// stopped at any point is finished by the next call: a staging folder alone
// is a stale copy, made again; a ready or moving copy says where the swap
// stood, and it goes on. A failed swap puts the installed files back when it
// can, discards the copy (never a clinic folder) and reports
// "program_restore_failed"; a failure while putting back deletes nothing. A
// set-aside folder that cannot be deleted is renamed beside the program root
// (".<root name>.left-..."), removed by the next restore or start-up
// recovery, and its path returned (its own path when even the rename fails).
//
// The dump is first proved readable (pg_restore --list: status 0 and a
// listing), and only then is the database emptied in one transaction (every
// schema that is not the system's dropped with its contents, "public" made
// again as a new database has it), so that tables the upgrade added go too,
// and the dump restored over it. Connection settings reach the programs
// through their environment only.
//
// The database a rollback restores is the one the migration dumped right
// before its first schema change, with the backend stopped since the
// replacement stopped it: every record the clinic was told was saved is in
// it, and no copy of the database is kept anywhere else. That dump keeps
// owners and rights, so the application's role holds after the restore
// what it held before the upgrade; the role and database settings the
// migration found are written back over the restored database. The clinic
// writes of a backend started on the migrated database are told by the
// tables' write counters and the sequences' values, read with no other
// session left on the database (a session that ends writes its counters
// first), so that a rollback never restores over them. The schemas an
// earlier build kept of replaced databases (KEPT_SCHEMA_PATTERN) are left alone.
#include "rewind.hpp"

#include <fcntl.h>

#include <shared/upgrade/clinicfolders.hpp>
#include <sup/closure.hpp>
#include <sup/fileops.hpp>

namespace schemarewind {

namespace {

using namespace pybind11::literals;
namespace fileops = sup::fileops;

const char *const kRuntimeFiles[] = {"backend.env", "runtime-info.env"};

// Drops every schema that is not the system's nor a kept one, with what it holds, and makes
// "public" again with a new database's owner, rights and comment.
constexpr const char *kEmptyDatabase = R"SQL(DO $empty$
DECLARE
    schema_name name;
BEGIN
    FOR schema_name IN
        SELECT nspname FROM pg_namespace
         WHERE nspname <> 'information_schema' AND nspname NOT LIKE 'pg\_%'
           AND nspname !~ )SQL" KEPT_SCHEMA_PATTERN R"SQL(
    LOOP
        EXECUTE format('DROP SCHEMA %I CASCADE', schema_name);
    END LOOP;
    CREATE SCHEMA public AUTHORIZATION pg_database_owner;
    GRANT USAGE ON SCHEMA public TO PUBLIC;
    COMMENT ON SCHEMA public IS 'standard public schema';
END
$empty$)SQL";

py::object join(py::handle path, const char *name) { return as_path(path).attr("__truediv__")(name); }
py::object below(py::handle path, py::handle name) { return as_path(path).attr("__truediv__")(name); }
std::string os_path(py::handle p) { return fileops::fspath(p); }
bool is_dir(py::handle p) { return sup::truthy(sup::call_method(p, "is_dir")); }
bool is_file(py::handle p) { return sup::truthy(sup::call_method(p, "is_file")); }
bool lexists(py::handle p) { return sup::truthy(st.os.attr("path").attr("lexists")(p)); }

void copy_with_stat(py::handle source, py::handle target) { fileops::copy_with_stat(os_path(source), os_path(target)); }

void copy_file_atomic(py::handle source, py::handle target_arg) {
    py::object target = as_path(target_arg);
    py::object folder = sup::getattr(target, "parent");
    folder.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    // the temporary files of copies killed before they ended
    py::str stem = sup::to_str(sup::getattr(target, "name")) + py::str(".");
    for (py::handle entry : st.os.attr("listdir")(folder))
        if (sup::startswith(entry, stem) && sup::truthy(entry.attr("endswith")(".rollback.tmp")))
            fileops::unlink_quietly(os_path(below(folder, entry)));
    py::tuple made = st.mkstemp.call("prefix"_a = sup::to_str(sup::getattr(target, "name")) + py::str("."),
                                  "suffix"_a = ".rollback.tmp", "dir"_a = folder);
    st.os.attr("close")(made[0]);
    py::object temporary = as_path(made[1]);
    auto remove_leftover = [&] {
        if (lexists(temporary)) temporary.attr("unlink")("missing_ok"_a = true);
    };
    try {
        fileops::copy_with_stat(os_path(source), os_path(temporary));
        fileops::replace(os_path(temporary), os_path(target));
    } catch (...) {
        remove_leftover();
        throw;
    }
    remove_leftover();
}

bool is_clinic_folder(py::handle name) {
    py::str folded = sup::casefold(name);
    for (const char *clinic : upgrade::clinicfolders::kNames)
        if (sup::str_eq(folded, clinic)) return true;
    return false;
}

// copytree's ignore: the clinic's folders at the top of the snapshot's tree
py::object skip_clinic_folders(py::handle top, py::handle folder, py::handle names) {
    py::list skipped;
    if (!sup::equals(sup::to_str(folder), top)) return skipped;
    for (py::handle name : names)
        if (is_clinic_folder(name)) skipped.append(name);
    return skipped;
}

// The folder names of one transaction's program restore, dot-folders inside
// the program root, so that every rename stays on its file system (the root
// may be a volume of its own): "staging" a copy of the snapshot being made
// (stale when found), "ready" a whole copy while the installed files are set
// aside, "moving" a whole copy whose files are moving into the program root,
// "aside" the installed program's files set aside. An earlier form kept them
// beside the program root; a restore it left part-way goes on there.
struct RestoreFolders {
    py::object root, staging, ready, moving, aside;
};

RestoreFolders folders_in(py::handle root, py::handle within, py::str prefix, py::handle transaction_id) {
    py::str id = sup::to_str(transaction_id);
    auto named = [&](py::str tail) { return as_path(within).attr("__truediv__")(prefix + tail); };
    return {as_path(root), named(py::str(".rollback-") + id + py::str(".staging")),
            named(py::str(".rollback-") + id + py::str(".ready")),
            named(py::str(".rollback-") + id + py::str(".moving")), named(py::str(".failed-") + id)};
}

RestoreFolders restore_folders(py::handle program_root_arg, py::handle transaction_id) {
    py::object root = as_path(program_root_arg);
    RestoreFolders beside = folders_in(root, sup::getattr(root, "parent"),
                                       py::str(".") + sup::to_str(sup::getattr(root, "name")), transaction_id);
    for (py::handle folder : {beside.staging.ptr(), beside.ready.ptr(), beside.moving.ptr(), beside.aside.ptr()})
        if (lexists(folder)) return beside;
    return folders_in(root, root, py::str(""), transaction_id);
}

// The program's own entries at the top of a folder: every one but the
// clinic's and the restore's own folders.
py::list program_entries(py::handle folder, const RestoreFolders &f) {
    py::list own;
    for (const py::object *p : {&f.staging, &f.ready, &f.moving, &f.aside}) own.append(sup::getattr(*p, "name"));
    py::list out;
    for (py::handle name : st.os.attr("listdir")(folder))
        if (!is_clinic_folder(name) && !sup::contains(own, name)) out.append(name);
    return out;
}

// Moves the program's own top-level entries of one folder into another, one
// rename each, in name order; a clinic folder is never among them.
void move_program_entries(py::handle from, py::handle to, const RestoreFolders &f) {
    py::list names = program_entries(from, f);
    names.attr("sort")();
    for (py::handle name : names) fileops::replace(os_path(below(from, name)), os_path(below(to, name)));
}

// A whole copy that is no longer wanted: renamed to the staging name first,
// so that a removal cut short is never taken for a whole copy.
void discard_copy(py::handle copy, py::handle staging) {
    fileops::replace(os_path(copy), os_path(staging));
    st.shutil.attr("rmtree")(staging, "ignore_errors"_a = true);
}

// Puts the installed program's files back after a failed step: the restored
// files that reached the program root go back into the copy, which takes the
// ready name again, the set-aside files return, and the copy is discarded.
// Each state on the way is one the next call goes on from. A failure of that
// stops the put-back where it is, every file still on disk; the first
// failure goes on.
void put_back(const RestoreFolders &f, bool moving) {
    try {
        if (moving) {
            move_program_entries(f.root, f.moving, f);
            fileops::replace(os_path(f.moving), os_path(f.ready));
        }
        if (lexists(f.aside)) {
            move_program_entries(f.aside, f.root, f);
            st.os.attr("rmdir")(f.aside);
        }
        discard_copy(f.ready, f.staging);
    } catch (py::error_already_set &again) {
        if (!sup::is_ordinary(again)) throw;
    }
}

// Where a set-aside tree that could not be deleted goes: beside the program
// root, ".<root name>.left-<set-aside folder name>".
py::object left_tree(py::handle root, py::handle aside) {
    return sup::getattr(root, "parent")
        .attr("__truediv__")(py::str(".") + sup::to_str(sup::getattr(root, "name")) + py::str(".left-") +
                             sup::to_str(sup::getattr(aside, "name")).attr("lstrip")("."));
}

// Removes the trees earlier rollbacks left beside the program root; one that
// still cannot be deleted stays for a later run.
void remove_left_trees(py::handle program_root_arg) {
    py::object root = as_path(program_root_arg);
    py::object parent = sup::getattr(root, "parent");
    py::str prefix = py::str(".") + sup::to_str(sup::getattr(root, "name")) + py::str(".left-");
    py::list names;
    try {
        names = st.os.attr("listdir")(parent);
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_OSError)) throw;
        return;
    }
    for (py::handle name : names) {
        if (!sup::truthy(py::str(name).attr("startswith")(prefix))) continue;
        py::object entry = below(parent, name);
        if (sup::truthy(sup::call_method(entry, "is_symlink")) || !is_dir(entry)) continue;
        st.shutil.attr("rmtree")(entry, "ignore_errors"_a = true);
    }
}

// The set-aside folder of a finished swap is deleted. A folder left by an
// earlier form of the restore may still hold clinic folders: each goes to the
// program root where that has none of its name, and a set-aside folder still
// holding one is never deleted. One that cannot be deleted (a file held
// open, a clinic folder) is left and its path returned, the program being
// restored all the same.
py::object finish_set_aside(const RestoreFolders &f) {
    bool holds_clinic = false;
    for (py::handle name : st.os.attr("listdir")(f.aside)) {
        if (!is_clinic_folder(name)) continue;
        if (!lexists(below(f.root, name)))
            fileops::replace(os_path(below(f.aside, name)), os_path(below(f.root, name)));
        else
            holds_clinic = true;
    }
    if (holds_clinic) return sup::to_str(f.aside);
    try {
        st.shutil.attr("rmtree")(f.aside);
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_OSError)) throw;
        // what could not be deleted (a locked old DLL) leaves the program
        // root: renamed beside it, where a later run removes it
        py::object left = left_tree(f.root, f.aside);
        try {
            fileops::replace(os_path(f.aside), os_path(left));
        } catch (py::error_already_set &moved) {
            if (!sup::is_ordinary(moved)) throw;
            return sup::to_str(f.aside);
        }
        return sup::to_str(left);
    }
    return py::none();
}

// A folder of this transaction's names that is ours: a real folder (not a
// link, not a file), and for a copy one without clinic folders.
void check_own_folder(py::handle folder, bool copy) {
    if (sup::truthy(sup::call_method(folder, "is_symlink")) || !is_dir(folder)) refuse("rollback_staging_conflict");
    if (copy)
        for (py::handle name : st.os.attr("listdir")(folder))
            if (is_clinic_folder(name)) refuse("rollback_staging_conflict");
}

// Copies the snapshot's program files (no clinic folder) into the staging
// folder and renames it to the ready name once whole. A copy that fails
// removes what it wrote and its error goes on.
void make_ready_copy(py::handle source, const RestoreFolders &f) {
    if (lexists(f.staging)) {
        check_own_folder(f.staging, true);
        st.shutil.attr("rmtree")(f.staging);
    }
    // links are followed: what they point to arrives as plain copies
    py::object skip = sup::closure(st.module.get(), "skip_clinic_folders(folder, names)", &skip_clinic_folders,
                                   sup::to_str(source));
    try {
        st.shutil.attr("copytree")(source, f.staging, "symlinks"_a = false, "ignore"_a = skip,
                                   "copy_function"_a = st.copy_file.get());
    } catch (py::error_already_set &) {
        st.shutil.attr("rmtree")(f.staging, "ignore_errors"_a = true);
        throw;
    }
    fileops::replace(os_path(f.staging), os_path(f.ready));
}

py::object restore_program(py::handle snapshot_root, py::handle program_root_arg, py::handle transaction_id) {
    py::object source = join(snapshot_root, "program");
    if (!is_dir(source)) refuse("program_snapshot_missing");
    remove_left_trees(program_root_arg);
    RestoreFolders f = restore_folders(program_root_arg, transaction_id);
    for (py::handle own : {f.ready.ptr(), f.moving.ptr()})
        if (lexists(own)) check_own_folder(own, true);
    if (lexists(f.aside)) check_own_folder(f.aside, false);

    // An earlier form of the restore moved the whole program root aside: a
    // set-aside folder with no program root is the installed tree, put back.
    if (!lexists(f.root) && lexists(f.aside) && !lexists(f.ready) && !lexists(f.moving))
        fileops::replace(os_path(f.aside), os_path(f.root));
    // A set-aside folder alone: the swap ended, its deletion had not.
    if (lexists(f.aside) && !lexists(f.ready) && !lexists(f.moving)) return finish_set_aside(f);

    // The program's own files are set aside and the copy's moved in, one
    // top-level entry at a time; the clinic's folders stay where they are.
    // A call stopped at any point goes on from where it stood.
    if (!lexists(f.moving)) {
        if (!lexists(f.ready)) make_ready_copy(source, f);
        try {
            st.os.attr("makedirs")(f.aside, "exist_ok"_a = true);
            move_program_entries(f.root, f.aside, f);
            fileops::replace(os_path(f.ready), os_path(f.moving));
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            put_back(f, false);
            refuse.from("program_restore_failed", e);
        }
    }
    try {
        move_program_entries(f.moving, f.root, f);
        st.os.attr("rmdir")(f.moving);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        put_back(f, true);
        refuse.from("program_restore_failed", e);
    }
    if (!lexists(f.aside)) return py::none();
    return finish_set_aside(f);
}

void restore_runtime_files(py::handle snapshot_root, py::handle programdata_root) {
    py::object sources = join(snapshot_root, "runtime");
    py::object targets = join(programdata_root, "runtime");
    for (const char *name : kRuntimeFiles) {
        py::object source = join(sources, name);
        if (!is_file(source)) refuse("runtime_snapshot_missing:", py::str(name));
        G("_copy_file_atomic")(source, join(targets, name));
    }
}

py::list psql_command(py::handle plan, py::handle sql) {
    py::list command;
    command.append(sup::to_str(G("_resolved")(sup::getattr(plan, "psql_executable"))));
    for (const char *part : {"-X", "--no-psqlrc", "-v", "ON_ERROR_STOP=1", "-Atqc"}) command.append(part);
    command.append(sql);
    return command;
}

py::object run_psql(py::handle plan, py::handle runner, py::handle pg_env, py::handle sql, const char *error_code) {
    return G("_run_checked")(psql_command(plan, sql), "runner"_a = runner, "env_updates"_a = pg_env,
                             "timeout_seconds"_a = sup::getattr(plan, "command_timeout_seconds"),
                             "error_code"_a = error_code);
}

// pg_dump of the PostgreSQL installation whose pg_restore the plan names
py::object pg_dump_executable(py::handle plan) {
    py::object restore = as_path(sup::getattr(plan, "pg_restore_executable"));
    py::str name = sup::to_str(sup::getattr(restore, "name")).attr("replace")("pg_restore", "pg_dump");
    return sup::getattr(restore, "parent").attr("__truediv__")(name);
}

// The database as the clinic left it, dumped with its owners and rights to a
// temporary name beside the target and renamed over it once whole; the
// dump's SHA-256 is returned. The temporary file of a killed dump goes first.
// The temporary file is made owner-only before pg_dump writes into it (it
// keeps an existing file's mode), so that no other account can read the
// clinic's records at any point, a dump killed part-way included.
py::object dump_database(py::handle plan, py::handle runner, py::handle pg_env, py::handle target_arg) {
    py::object target = as_path(target_arg);
    py::object temporary = as_path(sup::to_str(target) + py::str(".tmp"));
    py::str pg_dump = sup::to_str(G("_resolved")(G("_pg_dump_executable")(plan)));
    fileops::unlink_quietly(os_path(temporary));
    fileops::write_synced(os_path(temporary), "", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    py::list command;
    command.append(pg_dump);
    for (const char *part : {"-Fc", "--file"}) command.append(part);
    command.append(sup::to_str(temporary));
    try {
        G("_run_checked")(command, "runner"_a = runner, "env_updates"_a = pg_env,
                          "timeout_seconds"_a = sup::getattr(plan, "command_timeout_seconds"),
                          "error_code"_a = "database_dump_failed");
        if (!is_file(temporary) || fileops::file_size(os_path(temporary)) == 0) refuse("database_dump_failed");
        G("_secure_file")(temporary);
        fileops::replace(os_path(temporary), os_path(target));
    } catch (...) {
        fileops::unlink_quietly(os_path(temporary));
        throw;
    }
    return G("_sha256")(target);
}

py::object restore_database(py::handle snapshot_root, py::handle plan, py::handle runner, py::handle pg_env,
                            py::handle dump_arg) {
    // the migration's own dump keeps owners and rights; the snapshot's has none
    bool own_dump = !dump_arg.is_none();
    py::object dump = own_dump ? as_path(dump_arg) : join(join(snapshot_root, "database"), "quorvel-before-upgrade.dump");
    if (!is_file(dump)) refuse("database_snapshot_missing");
    py::str database = sup::to_str(pg_env[py::str("PGDATABASE")]);
    py::str pg_restore = sup::to_str(G("_resolved")(sup::getattr(plan, "pg_restore_executable")));
    G("_resolved")(sup::getattr(plan, "psql_executable"));
    py::object seconds = sup::getattr(plan, "command_timeout_seconds");

    // the archive must read before anything is dropped
    py::list listing;
    listing.append(pg_restore);
    listing.append("--list");
    listing.append(sup::to_str(dump));
    py::object listed = G("_run_checked")(listing, "runner"_a = runner, "env_updates"_a = pg_env,
                                          "timeout_seconds"_a = seconds, "error_code"_a = "database_restore_failed");
    if (!sup::truthy(sup::strip(sup::str_or_empty(sup::getattr_or_none(listed, "stdout")))))
        refuse("database_restore_failed");

    run_psql(plan, runner, pg_env, py::str(kEmptyDatabase), "database_restore_failed");

    py::list restore;
    restore.append(pg_restore);
    for (const char *option : {"--clean", "--if-exists"}) restore.append(option);
    if (!own_dump)
        for (const char *option : {"--no-owner", "--no-privileges"}) restore.append(option);
    for (const char *option : {"--exit-on-error", "--dbname"}) restore.append(option);
    restore.append(database);
    restore.append(sup::to_str(dump));
    G("_run_checked")(restore, "runner"_a = runner, "env_updates"_a = pg_env, "timeout_seconds"_a = seconds,
                      "error_code"_a = "database_restore_failed");
    // the archive's table of contents: it names each object with the oid it
    // had where it was dumped
    return sup::str_or_empty(sup::getattr_or_none(listed, "stdout"));
}

// Every sequence of the database: its oid, its name (also as an archive's
// table of contents writes it, "schema name"), the column that owns it (a
// serial or identity column, "schema.table.column", or null), its last
// value and whether that value was drawn, one JSON list. Read before the
// restore drops the upgraded database, so that the numbers it issued are
// known after (a sequence the upgrade renamed is still found by its column).
#define SEQUENCES                                                                                              \
    "SELECT c.oid, format('%I.%I', n.nspname, c.relname) AS name, n.nspname || ' ' || c.relname AS listed, "   \
    "q.seqincrement AS increment, "                                                                            \
    "q.seqmin AS least, q.seqmax AS most, "                                                                    \
    "(SELECT format('%I.%I.%I', tn.nspname, t.relname, a.attname) FROM pg_depend d "                          \
    "   JOIN pg_class t ON t.oid = d.refobjid JOIN pg_namespace tn ON tn.oid = t.relnamespace "                \
    "   JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = d.refobjsubid "                               \
    "  WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid AND d.refclassid = 'pg_class'::regclass "   \
    "    AND d.deptype IN ('a', 'i') LIMIT 1) AS owner "                                                     \
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_sequence q ON q.seqrelid = c.oid " \
    "WHERE c.relkind = 'S' AND n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\\_%'"

constexpr const char *kSequenceStates = R"SQL(CREATE TEMPORARY TABLE upgrade_sequence_states (state jsonb) ON COMMIT DROP;
DO $states$
DECLARE
    sequence record;
    drawn bigint;
    called boolean;
BEGIN
    FOR sequence IN )SQL" SEQUENCES R"SQL( LOOP
        EXECUTE format('SELECT last_value, is_called FROM %s', sequence.name) INTO drawn, called;
        INSERT INTO upgrade_sequence_states VALUES (jsonb_build_object(
            'oid', sequence.oid::text, 'name', sequence.name, 'owner', sequence.owner,
            'last_value', drawn::text, 'is_called', called));
    END LOOP;
END
$states$;
SELECT coalesce(json_agg(state ORDER BY state ->> 'name'), '[]') FROM upgrade_sequence_states;)SQL";

// Each sequence of the restored database moved on to the furthest of the
// recorded states of its name, its column or the name the restored archive
// gave the oid it had (dumped_as: a sequence the upgrade moved or renamed
// with its table is still found), in the direction it counts,
// when that state is further than its own: no number the upgraded database
// issued is issued again (a gap is harmless). A state beyond the
// sequence's bound leaves it at the bound, drawn. The recorded states reach
// the server as quoted JSON documents, never as SQL.
constexpr const char *kCarrySequences = R"SQL(DO $carry$
DECLARE
    recorded jsonb := @STATES@::jsonb;
    sequence record;
    state record;
    drawn bigint;
    called boolean;
    step integer;
    next_own numeric;
    least_next numeric;
    furthest numeric;
    furthest_called boolean;
BEGIN
    FOR sequence IN )SQL" SEQUENCES R"SQL( LOOP
        EXECUTE format('SELECT last_value, is_called FROM %s', sequence.name) INTO drawn, called;
        step := sign(sequence.increment);
        -- the number this sequence would issue next, and the least one it may
        -- issue (each in the direction it counts) for each recorded state
        next_own := CASE WHEN called THEN drawn::numeric + sequence.increment ELSE drawn END;
        least_next := NULL;
        FOR state IN
            SELECT (e ->> 'last_value')::numeric AS last_value, (e ->> 'is_called')::boolean AS is_called
              FROM jsonb_array_elements(recorded) AS e
             WHERE e ->> 'name' = sequence.name OR (sequence.owner IS NOT NULL AND e ->> 'owner' = sequence.owner)
                OR e ->> 'dumped_as' = sequence.listed
        LOOP
            CONTINUE WHEN state.last_value IS NULL;
            IF least_next IS NULL OR step * (state.last_value + CASE WHEN state.is_called THEN step ELSE 0 END)
                                     > step * least_next THEN
                least_next := state.last_value + CASE WHEN state.is_called THEN step ELSE 0 END;
                furthest := state.last_value;
                furthest_called := state.is_called;
            END IF;
        END LOOP;
        CONTINUE WHEN least_next IS NULL OR step * next_own >= step * least_next;
        IF furthest > sequence.most THEN
            PERFORM setval(sequence.oid::regclass, sequence.most, true);
        ELSIF furthest < sequence.least THEN
            PERFORM setval(sequence.oid::regclass, sequence.least, true);
        ELSE
            PERFORM setval(sequence.oid::regclass, furthest::bigint, furthest_called);
        END IF;
    END LOOP;
END
$carry$)SQL";

py::list sequence_states(py::handle plan, py::handle runner, py::handle pg_env) {
    py::object listed = run_psql(plan, runner, pg_env, py::str(kSequenceStates), "database_restore_failed");
    py::object states = st.json.attr("loads")(sup::strip(sup::str_or_empty(sup::getattr_or_none(listed, "stdout"))));
    if (!sup::is_list(states)) refuse("database_restore_failed");
    return states;
}

py::str quoted(py::handle text) {
    return py::str("'") + sup::to_str(text).attr("replace")("'", "''") + py::str("'");
}

// {oid: "schema name"} of every sequence an archive's listing names, each
// line "<id>; 1259 <oid> SEQUENCE <schema> <name> <owner>"
py::dict dumped_sequences(py::handle listing) {
    py::dict out;
    for (py::handle line : sup::str_or_empty(listing).attr("splitlines")()) {
        py::list parts = line.attr("split")(" ", 4);
        if (py::len(parts) != 5 || !sup::str_eq(parts[1], "1259") || !sup::str_eq(parts[3], "SEQUENCE") ||
            !sup::truthy(parts[0].attr("endswith")(";")))
            continue;
        py::list named = parts[4].attr("rsplit")(" ", 1);
        if (py::len(named) == 2) out[parts[2]] = named[0];
    }
    return out;
}

// The carry runs once for each share of the states that one command line
// holds (a sequence is only ever moved on, so the shares may go in any
// order), each state given the name the archive knew its oid by.
void carry_sequences(py::handle plan, py::handle runner, py::handle pg_env, py::handle states, py::handle listing) {
    if (!sup::is_list(states)) refuse("database_restore_failed");
    py::dict dumped = dumped_sequences(listing);
    py::list share;
    Py_ssize_t size = 0;
    auto carry = [&] {
        py::str document = sup::to_str(st.json.attr("dumps")(share, "ensure_ascii"_a = true));
        run_psql(plan, runner, pg_env, py::str(kCarrySequences).attr("replace")("@STATES@", quoted(document)),
                 "database_restore_failed");
        share = py::list();
        size = 0;
    };
    for (py::handle state : states) {
        if (!sup::is_dict(state)) continue;
        py::dict named = py::reinterpret_borrow<py::dict>(state).attr("copy")();
        py::object oid = sup::mapping_get(named, "oid");
        if (!oid.is_none() && dumped.contains(oid)) named[py::str("dumped_as")] = dumped[oid];
        share.append(named);
        size += py::len(st.json.attr("dumps")(named, "ensure_ascii"_a = true)) + 2;
        // well inside the 128 KiB one argument of a command line may take
        if (size > 60000) carry();
    }
    if (py::len(share)) carry();
}

// Waits, up to the given seconds, until no other client session is on the
// database (one that ends writes its counters as it goes), then gives the
// tables' write counters and the sequences' values, one "t|name|count/file"
// or "s|name|value" line each; a session still there refuses. A table's
// storage file goes with its counters: a truncation counts no row but gives
// the table a new file. The large objects' catalogs count as the clinic's
// tables (they hold what it stores that way). A server, database or role
// that does not count writes (track_counts off) refuses: nothing could be
// told from its counters.
constexpr const char *kClinicWrites = R"SQL(DO $settle$
BEGIN
    FOR attempt IN 1..%d LOOP
        PERFORM pg_stat_clear_snapshot();
        EXIT WHEN NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE datname = current_database()
                                 AND pid <> pg_backend_pid() AND backend_type = 'client backend');
        PERFORM pg_sleep(0.1);
    END LOOP;
    PERFORM pg_stat_clear_snapshot();
    IF EXISTS (SELECT 1 FROM pg_stat_activity WHERE datname = current_database()
                  AND pid <> pg_backend_pid() AND backend_type = 'client backend') THEN
        RAISE EXCEPTION 'other sessions are still on the database';
    END IF;
    IF NOT current_setting('track_counts')::boolean
       OR EXISTS (SELECT 1 FROM pg_db_role_setting s, unnest(s.setconfig) c
                   WHERE s.setdatabase IN (0, (SELECT oid FROM pg_database WHERE datname = current_database()))
                     AND lower(split_part(c, '=', 1)) = 'track_counts'
                     AND lower(substr(c, strpos(c, '=') + 1)) NOT IN ('on', 'true', 'yes', '1')) THEN
        RAISE EXCEPTION 'the database does not count its writes';
    END IF;
END
$settle$;
SELECT 't|' || format('%%I.%%I', schemaname, relname) || '|' || (n_tup_ins + n_tup_upd + n_tup_del) || '/' ||
       coalesce(pg_relation_filenode(relid)::text, '-')
  FROM pg_stat_all_tables
 WHERE (schemaname NOT IN ('pg_catalog', 'information_schema') AND schemaname !~ '^pg_toast'
        AND schemaname !~ )SQL" KEPT_SCHEMA_PATTERN R"SQL( AND schemaname <> 'upgrade_write_mark')
    OR (schemaname = 'pg_catalog' AND relname IN ('pg_largeobject', 'pg_largeobject_metadata'))
UNION ALL
SELECT 's|' || format('%%I.%%I', schemaname, sequencename) || '|' || coalesce(last_value::text, '-')
  FROM pg_sequences WHERE schemaname !~ )SQL" KEPT_SCHEMA_PATTERN R"SQL( AND schemaname <> 'upgrade_write_mark'
ORDER BY 1)SQL";

py::dict clinic_writes(py::handle plan, py::handle runner, py::handle pg_env, py::handle wait_seconds) {
    py::object attempts = upgrade::whole_seconds(wait_seconds).attr("__mul__")(10);
    py::str sql = py::str(kClinicWrites).attr("__mod__")(attempts);
    py::object listed = run_psql(plan, runner, pg_env, sql, "clinic_write_check_failed");
    py::dict tables, sequences;
    for (py::handle line : sup::str_or_empty(sup::getattr_or_none(listed, "stdout")).attr("splitlines")()) {
        py::tuple kind = line.attr("partition")("|");
        py::tuple value = py::str(kind[2]).attr("rpartition")("|");
        if (!sup::truthy(value[1])) continue;
        if (sup::str_eq(kind[0], "t")) tables[value[0]] = value[2];
        else if (sup::str_eq(kind[0], "s")) sequences[value[0]] = value[2];
    }
    return py::dict("tables"_a = tables, "sequences"_a = sequences);
}

// The names whose counter or value differs between two readings, sorted;
// one side missing or unreadable names every entry of the other.
py::list changed_since(py::handle then, py::handle now) {
    py::set names;
    for (const char *part : {"tables", "sequences"}) {
        py::object a = sup::is_mapping(then) ? sup::mapping_get(then, part) : py::object(py::none());
        py::object b = sup::is_mapping(now) ? sup::mapping_get(now, part) : py::object(py::none());
        py::dict before = sup::is_dict(a) ? py::reinterpret_borrow<py::dict>(a) : py::dict();
        py::dict after = sup::is_dict(b) ? py::reinterpret_borrow<py::dict>(b) : py::dict();
        for (auto item : after)
            if (!before.contains(item.first) || sup::not_equals(before[item.first], item.second)) names.add(item.first);
        for (auto item : before)
            if (!after.contains(item.first)) names.add(item.first);
    }
    py::list out = sup::steal(PySequence_List(names.ptr()));
    out.attr("sort")();
    return out;
}

// The role and database settings that apply to this database (its own, and
// every role's in it and everywhere): a list of [role or None, whether for
// this database only, [settings "name=value"]], in one JSON line.
constexpr const char *kSettings =
    "SELECT coalesce(json_agg(json_build_array(r.rolname, s.setdatabase <> 0, s.setconfig) "
    "ORDER BY r.rolname NULLS FIRST, s.setdatabase), '[]') FROM pg_db_role_setting s "
    "LEFT JOIN pg_roles r ON r.oid = s.setrole "
    "WHERE s.setdatabase IN (0, (SELECT oid FROM pg_database WHERE datname = current_database()))";

py::object role_settings(py::handle plan, py::handle runner, py::handle pg_env) {
    py::object listed = run_psql(plan, runner, pg_env, py::str(kSettings), "database_dump_failed");
    py::object settings = st.json.attr("loads")(sup::strip(sup::str_or_empty(sup::getattr_or_none(listed, "stdout"))));
    if (!sup::is_list(settings)) refuse("database_dump_failed");
    return settings;
}

// Writes the recorded settings back where they differ from what stands: a
// role's, every role's (ALTER ROLE ALL) or the database's own settings that
// changed are reset and the recorded ones set again, each where it was
// found, the rest left untouched (no right is needed for them).
// Names and values reach the server in one quoted JSON document, never as
// SQL; each value is read as the server reads a setting's text.
constexpr const char *kPutSettings = R"SQL(DO $settings$
DECLARE
    saved jsonb := %s::jsonb;
    entry record;
    setting text;
BEGIN
    FOR entry IN
        WITH now AS (
            SELECT r.rolname AS role, s.setdatabase <> 0 AS here, to_jsonb(s.setconfig) AS config
              FROM pg_db_role_setting s LEFT JOIN pg_roles r ON r.oid = s.setrole
             WHERE s.setdatabase IN (0, (SELECT oid FROM pg_database WHERE datname = current_database()))),
        was AS (
            SELECT e -> 0 ->> 0 AS role, (e -> 1)::boolean AS here, e -> 2 AS config
              FROM jsonb_array_elements(saved) AS e)
        SELECT coalesce(now.role, was.role) AS role, coalesce(now.here, was.here) AS here,
               coalesce(was.config, '[]'::jsonb) AS config
          FROM now FULL JOIN was ON now.role IS NOT DISTINCT FROM was.role AND now.here = was.here
         WHERE now.config IS DISTINCT FROM was.config
    LOOP
        IF entry.role IS NULL AND entry.here THEN
            EXECUTE format('ALTER DATABASE %%I RESET ALL', current_database());
        ELSIF entry.role IS NULL THEN
            EXECUTE 'ALTER ROLE ALL RESET ALL';
        ELSIF entry.here THEN
            EXECUTE format('ALTER ROLE %%I IN DATABASE %%I RESET ALL', entry.role, current_database());
        ELSE
            EXECUTE format('ALTER ROLE %%I RESET ALL', entry.role);
        END IF;
        FOR setting IN SELECT jsonb_array_elements_text(entry.config) LOOP
            PERFORM set_config(split_part(setting, '=', 1), substr(setting, strpos(setting, '=') + 1), true);
            IF entry.role IS NULL AND entry.here THEN
                EXECUTE format('ALTER DATABASE %%I SET %%s FROM CURRENT', current_database(),
                               quote_ident(split_part(setting, '=', 1)));
            ELSIF entry.role IS NULL THEN
                EXECUTE format('ALTER ROLE ALL SET %%s FROM CURRENT', quote_ident(split_part(setting, '=', 1)));
            ELSIF entry.here THEN
                EXECUTE format('ALTER ROLE %%I IN DATABASE %%I SET %%s FROM CURRENT', entry.role, current_database(),
                               quote_ident(split_part(setting, '=', 1)));
            ELSE
                EXECUTE format('ALTER ROLE %%I SET %%s FROM CURRENT', entry.role,
                               quote_ident(split_part(setting, '=', 1)));
            END IF;
        END LOOP;
    END LOOP;
END
$settings$)SQL";

void put_role_settings(py::handle plan, py::handle runner, py::handle pg_env, py::handle settings) {
    py::str document = sup::to_str(st.json.attr("dumps")(settings, "ensure_ascii"_a = true));
    py::str literal = py::str("'") + document.attr("replace")("'", "''") + py::str("'");
    run_psql(plan, runner, pg_env, py::str(kPutSettings).attr("__mod__")(literal), "database_restore_failed");
}

}  // namespace

void register_restore(py::module_ &m) {
    st.copy_file.set(sup::function(m, "copy_with_stat(src, dst)", &copy_with_stat));
    st.module.set(m);
    sup::def(m, "_copy_file_atomic(source, target)", &copy_file_atomic);
    sup::def(m, "_restore_program(snapshot_root, program_root, transaction_id)", &restore_program);
    sup::def(m, "_remove_left_program_trees(program_root)", &remove_left_trees);
    sup::def(m, "_restore_runtime_files(snapshot_root, programdata_root)", &restore_runtime_files);
    sup::def(m, "_restore_database(snapshot_root, plan, *, runner, pg_env, dump=None)", &restore_database);
    sup::def(m, "_pg_dump_executable(plan)", &pg_dump_executable);
    sup::def(m, "_psql_command(plan, sql)", &psql_command);
    sup::def(m, "_dump_database(plan, *, runner, pg_env, target)", &dump_database);
    sup::def(m, "_clinic_writes(plan, *, runner, pg_env, wait_seconds)", &clinic_writes);
    sup::def(m, "_changed_since(then, now)", &changed_since);
    sup::def(m, "_role_settings(plan, *, runner, pg_env)", &role_settings);
    sup::def(m, "_put_role_settings(plan, *, runner, pg_env, settings)", &put_role_settings);
    sup::def(m, "_sequence_states(plan, *, runner, pg_env)", &sequence_states);
    sup::def(m, "_carry_sequences(plan, *, runner, pg_env, states, listing=None)", &carry_sequences);
}

}  // namespace schemarewind
