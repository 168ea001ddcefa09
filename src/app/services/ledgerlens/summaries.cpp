// Per-patient money pictures: treatment summaries, the debtors report and
// the creditors report. Each values standalone invoices by its own rule; the
// summaries and the creditors reassign exam-fee payments by the status of the
// patient's live exam fee, the debtors report counts the payments the invoice
// totals carry to it (money::exam_fee::carries).
#include "internal.hpp"
#include <sup/idsequence.hpp>
#include <shared/money/collected.hpp>
#include <shared/money/examfee.hpp>
#include <shared/money/storedbound.hpp>

#include <algorithm>

namespace ledgerlens {

namespace {

using sup::rows::cell;

// Running sums of one patient for the summaries and the debtors report. plan takes all treatment
// items and done the finished ones; a standalone invoice goes into both. items is counted by the
// summaries alone, and last_date is filled by the debtors report alone.
struct PatientSums {
    double plan = 0.0, done = 0.0, paid = 0.0;
    long long items = 0;
    py::object last;  // day text, unset when none
    // the latest of the days given as dates (kept apart: compared without a text each)
    py::object last_date;
    // A date replaces last_date when its key is greater than this one, so the start at 0 relies on
    // date_key giving keys above 0.
    int last_date_key = 0;
};

// What the reports read of an invoice row; no texts are kept per invoice.
struct InvoiceInfo {
    // An id of 0 or less means no patient: no record of sums exists under such an id, so the
    // invoice and its payments reach nobody.
    long long patient = 0;
    double discount = 0.0;
    bool cancelled = false;      // str(status or "") == "Cancelled"
    bool not_counted = false;    // its payments do not count (the status, trimmed, is "Cancelled")
    bool exam_prefix = false;    // str(notes or "").startswith(the exam-fee prefix)
};

// Line sums of one invoice. linked is set once any line points to a treatment plan item; such an
// invoice is not valued on its own, because its treatment is already summed from the plan items
// and would count twice.
struct ItemSums {
    long long count = 0;
    double subtotal = 0.0;
    bool linked = false;
};

// The order of each key list fixes the numbers given to cell(row, n), and its length is the width
// passed to the fetch. Adding or moving a key means changing both wherever the list is read.
constexpr sup::rows::Keys kPlanKeys = {"patient_id", "status", "suggested_price", "discount", "executed_final_price"};
constexpr sup::rows::Keys kInvoiceKeys = {"id", "patient_id", "discount", "status", "notes", "voided_at"};
constexpr sup::rows::Keys kItemKeys = {"invoice_id", "treatment_plan_item_id", "unit_price", "qty"};
// The id comes last and feeds no sum: it goes to money::stored::figure together with the amount it
// belongs to.
constexpr sup::rows::Keys kPaymentKeys = {"invoice_id", "amount", "created_at", "payment_date", "is_reversal", "is_reversed", "id"};
// voided_at is a column here because voided lines are read as well; this statement does not go
// through counted().
constexpr sup::rows::Keys kSourceLineKeys = {"invoice_id", "treatment_plan_item_id", "voided_at"};

// A voided item or payment counts in no sum (money::counts_in_figures): its
// statement reads only rows whose voided_at IS NULL. A voided invoice counts
// nowhere either, its lines and payments with it (voided_invoice): as the
// balances and the dashboards' SQL forms read it.
std::string counted(const sup::rows::Sql &sql, py::handle model, std::string statement) {
    // The condition is appended at the very end, so the statement passed in may not close with
    // ORDER BY or LIMIT. A plain select gets WHERE; one from select_in, which already filters by
    // ids, gets AND.
    bool filtered = statement.find(" WHERE ") != std::string::npos;
    return statement + (filtered ? " AND " : " WHERE ") + sql.column(model, "voided_at") + " IS NULL";
}

// The status is trimmed first, so " Done " is done as well; a missing status becomes an empty text
// and is not.
bool is_done(py::handle status) { return sup::str_eq(sup::stripped_str_or_empty(status), "Done"); }

// The payments' statement columns, typed where the driver gives dates as text.
py::object payment_types(py::handle session) {
    // The empty object is the same null handle the other fetches pass when they have no column
    // types to give.
    if (sup::is_postgresql(session)) return py::object();
    return sup::rows::typed_columns(st.Payment.get(), kPaymentKeys);
}

// The kPaymentKeys of every payment, created_at read only where it gives the
// day (payment_date IS NULL: a stored date is read as one, or not at all).
// Reading the times of the dated rows is most of the cost of this statement.
// Where the database keeps any text in a time column (SQLite), every time is
// read, so an unreadable one is refused wherever it lies, as the payments'
// other reads refuse it.
std::string payments_with_undated_times(py::handle session, const sup::rows::Sql &sql) {
    // The dialect's name decides, so any database other than PostgreSQL gets the plain select with
    // every created_at.
    if (!sup::str_eq(session.attr("get_bind")().attr("dialect").attr("name"), "postgresql"))
        return sql.select(st.Payment.get(), kPaymentKeys);
    py::handle P = st.Payment.get();
    std::string created = sql.column(P, "created_at"), day = sql.column(P, "payment_date");
    // The CASE has no ELSE, so a dated payment's created_at arrives as None. Columns keep the
    // order of kPaymentKeys, with the CASE in the third place, so the same cell numbers serve both
    // statements.
    return "SELECT " + sql.columns(P, {"invoice_id", "amount"}) + ", CASE WHEN " + day + " IS NULL THEN " + created +
           " END AS " + created + ", " + sql.columns(P, {"payment_date", "is_reversal", "is_reversed", "id"}) + " FROM " +
           sql.table(P);
}

// An invoice row of kInvoiceKeys; `notes` is str(notes or "").
InvoiceInfo invoice_info(PyObject *row, const py::str &notes) {
    InvoiceInfo info;
    info.patient = sup::ll_or_zero(cell(row, 1));
    // The row's id goes along with the discount so that the stored value can be tied to its
    // invoice.
    info.discount = money::stored::figure(cell(row, 2), "invoice", cell(row, 0), "discount");
    py::str status = sup::str_or_empty(cell(row, 3));
    // The exact text is compared here and the trimmed one in not_counted. With " Cancelled"
    // cancelled stays false, so the invoice can still be valued as a charge, while its payments do
    // not count.
    info.cancelled = sup::str_eq(status, "Cancelled");
    // Both reversal flags are passed as false so that the answer depends on the status alone; each
    // payment's own flags are tested later, when its row is read.
    info.not_counted = !counts_in_balance(status, false, false);
    info.exam_prefix = sup::startswith(notes, st.exam_fee_notes.get());
    return info;
}

// An invoice row of kInvoiceKeys whose voided_at is set: left out on reading.
bool voided_invoice(PyObject *row) { return !money::counts_in_figures(cell(row, 5)); }

// The whole notes text must match, not a prefix. Such an invoice holds a patient's credit, so it
// is kept out of the charges while its payments still count as paid.
bool is_credit_holder(const py::str &notes) { return sup::equals(notes, st.credit_notes.get()); }

// float(qty or 1.0)
double qty_or_one(py::handle v) { return sup::float_or(v, 1.0); }

// The items of the candidate invoices: count, sum of price times quantity, link.
void add_item(ItemSums &s, PyObject *row) {
    s.count += 1;
    // A missing price adds nothing, but a missing or zero quantity counts as one: price 50 with
    // quantity 3 adds 150, and price 50 with quantity 0 adds 50.
    s.subtotal += sup::float_or_zero(cell(row, 2)) * qty_or_one(cell(row, 3));
    // One linked line marks the whole invoice, and no later line clears the mark.
    if (sup::truthy(cell(row, 1))) s.linked = true;
}

// The first line of an invoice creates its zeroed record, so an invoice without counted lines has
// no entry, and callers must treat a failed lookup as no lines.
void add_item(std::unordered_map<long long, ItemSums> &items, PyObject *row) {
    add_item(items[sup::ll_or_zero(cell(row, 0))], row);
}

// An exact integer id as `column IN (ids)` compares it: no text or
// fraction equals an integer literal.
bool exact_id(PyObject *v, long long &id) {
    // The exact check also turns away bool, which is a subclass of int in Python, so True does not
    // match invoice 1.
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    // An integer beyond 64 bits sets overflow and returns -1 without raising. Since -1 is also a
    // valid value, the error state is checked before the result is trusted as a number.
    id = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
    // An id too large for long long is reported as no match instead of being cut to a wrong one.
    return !overflow;
}

// Day texts in year-month-day form sort as the days do, so "2024-03-05" replaces "2023-12-31". An
// empty day is passed over and leaves last unset if nothing came before.
void keep_latest(py::object &last, const py::str &day) {
    if (PyUnicode_GET_LENGTH(day.ptr()) == 0) return;
    if (!last || sup::greater(day, last)) last = day;
}

// keep_latest of the payment's day (date_from_values); a date is compared by
// its key, and its text made once, for the latest.
void keep_latest(PatientSums &p, py::handle payment_date, py::handle created_at) {
    int key;
    // key holds no value when date_key returns false, so it may be read in the other branch alone.
    // Texts, datetimes and missing dates go by their day text into last.
    if (!date_key(payment_date, key)) {
        keep_latest(p.last, date_from_values(payment_date, created_at));
    } else if (key > p.last_date_key) {
        p.last_date_key = key;
        // The date object itself is kept, with a reference of its own because the row it came from
        // is released after its batch. An equal day keeps the object already held.
        p.last_date = py::reinterpret_borrow<py::object>(payment_date);
    }
}

// An unset py::object is a null pointer, not Python's None, and may not be put into a dict as it
// is.
py::object last_or_none(const py::object &last) { return last ? last : py::none(); }

py::object last_or_none(const PatientSums &p) {
    // Works on a copy, so the record stays unchanged. The two candidates are joined here: last
    // "2024-02-10" and a last_date of 1 March 2024 give "2024-03-01".
    py::object last = p.last;
    if (p.last_date) keep_latest(last, date_from_values(p.last_date, py::none()));
    return last_or_none(last);
}

// A payment of a cancelled exam-fee invoice counts by the status of the
// patient's newest live exam-fee invoice (when there is one).
const InvoiceInfo &effective_invoice(const InvoiceInfo &inv, bool rev, bool revd,
                                     const std::unordered_map<long long, long long> &latest_exam,
                                     const std::unordered_map<long long, InvoiceInfo> &invoices, const InvoiceInfo &absent) {
    // A reversal row or a reversed payment stays with its own invoice, as does a payment of an
    // invoice that is live or has no exam-fee prefix.
    if (!inv.cancelled || rev || revd || !inv.exam_prefix) return inv;
    auto l = latest_exam.find(inv.patient);
    // Without a live exam fee the payment falls back to its cancelled invoice, whose status then
    // leaves it out.
    if (l == latest_exam.end() || l->second <= 0) return inv;
    auto latest = invoices.find(l->second);
    // Only the status rule is borrowed; callers still credit the patient of the payment's own
    // invoice. If invoice 40 is a cancelled exam fee and 52 the same patient's live one, a payment
    // of 100 on 40 counts as 52's would. The result refers into the map or to absent, so both must
    // outlive its use.
    return latest != invoices.end() ? latest->second : absent;
}

// ---- treatment summaries ------------------------------------------------------

py::dict summary_doc(double plan, double done, double paid, long long items, py::object last) {
    // With plan 500, done 300 and paid 350 this gives remaining 150, debt 0 and credit 50. Debt
    // and credit come from the same difference with opposite signs, so at most one of them is
    // above zero.
    double remaining = plan - paid, debt = done - paid, credit = paid - done;
    if (remaining < 0.0) remaining = 0.0;
    if (debt < 0.0) debt = 0.0;
    if (credit < 0.0) credit = 0.0;
    // paid and remaining appear under two keys each, and both keys of a pair must keep the same
    // value.
    return py::dict("plan_total"_a = plan, "done_total"_a = done, "paid"_a = paid, "paid_total"_a = paid,
                    "remaining"_a = remaining, "remaining_total"_a = remaining, "debt"_a = debt, "credit"_a = credit,
                    "items"_a = items, "last_payment_date"_a = last);
}

py::object empty_summary_fn() { return summary_doc(0.0, 0.0, 0.0, 0, py::none()); }

// int(x) of an accepted patient id; false when it cannot be had.
bool accept_id(py::handle v, long long &out) {
    // out is written on success alone, so a caller must test the result before reading it.
    try {
        out = sup::to_ll(v);
        return true;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        // These three errors mean that the value is no usable id. Anything else, such as an
        // interrupt, goes on to the caller.
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError)) return false;
        throw;
    }
}

py::dict summaries(py::handle session, py::handle patient_ids) {
    // A text can be iterated too: "12" would otherwise be walked as the ids 1 and 2.
    sup::refuse_text_ids(patient_ids, "patient_ids");
    std::vector<long long> ids;
    std::unordered_set<long long> seen_ids;
    py::dict out;
    if (sup::truthy(patient_ids)) {
        for (py::handle v : patient_ids) {
            long long id;
            // The order of the tests matters, as id has no value until accept_id returns true. The
            // ids [3, 3, 0, 5] leave 3 and 5, in the order given.
            if (!accept_id(v, id) || id <= 0 || seen_ids.count(id)) continue;
            seen_ids.insert(id);
            ids.push_back(id);
        }
    }
    // Stops before any statement is built, since an IN list needs at least one id.
    if (ids.empty()) return out;
    sup::rows::Sql sql(session);

    std::unordered_map<long long, PatientSums> by_patient;
    // Each requested id gets its record before anything is read. A patient without rows thus comes
    // out with zeros, and a lookup that fails means the patient was not asked for.
    for (long long id : ids) by_patient[id];

    sup::rows::fetch_batches(
        session, sql.select_in(st.TreatmentPlanItem.get(), kPlanKeys, "patient_id", ids), 5, py::handle(), [&](PyObject *row) {
            long long pid = sup::ll_or_zero(cell(row, 0));
            if (pid <= 0) return;
            auto p = by_patient.find(pid);
            if (p == by_patient.end()) return;
            double amount = final_amount(cell(row, 1), cell(row, 2), cell(row, 3), cell(row, 4));
            p->second.plan += amount;
            p->second.items += 1;
            // Finished items are in plan as well, so plan less done is the work still to do.
            if (is_done(cell(row, 1))) p->second.done += amount;
        });

    std::unordered_map<long long, InvoiceInfo> invoices;
    std::unordered_map<long long, long long> latest_exam;
    std::vector<long long> candidates;
    sup::rows::fetch_batches(
        session, sql.select_in(st.Invoice.get(), kInvoiceKeys, "patient_id", ids), 6, py::handle(), [&](PyObject *row) {
            long long inv = sup::ll_or_zero(cell(row, 0));
            if (inv <= 0 || voided_invoice(row)) return;
            py::str notes = sup::str_or_empty(cell(row, 4));
            // Cancelled invoices are stored too: their payments must be found below, and
            // effective_invoice may move them to the live exam fee.
            InvoiceInfo &info = invoices[inv] = invoice_info(row, notes);
            if (info.cancelled) return;
            if (is_exam_fee_notes(notes)) {
                long long &l = latest_exam[info.patient];
                // The highest id stands for the newest invoice, so the order in which rows arrive
                // does not matter: 52 and then 40 still leaves 52.
                l = std::max(l, inv);
            }
            if (!is_credit_holder(notes)) candidates.push_back(inv);
        });

    std::unordered_map<long long, ItemSums> items;
    if (!candidates.empty())
        sup::rows::fetch_batches(session, counted(sql, st.InvoiceItem.get(), sql.select_in(st.InvoiceItem.get(), kItemKeys, "invoice_id", candidates)), 4,
                                 py::handle(), [&](PyObject *row) { add_item(items, row); });
    for (long long inv : candidates) {
        auto it = items.find(inv);
        // An invoice with no counted lines has nothing to value, and a linked one is already
        // covered by its treatment items.
        if (it == items.end() || it->second.count == 0 || it->second.linked) continue;
        const InvoiceInfo &info = invoices[inv];
        // Rounded before and after the discount: lines of 120.004 become 120.00, and a discount of
        // 20 leaves 100.00. A discount of 150 would leave 0, not a negative charge. creditors_fn
        // values its invoices by the same steps.
        double total = sup::round2(it->second.subtotal) - info.discount;
        if (total < 0.0) total = 0.0;
        total = sup::round2(total);
        auto p = by_patient.find(info.patient);
        if (p == by_patient.end()) continue;
        // A standalone invoice has no treatment left to finish, so it is planned and done at once
        // and raises remaining and debt alike.
        p->second.plan += total;
        p->second.done += total;
    }

    if (!invoices.empty()) {
        std::vector<long long> invoice_ids;
        for (auto &kv : invoices) invoice_ids.push_back(kv.first);
        // The map gives its keys in no fixed order; sorting makes the statement the same for the
        // same set of invoices.
        std::sort(invoice_ids.begin(), invoice_ids.end());
        // A default InvoiceInfo has not_counted false, so a payment judged by it counts unless it
        // is a settled reversal.
        const InvoiceInfo absent;
        sup::rows::fetch_batches(
            session, counted(sql, st.Payment.get(), sql.select_in(st.Payment.get(), kPaymentKeys, "invoice_id", invoice_ids)), 7, payment_types(session),
            [&](PyObject *row) {
                auto inv = invoices.find(sup::ll_or_zero(cell(row, 0)));
                if (inv == invoices.end()) return;
                auto p = by_patient.find(inv->second.patient);
                if (p == by_patient.end()) return;
                bool rev = sup::truthy(cell(row, 4)), revd = sup::truthy(cell(row, 5));
                const InvoiceInfo &effective = effective_invoice(inv->second, rev, revd, latest_exam, invoices, absent);
                // The status comes from the effective invoice but the reversal flags from the
                // payment itself; either one can leave the row out.
                if (effective.not_counted || money::is_settled_reversal(money::IsReversal(rev), money::IsReversed(revd))) return;
                double amount = money::stored::figure(cell(row, 1), "payment", cell(row, 6), "amount");
                // The amount is added with its sign, so a negative one lowers paid. The last
                // payment day moves just for rows that take money in, so a refund changes the sum
                // and not the day.
                p->second.paid += amount;
                if (money::is_collection(money::Amount(amount), money::IsReversal(rev)))
                    keep_latest(p->second.last, date_from_values(cell(row, 3), cell(row, 2)));
            });
    }

    // Walks ids and not the map, so the result follows the order of the request.
    for (long long id : ids) {
        const PatientSums &s = by_patient[id];
        out[py::int_(id)] = summary_doc(s.plan, s.done, s.paid, s.items, last_or_none(s.last));
    }
    return out;
}

py::object summaries_fn(py::handle patient_ids, py::handle session) { return summaries(session, patient_ids); }

py::object summary_fn(py::handle patient_id, py::handle session) {
    long long id = 0;
    // An unreadable id is treated like 0 and gives the empty summary, not an error.
    if (!accept_id(patient_id, id)) id = 0;
    if (id <= 0) return empty_summary_fn();
    py::list one;
    one.append(py::int_(id));
    // Goes through the same function as the list route, so one patient's figures cannot differ
    // between the two.
    py::dict all = summaries(session, one);
    py::object key = py::int_(id);
    if (all.contains(key)) return all[key];
    return empty_summary_fn();
}

// ---- debtors ---------------------------------------------------------------------

// Positions of records by their positive id: a table while the ids stay within
// a few times the count of records (serial ids), a map for the others.
class IdSlots {
public:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    size_t find(long long id) const {
        // Table entries hold slot + 1, so 0 can mean empty. An empty entry is no final answer: an
        // id put in the map while the table was short may later lie within the grown table, so the
        // search goes on to rest_.
        if (id > 0 && static_cast<unsigned long long>(id) < table_.size() && table_[static_cast<size_t>(id)])
            return table_[static_cast<size_t>(id)] - 1;
        if (rest_.empty()) return kNone;
        auto it = rest_.find(id);
        return it == rest_.end() ? kNone : it->second;
    }

    // The slot of `id`; a new id takes slot `next` (fresh is then true).
    size_t add(long long id, size_t next, bool &fresh) {
        size_t at = find(id);
        // The caller must append a record exactly when fresh is true and pass its record count as
        // next; otherwise slots and records drift apart.
        fresh = at == kNone;
        if (!fresh) return at;
        // The bound grows with the records: with none yet, ids up to 65536 go to the table, and
        // with 10000 records ids up to 105536. One stray large id therefore lands in the map and
        // does not stretch the table to its size.
        if (id > 0 && static_cast<unsigned long long>(id) <= 4 * static_cast<unsigned long long>(next) + 65536) {
            // New entries are filled with 0, which reads as no slot.
            if (static_cast<size_t>(id) >= table_.size()) table_.resize(static_cast<size_t>(id) + 1, 0);
            table_[static_cast<size_t>(id)] = static_cast<uint32_t>(next + 1);
        } else {
            rest_.emplace(id, next);
        }
        return next;
    }

private:
    std::vector<uint32_t> table_;  // slot + 1; 0 for none
    // Holds the ids beyond the bound at the time they were added, and any that are not positive.
    std::unordered_map<long long, size_t> rest_;
};

// Sums treatment, standalone invoices and payments per patient over all dates, then lists those
// whose done exceeds their paid. The dates choose which patients are listed and do not limit what
// is summed, so a debt is the patient's whole debt.
py::object debtors_fn(py::handle session, py::handle from_date, py::handle to_date, py::handle include_all_dates) {
    sup::rows::Sql sql(session);
    sup::rows::Rows patients = sup::rows::fetch(session, sql.select(st.Patient.get(), {"id", "full_name"}), 2);
    py::list out;
    if (patients.empty()) return out;

    // Only the listed patients' sums are ever read: one record each, made
    // before any is summed (their addresses stay put).
    IdSlots patient_slots;
    std::vector<PatientSums> sums;
    // The patient count is an upper limit, since rows with a repeated or unusable id add no
    // record. Invoices keep pointers into this vector, so nothing may be added once they are read.
    sums.reserve(static_cast<size_t>(patients.size()));
    for (PyObject *row : patients) {
        bool fresh;
        long long pid = sup::ll_or_zero(cell(row, 0));
        if (pid <= 0) continue;
        patient_slots.add(pid, sums.size(), fresh);
        if (fresh) sums.emplace_back();
    }
    // Returns null for a patient who is not listed; each use has to check for it.
    auto sums_of = [&](long long pid) -> PatientSums * {
        size_t at = patient_slots.find(pid);
        return at == IdSlots::kNone ? nullptr : &sums[at];
    };

    sup::rows::fetch_batches(session, sql.select(st.TreatmentPlanItem.get(), kPlanKeys), 5, py::handle(), [&](PyObject *row) {
        long long pid = sup::ll_or_zero(cell(row, 0));
        if (pid <= 0) return;
        double amount = final_amount(cell(row, 1), cell(row, 2), cell(row, 3), cell(row, 4));
        bool done = is_done(cell(row, 1));
        if (PatientSums *p = sums_of(pid)) {
            p->plan += amount;
            if (done) p->done += amount;
        }
    });

    // An invoice with its items' sums and its patient's sums (none for a
    // patient not listed).
    struct Debited {
        InvoiceInfo info;
        ItemSums items;
        // Points into sums above and owns nothing.
        PatientSums *sums = nullptr;
        bool carries = false;  // a source whose payments the patient's live exam fee receives
    };
    IdSlots invoice_slots;
    std::vector<Debited> invoices;
    std::vector<long long> candidates, sources;
    std::unordered_set<long long> receiving;  // patients with a live exam-fee invoice
    // While the module's exam-fee test is the object bound at load, the prefix already found by
    // invoice_info answers for it. Once it is replaced, notes go through is_exam_fee_notes
    // instead.
    bool default_exam_test = G("_finance_invoice_is_exam_fee").ptr() == st.exam_fee_test.ptr();
    sup::rows::fetch_batches(session, sql.select(st.Invoice.get(), kInvoiceKeys), 6, py::handle(), [&](PyObject *row) {
        long long inv = sup::ll_or_zero(cell(row, 0));
        if (inv <= 0 || voided_invoice(row)) return;
        py::str notes = sup::str_or_empty(cell(row, 4));
        InvoiceInfo info = invoice_info(row, notes);
        bool fresh;
        size_t at = invoice_slots.add(inv, invoices.size(), fresh);
        if (fresh) invoices.emplace_back();
        invoices[at].info = info;
        // Left null for an unlisted patient. The invoice keeps its slot even so, which lets its
        // payments be recognised and dropped.
        invoices[at].sums = info.patient > 0 ? sums_of(info.patient) : nullptr;
        if (info.patient > 0 && !info.cancelled && !is_credit_holder(notes)) candidates.push_back(inv);
        if (info.patient <= 0) return;
        // An exam-fee invoice is either a source, when cancelled, or makes its patient a receiver,
        // when live. Whether a source's payments move is settled after all invoices are read, as
        // the live one may come later.
        if (info.cancelled && info.exam_prefix)
            sources.push_back(inv);
        else if (!info.cancelled && (default_exam_test ? info.exam_prefix : is_exam_fee_notes(notes)))
            receiving.insert(info.patient);
    });

    // The exam-fee sources of patients with a receiving invoice, by their
    // lines (a voided one included: money::exam_fee::SourceLines).
    std::vector<long long> carrying;
    // Each id in sources was given a slot when it was read, so this lookup cannot fail.
    for (long long inv : sources)
        if (receiving.count(invoices[invoice_slots.find(inv)].info.patient)) carrying.push_back(inv);
    if (!carrying.empty()) {
        std::unordered_map<long long, money::exam_fee::SourceLines> lines_of;
        sup::rows::fetch_batches(session, sql.select_in(st.InvoiceItem.get(), kSourceLineKeys, "invoice_id", carrying), 3,
                                 py::handle(), [&](PyObject *row) {
                                     // The plan item id tells whether the line bills a treatment,
                                     // and the last cell whether it is voided; bill_no_treatment
                                     // judges the lines together once all are added.
                                     lines_of[sup::ll_or_zero(cell(row, 0))].add(
                                         money::exam_fee::links_treatment(sup::ll_or_zero(cell(row, 1))),
                                         !money::counts_in_figures(cell(row, 2)));
                                 });
        for (long long inv : carrying) {
            auto l = lines_of.find(inv);
            // A source without any line has no entry and carries nothing.
            if (l != lines_of.end() && l->second.bill_no_treatment()) invoices[invoice_slots.find(inv)].carries = true;
        }
    }

    if (!candidates.empty()) {
        // Nearly every invoice is a candidate: one pass over the items costs
        // less than an IN list of the candidates; only the candidates' sums
        // are read, and an id matches as it would in that list (an integer).
        sup::rows::fetch_batches(session, counted(sql, st.InvoiceItem.get(), sql.select(st.InvoiceItem.get(), kItemKeys)), 4,
                                 py::handle(), [&](PyObject *row) {
                                     long long id;
                                     if (!exact_id(cell(row, 0), id)) return;
                                     size_t at = invoice_slots.find(id);
                                     if (at != IdSlots::kNone) add_item(invoices[at].items, row);
                                 });
        for (long long inv : candidates) {
            const Debited &d = invoices[invoice_slots.find(inv)];
            if (d.items.count == 0 || d.items.linked) continue;
            const InvoiceInfo &info = d.info;
            if (info.patient <= 0) continue;
            // Not rounded, unlike in the summaries and the creditors: lines of 100.004 without a
            // discount stay 100.004 here.
            double total = d.items.subtotal - info.discount;
            if (total < 0.0) total = 0.0;
            if (total > 0.0 && d.sums) {
                d.sums->plan += total;
                d.sums->done += total;
            }
        }
    }

    sup::rows::fetch_batches(session, counted(sql, st.Payment.get(), payments_with_undated_times(session, sql)), 7, payment_types(session), [&](PyObject *row) {
        size_t at = invoice_slots.find(sup::ll_or_zero(cell(row, 0)));
        if (at == IdSlots::kNone) return;
        const Debited &d = invoices[at];
        if (d.info.patient <= 0) return;
        bool rev = sup::truthy(cell(row, 4)), revd = sup::truthy(cell(row, 5));
        // Read before the tests below because carries needs the amount for its answer.
        double amount = money::stored::figure(cell(row, 1), "payment", cell(row, 6), "amount");
        // Tested before the status: a source is cancelled, so the other branch would leave out the
        // very payments that the live exam fee receives.
        if (d.carries) {
            // the statement reads no voided payment
            if (!money::exam_fee::carries(money::Amount(amount), money::IsReversal(rev), money::IsReversed(revd),
                                          money::IsVoided(false)))
                return;
        } else if (d.info.not_counted || money::is_settled_reversal(money::IsReversal(rev), money::IsReversed(revd))) {
            return;
        }
        if (!d.sums) return;
        d.sums->paid += amount;
        // This is the overload on PatientSums, which compares dates by key. For a dated row on
        // PostgreSQL the created_at cell is None and is not needed.
        if (money::is_collection(money::Amount(amount), money::IsReversal(rev))) keep_latest(*d.sums, cell(row, 3), cell(row, 2));
    });

    // The filter needs both dates; with just one given, the report lists every debtor.
    bool filtered = !sup::truthy(include_all_dates) && sup::truthy(from_date) && sup::truthy(to_date);
    std::unordered_set<long long> active;
    if (filtered) {
        py::object pair = G("_date_range_start_end_utc")(from_date, to_date);
        py::object start = pair[py::int_(0)], end = pair[py::int_(1)];
        auto mark = [&](const sup::Keep &model, const sup::Name &when) {
            py::object c = model.attr(when);
            // The start belongs to the window and the end does not, so a moment on the border of
            // two ranges falls into one of them.
            py::object stmt = sup::where(st.select.call(model.attr("patient_id")), {sup::sql_ge(c, start), sup::sql_lt(c, end)});
            for (py::handle row : sup::exec_all(session, stmt)) {
                py::handle v = row;
                // A row may come as a tuple around the id or as the bare id; both are accepted.
                if (PyTuple_Check(row.ptr()) && PyTuple_GET_SIZE(row.ptr()) > 0) v = PyTuple_GET_ITEM(row.ptr(), 0);
                long long pid = sup::ll_or_zero(v);
                if (pid > 0) active.insert(pid);
            }
        };
        mark(st.TreatmentPlanItem, n_created_at);
        mark(st.TreatmentPlanItem, n_updated_at);
        mark(st.Invoice, n_created_at);
        // Payments count as activity by their accounting day, and their patient is found through
        // the invoice. A payment whose invoice was left out above, such as a voided one, makes
        // nobody active.
        for (py::handle pay : payments_in_date_range(session, from_date, to_date)) {
            size_t at = invoice_slots.find(sup::ll_or_zero(sup::getattr_or(pay, n_invoice_id, py::int_(0))));
            if (at != IdSlots::kNone && invoices[at].info.patient > 0) active.insert(invoices[at].info.patient);
        }
    }

    struct Row {
        // The debt is kept beside the finished dict so that sorting compares plain numbers.
        double debt;
        py::dict doc;
    };
    std::vector<Row> rows;
    for (PyObject *row : patients) {
        long long pid = sup::ll_or_zero(cell(row, 0));
        if (filtered && !active.count(pid)) continue;
        const PatientSums *p = pid > 0 ? sums_of(pid) : nullptr;
        double plan = 0.0, done = 0.0, paid = 0.0;
        py::object last;
        if (p) {
            plan = p->plan;
            done = p->done;
            paid = p->paid;
            last = last_or_none(*p);
        }
        double debt = done - paid;
        if (debt < 0.0) debt = 0.0;
        // Drops what float sums leave behind: done 100 and paid 99.99995 differ by 0.00005 and are
        // no debt. Written as a negated test, it drops a NaN as well.
        if (!(debt > 0.0001)) continue;
        double remaining = plan - paid;
        if (remaining < 0.0) remaining = 0.0;
        rows.push_back({debt, py::dict("patient_id"_a = pid, "patient_name"_a = py::handle(cell(row, 1)), "plan_total"_a = plan,
                                       "paid"_a = paid, "remaining"_a = remaining, "debt"_a = debt,
                                       "last_payment"_a = last ? last : py::none())});
    }
    // Patients with equal debts keep the order in which their rows were read.
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.debt > b.debt; });
    for (auto &r : rows) out.append(r.doc);
    return out;
}

// ---- creditors ---------------------------------------------------------------------

py::object creditors_fn(py::handle session) {
    sup::rows::Sql sql(session);
    // A NULL in is_archived does not equal false in SQL, so such a patient is left out as well.
    sup::rows::Rows patients = sup::rows::fetch(
        session,
        sql.select(st.Patient.get(), {"id", "global_file_no", "full_name", "phone"}) + " WHERE " +
            sql.column(st.Patient.get(), "is_archived") + " = false ORDER BY " + sql.column(st.Patient.get(), "id"),
        4);
    py::list out;
    if (patients.empty()) return out;
    struct Meta {
        py::object file_no, name, phone;
        double done = 0.0, paid = 0.0;
    };
    std::unordered_map<long long, Meta> active;
    // The map has no order of its own; this list keeps the ids as the statement sorted them.
    std::vector<long long> order;
    for (PyObject *row : patients) {
        long long pid = sup::ll_or_zero(cell(row, 0));
        if (pid <= 0) continue;
        if (!active.count(pid)) order.push_back(pid);
        // A patient gets an entry here or not at all, so the lookups below also shut out the rows
        // of archived patients.
        Meta &m = active[pid];
        m.file_no = py::reinterpret_borrow<py::object>(cell(row, 1));
        m.name = py::reinterpret_borrow<py::object>(cell(row, 2));
        m.phone = py::reinterpret_borrow<py::object>(cell(row, 3));
    }
    if (active.empty()) return out;

    sup::rows::fetch_batches(session, sql.select(st.TreatmentPlanItem.get(), kPlanKeys), 5, py::handle(), [&](PyObject *row) {
        auto p = active.find(sup::ll_or_zero(cell(row, 0)));
        // Credit is paid less done, so unfinished items are passed over and no plan total is kept.
        if (p == active.end() || !is_done(cell(row, 1))) return;
        p->second.done += final_amount(cell(row, 1), cell(row, 2), cell(row, 3), cell(row, 4));
    });

    std::unordered_map<long long, InvoiceInfo> invoices;
    std::unordered_map<long long, long long> latest_exam;
    std::vector<long long> candidates;
    std::unordered_set<long long> candidate_set;
    sup::rows::fetch_batches(session, sql.select(st.Invoice.get(), kInvoiceKeys), 6, py::handle(), [&](PyObject *row) {
        long long inv = sup::ll_or_zero(cell(row, 0));
        if (inv <= 0 || voided_invoice(row)) return;
        long long pid = sup::ll_or_zero(cell(row, 1));
        // An invoice of a patient not in active is not stored, so its payments find no invoice
        // later and drop out too.
        if (!active.count(pid)) return;
        py::str notes = sup::str_or_empty(cell(row, 4));
        InvoiceInfo &info = invoices[inv] = invoice_info(row, notes);
        // Stored but not valued, as in the summaries: its payments may still count by the
        // patient's live exam fee.
        if (info.cancelled) return;
        if (is_exam_fee_notes(notes)) {
            long long &l = latest_exam[pid];
            l = std::max(l, inv);
        }
        // The set keeps a repeated invoice from being charged twice and serves below to pick the
        // lines to sum.
        if (!is_credit_holder(notes) && candidate_set.insert(inv).second) candidates.push_back(inv);
    });

    if (!candidates.empty()) {
        std::unordered_map<long long, ItemSums> items;
        sup::rows::fetch_batches(session, counted(sql, st.InvoiceItem.get(), sql.select(st.InvoiceItem.get(), kItemKeys)), 4, py::handle(), [&](PyObject *row) {
            // All counted lines are read and those of other invoices dropped here, so the
            // statement needs no long IN list.
            if (candidate_set.count(sup::ll_or_zero(cell(row, 0)))) add_item(items, row);
        });
        for (long long inv : candidates) {
            auto it = items.find(inv);
            if (it == items.end() || it->second.count <= 0 || it->second.linked) continue;
            const InvoiceInfo &info = invoices[inv];
            if (info.patient <= 0) continue;
            double total = sup::round2(it->second.subtotal) - info.discount;
            if (total < 0.0) total = 0.0;
            total = sup::round2(total);
            auto p = active.find(info.patient);
            // There is no plan sum in this report, so the charge goes into done alone.
            if (p != active.end()) p->second.done += total;
        }
    }

    const InvoiceInfo open;  // an "Open" invoice: its payments count
    // The columns differ from kPaymentKeys: the flags are cells 2 and 3 and the id is cell 4. No
    // day is read, so no column types are passed.
    sup::rows::fetch_batches(
        session, counted(sql, st.Payment.get(), sql.select(st.Payment.get(), {"invoice_id", "amount", "is_reversal", "is_reversed", "id"})), 5, py::handle(),
        [&](PyObject *row) {
            auto inv = invoices.find(sup::ll_or_zero(cell(row, 0)));
            if (inv == invoices.end() || inv->second.patient <= 0) return;
            bool rev = sup::truthy(cell(row, 2)), revd = sup::truthy(cell(row, 3));
            const InvoiceInfo &effective = effective_invoice(inv->second, rev, revd, latest_exam, invoices, open);
            if (effective.not_counted || money::is_settled_reversal(money::IsReversal(rev), money::IsReversed(revd))) return;
            auto p = active.find(inv->second.patient);
            // The payment goes to the patient of its own invoice, whichever invoice decided that
            // it counts; a negative amount lowers the credit.
            if (p != active.end()) p->second.paid += money::stored::figure(cell(row, 1), "payment", cell(row, 4), "amount");
        });

    struct Row {
        double credit;
        py::dict doc;
    };
    std::vector<Row> rows;
    for (long long pid : order) {
        const Meta &m = active[pid];
        // Paid 350 against done 300 gives a credit of 50; a patient who owes comes out below zero
        // and is set to 0, which the next test drops.
        double credit = m.paid - m.done;
        if (credit < 0.0) credit = 0.0;
        // A remainder of 0.003 from float sums is ignored, while a credit of 0.01 is listed.
        if (!(credit > 0.004)) continue;
        // An empty name becomes a dash and an empty phone an empty text, but the file number is
        // passed on as stored and may be None.
        rows.push_back({credit, py::dict("patient_id"_a = pid,
                                         "patient_name"_a = sup::truthy(m.name) ? m.name : py::object(py::str("\u2014")),
                                         "patient_file_no"_a = m.file_no,
                                         "patient_phone"_a = sup::truthy(m.phone) ? m.phone : py::object(py::str("")),
                                         "credit"_a = credit)});
    }
    // Equal credits stay in ascending order of patient id, as order holds them.
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.credit > b.credit; });
    for (auto &r : rows) out.append(r.doc);
    return out;
}

}  // namespace

void register_summaries(py::module_ &m) {
    sup::def(m, "_empty_treatment_summary()", &empty_summary_fn);
    // As a route, `?patient_ids=1&patient_ids=2` gives the list [1, 2].
    sup::def(m, "treatment_summaries(patient_ids: List[int] = Query(...), session: Session = Depends(get_session))",
             &summaries_fn,
             "Route handler: the money picture of several patients (`?patient_ids=1&patient_ids=2`).\n"
             "The host receives {patient id: {'plan_total', 'done_total', 'paid' and 'paid_total',\n"
             "'remaining' and 'remaining_total', 'debt', 'credit', 'items', 'last_payment_date'}} for\n"
             "the patients found (ids not above zero, repeated or unreadable skipped). Raises TypeError\n"
             "when `patient_ids` is a text, not a sequence of ids, and the database's errors.");
    sup::def(m, "treatment_summary(patient_id: int, session: Session = Depends(get_session))", &summary_fn,
             "Route handler: one patient's money picture, as treatment_summaries gives it; all zeros\n"
             "for an unknown patient or an id not above zero. Raises the database's errors.");
    // The star makes both dates and the flag keyword-only. With include_all_dates true by default,
    // dates given alone do not filter; the caller must also pass false.
    sup::def(m,
             "report_debtors(session: Session = Depends(get_session), *, from_date: Optional[str] = None, "
             "to_date: Optional[str] = None, include_all_dates: bool = True)",
             &debtors_fn,
             "Route handler and report: the patients who owe money, largest debt first. The host\n"
             "receives a list of {'patient_id', 'patient_name', 'plan_total', 'paid', 'remaining',\n"
             "'debt', 'last_payment'}. Unless `include_all_dates`, with both dates given only the\n"
             "patients with treatment, invoice or payment activity in that range are listed. Raises\n"
             "the date parser's errors and the database's.");
    sup::def(m, "report_creditors(session: Session = Depends(get_session)) -> List[dict]", &creditors_fn,
             "Route handler and report: the unarchived patients holding credit, largest first. The\n"
             "host receives a list of {'patient_id', 'patient_name', 'patient_file_no',\n"
             "'patient_phone', 'credit'}. Raises the database's errors.");
}

}  // namespace ledgerlens
