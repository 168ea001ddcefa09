/*
 * Checks the operator code, then leaves the comparison to the interpreter, which gives either its
 * result object or a plain truth value; Python errors leave as exceptions.
 */
#include "sup/truth.hpp"

#include "sup/errors.hpp"

namespace sup {

namespace {
void check_op(int op) {
    if (op < Py_LT || op > Py_GE) raise_value_error("comparison operator must be 0..5");
}
}  // namespace

py::object compare(py::handle a, py::handle b, int op) {
    check_op(op);
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

bool compare_bool(py::handle a, py::handle b, int op) {
    check_op(op);
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace sup
