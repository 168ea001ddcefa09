// Per-patient money pictures: treatment summaries, the debtors report and
// the creditors report. Each values standalone invoices and reassigns
// exam-fee payments by its own rule.
#include "internal.hpp"

#include <algorithm>

namespace ll {

namespace {

struct PatientSums {
    double plan = 0.0, done = 0.0, paid = 0.0;
    long long items = 0;
    py::object last;  // day text, unset when none
};

struct InvoiceInfo {
    long long patient = 0;
    double discount = 0.0;
    py::object status;  // str(status or "")
    py::object notes;   // str(notes or "")
};

struct ItemSums {
    long long count = 0;
    double subtotal = 0.0;
    bool linked = false;
};

bool is_cancelled(const py::object &status_text) { return same_text(status_text.ptr(), s_cancelled.ptr()); }
bool is_done(PyObject *status) { return same_text(trimmed(status).ptr(), s_done.ptr()); }

py::tuple typed(const sup::Keep &model, std::initializer_list<const char *> names) {
    py::object c = model.attr("__table__").attr("c");
    py::tuple out(names.size());
    size_t i = 0;
    for (const char *n : names) out[i++] = c[n];
    return out;
}

bool needs_typing(py::handle session) { return sup::dialect_name(session) != "postgresql"; }

std::string cols(const sup::Keep &model, std::initializer_list<const char *> names) {
    std::string s;
    for (const char *n : names) {
        if (!s.empty()) s += ", ";
        s += column(model, n);
    }
    return s;
}

// float(qty or 1.0)
double qty_or_one(PyObject *v) { return flag(v) ? num(v) : 1.0; }

// The items of the candidate invoices: count, sum of price times quantity, link.
void add_item(std::unordered_map<long long, ItemSums> &items, PyObject *row) {
    long long inv = id_of(cell(row, 0));
    ItemSums &s = items[inv];
    s.count += 1;
    s.subtotal += num(cell(row, 2)) * qty_or_one(cell(row, 3));
    if (flag(cell(row, 1))) s.linked = true;
}

void keep_latest(py::object &last, PyObject *day) {
    if (PyUnicode_GET_LENGTH(day) == 0) return;
    if (!last) {
        last = py::reinterpret_borrow<py::object>(day);
        return;
    }
    int gt = PyObject_RichCompareBool(day, last.ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    if (gt) last = py::reinterpret_borrow<py::object>(day);
}

py::object last_or_none(const py::object &last) { return last ? last : py::none(); }

// ---- treatment summaries ------------------------------------------------------

py::dict summary_doc(double plan, double done, double paid, long long items, py::object last) {
    double remaining = plan - paid, debt = done - paid, credit = paid - done;
    if (remaining < 0.0) remaining = 0.0;
    if (debt < 0.0) debt = 0.0;
    if (credit < 0.0) credit = 0.0;
    py::dict d;
    d["plan_total"] = fl(plan);
    d["done_total"] = fl(done);
    d["paid"] = fl(paid);
    d["paid_total"] = fl(paid);
    d["remaining"] = fl(remaining);
    d["remaining_total"] = fl(remaining);
    d["debt"] = fl(debt);
    d["credit"] = fl(credit);
    d["items"] = integer(items);
    d["last_payment_date"] = last;
    return d;
}

py::object empty_summary_fn() { return summary_doc(0.0, 0.0, 0.0, 0, py::none()); }

// int(x) of an accepted patient id; false when it cannot be had.
bool accept_id(PyObject *v, long long &out) {
    try {
        py::object i = sup::steal(PyNumber_Long(v));
        out = sup::to_ll(i.ptr());
        return true;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError)) return false;
        throw;
    }
}

py::dict summaries(py::handle session, py::handle patient_ids) {
    std::vector<long long> ids;
    std::unordered_set<long long> seen_ids;
    py::dict out;
    if (!patient_ids.is_none() && sup::truthy(patient_ids)) {
        py::object it = sup::steal(PyObject_GetIter(patient_ids.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            py::object v = py::reinterpret_steal<py::object>(raw);
            long long id;
            if (!accept_id(v.ptr(), id) || id <= 0 || seen_ids.count(id)) continue;
            seen_ids.insert(id);
            ids.push_back(id);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (ids.empty()) return out;

    std::unordered_map<long long, PatientSums> by_patient;
    for (long long id : ids) by_patient[id];

    std::string sql = "SELECT " + cols(m_TreatmentPlanItem, {"patient_id", "status", "suggested_price", "discount",
                                                            "executed_final_price"}) +
                      " FROM " + table(m_TreatmentPlanItem) + " WHERE " + column(m_TreatmentPlanItem, "patient_id") + " IN ";
    append_ids(sql, ids);
    fetch_batches(session, sql, py::handle(), [&](PyObject *row) {
        long long pid = id_of(cell(row, 0));
        if (pid <= 0) return;
        auto p = by_patient.find(pid);
        if (p == by_patient.end()) return;
        double amount = final_amount(cell(row, 1), cell(row, 2), cell(row, 3), cell(row, 4));
        p->second.plan += amount;
        p->second.items += 1;
        if (is_done(cell(row, 1))) p->second.done += amount;
    });

    sql = "SELECT " + cols(m_Invoice, {"id", "patient_id", "discount", "status", "notes"}) + " FROM " + table(m_Invoice) +
          " WHERE " + column(m_Invoice, "patient_id") + " IN ";
    append_ids(sql, ids);
    std::unordered_map<long long, InvoiceInfo> invoices;
    std::unordered_map<long long, long long> latest_exam;
    std::vector<long long> candidates;
    fetch_batches(session, sql, py::handle(), [&](PyObject *row) {
        long long inv = id_of(cell(row, 0));
        if (inv <= 0) return;
        long long pid = id_of(cell(row, 1));
        InvoiceInfo &info = invoices[inv];
        info.patient = pid;
        info.discount = num(cell(row, 2));
        info.status = text_of(cell(row, 3));
        info.notes = text_of(cell(row, 4));
        if (is_cancelled(info.status)) return;
        if (is_exam_fee_notes(info.notes.ptr())) {
            long long &l = latest_exam[pid];
            l = std::max(l, inv);
        }
        if (!same_text(info.notes.ptr(), c_credit_notes.ptr())) candidates.push_back(inv);
    });

    std::unordered_map<long long, ItemSums> items;
    if (!candidates.empty()) {
        sql = "SELECT " + cols(m_InvoiceItem, {"invoice_id", "treatment_plan_item_id", "unit_price", "qty"}) + " FROM " +
              table(m_InvoiceItem) + " WHERE " + column(m_InvoiceItem, "invoice_id") + " IN ";
        append_ids(sql, candidates);
        fetch_batches(session, sql, py::handle(), [&](PyObject *row) { add_item(items, row); });
    }
    for (long long inv : candidates) {
        auto it = items.find(inv);
        if (it == items.end() || it->second.count == 0 || it->second.linked) continue;
        const InvoiceInfo &info = invoices[inv];
        double total = sup::round2(it->second.subtotal) - info.discount;
        if (total < 0.0) total = 0.0;
        total = sup::round2(total);
        auto p = by_patient.find(info.patient);
        if (p == by_patient.end()) continue;
        p->second.plan += total;
        p->second.done += total;
    }

    if (!invoices.empty()) {
        std::vector<long long> invoice_ids;
        for (auto &kv : invoices) invoice_ids.push_back(kv.first);
        std::sort(invoice_ids.begin(), invoice_ids.end());
        sql = "SELECT " + cols(m_Payment, {"invoice_id", "amount", "created_at", "payment_date", "is_reversal", "is_reversed"}) +
              " FROM " + table(m_Payment) + " WHERE " + column(m_Payment, "invoice_id") + " IN ";
        append_ids(sql, invoice_ids);
        py::object types;
        if (needs_typing(session))
            types = typed(m_Payment, {"invoice_id", "amount", "created_at", "payment_date", "is_reversal", "is_reversed"});
        fetch_batches(session, sql, types, [&](PyObject *row) {
            auto inv = invoices.find(id_of(cell(row, 0)));
            if (inv == invoices.end()) return;
            long long pid = inv->second.patient;
            auto p = by_patient.find(pid);
            if (p == by_patient.end()) return;
            bool rev = flag(cell(row, 4)), revd = flag(cell(row, 5));
            py::object effective = inv->second.status;
            if (is_cancelled(effective) && !rev && !revd && sup::startswith(inv->second.notes, s_exam_prefix.get())) {
                auto l = latest_exam.find(pid);
                if (l != latest_exam.end() && l->second > 0) effective = invoices[l->second].status;
            }
            if (!counts_in_balance(effective.ptr(), rev, revd)) return;
            double amount = num(cell(row, 1));
            p->second.paid += amount;
            if (amount > 0.0 && !rev) {
                py::str day = date_from_values(cell(row, 3), cell(row, 2));
                keep_latest(p->second.last, day.ptr());
            }
        });
    }

    for (long long id : ids) {
        const PatientSums &s = by_patient[id];
        out[integer(id)] = summary_doc(s.plan, s.done, s.paid, s.items, last_or_none(s.last));
    }
    return out;
}

py::object summaries_fn(py::handle patient_ids, py::handle session) { return summaries(session, patient_ids); }

py::object summary_fn(py::handle patient_id, py::handle session) {
    long long id = 0;
    if (!accept_id(patient_id.ptr(), id)) id = 0;
    if (id <= 0) return empty_summary_fn();
    py::list one;
    one.append(integer(id));
    py::dict all = summaries(session, one);
    PyObject *hit = PyDict_GetItemWithError(all.ptr(), integer(id).ptr());
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    return empty_summary_fn();
}

// ---- debtors ---------------------------------------------------------------------

py::object debtors_fn(py::handle session, py::handle from_date, py::handle to_date, py::handle include_all_dates) {
    py::list patients = fetch(session, "SELECT " + cols(m_Patient, {"id", "full_name"}) + " FROM " + table(m_Patient));
    py::list out;
    if (PyList_GET_SIZE(patients.ptr()) == 0) return out;

    std::unordered_map<long long, PatientSums> by_patient;
    fetch_batches(session, "SELECT " +
                                cols(m_TreatmentPlanItem,
                                     {"patient_id", "status", "suggested_price", "discount", "executed_final_price"}) +
                                " FROM " + table(m_TreatmentPlanItem), py::handle(),
             [&](PyObject *row) {
                 long long pid = id_of(cell(row, 0));
                 if (pid <= 0) return;
                 double amount = final_amount(cell(row, 1), cell(row, 2), cell(row, 3), cell(row, 4));
                 PatientSums &p = by_patient[pid];
                 p.plan += amount;
                 if (is_done(cell(row, 1))) p.done += amount;
             });

    std::unordered_map<long long, InvoiceInfo> invoices;
    std::vector<long long> candidates;
    fetch_batches(session, "SELECT " + cols(m_Invoice, {"id", "patient_id", "discount", "status", "notes"}) + " FROM " +
                                table(m_Invoice), py::handle(),
             [&](PyObject *row) {
                 long long inv = id_of(cell(row, 0));
                 if (inv <= 0) return;
                 InvoiceInfo &info = invoices[inv];
                 info.patient = id_of(cell(row, 1));
                 info.discount = num(cell(row, 2));
                 info.status = text_of(cell(row, 3));
                 if (info.patient > 0 && !is_cancelled(info.status) &&
                     !same_text(text_of(cell(row, 4)).ptr(), c_credit_notes.ptr()))
                     candidates.push_back(inv);
             });

    if (!candidates.empty()) {
        std::unordered_map<long long, ItemSums> items;
        std::string sql = "SELECT " + cols(m_InvoiceItem, {"invoice_id", "treatment_plan_item_id", "unit_price", "qty"}) +
                          " FROM " + table(m_InvoiceItem) + " WHERE " + column(m_InvoiceItem, "invoice_id") + " IN ";
        append_ids(sql, candidates);
        fetch_batches(session, sql, py::handle(), [&](PyObject *row) {
            if (id_of(cell(row, 0)) > 0) add_item(items, row);
        });
        for (long long inv : candidates) {
            auto it = items.find(inv);
            if (it == items.end() || it->second.count == 0 || it->second.linked) continue;
            const InvoiceInfo &info = invoices[inv];
            if (info.patient <= 0) continue;
            double total = it->second.subtotal - info.discount;
            if (total < 0.0) total = 0.0;
            if (total > 0.0) {
                PatientSums &p = by_patient[info.patient];
                p.plan += total;
                p.done += total;
            }
        }
    }

    std::string pay_sql = "SELECT " +
                          cols(m_Payment, {"invoice_id", "amount", "created_at", "payment_date", "is_reversal", "is_reversed"}) +
                          " FROM " + table(m_Payment);
    py::object types;
    if (needs_typing(session))
        types = typed(m_Payment, {"invoice_id", "amount", "created_at", "payment_date", "is_reversal", "is_reversed"});
    fetch_batches(session, pay_sql, types, [&](PyObject *row) {
        auto inv = invoices.find(id_of(cell(row, 0)));
        if (inv == invoices.end() || inv->second.patient <= 0) return;
        bool rev = flag(cell(row, 4)), revd = flag(cell(row, 5));
        if (!counts_in_balance(inv->second.status.ptr(), rev, revd)) return;
        double amount = num(cell(row, 1));
        PatientSums &p = by_patient[inv->second.patient];
        p.paid += amount;
        if (amount > 0.0 && !rev) {
            py::str day = date_from_values(cell(row, 3), cell(row, 2));
            keep_latest(p.last, day.ptr());
        }
    });

    bool filtered = !sup::truthy(include_all_dates) && sup::truthy(from_date) && sup::truthy(to_date);
    std::unordered_set<long long> active;
    if (filtered) {
        py::object pair = G("_date_range_start_end_utc")(from_date, to_date);
        py::object start = pair[py::int_(0)], end = pair[py::int_(1)];
        auto mark = [&](const sup::Keep &model, const sup::Keep &when) {
            py::object c = col(model, when);
            py::object stmt = where(q_select.call(col(model, a_patient_id)), {rich(c, start, Py_GE), rich(c, end, Py_LT)});
            each_row(exec_all(session, stmt), [&](PyObject *row) {
                PyObject *v = row;
                if (PyTuple_Check(row) && PyTuple_GET_SIZE(row) > 0) v = PyTuple_GET_ITEM(row, 0);
                long long pid = id_of(v);
                if (pid > 0) active.insert(pid);
            });
        };
        mark(m_TreatmentPlanItem, a_created_at);
        mark(m_TreatmentPlanItem, a_updated_at);
        mark(m_Invoice, a_created_at);
        each_row(payments_in_date_range(session, from_date, to_date), [&](PyObject *pay) {
            auto inv = invoices.find(id_of(attr_or(pay, a_invoice_id, py::int_(0)).ptr()));
            if (inv != invoices.end() && inv->second.patient > 0) active.insert(inv->second.patient);
        });
    }

    struct Row {
        double debt;
        py::dict doc;
    };
    std::vector<Row> rows;
    each_row(patients, [&](PyObject *row) {
        long long pid = id_of(cell(row, 0));
        if (filtered && !active.count(pid)) return;
        auto p = by_patient.find(pid);
        double plan = 0.0, done = 0.0, paid = 0.0;
        py::object last;
        if (p != by_patient.end()) {
            plan = p->second.plan;
            done = p->second.done;
            paid = p->second.paid;
            last = p->second.last;
        }
        double debt = done - paid;
        if (debt < 0.0) debt = 0.0;
        if (!(debt > 0.0001)) return;
        double remaining = plan - paid;
        if (remaining < 0.0) remaining = 0.0;
        py::dict d;
        d["patient_id"] = integer(pid);
        d["patient_name"] = py::reinterpret_borrow<py::object>(cell(row, 1));
        d["plan_total"] = fl(plan);
        d["paid"] = fl(paid);
        d["remaining"] = fl(remaining);
        d["debt"] = fl(debt);
        d["last_payment"] = last_or_none(last);
        rows.push_back({debt, d});
    });
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.debt > b.debt; });
    for (auto &r : rows) out.append(r.doc);
    return out;
}

// ---- creditors ---------------------------------------------------------------------

py::object creditors_fn(py::handle session) {
    py::list patients = fetch(session, "SELECT " + cols(m_Patient, {"id", "global_file_no", "full_name", "phone"}) +
                                           " FROM " + table(m_Patient) + " WHERE " + column(m_Patient, "is_archived") +
                                           " = false ORDER BY " + column(m_Patient, "id"));
    py::list out;
    if (PyList_GET_SIZE(patients.ptr()) == 0) return out;
    struct Meta {
        py::object file_no, name, phone;
        double done = 0.0, paid = 0.0;
    };
    std::unordered_map<long long, Meta> active;
    std::vector<long long> order;
    each_row(patients, [&](PyObject *row) {
        long long pid = id_of(cell(row, 0));
        if (pid <= 0) return;
        if (!active.count(pid)) order.push_back(pid);
        Meta &m = active[pid];
        m.file_no = py::reinterpret_borrow<py::object>(cell(row, 1));
        m.name = py::reinterpret_borrow<py::object>(cell(row, 2));
        m.phone = py::reinterpret_borrow<py::object>(cell(row, 3));
    });
    if (active.empty()) return out;

    fetch_batches(session, "SELECT " +
                                cols(m_TreatmentPlanItem,
                                     {"patient_id", "status", "suggested_price", "discount", "executed_final_price"}) +
                                " FROM " + table(m_TreatmentPlanItem), py::handle(),
             [&](PyObject *row) {
                 auto p = active.find(id_of(cell(row, 0)));
                 if (p == active.end() || !is_done(cell(row, 1))) return;
                 p->second.done += final_amount(cell(row, 1), cell(row, 2), cell(row, 3), cell(row, 4));
             });

    std::unordered_map<long long, InvoiceInfo> invoices;
    std::unordered_map<long long, long long> latest_exam;
    std::vector<long long> candidates;
    std::unordered_set<long long> candidate_set;
    fetch_batches(session, "SELECT " + cols(m_Invoice, {"id", "patient_id", "discount", "status", "notes"}) + " FROM " +
                                table(m_Invoice), py::handle(),
             [&](PyObject *row) {
                 long long inv = id_of(cell(row, 0));
                 if (inv <= 0) return;
                 long long pid = id_of(cell(row, 1));
                 if (!active.count(pid)) return;
                 InvoiceInfo &info = invoices[inv];
                 info.patient = pid;
                 info.discount = num(cell(row, 2));
                 info.status = text_of(cell(row, 3));
                 info.notes = text_of(cell(row, 4));
                 if (is_cancelled(info.status)) return;
                 if (is_exam_fee_notes(info.notes.ptr())) {
                     long long &l = latest_exam[pid];
                     l = std::max(l, inv);
                 }
                 if (!same_text(info.notes.ptr(), c_credit_notes.ptr()) && candidate_set.insert(inv).second)
                     candidates.push_back(inv);
             });

    if (!candidates.empty()) {
        std::unordered_map<long long, ItemSums> items;
        fetch_batches(session, "SELECT " + cols(m_InvoiceItem, {"invoice_id", "treatment_plan_item_id", "unit_price", "qty"}) +
                                    " FROM " + table(m_InvoiceItem), py::handle(),
                 [&](PyObject *row) {
                     if (candidate_set.count(id_of(cell(row, 0)))) add_item(items, row);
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
            if (p != active.end()) p->second.done += total;
        }
    }

    fetch_batches(session, "SELECT " + cols(m_Payment, {"invoice_id", "amount", "is_reversal", "is_reversed"}) + " FROM " +
                                table(m_Payment), py::handle(),
             [&](PyObject *row) {
                 auto inv = invoices.find(id_of(cell(row, 0)));
                 if (inv == invoices.end() || inv->second.patient <= 0) return;
                 long long pid = inv->second.patient;
                 bool rev = flag(cell(row, 2)), revd = flag(cell(row, 3));
                 py::object effective = inv->second.status;
                 if (is_cancelled(effective) && !rev && !revd && sup::startswith(inv->second.notes, s_exam_prefix.get())) {
                     auto l = latest_exam.find(pid);
                     if (l != latest_exam.end() && l->second > 0) {
                         auto latest = invoices.find(l->second);
                         effective = latest != invoices.end() ? latest->second.status : s_open.obj();
                     }
                 }
                 if (!counts_in_balance(effective.ptr(), rev, revd)) return;
                 auto p = active.find(pid);
                 if (p != active.end()) p->second.paid += num(cell(row, 1));
             });

    struct Row {
        double credit;
        py::dict doc;
    };
    std::vector<Row> rows;
    for (long long pid : order) {
        const Meta &m = active[pid];
        double credit = m.paid - m.done;
        if (credit < 0.0) credit = 0.0;
        if (!(credit > 0.004)) continue;
        py::dict d;
        d["patient_id"] = integer(pid);
        d["patient_name"] = flag(m.name.ptr()) ? m.name : py::object(py::str("\u2014"));
        d["patient_file_no"] = m.file_no;
        d["patient_phone"] = flag(m.phone.ptr()) ? m.phone : s_empty.obj();
        d["credit"] = fl(credit);
        rows.push_back({credit, d});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.credit > b.credit; });
    for (auto &r : rows) out.append(r.doc);
    return out;
}

}  // namespace

void def_summaries(py::module_ &m) {
    sup::def(m, "_empty_treatment_summary()", &empty_summary_fn);
    sup::def(m, "treatment_summaries(patient_ids, session: Session = Depends(get_session))", &summaries_fn);
    sup::def(m, "treatment_summary(patient_id: int, session: Session = Depends(get_session))", &summary_fn);
    sup::def(m,
             "report_debtors(session: Session = Depends(get_session), *, from_date: Optional[str] = None, "
             "to_date: Optional[str] = None, include_all_dates: bool = True)",
             &debtors_fn);
    sup::def(m, "report_creditors(session: Session = Depends(get_session)) -> List[dict]", &creditors_fn);
}

}  // namespace ll
