// A patient's recent payments, with their reversal rows folded in, invoice
// labels, lifecycle states and the actions each row allows.
//
// patient_recent_payments runs in seven phases:
//   1. the limit: int(limit) kept within 1..100, 20 when falsy;
//   2. the patient's invoices: notes and status by id (none: an empty list);
//   3. the payment window: the newest max(6 * limit, 120) payments of those
//      invoices by payment date, then the originals of reversals that fell
//      outside the window, read by id;
//   4. the invoice items of the paid invoices and the titles of their plan items;
//   5. one label per paid invoice: the plan item's title (else the item's
//      description) and "#<plan item>" for one plan-linked item, "رصيد دائن"
//      for the credit holder, the description (else "فاتورة") and "#<invoice>"
//      for one item, else "فاتورة #<invoice>";
//   6. the grouping: ordinary payments, reversals under their original, and
//      reversals that name no original;
//   7. the rows: an ordinary payment with its reversals folded in newest first,
//      its lifecycle state and actions; an unlinked reversal as an audit-only
//      row; all sorted newest accounting day first, then id, and cut at the limit.
#include "internal.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace ledgerlens {

namespace {

struct Item {
    py::object description;  // str
    long long tpi;           // 0 when none
};

using sup::rows::cell;

py::object in_list(const sup::Keep &model, const sup::Name &name, const std::vector<long long> &ids) {
    py::list values;
    for (long long id : ids) values.append(py::int_(id));
    return model.attr(name).attr("in_")(values);
}

struct History {
    py::handle session;
    py::object refund_prefix;  // PATIENT_CREDIT_REFUND_NOTE_PREFIX + ":"
    py::object delete_marker;

    bool credit_refund(py::handle note) { return sup::startswith(note, refund_prefix); }

    py::object kind(py::handle pay, py::handle note) {
        if (credit_refund(note)) return py::str("credit_refund");
        if (!sup::truthy(sup::getattr_or_none(pay, n_is_reversal))) return py::str("payment");
        if (sup::truthy(sup::getattr_or_none(pay, n_is_reversed))) return py::str("refund_undone");
        if (note.contains(delete_marker)) return py::str("delete_request_refund");
        return py::str("refund");
    }

    py::dict entry(py::handle pay) {
        py::str note = sup::str_or_empty(sup::getattr_or_none(pay, "note"));
        return py::dict("id"_a = sup::ll_or_zero(sup::getattr_or_none(pay, n_id)), "created_at"_a = sup::getattr_or_none(pay, n_created_at),
                        "payment_date"_a = accounting_date(session, pay, py::handle()),
                        "amount"_a = sup::float_or_zero(sup::getattr_or_none(pay, n_amount)), "note"_a = note,
                        "kind"_a = kind(pay, note), "is_reversal"_a = sup::truthy(sup::getattr_or_none(pay, n_is_reversal)),
                        "is_reversed"_a = sup::truthy(sup::getattr_or_none(pay, n_is_reversed)));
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
        py::object when = sup::getattr_or_none(r, n_created_at);
        if (when.is_none()) when = sup::getattr_or_none(r, n_updated_at);
        keys.push_back({when, sup::ll_or_zero(sup::getattr_or_none(r, n_id)), r});
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
        bool an = a.when.is_none(), bn = b.when.is_none();
        if (an != bn) return bn;
        if (!an) {
            if (sup::greater(a.when, b.when)) return true;
            if (sup::less(a.when, b.when)) return false;
        }
        return a.id > b.id;
    });
    for (size_t i = 0; i < keys.size(); ++i) rows[i] = keys[i].row;
}

// An integer outside 64 bits, which no stored id reaches (SQLite's driver
// cannot even bind it).
bool past_64_bits(py::handle value) {
    return py::isinstance<py::int_>(value) &&
           (sup::compare_bool(value, py::int_(std::numeric_limits<long long>::max()), Py_GT) ||
            sup::compare_bool(value, py::int_(std::numeric_limits<long long>::min()), Py_LT));
}

py::object recent_fn(py::handle patient_id_arg, py::handle limit_arg, py::handle session) {
    // An id given as text is the number it spells: bound as text, PostgreSQL
    // would cast it to the column's type and fail where that cannot hold it.
    py::object patient_id = py::reinterpret_borrow<py::object>(patient_id_arg);
    if (py::isinstance<py::str>(patient_id)) {
        patient_id = sup::int_or_none(patient_id);
        if (patient_id.is_none()) return py::list();  // spells no number: names no patient
    }
    if (past_64_bits(patient_id)) return py::list();  // names no patient
    // 1. the limit
    // int(limit) at any size, then kept within 1..100
    long long lim = 20;
    if (sup::truthy(limit_arg)) {
        py::object as_int = sup::to_int(limit_arg);
        lim = sup::compare_bool(as_int, py::int_(100), Py_GT) ? 100
              : sup::compare_bool(as_int, py::int_(1), Py_LT) ? 1 : sup::to_ll(as_int);
    }
    py::list out;

    // 2. the patient's invoices
    py::object stmt = st.select.call(st.Invoice.attr(n_id), st.Invoice.attr("notes"), st.Invoice.attr("status"));
    stmt = sup::where(stmt, {sup::sql_eq(st.Invoice.attr("patient_id"), patient_id)});
    std::map<long long, py::object> notes_map, status_map;
    for (PyObject *row : sup::rows::tuples(sup::exec_all(session, stmt), 3)) {
        long long id = sup::ll_or_zero(cell(row, 0));
        if (id == 0) continue;
        notes_map[id] = sup::str_or_empty(cell(row, 1));
        status_map[id] = sup::str_or_empty(cell(row, 2));
    }
    if (notes_map.empty()) return out;

    // 3. the payment window, and the originals of reversals outside it
    std::vector<long long> inv_ids;
    for (auto &kv : notes_map) inv_ids.push_back(kv.first);
    stmt = sup::where(st.select.call(st.Payment.get()), {in_list(st.Payment, n_invoice_id, inv_ids)});
    stmt = stmt.attr("order_by")(st.Payment.attr(n_payment_date).attr("desc")(), st.Payment.attr(n_id).attr("desc")());
    stmt = stmt.attr("limit")(py::int_(std::max(6 * lim, 120LL)));
    py::list fetched = sup::exec_all(session, stmt);

    std::unordered_set<long long> fetched_ids;
    for (py::handle p : fetched) fetched_ids.insert(sup::ll_or_zero(sup::getattr_or_none(p, n_id)));
    std::vector<long long> outside;
    for (py::handle p : fetched) {
        if (!sup::truthy(sup::getattr_or_none(p, n_is_reversal))) continue;
        long long oid = sup::ll_or_zero(sup::getattr_or_none(p, n_original_payment_id));
        if (oid > 0 && !fetched_ids.count(oid)) outside.push_back(oid);
    }
    if (!outside.empty()) {
        std::sort(outside.begin(), outside.end());
        outside.erase(std::unique(outside.begin(), outside.end()), outside.end());
        py::list more = sup::exec_all(session, sup::where(st.select.call(st.Payment.get()), {in_list(st.Payment, n_id, outside)}));
        for (py::handle p : more) fetched.append(p);
    }

    // 4. items of the paid invoices and their plan items' titles
    std::vector<long long> pay_invoices;
    for (py::handle p : fetched) {
        long long inv = sup::ll_or_zero(sup::getattr_or_none(p, n_invoice_id));
        if (inv != 0) pay_invoices.push_back(inv);
    }
    std::sort(pay_invoices.begin(), pay_invoices.end());
    pay_invoices.erase(std::unique(pay_invoices.begin(), pay_invoices.end()), pay_invoices.end());

    std::unordered_map<long long, std::vector<Item>> items;
    std::unordered_map<long long, py::object> titles;
    if (!pay_invoices.empty()) {
        stmt = st.select.call(st.InvoiceItem.attr(n_invoice_id), st.InvoiceItem.attr("description"),
                              st.InvoiceItem.attr("treatment_plan_item_id"));
        stmt = sup::where(stmt, {in_list(st.InvoiceItem, n_invoice_id, pay_invoices)});
        std::vector<long long> tpis;
        for (PyObject *row : sup::rows::tuples(sup::exec_all(session, stmt), 3)) {
            long long inv = sup::ll_or_zero(cell(row, 0));
            if (inv <= 0) continue;
            long long tpi = sup::ll_or_zero(cell(row, 2));
            items[inv].push_back({sup::str_or_empty(cell(row, 1)), tpi});
            if (tpi != 0) tpis.push_back(tpi);
        }
        if (!tpis.empty()) {
            std::sort(tpis.begin(), tpis.end());
            tpis.erase(std::unique(tpis.begin(), tpis.end()), tpis.end());
            stmt = sup::where(st.select.call(st.TreatmentPlanItem.attr(n_id), st.TreatmentPlanItem.attr("title")),
                              {in_list(st.TreatmentPlanItem, n_id, tpis)});
            for (PyObject *row : sup::rows::tuples(sup::exec_all(session, stmt), 2)) {
                long long id = sup::ll_or_zero(cell(row, 0));
                if (id != 0) titles[id] = sup::str_or_empty(cell(row, 1));
            }
        }
    }

    // 5. one label per paid invoice
    const std::string sep = " — #";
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
        } else if (notes_map.count(inv) && sup::equals(notes_map[inv], st.credit_notes.get())) {
            label = "رصيد دائن";
        } else if (n == 1) {
            const Item &item = it->second[0];
            label = (PyUnicode_GET_LENGTH(item.description.ptr()) > 0 ? sup::utf8(item.description)
                                                                       : std::string("فاتورة")) +
                    sep + std::to_string(inv);
        } else {
            label = "فاتورة #" + std::to_string(inv);
        }
        labels[inv] = sup::text(label);
    }

    // 6. ordinary payments, reversals by original, unlinked reversals
    std::unordered_map<long long, std::vector<py::object>> reversals;
    std::vector<py::object> unlinked, ordinary;
    for (py::handle p : fetched) {
        py::object pay = py::reinterpret_borrow<py::object>(p);
        if (sup::ll_or_zero(sup::getattr_or_none(pay, n_id)) <= 0) continue;
        if (sup::truthy(sup::getattr_or_none(pay, n_is_reversal))) {
            long long oid = sup::ll_or_zero(sup::getattr_or_none(pay, n_original_payment_id));
            if (oid > 0)
                reversals[oid].push_back(pay);
            else
                unlinked.push_back(pay);
        } else {
            ordinary.push_back(pay);
        }
    }

    // 7. the rows: folded histories and actions, newest day first, cut at the limit
    History h{session, sup::str_or_empty(G("PATIENT_CREDIT_REFUND_NOTE_PREFIX")) + py::str(":"),
              py::str("Converted from delete request")};
    auto lookup = [](std::unordered_map<long long, py::object> &m, long long k) -> py::object {
        auto it = m.find(k);
        return it == m.end() ? py::object(py::str("")) : it->second;
    };
    auto status_of = [&](long long inv) -> py::object {
        auto it = status_map.find(inv);
        return it == status_map.end() ? py::object(py::str("")) : it->second;
    };

    struct Out {
        std::string day;
        long long id;
        py::dict row;
    };
    std::vector<Out> rows;
    auto base_row = [&](py::dict &own, long long inv) {
        return py::dict("id"_a = own[n_id.get()], "created_at"_a = own[n_created_at.get()], "payment_date"_a = own[n_payment_date.get()],
                        "amount"_a = own[n_amount.get()], "note"_a = own["note"], "latest_history_note"_a = "",
                        "related"_a = lookup(labels, inv), "invoice_id"_a = inv, "invoice_status"_a = status_of(inv),
                        "is_reversal"_a = own[n_is_reversal.get()], "is_reversed"_a = own[n_is_reversed.get()]);
    };

    for (auto &pay : ordinary) {
        long long id = sup::ll_or_zero(sup::getattr_or_none(pay, n_id));
        long long inv = sup::ll_or_zero(sup::getattr_or_none(pay, n_invoice_id));
        std::vector<py::object> revs;
        auto rv = reversals.find(id);
        if (rv != reversals.end()) revs = rv->second;
        newest_first(revs);
        py::list active_ids;
        for (auto &r : revs)
            if (!sup::truthy(sup::getattr_or_none(r, n_is_reversed))) active_ids.append(py::int_(sup::ll_or_zero(sup::getattr_or_none(r, n_id))));
        bool refunded = PyList_GET_SIZE(active_ids.ptr()) > 0;
        py::dict own = h.entry(pay);
        py::list history;
        history.append(own);
        for (auto &r : revs) history.append(h.entry(r));
        bool credit_refund = h.credit_refund(own["note"]);
        py::dict d = base_row(own, inv);
        if (PyList_GET_SIZE(history.ptr()) > 1) d["latest_history_note"] = history[1]["note"];
        bool can = !refunded && !credit_refund;
        d.attr("update")(py::dict("lifecycle_state"_a = refunded ? "refunded" : "active", "history"_a = history,
                                  "history_count"_a = revs.size(),
                                  "active_refund_id"_a = refunded ? py::object(active_ids[0]) : py::int_(0),
                                  "active_refund_ids"_a = active_ids, "can_reverse"_a = can,
                                  "can_undo_reversal"_a = refunded && !credit_refund, "can_edit"_a = can,
                                  "can_delete"_a = can));
        rows.push_back({sup::utf8(own[n_payment_date.get()]), id, d});
    }
    for (auto &rev : unlinked) {
        long long id = sup::ll_or_zero(sup::getattr_or_none(rev, n_id));
        long long inv = sup::ll_or_zero(sup::getattr_or_none(rev, n_invoice_id));
        py::dict own = h.entry(rev);
        py::dict d = base_row(own, inv);
        py::list history;
        history.append(own);
        py::list ids;
        ids.append(py::int_(id));
        d.attr("update")(py::dict("lifecycle_state"_a = "audit_only", "history"_a = history, "history_count"_a = 0,
                                  "active_refund_id"_a = id, "active_refund_ids"_a = ids, "can_reverse"_a = false,
                                  "can_undo_reversal"_a = !sup::truthy(sup::getattr_or_none(rev, n_is_reversed)), "can_edit"_a = false,
                                  "can_delete"_a = false));
        rows.push_back({sup::utf8(own[n_payment_date.get()]), id, d});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Out &a, const Out &b) {
        if (a.day != b.day) return a.day > b.day;
        return a.id > b.id;
    });
    for (size_t i = 0; i < rows.size() && static_cast<long long>(i) < lim; ++i) out.append(rows[i].row);
    return out;
}

}  // namespace

void register_history(py::module_ &m) {
    sup::def(m, "patient_recent_payments(patient_id: int, limit: int = 20, session: Session = Depends(get_session))",
             &recent_fn,
             "Route handler: a patient's recent payments for the payments table. The host receives a\n"
             "list of at most `limit` rows (1 to 100; 20 when not given), newest accounting day first:\n"
             "each ordinary payment with its invoice label, its reversals folded in as history,\n"
             "lifecycle_state ('active' or 'refunded') and the actions it allows (can_reverse,\n"
             "can_undo_reversal, can_edit, can_delete); a reversal naming no original is an\n"
             "'audit_only' row. An unknown patient, or an id that names none, gives []. Raises\n"
             "ValueError or TypeError for a limit int() refuses, and the database's errors.");
}

}  // namespace ledgerlens
