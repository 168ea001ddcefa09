// Shared declarations of the cross-branch visibility module's source files.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/py.hpp>

namespace peerlens {

namespace py = pybind11;
using namespace pybind11::literals;

struct State {
    static constexpr sup::Imports imports{
        .at_load = {"app.clockkit", "app.services.outpostdesk", "sqlmodel", "datetime", "re", "types", "dataclasses", "typing"},
        .at_call = {"app.services.tillscope", "app.services.ledgerlens", "app.routes.patients",
                    "app.routes.finance_transactions", "app.routes.finance_labs", "app.routes.finance_reports",
                    "app.routes.finance_admin", "app.models", "app.services.outposttie", "app.services.sync_service"}};
    sup::Keep outpostdesk;  // app.services.outpostdesk (its members read per call)
    sup::Keep select;       // sqlmodel.select
    sup::Keep timedelta, combine, midnight, fromisoformat;
};
extern State st;
extern sup::Globals G;

py::object desk(const char *name);
py::object model(const char *name);  // a host model of app.models, read per call

void register_policy(py::module_ &m);
void register_cleaning(py::module_ &m);
void register_local(py::module_ &m);
void register_directory(py::module_ &m);
void register_network(py::module_ &m);

}  // namespace peerlens
