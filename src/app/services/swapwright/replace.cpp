// The entry point. Every check comes first, in a fixed order, and the first
// that fails ends the call with nothing stopped, written or recorded: the
// paths (each must exist and not be a link), the caller's digest of the
// manifest and the manifest file's own (the manifest is not read before they
// match), the folders and how they nest, the service identities, the
// database address, the variant, the health URL, the journal and the
// snapshot, then the parsed manifest against the plan and the staged files
// against the manifest. Only then is "REPLACEMENT_VALIDATED" recorded.
//
// The replacement itself stops the backend and then the database, applies
// the managed files, starts the database and awaits its readiness; it then
// either hands over to the migration with the backend stopped, or starts the
// backend and gates on its health. Each stage is recorded in the journal. A
// failure there is recorded as "REPLACEMENT_FAILED" with the name of the
// error's type (never its message; a failure of that write is ignored) and
// reaches the caller as the module's own error: its own code unchanged, any
// other error as "replacement_failed" from it. Nothing is undone here: the
// rollback to the safety snapshot starts from the journal's last step.
#include "swapwright.hpp"

namespace swapwright {

namespace {

using namespace pybind11::literals;

// str(value or ""): versions and ids compared exactly
py::str as_text(py::handle v) { return sup::str_or_empty(v); }
// the same in upper case, not trimmed
py::str as_upper(py::handle v) { return sup::upper(sup::str_or_empty(v)); }

// Ties three sources together: the plan, the journal and the snapshot must agree on edition and
// current version, journal and snapshot also on the transaction. The journal is settled first,
// since the snapshot's transaction id is compared with it.
py::object verify_journal_and_snapshot(py::handle journal_path, py::handle plan) {
    py::object journal;
    try {
        journal = G("load_transaction_journal")(journal_path);
    } catch (py::error_already_set &e) {
        // Only the journal's own error type is turned into a reason code; anything else passes
        // through unchanged.
        if (!sup::error_matches(e, G("TransactionJournalError"))) throw;
        refuse.from("journal_invalid", e);
    }
    // An absent or empty journal counts as no transaction. The status is upper-cased first, so
    // "cancelled" is terminal too.
    if (!sup::truthy(journal) || sup::contains(G("TERMINAL_JOURNAL_STATES"), as_upper(sup::mapping_get(journal, "status"))))
        refuse("no_active_transaction");
    // An exact step, not "at least this far": a journal already at a later step, such as
    // SERVICES_STOPPED, is refused, so a half-done replacement cannot simply be run again.
    if (!sup::str_eq(as_upper(sup::mapping_get(journal, "current_step")), "SNAPSHOT_VERIFIED"))
        refuse("snapshot_not_verified_in_journal");
    py::object edition = G("normalize_edition")(sup::getattr(plan, "edition"));
    if (!sup::equals(as_upper(sup::mapping_get(journal, "edition")), edition)) refuse("journal_edition_mismatch");
    // Versions are compared as text, without any notion of equivalence: "1.0" and "1.0.0" do not
    // match.
    py::str current_version = sup::to_str(sup::getattr(plan, "current_version"));
    if (!sup::equals(current_version, as_text(sup::mapping_get(journal, "current_version"))))
        refuse("journal_current_version_mismatch");
    if (!sup::equals(sup::to_str(sup::getattr(plan, "target_version")), as_text(sup::mapping_get(journal, "target_version"))))
        refuse("journal_target_version_mismatch");
    // Other editions skip this check, so a leftover enterprise version in their plan or journal
    // does not matter.
    if (sup::str_eq(edition, "ENTERPRISE") &&
        !sup::equals(as_upper(sup::getattr(plan, "enterprise_version")), as_upper(sup::mapping_get(journal, "enterprise_version"))))
        refuse("journal_enterprise_version_mismatch");

    py::object snapshot;
    try {
        snapshot = G("verify_safety_snapshot")(sup::getattr(plan, "snapshot_root"));
    } catch (py::error_already_set &e) {
        if (!sup::error_matches(e, G("SafetySnapshotError"))) throw;
        refuse.from("snapshot_integrity_invalid", e);
    }
    // An intact snapshot of an earlier attempt could well have the same edition and version; the
    // transaction id is what tells it apart.
    if (!sup::equals(as_text(sup::mapping_get(snapshot, "transaction_id")), as_text(sup::mapping_get(journal, "transaction_id"))))
        refuse("snapshot_transaction_mismatch");
    if (!sup::equals(as_upper(sup::mapping_get(snapshot, "edition")), edition)) refuse("snapshot_edition_mismatch");
    // The snapshot holds the state before the replacement, so it is the current version that must
    // match here, not the target.
    if (!sup::equals(as_text(sup::mapping_get(snapshot, "current_version")), current_version))
        refuse("snapshot_version_mismatch");
    return py::make_tuple(journal, snapshot);
}

// Accepts lower-case digits only, so callers lower the text first. The length follows from
// SHA-256: 32 bytes at two digits each make 64.
bool is_hex_digest(py::handle text) {
    if (py::len(text) != 64) return false;
    for (py::handle ch : text)
        if (!sup::contains(py::str("0123456789abcdef"), ch)) return false;
    return true;
}

bool within(py::handle path, py::handle root) { return sup::truthy(G("_is_within")(path, root)); }
bool is_dir(py::handle p) { return sup::truthy(p.attr("is_dir")()); }

// Only None selects the default; any other value, even a falsy one, is used as given. The default
// is looked up in the module's namespace at the time of the call.
py::object chosen(py::handle given, const char *fallback) {
    return given.is_none() ? G(fallback) : py::reinterpret_borrow<py::object>(given);
}

// What validate hands to replace_and_verify. The manifest here is the object that was compared
// with the plan and the staged files, so the replacement works from the checked entries and does
// not parse the file again.
struct Checked {
    py::object journal_path, runner, readiness_probe, health_probe;
    py::object program_root, staged_root, journal, manifest;
};

// Runs outside the try block of execute_in_place_replacement, so a refusal here reaches the caller
// as it is and is not recorded as a failed replacement. Its one journal write comes last; a new
// check belongs before it.
Checked validate(py::handle journal_path, py::handle plan, py::handle command_runner, py::handle readiness_probe,
                 py::handle health_probe) {
    Checked c;
    c.journal_path = G("_resolved")(journal_path);
    c.runner = chosen(command_runner, "_default_command_runner");
    c.readiness_probe = chosen(readiness_probe, "_default_readiness_probe");
    c.health_probe = chosen(health_probe, "_default_health_probe");
    py::object edition = G("normalize_edition")(sup::getattr(plan, "edition"));
    c.program_root = G("_resolved")(sup::getattr(plan, "program_root"));
    py::object data_root = G("_resolved")(sup::getattr(plan, "programdata_root"));
    c.staged_root = G("_resolved")(sup::getattr(plan, "staged_program_root"));
    py::object snapshot_root = G("_resolved")(sup::getattr(plan, "snapshot_root"));
    py::object manifest_path = G("_resolved")(sup::getattr(plan, "manifest_path"));

    py::str trusted = sup::lower(sup::stripped_str_or_empty(sup::getattr(plan, "trusted_manifest_sha256")));
    // Separates a malformed digest from the caller from a well-formed one that does not fit the
    // file; the second gets the trust mismatch code.
    if (!is_hex_digest(trusted)) refuse("trusted_manifest_sha256_invalid");
    if (!sup::equals(G("_sha256")(manifest_path), trusted)) refuse("replacement_manifest_trust_mismatch");

    // _resolved establishes that a path exists, which a plain file would satisfy too, hence the
    // separate folder test.
    if (!is_dir(c.program_root) || !is_dir(data_root) || !is_dir(c.staged_root) || !is_dir(snapshot_root))
        refuse("invalid_replacement_roots");
    // Containment is one-directional, so both directions are asked: data at C:\App\data inside a
    // program at C:\App is refused, and so is the reverse.
    if (within(c.program_root, data_root) || within(data_root, c.program_root))
        refuse("overlapping_program_and_programdata");
    if (within(c.staged_root, c.program_root) || within(c.program_root, c.staged_root))
        refuse("staged_root_overlaps_live_program");
    if (within(c.staged_root, data_root)) refuse("staged_root_inside_programdata");
    if (!within(manifest_path, c.staged_root)) refuse("manifest_outside_staging");
    // Equality alone would admit an object that merely compares equal to the name; the type checks
    // demand real text, as these values are later handed to the service functions.
    if (!sup::equals(sup::getattr(plan, "backend_service_name"), G("DEFAULT_BACKEND_SERVICE")) ||
        !sup::equals(sup::getattr(plan, "postgres_service_name"), G("DEFAULT_POSTGRES_SERVICE")) ||
        !PyUnicode_Check(sup::getattr(plan, "backend_service_name").ptr()) ||
        !PyUnicode_Check(sup::getattr(plan, "postgres_service_name").ptr()))
        refuse("unexpected_windows_service_identity");
    // Converted before the range test, so the text "5432" is accepted as 5432. Ports 1 and 65535
    // pass; 0 and 65536 are refused.
    py::object port = sup::to_int(sup::getattr(plan, "postgres_port"));
    if (sup::less(port, py::int_(1)) || sup::greater(port, py::int_(65535))) refuse("invalid_postgres_port");
    // The default readiness probe repeats this test, but only after the services were stopped.
    // Here it fails early and also covers a probe supplied by the caller, which need not check the
    // host.
    if (!upgrade::is_local_host(sup::lower(sup::strip(sup::to_str(sup::getattr(plan, "postgres_host"))))))
        refuse("postgres_probe_must_be_local");
    if (!sup::equals(G("normalize_edition")(sup::getattr(plan, "expected_product_variant")), edition))
        refuse("expected_variant_mismatch");
    // Called for its refusal only. Without it a bad URL would surface after the files had been
    // replaced.
    G("_validate_health_url")(sup::getattr(plan, "health_url"));
    py::tuple verified = G("_verify_journal_and_snapshot")(c.journal_path, plan);
    // The function is reached through the namespace and may have been replaced there, so the shape
    // of its answer is checked before it is indexed.
    if (py::len(verified) != 2) sup::raise_value_error("expected the journal and the snapshot manifest");
    c.journal = verified[0];
    c.manifest = G("_parse_manifest")(manifest_path);
    if (!sup::equals(sup::getattr(c.manifest, "edition"), edition)) refuse("manifest_edition_mismatch");
    if (!sup::equals(sup::getattr(c.manifest, "target_version"), sup::to_str(sup::getattr(plan, "target_version"))))
        refuse("manifest_target_version_mismatch");
    // Done while the services still run, so a bad staged file costs no downtime.
    G("_validate_staged_files")(c.manifest, c.staged_root);

    // From here on the journal has left SNAPSHOT_VERIFIED. The recorded digest equals that of the
    // manifest file, as compared above.
    G("mark_transaction_step")(
        c.journal_path, "REPLACEMENT_VALIDATED",
        "details"_a = py::dict("managed_files"_a = py::len(sup::getattr(c.manifest, "files")),
                               "obsolete_files"_a = py::len(sup::getattr(c.manifest, "obsolete_files")),
                               "runtime_compatibility_required"_a =
                                   sup::getattr(c.manifest, "runtime_compatibility_required"),
                               "replacement_manifest_sha256"_a = trusted));
    return c;
}

// Every stage signals failure by throwing, and the caller records it. Each step is written after
// its stage is complete, so the journal's last step names finished work, not work under way.
py::object replace_and_verify(const Checked &c, py::handle plan) {
    py::object backend = sup::getattr(plan, "backend_service_name");
    py::object database = sup::getattr(plan, "postgres_service_name");
    py::object service_seconds = sup::getattr(plan, "service_timeout_seconds");
    // The backend goes first because it uses the database; the start further down runs in the
    // opposite order for the same reason.
    G("_stop_service")(backend, "runner"_a = c.runner, "timeout_seconds"_a = service_seconds);
    G("_stop_service")(database, "runner"_a = c.runner, "timeout_seconds"_a = service_seconds);
    G("mark_transaction_step")(c.journal_path, "SERVICES_STOPPED");

    // If this throws midway, the last completed step is still SERVICES_STOPPED although some files
    // may already be new. That step must not be read as proof of an untouched program folder.
    py::tuple counts = G("_apply_managed_files")(c.manifest, "staged_root"_a = c.staged_root,
                                                 "program_root"_a = c.program_root);
    if (py::len(counts) != 2) sup::raise_value_error("expected the replaced and removed counts");
    py::object replaced = counts[0], removed = counts[1];
    G("mark_transaction_step")(c.journal_path, "FILES_REPLACED",
                               "details"_a = py::dict("replaced_files"_a = replaced, "removed_obsolete_files"_a = removed));

    G("_start_service")(database, "runner"_a = c.runner, "timeout_seconds"_a = service_seconds);
    // Arguments go by position in the order of the ReadinessProbe alias, already converted to
    // plain text and integers, so a supplied probe need not convert them.
    bool ready = sup::truthy(c.readiness_probe(
        sup::getattr(plan, "pg_isready_executable"), sup::to_int(sup::getattr(plan, "postgres_port")),
        sup::to_str(sup::getattr(plan, "postgres_host")), sup::to_int(sup::getattr(plan, "readiness_timeout_seconds")),
        sup::to_int(sup::getattr(plan, "command_timeout_seconds"))));
    // The new files are in place and the database was told to start by now; the refusal leaves
    // both as they are and the backend stopped.
    if (!ready) refuse("postgres_not_ready");
    G("mark_transaction_step")(c.journal_path, "POSTGRES_READY");

    // Taken from the journal as loaded during validation; it is not read again after the steps
    // written since.
    py::str transaction_id = sup::str_or_empty(sup::mapping_get(c.journal, "transaction_id"));
    // The migration needs the database up and the backend down, so this branch returns before the
    // backend starts. No health probe runs, and the result carries an empty payload.
    if (sup::truthy(sup::getattr(plan, "defer_backend_health_for_migration"))) {
        const char *step = "REPLACEMENT_READY_FOR_MIGRATION";
        G("mark_transaction_step")(c.journal_path, step,
                                   "details"_a = py::dict("backend_stopped"_a = true, "postgres_ready"_a = true));
        return G("InPlaceReplacementResult")(transaction_id, replaced, removed, py::dict(), step);
    }

    G("_start_service")(backend, "runner"_a = c.runner, "timeout_seconds"_a = service_seconds);
    // Made a dict once, so a supplied probe may return another kind of mapping; the gate, the
    // journal details and the result then all use this one document.
    py::dict payload = sup::to_dict(
        c.health_probe(sup::getattr(plan, "health_url"), sup::to_int(sup::getattr(plan, "health_timeout_seconds"))));
    // Throws on a mismatch, so HEALTH_VERIFIED is not recorded and no result is returned. The
    // backend started above is not stopped again here.
    G("_health_gate")(payload, "target_version"_a = sup::getattr(plan, "target_version"),
                      "expected_variant"_a = sup::getattr(plan, "expected_product_variant"));
    const char *step = "HEALTH_VERIFIED";
    G("mark_transaction_step")(c.journal_path, step,
                               "details"_a = py::dict("app_version"_a = sup::str_or_empty(sup::mapping_get(payload, "app_version")),
                                                      "product_variant"_a = sup::str_or_empty(sup::mapping_get(payload, "product_variant"))));
    return G("InPlaceReplacementResult")(transaction_id, replaced, removed, payload, step);
}

// Three layers: the lock around everything, the checks that change nothing in the installation,
// then the replacement, whose errors alone are recorded as a failed step.
py::object execute_in_place_replacement(py::handle journal_path, py::handle plan, py::handle command_runner,
                                        py::handle readiness_probe, py::handle health_probe) {
    // Has to be a named local declared first: it lives until the function is left, by return or by
    // exception, and so covers the checks, the replacement and the failure record. An unnamed
    // temporary would be gone after this statement.
    upgrade::RunLock hold(journal_path, refuse);
    Checked c = validate(journal_path, plan, command_runner, readiness_probe, health_probe);
    try {
        return replace_and_verify(c, plan);
    } catch (py::error_already_set &e) {
        // Errors that is_ordinary rejects are passed on untouched and unrecorded; the journal then
        // stays at the last completed stage.
        if (!sup::is_ordinary(e)) throw;
        // Comes before the choice below, so the journal gets the failure whether the error is
        // passed on or wrapped.
        upgrade::record_step_failure(G, c.journal_path, "REPLACEMENT_FAILED", "FAILED", e);
        // A refusal such as "postgres_not_ready" keeps its code. A TimeoutError raised by a
        // supplied probe, for example, becomes "replacement_failed" with the original attached as
        // its cause.
        if (refuse.matches(e)) throw;
        refuse.from("replacement_failed", e);
    }
}

}  // namespace

// The underscore name is registered because validate calls it through the namespace; without that
// entry the public function would fail at its journal check.
void register_replace(py::module_ &m) {
    sup::def(m, "_verify_journal_and_snapshot(journal_path, plan)", &verify_journal_and_snapshot);
    sup::def(m,
             "execute_in_place_replacement(journal_path, *, plan, command_runner=None, readiness_probe=None, "
             "health_probe=None)",
             &execute_in_place_replacement,
             "Replaces the program files of an installation in place, under the transaction's run\n"
             "lock, after checking the plan, the journal (an active transaction with a verified\n"
             "snapshot of the same edition and versions), the snapshot's integrity, the trusted\n"
             "manifest and every staged file. Stops the backend and database services, applies the\n"
             "managed files and removes obsolete ones, restarts the database and waits until it is\n"
             "ready; then either hands over to the migration (plan.defer_backend_health_for_migration:\n"
             "step REPLACEMENT_READY_FOR_MIGRATION) or starts the backend and checks its health\n"
             "(HEALTH_VERIFIED). Each step is written to the journal. Returns an\n"
             "InPlaceReplacementResult (transaction_id, replaced_files, removed_obsolete_files,\n"
             "health_payload, journal_step).\n"
             "Raises InPlaceReplacementError whose message is the reason code: before anything changes\n"
             "'upgrade_run_in_progress', 'journal_invalid', 'no_active_transaction',\n"
             "'snapshot_not_verified_in_journal', 'journal_*_mismatch', 'snapshot_*_mismatch',\n"
             "'snapshot_integrity_invalid', 'replacement_manifest_*' (corrupt, invalid, trust\n"
             "mismatch), 'manifest_*_mismatch', 'manifest_outside_staging', root and path refusals\n"
             "('invalid_replacement_roots', 'overlapping_program_and_programdata',\n"
             "'staged_root_overlaps_live_program', 'staged_root_inside_programdata',\n"
             "'unsafe_manifest_path', 'staged_file_invalid:<path>' and the like),\n"
             "'unexpected_windows_service_identity', 'invalid_postgres_port',\n"
             "'postgres_probe_must_be_local', 'expected_variant_mismatch'; afterwards\n"
             "'postgres_not_ready', the service, copy and health-gate codes, or 'replacement_failed'\n"
             "for any other error (the journal then records REPLACEMENT_FAILED).");
}

}  // namespace swapwright
