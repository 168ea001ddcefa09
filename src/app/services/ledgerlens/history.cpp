// A patient's recent payments, with their reversal rows folded in, invoice
// labels, lifecycle states and the actions each row allows.
#include "internal.hpp"

#include <algorithm>
#include <map>

namespace ll {

namespace {

struct Item {
    py::object description;  // str
    long long tpi;           // 0 when none
};

py::object in_list(const sup::Keep &model, const sup::Keep &name, const std::vector<long long> &ids) {
    py::list values;
    for (long long id : ids) values.append(integer(id));
    return col(model, name).attr(a_in_.get())(values);
}

struct History {
    py::handle session;
    py::object refund_prefix;  // PATIENT_CREDIT_REFUND_NOTE_PREFIX + ":"
    py::object delete_marker;

    bool credit_refund(py::handle note) { return sup::startswith(note, refund_prefix); }

    py::object kind(py::handle pay, py::handle note) {
        if (credit_refund(note)) return py::str("credit_refund");
        if (!flag(attr(pay, a_is_reversal).ptr())) return py::str("payment");
        if (flag(attr(pay, a_is_reversed).ptr())) return py::str("refund_undone");
        int has = PySequence_Contains(note.ptr(), delete_marker.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) return py::str("delete_request_refund");
        return py::str("refund");
    }

    py::dict entry(py::handle pay) {
        py::str note = text_of(attr(pay, a_note).ptr());
        py::dict d;
        d["id"] = integer(id_of(attr(pay, a_id).ptr()));
        d["created_at"] = attr(pay, a_created_at);
        d["payment_date"] = accounting_date(session, pay, py::handle());
        d["amount"] = fl(num(attr(pay, a_amount).ptr()));
        d["note"] = note;
        d["kind"] = kind(pay, note);
        d["is_reversal"] = py::bool_(flag(attr(pay, a_is_reversal).ptr()));
        d["is_reversed"] = py::bool_(flag(attr(pay, a_is_reversed).ptr()));
        return d;
    }
};

// Newest first: created_at (else updated_at) descending, then id descending;
// rows with neither time come last.
void newest_first(std::vector<py::object> &rows) {
    struct Key {
        py::object when;
        long long id;
        py::object row;
    };
    std::vector<Key> keys;
    for (auto &r : rows) {
        py::object when = attr(r, a_created_at);
        if (when.is_none()) when = attr(r, a_updated_at);
        keys.push_back({when, id_of(attr(r, a_id).ptr()), r});
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
        bool an = a.when.is_none(), bn = b.when.is_none();
        if (an != bn) return bn;
        if (!an) {
            int gt = PyObject_RichCompareBool(a.when.ptr(), b.when.ptr(), Py_GT);
            if (gt < 0) throw py::error_already_set();
            if (gt) return true;
            int lt = PyObject_RichCompareBool(a.when.ptr(), b.when.ptr(), Py_LT);
            if (lt < 0) throw py::error_already_set();
            if (lt) return false;
        }
        return a.id > b.id;
    });
    for (size_t i = 0; i < keys.size(); ++i) rows[i] = keys[i].row;
}

py::object recent_fn(py::handle patient_id, py::handle limit_arg, py::handle session) {
    long long lim = flag(limit_arg.ptr()) ? sup::to_ll(limit_arg.ptr()) : 20;
    lim = std::max(1LL, std::min(100LL, lim));
    py::list out;

    py::object stmt = q_select.call(col(m_Invoice, a_id), col(m_Invoice, a_notes), col(m_Invoice, a_status));
    stmt = where(stmt, {rich(col(m_Invoice, a_patient_id), patient_id, Py_EQ)});
    std::map<long long, py::object> notes_map, status_map;
    each_row(exec_all(session, stmt), [&](PyObject *row) {
        py::object t = sup::steal(PySequence_Tuple(row));
        long long id = id_of(cell(t.ptr(), 0));
        if (id == 0) return;
        notes_map[id] = text_of(cell(t.ptr(), 1));
        status_map[id] = text_of(cell(t.ptr(), 2));
    });
    if (notes_map.empty()) return out;

    std::vector<long long> inv_ids;
    for (auto &kv : notes_map) inv_ids.push_back(kv.first);
    stmt = where(q_select.call(m_Payment.obj()), {in_list(m_Payment, a_invoice_id, inv_ids)});
    stmt = order_by(stmt, {col(m_Payment, a_payment_date).attr(a_desc.get())(), col(m_Payment, a_id).attr(a_desc.get())()});
    stmt = stmt.attr(a_limit.get())(integer(std::max(6 * lim, 120LL)));
    py::list fetched = exec_all(session, stmt);

    std::unordered_set<long long> fetched_ids;
    each_row(fetched, [&](PyObject *p) { fetched_ids.insert(id_of(attr(p, a_id).ptr())); });
    std::vector<long long> outside;
    each_row(fetched, [&](PyObject *p) {
        if (!flag(attr(p, a_is_reversal).ptr())) return;
        long long oid = id_of(attr(p, a_original_payment_id).ptr());
        if (oid > 0 && !fetched_ids.count(oid)) outside.push_back(oid);
    });
    if (!outside.empty()) {
        std::sort(outside.begin(), outside.end());
        outside.erase(std::unique(outside.begin(), outside.end()), outside.end());
        py::list more = exec_all(session, where(q_select.call(m_Payment.obj()), {in_list(m_Payment, a_id, outside)}));
        each_row(more, [&](PyObject *p) { fetched.append(p); });
    }

    std::vector<long long> pay_invoices;
    each_row(fetched, [&](PyObject *p) {
        long long inv = id_of(attr(p, a_invoice_id).ptr());
        if (inv != 0) pay_invoices.push_back(inv);
    });
    std::sort(pay_invoices.begin(), pay_invoices.end());
    pay_invoices.erase(std::unique(pay_invoices.begin(), pay_invoices.end()), pay_invoices.end());

    std::unordered_map<long long, std::vector<Item>> items;
    std::unordered_map<long long, py::object> titles;
    if (!pay_invoices.empty()) {
        stmt = q_select.call(col(m_InvoiceItem, a_invoice_id), col(m_InvoiceItem, a_description),
                             col(m_InvoiceItem, a_treatment_plan_item_id));
        stmt = where(stmt, {in_list(m_InvoiceItem, a_invoice_id, pay_invoices)});
        std::vector<long long> tpis;
        each_row(exec_all(session, stmt), [&](PyObject *row) {
            py::object t = sup::steal(PySequence_Tuple(row));
            long long inv = id_of(cell(t.ptr(), 0));
            if (inv <= 0) return;
            long long tpi = id_of(cell(t.ptr(), 2));
            items[inv].push_back({text_of(cell(t.ptr(), 1)), tpi});
            if (tpi != 0) tpis.push_back(tpi);
        });
        if (!tpis.empty()) {
            std::sort(tpis.begin(), tpis.end());
            tpis.erase(std::unique(tpis.begin(), tpis.end()), tpis.end());
            stmt = where(q_select.call(col(m_TreatmentPlanItem, a_id), col(m_TreatmentPlanItem, a_title)),
                         {in_list(m_TreatmentPlanItem, a_id, tpis)});
            each_row(exec_all(session, stmt), [&](PyObject *row) {
                py::object t = sup::steal(PySequence_Tuple(row));
                long long id = id_of(cell(t.ptr(), 0));
                if (id != 0) titles[id] = text_of(cell(t.ptr(), 1));
            });
        }
    }

    const std::string sep = " \u2014 #";
    std::unordered_map<long long, py::object> labels;
    for (long long inv : pay_invoices) {
        auto it = items.find(inv);
        size_t n = it == items.end() ? 0 : it->second.size();
        std::string label;
        if (n == 1 && it->second[0].tpi != 0) {
            const Item &item = it->second[0];
            auto t = titles.find(item.tpi);
            py::object name = (t != titles.end() && PyUnicode_GET_LENGTH(t->second.ptr()) > 0) ? t->second : item.description;
            label = sup::utf8(name) + sep + std::to_string(item.tpi);
        } else if (notes_map.count(inv) && same_text(notes_map[inv].ptr(), c_credit_notes.ptr())) {
            label = "\u0631\u0635\u064a\u062f \u062f\u0627\u0626\u0646";
        } else if (n == 1) {
            const Item &item = it->second[0];
            label = (PyUnicode_GET_LENGTH(item.description.ptr()) > 0 ? sup::utf8(item.description)
                                                                       : std::string("\u0641\u0627\u062a\u0648\u0631\u0629")) +
                    sep + std::to_string(inv);
        } else {
            label = "\u0641\u0627\u062a\u0648\u0631\u0629 #" + std::to_string(inv);
        }
        labels[inv] = sup::text(label);
    }

    std::unordered_map<long long, std::vector<py::object>> reversals;
    std::vector<py::object> unlinked, ordinary;
    each_row(fetched, [&](PyObject *p) {
        py::object pay = py::reinterpret_borrow<py::object>(p);
        if (id_of(attr(pay, a_id).ptr()) <= 0) return;
        if (flag(attr(pay, a_is_reversal).ptr())) {
            long long oid = id_of(attr(pay, a_original_payment_id).ptr());
            if (oid > 0)
                reversals[oid].push_back(pay);
            else
                unlinked.push_back(pay);
        } else {
            ordinary.push_back(pay);
        }
    });

    History h{session, sup::steal(PyNumber_Add(text_of(G("PATIENT_CREDIT_REFUND_NOTE_PREFIX").ptr()).ptr(), py::str(":").ptr())),
              py::str("Converted from delete request")};
    auto lookup = [](std::unordered_map<long long, py::object> &m, long long k) -> py::object {
        auto it = m.find(k);
        return it == m.end() ? s_empty.obj() : it->second;
    };
    auto status_of = [&](long long inv) -> py::object {
        auto it = status_map.find(inv);
        return it == status_map.end() ? s_empty.obj() : it->second;
    };

    struct Out {
        std::string day;
        long long id;
        py::dict row;
    };
    std::vector<Out> rows;
    auto base_row = [&](py::dict &own, long long inv) {
        py::dict d;
        d["id"] = own["id"];
        d["created_at"] = own["created_at"];
        d["payment_date"] = own["payment_date"];
        d["amount"] = own["amount"];
        d["note"] = own["note"];
        d["latest_history_note"] = s_empty.obj();
        d["related"] = lookup(labels, inv);
        d["invoice_id"] = integer(inv);
        d["invoice_status"] = status_of(inv);
        d["is_reversal"] = own["is_reversal"];
        d["is_reversed"] = own["is_reversed"];
        return d;
    };

    for (auto &pay : ordinary) {
        long long id = id_of(attr(pay, a_id).ptr());
        long long inv = id_of(attr(pay, a_invoice_id).ptr());
        std::vector<py::object> revs;
        auto rv = reversals.find(id);
        if (rv != reversals.end()) revs = rv->second;
        newest_first(revs);
        py::list active_ids;
        for (auto &r : revs)
            if (!flag(attr(r, a_is_reversed).ptr())) active_ids.append(integer(id_of(attr(r, a_id).ptr())));
        bool refunded = PyList_GET_SIZE(active_ids.ptr()) > 0;
        py::dict own = h.entry(pay);
        py::list history;
        history.append(own);
        for (auto &r : revs) history.append(h.entry(r));
        bool credit_refund = h.credit_refund(own["note"]);
        py::dict d = base_row(own, inv);
        if (PyList_GET_SIZE(history.ptr()) > 1) d["latest_history_note"] = history[1]["note"];
        d["lifecycle_state"] = py::str(refunded ? "refunded" : "active");
        d["history"] = history;
        d["history_count"] = integer(static_cast<long long>(revs.size()));
        d["active_refund_id"] = refunded ? py::object(active_ids[0]) : integer(0);
        d["active_refund_ids"] = active_ids;
        bool can = !refunded && !credit_refund;
        d["can_reverse"] = py::bool_(can);
        d["can_undo_reversal"] = py::bool_(refunded && !credit_refund);
        d["can_edit"] = py::bool_(can);
        d["can_delete"] = py::bool_(can);
        rows.push_back({sup::utf8(own["payment_date"]), id, d});
    }
    for (auto &rev : unlinked) {
        long long id = id_of(attr(rev, a_id).ptr());
        long long inv = id_of(attr(rev, a_invoice_id).ptr());
        py::dict own = h.entry(rev);
        py::dict d = base_row(own, inv);
        py::list history;
        history.append(own);
        py::list ids;
        ids.append(integer(id));
        d["lifecycle_state"] = py::str("audit_only");
        d["history"] = history;
        d["history_count"] = integer(0);
        d["active_refund_id"] = integer(id);
        d["active_refund_ids"] = ids;
        d["can_reverse"] = py::bool_(false);
        d["can_undo_reversal"] = py::bool_(!flag(attr(rev, a_is_reversed).ptr()));
        d["can_edit"] = py::bool_(false);
        d["can_delete"] = py::bool_(false);
        rows.push_back({sup::utf8(own["payment_date"]), id, d});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Out &a, const Out &b) {
        if (a.day != b.day) return a.day > b.day;
        return a.id > b.id;
    });
    for (size_t i = 0; i < rows.size() && static_cast<long long>(i) < lim; ++i) out.append(rows[i].row);
    return out;
}

}  // namespace

void def_history(py::module_ &m) {
    sup::def(m, "patient_recent_payments(patient_id: int, limit: int = 20, session: Session = Depends(get_session))",
             &recent_fn);
}

}  // namespace ll
