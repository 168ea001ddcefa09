// Exam-fee payments carried over: the payments of a patient's cancelled
// standalone exam-fee invoices count toward the patient's live exam-fee
// invoice. Two forms of the rule stand here side by side:
//
// - the single form (`active_reassigned_exam_fee_payments`, used by
//   `invoice_totals`) reads through the ORM and returns the payment rows;
// - the batch form (`carried_in_batch`, used by `invoice_totals_many`) reads
//   plain rows with a fixed number of statements and returns sums.
//
// Both carry the same payments, the collected ones, by the rule main applies
// to the branch's replicas too (shared/money/examfee.hpp; money::is_kept_collection:
// an amount above 0, neither a reversal row nor reversed: a reversed payment's
// reversal row is not carried, so carrying it would show refunded money as
// paid), and both leave voided invoices out, as sources and as the receiving
// invoice. Whether a source bills no treatment is the engine's too
// (money::exam_fee::SourceLines: a voided line is a line, its link none;
// money::exam_fee::links_treatment: any id but 0 links, a negative one too).
// They differ on purpose:
// - receiving invoice: the single form credits the patient's newest live
//   exam-fee invoice in the whole database; the batch form the newest one
//   among the invoices of the batch;
// - a live exam-fee invoice whose status is null: live in the batch form
//   (its status text is empty), never receiving in the single form;
// - rounding of paid: `invoice_totals` rounds the counted payments, adds the
//   carried money and rounds again; `invoice_totals_many` adds everything
//   unrounded and rounds once.
#include <shared/money/storedbound.hpp>
#include "state.hpp"

#include <shared/money/examfee.hpp>

#include <algorithm>

namespace tillcore {

const sup::Name n_exam_notes{"Auto exam fee:"};
const sup::Name n_exam_like{"Auto exam fee:%"};

namespace {

void sort_unique(std::vector<long long> &ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// ---- the single form ---------------------------------------------------------

// The invoice has items and none that counts is linked to a treatment-plan
// item (money::exam_fee::SourceLines, links_treatment).
bool standalone_without_treatment(py::handle session, py::handle invoice_id) {
    py::object stmt = st.select.call(st.InvoiceItem.attr("treatment_plan_item_id"), st.InvoiceItem.attr("voided_at"));
    stmt = sup::where(stmt, {sup::sql_eq(st.InvoiceItem.attr("invoice_id"), invoice_id)});
    money::exam_fee::SourceLines lines;
    for (PyObject *row : sup::rows::tuples(sup::exec_all(session, stmt), 2))
        lines.add(money::exam_fee::links_treatment(sup::ll_or_zero(sup::rows::cell(row, 0))), !money::counts_in_figures(sup::rows::cell(row, 1)));
    return lines.bill_no_treatment();
}

}  // namespace

bool notes_are_exam_fee(py::handle notes) { return sup::startswith(sup::str_or_empty(notes), n_exam_notes.get()); }

bool invoice_is_exam_fee(py::handle invoice) {
    if (invoice.is_none()) return false;
    return notes_are_exam_fee(sup::getattr_or_none(invoice, "notes"));
}

py::list active_reassigned_exam_fee_payments(py::handle session, py::handle invoice) {
    py::list out;
    if (!invoice_is_exam_fee(invoice)) return out;
    if (text_is(sup::getattr_or_none(invoice, "status"), kCancelled)) return out;
    if (sup::truthy(sup::getattr_or_none(invoice, "voided_at"))) return out;
    long long patient = sup::ll_or_zero(sup::getattr_or_none(invoice, "patient_id"));
    if (patient <= 0) return out;
    long long invoice_id = sup::ll_or_zero(sup::getattr_or_none(invoice, "id"));

    py::object id_col = st.Invoice.attr("id"), notes_col = st.Invoice.attr("notes");
    py::object status_col = st.Invoice.attr("status"), patient_col = st.Invoice.attr("patient_id");
    py::object like = notes_col.attr("like")(n_exam_like.get());
    py::object not_voided = st.Invoice.attr("voided_at").attr("is_")(py::none());

    // Receiving invoice: the newest live one. LIKE may ignore letter case on
    // some databases, so the prefix is checked again here.
    py::object stmt = st.select.call(id_col, notes_col);
    stmt = sup::where(stmt, {sup::sql_eq(patient_col, py::int_(patient)), like, sup::sql_ne(status_col, py::str(kCancelled)),
                             not_voided});
    // newest by the one rule: creation time, then global uid (shared/money/examfee.hpp)
    stmt = stmt.attr("order_by")(st.Invoice.attr("created_at").attr("desc")(),
                                 st.Invoice.attr("global_uid").attr("desc")(), id_col.attr("desc")());
    long long receiving = 0;
    for (PyObject *row : sup::rows::tuples(sup::exec_all(session, stmt), 2)) {
        if (!notes_are_exam_fee(sup::rows::cell(row, 1))) continue;
        receiving = sup::ll_or_zero(sup::rows::cell(row, 0));
        break;
    }
    if (receiving != invoice_id) return out;

    stmt = st.select.call(id_col, notes_col);
    stmt = sup::where(stmt, {sup::sql_eq(patient_col, py::int_(patient)), sup::sql_ne(id_col, py::int_(invoice_id)), like,
                             sup::sql_eq(status_col, py::str(kCancelled)), not_voided});
    py::list sources;
    for (PyObject *row : sup::rows::tuples(sup::exec_all(session, stmt), 2)) {
        if (!notes_are_exam_fee(sup::rows::cell(row, 1))) continue;
        long long source = sup::ll_or_zero(sup::rows::cell(row, 0));
        if (source > 0 && standalone_without_treatment(session, sup::rows::cell(row, 0))) sources.append(py::int_(source));
    }
    if (sources.empty()) return out;

    stmt = sup::where(st.select.call(st.Payment.get()), {st.Payment.attr("invoice_id").attr("in_")(sources)});
    for (py::handle pay : sup::exec_all(session, stmt)) {
        if (!payment_counts(pay) || !money::counts_in_figures(sup::getattr_or_none(pay, "voided_at"))) continue;
        if (!money::is_kept_collection(money::Amount(sup::getattr_or_none(pay, "amount")),
                                       money::IsReversal(sup::getattr_or_none(pay, "is_reversal")),
                                       money::IsReversed(sup::getattr_or_none(pay, "is_reversed"))))
            continue;
        out.append(pay);
    }
    return out;
}

// ---- the batch form --------------------------------------------------------------

std::unordered_map<long long, double> carried_in_batch(py::handle session, const sup::rows::Sql &sql,
                                                       const std::vector<LiveExamFee> &live) {
    std::unordered_map<long long, double> received;
    std::vector<long long> patients;
    for (const LiveExamFee &l : live)
        if (l.patient > 0) patients.push_back(l.patient);
    sort_unique(patients);
    if (patients.empty()) return received;

    // The patients' cancelled exam-fee invoices.
    std::string text = sql.select_in(st.Invoice.get(), {"id", "patient_id", "notes"}, "patient_id", patients);
    text += " AND " + sql.column(st.Invoice.get(), "notes") + " LIKE :pattern AND " + sql.column(st.Invoice.get(), "status") +
            " = :cancelled AND " + sql.column(st.Invoice.get(), "voided_at") + " IS NULL";
    sup::rows::Rows cancelled = sup::rows::fetch(session, text, 3, py::dict("pattern"_a = n_exam_like.get(), "cancelled"_a = kCancelled));
    std::vector<long long> cancelled_ids;
    std::unordered_map<long long, long long> patient_of;
    for (PyObject *row : cancelled) {
        if (!notes_are_exam_fee(sup::rows::cell(row, 2))) continue;
        long long id = sup::ll_or_zero(sup::rows::cell(row, 0));
        if (id <= 0) continue;
        cancelled_ids.push_back(id);
        patient_of.emplace(id, sup::ll_or_zero(sup::rows::cell(row, 1)));
    }
    if (cancelled_ids.empty()) return received;

    // Those with items, none linked to a treatment-plan item.
    std::vector<long long> ids = cancelled_ids;
    sort_unique(ids);
    std::unordered_map<long long, money::exam_fee::SourceLines> lines_of;
    for (PyObject *row : sup::rows::fetch(
             session, sql.select_in(st.InvoiceItem.get(), {"invoice_id", "treatment_plan_item_id", "voided_at"}, "invoice_id", ids),
             3))
        lines_of[sup::ll_or_zero(sup::rows::cell(row, 0))].add(money::exam_fee::links_treatment(sup::ll_or_zero(sup::rows::cell(row, 1))),
                                                               !money::counts_in_figures(sup::rows::cell(row, 2)));
    std::vector<long long> standalone;
    for (long long id : cancelled_ids) {
        auto it = lines_of.find(id);
        if (it != lines_of.end() && it->second.bill_no_treatment()) standalone.push_back(id);
    }
    if (standalone.empty()) return received;
    sort_unique(standalone);

    // Their carried payments, summed per patient.
    std::unordered_map<long long, sup::ExactSum> carried_of;
    for (PyObject *row : sup::rows::fetch(session,
                                          sql.select_in(st.Payment.get(), {"invoice_id", "amount", "is_reversal", "is_reversed", "voided_at", "id"},
                                                        "invoice_id", standalone),
                                          6)) {
        if (!money::counts_in_figures(sup::rows::cell(row, 4))) continue;
        if (!money::is_kept_collection(money::Amount(sup::rows::cell(row, 1)), money::IsReversal(sup::rows::cell(row, 2)),
                                       money::IsReversed(sup::rows::cell(row, 3))))
            continue;
        auto p = patient_of.find(sup::ll_or_zero(sup::rows::cell(row, 0)));
        long long patient = p == patient_of.end() ? 0 : p->second;
        if (patient <= 0) continue;
        carried_of[patient].add(money::stored::figure(sup::rows::cell(row, 1), "payment", sup::rows::cell(row, 5), "amount"));
    }

    // Each patient's receiving invoice: the newest live one of the batch.
    std::unordered_map<long long, const LiveExamFee *> receiving;
    using money::exam_fee::CreatedAt, money::exam_fee::GlobalUid;
    for (const LiveExamFee &l : live) {
        if (l.patient <= 0) continue;
        auto r = receiving.find(l.patient);
        if (r == receiving.end())
            receiving.emplace(l.patient, &l);
        else if (money::exam_fee::newer_receiver(CreatedAt(l.created_at), GlobalUid(l.global_uid),
                                                 CreatedAt(r->second->created_at), GlobalUid(r->second->global_uid)))
            r->second = &l;
    }
    for (auto &[patient, invoice] : receiving) {
        auto c = carried_of.find(patient);
        if (c != carried_of.end()) received[invoice->id] += c->second.value();
    }
    return received;
}

namespace {

py::object invoice_is_exam_fee_fn(py::handle inv) { return py::bool_(invoice_is_exam_fee(inv)); }

py::object standalone_fn(py::handle session, py::handle invoice_id) {
    return py::bool_(standalone_without_treatment(session, invoice_id));
}

py::object active_reassigned_fn(py::handle session, py::handle inv) {
    return active_reassigned_exam_fee_payments(session, inv);
}

}  // namespace

void register_exam_fee(py::module_ &m) {
    sup::def(m, "_invoice_is_exam_fee(inv)", &invoice_is_exam_fee_fn);
    sup::def(m, "_invoice_is_standalone_without_treatment(session, invoice_id)", &standalone_fn);
    sup::def(m, "_active_reassigned_exam_fee_payments(session, inv)", &active_reassigned_fn);
}

}  // namespace tillcore
