// Restore steps: each puts one piece of the installation back from the
// verified safety snapshot and touches nothing else (no journal, no service).
//
// A runtime file is replaced by a copy made under a temporary name in the
// target's own folder and renamed over it; the temporary file never stays.
//
// The program tree is copied whole into a dot-named staging folder beside the
// program root, then swapped in by two renames: the installed tree moves to a
// set-aside folder and the staging folder takes its place; the set-aside tree
// is deleted last. Both folder names carry the transaction id, and a folder
// of either name left by an earlier attempt stops the restore untouched. A
// failed swap puts the installed tree back when it can, removes the staging
// folder and reports "program_restore_failed".
//
// The database is emptied first in one transaction (every schema that is not
// the system's dropped with its contents, "public" made again as a new
// database has it), so that tables the upgrade added go too, and then the
// dump is restored over it. Connection settings reach both programs through
// their environment only.
#include "rewind.hpp"

#include <sup/fileops.hpp>

namespace schemarewind {

namespace {

using namespace pybind11::literals;
namespace fileops = sup::fileops;

sup::Name n_parent{"parent"};
sup::Name n_name{"name"};
sup::Name n_is_dir{"is_dir"};
sup::Name n_is_file{"is_file"};
sup::Name n_pg_restore_executable{"pg_restore_executable"};
sup::Name n_psql_executable{"psql_executable"};
sup::Name n_command_timeout_seconds{"command_timeout_seconds"};

sup::Keep os;           // os (close, path.lexists)
sup::Keep shutil;       // shutil (copytree, rmtree)
sup::Keep mkstemp;      // tempfile.mkstemp
sup::Keep copy_file;    // the tree copy's file copy: sup::fileops::copy_with_stat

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
std::string os_path(py::handle p) { return fileops::fspath(p); }
bool is_dir(py::handle p) { return sup::truthy(sup::call_method(p, n_is_dir)); }
bool is_file(py::handle p) { return sup::truthy(sup::call_method(p, n_is_file)); }
bool lexists(py::handle p) { return sup::truthy(os.attr("path").attr("lexists")(p)); }

void copy_with_stat(py::handle source, py::handle target) { fileops::copy_with_stat(os_path(source), os_path(target)); }

void copy_file_atomic(py::handle source, py::handle target_arg) {
    py::object target = as_path(target_arg);
    py::object folder = sup::getattr(target, n_parent);
    folder.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    py::tuple made = mkstemp.call("prefix"_a = sup::to_str(sup::getattr(target, n_name)) + py::str("."),
                                  "suffix"_a = ".rollback.tmp", "dir"_a = folder);
    os.attr("close")(made[0]);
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
    shutil.attr("rmtree")(set_aside);
}

void restore_program(py::handle snapshot_root, py::handle program_root_arg, py::handle transaction_id) {
    py::object source = join(snapshot_root, "program");
    if (!is_dir(source)) refuse("program_snapshot_missing");

    py::object program_root = as_path(program_root_arg);
    py::object parent = sup::getattr(program_root, n_parent);
    py::str name = sup::to_str(sup::getattr(program_root, n_name));
    py::str id = sup::to_str(transaction_id);
    py::object staging = parent.attr("__truediv__")(py::str(".") + name + py::str(".rollback-") + id + py::str(".staging"));
    py::object set_aside = parent.attr("__truediv__")(py::str(".") + name + py::str(".failed-") + id);
    if (lexists(staging) || lexists(set_aside)) refuse("rollback_staging_conflict");

    // links are followed: what they point to arrives as plain copies
    shutil.attr("copytree")(source, staging, "symlinks"_a = false, "copy_function"_a = copy_file.get());

    try {
        swap_in(staging, program_root, set_aside);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        shutil.attr("rmtree")(staging, "ignore_errors"_a = true);
        refuse_from(py::str("program_restore_failed"), e);
    }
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
    py::str pg_restore = sup::to_str(G("_resolved")(sup::getattr(plan, n_pg_restore_executable)));
    py::str psql = sup::to_str(G("_resolved")(sup::getattr(plan, n_psql_executable)));
    py::object seconds = sup::getattr(plan, n_command_timeout_seconds);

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

}  // namespace

void define_restore(py::module_ &m) {
    os.set(sup::import("os"));
    shutil.set(sup::import("shutil"));
    mkstemp.set(sup::import("tempfile", "mkstemp"));
    copy_file.set(sup::function(m, "copy_with_stat(src, dst)", &copy_with_stat));
    sup::def(m, "_copy_file_atomic(source, target)", &copy_file_atomic);
    sup::def(m, "_restore_program(snapshot_root, program_root, transaction_id)", &restore_program);
    sup::def(m, "_restore_runtime_files(snapshot_root, programdata_root)", &restore_runtime_files);
    sup::def(m, "_restore_database(snapshot_root, plan, *, runner, pg_env)", &restore_database);
}

}  // namespace schemarewind
