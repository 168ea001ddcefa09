// Statements built once and run again with bound values. Building a select
// and generating its cache key costs about as much as running it against a
// small table, so a query a function runs on every call is kept with named
// parameters and executed with a map of values. The statement is rebuilt
// when the model it was built from is no longer the one given (a replaced
// module attribute).
//
//     sup::ReusedStatement payments_of_invoice;   // file scope
//     py::object stmt = payments_of_invoice.get(Payment, [&] {
//         return where(select(Payment), {sup::sql_eq(Payment.attr("invoice_id"), sup::bindparam("invoice_id"))});
//     });
//     py::list rows = sup::all(session, stmt, py::dict("invoice_id"_a = invoice_id));
//
// Only values that compare alike either way may be bound: `col == None`
// builds IS NULL while a bound None compares as = NULL, so callers bind
// exact integers and build the statement afresh for anything else
// (`sup::bindable_int`).
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>

namespace sup {

namespace py = pybind11;

class ReusedStatement {
public:
    constexpr ReusedStatement() = default;
    template <class Build>
    py::object get(py::handle model, Build &&build) {
        if (!stmt_ || model.ptr() != model_) {
            py::object fresh = build();
            Py_XDECREF(stmt_);
            Py_XDECREF(model_);
            stmt_ = fresh.release().ptr();
            model_ = py::reinterpret_borrow<py::object>(model).release().ptr();
        }
        return py::reinterpret_borrow<py::object>(stmt_);
    }

private:
    PyObject *model_ = nullptr;
    PyObject *stmt_ = nullptr;
};
static_assert(std::is_trivially_destructible_v<ReusedStatement>);

// sqlalchemy.bindparam(name) / bindparam(name, expanding=True) (for col.in_(...))
py::object bindparam(const char *name);
py::object expanding_bindparam(const char *name);
// whether v binds as it compares: an exact int (not bool, not None)
inline bool bindable_int(py::handle v) { return PyLong_CheckExact(v.ptr()); }

}  // namespace sup
