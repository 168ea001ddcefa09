// The kinds of a document's tables and fields, judged against the model's
// columns: a JSON column takes anything, a uid column text, an id column a
// whole number (or its text), another integer column (an official number) a
// text or a whole number (not true, not a fraction), each integer within
// what the database written to holds (on PostgreSQL its column's width:
// SmallInteger 16 bits, Integer 32, BigInteger 64, what smallint, integer
// and bigint hold; on SQLite 64 bits in any integer column, as the clinic's
// own rows there may hold), an amount a number
// (its size is the money bound's), a flag true, false, 0 or 1 (or a text), a date or time column
// no number (it would be read as seconds since 1970), and no other column a
// list or a mapping.
#include "shared/restore/rowkinds.hpp"
#include "shared/restore/imports.hpp"

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/membership.hpp"
#include "sup/module.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

#include <cmath>

namespace restore {

namespace {

const char *const kNotRows = "ملف النسخة الاحتياطية غير صالح: الجدول ";
const char *const kNotRowsTail = " ليس قائمة سجلات";
const char *const kWrongField = "ملف النسخة الاحتياطية غير صالح: الحقل ";
const char *const kWrongFieldMid = " في الجدول ";
const char *const kWrongFieldTail = " من نوع غير صالح";

bool ends_with(const std::string &s, const char *tail) {
    std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// whether the restore writes to SQLite, whose integer columns hold 64 bits
bool on_sqlite(py::handle session) {
    if (session.is_none()) return false;
    py::object bind = session.attr("get_bind")();
    return sup::str_eq(sup::getattr(sup::getattr(bind, "dialect"), "name"), "sqlite");
}

// the bits of an integer column: its type's width, as PostgreSQL stores it
// (64 bits where `any_64` : SQLite's)
int width_of(py::handle type, py::handle big_type, py::handle small_type, bool any_64) {
    if (any_64 || py::isinstance(type, big_type)) return 64;
    if (py::isinstance(type, small_type)) return 16;
    return 32;
}

// an integer a column of `bits` holds
bool fits(py::handle v, int bits) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow != 0) return false;
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (bits >= 64) return true;
    long long top = (1LL << (bits - 1)) - 1;
    return n >= -top - 1 && n <= top;
}

// a text spelling a whole number no column of `bits` holds, as int() reads
// it (the model's reading: any decimal digits, Arabic-Indic ones included,
// underscores between them); one of more digits than int() reads holds
// more than any column
bool spells_too_big(py::handle v, int bits) {
    py::str s = sup::strip(py::reinterpret_borrow<py::str>(v));
    PyObject *n = PyLong_FromUnicodeObject(s.ptr(), 10);
    if (n) return !fits(py::reinterpret_steal<py::object>(n), bits);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    std::string text = sup::utf8(s);
    size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    py::object digits = py::str(text.substr(sign)).attr("replace")("_", "");
    return py::len(digits) > 0 && sup::truthy(digits.attr("isdecimal")());
}

// a whole number, or a text spelling one (blank counts as none), that a
// column of `bits` holds
bool whole_number(py::handle v, int bits) {
    if (PyBool_Check(v.ptr())) return false;
    if (PyLong_Check(v.ptr())) return fits(v, bits);
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AsDouble(v.ptr());
        double edge = std::ldexp(1.0, bits - 1);  // exact: the first value past the top
        return std::isfinite(d) && d >= -edge && d < edge && d == std::trunc(d);
    }
    if (PyUnicode_Check(v.ptr())) {
        std::string s = sup::utf8(sup::strip(py::reinterpret_borrow<py::str>(v)));
        if (s.empty()) return true;
        size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
        if (i == s.size()) return false;
        for (; i < s.size(); ++i)
            if (s[i] < '0' || s[i] > '9') return false;
        return !spells_too_big(v, bits);
    }
    return false;
}

// an amount: a number or a text, not true or false, and no integer past
// every float. Its size (NaN, infinity, past the money bound) is the money
// bound's to judge, with its own refusal, at the restore's flush
bool amount_kind(py::handle v) {
    if (PyBool_Check(v.ptr())) return false;
    if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr()) && !PyUnicode_Check(v.ptr())) return false;
    try {
        py::float_(py::reinterpret_borrow<py::object>(v));
        return true;
    } catch (py::error_already_set &) {
        return PyUnicode_Check(v.ptr());  // an integer past every float is refused
    }
}

// a flag: true or false, or 0 or 1 (a text is the model's to read)
bool flag(py::handle v) {
    if (PyBool_Check(v.ptr()) || PyUnicode_Check(v.ptr())) return true;
    if (!PyLong_Check(v.ptr())) return false;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    return overflow == 0 && (n == 0 || n == 1);
}

// a text whose stripped form holds a control character (NUL, BEL, ...): no
// writer spells a uid so
bool holds_control(py::handle v) {
    py::str s = sup::strip(py::reinterpret_borrow<py::str>(v));
    int kind = PyUnicode_KIND(s.ptr());
    const void *data = PyUnicode_DATA(s.ptr());
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s.ptr()); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    }
    return false;
}

std::string key_text(py::handle key) { return sup::utf8(sup::to_str(key)); }

}  // namespace

namespace {

std::string damaged_row_of(py::handle key, py::handle model, py::handle row, bool any_64) {
    if (!sup::is_mapping(row)) return std::string(kNotRows) + key_text(key) + kNotRowsTail;
    py::object table = sup::getattr_or_none(model, "__table__");
    if (table.is_none()) return "";
    py::object json_type = st.sqlalchemy.attr("JSON");
    py::object integer_type = st.sqlalchemy.attr("Integer");
    py::object big_type = st.sqlalchemy.attr("BigInteger"), small_type = st.sqlalchemy.attr("SmallInteger");
    py::object numeric_type = st.sqlalchemy.attr("Numeric"), boolean_type = st.sqlalchemy.attr("Boolean");
    py::object date_types = py::make_tuple(st.sqlalchemy.attr("Date"), st.sqlalchemy.attr("DateTime"));
    py::object columns = table.attr("columns");
    for (py::handle item : row.attr("items")()) {
        py::object field = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        if (value.is_none() || !PyUnicode_Check(field.ptr()) || !sup::contains(columns, field)) continue;
        py::object column = columns[field];
        std::string name = sup::utf8(field);
        bool json = py::isinstance(column.attr("type"), json_type);
        bool ok = true;
        if (ends_with(name, "_uid"))
            ok = PyUnicode_Check(value.ptr()) && !holds_control(value);
        else if ((name == "id" || ends_with(name, "_id")) &&
                 py::isinstance(column.attr("type"), integer_type))
            ok = whole_number(value, width_of(column.attr("type"), big_type, small_type, any_64));
        else if (py::isinstance(column.attr("type"), integer_type)) {
            // a text is the model's to read (a row it cannot read is named where it is left out)
            int bits = width_of(column.attr("type"), big_type, small_type, any_64);
            ok = PyUnicode_Check(value.ptr()) ? !spells_too_big(value, bits) : whole_number(value, bits);
        } else if (py::isinstance(column.attr("type"), numeric_type))
            ok = amount_kind(value);
        else if (py::isinstance(column.attr("type"), boolean_type))
            ok = flag(value);
        else if (PyObject_IsInstance(column.attr("type").ptr(), date_types.ptr()) == 1)
            ok = !PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr()) && !sup::is_mapping(value) &&
                 !PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr());
        else if (!json)
            ok = !sup::is_mapping(value) && !PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr());
        if (!ok) return std::string(kWrongField) + name + kWrongFieldMid + key_text(key) + kWrongFieldTail;
    }
    return "";
}

}  // namespace

std::string damaged_row(py::handle key, py::handle model, py::handle row, py::handle session) {
    return damaged_row_of(key, model, row, on_sqlite(session));
}

std::string damaged_table(py::handle key, py::handle model, py::handle value, py::handle session) {
    if (!PyList_Check(value.ptr())) return std::string(kNotRows) + key_text(key) + kNotRowsTail;
    bool any_64 = on_sqlite(session);
    for (py::handle row : value) {
        std::string problem = damaged_row_of(key, model, row, any_64);
        if (!problem.empty()) return problem;
    }
    return "";
}

std::string damaged_table_or_row(py::handle key, py::handle model, py::handle value, py::handle session) {
    if (sup::is_mapping(value) && py::len(value) > 0) {
        bool rows = true;
        for (py::handle v : value.attr("values")())
            if (!sup::is_mapping(v)) rows = false;
        if (!rows) return damaged_row(key, model, value, session);
    }
    return damaged_table(key, model, value, session);
}

}  // namespace restore
