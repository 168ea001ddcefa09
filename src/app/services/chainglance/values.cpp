// The value conversions every part of the dashboard merge reads snapshot
// contents with. Snapshots come from other servers, so each conversion takes
// anything and answers its neutral value (0.0, 0, "", None) for what it
// cannot read; none of them raises an ordinary error.
#include <cmath>

#include "internal.hpp"

#include <shared/money/finiteamount.hpp>

namespace chainglance {

namespace {

// Runs `body`; an ordinary Python error gives `fallback()` instead.
template <class Body, class Fallback>
auto or_neutral(Body &&body, Fallback &&fallback) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return fallback();
    }
}

}  // namespace

double money_figure(double sum) {
    double rounded = sup::round2(sum);
    return money::sum_in_range(sum) && money::sum_in_range(rounded) ? rounded : 0.0;
}
double money_figure(const sup::ExactSum &sum) { return money_figure(sum.value()); }

py::object or_else(py::handle a, py::handle b) {
    return py::reinterpret_borrow<py::object>(sup::truthy(a) ? a : b);
}

// float(value or 0); a reading no figure holds (NaN, an infinity, beyond the
// money bound of shared/money/finiteamount) is 0.0, so every sum of these stays finite.
double number(py::handle value) {
    return or_neutral(
        [&] {
            if (!sup::truthy(value)) return 0.0;
            double x = sup::to_double(value);
            return money::finite_amount(x) ? x : 0.0;
        },
        [] { return 0.0; });
}

// int(value or 0): floats truncated, decimal texts read, the rest 0.
py::object integer(py::handle value) {
    return or_neutral(
        [&]() -> py::object {
            if (!sup::truthy(value)) return py::int_(0);
            return sup::to_int(value);
        },
        []() -> py::object { return py::int_(0); });
}

// value.isoformat() for a date-time, else str(value or "").
py::str iso(py::handle value) {
    return or_neutral(
        [&]() -> py::str {
            if (sup::is_datetime(value)) return sup::iso_datetime(value);
            return sup::str_or_empty(value);
        },
        [] { return py::str(""); });
}

// datetime.fromisoformat(str(value)) for a value that is not blank; None when
// it does not parse. An offset stays on the result.
py::object parse_datetime(py::handle value) {
    return or_neutral(
        [&]() -> py::object {
            if (!sup::truthy(value)) return py::none();
            py::str text = sup::is_datetime(value) ? sup::iso_datetime(value) : sup::to_str(value);
            return st.fromisoformat.call(text);
        },
        []() -> py::object { return py::none(); });
}

void register_values(py::module_ &m) {
    st.fromisoformat.set(st.datetime.attr("datetime").attr("fromisoformat"));
    sup::def(m, "_number(value)", [](py::handle v) { return py::float_(number(v)); });
    sup::def(m, "_integer(value)", &integer);
    sup::def(m, "_iso(value)", &iso);
    sup::def(m, "_parse_datetime(value)", &parse_datetime);
}

}  // namespace chainglance
