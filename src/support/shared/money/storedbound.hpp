// Money (the money tables' stored values: coinrelay's flush check and its
// reading of the database's refusals, the JSON restore's rows, and the
// figures tillcore and coinrelay read back) shares this engine.
//
// The database holds the bound itself: every money column of a money table
// carries a CHECK constraint named money_bound_<table>_<column> (finite,
// within ±kMoneyBound), and a table with both qty and unit_price one more,
// money_bound_<table>_line, on their product. The host declares them on its
// models and adds them to an existing database in its migration step. Here:
//
//     money::stored::check_object(obj);            // a flushed record, before it is written
//     money::stored::check_row("payment", row);    // a row of values (a dict), before it is written
//     money::stored::refusal_of(error)             // the refusal a database error stands for
//     double paid = money::stored::figure(value, "payment", id, "amount");   // a stored value read back
//     double line = money::stored::line_figure(qty, unit_price, "invoiceitem", id);
//
// A refusal is ValueError "invalid_financial_amount: <table>.<field>" (the
// field "qty * unit_price" for a line's product).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace money::stored {

namespace py = pybind11;

// The money columns of a money table, space-separated ("" for any other).
const char *columns_of(std::string_view table);

// ValueError "invalid_financial_amount: <table>.<field>".
[[noreturn]] void refuse(std::string_view table, std::string_view field);

// Whether a value is one a money column may hold: None, or a number (a text
// float() reads included) that is a bounded amount; a bool is not.
bool storable(py::handle value);

// Each money value a row of values (a dict of column names) writes to
// `table` bounded, and qty times unit_price where it writes both; refused
// (refuse) otherwise.
void check_row(std::string_view table, py::handle row);

// The same on a record's attributes (its table read from __tablename__); a
// record of no money table passes; a stored record is judged only in the
// money it changes (the line's product when it changes qty or unit_price).
void check_object(py::handle instance);

// The refusal a database error (a DB-API or SQLAlchemy error) stands for:
// the ValueError above when it names a money_bound_ constraint, or a NOT
// NULL money column (where SQLite stores a NaN as NULL), else a null object.
py::object refusal_of(py::handle error);

// Listens, on the clinic engine's handle_error (sup/clinicrefusal), for a failed
// statement whose error refusal_of() answers, and hands the engine that
// refusal to raise in its place (from the database's error), after its other
// handle_error listeners ran; a statement that succeeds costs nothing, and
// another engine of the process carries no such listener. Each module that
// writes money calls it at load (the module's `_money_refusal`).
void register_money_refusals(py::module_ &m);

// A stored money value read for a figure: 0.0 if None else float(value),
// when that is a bounded amount; otherwise 0.0, the row named in a warning of
// the "app.runtime" log (table, id, field and the value), so a figure stays
// finite whatever a row written before the bound holds.
double figure(py::handle value, std::string_view table, py::handle id, std::string_view field);
// A line's qty times unit_price read for a figure: each factor as figure()
// reads it, and a product past the bound read as 0.0 with the row named.
double line_figure(py::handle qty, py::handle unit_price, std::string_view table, py::handle id);

// A money column read in SQL for a figure: the column itself when it is
// NULL or a bounded amount, else 0, so a SUM over rows written before the
// bound stays finite (a NaN compares above every number on PostgreSQL).
std::string bounded_sql(std::string_view column);
// Names, as figure() does, each row of `table` whose `column` is past the
// bound: the rows a bounded_sql() sum counted as 0.
void name_rows_past_the_bound(py::handle session, std::string_view table, std::string_view column);

}  // namespace money::stored
