// Accounting order of payment events and the allocation of each invoice's
// counted payments to its items.
#include "state.hpp"
#include <shared/money/storedbound.hpp>
#include <sup/idsequence.hpp>

#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace tillcore {

namespace {

// created_at.date().isoformat(); empty when there is none or it fails.
py::str created_date_text(py::handle created) {
    // A missing creation time gives empty text, which sorts before every dated payment.
    if (!sup::truthy(created)) return py::str("");
    // Only an exact datetime is read field by field. A subclass or another type goes through its
    // own date() and isoformat() below, because it may override them.
    if (PyDateTime_CheckExact(created.ptr())) {
        // Years run from 1 to 9999, so the text is always ten characters plus the terminator, such
        // as 2024-03-07. The zero padding matters: it makes comparing the texts the same as
        // comparing the days.
        char buf[16];
        int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", PyDateTime_GET_YEAR(created.ptr()),
                              PyDateTime_GET_MONTH(created.ptr()), PyDateTime_GET_DAY(created.ptr()));
        return py::str(buf, static_cast<size_t>(n));
    }
    try {
        return sup::to_str(created.attr("date")().attr("isoformat")());
    } catch (py::error_already_set &e) {
        // Errors that is_ordinary does not accept travel on to the caller; the others end in the
        // empty text below.
        if (!sup::is_ordinary(e)) throw;
    }
    return py::str("");
}

// str(payment_date or "").strip(), else the day of created_at.
py::str date_text(py::handle payment_date, py::handle created_at) {
    // A payment_date holding nothing but blanks is stripped to nothing, so it falls back to
    // created_at just as a missing one does.
    py::str t = sup::stripped_str_or_empty(payment_date);
    if (PyUnicode_GET_LENGTH(t.ptr()) > 0) return t;
    return created_date_text(created_at);
}

// A reversal row sorts on the day of the payment it reverses.
py::object payment_event_accounting_sort_key(py::handle pay, py::handle payments_by_id) {
    long long reversed_id = sup::ll_or_zero(sup::getattr_or_none(pay, "original_payment_id"));
    py::object source = py::reinterpret_borrow<py::object>(pay);
    if (sup::truthy(sup::getattr_or_none(pay, "is_reversal")) && reversed_id > 0 && sup::truthy(payments_by_id)) {
        // The map is asked through its get method with an integer key, so it must be keyed by
        // integer ids. When the original is not found, the reversal keeps its own date.
        py::object found = payments_by_id.attr("get")(py::int_(reversed_id));
        if (sup::truthy(found)) source = found;
    }
    py::str text = date_text(sup::getattr_or_none(source, "payment_date"), sup::getattr_or_none(source, "created_at"));
    // The date comes from source but the id from the row itself, so a reversal follows its
    // original within the same day. Payment 5 dated 2024-01-10 and its reversal 9 entered in
    // February give ("2024-01-10", 5) and ("2024-01-10", 9).
    return py::make_tuple(text, py::int_(sup::ll_or_zero(sup::getattr_or_none(pay, "id"))));
}


// One invoice line. tpi and doctor are 0 when the column holds no usable id. The position of an
// Item in its vector is what ties it to its share in the allocator's answer.
struct Item {
    long long id, tpi, doctor;
    double value;
    py::object description;
};

struct Pay {
    long long id;
    // Kept as the raw cell and turned into a number only when the invoice is really allocated, so
    // amounts on skipped invoices are never converted.
    py::object amount;
    std::string date;  // UTF-8 of the accounting date text
};

// The counted payments of the invoices, each with its accounting date (a
// reversal row on the day of the payment it reverses); every counted
// payment id gets an (empty) entry in `result`.
std::unordered_map<long long, std::vector<Pay>> counted_payments(py::handle session, const sup::rows::Sql &sql,
                                                                 const std::vector<long long> &invoices, py::dict &result) {
    // The order of these names fixes the cell numbers used below: 5 is is_reversal, 6
    // original_payment_id, 7 is_reversed. A change here must be matched there and in the column
    // count passed to fetch.
    static constexpr sup::rows::Keys keys = {"id",         "invoice_id",  "amount",      "payment_date",
                                             "created_at", "is_reversal", "original_payment_id", "is_reversed"};
    std::unordered_map<long long, std::vector<Pay>> counted;
    sup::rows::Rows rows = sup::rows::fetch(session, sql.select_in(st.Payment.get(), keys, "invoice_id", invoices), 8,
                                            py::handle(), sup::rows::typed_columns(st.Payment.get(), keys));
    std::unordered_map<long long, PyObject *> by_id;  // borrowed from `rows`
    // The index is filled in a pass of its own, before any filtering, so a reversal finds its
    // original wherever that row stands in the result and even when the original is not counted.
    for (PyObject *row : rows) {
        long long id = sup::ll_or_zero(sup::rows::cell(row, 0));
        if (id > 0) by_id[id] = row;
    }
    for (PyObject *row : rows) {
        long long id = sup::ll_or_zero(sup::rows::cell(row, 0));
        if (id <= 0 || !counts(sup::rows::cell(row, 5), sup::rows::cell(row, 7))) continue;
        PyObject *source = row;
        long long reversed_id = sup::ll_or_zero(sup::rows::cell(row, 6));
        if (sup::truthy(sup::rows::cell(row, 5)) && reversed_id > 0) {
            // Only payments of the given invoices are indexed. A reversal whose original belongs
            // to another invoice outside the list stays on its own day.
            auto hit = by_id.find(reversed_id);
            if (hit != by_id.end()) source = hit->second;
        }
        py::str date = date_text(sup::rows::cell(source, 3), sup::rows::cell(source, 4));
        counted[sup::ll_or_zero(sup::rows::cell(row, 1))].push_back(
            {id, py::reinterpret_borrow<py::object>(sup::rows::cell(row, 2)), sup::utf8(date)});
        py::object key = py::int_(id);
        // The entry is made here, before allocation, so payments of cancelled or itemless invoices
        // still appear with an empty list. An id already present keeps its list.
        if (!result.contains(key)) result[key] = py::list();
    }
    return counted;
}

// Loads invoices, items, fallback doctors and payments with one query each, then allocates invoice
// by invoice in memory. The lists placed in result by counted_payments are filled in place at the
// end.
py::object invoice_payment_item_allocations_many(py::handle session, py::handle invoice_ids) {
    sup::refuse_text_ids(invoice_ids, "invoice_ids");
    py::dict result;
    std::vector<long long> ids = normalize_ids(invoice_ids);
    if (ids.empty()) return result;
    sup::rows::Sql sql(session);

    struct Invoice {
        bool cancelled = false;
        double discount = 0.0;
    };
    std::unordered_map<long long, Invoice> invoices;
    for (PyObject *row : sup::rows::fetch(session, sql.select_in(st.Invoice.get(), {"id", "status", "discount"}, "id", ids), 3)) {
        long long id = sup::ll_or_zero(sup::rows::cell(row, 0));
        if (id <= 0) continue;
        py::str status = sup::stripped_str_or_empty(sup::rows::cell(row, 1));
        invoices[id] = Invoice{sup::str_eq(status, kCancelled),
                               money::stored::figure(sup::rows::cell(row, 2), "invoice", sup::rows::cell(row, 0), "discount")};
    }
    if (invoices.empty()) return result;
    std::vector<long long> existing;
    for (auto &kv : invoices) existing.push_back(kv.first);
    // A hash map has no dependable order. Sorting makes the ids in the later queries and the
    // processing order the same on every run.
    std::sort(existing.begin(), existing.end());

    std::unordered_map<long long, std::vector<Item>> items_of;
    std::vector<long long> wanted_doctors;
    {
        std::string text = sql.select_in(st.InvoiceItem.get(),
                                         {"id", "invoice_id", "treatment_plan_item_id", "doctor_user_id", "qty", "unit_price",
                                          "description"},
                                         "invoice_id", existing);
        // Ordering by item id fixes the order of values handed to the allocator, which can matter
        // to how money is spread over the items.
        text += " ORDER BY " + sql.column(st.InvoiceItem.get(), "invoice_id") + ", " + sql.column(st.InvoiceItem.get(), "id");
        for (PyObject *row : sup::rows::fetch(session, text, 7)) {
            Item it;
            it.id = sup::ll_or_zero(sup::rows::cell(row, 0));
            it.tpi = sup::ll_or_zero(sup::rows::cell(row, 2));
            it.doctor = sup::ll_or_zero(sup::rows::cell(row, 3));
            it.value = max0(money::stored::line_figure(sup::rows::cell(row, 4), sup::rows::cell(row, 5), "invoiceitem",
                                                      sup::rows::cell(row, 0)));
            it.description = sup::str_or_empty(sup::rows::cell(row, 6));
            // Only a line without its own doctor but with a treatment link needs the second
            // lookup.
            if (it.doctor <= 0 && it.tpi > 0) wanted_doctors.push_back(it.tpi);
            items_of[sup::ll_or_zero(sup::rows::cell(row, 1))].push_back(std::move(it));
        }
    }
    std::unordered_map<long long, long long> treatment_doctor;
    if (!wanted_doctors.empty()) {
        std::sort(wanted_doctors.begin(), wanted_doctors.end());
        // std::unique drops neighbouring duplicates only, so it relies on the sort just before.
        wanted_doctors.erase(std::unique(wanted_doctors.begin(), wanted_doctors.end()), wanted_doctors.end());
        for (PyObject *row : sup::rows::fetch(
                 session, sql.select_in(st.TreatmentPlanItem.get(), {"id", "doctor_user_id"}, "id", wanted_doctors), 2))
            treatment_doctor[sup::ll_or_zero(sup::rows::cell(row, 0))] = sup::ll_or_zero(sup::rows::cell(row, 1));
    }

    // Runs for cancelled invoices too: the loop below skips them, but their payments must already
    // have their empty entries.
    std::unordered_map<long long, std::vector<Pay>> counted = counted_payments(session, sql, existing, result);

    for (long long invoice_id : existing) {
        const Invoice &inv = invoices[invoice_id];
        if (inv.cancelled) continue;
        auto items_it = items_of.find(invoice_id);
        if (items_it == items_of.end() || items_it->second.empty()) continue;
        auto pays_it = counted.find(invoice_id);
        if (pays_it == counted.end() || pays_it->second.empty()) continue;
        std::vector<Item> &items = items_it->second;
        std::vector<Pay> &pays = pays_it->second;
        // ISO dates compare correctly as text. std::string compares bytes as unsigned values, so
        // UTF-8 text falls in the same order as Python strings do in
        // payment_event_accounting_sort_key. Equal days fall back to the payment id.
        std::stable_sort(pays.begin(), pays.end(), [](const Pay &a, const Pay &b) {
            if (a.date != b.date) return a.date < b.date;
            return a.id < b.id;
        });

        py::list values;
        for (const Item &it : items) values.append(py::float_(it.value));
        py::list events;
        for (const Pay &p : pays) events.append(py::make_tuple(
                py::int_(p.id), py::float_(money::stored::figure(p.amount, "payment", py::int_(p.id), "amount"))));
        // values follows the order of items and events the accounting order; the answer is read
        // back by payment id and then by item position.
        py::object alloc = st.allocate_invoice_payment_events.call(values, "invoice_discount"_a = inv.discount,
                                                                   "payment_events"_a = events);

        for (const Pay &p : pays) {
            py::object key = py::int_(p.id);
            py::object got = alloc.attr("get")(key);
            // A payment the allocator does not mention simply keeps its empty list.
            if (!sup::truthy(got)) continue;
            py::object amounts = sup::mapping_get(got, "item_amounts");
            if (!sup::truthy(amounts)) continue;
            // seq owns the list or tuple, while the elements read from it below are borrowed, so
            // it has to live until the loop ends.
            py::object seq = sup::steal(PySequence_Fast(amounts.ptr(), "item_amounts"));
            // Taking the shorter length keeps items[i] in bounds if the allocator returns more
            // amounts than there are items.
            Py_ssize_t n = std::min<Py_ssize_t>(PySequence_Fast_GET_SIZE(seq.ptr()), static_cast<Py_ssize_t>(items.size()));
            // This returns a borrowed reference, and null both for a missing key and for a
            // failure, so the error flag has to be checked to tell them apart.
            PyObject *list = PyDict_GetItemWithError(result.ptr(), key.ptr());
            if (!list) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            for (Py_ssize_t i = 0; i < n; ++i) {
                double amount = sup::round2(sup::float_or_zero(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
                // The test comes after rounding, so a share that rounds to zero makes no row. The
                // absolute value lets negative shares through.
                if (std::fabs(amount) <= 1e-06) continue;
                const Item &it = items[static_cast<size_t>(i)];
                long long doctor = it.doctor;
                // The line's own doctor wins; the treatment item's doctor is only a fallback, and
                // 0 remains when neither is known.
                if (doctor == 0) {
                    auto d = treatment_doctor.find(it.tpi);
                    doctor = d == treatment_doctor.end() ? 0 : d->second;
                }
                py::dict row("invoice_id"_a = invoice_id, "invoice_item_id"_a = it.id, "treatment_plan_item_id"_a = it.tpi,
                             "doctor_user_id"_a = doctor, "description"_a = it.description, "amount"_a = amount);
                // PyList_Append takes its own reference to the row, and the list is the very one
                // stored in result, so nothing has to be written back.
                if (PyList_Append(list, row.ptr()) < 0) throw py::error_already_set();
            }
        }
    }
    return result;
}

}  // namespace

void register_allocation(py::module_ &m) {
    // Must run before created_date_text is ever called: the datetime check macro reads through
    // this pointer.
    PyDateTime_IMPORT;  // this file's view of the datetime API
    // The import macro returns nothing; a failure shows only as a null pointer with the Python
    // error already set.
    if (!PyDateTimeAPI) throw py::error_already_set();
    sup::def(m, "_payment_event_accounting_sort_key(pay, payments_by_id)", &payment_event_accounting_sort_key);
    sup::def(m, "invoice_payment_item_allocations_many(session, invoice_ids)", &invoice_payment_item_allocations_many,
             "Returns {payment id: [rows]} for the counted payments of the given invoices: each\n"
             "payment, in accounting order (a reversal on the day of the payment it reverses), is\n"
             "spread over its invoice's items as allocate_invoice_payment_events does, one row per\n"
             "item it settles (invoice_id, invoice_item_id, treatment_plan_item_id, doctor_user_id,\n"
             "description, amount); a payment settling nothing has []. Raises TypeError when\n"
             "`invoice_ids` is a text, not a sequence of ids, and the database's errors.");
}

}  // namespace tillcore
