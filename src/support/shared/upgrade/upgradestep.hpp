// The Windows upgrade (liftbase, liftguard, swapwright, schemarewind and
// liftsequence) shares this engine.
//
// What the steps of an in-place upgrade (snapshot, replacement, migration,
// the sequence of them) share: a refusal as one exception class whose message
// is the reason code, the result record read as a plain dict, the pieces of
// Windows service control through "sc.exe", and the health check of the
// restarted backend.
//
//     upgrade::Refusal refuse;                        // file scope, set in the module body
//     refuse.set(sup::add_exception(m, "SafetySnapshotError", PyExc_RuntimeError));
//     if (!ok) refuse("manifest_missing");        // raise SafetySnapshotError("manifest_missing")
//     refuse("not_a_file:", source);              // raise SafetySnapshotError("not_a_file:" + str(source))
//     catch (py::error_already_set &e) { refuse.from("snapshot_failed", e); }   // ... from e
#pragma once

#include "sup/module.hpp"
#include "sup/names.hpp"

#include <pybind11/pybind11.h>

#include <functional>

namespace upgrade {

namespace py = pybind11;

class Refusal {
public:
    constexpr Refusal() = default;
    void set(py::object type) { type_.set(std::move(type)); }
    // the exception class
    py::handle type() const { return type_.get(); }
    // raise E(code)
    [[noreturn]] void operator()(const char *code) const;
    [[noreturn]] void operator()(py::handle code) const;
    // raise E(code + str(detail)), for the codes ending in ":"
    [[noreturn]] void operator()(const char *code, py::handle detail) const;
    // raise E(code) from cause
    [[noreturn]] void from(const char *code, const py::error_already_set &cause) const;
    [[noreturn]] void from(py::handle code, const py::error_already_set &cause) const;
    // raise E(code + str(detail)) from cause
    [[noreturn]] void from(const char *code, py::handle detail, const py::error_already_set &cause) const;
    // isinstance(e, E)
    bool matches(const py::error_already_set &e) const;

private:
    sup::Keep type_;
};
static_assert(std::is_trivially_destructible_v<Refusal>);

// One run at a time on a transaction journal. Every entry that advances or
// rolls back the transaction, and every journal write, holds an exclusive
// flock on "<journal>.lock" beside the journal for its whole run; the kernel
// frees it when the holder dies, so a killed run never blocks the next one.
// The holding thread may take it again (an entry calling another entry or
// writing the journal). Any other holder, a thread of this process or another
// process, is waited for up to liftbase.RUN_LOCK_WAIT_SECONDS (read at each
// call), then refuse("upgrade_run_in_progress"): a second run never reads the
// first run's journal as its own. The lock file itself stays.
//
// The lock belongs to one thread of one process: a child forked while it is
// held is not its holder (it waits like any other run) and never frees the
// parent's lock. A lock file deleted or replaced while held is no lock: the
// run that takes a lock checks that the file it locked is still the one at
// the path, and a holder that finds another file there is refused
// ("upgrade_run_in_progress") at its next entry or journal write. A journal
// that is a symbolic link or has a second hard link could be reached under
// a name whose lock file is another one: refuse("transaction_journal_linked").
// On a read-only file system, where no run can write the journal, the lock is
// taken on the existing lock file read-only, or not at all when there is none.
//
//     upgrade::RunLock hold(journal_path, refuse);
class RunLock {
public:
    RunLock(py::handle journal_path, const Refusal &refuse);
    ~RunLock();
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;

private:
    void *entry_;
    int fd_ = -1;
    long pid_ = 0;
};

// On a failure path: G("mark_transaction_step")(journal, step, status=status,
// details={"reason": type(error).__name__}), an ordinary error of that write
// dropped so that it never hides the failure being reported.
void record_step_failure(const sup::Globals &G, py::handle journal, const char *step, const char *status,
                         const py::error_already_set &error);

// Removes the staging folders ".<transaction id>.partial-<32 hex>" that
// killed snapshot runs left in the snapshot store, of this transaction or of
// any earlier one (a link of that name is unlinked, never followed; a near
// name is someone's own and stays). The caller holds the run lock of the
// store's one journal, so no live run is assembling one.
void remove_snapshot_staging(py::handle store);

// Removes the migration dumps ".<transaction id>.migration.dump" (and their
// ".tmp" files) of the snapshot store but those of the transaction `keep`
// names (None: every one): a closed transaction's dump holds every patient
// with owners and nobody needs it. A near name is someone's own and stays;
// a file that cannot be removed stays for a later call.
void remove_migration_dumps(py::handle store, py::handle keep);

// {f.name: getattr(record, f.name) for f in dataclasses.fields(record)}: a
// record of sup/records as a dict in field order, the values themselves
py::dict record_as_dict(py::handle record);

// "127.0.0.1", "localhost" or "::1" (a str, compared as it is)
bool is_local_host(py::handle name);
// max(1, int(seconds)), at most 1 000 000 000: the whole seconds a child
// process or a wait is given
py::int_ whole_seconds(py::handle seconds);

// ["sc.exe", verb, service_name]
py::list sc_command(const char *verb, py::handle service_name);
// "RUNNING" or "STOPPED" as the upper-cased outputs of an "sc.exe query"
// name it (stdout, then stderr), else None
py::object reported_service_state(py::handle completed);
// ntpath.join(os.environ.get("SystemRoot") or "C:\\Windows", "System32", name)
py::object windows_system_program(py::handle name);

// The libpq variables of the database programs, keys upper-cased by the
// caller: every name one of `allowed` ("unexpected_postgres_env"), every
// `required` one present and not blank ("incomplete_postgres_env"), PGPORT
// an int in 1..65535 ("invalid_postgres_port", from the ValueError of int()
// where it is not one).
void check_pg_env(py::dict env, py::handle allowed, py::handle required, const Refusal &refuse);

// pg_isready: [program, "-h", str(host), "-p", str(int(port))] handed to
// `run` (which returns the completed process) again and again, 0.5 seconds
// apart, until one exits 0 (True) or `timeout_seconds` (whole seconds) have
// passed on time_module.monotonic() (False); the pauses are
// time_module.sleep.
bool postgres_accepting(py::handle program, py::handle host, py::handle port, py::handle timeout_seconds,
                        py::handle time_module, const std::function<py::object(py::handle)> &run);

// The health URL as urlunsplit gives it back: plain HTTP to a local host
// with `health_path` as its path, else refuse("health_probe_must_be_local_http")
// (also for a text urlsplit cannot split) or refuse("invalid_health_path").
py::object local_health_url(py::handle url, py::handle health_path, const Refusal &refuse);
// One GET of a checked URL through http.client (no proxy, no redirect
// followed), `timeout` given to the connection; the answer is read whole and
// the connection closed on every path. The JSON object of a 200 answer;
// refuse("health_http_status_failed") for another 2xx status,
// refuse("health_probe_failed") from any other failure, and
// refuse("health_payload_invalid") for a document that is not an object.
py::object health_document(py::handle checked_url, py::handle timeout, const Refusal &refuse);
// payload.get("ok") is True ("health_not_ok"), str(payload.get("app_version")
// or "").strip() is str(version or "").strip() ("health_version_mismatch"),
// and the reported product variant is the expected one after
// normalize_edition (an edition_error of it: "health_variant_invalid", else
// "health_variant_mismatch")
void check_health(py::handle payload, py::handle version, py::handle variant, py::handle normalize_edition,
                  py::handle edition_error, const Refusal &refuse);

}  // namespace upgrade
