// Branch balances of one patient and their read model.
//
// The local row comes from this server's own invoices: every invoice of the
// patient is a source row; those not cancelled (status exactly "Cancelled")
// and not voided count, and their totals come from the invoice accounting
// core in one batched call. The rows of other branches come from the
// financial replicas of the patient, grouped by normalised owner code: each
// group rebuilds its invoices from the replicated invoice payloads, their
// items (the contract's amount of each) and payments (the contract's
// effective amount), dropping voided replicas and cancelled or voided
// invoices; an item or payment counts only through an invoice of its group.
//
// The read model keeps the last set of balance rows per patient and branch:
// a persist replaces the patient's stored rows with the new set, matched by
// normalised branch code; rows of one code are stored as one (amounts and
// counts summed, highest revision), so the stored rows add up to the summary.
// A patient without uid has no foreign rows and no stored rows.
#include "internal.hpp"

#include <shared/money/centsum.hpp>
#include <shared/money/collected.hpp>
#include <shared/money/examfee.hpp>
#include <shared/money/storedbound.hpp>
#include <sup/numbers.hpp>

#include <vector>

namespace coinrelay {

namespace {

bool status_is(py::handle status, const char *word) { return sup::str_eq(sup::str_or_empty(status), word); }

bool is_open(py::handle status) { return status_is(status, "Open") || status_is(status, "Partially Paid"); }

py::list all_where(py::handle session, py::handle model, const char *column, py::handle value) {
    py::object stmt = st.select.call(model).attr("where")(sup::sql_eq(model.attr(column), value));
    return sup::all(session, stmt);
}

// The row of the table of branch balances.
py::dict balance_row(py::handle branch_code, double invoice_total, double payment_total, long long open_count,
                     Py_ssize_t source_count, long long max_revision, const char *source) {
    double it = sup::round2(invoice_total), pt = sup::round2(payment_total);
    double balance = sup::round2(it - pt);
    return py::dict("branch_code"_a = branch_code, "invoice_total"_a = it, "payment_total"_a = pt,
                    "balance"_a = balance, "debt"_a = sup::round2(balance > 0 ? balance : 0.0),
                    "credit"_a = sup::round2(balance < 0 ? -balance : 0.0), "open_invoice_count"_a = open_count,
                    "source_record_count"_a = source_count, "source_max_revision"_a = max_revision,
                    "source"_a = source);
}

long long revision_of(py::handle row) { return sup::ll_or_zero(sup::getattr_or(row, n_revision, py::int_(0))); }

py::object local_branch_patient_balance(py::handle session, py::handle patient, py::handle branch_code) {
    py::list invoices = all_where(session, st.Invoice.get(), "patient_id",
                                  sup::int_or_zero(sup::getattr_or_none(patient, n_id)));
    py::list ids;
    long long open_count = 0, max_revision = 0;
    for (py::handle inv : invoices) {
        max_revision = std::max(max_revision, revision_of(inv));
        py::object status = sup::getattr_or_none(inv, n_status);
        if (status_is(status, "Cancelled") || !sup::getattr_or_none(inv, n_voided_at).is_none()) continue;
        if (is_open(status)) ++open_count;
        py::object id = sup::int_or_zero(sup::getattr_or_none(inv, n_id));
        if (sup::greater(id, py::int_(0))) ids.append(id);
    }
    py::object totals = st.invoice_totals_many.call(session, ids);
    money::CentSum invoice_total, payment_total;
    for (auto entry : py::reinterpret_borrow<py::dict>(totals)) {
        invoice_total.add(sup::float_or_zero(sup::mapping_get(entry.second, n_total)));
        payment_total.add(sup::float_or_zero(sup::mapping_get(entry.second, n_paid)));
    }
    return balance_row(branch_code, invoice_total.value(), payment_total.value(), open_count, py::len(invoices),
                       max_revision, "local_business_tables");
}

// json.loads(text or "{}"), an empty object when that fails.
py::object parsed_payload(py::handle text) {
    try {
        return sup::json_loads(sup::truthy(text) ? py::object(py::reinterpret_borrow<py::object>(text))
                                                 : py::object(py::str("{}")));
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::dict();
    }
}

void append_to(py::dict &lists, py::handle key, py::handle payload) {
    PyObject *found = PyDict_GetItemWithError(lists.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (!found) {
        lists[key] = py::list();
        found = PyDict_GetItemWithError(lists.ptr(), key.ptr());
    }
    if (PyList_Append(found, payload.ptr()) < 0) throw py::error_already_set();
}

py::list of(py::dict &lists, py::handle key) {
    PyObject *found = PyDict_GetItemWithError(lists.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found ? py::reinterpret_borrow<py::list>(found) : py::list();
}

bool is_exam_fee(py::handle invoice) {
    py::str notes = sup::str_or_empty(sup::mapping_get(invoice, n_notes));
    return sup::truthy(notes.attr("startswith")(st.exam_fee_prefix.obj() + py::str(":")));
}

// What the branch's accounting core credits to the patient's newest live
// exam-fee invoice, by the one exam-fee rule (shared/money/examfee.hpp): the carried
// payments of its cancelled, not voided exam-fee invoices that bill no
// treatment (money::exam_fee::SourceLines over its live and voided lines).
// Returns the receiving invoice's uid (None when there is none) and the exact
// sum.
std::pair<py::object, double> reassigned_exam_fees(py::dict &invoices, py::dict &items, py::dict &voided_items,
                                                   py::dict &payments) {
    py::object receiving = py::none();
    // newest by the one rule (creation time, then global uid)
    py::object newest_created = py::none();
    sup::ExactSum moved;
    for (auto entry : invoices) {
        if (!is_exam_fee(entry.second)) continue;
        py::object status = sup::mapping_get(entry.second, n_status);
        py::object voided_at = sup::mapping_get(entry.second, n_voided_at);
        if (!status_is(status, "Cancelled")) {
            if (sup::truthy(voided_at)) continue;
            py::object created = sup::mapping_get(entry.second, n_created_at);
            if (!sup::truthy(created)) created = py::none();
            using money::exam_fee::CreatedAt, money::exam_fee::GlobalUid;
            if (!receiving.is_none() && !money::exam_fee::newer_receiver(CreatedAt(created), GlobalUid(entry.first),
                                                                         CreatedAt(newest_created), GlobalUid(receiving)))
                continue;
            receiving = py::reinterpret_borrow<py::object>(entry.first);
            newest_created = created;
            continue;
        }
        if (!money::exam_fee::is_source(money::exam_fee::IsCancelled(sup::str_or_empty(status)), money::IsVoided(voided_at)))
            continue;
        money::exam_fee::SourceLines lines;
        for (py::handle item : of(items, entry.first))
            lines.add(money::exam_fee::links_treatment(sup::ll_or_zero(sup::mapping_get(item, n_treatment_plan_item_id))), false);
        for (py::handle item : of(voided_items, entry.first))
            lines.add(money::exam_fee::links_treatment(sup::ll_or_zero(sup::mapping_get(item, n_treatment_plan_item_id))), true);
        if (!lines.bill_no_treatment()) continue;
        for (py::handle pay : of(payments, entry.first)) {
            double amount = sup::to_double(st.payment_effective_amount.call(pay));
            if (money::is_kept_collection(money::Amount(amount), money::IsReversal(sup::mapping_get(pay, n_is_reversal)),
                                          money::IsReversed(sup::mapping_get(pay, n_is_reversed))))
                moved.add(amount);
        }
    }
    return {receiving, moved.value()};
}

// A replica's payload with its money read as figures: a value past the bound
// (a record its branch sent before the bound held it, its JSON reading
// Infinity, NaN or beyond 10^12) reads 0.0, the replica named.
void read_payload_money(py::handle payload, py::handle row) {
    if (!PyDict_Check(payload.ptr())) return;
    py::object id = sup::getattr_or_none(row, n_id);
    for (const char *field : {"amount", "qty", "unit_price", "discount"}) {
        py::str key(field);
        PyObject *found = PyDict_GetItemWithError(payload.ptr(), key.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object value = py::reinterpret_borrow<py::object>(found);
        if (value.is_none()) continue;
        if (money::stored::figure(value, "financial_record_replicas", id, field) == 0.0) payload[key] = py::float_(0.0);
    }
}

py::dict group_balance(py::handle code, py::handle group) {
    py::dict invoices, items, voided_items, payments;
    long long max_revision = 0;
    for (py::handle row : group) {
        max_revision = std::max(max_revision, revision_of(row));
        py::object payload = parsed_payload(sup::getattr_or_none(row, n_payload_json));
        read_payload_money(payload, row);
        py::object kind = sup::getattr_or_none(row, n_entity_type);
        py::object invoice_uid = sup::getattr_or_none(row, n_invoice_uid);
        if (sup::str_eq(sup::getattr_or_none(row, n_state), "voided") ||
            (PyDict_Check(payload.ptr()) && !money::counts_in_figures(sup::mapping_get(payload, n_voided_at)))) {
            // a voided line counts nowhere, but the exam-fee source test still sees it
            if (sup::str_eq(kind, "invoice_item") && sup::truthy(invoice_uid) && PyDict_Check(payload.ptr()))
                append_to(voided_items, invoice_uid, payload);
            continue;
        }
        if (sup::str_eq(kind, "invoice"))
            invoices[sup::getattr_or_none(row, n_global_uid)] = payload;
        else if (sup::str_eq(kind, "invoice_item") && sup::truthy(invoice_uid))
            append_to(items, invoice_uid, payload);
        else if (sup::str_eq(kind, "payment") && sup::truthy(invoice_uid))
            append_to(payments, invoice_uid, payload);
    }
    auto [receiving, moved] = reassigned_exam_fees(invoices, items, voided_items, payments);
    // each invoice's figures rounded to cents as the branch's totals give them,
    // summed in cents: the order of the rows cannot change a cent
    money::CentSum invoice_total, payment_total;
    long long open_count = 0;
    py::str item_kind("invoice_item");
    for (auto entry : invoices) {
        py::object status = sup::mapping_get(entry.second, n_status);
        if (status_is(status, "Cancelled") || sup::truthy(sup::mapping_get(entry.second, n_voided_at))) continue;
        sup::ExactSum subtotal, paid;
        for (py::handle item : of(items, entry.first))
            subtotal.add(sup::to_double(st.record_amount.call(item_kind, item)));
        for (py::handle pay : of(payments, entry.first))
            paid.add(sup::to_double(st.payment_effective_amount.call(pay)));
        if (!receiving.is_none() && sup::equals(entry.first, receiving)) paid.add(moved);
        // the discount is rounded before it is taken off, as the branch's totals do
        double discount = sup::round2(sup::float_or_zero(sup::mapping_get(entry.second, n_discount)));
        double total = sup::round2(subtotal.value()) - discount;
        invoice_total.add(sup::round2(total < 0 ? 0.0 : total));
        payment_total.add(paid.value());
        if (is_open(status)) ++open_count;
    }
    return balance_row(code, invoice_total.value(), payment_total.value(), open_count, py::len(group), max_revision,
                       "financial_event_replicas");
}

// The patient's replicas: those that name the patient, and the items and
// payments of the patient's invoices whatever patient they name. An invoice
// moved to another patient takes its items and payments along (their own
// events keep the patient they were written with); one that names the old
// patient still counts as a source row there but adds nothing, its invoice
// being no longer in that group.
py::list patient_replicas(py::handle session, py::handle patient_uid) {
    py::handle R = st.FinancialRecordReplica.get();
    py::object invoices = st.select.call(R.attr(n_global_uid.get()))
                              .attr("where")(sup::sql_eq(R.attr(n_entity_type.get()), py::str("invoice")))
                              .attr("where")(sup::sql_eq(R.attr(n_patient_uid.get()), patient_uid));
    py::object theirs = st.and_.call(R.attr(n_entity_type.get()).attr("in_")(py::make_tuple("invoice_item", "payment")),
                                     R.attr(n_invoice_uid.get()).attr("in_")(invoices.attr("scalar_subquery")()));
    py::object named = sup::sql_eq(R.attr(n_patient_uid.get()), patient_uid);
    return sup::all(session, st.select.call(R).attr("where")(st.or_.call(named, theirs)));
}

py::object foreign_branch_patient_balances(py::handle session, py::handle patient_uid) {
    py::list out;
    if (!sup::truthy(patient_uid)) return out;  // no uid: nothing matches it
    py::dict groups;
    for (py::handle row : patient_replicas(session, patient_uid))
        append_to(groups, normalize_branch_code(sup::getattr_or_none(row, n_owner_branch_code)), row);
    py::list codes = sup::steal(PySequence_List(groups.ptr()));
    if (PyList_Sort(codes.ptr()) < 0) throw py::error_already_set();
    for (py::handle code : codes) out.append(group_balance(code, of(groups, code)));
    return out;
}

// One incoming row per normalised code, in the order of first appearance.
struct Merged {
    py::object code;
    money::CentSum invoice_total, payment_total, balance;
    py::object open_count = py::int_(0), source_count = py::int_(0), max_revision = py::int_(0);
};

py::object persist_balance_rows(py::handle session, py::handle patient_uid, py::handle rows) {
    if (!sup::truthy(patient_uid)) return py::none();
    py::object now = st.utc_now_naive.call();
    py::handle model = st.InstitutionalFinancialBalance.get();
    py::dict stored;
    for (py::handle row : all_where(session, model, "patient_uid", patient_uid)) {
        py::object code = normalize_branch_code(sup::getattr_or_none(row, n_branch_code));
        if (sup::contains(stored, code))
            session.attr(n_delete_row.get())(row);  // a second row of one code
        else
            stored[code] = row;
    }

    std::vector<Merged> merged;
    py::dict position;
    for (py::handle row : rows) {
        py::object code = normalize_branch_code(sup::mapping_get(row, n_branch_code));
        PyObject *at = PyDict_GetItemWithError(position.ptr(), code.ptr());
        if (!at && PyErr_Occurred()) throw py::error_already_set();
        if (!at) {
            position[code] = py::int_(merged.size());
            merged.push_back({code});
        }
        Merged &m = merged[at ? PyLong_AsSize_t(at) : merged.size() - 1];
        m.invoice_total.add(sup::to_double(sup::steal(PyObject_GetItem(row.ptr(), py::str("invoice_total").ptr()))));
        m.payment_total.add(sup::to_double(sup::steal(PyObject_GetItem(row.ptr(), py::str("payment_total").ptr()))));
        m.balance.add(sup::to_double(sup::steal(PyObject_GetItem(row.ptr(), py::str("balance").ptr()))));
        auto count = [&](const char *key) {
            return sup::int_or_zero(sup::steal(PyObject_GetItem(row.ptr(), py::str(key).ptr())));
        };
        m.open_count = m.open_count + count("open_invoice_count");
        m.source_count = m.source_count + count("source_record_count");
        py::object revision = count("source_max_revision");
        if (sup::greater(revision, m.max_revision)) m.max_revision = revision;
    }

    for (auto entry : stored)
        if (!sup::contains(position, entry.first)) session.attr(n_delete_row.get())(entry.second);

    for (Merged &m : merged) {
        PyObject *found = PyDict_GetItemWithError(stored.ptr(), m.code.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        py::object row;
        if (found) {
            row = py::reinterpret_borrow<py::object>(found);
        } else {
            row = st.InstitutionalFinancialBalance.call("patient_uid"_a = patient_uid, "branch_code"_a = m.code);
            stored[m.code] = row;
        }
        sup::setattr(row, n_invoice_total, py::float_(m.invoice_total.value()));
        sup::setattr(row, n_payment_total, py::float_(m.payment_total.value()));
        sup::setattr(row, n_balance, py::float_(m.balance.value()));
        sup::setattr(row, n_open_invoice_count, m.open_count);
        sup::setattr(row, "source_record_count", m.source_count);
        sup::setattr(row, "source_max_revision", m.max_revision);
        sup::setattr(row, "rebuilt_at", now);
        session.attr("add")(row);
    }
    return py::none();
}

}  // namespace

void register_balances(py::module_ &m) {
    sup::def(m, "_local_branch_patient_balance(session, patient, branch_code)", &local_branch_patient_balance);
    sup::def(m, "_foreign_branch_patient_balances(session, patient_uid)", &foreign_branch_patient_balances);
    sup::def(m, "_persist_balance_rows(session, patient_uid, rows)", &persist_balance_rows);
}

}  // namespace coinrelay
