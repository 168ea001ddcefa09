// Shared declarations of the cross-branch visibility module's source files.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/py.hpp>

namespace peerlens {

namespace py = pybind11;
using namespace pybind11::literals;

// A single instance, st, is shared by the source files. The modules clockkit, datetime, re and
// types are read while the extension is being set up, whereas the ImportedAtCall members are read
// inside functions that run later.
struct State {
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported outpostdesk{"app.services.outpostdesk"};
    sup::Imported select{"sqlmodel", "select"};
    sup::Imported datetime{"datetime"};
    sup::Imported re{"re"};
    sup::Imported types{"types"};
    sup::ImportedAtCall tillscope{"app.services.tillscope"};
    sup::ImportedAtCall ledgerlens{"app.services.ledgerlens"};
    sup::ImportedAtCall patients{"app.routes.patients"};
    sup::ImportedAtCall finance_transactions{"app.routes.finance_transactions"};
    sup::ImportedAtCall finance_labs{"app.routes.finance_labs"};
    sup::ImportedAtCall finance_reports{"app.routes.finance_reports"};
    sup::ImportedAtCall finance_admin{"app.routes.finance_admin"};
    sup::ImportedAtCall models{"app.models"};
    sup::ImportedAtCall outposttie{"app.services.outposttie"};
    sup::ImportedAtCall sync_service{"app.services.sync_service"};
    // Empty until the module's setup fills them, so no function that uses them may run before
    // that. midnight is a time object of 00:00, the others are callables.
    sup::Keep timedelta, combine, midnight, fromisoformat;
};
extern State st;
// Looks up the module's own attributes by name, constants and registered functions alike; it has
// to be bound to the module first.
extern sup::Globals G;

py::object desk(const char *name);
py::object model(const char *name);  // a host model of app.models, read per call

void register_policy(py::module_ &m);
void register_cleaning(py::module_ &m);
void register_local(py::module_ &m);
void register_directory(py::module_ &m);
void register_network(py::module_ &m);

}  // namespace peerlens
