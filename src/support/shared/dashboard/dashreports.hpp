// Dashboards (the clinic's home dashboard: its portable projection in
// carryglance and its SQL projection in dayglance) share this engine.
//
// The reports of the home dashboard, shared by its portable and its SQL
// projection: each projection computes the figures its own way, the reports
// carry them in one layout (titles, keys and key order).
//
//     py::dict reports("month_expenses"_a = dashboard::month_expenses_report(expenses, month_start, today),
//                      "lab_flow"_a = dashboard::lab_flow_report(lab), ...);
#pragma once

#include <pybind11/pybind11.h>

namespace dashboard {

namespace py = pybind11;

// "doctor_income": the doctors' rows of the range and their total
py::dict doctor_income_report(py::handle from, py::handle to, py::handle total, py::handle rows);
// "month_income": the month's collections, their count and daily series
py::dict month_income_report(py::handle from, py::handle to, py::handle total, py::handle count, py::handle daily);
// "month_expenses" from the expense figures ("total", "count", "unit_count",
// "daily", "categories"); no rows
py::dict month_expenses_report(py::handle expenses, py::handle from, py::handle to);
// "lab_flow" of every period from the lab case counts ("ready", "sent",
// "received", "sent_total", "display_count", "unit_count"), with its stages
py::dict lab_flow_report(py::handle lab);
// The income slice ("الدخل") then one slice per expense category.
py::list income_expense_slices(py::handle income_total, py::handle income_count, py::handle categories);
// "income_vs_expenses"
py::dict income_vs_expenses_report(py::handle from, py::handle to, py::handle income, py::handle expenses,
                                   py::handle net, py::handle slices);
// "new_patients"
py::dict new_patients_report(py::handle from, py::handle to, py::handle count, py::handle daily, py::handle rows);
// "no_shows": the month is the first seven characters of `from`; no rows
py::dict no_shows_report(py::handle from, py::handle to, py::handle count, py::handle daily);
// "debtors" / "creditors": the rows, their number and total
py::dict debtors_report(py::handle rows, py::handle total);
py::dict creditors_report(py::handle rows, py::handle total);
// "treatment_followups": {"title": ..., **block}
py::dict treatment_followups_report(py::handle block);

}  // namespace dashboard
