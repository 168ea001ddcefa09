// The upgrade transaction journal: one JSON file per installation holding one
// transaction, created after a passed preflight, advanced step by step and
// closed with a terminal status. A journal that is active or cannot be read
// blocks a new transaction. Every change loads the whole document, changes
// its own members and writes it back whole through the atomic write, so the
// file is always the previous or the new complete document. Each change is
// made under the transaction's run lock (upgrade::RunLock), taken again when
// the calling run holds it already, so no two changes interleave and no run
// writes over another run's journal.
#include "liftbase.hpp"

#include <sup/ids.hpp>
#include <sup/jsondocument.hpp>
#include <sup/statefile.hpp>

namespace liftbase {

namespace {

using namespace pybind11::literals;

constexpr const char *kTerminal[] = {"COMPLETED", "ROLLED_BACK", "CANCELLED"};

bool is_terminal(py::handle status_token) {
    for (const char *t : kTerminal)
        if (sup::str_eq(status_token, t)) return true;
    return false;
}

py::object journal_is_unresolved_payload(py::handle payload) {
    py::object status = payload.attr("get")("status");
    if (!sup::truthy(status)) status = py::str("");
    return py::bool_(!is_terminal(sup::upper(sup::to_str(status))));
}

py::object load_transaction_journal(py::handle path) {
    py::object p = st.Path.call(path);
    if (!sup::truthy(p.attr("exists")())) return py::none();
    py::object payload;
    try {
        payload = sup::json_loads(p.attr("read_text")("encoding"_a = "utf-8"));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        journal_refuse.from("journal_corrupt", e);
    }
    if (!PyDict_Check(payload.ptr()) || !sup::equals(sup::mapping_get(payload, "schema_version"), py::int_(1)))
        journal_refuse("journal_invalid_schema");
    if (!sup::truthy(sup::mapping_get(payload, "transaction_id")) || !sup::truthy(sup::mapping_get(payload, "status")))
        journal_refuse("journal_invalid_payload");
    return payload;
}

py::object has_unresolved_transaction(py::handle path) {
    py::object payload;
    try {
        payload = G("load_transaction_journal")(path);
    } catch (py::error_already_set &e) {
        if (!journal_refuse.matches(e)) throw;
        return py::bool_(true);
    }
    if (payload.is_none()) return py::bool_(false);
    return G("_journal_is_unresolved_payload")(payload);
}

void atomic_write_json(py::handle path, py::handle payload) { sup::write_json_document(path, payload); }

py::object write(py::handle path, py::handle payload) {
    G("_atomic_write_json")(st.Path.call(path), payload);
    return py::reinterpret_borrow<py::object>(payload);
}

py::object create_transaction_journal(py::handle path, py::handle decision, py::handle preflight, py::handle edition,
                                      py::handle current_version, py::handle target_version,
                                      py::handle enterprise_version) {
    py::object mode_value = sup::getattr(sup::getattr(decision, "mode"), "value");
    if (!sup::truthy(sup::getattr(decision, "allowed")) || !sup::equals(mode_value, sup::getattr(preflight, "mode")) ||
        !sup::truthy(sup::getattr(preflight, "passed")))
        journal_refuse("preflight_not_passed");
    py::object edition_token = G("normalize_edition")(edition);
    sup::statefile::make_dirs(sup::fspath(st.Path.call(path).attr("parent")));
    upgrade::RunLock hold(path, journal_refuse);
    if (sup::truthy(G("has_unresolved_transaction")(path))) journal_refuse("unresolved_transaction_exists");
    py::object now = G("_utcnow")();
    py::list history;
    history.append(py::dict("at"_a = now, "step"_a = "PREFLIGHT_PASSED", "status"_a = "PREPARED"));
    py::dict payload("schema_version"_a = 1, "transaction_id"_a = sup::uuid4_text(), "status"_a = "PREPARED",
                     "mode"_a = mode_value, "edition"_a = edition_token,
                     "current_version"_a = current_version, "target_version"_a = target_version,
                     "enterprise_version"_a = enterprise_version, "current_step"_a = "PREFLIGHT_PASSED",
                     "created_at"_a = now, "updated_at"_a = now, "history"_a = history);
    return write(path, payload);
}

py::object mark_transaction_step(py::handle path, py::handle step, py::handle status, py::handle details) {
    upgrade::RunLock hold(path, journal_refuse);
    py::object payload = G("load_transaction_journal")(path);
    if (payload.is_none() || !sup::truthy(G("_journal_is_unresolved_payload")(payload)))
        journal_refuse("no_active_transaction");
    py::str step_token = token(step);
    if (!sup::truthy(step_token)) journal_refuse("invalid_step");
    py::str status_token = token(status);
    if (is_terminal(status_token)) journal_refuse("use_resolve_transaction");
    // An empty status would leave a journal that every later load rejects.
    if (!sup::truthy(status_token)) journal_refuse("invalid_status");
    py::object now = G("_utcnow")();
    // the loaded journal changed in place: its other fields and their order stay
    payload["status"] = status_token;
    payload["current_step"] = step_token;
    payload["updated_at"] = now;
    py::dict event("at"_a = now, "step"_a = step_token, "status"_a = status_token);
    if (sup::is_mapping(details) && sup::truthy(details))  // only an event with details has the key
        event["details"] = py::handle(reinterpret_cast<PyObject *>(&PyDict_Type))(details);
    payload.attr("setdefault")("history", py::list()).attr("append")(event);
    return write(path, payload);
}

py::object resolve_transaction(py::handle path, py::handle status, py::handle step) {
    upgrade::RunLock hold(path, journal_refuse);
    py::object payload = G("load_transaction_journal")(path);
    if (payload.is_none()) journal_refuse("no_transaction");
    py::str status_token = token(status);
    if (!is_terminal(status_token)) journal_refuse("invalid_terminal_status");
    py::object now = G("_utcnow")();
    py::str step_token = sup::truthy(step) ? token(step) : status_token;
    // the loaded journal changed in place, as above
    payload["status"] = status_token;
    payload["current_step"] = step_token;
    payload["updated_at"] = now;
    py::dict event("at"_a = now, "step"_a = step_token, "status"_a = status_token);
    payload.attr("setdefault")("history", py::list()).attr("append")(event);
    return write(path, payload);
}

}  // namespace

void register_journal(py::module_ &m) {
    m.attr("JOURNAL_SCHEMA_VERSION") = 1;
    // how long a run waits for another run of the transaction before it is
    // refused with "upgrade_run_in_progress"
    m.attr("RUN_LOCK_WAIT_SECONDS") = 2.0;
    // the run locks this process holds (shared/upgrade/upgradestep.hpp)
    m.attr("_HELD_RUN_LOCKS") = py::dict();
    m.attr("DEFAULT_JOURNAL_RELATIVE_PATH") = "updates\\upgrade-transaction.json";
    sup::def(m, "_journal_is_unresolved_payload(payload)", &journal_is_unresolved_payload);
    sup::def(m, "_atomic_write_json(path, payload)", &atomic_write_json);
    sup::def(m, "load_transaction_journal(path)", &load_transaction_journal,
             "Returns the upgrade transaction journal at `path` as a dict, or None when there is no\n"
             "file. Raises TransactionJournalError 'journal_corrupt' (no JSON),\n"
             "'journal_invalid_schema' (not a schema-1 object) or 'journal_invalid_payload' (no\n"
             "transaction id or status).");
    sup::def(m, "has_unresolved_transaction(path)", &has_unresolved_transaction,
             "Returns whether the journal at `path` holds a transaction not yet completed, rolled back\n"
             "or cancelled; an unreadable journal counts as unresolved, a missing one does not.\n"
             "Raises only OS errors of reading the file.");
    sup::def(m,
             "create_transaction_journal(path, *, decision, preflight, edition, current_version, target_version, "
             "enterprise_version=None)",
             &create_transaction_journal,
             "Opens a new upgrade transaction: writes a PREPARED journal (new transaction id, mode,\n"
             "edition, versions, history starting at PREFLIGHT_PASSED) atomically, under the run lock.\n"
             "Returns the journal dict. Raises TransactionJournalError 'preflight_not_passed' unless\n"
             "the decision is allowed and the preflight of its mode passed, 'upgrade_run_in_progress',\n"
             "'unresolved_transaction_exists', and UpgradeFoundationError('unsupported_edition').");
    sup::def(m, "mark_transaction_step(path, step, *, status='IN_PROGRESS', details=None)", &mark_transaction_step,
             "Records a step of the open transaction: its current step and status, and a history event\n"
             "(with a copy of `details` when given), written atomically under the run lock. Returns the\n"
             "journal dict. Raises TransactionJournalError 'upgrade_run_in_progress',\n"
             "'no_active_transaction', 'invalid_step', 'invalid_status' and 'use_resolve_transaction'\n"
             "for a terminal status, and load_transaction_journal's codes.");
    sup::def(m, "resolve_transaction(path, *, status, step=None)", &resolve_transaction,
             "Closes the transaction as COMPLETED, ROLLED_BACK or CANCELLED (step defaults to the\n"
             "status), with a history event, written atomically under the run lock. Returns the\n"
             "journal dict. Raises TransactionJournalError 'upgrade_run_in_progress',\n"
             "'no_transaction', 'invalid_terminal_status', and load_transaction_journal's codes.");
}

}  // namespace liftbase
