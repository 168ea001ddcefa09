// Dashboards (the clinic's home dashboard: its portable projection in
// carryglance and its SQL projection in dayglance) share this engine.
//
// Day series of the dashboard charts: a zero-filled bucket per open day of a
// date range, and the chart points made from it.
//
//     py::dict bucket = dashboard::day_bucket(start, end, closed, /*count=*/true, js_weekday);
//     ... bucket[day] += n for the days that are keys ...
//     py::list points = dashboard::rows_from_bucket(bucket, py::str("count"));
//
// A bucket maps "YYYY-MM-DD" to 0 (count) or 0.0 (amount) for every day from
// start to end, both included, whose weekday number (`js_weekday(day)`,
// Sunday 0) is not in `excluded`; a start after the end gives no entry.
// A point is {"date": day, "label": "%d/%m", value_key: value}: the value as
// int(value or 0) for the key "count", float(value or 0.0) for any other key,
// points in ascending key order.
#pragma once

#include <pybind11/pybind11.h>

namespace dashboard {

namespace py = pybind11;

py::dict day_bucket(py::handle start_date, py::handle end_date, py::handle excluded, bool count,
                    py::handle js_weekday);
py::list rows_from_bucket(py::handle bucket, py::handle value_key);

}  // namespace dashboard
