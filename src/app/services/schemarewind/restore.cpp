// Restore steps: each puts one piece of the installation back from the
// verified safety snapshot and touches nothing else (no journal, no service).
//
// A runtime file is replaced by a copy made under a temporary name in the
// target's own folder and renamed over it; the temporary file never stays,
// and those of killed copies are removed by the next one.
//
// The program's own files are copied from the snapshot into a dot-named
// staging folder beside the program root, renamed to a "ready" name once the
// copy is whole. The program root itself and the clinic's top-level folders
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
// set-aside folder that cannot be deleted is left and its path returned.
//
// The dump is first proved readable (pg_restore --list: status 0 and a
// listing), and only then is the database emptied in one transaction (every
// schema that is not the system's dropped with its contents, "public" made
// again as a new database has it), so that tables the upgrade added go too,
// and the dump restored over it. Connection settings reach the programs
// through their environment only.
//
// Before a rollback replaces the database, the database as it stands is kept
// in place: its "public" schema renamed to a kept schema (a catalogue change,
// no copy) and "public" made again, its sequences' last values read first;
// after the restore no sequence stands below them. So a record the clinic
// committed after the snapshot is never gone without a trace: it is in the
// kept schema, which the journal and the caller's error name, and which the
// emptying of the database leaves alone.
#include "rewind.hpp"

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
           AND nspname NOT LIKE 'replaced\_%'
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

// The folder names of one transaction's program restore, beside the program
// root: "staging" a copy of the snapshot being made (stale when found),
// "ready" a whole copy while the installed files are set aside, "moving" a
// whole copy whose files are moving into the program root, "aside" the
// installed program's files set aside.
struct RestoreFolders {
    py::object root, staging, ready, moving, aside;
};

RestoreFolders restore_folders(py::handle program_root_arg, py::handle transaction_id) {
    py::object root = as_path(program_root_arg);
    py::object parent = sup::getattr(root, "parent");
    py::str prefix = py::str(".") + sup::to_str(sup::getattr(root, "name"));
    py::str id = sup::to_str(transaction_id);
    auto named = [&](py::str tail) { return parent.attr("__truediv__")(prefix + tail); };
    return {root, named(py::str(".rollback-") + id + py::str(".staging")),
            named(py::str(".rollback-") + id + py::str(".ready")),
            named(py::str(".rollback-") + id + py::str(".moving")), named(py::str(".failed-") + id)};
}

// The program's own entries at the top of a folder: every one but the clinic's.
py::list program_entries(py::handle folder) {
    py::list out;
    for (py::handle name : st.os.attr("listdir")(folder))
        if (!is_clinic_folder(name)) out.append(name);
    return out;
}

// Moves the program's own top-level entries of one folder into another, one
// rename each, in name order; a clinic folder is never among them.
void move_program_entries(py::handle from, py::handle to) {
    py::list names = program_entries(from);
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
            move_program_entries(f.root, f.moving);
            fileops::replace(os_path(f.moving), os_path(f.ready));
        }
        if (lexists(f.aside)) {
            move_program_entries(f.aside, f.root);
            st.os.attr("rmdir")(f.aside);
        }
        discard_copy(f.ready, f.staging);
    } catch (py::error_already_set &again) {
        if (!sup::is_ordinary(again)) throw;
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
        return sup::to_str(f.aside);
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
            move_program_entries(f.root, f.aside);
            fileops::replace(os_path(f.ready), os_path(f.moving));
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            put_back(f, false);
            refuse.from("program_restore_failed", e);
        }
    }
    try {
        move_program_entries(f.moving, f.root);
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

void restore_database(py::handle snapshot_root, py::handle plan, py::handle runner, py::handle pg_env) {
    py::object dump = join(join(snapshot_root, "database"), "quorvel-before-upgrade.dump");
    if (!is_file(dump)) refuse("database_snapshot_missing");
    py::str database = sup::to_str(pg_env[py::str("PGDATABASE")]);
    py::str pg_restore = sup::to_str(G("_resolved")(sup::getattr(plan, "pg_restore_executable")));
    py::str psql = sup::to_str(G("_resolved")(sup::getattr(plan, "psql_executable")));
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

    py::list empty;
    empty.append(psql);
    for (const char *part : {"-X", "--no-psqlrc", "-v", "ON_ERROR_STOP=1", "-Atqc", kEmptyDatabase}) empty.append(part);
    G("_run_checked")(empty, "runner"_a = runner, "env_updates"_a = pg_env, "timeout_seconds"_a = seconds,
                      "error_code"_a = "database_restore_failed");

    py::list restore;
    restore.append(pg_restore);
    for (const char *option : {"--clean", "--if-exists", "--no-owner", "--no-privileges", "--exit-on-error", "--dbname"})
        restore.append(option);
    restore.append(database);
    restore.append(sup::to_str(dump));
    G("_run_checked")(restore, "runner"_a = runner, "env_updates"_a = pg_env, "timeout_seconds"_a = seconds,
                      "error_code"_a = "database_restore_failed");
}

py::list psql_command(py::handle plan, const char *sql) {
    py::list command;
    command.append(sup::to_str(G("_resolved")(sup::getattr(plan, "psql_executable"))));
    for (const char *part : {"-X", "--no-psqlrc", "-v", "ON_ERROR_STOP=1", "-Atqc"}) command.append(part);
    command.append(sql);
    return command;
}

// Every sequence's "schema.name" (quoted as format's %I quotes) and last value.
constexpr const char *kSequenceValues =
    "SELECT format('%I.%I', schemaname, sequencename) || '|' || last_value FROM pg_sequences "
    "WHERE last_value IS NOT NULL ORDER BY 1";

// The database about to be replaced is kept in place: the last value of
// each of its sequences is read, and its schemas (every one that is not the
// system's nor already kept) are named; then in one transaction each is
// renamed to a kept schema named by the transaction and the UTC time
// ("replaced_<transaction>_<YYYYmmddHHMMSS>_<6 hex>" for "public", the same
// with "_1", "_2", .. for the others in name order; the transaction folded to
// lower-case letters, digits and "_", at most 20 of them) and "public" is
// made again as a new database has it. A catalogue change only: no row is
// copied, and nothing of the upgrade ever drops a kept schema. The
// transaction refuses, changing nothing, when the schemas are no longer the
// named ones or an extension lives in one of them (renaming would carry it
// away from the restored database). Any failure is "database_restore_failed".
py::str kept_schema_name(py::handle transaction_id) {
    // one character of the folded id for each of its characters: the
    // lower-case letter or digit itself, anything else "_"
    std::string folded;
    for (py::handle character : sup::casefold(sup::to_str(transaction_id))) {
        if (folded.size() == 20) break;
        std::string one = py::str(character);
        char c = one.size() == 1 ? one[0] : '_';
        folded.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_');
    }
    py::object time = py::reinterpret_borrow<py::object>(st.time.get());
    py::str stamp = sup::to_str(time.attr("strftime")("%Y%m%d%H%M%S", time.attr("gmtime")()));
    return py::str("replaced_") + py::str(folded) + py::str("_") + stamp + py::str("_") +
           py::str(sup::import("secrets", "token_hex")(3));
}

// The schemas a keep renames: every one that is not the system's nor kept.
constexpr const char *kClinicSchemas =
    "nspname <> 'information_schema' AND nspname NOT LIKE 'pg\\_%' AND nspname NOT LIKE 'replaced\\_%'";

py::str sql_literal(py::handle text) { return py::str("'") + sup::to_str(text).attr("replace")("'", "''") + py::str("'"); }
py::str sql_identifier(py::handle text) {
    return py::str("\"") + sup::to_str(text).attr("replace")("\"", "\"\"") + py::str("\"");
}

// {schema: its kept name} for the database as it stands, "public" first.
py::dict kept_schemas(py::handle plan, py::handle runner, py::handle pg_env, py::handle transaction_id) {
    std::string sql = std::string("SELECT nspname FROM pg_namespace WHERE ") + kClinicSchemas +
                      " ORDER BY nspname <> 'public', nspname";
    py::object listed = G("_run_checked")(psql_command(plan, sql.c_str()), "runner"_a = runner, "env_updates"_a = pg_env,
                                          "timeout_seconds"_a = sup::getattr(plan, "command_timeout_seconds"),
                                          "error_code"_a = "database_restore_failed");
    py::str base = kept_schema_name(transaction_id);
    py::dict kept;
    int other = 0;
    for (py::handle line : sup::str_or_empty(sup::getattr_or_none(listed, "stdout")).attr("splitlines")()) {
        if (!py::len(line)) continue;
        kept[line] = sup::str_eq(line, "public") ? base : base + py::str("_") + py::str(std::to_string(++other));
    }
    if (!kept.contains("public")) kept[py::str("public")] = base;
    return kept;
}

// Every sequence's last value, {"schema.name": value}.
py::dict sequence_values(py::handle plan, py::handle runner, py::handle pg_env) {
    py::object listed = G("_run_checked")(psql_command(plan, kSequenceValues), "runner"_a = runner,
                                          "env_updates"_a = pg_env,
                                          "timeout_seconds"_a = sup::getattr(plan, "command_timeout_seconds"),
                                          "error_code"_a = "database_restore_failed");
    py::dict sequences;
    for (py::handle line : sup::str_or_empty(sup::getattr_or_none(listed, "stdout")).attr("splitlines")()) {
        py::tuple parts = line.attr("rpartition")("|");
        if (!sup::truthy(parts[1])) continue;
        sequences[parts[0]] = sup::to_int(parts[2]);
    }
    return sequences;
}

void keep_replaced_database(py::handle plan, py::handle runner, py::handle pg_env, py::handle schemas) {
    py::list names, renames;
    for (auto item : py::reinterpret_borrow<py::dict>(schemas)) {
        names.append(sql_literal(item.first));
        renames.append(py::str("    IF EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = ") + sql_literal(item.first) +
                       py::str(") THEN ALTER SCHEMA ") + sql_identifier(item.first) + py::str(" RENAME TO ") +
                       sql_identifier(item.second) + py::str("; END IF;\n"));
    }
    py::str body = py::str("BEGIN\n    IF EXISTS (SELECT 1 FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace WHERE ") +
                   py::str(kClinicSchemas) +
                   py::str(") THEN RAISE EXCEPTION 'an extension lives in a schema to be kept'; END IF;\n"
                           "    IF EXISTS (SELECT 1 FROM pg_namespace WHERE ") +
                   py::str(kClinicSchemas) + py::str(" AND nspname::text <> ALL (ARRAY[") + py::str(", ").attr("join")(names) +
                   py::str("]::text[])) THEN RAISE EXCEPTION 'the schemas changed'; END IF;\n") +
                   py::str("").attr("join")(renames) +
                   py::str("    CREATE SCHEMA public AUTHORIZATION pg_database_owner;\n"
                           "    GRANT USAGE ON SCHEMA public TO PUBLIC;\n"
                           "    COMMENT ON SCHEMA public IS 'standard public schema';\nEND");
    // the names are quoted within; a body holding the block's own quote is refused
    if (sup::str_contains(body, "$keep$")) refuse("database_restore_failed");
    py::list command = psql_command(plan, "");
    command[py::len(command) - 1] = py::str("DO $keep$\n") + body + py::str("\n$keep$");
    G("_run_checked")(command, "runner"_a = runner, "env_updates"_a = pg_env,
                      "timeout_seconds"_a = sup::getattr(plan, "command_timeout_seconds"),
                      "error_code"_a = "database_restore_failed");
}

// Sets every restored sequence that stands below a saved last value to that
// value, so that no id issued before the rollback is issued again.
void raise_sequences(py::handle plan, py::handle runner, py::handle pg_env, py::handle sequences) {
    if (!py::len(sequences)) return;
    py::list rows;
    for (auto item : py::reinterpret_borrow<py::dict>(sequences)) {
        py::str literal = py::str("'") + sup::to_str(item.first).attr("replace")("'", "''") + py::str("'");
        rows.append(py::str("(") + literal + py::str("::text, ") + sup::to_str(sup::to_int(item.second)) +
                    py::str("::bigint)"));
    }
    py::str sql = py::str(
                      "SELECT count(setval(v.name::regclass, v.saved, true)) FROM (VALUES ") +
                  py::str(", ").attr("join")(rows) +
                  py::str(") AS v(name, saved) JOIN pg_sequences q ON format('%I.%I', q.schemaname, q.sequencename) "
                          "= v.name WHERE v.saved > coalesce(q.last_value, 0)");
    py::list command = psql_command(plan, "");
    command[py::len(command) - 1] = sql;
    G("_run_checked")(command, "runner"_a = runner, "env_updates"_a = pg_env,
                      "timeout_seconds"_a = sup::getattr(plan, "command_timeout_seconds"),
                      "error_code"_a = "database_restore_failed");
}

}  // namespace

void register_restore(py::module_ &m) {
    st.shutil.set(sup::import("shutil"));
    st.mkstemp.set(sup::import("tempfile", "mkstemp"));
    st.copy_file.set(sup::function(m, "copy_with_stat(src, dst)", &copy_with_stat));
    st.module.set(m);
    sup::def(m, "_copy_file_atomic(source, target)", &copy_file_atomic);
    sup::def(m, "_restore_program(snapshot_root, program_root, transaction_id)", &restore_program);
    sup::def(m, "_restore_runtime_files(snapshot_root, programdata_root)", &restore_runtime_files);
    sup::def(m, "_restore_database(snapshot_root, plan, *, runner, pg_env)", &restore_database);
    sup::def(m, "_kept_schema_name(transaction_id)", &kept_schema_name);
    sup::def(m, "_sequence_values(plan, *, runner, pg_env)", &sequence_values);
    sup::def(m, "_kept_schemas(plan, *, runner, pg_env, transaction_id)", &kept_schemas);
    sup::def(m, "_keep_replaced_database(plan, *, runner, pg_env, schemas)", &keep_replaced_database);
    sup::def(m, "_raise_sequences(plan, *, runner, pg_env, sequences)", &raise_sequences);
}

}  // namespace schemarewind
