// app.services.schemarewind: migrates the database of a replaced Windows
// installation to the target runtime's Alembic head, proves the result and,
// when anything fails, returns the installation to the verified safety
// snapshot. This file holds the module's vocabulary: its error, the graph
// report, plan and result records, the constants, the aliases of the
// injectable callables and the names taken from the foundation and the
// snapshot modules.
#include "schemarewind.hpp"
#include "rewind.hpp"

#include <sup/records.hpp>

namespace schemarewind {

// One State is shared by the module's source files. It supplies Python's own pieces (re, typing,
// subprocess, Path), and register_restore stores copy_file and the module in it, which
// make_ready_copy reads when a restore runs.
State st;
// Functions reach each other and the constants by name through G while they run. The string must
// match the registered name exactly: a renamed registration still compiles and shows only when the
// call is reached.
sup::Globals G;

namespace {

using namespace pybind11::literals;

// A plain inequality, computed from the two fields at each read: "a1" against "b2" gives True,
// "b2" against "b2" False. It neither orders the revisions nor looks at forward_path.
py::object migration_required(py::handle self) {
    return py::bool_(sup::not_equals(sup::getattr(self, "current_revision"), sup::getattr(self, "target_head")));
}

// PySequence_List builds a new list, so a caller that changes the returned path leaves the record
// as it was.
py::object report_as_dict(py::handle self) {
    return py::dict("current_revision"_a = sup::getattr(self, "current_revision"),
                    "target_head"_a = sup::getattr(self, "target_head"),
                    "revision_count"_a = sup::getattr(self, "revision_count"),
                    "forward_path"_a = sup::steal(PySequence_List(sup::getattr(self, "forward_path").ptr())),
                    "migration_required"_a = migration_required(self));
}

}  // namespace

// Its exception type is set only when the module is initialised. The checks rely on a refusal
// throwing: the code after a refuse call goes on as if the condition had been ruled out.
upgrade::Refusal refuse;

// Accepts text or a Path alike, so callers can join with "/" without first asking which they were
// given.
py::object as_path(py::handle p) { return st.Path.call(p); }

}  // namespace schemarewind

// The order matters in places: the plan record takes its service defaults from constants already
// set on the module, and the aliases and records come before the functions are registered.
SUP_MODULE(schemarewind, "Database migration to the target Alembic head, its proof, and rollback to the safety snapshot.") {
    using namespace schemarewind;
    using namespace pybind11::literals;
    G.bind(m);

    // The class exported to Python is the one refuse raises, so catching MigrationRollbackError,
    // or RuntimeError as its base, catches the refusals made in C++.
    refuse.set(sup::add_exception(m, "MigrationRollbackError", PyExc_RuntimeError,
                                  "A refused or failed migration or rollback step; the message is its reason code."));

    // Both service names are more than defaults: validate_migration_plan refuses a plan that names
    // any other service.
    m.attr("DEFAULT_BACKEND_SERVICE") = "QuorvelServer";
    m.attr("DEFAULT_POSTGRES_SERVICE") = "QuorvelPostgreSQL";
    m.attr("DEFAULT_HEALTH_PATH") = "/api/v1/health";
    // Members stay in upper case because load_active_context raises the journal's status to upper
    // case before looking it up; a lower-case member would never match.
    m.attr("TERMINAL_JOURNAL_STATES") = py::frozenset(py::make_tuple("COMPLETED", "ROLLED_BACK", "CANCELLED"));
    // Upper case again, since _validated_pg_env turns each variable name to upper case before it
    // is checked against this set.
    m.attr("_ALLOWED_PG_ENV") = py::frozenset(
        py::make_tuple("PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGSSLMODE", "PGCONNECT_TIMEOUT"));
    // PGPASSWORD, PGSSLMODE and PGCONNECT_TIMEOUT are the allowed names left out here, so a plan
    // may omit them.
    m.attr("_REQUIRED_PG_ENV") = py::frozenset(py::make_tuple("PGHOST", "PGPORT", "PGUSER", "PGDATABASE"));
    m.attr("_REVISION_TOKEN") = st.re.attr("compile")(R"(^[A-Za-z0-9_.-]+$)");
    // Tests the opening word alone: "  select 1" matches, "SELECTED" fails at the word boundary.
    // Semicolons are counted separately in unsafe_query.
    m.attr("_READ_ONLY_SQL") = st.re.attr("compile")(R"(^\s*SELECT\b)", st.re.attr("IGNORECASE"));
    m.attr("_INTERNAL_CWD_KEY") = "__QUORVEL_COMMAND_CWD__";

    py::object typing = st.typing.obj();
    py::object Callable = typing.attr("Callable"), Sequence = typing.attr("Sequence"), Mapping = typing.attr("Mapping");
    py::object Any = typing.attr("Any");
    // The built-in types are static objects owned by the interpreter; borrowing adds the reference
    // that each py::object gives up when it is destroyed.
    py::object str = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object integer = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object boolean = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type));
    py::object text_map = Mapping[py::make_tuple(str, str)];
    py::object completed = st.subprocess.attr("CompletedProcess");
    // Subscripting with a (list, result) pair is what Callable[[...], bool] does in Python. The
    // argument order is that of _default_readiness_probe: executable, port, host, two time limits,
    // environment. A replacement probe has to accept the same order, as nothing checks the alias
    // at run time.
    m.attr("ReadinessProbe") =
        Callable[py::make_tuple(py::list(py::make_tuple(str, integer, str, integer, integer, text_map)), boolean)];
    m.attr("HealthProbe") =
        Callable[py::make_tuple(py::list(py::make_tuple(str, integer)), Mapping[py::make_tuple(str, Any)])];
    // Command, environment, then seconds, the order in which the readiness probe calls
    // _default_command_runner.
    m.attr("CommandRunner") = Callable[py::make_tuple(py::list(py::make_tuple(Sequence[str], text_map, integer)), completed)];

    py::dict report_ns("migration_required"_a = sup::property(m, "migration_required(self)", &migration_required),
                       "as_dict"_a = sup::function(m, "as_dict(self)", &report_as_dict,
                                                   "Returns the report's fields as a dict (the forward path as a list) with\n"
                                                   "migration_required. Raises nothing."),
                       "__doc__"_a = "The checked Alembic graph of a target build: the installed revision, the\n"
                                     "head, the number of revisions and the forward path between them.");
    sup::add_record(m, "MigrationGraphReport",
                    {{"current_revision"}, {"target_head"}, {"revision_count"}, {"forward_path"}}, report_ns);

    // Names given alone have no default and must be supplied; those paired with a value may be
    // left out. The default smoke queries are a tuple, so plans sharing it cannot alter each
    // other's.
    sup::add_record(m, "MigrationRollbackPlan",
                    {{"edition"}, {"current_version"}, {"target_version"}, {"program_root"}, {"programdata_root"},
                     {"snapshot_root"}, {"target_versions_dir"}, {"target_alembic_head"}, {"python_executable"},
                     {"alembic_ini_path"}, {"alembic_working_directory"}, {"pg_restore_executable"},
                     {"psql_executable"}, {"pg_isready_executable"}, {"postgres_env", sup::unshown}, {"health_url"},
                     {"expected_product_variant"},
                     {"enterprise_version", py::none()},
                     {"backend_service_name", m.attr("DEFAULT_BACKEND_SERVICE")},
                     {"postgres_service_name", m.attr("DEFAULT_POSTGRES_SERVICE")},
                     {"smoke_queries", py::make_tuple("SELECT 1", "SELECT version_num FROM alembic_version")},
                     {"service_timeout_seconds", py::int_(60)},
                     {"readiness_timeout_seconds", py::int_(60)},
                     {"health_timeout_seconds", py::int_(90)},
                     {"command_timeout_seconds", py::int_(300)}},
                    py::dict("__doc__"_a = "What a database migration is asked to do: edition and versions, the\n"
                                           "program, data, snapshot and target Alembic folders, the tools, the\n"
                                           "connection environment (kept out of the repr), services, probes, smoke\n"
                                           "queries and time limits."));

    py::dict result_ns("as_dict"_a = sup::function(m, "as_dict(self)", &upgrade::record_as_dict,
                                                     "Returns the record's fields as a dict, in field order. Raises nothing."),
                       "__doc__"_a = "A completed migration: its transaction, the target head, whether Alembic\n"
                                     "ran, the smoke queries run, the final status and the last journal step.");
    sup::add_record(m, "MigrationRollbackResult",
                    {{"transaction_id"}, {"target_alembic_head"}, {"migrated"}, {"smoke_query_count"},
                     {"final_status"}, {"journal_step"}},
                    result_ns);

    // Bound here so that G finds them under this module's own name: load_active_context both calls
    // load_transaction_journal and matches TransactionJournalError that way.
    sup::bind_names(m, st.liftbase,
                    "TransactionJournalError compare_versions load_transaction_journal mark_transaction_step "
                    "normalize_edition parse_enterprise_version resolve_transaction");
    sup::bind_names(m, st.liftguard, "SafetySnapshotError verify_safety_snapshot _sha256 _secure_file");

    // Registration only defines the functions. They look each other up when called, so
    // register_plan's functions can use those of the paths, probes and graph files.
    register_paths(m);
    register_runner(m);
    register_probes(m);
    register_pgenv(m);
    register_graph(m);
    register_plan(m);
    register_alembic(m);

    // the way back: restore steps, rollback, migration with automatic rollback
    register_writemark(m);
    // Besides its functions, this stores copy_file and the module in st; without it the program
    // copy of a rollback has neither.
    register_restore(m);
    register_rollback(m);
    register_migrate(m);
}
