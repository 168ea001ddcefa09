// The batch-read layer: SQL text over a host model's table, quoted by the
// session's own dialect, run in the caller's session (its transaction, after
// its autoflush) and read back as plain tuples.
//
//     sup::rows::Sql q(session);      // the dialect's identifier preparer
//     std::string sql = q.select_in(Invoice, {"id", "discount"}, "id", ids);
//     sup::rows::Rows rows = sup::rows::fetch(session, sql, 2);
//     for (PyObject *row : rows) total += sup::float_none_as_zero(sup::rows::cell(row, 1));
//
// Every row of a result set is checked once to be at least as wide as the
// statement's column list, so the cells can be read by index: a narrower row
// (a session that answers with something else) raises ValueError "not enough
// values to unpack (expected N, got M)", as unpacking it in Python would.
// Ids are written into IN lists as integer literals: a large batch costs no
// bound parameter per id and no parameter limit applies.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace sup::rows {

namespace py = pybind11;

using Keys = std::initializer_list<const char *>;

// Statement text for the tables of one session's dialect.
class Sql {
public:
    // session.get_bind().dialect.identifier_preparer
    explicit Sql(py::handle session);
    // preparer.format_table(model.__table__)
    std::string table(py::handle model) const;
    // preparer.quote(model.__table__.c[key].name)
    std::string column(py::handle model, const char *key) const;
    // "a, b, c"
    std::string columns(py::handle model, Keys keys) const;
    // "SELECT a, b FROM t"
    std::string select(py::handle model, Keys keys) const;
    // "SELECT a, b FROM t WHERE k IN (1,2,3)"
    std::string select_in(py::handle model, Keys keys, const char *in_key, const std::vector<long long> &ids) const;

private:
    py::object prep_;
};

// "(1,2,3)" appended to sql
void append_ids(std::string &sql, const std::vector<long long> &ids);

// (model.__table__.c[key], ...): columns whose result conversions apply
// when passed as `typed`.
py::tuple typed_columns(py::handle model, Keys keys);

// A result set: a list of tuples, each at least `width` wide.
class Rows {
public:
    Rows() = default;
    Rows(py::list list) : list_(std::move(list)) {}
    Py_ssize_t size() const { return PyList_GET_SIZE(list_.ptr()); }
    bool empty() const { return size() == 0; }
    PyObject *operator[](Py_ssize_t i) const { return PyList_GET_ITEM(list_.ptr(), i); }
    const py::list &list() const { return list_; }

    struct iterator {
        const Rows *rows;
        Py_ssize_t i;
        PyObject *operator*() const { return (*rows)[i]; }
        iterator &operator++() {
            ++i;
            return *this;
        }
        bool operator!=(const iterator &o) const { return i != o.i; }
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

private:
    py::list list_;
};

// Cell i of a row of a Rows (unchecked: the width was checked on reading).
inline PyObject *cell(PyObject *row, Py_ssize_t i) { return PyTuple_GET_ITEM(row, i); }

// Rows of any result (`session.execute(stmt).all()`, a list of rows) as
// tuples checked to be `width` wide.
Rows tuples(py::handle rows, Py_ssize_t width);

// session.execute(text(sql)[.columns(*typed)], params): every row, as tuples
// at least `width` wide. With `typed` the columns' result conversions apply
// (dates on SQLite, for instance); without, plain driver rows are read
// straight from the cursor where the result allows it.
Rows fetch(py::handle session, const std::string &sql, Py_ssize_t width, py::handle params = py::handle(),
           py::handle typed = py::handle());

// As fetch, handing the rows to `f` in batches, so a large table is never
// held whole.
void fetch_batches(py::handle session, const std::string &sql, Py_ssize_t width, py::handle typed,
                   const std::function<void(PyObject *row)> &f);

}  // namespace sup::rows
