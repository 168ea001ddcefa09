// Query idioms on SQLAlchemy sessions and statements (attribute access is in
// sup/attrs.hpp).
#pragma once

#include "sup/attrs.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace sup {

namespace py = pybind11;

// session.execute(stmt).scalars().first() / list(.all()), session.execute(stmt).scalar()
py::object first(py::handle session, py::handle stmt);
// session.execute(stmt, params).scalars().first()
py::object first(py::handle session, py::handle stmt, py::handle params);
py::list all(py::handle session, py::handle stmt);
// list(session.execute(stmt, params).scalars().all())
py::list all(py::handle session, py::handle stmt, py::handle params);
py::object scalar(py::handle session, py::handle stmt);
// list(session.exec(stmt).all()): model rows, or tuples for a select of columns
py::list exec_all(py::handle session, py::handle stmt);
// session.exec(stmt).first()
py::object exec_first(py::handle session, py::handle stmt);
// stmt.where(*conds)
py::object where(py::handle stmt, std::initializer_list<py::handle> conds);
// first(session, select(model).where(model.<column> == value))
py::object first_where(py::handle session, py::handle select, py::handle model, const char *column, py::handle value);

}  // namespace sup
