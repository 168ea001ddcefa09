// Shared declarations of the inventory reporting module's source files.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/nullable.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/raise_from.hpp>
#include <sup/sqlexpr.hpp>

#include <initializer_list>

namespace reporting {

namespace py = pybind11;
using namespace pybind11::literals;

extern sup::Globals G;  // module globals: every bound name is read at call time

py::object select(py::handle what);

// scope.warehouse_ids
py::object scope_ids(py::handle scope);
// The warehouse filter value W: None, or a new set of the scope's ids
py::object warehouse_filter(py::handle scope);
// True when the scope names a collection of warehouses that is empty
bool sees_nothing(py::handle ids);
// {int(id): row} of every row of a model, each row holding `id` and the
// named columns (read by attribute like the model's rows)
py::dict rows_by_id(py::handle session, const char *model, std::initializer_list<const char *> columns);
// table.get(int(id or 0)) of a lookup keyed by integer ids
py::object lookup(py::handle table, py::handle id);
// dict(mapping): a new map with the mapping's entries in their order
py::dict copy_of(py::handle mapping);
// the name of a row, or "" when there is none
py::object name_or_empty(py::handle row);

py::object visible_warehouses(py::handle session, py::handle scope);
py::object stock_report(py::handle session, py::handle scope);
py::object variant_costs(py::handle session, py::handle scope);
py::object central_dashboard(py::handle session, py::handle scope);
py::object count_variance_report(py::handle session, py::handle scope);
py::object consumption_report(py::handle session, py::handle scope);
py::object learning_report(py::handle session, py::handle scope);
py::object movement_report(py::handle session, py::handle scope, py::handle movement_type);
py::object inventory_report(py::handle session, py::handle report_key, py::handle scope);

// The module's imports, one field each.
struct State {
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported service{"app.inventory.service"};
    sup::Imported access{"app.inventory.access"};
    sup::Imported models{"app.inventory.models"};
};
extern State st;

}  // namespace reporting
