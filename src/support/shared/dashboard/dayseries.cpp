#include "shared/dashboard/dayseries.hpp"
#include "shared/dashboard/imports.hpp"

#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/membership.hpp"
#include "sup/module.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

namespace dashboard {

namespace {
// Read per call (a dictionary lookup in sys.modules), so the engine keeps no state.
py::object one_day() { return st.datetime.attr("timedelta")(1); }
py::object date_type() { return st.datetime.attr("date"); }
}  // namespace

py::dict day_bucket(py::handle start_date, py::handle end_date, py::handle excluded, bool count,
                    py::handle js_weekday) {
    py::dict bucket;
    py::object zero = count ? py::object(py::int_(0)) : py::object(py::float_(0.0));
    py::object step = one_day();
    py::object day = py::reinterpret_borrow<py::object>(start_date);
    while (!sup::compare_bool(day, end_date, Py_GT)) {
        py::object weekday = js_weekday(day);
        if (!sup::contains(excluded, weekday)) bucket[day.attr("isoformat")()] = zero;
        day = day + step;
    }
    return bucket;
}

py::list rows_from_bucket(py::handle bucket, py::handle value_key) {
    using namespace pybind11::literals;
    bool counts = sup::str_eq(value_key, "count");
    py::list keys = sup::steal(PySequence_List(bucket.ptr()));
    keys.attr("sort")();
    py::object date_from = date_type().attr("fromisoformat");
    py::object datetime_from = st.datetime.attr("datetime").attr("fromisoformat");
    py::list rows;
    for (py::handle key : keys) {
        py::object value = bucket[key];
        py::str text = sup::to_str(key);
        // the key read as an ISO date, or as a date and time
        py::object day = PyUnicode_GetLength(text.ptr()) > 10 ? datetime_from(text) : date_from(text);
        py::dict row("date"_a = key, "label"_a = day.attr("strftime")("%d/%m"));
        // the value's key is the caller's ("count" or the amount's name)
        if (counts)
            row[value_key] = sup::int_or_zero(value);
        else
            row[value_key] = py::float_(sup::truthy(value) ? sup::to_double(value) : 0.0);
        rows.append(row);
    }
    return rows;
}

}  // namespace dashboard
