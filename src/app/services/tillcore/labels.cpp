// A patient's payments, newest first, with a label for each of the patient's
// invoices.
#include "state.hpp"

#include <algorithm>
#include <string>

namespace tillcore {

namespace {

// Joins a name and an id in both labels one_item_label can build. The general label in
// build_patient_payment_labels writes a plain " #" instead, without the dash.
const char *const kLabelSep = " \u2014 #";
const char *const kInvoiceWord = "\u0641\u0627\u062a\u0648\u0631\u0629";

// Builds the ids into a Python list and hands it to the column's in_ operator. Both id lists used
// in this file are checked for being empty before a query is built from them.
py::object in_ids(const sup::Keep &model, const char *column, const std::vector<long long> &ids) {
    py::list values;
    for (long long id : ids) values.append(py::int_(id));
    return model.attr(column).attr("in_")(values);
}

// The label of an invoice with exactly one item, or None: the treatment's
// title (else the item's description) and the treatment id; else, unless it
// is the credit-holder invoice, the item's description (else the word) and
// the invoice id.
py::object one_item_label(py::handle invoice, py::handle item, long long invoice_id,
                          const std::unordered_map<long long, py::object> &treatments) {
    py::object tp_raw = sup::getattr_or_none(item, "treatment_plan_item_id");
    if (sup::truthy(tp_raw)) {
        auto tp = treatments.find(sup::ll_or_zero(tp_raw));
        // An item may name a treatment that the query did not return. It then falls through to the
        // invoice rules below, as if it had no treatment.
        if (tp != treatments.end()) {
            py::object title = sup::getattr_or_none(tp->second, "title");
            py::str head =
                sup::truthy(title) ? sup::to_str(title) : sup::str_or_empty(sup::getattr_or_none(item, "description"));
            long long tp_id = sup::ll_or_zero(sup::getattr_or_none(tp->second, "id"));
            // The number is the treatment's own id, not the invoice's: treatment 7 titled "Crown"
            // on invoice 52 ends in #7.
            return head + py::str(kLabelSep) + py::str(std::to_string(tp_id));
        }
    }
    py::str notes = sup::str_or_empty(sup::getattr_or_none(invoice, "notes"));
    // Tested after the treatment, so a credit-holder invoice whose item has a known treatment
    // still gets that treatment's label. None tells the caller to use the general label.
    if (sup::equals(notes, st.credit_notes.get())) return py::none();
    py::object desc = sup::getattr_or_none(item, "description");
    py::str head = sup::truthy(desc) ? sup::to_str(desc) : py::str(kInvoiceWord);
    return head + py::str(kLabelSep) + py::str(std::to_string(invoice_id));
}

// Loads the invoices first, then payments, items and treatments with one query each, using the ids
// gathered on the way, so the number of queries does not grow with the number of invoices.
py::object build_patient_payment_labels(py::handle session, py::handle patient_id) {
    py::object stmt = sup::where(st.select.call(st.Invoice.get()), {sup::sql_eq(st.Invoice.attr("patient_id"), patient_id)});
    py::list invoices = sup::exec_all(session, stmt);
    std::vector<long long> ids;
    for (py::handle inv : invoices) {
        py::object v = sup::getattr_or_none(inv, "id");
        if (sup::truthy(v)) ids.push_back(sup::to_ll(v));
    }
    py::dict labels;
    // Without invoices there is nothing to look up, and the later queries are never built on an
    // empty id list.
    if (ids.empty()) return py::make_tuple(py::list(), labels);

    stmt = sup::where(st.select.call(st.Payment.get()), {in_ids(st.Payment, "invoice_id", ids)});
    stmt = stmt.attr("order_by")(st.Payment.attr("created_at").attr("desc")());
    py::list payments = sup::exec_all(session, stmt);

    std::unordered_map<long long, std::vector<py::object>> items_of;
    // Indexing creates an empty entry, so an invoice without items is found later with size 0 and
    // gets the general label.
    for (long long id : ids) items_of[id];
    std::vector<long long> tpis;
    stmt = sup::where(st.select.call(st.InvoiceItem.get()), {in_ids(st.InvoiceItem, "invoice_id", ids)});
    for (py::handle it : sup::exec_all(session, stmt)) {
        long long iid = sup::ll_or_zero(sup::getattr_or_none(it, "invoice_id"));
        if (iid <= 0) continue;
        // Takes a reference of its own, because the row is used after the list being looped over
        // is gone.
        items_of[iid].push_back(py::reinterpret_borrow<py::object>(it));
        long long tpi = sup::ll_or_zero(sup::getattr_or_none(it, "treatment_plan_item_id"));
        if (tpi > 0) tpis.push_back(tpi);
    }
    std::unordered_map<long long, py::object> treatments;
    if (!tpis.empty()) {
        std::sort(tpis.begin(), tpis.end());
        // unique drops only neighbouring duplicates, hence the sort before it: 5, 3, 5 becomes 3,
        // 5.
        tpis.erase(std::unique(tpis.begin(), tpis.end()), tpis.end());
        stmt = sup::where(st.select.call(st.TreatmentPlanItem.get()), {in_ids(st.TreatmentPlanItem, "id", tpis)});
        for (py::handle tp : sup::exec_all(session, stmt)) {
            py::object v = sup::getattr_or_none(tp, "id");
            if (sup::truthy(v)) treatments[sup::to_ll(v)] = py::reinterpret_borrow<py::object>(tp);
        }
    }

    for (py::handle inv : invoices) {
        long long iid = sup::ll_or_zero(sup::getattr_or_none(inv, "id"));
        auto found = items_of.find(iid);
        py::object label;
        if (found != items_of.end() && found->second.size() == 1)
            label = one_item_label(inv, found->second[0], iid, treatments);
        // The label is a null object when one_item_label was not called, and None when it
        // declined. Both cases get the invoice word followed by, for example, " #52".
        if (!label || label.is_none()) label = py::str(std::string(kInvoiceWord) + " #" + std::to_string(iid));
        labels[py::int_(iid)] = label;
    }
    return py::make_tuple(payments, labels);
}

}  // namespace

void register_labels(py::module_ &m) {
    sup::def(m, "build_patient_payment_labels(session, patient_id)", &build_patient_payment_labels,
             "Returns (payments, labels) of a patient: the payments of the patient's invoices, newest\n"
             "first, and {invoice id: label}, the label naming a single-item invoice's treatment (or\n"
             "item) and its id, else the invoice word and number. Raises the database's errors.");
}

}  // namespace tillcore
