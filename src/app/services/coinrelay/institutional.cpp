// Institutional reads of one patient's money across branches: the summary
// (this server's balance row beside one row per other branch, with totals,
// persisted into the read model when no branch filter applies), the ledger of
// money events of every branch, newest first, and the reconciliation that
// rebuilds the read model and reports the branches whose stored amounts
// differed.
#include "internal.hpp"

#include <sup/numbers.hpp>
#include <sup/scope.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace coinrelay {

namespace {

// The patient the caller names: by id when that is above 0, else by patient
// uid or global uid.
py::object find_patient(py::handle session, py::handle patient_id, py::handle patient_uid) {
    // The id wins when both are given. An id that finds no row is not final: with patient_id 7, no
    // such row, and a uid that matches, the patient of that uid is answered.
    py::object id = sup::int_or_zero(patient_id);
    py::object patient = py::none();
    if (sup::greater(id, py::int_(0))) patient = session.attr("get")(st.Patient.get(), id);
    py::str wanted = sup::strip(sup::str_or_empty(patient_uid));
    // A uid that is blank after stripping is never queried, so it cannot match a patient whose uid
    // columns are themselves blank; the search then ends in patient_not_found.
    if (patient.is_none() && PyUnicode_GET_LENGTH(wanted.ptr()) > 0) {
        py::handle model = st.Patient.get();
        // Both columns are searched because uid_of may hand out either one: a caller can come back
        // with a patient's global uid where no patient uid was set.
        py::object either = st.or_.call(sup::sql_eq(model.attr(n_patient_uid.get()), wanted),
                                        sup::sql_eq(model.attr(n_global_uid.get()), wanted));
        patient = sup::first(session, st.select.call(model).attr("where")(either));
    }
    if (patient.is_none()) sup::raise(PyExc_ValueError, "patient_not_found");
    return patient;
}

// The key under which a patient's ledger entries and balance rows are looked up. It is empty for a
// patient with neither uid, which is why the queries and the persisting below first test its
// length.
py::str uid_of(py::handle patient) {
    py::object uid = sup::getattr_or_none(patient, n_patient_uid);
    if (!sup::truthy(uid)) uid = sup::getattr_or_none(patient, n_global_uid);
    return sup::strip(sup::str_or_empty(uid));
}

// Goes through the Python module's attribute of that name, with positional arguments only. The
// tuple takes its own reference to each borrowed handle, so the arguments live as long as the
// call.
py::object call_module(const char *name, std::initializer_list<py::handle> args) {
    py::tuple t(args.size());
    size_t i = 0;
    for (py::handle a : args) t[i++] = a;
    return st.module.attr(name)(*t);
}

// Sorted in place by str(row.get("branch_code") or ""), stable.
void sort_by_code(py::list &rows) {
    // Each row is held by its own reference here because the write-back overwrites list slots one
    // by one. With rows [b, a], putting a in slot 0 drops the list's reference to b, which is
    // still to be placed.
    std::vector<std::pair<std::string, py::object>> keyed;
    for (py::handle row : rows)
        keyed.emplace_back(sup::utf8(sup::str_or_empty(sup::mapping_get(row, n_branch_code))),
                           py::reinterpret_borrow<py::object>(row));
    // Comparing UTF-8 bytes gives the same order as Python's comparison of the strings by code
    // point. Rows with equal codes keep their order, so the local row stays ahead of a replica row
    // of the same code.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) rows[i] = keyed[i].second;
}

// The read model written in a savepoint: a concurrent first write of the same
// patient that wins on the unique key leaves this answer unpersisted.
void persist_rows(py::handle session, py::handle patient_uid, py::handle rows) {
    try {
        // with session.begin_nested(): persist, flush
        sup::with_scope(session.attr(n_begin_nested.get())(), [&](py::handle) {
            // The flush has to happen inside the savepoint: a unique key clash then surfaces here
            // and undoes only these writes. Left to a later flush, it would fail the caller's own
            // transaction.
            call_module("_persist_balance_rows", {session, patient_uid, rows});
            session.attr("flush")();
        });
    } catch (py::error_already_set &e) {
        // Only the constraint clash is absorbed; any other error reaches the caller.
        if (!e.matches(st.exc.attr("IntegrityError"))) throw;
    }
}

// Gathers the rows, filters, sorts, persists and then adds up, in that order. The totals are taken
// from the rows that are left, so with a branch filter "institutional" holds that one branch's
// figures, not the patient's whole position.
py::object summary(py::handle session, py::handle patient_id, py::handle patient_uid, py::handle branch_code,
                   py::handle persist_read_model) {
    // Tested before the patient is looked up, so a disabled read answers the same for known and
    // unknown patients.
    if (!flag_on("institutional_read_enabled", true))
        sup::raise(PyExc_PermissionError, "institutional_financial_read_disabled");
    py::object patient = find_patient(session, patient_id, patient_uid);
    py::str uid = uid_of(patient);

    Identity id = role_identity();
    py::object local = id.branch_code;
    // With several branches the local row carries this server's own code. In a single clinic it
    // carries the patient's owner code instead, or the legacy code when the patient has none.
    if (!id.multi_branch) {
        local = normalize_branch_code(sup::getattr_or(patient, n_owner_branch_code, n_empty.get()));
        if (!sup::truthy(local)) local = py::reinterpret_borrow<py::object>(n_legacy.get());
    }

    py::list rows;
    rows.append(call_module("_local_branch_patient_balance", {session, patient, local}));
    for (py::handle row : call_module("_foreign_branch_patient_balances", {session, uid})) rows.append(row);

    // Both sides of the comparison are normalized, so codes are matched in one form. A filter that
    // matches no row is not an error: the answer has no branches and totals of zero.
    py::object filter = normalize_branch_code(branch_code);
    if (sup::truthy(filter)) {
        py::list kept;
        for (py::handle row : rows)
            if (sup::equals(normalize_branch_code(sup::mapping_get(row, n_branch_code)), filter)) kept.append(row);
        rows = kept;
    }
    sort_by_code(rows);

    // A filtered list is never stored, because the persisting call is handed only the uid and the
    // rows and could not tell one branch from the full set. Without a uid there is no key to store
    // under.
    if (sup::truthy(persist_read_model) && !sup::truthy(filter) && PyUnicode_GET_LENGTH(uid.ptr()) > 0)
        persist_rows(session, uid, rows);

    sup::Sum invoice_total, payment_total;
    py::object open_count = py::int_(0);
    for (py::handle row : rows) {
        invoice_total.add(sup::float_or_zero(sup::mapping_get(row, n_invoice_total)));
        payment_total.add(sup::float_or_zero(sup::mapping_get(row, n_payment_total)));
        open_count = open_count + sup::int_or_zero(sup::mapping_get(row, n_open_invoice_count));
    }
    // The sums are rounded before the subtraction, so the balance agrees with the two totals shown
    // beside it. It is rounded again because the difference of two doubles can carry a tail: 0.3 -
    // 0.1 gives 0.19999999999999998.
    double it = sup::round2(invoice_total.value()), pt = sup::round2(payment_total.value());
    double balance = sup::round2(it - pt);
    // The balance is split by sign, so debt and credit are never both above zero: a balance of -25
    // gives debt 0 and credit 25, a balance of 25 the reverse. Adding 0.0 turns the -0.0 that
    // negating a zero balance yields into a plain 0.0.
    py::dict totals("invoice_total"_a = it, "payment_total"_a = pt, "balance"_a = balance,
                    "debt"_a = sup::round2(balance < 0 ? 0.0 : balance),
                    "credit"_a = sup::round2(balance > 0 ? 0.0 : -balance + 0.0), "open_invoice_count"_a = open_count);
    // The id is read from the record, not from the argument, since the patient may have been found
    // by uid. rebuilt_at is the time of this answer, whether or not anything was persisted.
    return py::dict("patient_id"_a = sup::int_or_zero(sup::getattr_or_none(patient, n_id)), "patient_uid"_a = uid,
                    "global_file_no"_a = sup::getattr_or_none(patient, n_global_file_no), "branch_filter"_a = filter,
                    "branches"_a = rows, "institutional"_a = totals,
                    "rebuilt_at"_a = st.utc_now_naive.call().attr(n_isoformat.get())(),
                    "source"_a = "real_financial_records_and_event_replicas");
}

py::dict entry_row(py::handle entry) {
    // An attribute the entry lacks is reported as None instead of failing the whole page.
    auto field = [&](const char *name) { return sup::getattr_or_none(entry, name); };
    // An entry without an occurrence time shows its creation time under occurred_at_utc. The
    // ledger sorts on that same value, so the fallback also decides the entry's place in the list.
    py::object when = sup::getattr_or_none(entry, n_occurred_at_utc);
    if (!sup::truthy(when)) when = sup::getattr_or_none(entry, n_created_at);
    return py::dict("event_uid"_a = field("event_uid"), "entity_type"_a = field("entity_type"),
                    "global_uid"_a = field("global_uid"), "invoice_uid"_a = field("invoice_uid"),
                    "owner_branch_code"_a = field("owner_branch_code"),
                    "origin_branch_code"_a = field("origin_branch_code"), "operation"_a = field("operation"),
                    "revision"_a = sup::int_or_zero(sup::getattr_or_none(entry, n_revision)),
                    "amount"_a = sup::round2(sup::float_or_zero(sup::getattr_or_none(entry, n_amount))),
                    "source_doctor_ref"_a = field("source_doctor_ref"),
                    "source_doctor_name"_a = field("source_doctor_name"),
                    "source_actor_ref"_a = field("source_actor_ref"),
                    "source_actor_name"_a = field("source_actor_name"), "occurred_at_utc"_a = safe_value(when));
}

// Loads all of the patient's entries, then filters, sorts and pages them in memory, so offset and
// limit count the rows that remain after filtering.
py::object ledger(py::handle session, py::handle patient_id, py::handle patient_uid, py::handle branch_code,
                  py::handle entity_types, py::handle offset, py::handle limit) {
    py::object patient = find_patient(session, patient_id, patient_uid);
    py::str uid = uid_of(patient);

    py::handle known = st.entity_types.get();
    py::set wanted;
    py::object asked = sup::truthy(entity_types) ? py::reinterpret_borrow<py::object>(entity_types)
                                                 : py::reinterpret_borrow<py::object>(known);
    // Names are stripped and lowercased before the test, and unknown ones are dropped silently.
    // The argument has to be a collection of names: a bare string would be walked letter by
    // letter.
    for (py::handle value : asked) {
        py::object name = sup::lower(sup::strip(sup::str_or_empty(value)));
        if (sup::contains(known, name)) wanted.add(name);
    }
    // When no known name is left the filter falls away: asking only for an unknown type lists
    // every known type, not an empty page.
    if (py::len(wanted) == 0)
        for (py::handle value : known) wanted.add(value);

    py::object filter = normalize_branch_code(branch_code);
    // keyed rows: (occurred text, event uid), sorted newest first
    std::vector<std::pair<std::pair<std::string, std::string>, py::object>> keyed;
    if (PyUnicode_GET_LENGTH(uid.ptr()) > 0) {  // no uid: no entry is the patient's
        py::handle model = st.FinancialLedgerEntry.get();
        py::object stmt = st.select.call(model).attr("where")(sup::sql_eq(model.attr(n_patient_uid.get()), uid));
        for (py::handle entry : sup::all(session, stmt)) {
            if (!sup::contains(wanted, sup::getattr_or_none(entry, n_entity_type))) continue;
            // The filter goes by the owner branch, not the origin: an entry owned by A that
            // originated in B is listed under A only.
            if (sup::truthy(filter) &&
                sup::not_equals(normalize_branch_code(sup::getattr_or_none(entry, n_owner_branch_code)), filter))
                continue;
            py::dict row = entry_row(entry);
            // Times are compared as text, so the order relies on their being written in one
            // sortable form. An entry with an empty time has the smallest key and comes last.
            keyed.push_back({{sup::utf8(sup::str_or_empty(row[n_occurred_at_utc.get()])),
                              sup::utf8(sup::str_or_empty(row[n_event_uid.get()]))},
                             row});
        }
    }
    // Entries of the same time are ordered by event uid, descending. Without that second key their
    // order would be whatever the query returned, and successive pages could repeat or miss one.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    py::list rows;
    for (auto &k : keyed) rows.append(k.second);

    py::object length = py::reinterpret_borrow<py::object>(limit);
    // The configured page size counts only when the caller passes None or 0, as the registered
    // default is already 50. If the setting is empty or 0 too, 50 is used.
    if (!sup::truthy(length)) {
        py::object size = sup::mapping_get(runtime_flags(), n_page_size);
        length = sup::truthy(size) ? sup::to_int(size) : py::object(py::int_(50));
    }
    py::object page = st.paginate_rows.call(rows, "offset"_a = offset, "limit"_a = length);
    page.attr(n_update.get())(py::dict("patient_id"_a = sup::int_or_zero(sup::getattr_or_none(patient, n_id)),
                                 "patient_uid"_a = uid, "branch_filter"_a = filter));
    return page;
}

// Gives stored and rebuilt amounts one shape and one rounding, so that comparing them finds
// differences of money and not of floating point: a rebuilt 0.1 + 0.2 equals a stored 0.3.
py::object compared(py::handle invoice_total, py::handle payment_total, py::handle balance) {
    return py::dict("invoice_total"_a = sup::round2(sup::float_or_zero(invoice_total)),
                    "payment_total"_a = sup::round2(sup::float_or_zero(payment_total)),
                    "balance"_a = sup::round2(sup::float_or_zero(balance)));
}

// Works in three steps: copy the stored amounts, have the summary rebuild and store them, compare
// the two sets. Neither this function nor the summary commits; that is left to the caller.
py::object reconcile(py::handle session, py::handle patient_id) {
    if (!flag_on("financial_reconciliation_enabled", true))
        sup::raise(PyExc_PermissionError, "financial_reconciliation_disabled");
    py::object id = sup::to_int(patient_id);
    py::object patient = session.attr("get")(st.Patient.get(), id);
    if (patient.is_none()) sup::raise(PyExc_ValueError, "patient_not_found");
    py::str uid = uid_of(patient);

    // This must be read before the summary runs, since the summary writes the same rows in the
    // same session. The amounts are copied into plain dicts, so a later change to a row object
    // does not alter them.
    py::dict before;
    if (PyUnicode_GET_LENGTH(uid.ptr()) > 0) {  // no uid: nothing is stored for the patient
        py::handle model = st.InstitutionalFinancialBalance.get();
        py::object stmt = st.select.call(model).attr("where")(sup::sql_eq(model.attr(n_patient_uid.get()), uid));
        for (py::handle row : sup::all(session, stmt))
            before[normalize_branch_code(sup::getattr_or_none(row, n_branch_code))] =
                compared(sup::getattr_or_none(row, n_invoice_total), sup::getattr_or_none(row, n_payment_total),
                         sup::getattr_or_none(row, n_balance));
    }

    // No branch filter is passed, as the summary would then store nothing. The summary applies its
    // own flag, so reconciliation also fails with institutional_financial_read_disabled while
    // institutional reads are off.
    py::object doc = st.module.attr("institutional_patient_financial_summary")(session, "patient_id"_a = patient_id,
                                                                              "persist_read_model"_a = true);
    // rows of one code add up, as the read model stores them
    py::dict sums;
    for (py::handle row : sup::steal(PyObject_GetItem(doc.ptr(), n_branches.ptr()))) {
        py::object code = normalize_branch_code(sup::mapping_get(row, n_branch_code));
        // Rows of 100/40/60 and 50/50/0 under one code become 150/90/60, a single entry to set
        // against the single stored one. Rounding waits until the adding is done.
        py::list acc = sup::contains(sums, code) ? py::reinterpret_borrow<py::list>(sums[code])
                                                 : py::list(py::make_tuple(0.0, 0.0, 0.0));
        acc[0] = py::float_(sup::to_double(acc[0]) + sup::to_double(sup::mapping_get(row, n_invoice_total)));
        acc[1] = py::float_(sup::to_double(acc[1]) + sup::to_double(sup::mapping_get(row, n_payment_total)));
        acc[2] = py::float_(sup::to_double(acc[2]) + sup::to_double(sup::mapping_get(row, n_balance)));
        sums[code] = acc;
    }
    py::dict after;
    for (auto entry : sums) {
        py::list acc = py::reinterpret_borrow<py::list>(entry.second);
        after[entry.first] = compared(acc[0], acc[1], acc[2]);
    }

    // The union of both sets of codes: the stored ones first, then those only the rebuild has.
    // Walking one set alone would miss a branch that is new or one that is gone.
    py::list codes = sup::steal(PySequence_List(before.ptr()));
    for (auto entry : after)
        if (!sup::contains(before, entry.first)) codes.append(entry.first);
    // Sorting makes the report's order independent of the order in which rows were read.
    if (PyList_Sort(codes.ptr()) < 0) throw py::error_already_set();
    py::list differences;
    for (py::handle code : codes) {
        // A code absent on one side reads as None there and counts as a difference. If A is stored
        // and rebuilt with the same amounts and B is only rebuilt, the report has one entry: B,
        // with before None.
        py::object was = sup::mapping_get(before, code), now = sup::mapping_get(after, code);
        if (was.is_none() || now.is_none() || sup::not_equals(was, now))
            differences.append(py::dict("branch_code"_a = code, "before"_a = was, "after"_a = now));
    }
    // ok is true whether or not anything differed; difference_count tells the two cases apart.
    return py::dict("ok"_a = true, "patient_id"_a = sup::int_or_zero(sup::getattr_or_none(patient, n_id)),
                    "patient_uid"_a = uid, "differences_repaired"_a = differences,
                    "difference_count"_a = py::len(differences), "summary"_a = doc);
}

}  // namespace

// Everything after session is keyword-only. reconcile reaches the summary through the module by
// its registered name and argument names, so renaming any of them here means changing that call as
// well.
void register_institutional(py::module_ &m) {
    sup::def(m,
             "institutional_patient_financial_summary(session, *, patient_id=0, patient_uid='', branch_code='', "
             "persist_read_model=True)",
             &summary,
             "Returns one patient's financial picture across the branches (by id or uid, optionally\n"
             "one branch): per branch the invoice and payment totals, balance and open invoices from\n"
             "the patient's own records and the replicas of other branches, their institutional\n"
             "totals (debt, credit), rebuilt_at and source; with `persist_read_model` the per-branch\n"
             "read models are stored (flushed). Raises PermissionError\n"
             "'institutional_financial_read_disabled' while the feature is off, and ValueError\n"
             "'patient_not_found'.");
    sup::def(m,
             "institutional_patient_financial_ledger(session, *, patient_id=0, patient_uid='', branch_code='', "
             "entity_types=None, offset=0, limit=50)",
             &ledger,
             "Returns a page of one patient's financial ledger entries across the branches (newest\n"
             "first, optionally by branch and entity types): each entry's event, entity, uids,\n"
             "owner and origin, operation, revision, amount, doctor and actor and time, with the\n"
             "paging fields, patient_id, patient_uid and branch_filter. Raises ValueError\n"
             "'patient_not_found'.");
    sup::def(m, "reconcile_patient_financial_read_model(session, *, patient_id)", &reconcile,
             "Rebuilds one patient's financial read models from the records and replicas and reports\n"
             "what changed. Returns {'ok': True, 'patient_id', 'patient_uid', 'differences_repaired':\n"
             "[{'branch_code', 'before', 'after'}], 'difference_count', 'summary'}. Raises\n"
             "PermissionError 'financial_reconciliation_disabled' while the feature is off, and\n"
             "ValueError 'patient_not_found'.");
}

}  // namespace coinrelay
