// Shared declarations of the finance-scope module's source files.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/py.hpp>

namespace tillscope {

namespace py = pybind11;
using namespace pybind11::literals;

// Bound at load: the host models, the ORM, the invoice totals. The relay
// functions, the host engine and the sync service are imported per call.
struct State {
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported outpostdesk{"app.services.outpostdesk"};
    sup::Imported tillcore{"app.services.tillcore"};
    sup::Imported Session{"sqlmodel", "Session"};
    sup::Imported select{"sqlmodel", "select"};
    sup::Imported models{"app.models"};
    sup::ImportedAtCall outposttie{"app.services.outposttie"};
    sup::ImportedAtCall db{"app.db"};
    sup::ImportedAtCall base64{"base64"};
    sup::ImportedAtCall sync_service{"app.services.sync_service"};
    sup::Keep Invoice, Patient, Payment;
};
extern State st;
extern sup::Globals G;

// Names read on every payment the finance summary sums (bench_tillscope).
inline sup::Name n_amount{"amount"};
inline sup::Name n_payment_date{"payment_date"};

void register_secret(py::module_ &m);
void register_summary(py::module_ &m);
void register_livefetch(py::module_ &m);

}  // namespace tillscope
