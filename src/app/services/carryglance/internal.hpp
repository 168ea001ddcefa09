// Shared declarations of the portable dashboard projection.
#pragma once

#include <shared/dashboard/dayseries.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <shared/dashboard/imports.hpp>
#include <shared/money/storedbound.hpp>

namespace carryglance {

namespace py = pybind11;
using namespace pybind11::literals;

// The module's namespace: the neighbours' functions and the host models are
// module attributes bound at load and read at call time, so a replaced
// attribute is the one called.
extern sup::Globals G;  // the module's globals, read at call time

struct State {
    sup::Imported datetime_module{"datetime"};
    sup::Imported datetime{"datetime", "datetime"};
    sup::Imported time{"datetime", "time"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported models{"app.models"};
    sup::Imported gatekit{"app.gatekit"};
    sup::Imported ledgerlens{"app.services.ledgerlens"};
    sup::Imported workshopdues{"app.services.workshopdues"};
    sup::Imported rostergrid{"app.services.rostergrid"};
    sup::Keep one_day;  // datetime.date / datetime / time, timedelta(days=1)
    sup::Keep status_aliases;                 // normalised spelling -> canonical status (visits.cpp)
    sup::Keep done_words, cancelled_words;    // frozensets of the status words (rules.cpp)
};
extern State st;

// float(v or d): a falsy value gives d.
// "" for a falsy value, else v.isoformat()
py::str iso_or_empty(py::handle v);
// str(v or "")[:10]
py::str day_of(py::handle v);
// datetime.fromisoformat(text).date()
py::object date_of(py::handle text);
// round(x, 2) of a sum of `n` values: the integer 0 for no values
py::object rounded_sum(const sup::Sum &sum, size_t n);

// Projections (one concern per file).
py::dict day_bucket(py::handle start, py::handle end, py::handle excluded, bool count);
py::str status_word(py::handle value, py::handle dflt);
bool is_done(py::handle value);
bool is_cancelled(py::handle value);
bool is_active_payment(py::handle pay);

py::dict collection_projection(py::handle session, py::handle month_start, py::handle week_start, py::handle today,
                               py::handle excluded);
py::dict appointment_projection(py::handle session, py::handle week_start_date, py::handle month_start_date,
                                py::handle today_date, py::handle excluded);
py::dict patient_projection(py::handle session, py::handle month_start, py::handle week_start, py::handle today,
                            py::handle excluded);
py::dict expense_projection(py::handle session, py::handle month_start, py::handle today, py::handle excluded);
py::dict followup_projection(py::handle session);
py::dict lab_projection(py::handle session);
py::dict doctor_allocations(py::handle session, py::handle actor, py::handle from_date, py::handle to_date);
py::dict daily_doctor_payload(py::handle session, py::handle actor, py::handle today, py::handle collections);

void register_rules(py::module_ &m);
void register_money(py::module_ &m);
void register_visits(py::module_ &m);
void register_costs(py::module_ &m);
void register_followups(py::module_ &m);

// A record's stored amount as a figure reads it: float(amount or 0), and 0.0
// with the row named for one past the money bound (stored before the
// database held it), so that every figure stays finite.
inline double stored_amount(py::handle row) {
    py::object table = sup::getattr_or(row, "__tablename__", py::str(""));
    std::string name = PyUnicode_Check(table.ptr()) ? table.cast<std::string>() : std::string();
    return money::stored::figure(sup::getattr_or(row, "amount", py::float_(0.0)), name, sup::getattr_or(row, "id", py::none()),
                                 "amount");
}

}  // namespace carryglance
