// Posting of treatment-linked expenses: an expense linked to a treatment-plan
// item counts in the clinic total once the item is done and the payments
// allocated to it cover the expense, dated at the latest payment of the item.
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/reusedstmt.hpp>

#include <algorithm>
#include <map>
#include <vector>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

// Absorbs floating-point rounding when paid money is compared with an expense, and doubles as the
// smallest amount that counts. With an expense of 100, a paid sum of 99.9999995 still covers it,
// while 99.99 does not.
constexpr double kTolerance = 1e-06;

// Bounds the bound values per statement in latest_payment_dates_for_items: 1200 ids are read as
// 500, 500 and 200.
constexpr Py_ssize_t kInChunk = 500;  // ids per IN (...) list

// The Keep members are filled during module initialisation and hold the model classes and constant
// strings for every later call.
struct State {
    sup::Imported select{"sqlmodel", "select"};
    sup::Imported models{"app.models"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported ledgerlens{"app.services.ledgerlens"};
    sup::Imported tillcore{"app.services.tillcore"};
    sup::Keep Expense, TreatmentPlanItem, InvoiceItem, Payment;
    sup::Keep empty, done;
    sup::Keep latest_for_item;  // this module's own _latest_payment_date_for_item
};
State st;
// Helpers fetched through G can be replaced on the module and the next call uses the replacement;
// the model classes come from `st` instead and do not follow such a change.
sup::Globals G;  // this module's globals, read per call

// Reads run on every call, kept with bound values.
sup::ReusedStatement lines_of_items, payments_of_invoices, items_of_ids;
sup::ReusedStatement linked_expenses[4];  // by filter: none, patient, item, both

// select(model).where(model.<column>.in_(ids)) for a list of ints
py::list rows_in(py::handle session, sup::ReusedStatement &kept, py::handle model, const char *column,
                 py::handle ids) {
    // The builder is needed only when no statement is kept for this model. The ids go in through
    // an expanding parameter, so one kept statement serves lists of different lengths.
    py::object stmt = kept.get(model, [&] {
        return st.select.call(model).attr("where")(model.attr(column).attr("in_")(sup::expanding_bindparam("ids")));
    });
    return sup::all(session, stmt, py::dict("ids"_a = ids));
}

// ---- latest payment dates ---------------------------------------------------------

py::object latest_payment_date_from_rows(py::handle payments) {
    // Dates are compared as text, starting from the empty string, so any non-empty date beats the
    // start value. The result is the latest date only while the text form sorts chronologically,
    // as 2024-02-01 does after 2024-01-31.
    py::object from_values = G("_payment_date_from_values");
    py::object latest = st.empty.obj();
    for (py::handle row : payments) {
        py::object effective = from_values(sup::getattr_or(row, "payment_date", st.empty.get()),
                                           sup::getattr_or_none(row, "created_at"));
        if (sup::truthy(effective) && sup::greater(effective, latest)) latest = effective;
    }
    // No rows, or rows that all lack a usable date, give None rather than an empty string.
    if (!sup::truthy(latest)) return py::none();
    return latest;
}

// Goes from the item to its invoice lines, from those to the payments of their invoices, drops
// payments that do not count as paid, and leaves the choice of date to
// _latest_payment_date_from_rows. The batch version below must keep giving the same answers, since
// recompute_linked_expense_posting uses either one.
py::object latest_payment_date_for_item(py::handle session, py::handle item_id) {
    py::handle line_cls = st.InvoiceItem.get();
    py::list lines = sup::all(
        session, st.select.call(line_cls).attr("where")(sup::sql_eq(line_cls.attr("treatment_plan_item_id"), item_id)));
    py::list invoice_ids;
    for (py::handle line : lines) {
        py::object iid = sup::getattr(line, "invoice_id");
        if (sup::truthy(iid)) invoice_ids.append(sup::to_int(iid));
    }
    // An item that is on no invoice has no payment date, and returning here saves a query with an
    // empty id list.
    if (invoice_ids.empty()) return py::none();
    py::handle pay_cls = st.Payment.get();
    py::list payments =
        sup::all(session, st.select.call(pay_cls).attr("where")(pay_cls.attr("invoice_id").attr("in_")(invoice_ids)));
    py::object counts = G("_counts_toward_invoice_paid");
    py::list kept;
    for (py::handle p : payments)
        if (sup::truthy(counts(p))) kept.append(p);
    return G("_latest_payment_date_from_rows")(kept);
}

// The same dates for many items in two reads (lines, then payments), the
// work of _latest_payment_date_for_item for each id of `item_ids` (distinct,
// ascending): an id -> date (or None) dict in the order of `item_ids`.
py::dict latest_payment_dates_for_items(py::handle session, py::list item_ids) {
    py::handle line_cls = st.InvoiceItem.get();
    py::dict invoices_of;  // item id -> [invoice id, ...]
    // Each requested id gets a list up front, so items without invoice lines still reach the final
    // loop and come out as None.
    for (py::handle id : item_ids) invoices_of[id] = py::list();
    // A dict used as an ordered set: two items billed on the same invoice cause its payments to be
    // read once.
    py::dict wanted;  // invoice id -> None, in first-seen order
    Py_ssize_t n = py::len(item_ids);
    for (Py_ssize_t i = 0; i < n; i += kInChunk) {
        py::list run = item_ids[py::slice(i, std::min(n, i + kInChunk), 1)];
        for (py::handle line : rows_in(session, lines_of_items, line_cls, "treatment_plan_item_id", run)) {
            py::object iid = sup::getattr(line, "invoice_id");
            if (!sup::truthy(iid)) continue;
            py::object invoice_id = sup::to_int(iid);
            py::object owner = sup::getattr(line, "treatment_plan_item_id");
            py::object bucket = sup::mapping_get(invoices_of, owner);
            // Only ids that were asked for have a bucket; a line with any other owner is ignored.
            if (bucket.is_none()) continue;
            bucket.attr("append")(invoice_id);
            wanted[invoice_id] = py::none();
        }
    }
    py::dict counted_of;  // invoice id -> [payment, ...] of the payments that count
    py::handle pay_cls = st.Payment.get();
    py::list invoice_ids(wanted.attr("keys")());
    py::object counts = G("_counts_toward_invoice_paid");
    Py_ssize_t m = py::len(invoice_ids);
    for (Py_ssize_t i = 0; i < m; i += kInChunk) {
        py::list run = invoice_ids[py::slice(i, std::min(m, i + kInChunk), 1)];
        for (py::handle p : rows_in(session, payments_of_invoices, pay_cls, "invoice_id", run)) {
            // Filtered once per payment here, before grouping, so items sharing an invoice do not
            // repeat the check.
            if (!sup::truthy(counts(p))) continue;
            py::object key = sup::getattr(p, "invoice_id");
            py::object bucket = sup::mapping_get(counted_of, key);
            if (bucket.is_none()) {
                bucket = py::list();
                counted_of[key] = bucket;
            }
            bucket.attr("append")(p);
        }
    }
    py::object from_rows = G("_latest_payment_date_from_rows");
    py::dict out;
    for (py::handle id : item_ids) {
        py::list invoices = invoices_of[id];
        // Matches the single-item function, which also answers None without asking for a date when
        // there are no invoices.
        if (invoices.empty()) {
            out[id] = py::none();
            continue;
        }
        py::list kept;
        py::set seen;
        for (py::handle invoice_id : invoices) {
            if (sup::contains(seen, invoice_id)) continue;  // repeats name the same payments
            seen.add(invoice_id);
            py::object rows = sup::mapping_get(counted_of, invoice_id);
            // An invoice with no counting payment has no bucket and adds nothing; if that holds
            // for all of the item's invoices, from_rows receives an empty list.
            if (!rows.is_none())
                for (py::handle p : rows) kept.append(p);
        }
        out[id] = from_rows(kept);
    }
    return out;
}

// ---- recompute ------------------------------------------------------------------------

py::object recompute_linked_expense_posting(py::handle session, py::handle patient_id, py::handle item_id,
                                            py::handle commit) {
    // A filter that comes out as zero is switched off, so leaving out both ids re-decides every
    // linked expense.
    py::object patient_filter = sup::int_or_zero(patient_id);
    py::object item_filter = sup::int_or_zero(item_id);

    py::handle exp_cls = st.Expense.get();
    bool by_patient = sup::truthy(patient_filter), by_item = sup::truthy(item_filter);
    // each filter a bound value (int() gives exact integers)
    auto build = [&](py::handle patient, py::handle item) {
        py::object link_col = exp_cls.attr("related_treatment_plan_item_id");
        // Expenses without a treatment item are never selected, so this function leaves their flag
        // and date alone.
        py::object stmt = st.select.call(exp_cls).attr("where")(link_col.attr("is_not")(py::none()));
        if (by_patient) stmt = stmt.attr("where")(sup::sql_eq(exp_cls.attr("related_patient_id"), patient));
        if (by_item) stmt = stmt.attr("where")(sup::sql_eq(link_col, item));
        return stmt;
    };
    py::list expenses;
    // Values that can be bound use a kept statement; otherwise one is built for this call with the
    // filter values placed in it directly.
    if ((!by_patient || sup::bindable_int(patient_filter)) && (!by_item || sup::bindable_int(item_filter))) {
        // The slot encodes the active filters: none 0, patient 1, item 2, both 3. The builder
        // reads the same two flags, so a kept statement always has exactly the conditions, and
        // needs exactly the parameters, of its slot.
        py::object stmt = linked_expenses[(by_patient ? 1 : 0) + (by_item ? 2 : 0)].get(
            exp_cls, [&] { return build(sup::bindparam("patient_id"), sup::bindparam("item_id")); });
        py::dict params;
        if (by_patient) params["patient_id"] = patient_filter;
        if (by_item) params["item_id"] = item_filter;
        expenses = sup::all(session, stmt, params);
    } else {
        expenses = sup::all(session, build(patient_filter, item_filter));
    }
    if (expenses.empty()) return py::bool_(false);

    // Linked ids of the rows, read once; 0 or less marks a row to skip.
    std::vector<long long> row_links;
    // Runs parallel to `expenses`, one entry per row including the skipped ones, so the posting
    // loop can pair them by position.
    row_links.reserve(expenses.size());
    std::map<long long, py::object> linked;  // ascending, distinct
    for (py::handle e : expenses) {
        long long id = sup::ll_or_zero(sup::getattr_or_none(e, "related_treatment_plan_item_id"));
        row_links.push_back(id);
        if (id > 0 && !linked.count(id)) linked.emplace(id, py::int_(id));
    }
    if (linked.empty()) return py::bool_(false);
    // The map yields the ids ascending and without repeats, which is what
    // latest_payment_dates_for_items expects.
    py::list linked_ids;
    for (auto &kv : linked) linked_ids.append(kv.second);

    py::handle item_cls = st.TreatmentPlanItem.get();
    py::dict items_by_id;
    for (py::handle item : rows_in(session, items_of_ids, item_cls, "id", linked_ids)) {
        py::object id = sup::getattr(item, "id");
        if (!sup::truthy(id)) continue;
        // Keyed by plain integer so that lookups with the keys held in `linked` match.
        items_by_id[sup::to_int(id)] = item;
    }
    py::object billing_by_item = G("treatment_billing_totals_many")(session, linked_ids);
    py::object latest_for_item = G("_latest_payment_date_for_item");
    py::dict latest_by_id;
    // The batch read is used only while the module attribute is still the function registered at
    // initialisation. If it has been replaced, the replacement is called once per item so that its
    // answers count.
    if (latest_for_item.is(st.latest_for_item.get())) {
        latest_by_id = latest_payment_dates_for_items(session, linked_ids);
    } else {
        for (auto &kv : linked) latest_by_id[kv.second] = latest_for_item(session, kv.second);
    }

    bool dirty = false;
    size_t index = 0;
    for (py::handle expense : expenses) {
        // The index must advance before the skip below, or every later expense would be paired
        // with the wrong link.
        long long link = row_links[index++];
        if (link <= 0) continue;
        py::object key = linked.at(link);
        py::object item = sup::mapping_get(items_by_id, key);

        py::object own_date = sup::getattr_or_none(expense, "date");
        // Dates are chosen by rising priority: the expense's own date, then the item's date, then,
        // only when posting, the latest counted payment. An expense dated 1 March on an item dated
        // 5 March and paid on 9 March gets 9 March if covered, else 5 March.
        py::object target_date = sup::truthy(own_date) ? own_date : st.empty.obj();
        bool should_post = false;
        // When the linked item no longer exists, should_post stays false, so the expense leaves
        // the clinic total and keeps its own date.
        if (!item.is_none()) {
            py::object item_date = sup::getattr_or_none(item, "date");
            if (sup::truthy(item_date)) target_date = item_date;
            py::str status = sup::stripped_str_or_empty(sup::getattr_or_none(item, "status"));
            // Surrounding spaces are ignored but the spelling must be exactly "Done".
            if (sup::equals(status, st.done.get())) {
                py::object snapshot = sup::mapping_get(billing_by_item, key);
                if (!sup::truthy(snapshot)) snapshot = py::dict();
                double allocated_paid = sup::float_or_zero(sup::mapping_get(snapshot, "billing_paid"));
                // Written as a negated test so that NaN becomes zero as well as negative sums.
                if (!(allocated_paid > 0.0)) allocated_paid = 0.0;  // max(0.0, paid)
                double expense_amount = sup::float_or_zero(sup::getattr_or_none(expense, "amount"));
                // An expense of 80 with 50 paid stays out and with 80 paid is posted. The first
                // condition keeps zero and negative amounts out, which a paid sum of 0 would
                // otherwise cover.
                should_post = expense_amount > kTolerance && allocated_paid + kTolerance >= expense_amount;
                if (should_post) {
                    py::object latest = sup::mapping_get(latest_by_id, key);
                    if (sup::truthy(latest)) target_date = latest;
                }
            }
        }

        bool changed = false;
        // A missing flag is read as True, so such an expense is written explicitly when it should
        // not be posted.
        py::object current_flag = sup::getattr_or(expense, "include_in_clinic_total", Py_True);
        if (sup::truthy(current_flag) != should_post) {
            sup::setattr(expense, "include_in_clinic_total", py::bool_(should_post));
            changed = true;
        }
        py::object current_date = sup::getattr_or_none(expense, "date");
        if (!sup::truthy(current_date)) current_date = st.empty.obj();
        // An empty target never erases a stored date, and an equal one is not written again.
        if (sup::truthy(target_date) && sup::not_equals(target_date, current_date)) {
            sup::setattr(expense, "date", target_date);
            changed = true;
        }
        // The timestamp moves only with a real change, so a second run over unchanged data writes
        // nothing and returns False.
        if (changed) {
            sup::setattr(expense, "updated_at", G("utc_now_naive")());
            dirty = true;
        }
    }

    // With `commit` false the changes are flushed but the transaction stays open for the caller to
    // finish; without changes the session is neither committed nor flushed.
    if (dirty) {
        if (sup::truthy(commit))
            session.attr("commit")();
        else
            session.attr("flush")();
    }
    return py::bool_(dirty);
}

}  // namespace

SUP_MODULE(outlaybooker, "Posting of treatment-linked expenses into the clinic total.") {
    // The imported names are module attributes, read through G at call time.
    G.bind(m);
    m.attr("select") = st.select.obj();
    py::object models = st.models.obj();
    // The queries use these kept classes; the module attributes of the same names set below are
    // not read by them.
    st.Expense.set(models.attr("Expense"));
    st.TreatmentPlanItem.set(models.attr("TreatmentPlanItem"));
    st.InvoiceItem.set(models.attr("InvoiceItem"));
    st.Payment.set(models.attr("Payment"));
    m.attr("Expense") = st.Expense.obj();
    m.attr("TreatmentPlanItem") = st.TreatmentPlanItem.obj();
    m.attr("InvoiceItem") = st.InvoiceItem.obj();
    m.attr("Payment") = st.Payment.obj();

    // These helpers are reached through G at each call, so the attribute names must match the
    // strings used there.
    m.attr("utc_now_naive") = st.clockkit.attr("utc_now_naive");
    m.attr("_payment_date_from_values") = st.ledgerlens.attr("_payment_date_from_values");
    py::object tillcore = st.tillcore.obj();
    m.attr("treatment_billing_totals_many") = tillcore.attr("treatment_billing_totals_many");
    m.attr("_counts_toward_invoice_paid") = tillcore.attr("_counts_toward_invoice_paid");

    st.empty.set(py::str(""));
    st.done.set(py::str("Done"));

    sup::def(m, "_latest_payment_date_from_rows(payments)", &latest_payment_date_from_rows);
    // Keeps the very function object put on the module, because recompute_linked_expense_posting
    // compares by identity to decide whether the batch read may stand in for it.
    st.latest_for_item.set(
        sup::def(m, "_latest_payment_date_for_item(session, item_id)", &latest_payment_date_for_item));
    sup::def(m, "recompute_linked_expense_posting(session, patient_id=None, item_id=None, *, commit=True)",
             &recompute_linked_expense_posting,
             "Re-decides the treatment-linked expenses (of one patient and/or one treatment item when\n"
             "given): an expense counts in the clinic total once its item is Done and the payments\n"
             "allocated to the item cover its amount, and is then dated at the item's latest payment;\n"
             "otherwise it is left out of the total and dated at the item's date. Commits (or flushes,\n"
             "with commit false) only when something changed. Returns True when an expense changed,\n"
             "else False. Raises the session's own errors.");
}
