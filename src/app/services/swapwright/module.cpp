// app.services.swapwright: the in-place replacement of a Windows
// installation's program files with a staged tree under a trusted manifest,
// behind stopped backend and database services, ending ready for the
// database migration or with a health-verified backend.
#include "swapwright.hpp"

#include <shared/upgrade/clinicfolders.hpp>
#include <sup/paths.hpp>
#include <sup/records.hpp>

namespace swapwright {

// One shared set of Python objects (path class, time, typing helpers, sibling modules) for all the
// files of this module; the module body below already reads it while it sets up the namespace.
State st;
// The module's own namespace, read by name when a line runs. A name such as "_resolved" is
// therefore resolved at the call, and a misspelt or unregistered one shows up only then, not at
// build time.
sup::Globals G;

namespace {

using namespace pybind11::literals;

// the record's fields, the health document a dict of the result's own
py::object result_as_dict(py::handle self) {
    py::dict out = upgrade::record_as_dict(self);
    // Overwriting an existing key keeps its place in a Python dict, so the field order survives
    // the swap.
    out["health_payload"] = sup::to_dict(out["health_payload"]);
    return out;
}

}  // namespace

// Carries no exception type until the module body calls set(). Callers rely on it to throw: catch
// blocks that end in refuse.from have no return after them.
upgrade::Refusal refuse;

py::object as_path(py::handle p) { return st.Path.call(p); }
// With pathlib an absolute right-hand side discards the left one, so the relative path has to be
// checked before it gets here.
py::object join(py::handle path, py::handle relative) { return as_path(path).attr("__truediv__")(relative); }
std::string os_path(py::handle p) { return sup::fspath(p); }

}  // namespace swapwright

// The order matters: G is bound first, the constants exist before the records that take them as
// defaults, and the imported names are bound before the foundation's error type is picked out of
// them.
SUP_MODULE(swapwright, "In-place replacement of the program files behind stopped services, under a trusted manifest.") {
    using namespace swapwright;
    using namespace pybind11::literals;
    G.bind(m);
    // the clock and the pauses of the waits, read through this namespace
    m.attr("time") = st.time.obj();

    refuse.set(sup::add_exception(m, "InPlaceReplacementError", PyExc_RuntimeError,
                                  "A refused or failed replacement step; the message is its reason code."));

    m.attr("REPLACEMENT_MANIFEST_SCHEMA_VERSION") = 1;
    m.attr("DEFAULT_BACKEND_SERVICE") = "QuorvelServer";
    m.attr("DEFAULT_POSTGRES_SERVICE") = "QuorvelPostgreSQL";
    m.attr("DEFAULT_HEALTH_PATH") = "/api/v1/health";
    // Upper case is required: the journal's status is upper-cased before it is looked up here, so
    // "completed" matches "COMPLETED".
    m.attr("TERMINAL_JOURNAL_STATES") = py::frozenset(py::make_tuple("COMPLETED", "ROLLED_BACK", "CANCELLED"));
    // These names are compared with a case-folded first path component. A name holding a capital
    // letter would never match, and its folder would lose its protection.
    py::set protected_roots;
    for (const char *name : upgrade::clinicfolders::kNames) protected_roots.add(py::str(name));
    m.attr("PROTECTED_RELATIVE_ROOTS") = py::frozenset(protected_roots);
    m.attr("RUNTIME_ROOT") = "runtime";

    // parse_manifest fills this record by position (path, size, digest), so the field order is
    // part of the contract.
    sup::add_record(m, "ManagedFileRecord", {{"path"}, {"size"}, {"sha256"}},
                    py::dict("__doc__"_a = "One file of a replacement manifest: its path relative to the program\n"
                                           "folder, its size in bytes and its SHA-256."));
    // A field with a second value has a default. The parser passes no schema_version, having
    // already refused a document whose version differs from this constant.
    sup::add_record(m, "ReplacementManifest",
                    {{"edition"}, {"target_version"}, {"files"}, {"obsolete_files", py::tuple()},
                     {"runtime_compatibility_required", py::bool_(false)},
                     {"schema_version", m.attr("REPLACEMENT_MANIFEST_SCHEMA_VERSION")}},
                    py::dict("__doc__"_a = "The parsed replacement manifest: edition, target version, the managed\n"
                                           "files (ManagedFileRecord) and the obsolete files to remove."));
    // The service names can be set, but validate accepts only values equal to the two default
    // constants.
    sup::add_record(m, "InPlaceReplacementPlan",
                    {{"edition"}, {"current_version"}, {"target_version"}, {"program_root"}, {"programdata_root"},
                     {"staged_program_root"}, {"snapshot_root"}, {"manifest_path"}, {"trusted_manifest_sha256"},
                     {"pg_isready_executable"}, {"postgres_host"}, {"postgres_port"}, {"health_url"},
                     {"expected_product_variant"}, {"enterprise_version", py::none()},
                     {"defer_backend_health_for_migration", py::bool_(false)},
                     {"backend_service_name", m.attr("DEFAULT_BACKEND_SERVICE")},
                     {"postgres_service_name", m.attr("DEFAULT_POSTGRES_SERVICE")},
                     {"service_timeout_seconds", py::int_(60)}, {"readiness_timeout_seconds", py::int_(60)},
                     {"health_timeout_seconds", py::int_(90)}, {"command_timeout_seconds", py::int_(15)}},
                    py::dict("__doc__"_a = "What an in-place replacement is asked to do: edition and versions, the\n"
                                           "program, data, staging and snapshot folders, the trusted manifest, the\n"
                                           "services, the database and health probes and their time limits."));
    // The function travels in the record's namespace dict and so becomes a method of the class;
    // self is the record.
    py::dict result_ns("as_dict"_a = sup::function(m, "as_dict(self)", &result_as_dict,
                                                     "Returns the record's fields as a dict, in field order, the health\n"
                                                     "payload as a dict of its own. Raises nothing."),
                       "__doc__"_a = "The outcome of an in-place replacement: its transaction, the counts of\n"
                                     "replaced and removed files, the health payload and the last journal step.");
    sup::add_record(m, "InPlaceReplacementResult",
                    {{"transaction_id"}, {"replaced_files"}, {"removed_obsolete_files"}, {"health_payload"},
                     {"journal_step"}},
                    result_ns);

    // call shapes of the injectable runner and probes
    py::object Callable = st.abc.attr("Callable");
    py::object Sequence = st.abc.attr("Sequence");
    py::object Mapping = st.abc.attr("Mapping");
    py::object Any = st.typing.attr("Any");
    // Borrowed because the interpreter owns its built-in type objects; taking them over without a
    // new reference would upset their count.
    py::object str = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object integer = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object boolean = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type));
    // Builds Callable[[args], result]; the first alias below reads Callable[[Sequence[str], int],
    // Any]. The aliases describe the expected arguments, and calling a probe does not check them.
    auto shape = [&](py::list args, py::handle result) {
        return Callable.attr("__class_getitem__")(py::make_tuple(args, result));
    };
    m.attr("CommandRunner") = shape(py::list(py::make_tuple(Sequence.attr("__class_getitem__")(str), integer)), Any);
    m.attr("ReadinessProbe") = shape(py::list(py::make_tuple(str, integer, str, integer, integer)), boolean);
    m.attr("HealthProbe") =
        shape(py::list(py::make_tuple(str, integer)), Mapping.attr("__class_getitem__")(py::make_tuple(str, Any)));

    // the foundation's journal and edition operations and the snapshot's
    // verification, read through this module's namespace
    sup::bind_names(m, st.liftbase,
                    "UpgradeFoundationError TransactionJournalError normalize_edition load_transaction_journal "
                    "mark_transaction_step");
    sup::bind_names(m, st.liftguard, "SafetySnapshotError verify_safety_snapshot");
    // Must follow the bind_names call above, which puts the type into the namespace; the health
    // gate later uses the stored type.
    st.foundation_error.set(m.attr("UpgradeFoundationError"));

    register_manifest(m);
    register_apply(m);
    register_services(m);
    register_probes(m);
    register_replace(m);
}
