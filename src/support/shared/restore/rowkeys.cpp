// A row's key (rowkeys.hpp): read from the table's primary key once per
// call, from a document row by the column types, from a stored row by
// position.
#include "shared/restore/rowkeys.hpp"
#include "shared/restore/imports.hpp"

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/membership.hpp"
#include "sup/scope.hpp"
#include "sup/text.hpp"
#include "sup/truth.hpp"

namespace restore {

using namespace sup;

namespace {

// What a key column holds. A single kNone column makes the table's whole key unreadable in
// row_key.
enum class Kind { kNone, kInteger, kText };

// A type decorator that converts no values (none of its process_ hooks its
// own: sqlmodel's AutoString, a str field's type) holds what the type it
// decorates holds; one that converts them holds values of its own making.
bool passes_values(py::handle type, py::handle decorator) {
    // The hooks are looked up on the class, not the instance: an instance would hand out a new
    // bound method each time, and the identity test below would fail even for an inherited hook.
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
        // Checked before each unwrapping, so up to eight nested decorators are followed and a
        // ninth gives kNone. Each layer must pass by itself: one converting decorator anywhere in
        // the chain ends the reading.
        if (depth == 8 || !passes_values(type, decorator)) return Kind::kNone;
        type = type.attr("impl");
    }
    // Must come before the String test: sqlalchemy's Enum is a subclass of String and would
    // otherwise be taken for text.
    if (py::isinstance(type, sa.attr("Enum"))) return Kind::kNone;
    if (py::isinstance(type, sa.attr("Integer"))) return Kind::kInteger;
    if (py::isinstance(type, sa.attr("String"))) return Kind::kText;
    return Kind::kNone;
}

// the value a document gives a key column of `kind`, None where it is of
// another type
py::object key_value(Kind kind, py::handle value) {
    PyObject *o = value.ptr();
    // Python's bool is a subclass of int, so True passes PyLong_Check and would name the row with
    // key 1 without the second test.
    if (kind == Kind::kInteger && PyLong_Check(o) && !PyBool_Check(o)) return py::reinterpret_borrow<py::object>(o);
    if (kind == Kind::kText && PyUnicode_Check(o)) return py::reinterpret_borrow<py::object>(o);
    return py::none();
}

py::object get(py::handle mapping, py::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        // A null result means either a missing key or a failed lookup, such as an unhashable key;
        // only the latter raises, while a missing key reads as None.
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
        // The names gathered so far are local, so returning here hands back an empty key and never
        // one built from some of the columns.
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
    // The default argument is a null handle, which is not the same as None; both mean that nothing
    // was rewritten.
    bool moved = rewritten && !rewritten.is_none();
    py::list values;
    size_t i = 0;
    for (py::handle name : key.columns) {
        // Presence decides, not the value: a column that `rewritten` holds as None is read as
        // None, without falling back to the row, and the row then gives no key.
        py::object value = moved && contains(rewritten, name) ? get(rewritten, name) : get(row, name);
        value = key_value(key.text[i++] ? Kind::kText : Kind::kInteger, value);
        if (value.is_none()) return value;
        values.append(value);
    }
    // A key of one column is the bare value, not a tuple of one. stored_key returns the same
    // shape, so that the two compare equal and can share sets and dicts.
    if (key.single()) return values[0];
    return py::tuple(values);
}

// Reads by position, so the select must list the key columns together and in key order. With
// `first` 2 and a key of two columns, it takes values[2] and values[3].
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

// `value` must have the shape document_key and stored_key give: bare for one column, else a tuple
// in key order, whose parts are compared one by one and joined with AND.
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
    // Accepts any iterable, a set of keys for instance. PySequence_List returns a new reference,
    // hence the steal.
    py::list each = py::reinterpret_steal<py::list>(check(PySequence_List(values.ptr())));
    if (key.single()) return columns[0].attr("in_")(each);
    return st.sqlalchemy.attr("tuple_")(*columns).attr("in_")(each);
}

namespace {

// The key with the blanks around each of its text values trimmed.
py::object trimmed_key(const RowKey &key, py::handle value) {
    // Both branches are made py::object so that the conditional has one type. Values that are not
    // str pass through unchanged.
    if (key.single()) return key.text[0] && PyUnicode_Check(value.ptr()) ? py::object(strip(value))
                                                                       : py::reinterpret_borrow<py::object>(value);
    py::list values;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(key.text.size()); ++i) {
        py::object v = value[py::int_(i)];
        values.append(key.text[i] && PyUnicode_Check(v.ptr()) ? py::object(strip(v)) : v);
    }
    return py::tuple(values);
}

}  // namespace

TextKeys::TextKeys(py::handle table, py::handle document_rows)
    : table_(py::reinterpret_borrow<py::object>(table)), key_(row_key(table)) {
    // Leaves active_ false, which turns blank and matched into no-ops. The same goes for a key of
    // integers only, while one text column among integers is enough to activate it.
    if (!key_.readable() || key_.by_id) return;
    for (bool text : key_.text) active_ = active_ || text;
    if (!active_ || !document_rows || document_rows.is_none()) return;
    for (py::handle row : document_rows) {
        if (!is_mapping(row)) continue;
        // Read without `rewritten`, as matched does too, so that given_ and the keys looked up in
        // it are formed alike.
        py::object given = document_key(key_, row);
        if (!given.is_none()) given_.add(given);
    }
}

bool TextKeys::blank(py::handle row) const {
    if (!active_ || !key_.single() || !is_mapping(row)) return false;
    py::object value = get(row, key_.columns[0]);
    // A missing or null value is not a str and so does not count as blank.
    return PyUnicode_Check(value.ptr()) && !truthy(strip(value));
}

// Tries the exact key first, then the trimmed one, and returns the row itself wherever no single
// stored row can be settled on. Calls must follow document order, since the first claimant of a
// stored key gets it.
py::object TextKeys::matched(py::handle session, py::handle row, bool *repeat) {
    if (repeat) *repeat = false;
    py::object same = py::reinterpret_borrow<py::object>(row);
    if (!active_ || !is_mapping(row)) return same;
    py::object given = document_key(key_, row);
    if (given.is_none()) return same;
    // The stored keys are read once and kept, so rows written or deleted after this point go
    // unnoticed. The first call therefore belongs before the table is changed.
    if (!read_) {
        read_ = true;
        py::object select = st.sqlalchemy.attr("select");
        py::list columns = key_columns(table_, key_);
        // Without this, the select could make the session flush its pending objects to the
        // database first.
        with_scope(session.attr("no_autoflush"), [&](py::handle) {
            for (py::handle values : session.attr("execute")(select(*columns)).attr("all")()) {
                py::object stored = stored_key(key_, values);
                stored_.add(stored);
                py::object trimmed = trimmed_key(key_, stored);
                if (!by_trimmed_.contains(trimmed)) by_trimmed_[trimmed] = py::list();
                // Stored "k" and "k " both land under "k", giving a list of two, which the length
                // test below refuses as ambiguous.
                by_trimmed_[trimmed].attr("append")(stored);
            }
        });
    }
    if (stored_.contains(given)) return same;
    py::object found = by_trimmed_.attr("get")(trimmed_key(key_, given));
    if (found.is_none() || py::len(found) != 1) return same;
    py::object stored = found[py::int_(0)];
    // Another document row names that stored row exactly, wherever it stands in the document;
    // given_ was filled from all the rows beforehand, so order does not matter here.
    if (given_.contains(stored)) return same;
    // the stored row is an earlier document row's: this one is a second copy of it
    if (taken_.contains(stored)) {
        if (repeat) *repeat = true;
        return same;
    }
    taken_.add(stored);
    py::dict copy = to_dict(row);
    if (key_.single()) {
        // Only the key columns are replaced. With (1, "a") stored, a row giving (1, " a ") comes
        // back with "a" in its text column and its other values as they were.
        copy[key_.columns[0]] = stored;
    } else {
        Py_ssize_t i = 0;
        for (py::handle name : key_.columns) copy[name] = stored[py::int_(i++)];
    }
    return copy;
}

// Works from the old key alone, without the row. An old key (7, "a") whose first column is moved
// to 9 becomes (9, "a"). New values are taken as they are, without the type check document_key
// makes.
py::object moved_key(const RowKey &key, py::handle old_key, py::handle moved) {
    if (key.single()) {
        py::object name = key.columns[0];
        return contains(moved, name) ? get(moved, name) : py::reinterpret_borrow<py::object>(old_key);
    }
    py::list values;
    Py_ssize_t i = 0;
    for (py::handle name : key.columns) {
        values.append(contains(moved, name) ? get(moved, name) : py::object(old_key[py::int_(i)]));
        // Advances for moved columns too, keeping `i` in step with the old key's positions.
        ++i;
    }
    return py::tuple(values);
}

}  // namespace restore
