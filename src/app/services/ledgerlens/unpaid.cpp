// Unpaid invoices: every invoice that is not cancelled and still has a
// balance, largest balance first.
#include "internal.hpp"

#include <algorithm>

namespace ll {

namespace {

// A loaded column value straight from the instance's dict; anything not
// loaded (expired, deferred) through the attribute itself.
py::object loaded(PyObject *obj, const sup::Keep &name) {
    PyObject **dict = _PyObject_GetDictPtr(obj);
    if (dict && *dict) {
        PyObject *v = PyDict_GetItemWithError(*dict, name.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return attr(obj, name);
}

struct InvoiceRow {
    py::object id, patient, status, discount;
};

py::object unpaid_fn(py::handle session) {
    py::list out;
    py::list invs = exec_all(session, q_select.call(m_Invoice.obj()));
    if (PyList_GET_SIZE(invs.ptr()) == 0) return out;

    std::unordered_map<long long, double> items_by_invoice;
    std::string inv_col = column(m_InvoiceItem, "invoice_id");
    std::string sql = "SELECT " + inv_col + ", SUM(" + column(m_InvoiceItem, "unit_price") + " * " +
                      column(m_InvoiceItem, "qty") + ") FROM " + table(m_InvoiceItem) + " GROUP BY " + inv_col;
    fetch_batches(session, sql, py::handle(), [&](PyObject *row) {
        if (cell(row, 0) == Py_None) return;  // items without an invoice belong to no row
        items_by_invoice[sup::to_ll(cell(row, 0))] = cell(row, 1) == Py_None ? 0.0 : sup::to_double(cell(row, 1));
    });

    std::vector<InvoiceRow> inv_rows;
    inv_rows.reserve(static_cast<size_t>(PyList_GET_SIZE(invs.ptr())));
    std::unordered_map<long long, py::object> status_by_invoice;
    each_row(invs, [&](PyObject *inv) {
        InvoiceRow r{loaded(inv, a_id), loaded(inv, a_patient_id), loaded(inv, a_status), loaded(inv, a_discount)};
        status_by_invoice[id_of(r.id.ptr())] = text_of(r.status.ptr());
        inv_rows.push_back(std::move(r));
    });

    std::string pay_sql = "SELECT " + column(m_Payment, "invoice_id") + ", " + column(m_Payment, "amount") + ", " +
                          column(m_Payment, "is_reversal") + ", " + column(m_Payment, "is_reversed") + " FROM " +
                          table(m_Payment);
    std::unordered_map<long long, double> paid_by_invoice;
    fetch_batches(session, pay_sql, py::handle(), [&](PyObject *row) {
        long long inv = id_of(cell(row, 0));
        if (inv <= 0) return;
        auto st = status_by_invoice.find(inv);
        PyObject *status = st == status_by_invoice.end() ? s_empty.ptr() : st->second.ptr();
        if (!counts_in_balance(status, flag(cell(row, 2)), flag(cell(row, 3)))) return;
        paid_by_invoice[inv] += num(cell(row, 1));
    });

    std::unordered_map<long long, py::object> pat_name;
    fetch_batches(session, "SELECT " + column(m_Patient, "id") + ", " + column(m_Patient, "full_name") + " FROM " +
                                table(m_Patient), py::handle(),
             [&](PyObject *row) { pat_name[sup::to_ll(cell(row, 0))] = py::reinterpret_borrow<py::object>(cell(row, 1)); });

    struct Row {
        double balance;
        py::dict doc;
    };
    std::vector<Row> rows;
    for (const InvoiceRow &inv : inv_rows) {
        const py::object &status = inv.status;
        if (same_text(text_of(status.ptr()).ptr(), s_cancelled.ptr())) continue;
        const py::object &patient = inv.patient;
        if (patient.is_none()) continue;  // an invoice without a patient belongs to nobody's list
        const py::object &id_obj = inv.id;
        long long id = id_of(id_obj.ptr());
        auto sub = items_by_invoice.find(id);
        double subtotal = sub == items_by_invoice.end() ? 0.0 : sub->second;
        double total = subtotal - num(inv.discount.ptr());
        if (total < 0.0) total = 0.0;
        auto pd = paid_by_invoice.find(id);
        double paid = pd == paid_by_invoice.end() ? 0.0 : pd->second;
        double bal = total - paid;
        if (bal < 0.0) bal = 0.0;
        if (!(bal > 0.0001)) continue;
        long long pid = sup::to_ll(patient.ptr());
        auto name = pat_name.find(pid);
        py::dict d;
        d["invoice_id"] = integer(sup::to_ll(id_obj.ptr()));
        d["patient_id"] = integer(pid);
        d["patient_name"] = name == pat_name.end() ? py::object(sup::text(std::to_string(pid))) : name->second;
        d["status"] = status;
        d["total"] = fl(total);
        d["paid"] = fl(paid);
        d["balance"] = fl(bal);
        rows.push_back({bal, d});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.balance > b.balance; });
    for (auto &r : rows) out.append(r.doc);
    return out;
}

}  // namespace

void def_reports(py::module_ &m) {
    sup::def(m, "report_unpaid_invoices(session: Session = Depends(get_session))", &unpaid_fn);
}

}  // namespace ll
