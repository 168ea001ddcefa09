// Posting of treatment-linked expenses: an expense linked to a treatment-plan
// item counts in the clinic total once the item is done and the payments
// allocated to it cover the expense, dated at the latest payment of the item.
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

#include <map>
#include <vector>

namespace {

namespace py = pybind11;

constexpr double kTolerance = 1e-06;

sup::Keep g_select;
sup::Keep m_Expense, m_TreatmentPlanItem, m_InvoiceItem, m_Payment;
sup::Keep s_empty, s_done;

sup::Globals G;  // this module's globals, read per call

py::object cmp(py::handle a, py::handle b, int op) { return sup::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

bool cmp_bool(py::handle a, py::handle b, int op) { return sup::compare_bool(a, b, op); }

// int(v or 0) as a C integer
long long int_or_zero(py::handle v) {
    if (!sup::truthy(v)) return 0;
    return sup::to_ll(v);
}

// float(v or 0.0)
double float_or_zero(py::handle v) {
    if (!sup::truthy(v)) return 0.0;
    return sup::to_double(v);
}

// mapping.get(key) for an integer key
py::object get_key(py::handle mapping, py::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return mapping.attr("get")(key);
}

// ---- latest payment dates ---------------------------------------------------------

py::object latest_payment_date_from_rows(py::handle payments) {
    py::object from_values = G("_payment_date_from_values");
    py::object latest = s_empty.obj();
    for (py::handle row : payments) {
        py::object effective = from_values(sup::getattr_or(row, "payment_date", s_empty.get()),
                                           sup::getattr_or_none(row, "created_at"));
        if (sup::truthy(effective) && cmp_bool(effective, latest, Py_GT)) latest = effective;
    }
    if (!sup::truthy(latest)) return py::none();
    return latest;
}

py::object latest_payment_date_for_item(py::handle session, py::handle item_id) {
    py::handle line_cls = m_InvoiceItem.get();
    py::list lines = sup::all(
        session, g_select.call(line_cls).attr("where")(cmp(line_cls.attr("treatment_plan_item_id"), item_id, Py_EQ)));
    py::list invoice_ids;
    for (py::handle line : lines) {
        py::object iid = sup::getattr(line, "invoice_id");
        if (sup::truthy(iid)) invoice_ids.append(sup::to_int(iid));
    }
    if (invoice_ids.empty()) return py::none();
    py::handle pay_cls = m_Payment.get();
    py::list payments =
        sup::all(session, g_select.call(pay_cls).attr("where")(pay_cls.attr("invoice_id").attr("in_")(invoice_ids)));
    py::object counts = G("_counts_toward_invoice_paid");
    py::list kept;
    for (py::handle p : payments)
        if (sup::truthy(counts(p))) kept.append(p);
    return G("_latest_payment_date_from_rows")(kept);
}

// ---- recompute ------------------------------------------------------------------------

py::object recompute_linked_expense_posting(py::handle session, py::handle patient_id, py::handle item_id,
                                            py::handle commit) {
    py::object patient_filter = sup::int_or_zero(patient_id);
    py::object item_filter = sup::int_or_zero(item_id);

    py::handle exp_cls = m_Expense.get();
    py::object link_col = exp_cls.attr("related_treatment_plan_item_id");
    py::object stmt = g_select.call(exp_cls).attr("where")(link_col.attr("is_not")(py::none()));
    if (sup::truthy(patient_filter))
        stmt = stmt.attr("where")(cmp(exp_cls.attr("related_patient_id"), patient_filter, Py_EQ));
    if (sup::truthy(item_filter)) stmt = stmt.attr("where")(cmp(link_col, item_filter, Py_EQ));
    py::list expenses = sup::all(session, stmt);
    if (expenses.empty()) return py::bool_(false);

    // Linked ids of the rows, read once; 0 or less marks a row to skip.
    std::vector<long long> row_links;
    row_links.reserve(expenses.size());
    std::map<long long, py::object> linked;  // ascending, distinct
    for (py::handle e : expenses) {
        long long id = int_or_zero(sup::getattr_or_none(e, "related_treatment_plan_item_id"));
        row_links.push_back(id);
        if (id > 0 && !linked.count(id)) linked.emplace(id, py::int_(id));
    }
    if (linked.empty()) return py::bool_(false);
    py::list linked_ids;
    for (auto &kv : linked) linked_ids.append(kv.second);

    py::handle item_cls = m_TreatmentPlanItem.get();
    py::dict items_by_id;
    for (py::handle item :
         sup::all(session, g_select.call(item_cls).attr("where")(item_cls.attr("id").attr("in_")(linked_ids)))) {
        py::object id = sup::getattr(item, "id");
        if (!sup::truthy(id)) continue;
        items_by_id[sup::to_int(id)] = item;
    }
    py::object billing_by_item = G("treatment_billing_totals_many")(session, linked_ids);
    py::object latest_for_item = G("_latest_payment_date_for_item");
    py::dict latest_by_id;
    for (auto &kv : linked) latest_by_id[kv.second] = latest_for_item(session, kv.second);

    bool dirty = false;
    size_t index = 0;
    for (py::handle expense : expenses) {
        long long link = row_links[index++];
        if (link <= 0) continue;
        py::object key = linked.at(link);
        py::object item = get_key(items_by_id, key);

        py::object own_date = sup::getattr_or_none(expense, "date");
        py::object target_date = sup::truthy(own_date) ? own_date : s_empty.obj();
        bool should_post = false;
        if (!item.is_none()) {
            py::object item_date = sup::getattr_or_none(item, "date");
            if (sup::truthy(item_date)) target_date = item_date;
            py::str status = sup::strip(sup::str_or_empty(sup::getattr_or_none(item, "status")));
            if (cmp_bool(status, s_done.get(), Py_EQ)) {
                py::object snapshot = get_key(billing_by_item, key);
                if (!sup::truthy(snapshot)) snapshot = py::dict();
                double allocated_paid = float_or_zero(sup::mapping_get(snapshot, "billing_paid"));
                if (!(allocated_paid > 0.0)) allocated_paid = 0.0;  // max(0.0, paid)
                double expense_amount = float_or_zero(sup::getattr_or_none(expense, "amount"));
                should_post = expense_amount > kTolerance && allocated_paid + kTolerance >= expense_amount;
                if (should_post) {
                    py::object latest = get_key(latest_by_id, key);
                    if (sup::truthy(latest)) target_date = latest;
                }
            }
        }

        bool changed = false;
        py::object current_flag = sup::getattr_or(expense, "include_in_clinic_total", Py_True);
        if (sup::truthy(current_flag) != should_post) {
            sup::setattr(expense, "include_in_clinic_total", py::bool_(should_post));
            changed = true;
        }
        py::object current_date = sup::getattr_or_none(expense, "date");
        if (!sup::truthy(current_date)) current_date = s_empty.obj();
        if (sup::truthy(target_date) && cmp_bool(target_date, current_date, Py_NE)) {
            sup::setattr(expense, "date", target_date);
            changed = true;
        }
        if (changed) {
            sup::setattr(expense, "updated_at", G("utc_now_naive")());
            dirty = true;
        }
    }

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
    G.bind(m);
    g_select.set(sup::import("sqlmodel", "select"));
    m.attr("select") = g_select.obj();
    py::object models = sup::import("app.models");
    m_Expense.set(models.attr("Expense"));
    m_TreatmentPlanItem.set(models.attr("TreatmentPlanItem"));
    m_InvoiceItem.set(models.attr("InvoiceItem"));
    m_Payment.set(models.attr("Payment"));
    m.attr("Expense") = m_Expense.obj();
    m.attr("TreatmentPlanItem") = m_TreatmentPlanItem.obj();
    m.attr("InvoiceItem") = m_InvoiceItem.obj();
    m.attr("Payment") = m_Payment.obj();

    m.attr("utc_now_naive") = sup::import("app.clockkit", "utc_now_naive");
    m.attr("_payment_date_from_values") = sup::import("app.services.ledgerlens", "_payment_date_from_values");
    py::object tillcore = sup::import("app.services.tillcore");
    m.attr("treatment_billing_totals_many") = tillcore.attr("treatment_billing_totals_many");
    m.attr("_counts_toward_invoice_paid") = tillcore.attr("_counts_toward_invoice_paid");

    s_empty.set(py::str(""));
    s_done.set(py::str("Done"));

    sup::def(m, "_latest_payment_date_from_rows(payments)", &latest_payment_date_from_rows);
    sup::def(m, "_latest_payment_date_for_item(session, item_id)", &latest_payment_date_for_item);
    sup::def(m, "recompute_linked_expense_posting(session, patient_id=None, item_id=None, *, commit=True)",
             &recompute_linked_expense_posting);
}
