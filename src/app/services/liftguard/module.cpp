// app.services.liftguard: the verified safety snapshot taken before a Windows
// in-place upgrade replaces any program file (database dump, program copy,
// runtime files, metadata and manifest), and its verification.
#include "liftguard.hpp"

#include <sup/paths.hpp>
#include <sup/records.hpp>

namespace liftguard {

// Shared by the helpers below and by module initialisation, which takes the journal names from its
// liftbase import.
State st;
sup::Globals G;

// Has no exception type until module initialisation sets SafetySnapshotError on it, so nothing may
// refuse before then.
upgrade::Refusal refuse;

py::object as_path(py::handle p) { return st.Path.call(p); }
// Joins through the path object's own `/` operator, so `path` must already be a path object such
// as as_path returns; a plain string has no such operator.
py::object join(py::handle path, const char *name) { return path.attr("__truediv__")(name); }
std::string os_path(py::handle p) { return sup::fspath(p); }

}  // namespace liftguard

SUP_MODULE(liftguard, "Pre-upgrade safety snapshot: database dump, verified copies, manifest and verification.") {
    using namespace liftguard;
    using namespace pybind11::literals;
    // Bound before anything else is registered, so that lookups through G resolve against this
    // module's attributes.
    G.bind(m);

    refuse.set(sup::add_exception(m, "SafetySnapshotError", PyExc_RuntimeError,
                                  "A refused or failed safety snapshot step; the message is its reason code."));

    m.attr("SNAPSHOT_SCHEMA_VERSION") = 1;
    m.attr("MANIFEST_SCHEMA_VERSION") = 1;
    // Kept as a frozenset, so callers can test membership but cannot add a state at run time.
    m.attr("TERMINAL_JOURNAL_STATES") = py::frozenset(py::make_tuple("COMPLETED", "ROLLED_BACK", "CANCELLED"));
    m.attr("_ALLOWED_PG_ENV") = py::frozenset(
        py::make_tuple("PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGSSLMODE", "PGCONNECT_TIMEOUT"));
    // A subset of the allowed names: PGPASSWORD, PGSSLMODE and PGCONNECT_TIMEOUT may be passed but
    // are not required. A name added here must be added to _ALLOWED_PG_ENV too.
    m.attr("_REQUIRED_PG_ENV") = py::frozenset(py::make_tuple("PGHOST", "PGPORT", "PGUSER", "PGDATABASE"));

    // The two fields with defaults stand last, so a plan may omit enterprise_version (None) and
    // command_timeout_seconds (300). postgres_env is marked unshown because it can carry
    // PGPASSWORD.
    sup::add_record(m, "SafetySnapshotPlan",
                    {{"edition"}, {"current_version"}, {"program_root"}, {"programdata_root"},
                     {"backend_env_path"}, {"runtime_info_path"}, {"pg_dump_executable"},
                     {"pg_restore_executable"}, {"postgres_env", sup::unshown}, {"alembic_revision"},
                     {"enterprise_version", py::none()}, {"command_timeout_seconds", py::int_(300)}},
                    py::dict("__doc__"_a = "What a safety snapshot is asked to take: edition and version, the program\n"
                                           "and data folders, the runtime configuration files, the PostgreSQL tools and\n"
                                           "connection environment (kept out of the repr) and the schema revision."));
    // Built before the record because as_dict and the docstring enter the class through this
    // namespace.
    py::dict result_ns("as_dict"_a = sup::function(m, "as_dict(self)", &upgrade::record_as_dict,
                                                     "Returns the record's fields as a dict, in field order. Raises nothing."),
                       "__doc__"_a = "A verified safety snapshot: its transaction, folder, manifest and its\n"
                                     "SHA-256, file count and bytes, the dump's SHA-256 and the schema revision.");
    sup::add_record(m, "SafetySnapshotResult",
                    {{"transaction_id"}, {"snapshot_root"}, {"manifest_path"}, {"manifest_sha256"},
                     {"file_count"}, {"total_bytes"}, {"database_dump_sha256"}, {"alembic_revision"}},
                    result_ns);

    // the foundation's journal operations, read through this module's namespace
    sup::bind_names(m, st.liftbase,
                    "normalize_edition load_transaction_journal mark_transaction_step TransactionJournalError "
                    "_utcnow _atomic_write_json");

    // The register calls come last, once the exception, the constants, both record types and the
    // journal names are on the module.
    register_files(m);
    register_dump(m);
    register_manifest(m);
    register_create(m);
}
