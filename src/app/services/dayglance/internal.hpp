// Shared declarations of the PostgreSQL dashboard projection.
#pragma once

#include <shared/dashboard/dayseries.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

#include <initializer_list>
#include <string>
#include <utility>

namespace dayglance {

namespace py = pybind11;
using namespace pybind11::literals;

// The module's namespace: neighbours' functions, host modules and models are
// module attributes bound at load and read at call time.
extern sup::Globals G;  // the module's globals, read at call time

// float(v or d) / int(v or 0) / str(v or "") of a row value
// row.get(key)
inline py::object cell(py::handle row, const char *key) { return row.attr("get")(key); }

// Toolkit.
py::list rows(py::handle session, const std::string &sql, py::handle params = py::none());
py::dict row(py::handle session, const std::string &sql, py::handle params = py::none());
py::object read_json_setting(py::handle session, py::handle key);
py::dict daily_bucket(py::handle start, py::handle end, py::handle excluded, bool count);
py::dict payment_params();
// {**payment_params(), **extra}
py::dict with_payment_params(std::initializer_list<std::pair<const char *, py::handle>> extra);
std::string payment_effective_cte();

// Summaries.
py::dict collections_summary(py::handle session, py::handle month_start, py::handle week_start, py::handle today,
                             py::handle excluded);
py::dict appointment_summary(py::handle session, py::handle start_local, py::handle end_local,
                             py::handle week_start_local, py::handle excluded);
py::dict patient_activity_summary(py::handle session, py::handle month_start, py::handle week_start,
                                  py::handle today, py::handle excluded);
py::dict no_show_summary(py::handle session, py::handle month_start_local, py::handle month_end_local,
                         py::handle excluded);
py::dict daily_credit_summary(py::handle session, py::handle today);
py::dict expense_summary(py::handle session, py::handle month_start, py::handle today, py::handle excluded);
py::dict lab_flow_summary(py::handle session);
py::dict balances_summary(py::handle session);
py::dict followups_summary(py::handle session);
py::list doctor_income_rows(py::handle session, py::handle actor, py::handle from_date, py::handle to_date);
py::list daily_doctor_totals(py::handle session, py::handle actor, py::handle day_iso);

void register_toolkit(py::module_ &m);
void register_summaries(py::module_ &m);
void register_balances(py::module_ &m);
void register_doctors(py::module_ &m);

}  // namespace dayglance
