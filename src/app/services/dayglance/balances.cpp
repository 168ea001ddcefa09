// Every patient's balance in one statement (debtors, creditors and the
// balances shown beside the recent patients), and the treatment follow-ups.
// The payment rules are the money engine's (settled reversals, collections,
// the exam-fee carry on the debtor side).
// A dismissal stored under a patient id hides the row while its signature is
// unchanged.
#include "internal.hpp"

#include <shared/money/storedbound.hpp>

#include <shared/dashboard/followups.hpp>
#include <shared/money/collected.hpp>
#include <shared/money/examfee.hpp>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

namespace dayglance {

namespace {

// A payment counts on the debtor side when its invoice is not cancelled and
// it is no settled reversal, or when it is carried to the patient's live
// exam fee (money::exam_fee::carried_sql, the rule of the invoice totals).
std::string balances_sql() {
    using money::exam_fee::carried_sql;
    using money::exam_fee::receiver_sql;
    using money::exam_fee::source_sql;
    // Both fragments take an empty alias because they are used in sided and payment_totals, where
    // the payment columns stand without a table prefix. The two sides of a payment differ: the
    // debtor side takes a carried payment even if it is a settled reversal, while the creditor
    // side refuses settled reversals outright but accepts a plain payment on a cancelled exam-fee
    // invoice when the patient has a live exam.
    const std::string settled = money::settled_reversal_sql(""), collection = money::collection_sql("");
    // Standalone totals skip invoices with a line linked to a treatment, because treatment_totals
    // already counts that work and adding both would charge it twice. Example: plan 500, of which
    // 300 is done, no standalone invoice, 200 paid on both sides: remaining is 300, debt 100,
    // credit 0. With 350 paid, remaining is 150, debt 0 and credit 50. GREATEST keeps these
    // figures from going below zero. The five recent patients are returned even with a zero
    // balance, so a caller must still test debt and credit itself.
    return
    "WITH recent_patient_ids AS (SELECT id FROM patient WHERE is_archived = FALSE ORDER BY updated_at DESC, id DESC LIMIT 5),"
    " treatment_totals AS (SELECT patient_id,"
    " SUM(GREATEST(CASE WHEN status = 'Done' AND executed_final_price IS NOT NULL THEN executed_final_price"
    " ELSE COALESCE(suggested_price, 0) - COALESCE(discount, 0) END, 0)) AS plan_total,"
    " COALESCE(SUM(GREATEST(CASE WHEN executed_final_price IS NOT NULL THEN executed_final_price"
    " ELSE COALESCE(suggested_price, 0) - COALESCE(discount, 0) END, 0)) FILTER (WHERE status = 'Done'), 0) AS done_total"
    " FROM treatmentplanitem GROUP BY patient_id),"
    " invoice_item_totals AS (SELECT invoice_id, COUNT(*) AS item_count,"
    " SUM(COALESCE(unit_price, 0) * COALESCE(NULLIF(qty, 0), 1)) AS subtotal,"
    " BOOL_OR(treatment_plan_item_id IS NOT NULL) AS has_linked_treatment FROM invoiceitem"
    " WHERE voided_at IS NULL GROUP BY invoice_id),"
    " standalone_totals AS (SELECT i.patient_id,"
    " SUM(GREATEST(it.subtotal - COALESCE(" + money::stored::bounded_sql("i.discount") + ", 0), 0)) AS debtor_standalone_total,"
    " SUM(ROUND(GREATEST(ROUND(it.subtotal::numeric, 2) - COALESCE(" + money::stored::bounded_sql("i.discount") + ", 0)::numeric, 0), 2)) AS summary_standalone_total"
    " FROM invoice i JOIN invoice_item_totals it ON it.invoice_id = i.id"
    " WHERE i.status <> 'Cancelled' AND i.voided_at IS NULL AND COALESCE(i.notes, '') <> :patient_credit_notes AND it.item_count > 0"
    " AND NOT it.has_linked_treatment GROUP BY i.patient_id),"
    " latest_active_exam AS (SELECT r.patient_id, MAX(r.id) AS invoice_id FROM invoice r WHERE " + receiver_sql("r") +
    " GROUP BY r.patient_id),"
    " exam_sources AS (SELECT s.id FROM invoice s WHERE " + source_sql("s", "invoiceitem") + "),"
    " payment_rows AS (SELECT i.patient_id, " + money::stored::bounded_sql("pay.amount") + " AS amount, COALESCE(pay.is_reversal, FALSE) AS is_reversal,"
    " COALESCE(pay.is_reversed, FALSE) AS is_reversed,"
    " COALESCE(NULLIF(pay.payment_date::text, ''), TO_CHAR((pay.created_at AT TIME ZONE 'UTC') AT TIME ZONE :timezone,"
    " 'YYYY-MM-DD')) AS pay_day, (i.status <> 'Cancelled') AS active_invoice,"
    " (i.status = 'Cancelled' AND COALESCE(i.notes, '') LIKE 'Auto exam fee:%' AND lae.patient_id IS NOT NULL) AS cancelled_exam,"
    " (lae.patient_id IS NOT NULL AND es.id IS NOT NULL AND " + carried_sql("pay") + ") AS carried"
    " FROM payment pay JOIN invoice i ON i.id = pay.invoice_id LEFT JOIN latest_active_exam lae ON lae.patient_id = i.patient_id"
    " LEFT JOIN exam_sources es ON es.id = i.id"
    " WHERE pay.voided_at IS NULL AND i.voided_at IS NULL),"
    " sided AS (SELECT *, ((active_invoice AND NOT " + settled + ") OR carried) AS debtor_side,"
    " (NOT " + settled + " AND (active_invoice OR (cancelled_exam AND NOT is_reversal AND NOT is_reversed)))"
    " AS creditor_side FROM payment_rows),"
    " payment_totals AS (SELECT patient_id, SUM(amount) FILTER (WHERE debtor_side) AS debtor_paid,"
    " SUM(amount) FILTER (WHERE creditor_side) AS creditor_paid,"
    " MAX(pay_day) FILTER (WHERE debtor_side AND " + collection + ") AS debtor_last_payment,"
    " MAX(pay_day) FILTER (WHERE creditor_side AND " + collection + ") AS summary_last_payment"
    " FROM sided GROUP BY patient_id),"
    " patient_balances AS (SELECT p.id AS patient_id, p.full_name AS patient_name, p.global_file_no AS patient_file_no,"
    " p.phone AS patient_phone, p.is_archived,"
    " COALESCE(tt.plan_total, 0) + COALESCE(st.debtor_standalone_total, 0) AS plan_total,"
    " COALESCE(tt.done_total, 0) + COALESCE(st.debtor_standalone_total, 0) AS done_total,"
    " COALESCE(tt.plan_total, 0) + COALESCE(st.summary_standalone_total, 0) AS summary_plan_total,"
    " COALESCE(tt.done_total, 0) + COALESCE(st.summary_standalone_total, 0) AS summary_done_total,"
    " COALESCE(pt.debtor_paid, 0) AS debtor_paid, COALESCE(pt.creditor_paid, 0) AS creditor_paid,"
    " GREATEST(COALESCE(tt.plan_total, 0) + COALESCE(st.debtor_standalone_total, 0) - COALESCE(pt.debtor_paid, 0), 0) AS remaining,"
    " GREATEST(COALESCE(tt.done_total, 0) + COALESCE(st.debtor_standalone_total, 0) - COALESCE(pt.debtor_paid, 0), 0) AS debt,"
    " GREATEST(COALESCE(pt.creditor_paid, 0) - COALESCE(tt.done_total, 0) - COALESCE(st.summary_standalone_total, 0), 0) AS credit,"
    " GREATEST(COALESCE(tt.done_total, 0) + COALESCE(st.summary_standalone_total, 0) - COALESCE(pt.creditor_paid, 0), 0) AS summary_debt,"
    " pt.debtor_last_payment, pt.summary_last_payment"
    " FROM patient p LEFT JOIN treatment_totals tt ON tt.patient_id = p.id"
    " LEFT JOIN standalone_totals st ON st.patient_id = p.id LEFT JOIN payment_totals pt ON pt.patient_id = p.id)"
    " SELECT * FROM patient_balances WHERE debt > 0.0001 OR (is_archived = FALSE AND credit > 0.004)"
    " OR patient_id IN (SELECT id FROM recent_patient_ids) ORDER BY GREATEST(debt, credit) DESC, patient_id ASC";
}

// Dismissal signatures are compared as text, so this format has to stay the same or stored
// dismissals stop matching. For example 120.456 gives 120.46 and 80 gives 80.00. snprintf bounds
// the write to the buffer.
std::string fixed2(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// None and an empty name both give the dash, so the lists have something to show for a patient
// without a name.
py::object name_or_dash(py::handle v) { return sup::truthy(v) ? py::object(sup::to_str(v)) : py::object(py::str("—")); }

}  // namespace

// The credit-notes text keeps invoices carrying exactly that note out of the standalone totals.
// The timezone turns a payment's creation time into a local day when its payment date is null or
// blank.
py::list balance_rows(py::handle session) {
    py::dict params("patient_credit_notes"_a = G("_constants").attr("PATIENT_CREDIT_NOTES"),
                    "timezone"_a = G("settings").attr("APP_TIMEZONE"));
    // Built on the first call and kept for the life of the process. That works because the text
    // holds no per-request value; those go in through params.
    static const std::string sql = balances_sql();
    return rows(session, sql, params);
}

// One pass over the balance rows fills three results: the debtors not dismissed, the creditors,
// and a lookup of balances by patient id. A patient may land in several of them.
py::dict balances_summary(py::handle session) {
    // Used below through get() with text keys, as JSON object keys are strings.
    py::object dismissed = read_json_setting(session, G("_DEBTORS_DISMISS_KEY"));
    struct Ranked {
        double amount;
        py::dict doc;
    };
    // The amount is kept beside the dict so that sorting and summing work on plain doubles instead
    // of reading Python values back.
    std::vector<Ranked> debtors, creditors;
    py::dict lookup;
    for (py::handle r : balance_rows(session)) {
        long long pid = sup::ll_or_zero(cell(r, "patient_id"));
        double debt = sup::float_or(cell(r, "debt"), 0.0), credit = sup::float_or(cell(r, "credit"), 0.0);
        double remaining = sup::float_or(cell(r, "remaining"), 0.0);
        py::str last = sup::str_or_empty(cell(r, "debtor_last_payment"));
        // The lookup takes summary_debt, not debt. It is computed from creditor-side payments and
        // standalone totals rounded to the cent per invoice, so it can differ from the debt in the
        // debtor list for the same patient.
        py::dict balance("debt"_a = sup::float_or(cell(r, "summary_debt"), 0.0), "credit"_a = credit,
                         "last_payment"_a = sup::str_or_empty(cell(r, "summary_last_payment")));
        // Stored before the dismissal test, so hiding a debtor does not remove the balance from
        // all_balances.
        lookup[py::int_(pid)] = balance;
        py::object name = name_or_dash(cell(r, "patient_name"));
        py::object phone = sup::str_or_empty(cell(r, "patient_phone"));
        // Needed although the statement has the same limit: rows also come back for credit or for
        // being a recent patient, and those may owe nothing.
        if (debt > 0.0001) {
            // A debt of 150 with 400 remaining and no payment yet gives "150.00:400.00:". A change
            // of at least a cent in either amount, or a later last payment day, gives another
            // text, and the dismissed row appears again.
            std::string signature = fixed2(debt) + ":" + fixed2(remaining) + ":" + sup::utf8(last);
            // A patient who was never dismissed yields None, which becomes an empty string. That
            // cannot equal a signature, since a signature always contains two colons.
            py::object stored = dismissed.attr("get")(py::str(std::to_string(pid)));
            if (!sup::str_eq(sup::str_or_empty(stored), signature.c_str())) {
                py::dict d("patient_id"_a = pid, "patient_name"_a = name,
                           "patient_file_no"_a = cell(r, "patient_file_no"), "patient_phone"_a = phone,
                           "plan_total"_a = sup::float_or(cell(r, "plan_total"), 0.0),
                           "paid"_a = sup::float_or(cell(r, "debtor_paid"), 0.0), "remaining"_a = remaining,
                           "debt"_a = debt, "last_payment"_a = last, "signature"_a = sup::text(signature));
                debtors.push_back({debt, d});
            }
        }
        // Tested apart from the debt rather than as its alternative, because the two figures rest
        // on different payment sums. Archived patients can be listed as debtors but not as
        // creditors. The lower limit of 0.004 leaves out credits that would show as 0.00.
        if (!sup::truthy(cell(r, "is_archived")) && credit > 0.004) {
            // Creditor rows carry no signature, and the stored dismissals are not consulted for
            // them.
            py::dict c("patient_id"_a = pid, "patient_name"_a = name, "patient_file_no"_a = cell(r, "patient_file_no"),
                       "patient_phone"_a = phone, "credit"_a = credit);
            creditors.push_back({credit, c});
        }
    }
    // sorted rows and their plain sum (the integer 0 for no rows)
    auto listed = [](std::vector<Ranked> &v, py::object &total) {
        // The statement ranks by the larger of debt and credit, so a row with debt 10 and credit
        // 90 comes before one with debt 50; each list therefore needs its own sort. Being stable,
        // the sort leaves rows of equal amount in the statement's order.
        std::stable_sort(v.begin(), v.end(), [](const Ranked &a, const Ranked &b) { return a.amount > b.amount; });
        py::list out;
        double sum = 0.0;
        for (Ranked &r : v) {
            out.append(r.doc);
            sum += r.amount;
        }
        total = v.empty() ? py::object(py::int_(0)) : py::object(py::float_(sum));
        return out;
    };
    py::object debt_total, credit_total;
    // The lambda writes each total through its reference argument, so both calls have to run
    // before the dict below reads debt_total and credit_total.
    py::list debtor_rows = listed(debtors, debt_total), creditor_rows = listed(creditors, credit_total);
    return py::dict("debtors"_a = debtor_rows, "debt_total"_a = debt_total, "creditors"_a = creditor_rows,
                    "credit_total"_a = credit_total, "all_balances"_a = lookup);
}

namespace {

// Lists a patient who has at least one done item and at least one still pending. A null or blank
// status counts as Planned, hence pending: items Done, blank and Cancelled give counts 1, 1, 1 and
// a row, while two Done items give no row. HAVING repeats the count expressions because PostgreSQL
// does not accept output names there.
const char *FOLLOWUPS_SQL =
    "SELECT p.id AS patient_id, p.full_name AS patient_name, p.global_file_no AS patient_file_no, p.phone AS patient_phone,"
    " COUNT(*) FILTER (WHERE t.status = 'Done') AS done_count,"
    " COUNT(*) FILTER (WHERE t.status = 'Cancelled') AS cancelled_count,"
    " COUNT(*) FILTER (WHERE COALESCE(NULLIF(btrim(t.status), ''), 'Planned') NOT IN ('Done', 'Cancelled')) AS pending_count,"
    " MAX(t.updated_at) AS latest_updated_at, MAX(t.date) FILTER (WHERE COALESCE(t.date, '') <> '') AS last_item_date"
    " FROM treatmentplanitem t JOIN patient p ON p.id = t.patient_id WHERE p.is_archived = FALSE"
    " GROUP BY p.id, p.full_name, p.global_file_no, p.phone"
    " HAVING COUNT(*) FILTER (WHERE t.status = 'Done') > 0"
    " AND COUNT(*) FILTER (WHERE COALESCE(NULLIF(btrim(t.status), ''), 'Planned') NOT IN ('Done', 'Cancelled')) > 0";

}  // namespace

// Reads one row per patient, drops the dismissed ones, and leaves the final shape of the block to
// dashboard::followup_block.
py::dict followups_summary(py::handle session) {
    py::object dismissed = read_json_setting(session, G("_TREATMENT_FOLLOWUPS_DISMISS_KEY"));
    std::vector<dashboard::FollowupRow> kept;
    for (py::handle r : rows(session, FOLLOWUPS_SQL)) {
        py::object updated = cell(r, "latest_updated_at");
        // A group without an update time gives an empty text, which then goes into both the
        // signature and the row.
        std::string latest = updated.is_none() ? std::string() : sup::utf8(sup::iso_datetime(updated));
        long long done = sup::ll_or_zero(cell(r, "done_count")), pending = sup::ll_or_zero(cell(r, "pending_count"));
        long long pid = sup::ll_or_zero(cell(r, "patient_id"));
        std::string signature = dashboard::followup_signature(done, pending, latest);
        // Skipping here, before the dict is built, keeps a dismissed patient out of everything
        // followup_block receives.
        if (dashboard::followup_dismissed(dismissed, pid, signature)) continue;
        // The statement fetches counts and no titles, so pending_titles is an empty list that
        // keeps the key present.
        py::dict d("patient_id"_a = pid, "patient_name"_a = name_or_dash(cell(r, "patient_name")),
                   "patient_file_no"_a = cell(r, "patient_file_no"),
                   "patient_phone"_a = sup::str_or_empty(cell(r, "patient_phone")), "done_count"_a = done,
                   "pending_count"_a = pending, "cancelled_count"_a = sup::ll_or_zero(cell(r, "cancelled_count")),
                   "pending_titles"_a = py::list(), "latest_updated_at"_a = sup::text(latest),
                   "last_item_date"_a = sup::str_or_empty(cell(r, "last_item_date")),
                   "signature"_a = sup::text(signature));
        // The order is pending, then done. Both are integers, so swapping them would compile and
        // quietly exchange the counts.
        kept.push_back({pending, done, latest, d});
    }
    return dashboard::followup_block(std::move(kept));
}

namespace {

// These wrappers turn the list and dict results into the general py::object type for registration,
// and leave the typed functions to C++ callers.
py::object balance_rows_fn(py::handle s) { return balance_rows(s); }
py::object balances_fn(py::handle s) { return balances_summary(s); }
py::object followups_fn(py::handle s) { return followups_summary(s); }

}  // namespace

// _balance_rows gives Python the raw statement rows, before dismissals, sorting and the per-list
// limits that _balances_summary applies.
void register_balances(py::module_ &m) {
    sup::def(m, "_balance_rows(session)", &balance_rows_fn);
    sup::def(m, "_balances_summary(session)", &balances_fn);
    sup::def(m, "_followups_summary(session)", &followups_fn);
}

}  // namespace dayglance
