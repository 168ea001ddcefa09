/*
 * Holds the money columns listed in kTables to the bound at three points. Before a write,
 * check_row and check_object test a dict or an ORM object and refuse a bad value. When the
 * database itself refuses, refusal_of turns the driver's error into a ValueError with the same
 * wording. On reading, figure and line_figure count a bad stored value as 0.0 and log the row,
 * while bounded_sql does the zeroing inside a statement.
 */
#include "shared/money/storedbound.hpp"

#include "shared/money/finiteamount.hpp"
#include "sup/clinicrefusal.hpp"
#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/function.hpp"
#include "sup/module.hpp"
#include "sup/truth.hpp"

#include <cmath>

namespace money::stored {

namespace {

// the modules the money bound's refusal and its readers use, as fields
struct State {
    sup::Imported logging{"logging"};
    sup::Imported sqlalchemy{"sqlalchemy"};
};
State st;

}  // namespace

namespace {

// `columns` holds names parted by single spaces, the form for_each_word splits; a double space
// would yield an empty word.
struct MoneyTable {
    const char *table, *columns;
};

// The host's money tables and their money columns, as the constraints name them.
const MoneyTable kTables[] = {
    {"invoice", "discount"},
    {"invoiceitem", "amount qty unit_price"},
    {"payment", "amount"},
    {"expense", "amount"},
    {"labpayment", "amount"},
    {"doctorpayrolladjustment", "amount"},
    {"doctorpayrollpayment", "amount"},
};

// The rest of a constraint's name is the table, an underscore and the field, as in
// money_bound_payment_amount.
constexpr std::string_view kPrefix = "money_bound_";

template <class Fn>
void for_each_word(std::string_view words, Fn fn) {
    while (!words.empty()) {
        size_t end = words.find(' ');
        fn(words.substr(0, end));
        // The last word has no space after it. Without this exit npos + 1 would wrap to 0, nothing
        // would be removed and the loop would not end.
        if (end == std::string_view::npos) break;
        words.remove_prefix(end + 1);
    }
}

// Matches whole words only: "unit" is not found in "qty unit_price", and an empty list holds
// nothing.
bool has_word(std::string_view words, std::string_view word) {
    bool found = false;
    for_each_word(words, [&](std::string_view w) { found = found || w == word; });
    return found;
}

// float(value), for a value storable() passed (None as 0.0)
double number_of(py::handle value) { return value.is_none() ? 0.0 : sup::float_or_zero(value); }

}  // namespace

// An empty string, not null, marks a table without money columns, so callers test the first
// character. The pointer refers to a literal and stays valid.
const char *columns_of(std::string_view table) {
    for (const MoneyTable &t : kTables)
        if (table == t.table) return t.columns;
    return "";
}

void refuse(std::string_view table, std::string_view field) {
    // refusal_of builds the same text, for instance "invalid_financial_amount: payment.amount", so
    // both must change together.
    std::string message = "invalid_financial_amount: ";
    message.append(table).append(".").append(field);
    sup::raise(PyExc_ValueError, message);
}

// Stricter than reads_as_finite, which lets bools and text that is no number through; both are
// refused here. None passes, leaving NULL to the column's own constraint.
bool storable(py::handle value) {
    if (value.is_none()) return true;
    if (PyBool_Check(value.ptr()) || !reads_as_finite(value)) return false;
    try {
        return finite_amount(sup::float_none_as_zero(value));  // "" and "abc" are no number
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return false;  // no number at all: a money column holds none
    }
}

// Tests only the money columns the dict contains; a missing key is skipped, and so is a table
// outside kTables. The qty and price pointers are borrowed from the row, which must keep its
// values until the product is tested.
void check_row(std::string_view table, py::handle row) {
    const char *columns = columns_of(table);
    if (!*columns || !PyDict_Check(row.ptr())) return;
    PyObject *qty = nullptr, *price = nullptr;
    for_each_word(columns, [&](std::string_view column) {
        PyObject *value = PyDict_GetItemWithError(row.ptr(), py::str(column.data(), column.size()).ptr());
        if (!value) {
            // Null without a pending error means the key is absent; with one, the lookup itself
            // failed.
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        if (!storable(value)) refuse(table, column);
        if (column == "qty") qty = value;
        if (column == "unit_price") price = value;
    });
    // Two bounded factors can still give a product past the bound: 1e7 * 1e6 is 1e13.
    if (qty && price && qty != Py_None && price != Py_None && !finite_amount(number_of(qty) * number_of(price)))
        refuse(table, "qty * unit_price");
}

// The ORM counterpart of check_row: an object without a text __tablename__, or of a table outside
// kTables, passes untested.
void check_object(py::handle instance) {
    PyObject *name = PyObject_GetAttrString(instance.ptr(), "__tablename__");
    if (!name) {
        PyErr_Clear();
        return;
    }
    py::object table = py::reinterpret_steal<py::object>(name);
    if (!PyUnicode_Check(table.ptr())) return;
    std::string table_name = table.cast<std::string>();
    const char *columns = columns_of(table_name);
    if (!*columns) return;
    // a stored record is held to the bound only in the money it writes, as
    // the database holds an UPDATE: a row kept from before the bound stays
    // editable in its other columns
    py::object state = py::none();
    if (py::hasattr(instance, "_sa_instance_state")) {
        py::object s = instance.attr("_sa_instance_state");
        // `state` stays None for an object that has no identity key yet, and `written` then treats
        // every column as changed.
        if (!s.attr("key").is_none()) state = s;
    }
    auto written = [&](const py::str &attr) {
        if (state.is_none()) return true;
        return sup::truthy(state.attr("attrs").attr(attr).attr("history").attr("has_changes")());
    };
    py::object qty = py::none(), price = py::none();
    bool line_written = false;
    for_each_word(columns, [&](std::string_view column) {
        py::str attr(column.data(), column.size());
        if (!py::hasattr(instance, attr)) return;
        py::object value = instance.attr(attr);
        bool changed = written(attr);
        if (changed && !storable(value)) refuse(table_name, column);
        if (column == "qty") qty = value, line_written |= changed;
        if (column == "unit_price") price = value, line_written |= changed;
    });
    // One changed factor is enough to test the product, with the other as stored. Raising qty from
    // 1 to 2000 at a stored price of 1e9 gives 2e12 and is refused, though each factor is within
    // the bound.
    if (line_written && !qty.is_none() && !price.is_none() && !finite_amount(number_of(qty) * number_of(price)))
        refuse(table_name, "qty * unit_price");
}

// Returns a null object, not None, when the error is no money refusal. A NOT NULL failure is tried
// first, then the constraint name from the diagnostics, then a name cut out of the message text.
py::object refusal_of(py::handle error) {
    // SQLAlchemy's error wraps the driver's as .orig; PostgreSQL's names the
    // constraint in its diagnostics, SQLite's in its text ("CHECK constraint
    // failed: money_bound_payment_amount", as the migration's triggers say too)
    py::object driver = py::reinterpret_borrow<py::object>(error);
    if (py::hasattr(driver, "orig") && !driver.attr("orig").is_none()) driver = driver.attr("orig");
    // a NOT NULL money column refusing NULL: what SQLite stores for a NaN
    std::string table, column;
    if (py::hasattr(driver, "diag") && py::hasattr(driver, "pgcode") && PyUnicode_Check(driver.attr("pgcode").ptr()) &&
        driver.attr("pgcode").cast<std::string>() == "23502") {
        py::object t = driver.attr("diag").attr("table_name"), c = driver.attr("diag").attr("column_name");
        if (PyUnicode_Check(t.ptr()) && PyUnicode_Check(c.ptr())) table = t.cast<std::string>(), column = c.cast<std::string>();
    } else {
        std::string text = py::str(driver).cast<std::string>();
        constexpr std::string_view kNotNull = "NOT NULL constraint failed: ";
        // The message must begin with the phrase; "payment.amount" after it splits at the dot into
        // table and column.
        if (text.compare(0, kNotNull.size(), kNotNull) == 0) {
            std::string_view rest = std::string_view(text).substr(kNotNull.size());
            size_t dot = rest.find('.');
            if (dot != std::string_view::npos) table = rest.substr(0, dot), column = rest.substr(dot + 1);
        }
    }
    // A NOT NULL failure on another column is not a money refusal and falls through to the
    // constraint tests.
    if (!table.empty() && has_word(columns_of(table), column)) {
        std::string message = "invalid_financial_amount: " + table + "." + column;
        return py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_ValueError, "s", message.c_str()));
    }
    std::string name;
    if (py::hasattr(driver, "diag")) {
        py::object constraint = driver.attr("diag").attr("constraint_name");
        if (PyUnicode_Check(constraint.ptr())) name = constraint.cast<std::string>();
    }
    if (name.empty()) {
        std::string text = py::str(driver).cast<std::string>();
        size_t at = text.find(kPrefix);
        if (at == std::string::npos) return py::object();
        size_t end = at;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
        name = text.substr(at, end - at);
    }
    // The diagnostics may name an unrelated constraint, which ends the search here.
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) return py::object();
    std::string_view rest = std::string_view(name).substr(kPrefix.size());
    for (const MoneyTable &t : kTables) {
        std::string_view table = t.table;
        // The underscore check keeps "invoice" from claiming "invoiceitem_amount": the character
        // after "invoice" is "i", so the loop goes on to "invoiceitem".
        if (rest.size() <= table.size() + 1 || rest.compare(0, table.size(), table) != 0 || rest[table.size()] != '_')
            continue;
        std::string_view field = rest.substr(table.size() + 1);
        // "line" is no column but the constraint on the product, so it is reported under the name
        // check_row uses.
        if (field == "line" && has_word(t.columns, "qty") && has_word(t.columns, "unit_price")) field = "qty * unit_price";
        else if (!has_word(t.columns, field)) continue;
        std::string message = "invalid_financial_amount: ";
        message.append(table).append(".").append(field);
        return py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_ValueError, "s", message.c_str()));
    }
    return py::object();
}

void register_money_refusals(py::module_ &m) { sup::register_clinic_refusal(m, &refusal_of); }

namespace {

void name_row(std::string_view table, py::handle id, std::string_view field, py::handle value) {
    st.logging.attr("getLogger")("app.runtime").attr("warning")(
        "money_row_past_the_bound table=%s id=%s field=%s value=%r", py::str(table.data(), table.size()), id,
        py::str(field.data(), field.size()), value);
}

}  // namespace

// None is 0.0 without a log entry; an unreadable or out-of-bound value is also 0.0 but is logged
// with its row id.
double figure(py::handle value, std::string_view table, py::handle id, std::string_view field) {
    if (value.is_none()) return 0.0;
    double number = 0.0;
    bool readable = true;
    try {
        number = sup::float_none_as_zero(value);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        readable = false;
    }
    if (readable && finite_amount(number)) return number;
    name_row(table, id, field, value);
    return 0.0;
}

double line_figure(py::handle qty, py::handle unit_price, std::string_view table, py::handle id) {
    // A bad factor is logged by figure and makes the product 0, so the product's own entry appears
    // only when both factors were bounded.
    double product = figure(qty, table, id, "qty") * figure(unit_price, table, id, "unit_price");
    if (finite_amount(product)) return product;
    name_row(table, id, "qty * unit_price", py::make_tuple(qty, unit_price));
    return 0.0;
}

std::string bounded_sql(std::string_view column) {
    std::string c(column);
    // NULL stays NULL instead of becoming 0. The 1e12 literals repeat kMoneyBound and must move
    // with it, here and in name_rows_past_the_bound.
    return "(CASE WHEN " + c + " IS NULL OR " + c + " BETWEEN -1e12 AND 1e12 THEN " + c + " ELSE 0 END)";
}

void name_rows_past_the_bound(py::handle session, std::string_view table, std::string_view column) {
    std::string t(table), c(column);
    py::object stmt = st.sqlalchemy.attr("text")(
        "SELECT id, " + c + " FROM " + t + " WHERE " + c + " IS NOT NULL AND NOT (" + c + " BETWEEN -1e12 AND 1e12)");
    // figure is called only for its log entry; its result is dropped. Index 0 is the id and 1 the
    // column, in SELECT order.
    for (py::handle row : session.attr("execute")(stmt)) figure(row[py::int_(1)], table, row[py::int_(0)], column);
}

}  // namespace money::stored
