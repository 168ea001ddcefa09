// Shared declarations of the purchasing module's source files.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/nullable.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/raise_from.hpp>
#include <sup/rollback.hpp>
#include <sup/sqlexpr.hpp>

namespace purchasing {

namespace py = pybind11;
using namespace pybind11::literals;

// Empty until SUP_MODULE calls G.bind(m). The operations reach their own helpers through it too,
// as with G("_order_no") and G("_receipt_request_hash"), so a C++ signature and its registration
// in module.cpp have to change together.
extern sup::Globals G;  // module globals: every bound name is read at call time


// InventoryDomainError(message, status, code)
py::object domain_error(const char *message, int status, const char *code);
// Because it does not return, callers go on after a failed check without an else branch;
// order_or_refuse relies on this when it hands back the order.
[[noreturn]] void refuse(const char *message, int status, const char *code);
// session.rollback(), then the refusal
[[noreturn]] void refuse_after_rollback(py::handle session, const char *message, int status, const char *code);

// The host's _clean(value)
py::object clean(py::handle value);
// select(model)
py::object select(py::handle model);
// the acting user's id
py::object actor_id(py::handle actor);

// ---- operations -------------------------------------------------------------------

py::object supplier_payload(py::handle row);
py::object list_suppliers(py::handle session, py::handle include_inactive);
py::object create_supplier(py::handle session, py::handle payload);
py::object update_supplier(py::handle session, py::handle supplier_id, py::handle payload);

py::object order_no();
py::object order_line_payload(py::handle session, py::handle line);
py::object receipt_payload(py::handle session, py::handle row);
py::object order_payload(py::handle session, py::handle row, py::handle include_receipts);

py::object list_purchase_orders(py::handle session, py::handle scope, py::handle status, py::handle limit);
py::object get_purchase_order(py::handle session, py::handle order_id, py::handle scope);
py::object create_purchase_order(py::handle session, py::handle payload, py::handle actor, py::handle scope);
py::object update_purchase_order_status(py::handle session, py::handle order_id, py::handle payload, py::handle actor,
                                        py::handle scope);

// allow_financial_posting matters only when the payload asks for an expense. A request without one
// is received whatever this flag says.
py::object receive_purchase_order(py::handle session, py::handle order_id, py::handle payload, py::handle actor,
                                  py::handle scope, py::handle allow_financial_posting);
// The idempotency key and the actor are not part of the hash, so a retry of the same data by
// another user still matches the stored receipt.
py::object receipt_request_hash(py::handle order_id, py::handle payload);
// Adds and flushes the expense and its audit entry but does not commit. The caller owns the
// transaction, and must commit or roll back.
py::object post_receipt_expense(py::handle session, py::handle receipt_uid, py::handle total_amount,
                                py::handle warehouse, py::handle actor, py::handle order);

// The module's imports, one field each.
struct State {
    sup::Imported uuid{"uuid"};
    sup::Imported datetime{"datetime"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported exc{"sqlalchemy.exc"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported gatekit{"app.gatekit"};
    sup::Imported service{"app.inventory.service"};
    sup::Imported access{"app.inventory.access"};
    sup::Imported schemas{"app.inventory.schemas"};
    sup::Imported app_inventory_models{"app.inventory.models"};
    sup::Imported app_models{"app.models"};
};
// Defined in module.cpp, whose initialiser takes Python names from these fields and places them on
// the module where G finds them.
extern State st;

}  // namespace purchasing
