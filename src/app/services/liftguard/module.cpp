// app.services.liftguard: the verified safety snapshot taken before a Windows
// in-place upgrade replaces any program file (database dump, program copy,
// runtime files, metadata and manifest), and its verification.
#include "liftguard.hpp"

#include <sup/paths.hpp>
#include <sup/records.hpp>

namespace liftguard {

State st;
sup::Globals G;

namespace {

using namespace pybind11::literals;

const char *const kResultFields[] = {"transaction_id", "snapshot_root", "manifest_path", "manifest_sha256", "file_count", "total_bytes",
                                     "database_dump_sha256", "alembic_revision"};

py::object result_as_dict(py::handle self) {
    py::dict out;
    for (const char *name : kResultFields) out[name] = sup::getattr(self, name);
    return out;
}

py::frozenset text_set(std::initializer_list<const char *> items) {
    py::set s;
    for (const char *i : items) s.add(py::str(i));
    return py::frozenset(s);
}

}  // namespace

[[noreturn]] void refuse(const char *code) { sup::raise(st.error.get(), code); }
[[noreturn]] void refuse(const char *code, py::handle detail) {
    sup::raise(st.error.get(), py::str(code) + sup::to_str(detail));
}
bool is_snapshot_error(const py::error_already_set &e) { return sup::error_matches(e, st.error.get()); }

py::object as_path(py::handle p) { return st.Path.call(p); }
py::object join(py::handle path, const char *name) { return path.attr("__truediv__")(name); }
std::string os_path(py::handle p) { return sup::fspath(p); }

}  // namespace liftguard

SUP_MODULE(liftguard, "Pre-upgrade safety snapshot: database dump, verified copies, manifest and verification.") {
    using namespace liftguard;
    G.bind(m);
    st.Path.set(sup::import("pathlib", "Path"));
    st.os.set(sup::import("os"));
    st.shutil.set(sup::import("shutil"));
    st.SubprocessError.set(sup::import("subprocess", "SubprocessError"));

    st.error.set(sup::add_exception(m, "SafetySnapshotError", PyExc_RuntimeError,
                                    "A refused or failed safety snapshot step; the message is its reason code."));

    m.attr("SNAPSHOT_SCHEMA_VERSION") = 1;
    m.attr("MANIFEST_SCHEMA_VERSION") = 1;
    m.attr("TERMINAL_JOURNAL_STATES") = text_set({"COMPLETED", "ROLLED_BACK", "CANCELLED"});
    m.attr("_ALLOWED_PG_ENV") =
        text_set({"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGSSLMODE", "PGCONNECT_TIMEOUT"});
    m.attr("_REQUIRED_PG_ENV") = text_set({"PGHOST", "PGPORT", "PGUSER", "PGDATABASE"});

    sup::add_record(m, "SafetySnapshotPlan",
                    {{"edition"}, {"current_version"}, {"program_root"}, {"programdata_root"},
                     {"backend_env_path"}, {"runtime_info_path"}, {"pg_dump_executable"},
                     {"pg_restore_executable"}, {"postgres_env"}, {"alembic_revision"},
                     {"enterprise_version", py::none()}, {"command_timeout_seconds", py::int_(300)}});
    py::dict result_ns;
    result_ns["as_dict"] = sup::function(m, "as_dict(self)", &result_as_dict);
    sup::add_record(m, "SafetySnapshotResult",
                    {{"transaction_id"}, {"snapshot_root"}, {"manifest_path"}, {"manifest_sha256"},
                     {"file_count"}, {"total_bytes"}, {"database_dump_sha256"}, {"alembic_revision"}},
                    result_ns);

    // the foundation's journal operations, read through this module's namespace
    sup::bind_names(m, "app.services.liftbase",
                    "normalize_edition load_transaction_journal mark_transaction_step TransactionJournalError "
                    "_utcnow _atomic_write_json");

    define_files(m);
    define_dump(m);
    define_manifest(m);
    define_create(m);
}
