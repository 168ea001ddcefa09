// Spreading an invoice's discount and payments over its items, and the share
// of each payment event per item.
#include <sup/module.hpp>
#include <sup/py.hpp>

#include <vector>

namespace {

namespace py = pybind11;

// Splits an invoice's total over its items and settles paid money against them from first to last.
// The arithmetic sits in allocate, which works on plain doubles and fills one Row per item. One
// exported function turns those rows into dicts; the other runs allocate again after each payment
// event and subtracts the previous paid figures from the new ones to get that event's share. Both
// therefore depend on the item order staying the same between runs. Figures are rounded after each
// step, so every step starts from whole cents.
constexpr double kEps = 0.005;

// Keys and texts of the allocation documents, interned: they are built per item and
// per payment event (bench_core).
sup::Name k_due{"due"};
// Serves both as the key of the settled amount and as the state text of a settled item, just as
// k_due is both key and state. A change to either string changes both uses.
sup::Name k_paid{"paid"};
sup::Name k_remaining{"remaining"};
sup::Name k_state{"state"};
sup::Name k_id{"id"};
sup::Name k_amount{"amount"};
sup::Name k_item_amounts{"item_amounts"};
sup::Name k_allocated_amount{"allocated_amount"};
sup::Name k_net_paid_after{"net_paid_after"};
sup::Name st_partial{"partial"};
sup::Name s_get{"get"};

// The comparison is false for NaN, so NaN becomes 0.0 just as a negative number does.
inline double clamp0(double x) { return x > 0.0 ? x : 0.0; }

// Item amounts read in order and clamped at 0; a false value means no items.
void read_values(PyObject *raw, std::vector<double> &out) {
    // The caller reuses the vector between runs, so old values go first, even when `raw` is false
    // and nothing else happens.
    out.clear();
    if (!sup::truthy(raw)) return;
    if (PyList_CheckExact(raw)) {
        // Converting an element to float can run Python code that alters the list, so the size is
        // read again on each pass and the element is held by its own reference.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(raw, i));
            out.push_back(clamp0(sup::float_or_zero(item.ptr())));
        }
        return;
    }
    if (PyTuple_CheckExact(raw)) {
        // A tuple cannot change, so one size reading and borrowed elements are enough.
        Py_ssize_t n = PyTuple_GET_SIZE(raw);
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(clamp0(sup::float_or_zero(PyTuple_GET_ITEM(raw, i))));
        return;
    }
    py::object it = sup::steal(PyObject_GetIter(raw));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        py::object hold = py::reinterpret_steal<py::object>(item);
        out.push_back(clamp0(sup::float_or_zero(item)));
    }
    // PyIter_Next returns null both at the end and on failure; only the error flag tells the two
    // apart.
    if (PyErr_Occurred()) throw py::error_already_set();
}

// One item's result, at the same position as its amount. `state` points at one of three file-level
// names, so rows can be swapped or dropped without touching reference counts.
struct Row {
    double due, paid, remaining;
    PyObject *state;  // borrowed interned text
};

// The item allocation; `rows` gets one row per item amount.
void allocate(PyObject *raw_values, PyObject *invoice_discount, PyObject *net_paid, std::vector<double> &values,
              std::vector<Row> &rows) {
    // Emptied before the early return, so an invoice without items does not keep rows from an
    // earlier run.
    rows.clear();
    read_values(raw_values, values);
    size_t n = values.size();
    if (n == 0) return;

    sup::Sum total;
    for (double v : values) total.add(v);
    double subtotal = sup::round2(total.value());
    double discount = sup::round2(clamp0(sup::float_or_zero(invoice_discount)));
    // A discount above the subtotal gives a total of 0: 50.00 of items less 60.00 leaves 0.00, not
    // -10.00.
    double invoice_total = sup::round2(clamp0(subtotal - discount));

    rows.resize(n);
    double assigned = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double due;
        // The last item gets what is left instead of its own share, which absorbs the rounding.
        // Three items of 10.00 with a discount of 10.00 have 20.00 to spread: 6.67, 6.67 and then
        // 20.00 - 13.34 = 6.66.
        if (i + 1 == n) {
            due = sup::round2(clamp0(invoice_total - assigned));
        } else {
            // Without a positive subtotal there is no proportion to use, so equal weights avoid a
            // division by zero. The total is 0 in that case, and so is each due amount.
            double share = subtotal > 0.0 ? values[i] / subtotal : 1.0 / static_cast<double>(n);
            due = sup::round2(clamp0(invoice_total * share));
            assigned = sup::round2(assigned + due);
        }
        rows[i].due = due;
    }

    double remaining_paid = clamp0(sup::round2(sup::float_or_zero(net_paid)));
    // Money beyond the total is cut off here and appears on no item.
    if (remaining_paid > invoice_total) remaining_paid = invoice_total;
    // Each item takes as much as it can before the next gets anything. With dues of 30, 20 and 50
    // and 40 paid, the items get 30, 10 and 0 and end as paid, partial and due.
    for (Row &r : rows) {
        double paid = sup::round2(remaining_paid < r.due ? remaining_paid : r.due);
        remaining_paid = sup::round2(clamp0(remaining_paid - paid));
        double remaining = sup::round2(clamp0(r.due - paid));
        r.paid = paid;
        r.remaining = remaining;
        // Amounts within half a cent count as zero. An item whose due is 0 fails this test and the
        // next one, so its state is "due", not "paid".
        if (r.due > kEps && remaining <= kEps)
            r.state = k_paid.ptr();
        else if (paid > kEps)
            r.state = st_partial.ptr();
        else
            r.state = k_due.ptr();
    }
}

py::object as_float(double d) { return sup::steal(PyFloat_FromDouble(d)); }

// d[key] = value through the C API: the allocation documents are built per item
// and per event on a measured path (bench_core), so not as dict literals.
void set_item(PyObject *dict, const sup::Name &key, PyObject *value) {
    // PyDict_SetItem takes its own references, so callers may pass a temporary that dies at the
    // end of the statement.
    if (PyDict_SetItem(dict, key.ptr(), value) < 0) throw py::error_already_set();
}

py::object allocate_invoice_item_payments(py::handle raw_values, py::handle invoice_discount, py::handle net_paid) {
    std::vector<double> values;
    std::vector<Row> rows;
    allocate(raw_values.ptr(), invoice_discount.ptr(), net_paid.ptr(), values, rows);
    py::object out = sup::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (size_t i = 0; i < rows.size(); ++i) {
        py::object row = sup::steal(PyDict_New());
        set_item(row.ptr(), k_due, as_float(rows[i].due).ptr());
        set_item(row.ptr(), k_paid, as_float(rows[i].paid).ptr());
        set_item(row.ptr(), k_remaining, as_float(rows[i].remaining).ptr());
        set_item(row.ptr(), k_state, rows[i].state);
        // PyList_SET_ITEM steals the reference, hence the release().
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), row.release().ptr());
    }
    return out;
}

// An event's (id, amount): a dictionary by its keys, anything else by position.
void read_event(PyObject *ev, py::object &id, py::object &amount) {
    if (PyDict_Check(ev)) {
        if (PyDict_CheckExact(ev)) {
            // The result is borrowed, and null without an error set means the key is missing: the
            // id then becomes None and the amount 0.0.
            PyObject *v = PyDict_GetItemWithError(ev, k_id.ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            id = py::reinterpret_borrow<py::object>(v ? v : Py_None);
            v = PyDict_GetItemWithError(ev, k_amount.ptr());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            amount = v ? py::reinterpret_borrow<py::object>(v) : as_float(0.0);
        } else {
            // A dict subclass may override its lookup, so it is asked through its own `get`
            // method.
            id = sup::steal(PyObject_CallMethodOneArg(ev, s_get.ptr(), k_id.ptr()));
            py::object zero = as_float(0.0);
            amount = sup::steal(PyObject_CallMethodObjArgs(ev, s_get.ptr(), k_amount.ptr(), zero.ptr(), nullptr));
        }
        return;
    }
    py::object zero = sup::steal(PyLong_FromLong(0));
    py::object one = sup::steal(PyLong_FromLong(1));
    PyObject *a = PyObject_GetItem(ev, zero.ptr());
    // The second read runs only when the first worked, so the first error is not overwritten.
    PyObject *b = a ? PyObject_GetItem(ev, one.ptr()) : nullptr;
    if (!b) {
        Py_XDECREF(a);
        // Only errors that mean "no such position" are reworded below; any other error goes on
        // unchanged.
        if (!(PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_IndexError) ||
              PyErr_ExceptionMatches(PyExc_KeyError)))
            throw py::error_already_set();
        // raise ValueError(...) from the positional read's error
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        // PyErr_Fetch hands the traceback over separately, so it is put back on the exception that
        // becomes the cause.
        if (tb) PyException_SetTraceback(value, tb);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        PyObject *err = PyObject_CallOneArg(PyExc_ValueError, sup::text("payment event must provide id and amount").ptr());
        if (!err) {
            Py_XDECREF(value);
            throw py::error_already_set();
        }
        // The context and cause setters each steal a reference to `value`. PyErr_Fetch gave one,
        // and this adds the other.
        Py_XINCREF(value);
        PyException_SetContext(err, value);
        PyException_SetCause(err, value);  // also suppresses the context
        Py_INCREF(PyExc_ValueError);
        PyErr_Restore(PyExc_ValueError, err, nullptr);
        throw py::error_already_set();
    }
    id = py::reinterpret_steal<py::object>(a);
    amount = py::reinterpret_steal<py::object>(b);
}

// An empty list gives the integer 0, as Python's sum() does, and anything else a rounded float.
py::object sum_or_zero(const std::vector<double> &xs) {
    if (xs.empty()) return sup::steal(PyLong_FromLong(0));
    sup::Sum s;
    for (double x : xs) s.add(x);
    return as_float(sup::round2(s.value()));
}

py::object allocate_invoice_payment_events(py::handle raw_values, py::handle invoice_discount,
                                           py::handle payment_events) {
    // Events are all read before any allocation starts, so a malformed one raises before work is
    // done on the others.
    std::vector<std::pair<py::object, double>> normalized;
    if (sup::truthy(payment_events)) {
        py::object it = sup::steal(PyObject_GetIter(payment_events.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            py::object ev = py::reinterpret_steal<py::object>(raw);
            py::object id, amount;
            read_event(ev.ptr(), id, amount);
            normalized.emplace_back(std::move(id), sup::round2(sup::float_or_zero(amount.ptr())));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }

    py::object result = sup::steal(PyDict_New());
    std::vector<double> values;
    std::vector<Row> before, after;
    py::object running = as_float(0.0);
    // The starting point is the allocation with nothing paid, from which the first event's share
    // is measured.
    allocate(raw_values.ptr(), invoice_discount.ptr(), running.ptr(), values, before);
    double running_paid = 0.0;
    std::vector<double> item_amounts, paid_after;
    for (auto &[id, amount] : normalized) {
        // The sum may fall. With dues of 30 and 20, events of 40 and -15 leave 30 and 10 paid,
        // then 25 and 0, so the second entry holds -5 and -10.
        running_paid = sup::round2(running_paid + amount);
        running = as_float(running_paid);
        // `raw_values` is walked again for each event, so it must be something that can be
        // iterated repeatedly.
        allocate(raw_values.ptr(), invoice_discount.ptr(), running.ptr(), values, after);
        size_t n = before.size() < after.size() ? before.size() : after.size();
        item_amounts.resize(n);
        for (size_t i = 0; i < n; ++i) item_amounts[i] = sup::round2(after[i].paid - before[i].paid);
        paid_after.resize(after.size());
        for (size_t i = 0; i < after.size(); ++i) paid_after[i] = after[i].paid;

        py::object amounts = sup::steal(PyList_New(static_cast<Py_ssize_t>(n)));
        for (size_t i = 0; i < n; ++i)
            PyList_SET_ITEM(amounts.ptr(), static_cast<Py_ssize_t>(i), as_float(item_amounts[i]).release().ptr());
        py::object entry = sup::steal(PyDict_New());
        set_item(entry.ptr(), k_item_amounts, amounts.ptr());
        set_item(entry.ptr(), k_allocated_amount, sum_or_zero(item_amounts).ptr());
        set_item(entry.ptr(), k_net_paid_after, sum_or_zero(paid_after).ptr());
        // A repeated id replaces the earlier entry, while the earlier amount stays in the running
        // sum. The id must be hashable.
        if (PyDict_SetItem(result.ptr(), id.ptr(), entry.ptr()) < 0) throw py::error_already_set();
        // The new rows become the base for the next event, and the old buffer is reused.
        before.swap(after);
    }
    return result;
}


}  // namespace

SUP_MODULE(tendersplit, "Invoice discount and payment allocation over invoice items.") {
    // imports nothing

    sup::def(m, "allocate_invoice_item_payments(raw_values, invoice_discount=0.0, net_paid=0.0)",
             &allocate_invoice_item_payments,
             "Spreads an invoice's discount over its items in proportion to their values (the last\n"
             "item takes the rounding rest), then the net amount paid over the items in order.\n"
             "Returns one dict per item: due, paid and remaining (floats, to the cent) and state\n"
             "('paid', 'partial' or 'due'). Negative or unreadable values count as 0 and payment\n"
             "beyond the total is ignored; raises only what iterating `raw_values` raises.");
    sup::def(m, "allocate_invoice_payment_events(raw_values, invoice_discount=0.0, payment_events=None)",
             &allocate_invoice_payment_events,
             "Allocates each payment, in order, over the invoice's items as\n"
             "allocate_invoice_item_payments would with the payments so far. Each event is a mapping\n"
             "with 'id' and 'amount' or an (id, amount) pair. Returns a dict by event id:\n"
             "item_amounts (what this payment settled on each item), allocated_amount and\n"
             "net_paid_after. Raises ValueError('payment event must provide id and amount') for an\n"
             "event of neither form.");
}
