// Taking the safety snapshot of an open upgrade transaction. The plan is
// checked against the journal and the file system first; only the snapshot
// store is created before the journal records "SNAPSHOT_IN_PROGRESS". The
// snapshot is then assembled in a dot-named staging folder beside its final
// place (dump, program copy, runtime files, metadata, manifest), verified
// there, moved to the transaction's name in one rename and verified again,
// and the journal records "SNAPSHOT_VERIFIED". Any failure after the journal
// entry removes the staging folder, records "SNAPSHOT_FAILED" when it can and
// reaches the caller as a SafetySnapshotError: its own, or "snapshot_failed"
// from the error that ended the run. A final folder is never removed. The
// staging folders of killed runs of the transaction are removed by the next
// run and by every later step that reads the snapshot.
//
// The transaction id names a folder of the store, so it must be one plain
// name; on Windows the store also gets an access list of its own, since the
// mode change restricts nobody there.
#include "liftguard.hpp"

#include <sup/fileops.hpp>
#include <sup/foldername.hpp>
#include <sup/ids.hpp>

namespace liftguard {

namespace {

using namespace pybind11::literals;

constexpr const char *kDumpPath = "database/quorvel-before-upgrade.dump";
constexpr const char *kProgramPath = "program";
constexpr const char *kRuntimeEnvPath = "runtime/backend.env";
constexpr const char *kRuntimeInfoPath = "runtime/runtime-info.env";

// "/"-separated relative path below `root`
py::object below(py::handle root, const char *relative) {
    py::object p = py::reinterpret_borrow<py::object>(root);
    for (py::handle part : py::str(relative).attr("split")("/")) p = p.attr("__truediv__")(part);
    return p;
}

bool is_windows() { return sup::str_eq(st.os.attr("name"), "nt"); }

py::object run_windows_tool(py::handle command) {
    return G("_run_local_command")(command, "env_updates"_a = py::dict(), "timeout_seconds"_a = 60);
}

// SYSTEM and Administrators only, inherited by everything below; a failure
// is ignored like that of the mode change.
void protect_snapshot_store(py::handle path) {
    if (!sup::truthy(G("_is_windows")())) return;
    py::object root = st.os.attr("environ").attr("get")("SystemRoot");
    if (!sup::truthy(root)) root = py::str("C:\\Windows");
    py::object icacls = st.ntpath_join.call(root, "System32", "icacls.exe");
    py::list command;
    command.append(icacls);
    command.append(sup::to_str(path));
    for (const char *a : {"/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"})
        command.append(a);
    try {
        G("_run_windows_tool")(command);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
}

struct Checked {
    py::object journal, payload, edition, alembic, program_root, programdata_root, backend_env, runtime_info;
};

// Steps that only read and check: the journal against the plan, the roots.
Checked check_plan(py::handle journal_path, py::handle plan) {
    Checked c;
    c.journal = G("_resolved")(journal_path);
    try {
        c.payload = G("load_transaction_journal")(c.journal);
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, G("TransactionJournalError"))) throw;
        refuse.from("journal_invalid", e);
    }
    if (!sup::truthy(c.payload) ||
        sup::contains(G("TERMINAL_JOURNAL_STATES"), sup::upper(sup::str_or_empty(sup::mapping_get(c.payload, "status")))))
        refuse("no_active_transaction");

    c.edition = G("normalize_edition")(sup::getattr(plan, "edition"));
    if (sup::not_equals(c.edition, sup::upper(sup::str_or_empty(sup::mapping_get(c.payload, "edition")))))
        refuse("journal_edition_mismatch");
    if (sup::not_equals(sup::str_or_empty(sup::getattr(plan, "current_version")),
                        sup::str_or_empty(sup::mapping_get(c.payload, "current_version"))))
        refuse("journal_version_mismatch");
    if (sup::str_eq(c.edition, "ENTERPRISE") &&
        sup::not_equals(sup::upper(sup::str_or_empty(sup::getattr(plan, "enterprise_version"))),
                        sup::upper(sup::str_or_empty(sup::mapping_get(c.payload, "enterprise_version")))))
        refuse("journal_enterprise_version_mismatch");
    c.alembic = sup::stripped_str_or_empty(sup::getattr(plan, "alembic_revision"));
    if (!sup::truthy(c.alembic)) refuse("alembic_revision_missing");

    c.program_root = G("_resolved")(sup::getattr(plan, "program_root"));
    c.programdata_root = G("_resolved")(sup::getattr(plan, "programdata_root"));
    if (!sup::truthy(c.program_root.attr("is_dir")()) ||
        !sup::truthy(c.programdata_root.attr("is_dir")()))
        refuse("invalid_runtime_roots");
    if (sup::truthy(G("_is_within")(c.program_root, c.programdata_root)) ||
        sup::truthy(G("_is_within")(c.programdata_root, c.program_root)))
        refuse("overlapping_runtime_roots");
    c.backend_env = G("_resolved")(sup::getattr(plan, "backend_env_path"));
    c.runtime_info = G("_resolved")(sup::getattr(plan, "runtime_info_path"));
    if (!sup::truthy(G("_is_within")(c.backend_env, c.programdata_root)) ||
        !sup::truthy(G("_is_within")(c.runtime_info, c.programdata_root)))
        refuse("config_path_outside_programdata");
    return c;
}

py::object build_snapshot(const Checked &c, py::handle plan, py::handle transaction_id, py::handle staging,
                          py::handle final_root) {
    G("_secure_dir")(staging);
    py::tuple dump = G("_create_database_dump")(plan, below(staging, kDumpPath));
    if (py::len(dump) != 2) throw py::value_error("the dump gives a digest and a size");
    py::object dump_sha256 = dump[0];
    G("_copy_tree_verified")(c.program_root, below(staging, kProgramPath));
    G("_copy_file_verified")(c.backend_env, below(staging, kRuntimeEnvPath));
    G("_copy_file_verified")(c.runtime_info, below(staging, kRuntimeInfoPath));

    py::dict metadata("snapshot_schema_version"_a = G("SNAPSHOT_SCHEMA_VERSION"), "transaction_id"_a = transaction_id,
                      "edition"_a = c.edition, "current_version"_a = sup::getattr(plan, "current_version"),
                      "enterprise_version"_a = sup::getattr(plan, "enterprise_version"),
                      "alembic_revision"_a = c.alembic, "database_dump"_a = kDumpPath,
                      "database_dump_sha256"_a = dump_sha256, "program_snapshot"_a = kProgramPath,
                      "runtime_env_snapshot"_a = kRuntimeEnvPath, "runtime_info_snapshot"_a = kRuntimeInfoPath);
    py::object metadata_path = join(staging, "snapshot-metadata.json");
    G("_atomic_write_json")(metadata_path, metadata);
    G("_secure_file")(metadata_path);
    G("_build_manifest")(staging, "metadata"_a = metadata);
    G("verify_safety_snapshot")(staging);

    sup::fileops::replace(os_path(staging), os_path(final_root));
    py::object manifest = G("verify_safety_snapshot")(final_root);
    py::object manifest_path = join(final_root, "snapshot-manifest.json");
    py::object result = G("SafetySnapshotResult")(
        "transaction_id"_a = transaction_id, "snapshot_root"_a = sup::to_str(final_root),
        "manifest_path"_a = sup::to_str(manifest_path), "manifest_sha256"_a = G("_sha256")(manifest_path),
        "file_count"_a = sup::to_int(manifest["file_count"]), "total_bytes"_a = sup::to_int(manifest["total_bytes"]),
        "database_dump_sha256"_a = dump_sha256, "alembic_revision"_a = c.alembic);
    py::dict details("snapshot_root"_a = sup::getattr(result, "snapshot_root"),
                     "manifest_sha256"_a = sup::getattr(result, "manifest_sha256"),
                     "file_count"_a = sup::getattr(result, "file_count"),
                     "total_bytes"_a = sup::getattr(result, "total_bytes"),
                     "database_dump_sha256"_a = sup::getattr(result, "database_dump_sha256"),
                     "alembic_revision"_a = sup::getattr(result, "alembic_revision"));
    G("mark_transaction_step")(c.journal, "SNAPSHOT_VERIFIED", "details"_a = details);
    return result;
}

py::object create_safety_snapshot(py::handle journal_path, py::handle plan) {
    upgrade::RunLock hold(journal_path, refuse);
    Checked c = check_plan(journal_path, plan);

    py::object parent = join(join(c.programdata_root, "updates"), "snapshots");
    G("_secure_dir")(parent);
    G("_protect_snapshot_store")(parent);

    py::str transaction_id = sup::stripped_str_or_empty(sup::mapping_get(c.payload, "transaction_id"));
    if (!sup::is_plain_folder_name(transaction_id)) refuse("journal_transaction_id_missing");
    py::object final_root = parent.attr("__truediv__")(transaction_id);
    if (sup::truthy(st.os.attr("path").attr("lexists")(final_root))) refuse("snapshot_already_exists");
    // what killed runs of this transaction left half assembled, and the
    // migration dumps of the transactions closed before this one
    upgrade::remove_snapshot_staging(parent);
    upgrade::remove_migration_dumps(parent, transaction_id);
    py::object staging =
        parent.attr("__truediv__")(py::str(".") + transaction_id + py::str(".partial-") + py::str(sup::uuid4_hex()));

    G("mark_transaction_step")(c.journal, "SNAPSHOT_IN_PROGRESS", "details"_a = py::dict("snapshot_id"_a = transaction_id));
    try {
        return build_snapshot(c, plan, transaction_id, staging, final_root);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        st.shutil.attr("rmtree")(staging, "ignore_errors"_a = true);
        upgrade::record_step_failure(G, c.journal, "SNAPSHOT_FAILED", "FAILED", e);
        if (refuse.matches(e)) throw;
        refuse.from("snapshot_failed", e);
    }
}

}  // namespace

void register_create(py::module_ &m) {
    sup::def(m, "_is_windows()", &is_windows);
    sup::def(m, "_run_windows_tool(command)", &run_windows_tool);
    sup::def(m, "_protect_snapshot_store(path)", &protect_snapshot_store);
    sup::def(m, "create_safety_snapshot(journal_path, *, plan)", &create_safety_snapshot,
             "Takes the safety snapshot of an installation before an upgrade, under the transaction's\n"
             "run lock: a PostgreSQL dump (checked with pg_restore), a verified copy of the program\n"
             "folder and of the runtime configuration files, their metadata and a manifest of every\n"
             "file's size and SHA-256, assembled in a staging folder, verified, then moved into place\n"
             "under updates/snapshots/<transaction id>. The journal records SNAPSHOT_IN_PROGRESS and\n"
             "then SNAPSHOT_VERIFIED. Returns a SafetySnapshotResult.\n"
             "Raises SafetySnapshotError whose message is the reason code: 'upgrade_run_in_progress',\n"
             "'journal_invalid', 'no_active_transaction', 'journal_edition_mismatch',\n"
             "'journal_version_mismatch', 'journal_enterprise_version_mismatch',\n"
             "'alembic_revision_missing', 'invalid_runtime_roots', 'overlapping_runtime_roots',\n"
             "'config_path_outside_programdata', 'journal_transaction_id_missing',\n"
             "'snapshot_already_exists', the dump's ('unexpected_postgres_env',\n"
             "'incomplete_postgres_env', 'invalid_postgres_port', 'missing_command',\n"
             "'command_failed:<program>', 'database_dump_missing', 'database_dump_invalid'), the copy's ('not_a_file:', 'not_a_directory:',\n"
             "'target_exists:', 'unsupported_program_entry:', 'copy_integrity_failed:' with the path)\n"
             "and verify_safety_snapshot's codes; any other error becomes 'snapshot_failed'. A failed\n"
             "run removes its staging and records SNAPSHOT_FAILED.");
}

}  // namespace liftguard
