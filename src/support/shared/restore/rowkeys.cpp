// A row's key (rowkeys.hpp): read from the table's primary key once per
// call, from a document row by the column types, from a stored row by
// position.
#include "shared/restore/rowkeys.hpp"
#include "shared/restore/imports.hpp"

#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/membership.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

namespace restore {

using namespace sup;

namespace {

enum class Kind { kNone, kInteger, kText };

// A type decorator that converts no values (none of its process_ hooks its
// own: sqlmodel's AutoString, a str field's type) holds what the type it
// decorates holds; one that converts them holds values of its own making.
bool passes_values(py::handle type, py::handle decorator) {
    py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(type.ptr()));
    for (const char *hook : {"process_bind_param", "process_result_value", "process_literal_param"})
        if (!cls.attr(hook).is(decorator.attr(hook))) return false;
    return true;
}

Kind kind_of(py::handle column) {
    py::object type = column.attr("type");
    py::object sa = st.sqlalchemy.obj();
    py::object decorator = sa.attr("TypeDecorator");
    // a decorator read by the type it decorates, through a few layers at most
    for (int depth = 0; py::isinstance(type, decorator); ++depth) {
        if (depth == 8 || !passes_values(type, decorator)) return Kind::kNone;
        type = type.attr("impl");
    }
    if (py::isinstance(type, sa.attr("Enum"))) return Kind::kNone;
    if (py::isinstance(type, sa.attr("Integer"))) return Kind::kInteger;
    if (py::isinstance(type, sa.attr("String"))) return Kind::kText;
    return Kind::kNone;
}

// the value a document gives a key column of `kind`, None where it is of
// another type
py::object key_value(Kind kind, py::handle value) {
    PyObject *o = value.ptr();
    if (kind == Kind::kInteger && PyLong_Check(o) && !PyBool_Check(o)) return py::reinterpret_borrow<py::object>(o);
    if (kind == Kind::kText && PyUnicode_Check(o)) return py::reinterpret_borrow<py::object>(o);
    return py::none();
}

py::object get(py::handle mapping, py::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
    }
    return mapping.attr("get")(key);
}

}  // namespace

RowKey row_key(py::handle table) {
    RowKey key;
    py::list columns(table.attr("primary_key").attr("columns"));
    if (py::len(columns) == 0) return key;
    py::list names;
    std::vector<bool> text;
    for (py::handle column : columns) {
        Kind kind = kind_of(column);
        if (kind == Kind::kNone) return key;
        names.append(column.attr("name"));
        text.push_back(kind == Kind::kText);
    }
    key.columns = names;
    key.text = text;
    key.by_id = py::len(names) == 1 && str_eq(names[0], "id");
    return key;
}

py::object document_key(const RowKey &key, py::handle row, py::handle rewritten) {
    if (!key.readable()) return py::none();
    if (key.by_id) return int_or_none(get(row, py::str("id")));
    bool moved = rewritten && !rewritten.is_none();
    py::list values;
    size_t i = 0;
    for (py::handle name : key.columns) {
        py::object value = moved && contains(rewritten, name) ? get(rewritten, name) : get(row, name);
        value = key_value(key.text[i++] ? Kind::kText : Kind::kInteger, value);
        if (value.is_none()) return value;
        values.append(value);
    }
    if (key.single()) return values[0];
    return py::tuple(values);
}

py::object stored_key(const RowKey &key, py::handle values, Py_ssize_t first) {
    Py_ssize_t n = py::len(key.columns);
    if (n == 1) return values[py::int_(first)];
    py::tuple out(n);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = values[py::int_(first + i)];
    return out;
}

py::list key_columns(py::handle table, const RowKey &key) {
    py::object c = table.attr("c");
    py::list out;
    for (py::handle name : key.columns) out.append(c.attr("__getitem__")(name));
    return out;
}

py::object key_is(py::handle table, const RowKey &key, py::handle value) {
    py::list columns = key_columns(table, key);
    if (key.single()) return sql_eq(columns[0], value);
    py::list same;
    Py_ssize_t i = 0;
    for (py::handle column : columns) same.append(sql_eq(column, value[py::int_(i++)]));
    return st.sqlalchemy.attr("and_")(*same);
}

py::object key_in(py::handle table, const RowKey &key, py::handle values) {
    py::list columns = key_columns(table, key);
    py::list each = py::reinterpret_steal<py::list>(check(PySequence_List(values.ptr())));
    if (key.single()) return columns[0].attr("in_")(each);
    return st.sqlalchemy.attr("tuple_")(*columns).attr("in_")(each);
}

py::object moved_key(const RowKey &key, py::handle old_key, py::handle moved) {
    if (key.single()) {
        py::object name = key.columns[0];
        return contains(moved, name) ? get(moved, name) : py::reinterpret_borrow<py::object>(old_key);
    }
    py::list values;
    Py_ssize_t i = 0;
    for (py::handle name : key.columns) {
        values.append(contains(moved, name) ? get(moved, name) : py::object(old_key[py::int_(i)]));
        ++i;
    }
    return py::tuple(values);
}

}  // namespace restore
