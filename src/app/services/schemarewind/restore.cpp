// Restore steps: each puts one piece of the installation back from the
// verified safety snapshot and touches nothing else (no journal, no service).
//
// A runtime file is replaced by a copy made under a temporary name in the
// target's own folder and renamed over it; the temporary file never stays,
// and those of killed copies are removed by the next one.
//
// The program's own files are copied from the snapshot into a dot-named
// staging folder beside the program root, then swapped in by two renames: the
// installed tree moves to a set-aside folder and the staging folder takes its
// place. The clinic's top-level folders (uploads, imaging, backups and the
// rest) are never taken from the snapshot: the installed tree's own, with
// whatever was written after the snapshot and folders made since, move over
// into the restored tree by rename, and only then is the set-aside tree,
// holding nothing but program files, deleted. Both folder names carry the
// transaction id, and a restore stopped at any point is finished by the next
// call: a staging folder alone is a stale copy, made again; a set-aside
// folder means the swap was under way, and it is completed. A failed swap
// puts the installed tree back when it can, removes the staging folder (never
// a clinic folder) and reports "program_restore_failed"; a failure while
// putting back deletes nothing. A set-aside tree that cannot be deleted is
// left and its path returned.
//
// The dump is first proved readable (pg_restore --list: status 0 and a
// listing), and only then is the database emptied in one transaction (every
// schema that is not the system's dropped with its contents, "public" made
// again as a new database has it), so that tables the upgrade added go too,
// and the dump restored over it. Connection settings reach the programs
// through their environment only.
//
// Before a rollback replaces the database, the database as it stands is
// dumped and kept beside the snapshot, and its sequences' last values are
// read; after the restore no sequence stands below them. So a record the
// clinic committed after the snapshot is never gone without a trace: it is in
// the kept dump, which the journal and the caller's error name.
#include "rewind.hpp"

#include <shared/upgrade/clinicfolders.hpp>
#include <sup/closure.hpp>
#include <sup/fileops.hpp>

namespace schemarewind {

namespace {

using namespace pybind11::literals;
namespace fileops = sup::fileops;

const char *const kRuntimeFiles[] = {"backend.env", "runtime-info.env"};

// Drops every schema that is not the system's, with what it holds, and makes
// "public" again with a new database's owner, rights and comment.
constexpr const char *kEmptyDatabase = R"SQL(DO $empty$
DECLARE
    schema_name name;
BEGIN
    FOR schema_name IN
        SELECT nspname FROM pg_namespace
         WHERE nspname <> 'information_schema' AND nspname NOT LIKE 'pg\_%'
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

// Moves the clinic's folders of the set-aside tree into the restored one. On
// a failure everything goes back to where it stood before the swap (every
// clinic folder of the restored tree into the set-aside tree, since the
// restored tree has none of its own, then the restored tree to the staging
// folder and the set-aside tree to the program root); a failure of that
// stops the put-back where it is, with every file still on disk. The first
// failure goes on.
void carry_clinic_folders(py::handle set_aside, py::handle program_root, py::handle staging) {
    try {
        for (py::handle name : st.os.attr("listdir")(set_aside)) {
            if (!is_clinic_folder(name)) continue;
            fileops::replace(os_path(below(set_aside, name)), os_path(below(program_root, name)));
        }
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        try {
            for (py::handle name : st.os.attr("listdir")(program_root))
                if (is_clinic_folder(name))
                    fileops::replace(os_path(below(program_root, name)), os_path(below(set_aside, name)));
            fileops::replace(os_path(program_root), os_path(staging));
            fileops::replace(os_path(set_aside), os_path(program_root));
        } catch (py::error_already_set &again) {
            if (!sup::is_ordinary(again)) throw;
        }
        throw;
    }
}

// The two renames of the swap; a failed second one puts the installed tree
// back, and a failure of that is the one that goes on.
void swap_in(py::handle staging, py::handle program_root, py::handle set_aside) {
    fileops::replace(os_path(program_root), os_path(set_aside));
    try {
        fileops::replace(os_path(staging), os_path(program_root));
    } catch (...) {
        fileops::replace(os_path(set_aside), os_path(program_root));
        throw;
    }
}

// The set-aside tree, holding only program files once the clinic's folders
// have left it, is deleted; one that cannot be (a file held open) is left
// and its path returned, the program being restored all the same.
py::object delete_set_aside(py::handle set_aside) {
    try {
        st.shutil.attr("rmtree")(set_aside);
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, PyExc_OSError)) throw;
        return sup::to_str(set_aside);
    }
    return py::none();
}

// A folder of this transaction's names that is ours: a real folder (not a
// link, not a file), and for a staging folder one without clinic folders.
void check_own_folder(py::handle folder, bool staging) {
    if (sup::truthy(sup::call_method(folder, "is_symlink")) || !is_dir(folder)) refuse("rollback_staging_conflict");
    if (staging)
        for (py::handle name : st.os.attr("listdir")(folder))
            if (is_clinic_folder(name)) refuse("rollback_staging_conflict");
}

py::object restore_program(py::handle snapshot_root, py::handle program_root_arg, py::handle transaction_id) {
    py::object source = join(snapshot_root, "program");
    if (!is_dir(source)) refuse("program_snapshot_missing");

    py::object program_root = as_path(program_root_arg);
    py::object parent = sup::getattr(program_root, "parent");
    py::str name = sup::to_str(sup::getattr(program_root, "name"));
    py::str id = sup::to_str(transaction_id);
    py::object staging = parent.attr("__truediv__")(py::str(".") + name + py::str(".rollback-") + id + py::str(".staging"));
    py::object set_aside = parent.attr("__truediv__")(py::str(".") + name + py::str(".failed-") + id);

    // 1. A set-aside tree means a swap of this transaction was under way: it
    //    is finished (a staging folder beside it is whole, its copy having
    //    ended before the swap began), or, with no staging folder left, the
    //    set-aside tree goes back and the restore starts over.
    bool swapped = false;
    if (lexists(set_aside)) {
        check_own_folder(set_aside, false);
        if (!lexists(program_root)) {
            if (lexists(staging)) {
                check_own_folder(staging, false);
                fileops::replace(os_path(staging), os_path(program_root));
                swapped = true;
            } else {
                fileops::replace(os_path(set_aside), os_path(program_root));
            }
        } else {
            swapped = true;
        }
    }
    if (!swapped) {
        // 2. A staging folder holds only a copy of the snapshot: one left by
        //    an earlier attempt is removed and made again. A copy that fails
        //    removes what it wrote and its error goes on.
        if (lexists(staging)) {
            check_own_folder(staging, true);
            st.shutil.attr("rmtree")(staging);
        }
        // links are followed: what they point to arrives as plain copies
        py::object skip = sup::closure(st.module.get(), "skip_clinic_folders(folder, names)", &skip_clinic_folders,
                                       sup::to_str(source));
        try {
            st.shutil.attr("copytree")(source, staging, "symlinks"_a = false, "ignore"_a = skip,
                                    "copy_function"_a = st.copy_file.get());
        } catch (py::error_already_set &) {
            st.shutil.attr("rmtree")(staging, "ignore_errors"_a = true);
            throw;
        }
        try {
            swap_in(staging, program_root, set_aside);
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            st.shutil.attr("rmtree")(staging, "ignore_errors"_a = true);
            refuse.from("program_restore_failed", e);
        }
    }
    // 3. The clinic's folders move over from the set-aside tree, which then goes.
    try {
        carry_clinic_folders(set_aside, program_root, staging);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        if (lexists(staging) && !lexists(set_aside)) st.shutil.attr("rmtree")(staging, "ignore_errors"_a = true);
        refuse.from("program_restore_failed", e);
    }
    return delete_set_aside(set_aside);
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

// The database about to be replaced, kept: a pg_dump archive of it (the
// pg_dump beside the plan's pg_restore) written under a ".partial" name and
// renamed to "<snapshot>.replaced-<UTC time>-<8 hex>.dump" in the snapshot
// store, which nothing of the upgrade ever deletes, and the last value of
// each of its sequences. {"dump": path, "sequences": {name: value}}; any
// failure is "database_restore_failed" and the database is left untouched.
py::dict save_replaced_database(py::handle snapshot_root, py::handle plan, py::handle runner, py::handle pg_env) {
    py::object root = as_path(snapshot_root);
    py::object pg_restore = as_path(G("_resolved")(sup::getattr(plan, "pg_restore_executable")));
    py::str program_name = sup::to_str(sup::getattr(pg_restore, "name"));
    if (!sup::str_contains(program_name, "pg_restore")) refuse("database_restore_failed");
    py::object pg_dump = pg_restore.attr("with_name")(program_name.attr("replace")("pg_restore", "pg_dump"));
    py::object time = py::reinterpret_borrow<py::object>(st.time.get());
    py::str stamp = sup::to_str(time.attr("strftime")("%Y%m%dT%H%M%SZ", time.attr("gmtime")()));
    py::str name = sup::to_str(sup::getattr(root, "name")) + py::str(".replaced-") + stamp + py::str("-") +
                   py::str(sup::import("secrets", "token_hex")(4));
    py::object kept = sup::getattr(root, "parent").attr("__truediv__")(name + py::str(".dump"));
    py::object partial = sup::getattr(root, "parent").attr("__truediv__")(name + py::str(".dump.partial"));
    py::object seconds = sup::getattr(plan, "command_timeout_seconds");

    py::list dump;
    dump.append(sup::to_str(pg_dump));
    // uncompressed: the rollback waits for the dump, and compression is most of its time
    for (const char *option : {"--format=custom", "--compress=0", "--no-owner", "--no-privileges", "--file"})
        dump.append(option);
    dump.append(sup::to_str(partial));
    dump.append("--dbname");
    dump.append(sup::to_str(pg_env[py::str("PGDATABASE")]));
    try {
        G("_run_checked")(dump, "runner"_a = runner, "env_updates"_a = pg_env, "timeout_seconds"_a = seconds,
                          "error_code"_a = "database_restore_failed");
        if (!is_file(partial) || fileops::file_size(os_path(partial)) == 0) refuse("database_restore_failed");
        fileops::replace(os_path(partial), os_path(kept));
    } catch (...) {
        fileops::unlink_quietly(os_path(partial));
        throw;
    }
    py::object listed = G("_run_checked")(psql_command(plan, kSequenceValues), "runner"_a = runner,
                                          "env_updates"_a = pg_env, "timeout_seconds"_a = seconds,
                                          "error_code"_a = "database_restore_failed");
    py::dict sequences;
    for (py::handle line : sup::str_or_empty(sup::getattr_or_none(listed, "stdout")).attr("splitlines")()) {
        py::tuple parts = line.attr("rpartition")("|");
        if (!sup::truthy(parts[1])) continue;
        sequences[parts[0]] = sup::to_int(parts[2]);
    }
    return py::dict("dump"_a = sup::to_str(kept), "sequences"_a = sequences);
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
    sup::def(m, "_save_replaced_database(snapshot_root, plan, *, runner, pg_env)", &save_replaced_database);
    sup::def(m, "_raise_sequences(plan, *, runner, pg_env, sequences)", &raise_sequences);
}

}  // namespace schemarewind
