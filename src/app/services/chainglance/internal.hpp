// Shared declarations of the multi-branch dashboard's source files.
#pragma once

#include <functional>

#include <sup/deepcopy.hpp>
#include <sup/numbers.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/py.hpp>

namespace chainglance {

namespace py = pybind11;
using namespace pybind11::literals;

// The module's globals, read at call time: the neighbours' functions, the
// host model, the constants, the snapshot cache and the module's own
// functions where one calls another (a replaced attribute is the one called).
extern sup::Globals G;

// Objects kept from the module's load, set in each file's registration.
struct State {
    sup::Imported datetime{"datetime"};
    sup::Imported threading{"threading"};
    sup::Imported time{"time"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported models{"app.models"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported outpostdesk{"app.services.outpostdesk"};
    sup::Imported topglance{"app.services.topglance"};
    sup::Imported dumps{"json", "dumps"};
    sup::Imported builtins{"builtins"};
    sup::Keep utc;            // datetime.timezone.utc
    sup::Keep fromisoformat;  // datetime.datetime.fromisoformat
    sup::Keep compact;  // json.dumps and its keywords for snapshot texts
    // the identifier fields of each annotated row list
    sup::Keep id, appointment_ids, patient_row_ids, doctor_income_ids, doctor_total_ids;
};
extern State st;

// `a or b`
py::object or_else(py::handle a, py::handle b);

// Value conversions of snapshot contents; none of them raises.
double number(py::handle value);      // _number
py::object integer(py::handle value); // _integer
py::str iso(py::handle value);        // _iso
py::object parse_datetime(py::handle value);  // _parse_datetime

// A merged money figure: the exact sum rounded to two decimals, or 0.0 (what
// _number reads a bad value as) when its cents leave the range a double holds
// exactly (money::sum_in_range), so no merged figure is inexact or infinite.
double money_figure(const sup::ExactSum &sum);
double money_figure(double sum);

// The row merges and the empty dashboard.
py::list merge_series(py::handle sources, py::handle value_fields, py::handle key_fields);
py::list merge_methods(py::handle sources);
py::list merge_categories(py::handle sources);
py::dict empty_dashboard();

// Stable sorts of rows by a key computed once per row.
py::list sorted_by_number(py::list rows, const std::function<double(py::handle)> &key, bool largest_first);
py::list sorted_by_key(py::list rows, const std::function<py::object(py::handle)> &key, bool largest_first);

void register_values(py::module_ &m);
void register_snapshots(py::module_ &m);
void register_annotation(py::module_ &m);
void register_merges(py::module_ &m);
void register_aggregation(py::module_ &m);
void register_scope(py::module_ &m);

}  // namespace chainglance
