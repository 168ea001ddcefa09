// Doctor income: the month rows (collected, billed, production and charged
// expenses per clinical doctor) and the day rows (today's money per doctor,
// split line by line, with the methods and the expenses of the paid
// treatments), each one statement; the actor decides which rows are seen.
//
// The month split groups an invoice's lines by doctor first (the line's own
// doctor, else its treatment item's) and shares each counted payment by the
// doctors' part of the line subtotal; money of invoices without a positive
// subtotal goes to doctor 0. The day split takes the treatment item's doctor
// first and rounds every line share to the cent on its own.
#include "internal.hpp"

#include <shared/money/storedbound.hpp>

#include <shared/money/collected.hpp>

#include <algorithm>
#include <map>
#include <vector>

namespace dayglance {

namespace {

// An executed price wins whenever it is not null, so a price of 0 stays 0 and does not fall back
// to the suggestion. Without one, suggested 200 less discount 250 gives 0, not -50.
const char *FINAL_AMOUNT =
    "GREATEST(CASE WHEN executed_final_price IS NOT NULL THEN executed_final_price"
    " ELSE COALESCE(suggested_price, 0) - COALESCE(discount, 0) END, 0)";

// Worked example: an invoice has lines of 60 for doctor 3 and 40 for doctor 5. A counted payment
// of 50 is collected as 30 and 20. With a discount of 10 the billed amounts are 90 * 0.6 = 54 and
// 90 * 0.4 = 36. The shares are not rounded here, so they add up to the payment apart from
// floating-point error.
std::string month_sql() {
    // The payment CTE opens the WITH list, which is why the text after it starts with a comma.
    // Collected money is chosen by the payment's effective date with both ends included; billed
    // money by the invoice's creation time, with end_utc excluded. The two can therefore cover
    // different invoices. The subtotal tests keep the divisions from meeting zero. Full outer
    // joins keep a doctor who appears in just one of the four sums, for example one with expenses
    // and no income.
    return payment_effective_cte() +
           ", item_distribution AS (SELECT ii.invoice_id,"
           " COALESCE(NULLIF(ii.doctor_user_id, 0), NULLIF(t.doctor_user_id, 0), 0) AS doctor_id,"
           " SUM(COALESCE(ii.unit_price, 0) * COALESCE(NULLIF(ii.qty, 0), 1)) AS doctor_subtotal"
           " FROM invoiceitem ii LEFT JOIN treatmentplanitem t ON t.id = ii.treatment_plan_item_id"
           " WHERE ii.voided_at IS NULL GROUP BY ii.invoice_id, COALESCE(NULLIF(ii.doctor_user_id, 0), NULLIF(t.doctor_user_id, 0), 0)),"
           " invoice_subtotals AS (SELECT invoice_id, SUM(doctor_subtotal) AS subtotal FROM item_distribution GROUP BY invoice_id),"
           // null reversal flags count as false, as in the other money statements
           " counted_payments AS (SELECT pe.invoice_id, pe.amount, COALESCE(s.subtotal, 0) AS subtotal"
           " FROM payment_effective pe JOIN invoice i ON i.id = pe.invoice_id"
           " LEFT JOIN invoice_subtotals s ON s.invoice_id = pe.invoice_id"
           " WHERE pe.effective_date >= :from_date AND pe.effective_date <= :to_date"
           " AND NOT " + money::settled_reversal_sql("pe") + " AND i.status <> 'Cancelled'),"
           " allocations AS (SELECT d.doctor_id, cp.amount * (d.doctor_subtotal / cp.subtotal) AS allocated"
           " FROM counted_payments cp JOIN item_distribution d ON d.invoice_id = cp.invoice_id WHERE cp.subtotal > 0"
           " UNION ALL SELECT 0 AS doctor_id, cp.amount AS allocated FROM counted_payments cp WHERE cp.subtotal <= 0),"
           " collected AS (SELECT doctor_id, SUM(allocated) AS collected_total FROM allocations GROUP BY doctor_id),"
           " billed AS (SELECT d.doctor_id, SUM(GREATEST(s.subtotal - COALESCE(" + money::stored::bounded_sql("i.discount") + ", 0), 0) *"
           " CASE WHEN s.subtotal > 0 THEN d.doctor_subtotal / s.subtotal ELSE 0 END) AS billed_total"
           " FROM invoice i JOIN item_distribution d ON d.invoice_id = i.id JOIN invoice_subtotals s ON s.invoice_id = i.id"
           " WHERE i.created_at >= :start_utc AND i.created_at < :end_utc AND i.status <> 'Cancelled' GROUP BY d.doctor_id),"
           " production AS (SELECT doctor_user_id AS doctor_id, COUNT(*) AS production_count, SUM(" +
           std::string(FINAL_AMOUNT) +
           ") AS production_total FROM treatmentplanitem"
           " WHERE status = 'Done' AND date >= :from_date AND date <= :to_date GROUP BY doctor_user_id),"
           " expenses AS (SELECT charged_to_doctor_id AS doctor_id, SUM(" + money::stored::bounded_sql("amount") + ") AS expenses_total FROM expense"
           " WHERE date >= :from_date AND date <= :to_date AND charged_to_doctor_id IS NOT NULL GROUP BY charged_to_doctor_id)"
           " SELECT COALESCE(c.doctor_id, b.doctor_id, pr.doctor_id, e.doctor_id, 0) AS doctor_id,"
           " COALESCE(c.collected_total, 0) AS collected_total, COALESCE(b.billed_total, 0) AS billed_total,"
           " COALESCE(pr.production_count, 0) AS production_count, COALESCE(pr.production_total, 0) AS production_total,"
           " COALESCE(e.expenses_total, 0) AS expenses_total"
           " FROM collected c FULL OUTER JOIN billed b ON b.doctor_id = c.doctor_id"
           " FULL OUTER JOIN production pr ON pr.doctor_id = COALESCE(c.doctor_id, b.doctor_id)"
           " FULL OUTER JOIN expenses e ON e.doctor_id = COALESCE(c.doctor_id, b.doctor_id, pr.doctor_id)";
}

// Worked example: a payment of 100 on three equal lines gives 33.33 per line, so the doctors'
// totals add up to 99.99. Negative quantities and prices are raised to 0 before the split, and a
// quantity of 0 or null counts as 1. Unlike the month split, a payment on an invoice without a
// positive subtotal is dropped here instead of going to doctor 0.
std::string day_sql() {
    // A treatment can be reached through several payments, so doctor and treatment are made
    // distinct before expenses are joined; otherwise one expense would be summed once per payment.
    // Expenses count when flagged for the clinic total, whatever their date, because the link is
    // the treatment paid today. A blank payment method becomes Other, and method totals of 0.004
    // or less are left out of the JSON list. The patient count is of distinct patients, so two
    // payments by one patient count once.
    return payment_effective_cte() +
           ", item_rows AS (SELECT ii.invoice_id,"
           " COALESCE(NULLIF(t.doctor_user_id, 0), NULLIF(ii.doctor_user_id, 0), 0) AS doctor_id, ii.treatment_plan_item_id,"
           " ROUND((GREATEST(COALESCE(NULLIF(ii.qty, 0), 1), 0) * GREATEST(COALESCE(ii.unit_price, 0), 0))::numeric, 2)"
           "::double precision AS item_total"
           " FROM invoiceitem ii LEFT JOIN treatmentplanitem t ON t.id = ii.treatment_plan_item_id"
           " WHERE ii.voided_at IS NULL),"
           " invoice_subtotals AS (SELECT invoice_id, SUM(item_total) AS subtotal FROM item_rows GROUP BY invoice_id),"
           " eligible_payments AS (SELECT pe.id AS payment_id, pe.invoice_id, pe.amount,"
           " COALESCE(NULLIF(btrim(pe.method), ''), 'Other') AS method, i.patient_id"
           " FROM payment_effective pe JOIN invoice i ON i.id = pe.invoice_id"
           " WHERE pe.effective_date = :today AND " + money::kept_collection_sql("pe") +
           " AND COALESCE(i.notes, '') <> :patient_credit_notes),"
           " allocated AS (SELECT ep.payment_id, ep.patient_id, ep.method, r.doctor_id, r.treatment_plan_item_id,"
           " ROUND((ep.amount * (r.item_total / s.subtotal))::numeric, 2)::double precision AS allocated"
           " FROM eligible_payments ep JOIN invoice_subtotals s ON s.invoice_id = ep.invoice_id AND s.subtotal > 0"
           " JOIN item_rows r ON r.invoice_id = ep.invoice_id AND r.item_total > 0),"
           " doctor_alloc AS (SELECT doctor_id, SUM(allocated) AS total, COUNT(DISTINCT patient_id) AS patient_count"
           " FROM allocated WHERE allocated > 0 GROUP BY doctor_id),"
           " method_alloc AS (SELECT doctor_id, method, SUM(allocated) AS total FROM allocated WHERE allocated > 0"
           " GROUP BY doctor_id, method),"
           " treatment_scope AS (SELECT DISTINCT doctor_id, patient_id, treatment_plan_item_id FROM allocated"
           " WHERE allocated > 0 AND treatment_plan_item_id IS NOT NULL),"
           " doctor_expenses AS (SELECT ts.doctor_id, SUM(" + money::stored::bounded_sql("e.amount") + ") AS expenses_total FROM expense e"
           " JOIN (SELECT DISTINCT doctor_id, treatment_plan_item_id FROM treatment_scope) ts"
           " ON ts.treatment_plan_item_id = e.related_treatment_plan_item_id"
           " WHERE e.include_in_clinic_total IS TRUE GROUP BY ts.doctor_id)"
           " SELECT da.doctor_id, CASE WHEN COALESCE(u.full_name, '') <> '' THEN u.full_name"
           " WHEN COALESCE(u.username, '') <> '' THEN u.username WHEN da.doctor_id = 0 THEN 'غير محدد' ELSE '—' END"
           " AS doctor_name, da.total, da.patient_count, COALESCE(de.expenses_total, 0) AS expenses_total,"
           " COALESCE((SELECT jsonb_agg(jsonb_build_object('method', ma.method, 'total', ma.total)"
           " ORDER BY ABS(ma.total) DESC, lower(ma.method)) FROM method_alloc ma"
           " WHERE ma.doctor_id = da.doctor_id AND ABS(ma.total) > 0.004), '[]'::jsonb) AS payment_method_totals"
           " FROM doctor_alloc da LEFT JOIN \"user\" u ON u.id = da.doctor_id"
           " LEFT JOIN doctor_expenses de ON de.doctor_id = da.doctor_id ORDER BY da.total DESC, da.doctor_id ASC";
}

// Tries full_name, then username, then falls back to a dash. A missing attribute is treated like
// an empty one. day_sql picks names in the same order.
py::object user_name(py::handle user) {
    for (const char *name : {"full_name", "username"}) {
        py::object v = sup::getattr_or(user, name, py::none());
        if (sup::truthy(v)) return sup::to_str(v);
    }
    return py::str("—");
}

}  // namespace

// The clinical users decide which rows exist and the statement only fills in their figures. A
// doctor without money in the range still gets a row of zeros, while amounts under an id that no
// listed user has, such as the unassigned doctor 0, do not appear.
py::list doctor_income_rows(py::handle session, py::handle actor, py::handle from_date, py::handle to_date) {
    // The UTC bounds serve the invoice creation times; payments, production and expenses are
    // compared with from_date and to_date directly.
    py::tuple bounds = G("_date_range_start_end_utc")(from_date, to_date);
    py::object start_utc = bounds[0], end_utc = bounds[1];
    // The payment CTE has parameters of its own, so they are merged with the four given here.
    py::dict params = with_payment_params(
        {{"from_date", from_date}, {"to_date", to_date}, {"start_utc", start_utc}, {"end_utc", end_utc}});
    py::dict by_doctor;
    // Keyed by integer id so that the loop over users can find its row directly. A null id is
    // stored under 0.
    for (py::handle r : rows(session, month_sql(), params)) by_doctor[py::int_(sup::ll_or_zero(cell(r, "doctor_id")))] = r;

    py::list users = G("_clinical_users")(session);
    // A None actor is treated as unlimited, like an admin, so a caller that wants the rows
    // restricted has to pass the actor.
    bool limited = !actor.is_none() && !sup::truthy(G("_is_admin")(actor, session));
    // The doctor test runs just for a limited actor, because && stops at the first false operand.
    bool doctor = limited && sup::truthy(G("_is_clinical_doctor")(actor, session));
    long long own = limited ? sup::ll_or_zero(sup::getattr_or(actor, "id", py::none())) : 0;

    struct Row {
        double collected;
        py::dict doc;
    };
    std::vector<Row> out;
    for (py::handle user : users) {
        py::object raw_id = sup::getattr_or(user, "id", py::none());
        if (raw_id.is_none()) continue;
        long long id = sup::ll_or_zero(raw_id);
        // A limited actor who is no clinical doctor gets an empty list; a limited doctor gets the
        // row with their own id.
        if (limited && (!doctor || id != own)) continue;
        // The empty dict stands in for a doctor the statement did not return: every cell is then
        // None and the conversions below turn it into 0.
        py::object r = by_doctor.attr("get")(py::int_(id), py::dict());
        double collected = sup::float_or(cell(r, "collected_total"), 0.0), spent = sup::float_or(cell(r, "expenses_total"), 0.0);
        // The net figure is collected money less expenses charged to the doctor, and it may be
        // negative: 100 collected and 130 spent give -30. Billed and production amounts do not
        // enter it. Amounts are passed on unrounded, unlike in the daily rows.
        py::dict d("doctor_id"_a = id, "doctor_name"_a = user_name(user),
                   "production_count"_a = sup::ll_or_zero(cell(r, "production_count")),
                   "production_total"_a = sup::float_or(cell(r, "production_total"), 0.0),
                   "billed_total"_a = sup::float_or(cell(r, "billed_total"), 0.0), "collected_total"_a = collected,
                   "expenses_total"_a = spent, "net_after_expenses"_a = collected - spent, "from"_a = from_date,
                   "to"_a = to_date);
        out.push_back({collected, d});
    }
    // Highest collected first. Doctors with equal amounts, often several at 0, keep the order
    // _clinical_users gave.
    std::stable_sort(out.begin(), out.end(), [](const Row &a, const Row &b) { return a.collected > b.collected; });
    py::list result;
    for (Row &r : out) result.append(r.doc);
    return result;
}

// Here the statement's rows decide who is listed, so a doctor without allocated money that day is
// absent, and doctor 0 can appear for an unlimited viewer. The order is the statement's, by total
// and then by id.
py::list daily_doctor_totals(py::handle session, py::handle actor, py::handle day_iso) {
    py::object credit_notes = G("_constants").attr("PATIENT_CREDIT_NOTES");
    py::dict params = with_payment_params({{"today", day_iso}, {"patient_credit_notes", credit_notes}});
    py::list found = rows(session, day_sql(), params);
    bool limited = !actor.is_none() && !sup::truthy(G("_is_admin")(actor, session));
    long long own = 0;
    if (limited) {
        // A limited actor who is no clinical doctor has no row to see. Returning here also means
        // own is set only for a doctor.
        if (!sup::truthy(G("_is_clinical_doctor")(actor, session))) return py::list();
        own = sup::ll_or_zero(sup::getattr_or(actor, "id", py::none()));
    }
    py::list out;
    for (py::handle r : found) {
        long long id = sup::ll_or_zero(cell(r, "doctor_id"));
        if (limited && id != own) continue;
        py::object methods = cell(r, "payment_method_totals");
        if (!sup::truthy(methods)) methods = py::list();
        // The JSON column may arrive already decoded or as text, depending on how the driver is
        // set up, so text is parsed here.
        if (PyUnicode_Check(methods.ptr())) {
            try {
                methods = sup::json_loads(methods);
            } catch (py::error_already_set &e) {
                // An ordinary parsing error costs this row its method list but keeps its totals.
                // An exception that is_ordinary does not accept is passed on to the caller.
                if (!sup::is_ordinary(e)) throw;
                methods = py::list();
            }
        }
        // Text can be valid JSON without being a list, for example {"a": 1}. Callers can rely on a
        // list in any case.
        if (!PyList_Check(methods.ptr())) methods = py::list();
        double total = sup::float_or(cell(r, "total"), 0.0), spent = sup::float_or(cell(r, "expenses_total"), 0.0);
        py::object name = sup::str_or_empty(cell(r, "doctor_name"));
        if (!sup::truthy(name)) name = py::str("غير محدد");
        // The net amount is rounded after the subtraction, from the unrounded figures, so rounding
        // is not applied twice. The same name goes under both doctor_name and label. The count is
        // the number of distinct patients who paid, not of payments.
        py::dict d("doctor_id"_a = id, "doctor_name"_a = name, "label"_a = name, "total"_a = sup::round2(total),
                   "expenses_total"_a = sup::round2(spent), "net_after_expenses"_a = sup::round2(total - spent),
                   "count"_a = sup::ll_or_zero(cell(r, "patient_count")), "payment_method_totals"_a = methods);
        out.append(d);
    }
    return out;
}

namespace {

// Wrappers that give the list results the general object type for registration.
py::object month_fn(py::handle s, py::handle a, py::handle f, py::handle t) { return doctor_income_rows(s, a, f, t); }
py::object day_fn(py::handle s, py::handle a, py::handle d) { return daily_doctor_totals(s, a, d); }

}  // namespace

// The actor is a required argument in both signatures, so a Python caller has to pass None on
// purpose to get unrestricted rows.
void register_doctors(py::module_ &m) {
    sup::def(m, "_doctor_income_rows(session, actor, from_date, to_date)", &month_fn);
    sup::def(m, "_daily_doctor_totals(session, actor, day_iso)", &day_fn);
}

}  // namespace dayglance
