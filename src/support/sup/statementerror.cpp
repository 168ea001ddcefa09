/*
 * Reduces a failed SQLAlchemy statement to a short message and can raise a stripped replacement of
 * the same type. Each public function first tests for StatementError and passes other errors
 * through with their own text, value or identity.
 */
#include "sup/statementerror.hpp"
#include "sup/module.hpp"

#include "sup/errors.hpp"
#include "sup/raise_from.hpp"

namespace sup {

namespace {

struct State {
    Imported StatementError{"sqlalchemy.exc", "StatementError"};
};
State st;

}  // namespace


namespace {

py::object statement_error_type() {
    static PyObject *type = nullptr;
    if (!type) type = py::object(st.StatementError.obj()).release().ptr();
    return py::reinterpret_borrow<py::object>(type);
}

py::object attr_or_none(py::handle obj, const char *name) {
    // None in gives None out, so lookups can be nested without a check at each step.
    if (obj.is_none()) return py::none();
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(obj.ptr(), name));
    if (!value) {
        // Only a missing attribute counts as None; an error raised inside a property goes on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return value;
}

py::str first_line(py::handle error) {
    py::str text = py::str(error);
    py::list lines = text.attr("splitlines")();
    return lines.empty() ? text : py::str(lines[0]);
}

}  // namespace

py::str statement_failure_text(const py::error_already_set &e) {
    py::object value = e.value();
    if (!error_matches(e, statement_error_type())) return py::str(value);
    py::object orig = attr_or_none(value, "orig");
    if (orig.is_none()) {
        py::object args = attr_or_none(value, "args");
        return (!args.is_none() && py::len(args) > 0) ? first_line(args[py::int_(0)]) : py::str("");
    }
    // Drivers without a diag object, or with an empty primary message, fall through to the first
    // line of their own text.
    py::object primary = attr_or_none(attr_or_none(orig, "diag"), "message_primary");
    if (!primary.is_none() && PyObject_IsTrue(primary.ptr()) == 1) return py::str(primary);
    return first_line(orig);
}

py::object statement_failure(const py::error_already_set &e) {
    if (!error_matches(e, statement_error_type())) return e.value();
    py::handle type = e.type();
    py::str text = statement_failure_text(e);
    // Subclasses such as DBAPIError take other constructor arguments, so the instance is made bare
    // and StatementError's initialiser is called on it directly, with None for statement,
    // parameters and driver error.
    py::object error = type.attr("__new__")(type);
    statement_error_type().attr("__init__")(error, text, py::none(), py::none(), py::none());
    return error;
}

void raise_statement_failure(const py::error_already_set &e) {
    if (!error_matches(e, statement_error_type())) throw e;
    py::object error = statement_failure(e);
    // Keeps the default traceback from printing the original error and its parameters.
    error.attr("__suppress_context__") = true;
    raise_instance(error);
}

}  // namespace sup
