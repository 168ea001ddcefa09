// Unpaid invoices: every invoice that is not cancelled and still has a
// balance, largest balance first.
//
// Four statements, each read in batches as plain rows: the invoices (the
// four columns the report reads), the item sums per invoice, the payments
// and the patients' names. An invoice keeps no objects of its own but its
// status, and equal status texts share one object, so the working set stays
// small beside the returned rows.
#include "internal.hpp"

#include <algorithm>

namespace ledgerlens {

namespace {

using sup::rows::cell;

struct Invoice {
    long long id;
    long long patient;
    bool has_patient;
    bool not_counted;  // its payments do not count (a cancelled status)
    double discount;
    py::object status;  // as stored
};

// One object per distinct status text.
py::object shared_text(PyObject *v) {
    if (!PyUnicode_CheckExact(v)) return py::reinterpret_borrow<py::object>(v);
    Py_INCREF(v);
    PyUnicode_InternInPlace(&v);
    return py::reinterpret_steal<py::object>(v);
}

py::object unpaid_fn(py::handle session) {
    py::list out;
    sup::rows::Sql sql(session);

    std::vector<Invoice> invoices;
    std::unordered_map<long long, size_t> index;
    sup::rows::fetch_batches(session, sql.select(st.Invoice.get(), {"id", "patient_id", "status", "discount"}), 4,
                             py::handle(), [&](PyObject *row) {
                                 py::object status = shared_text(cell(row, 2));
                                 bool has_patient = cell(row, 1) != Py_None;
                                 invoices.push_back({sup::ll_or_zero(cell(row, 0)),
                                                     has_patient ? sup::to_ll(cell(row, 1)) : 0, has_patient,
                                                     !counts_in_balance(sup::str_or_empty(status), false, false),
                                                     sup::float_or_zero(cell(row, 3)), std::move(status)});
                             });
    if (invoices.empty()) return out;
    index.reserve(invoices.size() * 2);
    for (size_t i = 0; i < invoices.size(); ++i) index[invoices[i].id] = i;

    std::unordered_map<long long, double> items_by_invoice;
    std::string inv_col = sql.column(st.InvoiceItem.get(), "invoice_id");
    sup::rows::fetch_batches(session,
                             "SELECT " + inv_col + ", SUM(" + sql.column(st.InvoiceItem.get(), "unit_price") + " * " +
                                 sql.column(st.InvoiceItem.get(), "qty") + ") FROM " + sql.table(st.InvoiceItem.get()) +
                                 " GROUP BY " + inv_col,
                             2, py::handle(), [&](PyObject *row) {
                                 if (cell(row, 0) == Py_None) return;  // items without an invoice belong to no row
                                 items_by_invoice[sup::to_ll(cell(row, 0))] = sup::float_none_as_zero(cell(row, 1));
                             });

    std::vector<double> paid(invoices.size(), 0.0);
    sup::rows::fetch_batches(session, sql.select(st.Payment.get(), {"invoice_id", "amount", "is_reversal", "is_reversed"}),
                             4, py::handle(), [&](PyObject *row) {
                                 long long inv = sup::ll_or_zero(cell(row, 0));
                                 if (inv <= 0) return;
                                 auto at = index.find(inv);
                                 // an unrecorded invoice reads as the empty status: its payments count
                                 bool not_counted = at != index.end() && invoices[at->second].not_counted;
                                 if (not_counted) return;
                                 if (sup::truthy(cell(row, 2)) && sup::truthy(cell(row, 3))) return;
                                 if (at == index.end()) return;  // summed for no row
                                 paid[at->second] += sup::float_or_zero(cell(row, 1));
                             });

    std::unordered_map<long long, py::object> pat_name;
    sup::rows::fetch_batches(session, sql.select(st.Patient.get(), {"id", "full_name"}), 2, py::handle(), [&](PyObject *row) {
        pat_name[sup::to_ll(cell(row, 0))] = py::reinterpret_borrow<py::object>(cell(row, 1));
    });

    struct Row {
        double balance;
        py::dict doc;
    };
    std::vector<Row> rows;
    for (size_t i = 0; i < invoices.size(); ++i) {
        const Invoice &inv = invoices[i];
        if (sup::str_eq(sup::str_or_empty(inv.status), "Cancelled")) continue;
        if (!inv.has_patient) continue;  // an invoice without a patient belongs to nobody's list
        auto sub = items_by_invoice.find(inv.id);
        double subtotal = sub == items_by_invoice.end() ? 0.0 : sub->second;
        double total = subtotal - inv.discount;
        if (total < 0.0) total = 0.0;
        double bal = total - paid[i];
        if (bal < 0.0) bal = 0.0;
        if (!(bal > 0.0001)) continue;
        auto name = pat_name.find(inv.patient);
        rows.push_back({bal, py::dict("invoice_id"_a = inv.id, "patient_id"_a = inv.patient,
                                      "patient_name"_a = name == pat_name.end() ? py::object(py::str(std::to_string(inv.patient)))
                                                                                : name->second,
                                      "status"_a = inv.status, "total"_a = total, "paid"_a = paid[i], "balance"_a = bal)});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.balance > b.balance; });
    for (auto &r : rows) out.append(r.doc);
    return out;
}

}  // namespace

void register_reports(py::module_ &m) {
    sup::def(m, "report_unpaid_invoices(session: Session = Depends(get_session))", &unpaid_fn,
             "Route handler and report: every invoice of a patient that is not cancelled and still has\n"
             "a balance, largest balance first. The host receives a list of {'invoice_id',\n"
             "'patient_id', 'patient_name' (the id as text when the patient is gone), 'status',\n"
             "'total', 'paid', 'balance'}. Raises the database's errors.");
}

}  // namespace ledgerlens
