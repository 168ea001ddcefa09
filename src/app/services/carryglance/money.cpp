// Money of the portable dashboard: the month's collections with their daily
// series and today's method totals, the split of collected payments among the
// doctors of their invoices, and today's doctor income.
//
// The doctor split: every active payment of the range is shared among the
// lines of its invoice in proportion to the lines' gross amounts (quantity
// times unit price, each at least 0); a line's doctor is its own, else that of
// its treatment plan item, else 0 (no doctor, never shown). Nothing is rounded
// until a doctor's row is built. A voided payment or line (voided_at set)
// counts nowhere (money::counts_in_figures), nor a payment of a voided
// invoice (money::counts_as_collected), as in the collections the finance
// reports hand over. Invoices, their items and the linked
// treatment items are read once each by id lists, so the number of queries
// does not grow with the number of payments.
#include "internal.hpp"

#include <shared/money/collected.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace carryglance {

namespace {

// Rows of {label_key: label, "total": round(total, 2)} for the groups whose
// absolute total exceeds 0.004, largest absolute total first, then by the
// case-folded label.
struct Group {
    // The spelling shown, taken from the first payment that opened the group.
    py::object label;
    // Used here only to order equal totals. Whether "Cash" and "cash" share a group is decided by
    // the caller: payment_method_rows merges them, doctor_allocations keeps them apart.
    py::str folded;
    double total = 0.0;
};

py::list method_rows(std::vector<Group> &groups, const char *label_key) {
    struct Kept {
        double rounded;
        std::string folded;
        py::object label;
    };
    std::vector<Kept> kept;
    for (Group &g : groups) {
        // Tested on the unrounded total, and written as a negation so that NaN is dropped too. A
        // total of 0.004 goes, while 0.0045 stays and is shown as 0.0.
        if (!(std::abs(g.total) > 0.004)) continue;
        kept.push_back({sup::round2(g.total), sup::utf8(g.folded), g.label});
    }
    // Sizes are compared after rounding, so 10.001 and 10.004 tie at 10.0 and the label decides,
    // matching what the reader sees. A total of -50 comes before one of 30.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept &a, const Kept &b) {
        double x = std::abs(a.rounded), y = std::abs(b.rounded);
        if (x != y) return x > y;
        return a.folded < b.folded;  // UTF-8 byte order is code-point order
    });
    py::list out;
    for (Kept &k : kept) out.append(py::dict(py::arg(label_key) = k.label, "total"_a = k.rounded));
    return out;
}

// str(method or "Other").strip() or "Other"
py::str method_label(py::handle pay) {
    // The fallback is applied twice: once for a missing or empty method, and again after
    // stripping, since a method of blanks only becomes empty there.
    py::object method = sup::getattr_or(pay, "method", py::str(""));
    py::str label = sup::strip(sup::truthy(method) ? sup::to_str(method) : py::str("Other"));
    return PyUnicode_GetLength(label.ptr()) ? label : py::str("Other");
}

// Groups by case-folded label: "Cash" 10 followed by "cash" 5 gives one row, "Cash" with 15.0.
py::object payment_method_rows(py::handle rows) {
    std::vector<Group> groups;
    std::map<std::string, size_t> index;
    for (py::handle pay : py::iter(rows)) {
        py::str label = method_label(pay);
        py::str folded = sup::casefold(label);
        auto [it, fresh] = index.emplace(sup::utf8(folded), groups.size());
        if (fresh) groups.push_back({label, folded, 0.0});
        groups[it->second].total += stored_amount(pay);
    }
    return method_rows(groups, "method");
}

}  // namespace

py::dict collection_projection(py::handle session, py::handle month_start, py::handle week_start, py::handle today,
                               py::handle excluded) {
    py::object month_date = date_of(month_start), week_date = date_of(week_start), today_date = date_of(today);
    // The days that exist as keys are fixed here, before any payment is read; the loop below only
    // adds to existing keys and never creates one.
    py::dict month_bucket = day_bucket(month_date, today_date, excluded, false);
    py::dict week_bucket = day_bucket(week_date, today_date, excluded, false);
    // The finance service's range and report filters run first, then collected_rows narrows the
    // result using the invoices. The remaining rows are the base for both series and for today's
    // methods.
    py::list rows = money::collected_rows(money::Session(session), money::Select(G("select")), money::InvoiceModel(G("Invoice")),
                                          G("_collection_report_payments")(G("_payments_in_date_range")(session, month_start, today)));
    // One dict handed to every accounting_date call of the loop, so whatever a call puts there is
    // available to the next.
    py::dict originals;
    py::list today_rows;
    py::object accounting_date = G("_payment_accounting_date");
    for (py::handle pay : rows) {
        // The day comes from the accounting-date function, not straight from a field of the
        // payment, and decides both the bucket and membership of today's rows.
        py::str day = day_of(accounting_date(session, pay, originals));
        double amount = stored_amount(pay);
        // A payment is tried against both series, so one from this week normally adds to each. A
        // day without a key is left out of that series, but the payment stays in month_rows.
        for (py::dict *bucket : {&month_bucket, &week_bucket}) {
            if (!bucket->contains(day)) continue;
            (*bucket)[day] = py::float_(sup::float_or((*bucket)[day], 0.0) + amount);
        }
        // A comparison of text, so today has to be the ten-character ISO day. It does not depend
        // on the buckets: today's payments are gathered even when today has no key.
        if (sup::compare_bool(day, today, Py_EQ)) today_rows.append(pay);
    }
    py::object month_daily = dashboard::rows_from_bucket(month_bucket, py::str("total"));
    py::object week_daily = dashboard::rows_from_bucket(week_bucket, py::str("total"));
    py::object today_methods = payment_method_rows(today_rows);
    return py::dict("month_rows"_a = rows, "today_rows"_a = today_rows, "month_daily"_a = month_daily,
                    "week_daily"_a = week_daily, "today_methods"_a = today_methods);
}

namespace {

// One invoice line reduced to what the split needs: the doctor credited and the gross weight,
// where 0 means the line takes no share.
struct Line {
    long long doctor;
    double amount;
};

struct Bucket {
    double total = 0.0;
    // A set, so a patient with several payments in the range counts once for the doctor.
    std::set<long long> patients;
    std::vector<Group> methods;  // by exact method text, in first-met order
    std::map<std::string, size_t> method_index;
};

// {int(row.id): row} of `model` rows whose id is among `ids` (no query for none)
py::dict rows_by_id(py::handle session, py::handle model, const std::set<long long> &ids) {
    py::dict out;
    if (ids.empty()) return out;
    py::list sorted;
    // The ids come from a set, so the list has no duplicates and runs in ascending order.
    for (long long id : ids) sorted.append(py::int_(id));
    py::object stmt = sup::where(G("select")(model), {model.attr("id").attr("in_")(sorted)});
    for (py::handle row : sup::all(session, stmt)) out[py::int_(sup::ll_or_zero(row.attr("id")))] = row;
    return out;
}

py::object user_name(py::handle user) {
    // The first non-empty name wins, the full name before the username; with neither, a dash is
    // shown.
    for (const char *name : {"full_name", "username"}) {
        py::object v = sup::getattr_or(user, name, py::str(""));
        if (sup::truthy(v)) return sup::to_str(v);
    }
    return py::str("—");
}

}  // namespace

// Builds everything from maps keyed by doctor id (collected shares, production, charged expenses)
// and joins them only at the end for the doctors the actor may see. Shares of doctors outside that
// list, and of doctor 0, are computed but not returned, so the total can be lower than the
// collections of the same range.
py::dict doctor_allocations(py::handle session, py::handle actor, py::handle from_date, py::handle to_date) {
    py::object Invoice = G("Invoice"), InvoiceItem = G("InvoiceItem"), TreatmentPlanItem = G("TreatmentPlanItem");
    py::object Expense = G("Expense"), select = G("select");

    // 1-2. active payments of the range and their invoices
    py::list payments;
    std::set<long long> invoice_ids;
    for (py::handle pay : G("_payments_in_date_range")(session, from_date, to_date)) {
        // Only the payment's own state can be judged here; whether its invoice is cancelled or
        // voided is checked in step 7, once the invoices are loaded.
        if (!is_active_payment(pay) || !money::counts_in_figures(sup::getattr_or_none(pay, "voided_at"))) continue;
        payments.append(pay);
        long long id = sup::ll_or_zero(sup::getattr_or(pay, "invoice_id", py::int_(0)));
        // A payment without an invoice stays in the list but adds no id; step 7 then finds no
        // invoice for it and skips it.
        if (id > 0) invoice_ids.insert(id);
    }
    // 3-5. invoices, their items, the linked treatment plan items
    py::dict invoices = rows_by_id(session, Invoice, invoice_ids);
    py::list items;
    if (!invoice_ids.empty()) {
        py::list ids;
        for (long long id : invoice_ids) ids.append(py::int_(id));
        for (py::handle item :
             sup::all(session, sup::where(select(InvoiceItem), {InvoiceItem.attr("invoice_id").attr("in_")(ids)})))
            if (money::counts_in_figures(sup::getattr_or_none(item, "voided_at"))) items.append(item);
    }
    std::set<long long> plan_ids;
    for (py::handle item : items) {
        long long id = sup::ll_or_zero(sup::getattr_or(item, "treatment_plan_item_id", py::int_(0)));
        if (id > 0) plan_ids.insert(id);
    }
    py::dict plan_items = rows_by_id(session, TreatmentPlanItem, plan_ids);

    // 6. invoice lines
    std::map<long long, std::vector<Line>> lines;
    for (py::handle item : items) {
        long long invoice_id = sup::ll_or_zero(sup::getattr_or(item, "invoice_id", py::int_(0)));
        // A line without a plan item looks up key 0, finds nothing and leaves plan as None, which
        // the doctor fallback below checks.
        py::object plan = plan_items.attr("get")(py::int_(sup::ll_or_zero(sup::getattr_or(item, "treatment_plan_item_id", py::int_(0)))));
        long long doctor = sup::ll_or_zero(sup::getattr_or(item, "doctor_user_id", py::int_(0)));
        if (!doctor && !plan.is_none()) doctor = sup::ll_or_zero(sup::getattr_or(plan, "doctor_user_id", py::int_(0)));
        py::object qty = sup::getattr_or(item, "qty", py::float_(1.0));
        // A missing, null or zero quantity is read as 1, so a line of quantity 0 at 50.0 weighs
        // 50.0.
        if (!sup::truthy(qty)) qty = py::float_(1.0);
        py::object price = sup::getattr_or(item, "unit_price", py::float_(0.0));
        // each factor read as a figure: a line stored past the money bound counts as 0.0, named
        double gross = money::stored::line_figure(qty, price, "invoiceitem", sup::getattr_or(item, "id", py::none()));
        // The sign is checked on each factor because two negatives multiply to a positive: -1
        // times -50 would otherwise weigh 50 rather than 0.
        double q = sup::float_or(qty, 1.0), p = sup::float_or(price, 0.0);
        lines[invoice_id].push_back({doctor, gross == 0.0 || q < 0.0 || p < 0.0 ? 0.0 : gross});
    }

    // 7. allocation
    std::map<long long, Bucket> buckets;
    for (py::handle pay : payments) {
        long long invoice_id = sup::ll_or_zero(sup::getattr_or(pay, "invoice_id", py::int_(0)));
        py::object invoice = invoices.attr("get")(py::int_(invoice_id));
        if (invoice.is_none() || is_cancelled(sup::getattr_or(invoice, "status", py::str("")))) continue;
        if (!money::counts_as_collected(sup::getattr_or_none(pay, "voided_at"), sup::getattr_or_none(invoice, "voided_at")))
            continue;
        // Indexing creates an empty entry for an invoice without lines; its sum is then 0 and the
        // next check skips the payment.
        const std::vector<Line> &own = lines[invoice_id];
        sup::Sum line_sum;
        for (const Line &l : own) line_sum.add(l.amount);
        double line_total = line_sum.value();
        // Guards the division below. A payment whose invoice has no line with a positive gross is
        // credited to no doctor.
        if (line_total <= 0) continue;
        double amount = stored_amount(pay);
        long long patient = sup::ll_or_zero(sup::getattr_or(invoice, "patient_id", py::int_(0)));
        py::str method = method_label(pay);
        std::string key = sup::utf8(method);
        for (const Line &l : own) {
            if (l.amount <= 0) continue;
            // A payment of 90 on lines of 100 and 200 gives shares of 90 * 100/300 = 30 and 90 *
            // 200/300 = 60. The weights of the lines add up to 1, so the payment is fully
            // distributed apart from floating-point error, even when it covers only part of the
            // invoice.
            double share = amount * (l.amount / line_total);
            Bucket &b = buckets[l.doctor];
            b.total += share;
            // A negative payment gives negative shares: it lowers the doctor's total but does not
            // count its patient.
            if (patient > 0 && share > 0) b.patients.insert(patient);
            auto [it, fresh] = b.method_index.emplace(key, b.methods.size());
            if (fresh) b.methods.push_back({method, sup::casefold(method), 0.0});
            b.methods[it->second].total += share;
        }
    }

    // 8. visible doctors
    py::list users = G("_clinical_users")(session);
    std::vector<long long> visible;
    py::dict users_by_id;
    for (py::handle user : users) {
        py::object id = sup::getattr_or(user, "id", py::none());
        if (id.is_none()) continue;
        visible.push_back(sup::to_ll(id));
        // Filled with all clinical users before the list is narrowed, so a doctor who sees only
        // their own row still gets a name.
        users_by_id[py::int_(sup::to_ll(id))] = user;
    }
    // No actor or an admin sees all clinical users, a clinical doctor sees one row, their own, and
    // anyone else sees none, which makes the returned total the integer 0.
    if (!actor.is_none() && !sup::truthy(G("_is_admin")(actor, session))) {
        visible.clear();
        if (sup::truthy(G("_is_clinical_doctor")(actor, session)))
            visible.push_back(sup::ll_or_zero(sup::getattr_or(actor, "id", py::int_(0))));
    }
    // Ascending ids matter later: the stable sort by collected total keeps this order for doctors
    // with equal totals.
    std::sort(visible.begin(), visible.end());

    // 9. production of the range
    std::map<long long, std::pair<long long, double>> production;
    // Production is selected by the plan item's own date and needs a done status; it does not
    // depend on whether anything was paid.
    py::object plan_date = TreatmentPlanItem.attr("date");
    py::object final_amount = G("treatment_item_final_amount");
    for (py::handle row : sup::all(session, sup::where(select(TreatmentPlanItem),
                                                       {sup::compare(plan_date, from_date, Py_GE),
                                                        sup::compare(plan_date, to_date, Py_LE)}))) {
        if (!is_done(sup::getattr_or(row, "status", py::str("")))) continue;
        // Indexing starts a doctor's pair at zero. The first member counts done items, the second
        // sums their final amounts.
        auto &tally = production[sup::ll_or_zero(sup::getattr_or(row, "doctor_user_id", py::int_(0)))];
        tally.first += 1;
        tally.second += sup::float_or(final_amount(row), 0.0);
    }
    // 10. expenses charged to doctors in the range
    std::map<long long, double> expenses;
    // Selects every expense of the range with a charged doctor, without looking at
    // include_in_clinic_total, which expense_projection does honour. An expense left out of the
    // clinic total can therefore still lower a doctor's net.
    py::object expense_date = Expense.attr("date");
    for (py::handle row : sup::all(session, sup::where(select(Expense),
                                                       {sup::compare(expense_date, from_date, Py_GE),
                                                        sup::compare(expense_date, to_date, Py_LE),
                                                        Expense.attr("charged_to_doctor_id").attr("is_not")(py::none())}))) {
        expenses[sup::ll_or_zero(sup::getattr_or(row, "charged_to_doctor_id", py::int_(0)))] +=
            stored_amount(row);
    }

    // 11-12. rows, largest collected total first
    struct Row {
        double collected;
        py::dict doc;
    };
    std::vector<Row> rows;
    for (long long id : visible) {
        // Indexing the maps gives zeros for a doctor without activity, so each visible doctor gets
        // a row.
        Bucket &b = buckets[id];
        py::object user = users_by_id.attr("get")(py::int_(id));
        auto prod = production[id];
        // Rounded before the subtraction, so the net agrees with the two figures shown beside it.
        double collected = sup::round2(b.total), spent = sup::round2(expenses[id]);
        py::object doctor_name = user.is_none() ? py::object(py::str("—")) : user_name(user);
        py::list methods = method_rows(b.methods, "method");
        py::dict doc("doctor_id"_a = py::int_(id), "doctor_name"_a = doctor_name,
                     "production_count"_a = py::int_(prod.first), "production_total"_a = sup::round2(prod.second),
                     "billed_total"_a = 0.0, "collected_total"_a = collected, "expenses_total"_a = spent,
                     "net_after_expenses"_a = sup::round2(collected - spent), "from"_a = from_date, "to"_a = to_date,
                     "count"_a = py::int_(b.patients.size()), "payment_method_totals"_a = methods);
        rows.push_back({collected, doc});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.collected > b.collected; });
    py::list out_rows;
    sup::Sum total;
    for (Row &r : rows) {
        out_rows.append(r.doc);
        // Adds the rounded figures, so the total matches the sum of the rows on display.
        total.add(r.collected);
    }
    return py::dict("rows"_a = out_rows, "total"_a = rounded_sum(total, rows.size()));
}

py::dict daily_doctor_payload(py::handle session, py::handle actor, py::handle today, py::handle collections) {
    // Uses the range from today to today, so the actor's visibility rules apply to the daily rows
    // as well.
    py::dict allocation = doctor_allocations(session, actor, today, today);
    py::list doctor_rows;
    sup::Sum total, spent;
    long long count = 0;
    py::list source = allocation["rows"];
    for (py::handle r : source) {
        py::object get = r.attr("get");
        py::dict row("doctor_id"_a = r["doctor_id"], "doctor_name"_a = r["doctor_name"], "label"_a = r["doctor_name"],
                     "total"_a = r["collected_total"], "expenses_total"_a = r["expenses_total"],
                     "net_after_expenses"_a = r["net_after_expenses"], "count"_a = get("count", 0),
                     "payment_method_totals"_a = get("payment_method_totals", py::list()));
        total.add(sup::float_or(row["total"], 0.0));
        spent.add(sup::float_or(row["expenses_total"], 0.0));
        // Adds up patients per doctor, so a patient whose payment is split between two doctors
        // counts twice.
        count += sup::ll_or_zero(row["count"]);
        doctor_rows.append(row);
    }
    size_t n = PyList_GET_SIZE(doctor_rows.ptr());
    py::object total_value = rounded_sum(total, n), spent_value = rounded_sum(spent, n);
    // Taken from the two rounded totals, so it agrees with them; with no rows it is the integer 0,
    // like the totals themselves.
    py::object net = n ? py::object(py::float_(sup::round2(sup::to_double(total_value) - sup::to_double(spent_value))))
                       : py::object(py::int_(0));
    py::list today_rows = collections["today_rows"];
    sup::Sum collected;
    // Covers all of today's collected payments whatever the doctor or actor, so it can exceed the
    // doctors' total, for example by payments without an invoice.
    for (py::handle pay : today_rows) collected.add(stored_amount(pay));

    py::dict credit("has_unallocated"_a = false, "received_total"_a = 0.0, "applied_total"_a = 0.0,
                    "unallocated_today_total"_a = 0.0, "payment_method_totals"_a = py::list());
    return py::dict("title"_a = "التحصيل اليومي الكامل", "date"_a = today, "from"_a = today, "to"_a = today,
                    "total"_a = total_value, "expenses_total"_a = spent_value, "net"_a = net,
                    "count"_a = py::int_(count),
                    "collections_total"_a = rounded_sum(collected, PyList_GET_SIZE(today_rows.ptr())),
                    "collection_method_totals"_a = collections["today_methods"], "doctor_income_total"_a = total_value,
                    "doctor_totals"_a = doctor_rows, "patient_credit"_a = credit, "rows"_a = py::list());
}

namespace {

// These adapters return py::object around projections that return py::dict, and are what gets
// registered; C++ callers use the projections directly.
py::object collection_projection_fn(py::handle s, py::handle ms, py::handle ws, py::handle t, py::handle ex) {
    return collection_projection(s, ms, ws, t, ex);
}
py::object doctor_allocations_fn(py::handle s, py::handle a, py::handle f, py::handle t) {
    return doctor_allocations(s, a, f, t);
}
py::object daily_doctor_payload_fn(py::handle s, py::handle a, py::handle t, py::handle c) {
    return daily_doctor_payload(s, a, t, c);
}

}  // namespace

void register_money(py::module_ &m) {
    sup::def(m, "_collection_projection(session, month_start, week_start, today, excluded)", &collection_projection_fn);
    sup::def(m, "_payment_method_rows(rows)", &payment_method_rows);
    // The trailing slash makes the parameters positional-only, as in Python's own signature
    // syntax, so Python callers cannot pass them by name.
    sup::def(m, "_doctor_allocations(session, actor, from_date, to_date, /)", &doctor_allocations_fn);
    sup::def(m, "_daily_doctor_payload(session, actor, today, collections, /)", &daily_doctor_payload_fn);
}

}  // namespace carryglance
