// Row classification and day buckets shared by every projection: the day
// bucket of a date range without the closed weekdays, its daily rows, the
// status word and its done / cancelled tests, and the payment tests.
#include "internal.hpp"

#include <shared/money/collected.hpp>

namespace carryglance {

namespace {

py::object rows_from_bucket_fn(py::handle bucket, py::handle value_key) {
    return dashboard::rows_from_bucket(bucket, value_key);
}

py::object day_bucket_fn(py::handle start, py::handle end, py::handle excluded, py::handle count) {
    return day_bucket(start, end, excluded, sup::truthy(count));
}

py::object status_fn(py::handle value, py::handle dflt) { return status_word(value, dflt); }
py::object is_done_fn(py::handle value) { return py::bool_(is_done(value)); }
py::object is_cancelled_fn(py::handle value) { return py::bool_(is_cancelled(value)); }
py::object is_active_payment_fn(py::handle pay) { return py::bool_(is_active_payment(pay)); }

// Payments that bring money in and are not reversal rows.
py::object positive_collection_count(py::handle rows) {
    long long count = 0;
    for (py::handle pay : py::iter(rows)) {
        if (money::is_collection(money::Amount(sup::getattr_or(pay, "amount", py::float_(0.0))),
                                 money::IsReversal(sup::getattr_or(pay, "is_reversal", Py_False))))
            ++count;
    }
    return py::int_(count);
}

}  // namespace

py::dict day_bucket(py::handle start, py::handle end, py::handle excluded, bool count) {
    return dashboard::day_bucket(start, end, excluded, count, G("js_weekday"));
}

// The value (or the default when the value is falsy) as text, white-space runs
// collapsed to one blank, trimmed and case-folded.
py::str status_word(py::handle value, py::handle dflt) {
    py::object chosen = py::reinterpret_borrow<py::object>(sup::truthy(value) ? value : dflt);
    py::str text = sup::to_str(chosen);
    py::str joined = py::str(" ").attr("join")(text.attr("split")());
    return sup::casefold(sup::strip(joined));
}

bool is_done(py::handle value) {
    return sup::contains(st.done_words.get(), status_word(value, py::str("")));
}

bool is_cancelled(py::handle value) {
    return sup::contains(st.cancelled_words.get(), status_word(value, py::str("")));
}

// Active unless a reversal that has itself been reversed.
bool is_active_payment(py::handle pay) { return !money::is_settled_reversal(pay); }

void register_rules(py::module_ &m) {
    st.done_words.set(sup::steal(PyFrozenSet_New(
        py::make_tuple(py::str("done"), py::str("completed"), py::str("complete"), py::str("تم")).ptr())));
    st.cancelled_words.set(sup::steal(PyFrozenSet_New(
        py::make_tuple(py::str("cancelled"), py::str("canceled"), py::str("ملغي"), py::str("ملغى")).ptr())));
    sup::def(m, "_day_bucket(start_date, end_date, excluded, *, count=False)", &day_bucket_fn);
    sup::def(m, "_rows_from_bucket(bucket, value_key)", &rows_from_bucket_fn);
    sup::def(m, "_status(value, default='')", &status_fn);
    sup::def(m, "_is_done(value)", &is_done_fn);
    sup::def(m, "_is_cancelled(value)", &is_cancelled_fn);
    sup::def(m, "_is_active_payment(pay)", &is_active_payment_fn);
    sup::def(m, "_positive_collection_count(rows)", &positive_collection_count);
}

}  // namespace carryglance
