// Shared declarations of the administration read layer's source files.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

#include <initializer_list>
#include <vector>

namespace chainsteward {

namespace py = pybind11;
using namespace pybind11::literals;

// Objects kept from the module's load. The contract's rules, the host
// models, the clock and the other engines' reads are module globals, read
// at each call through G, so a test may replace them.
struct State {
    sup::Imported collections{"collections"};
    sup::Imported datetime{"datetime"};
    sup::Imported timedelta{"datetime", "timedelta"};
    sup::Imported json{"json"};
    sup::Imported outpostdesk{"app.services.outpostdesk"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported enterprise_admin_v18_contract{"app.enterprise_admin_v18_contract"};
    sup::Imported models{"app.models"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported filmrelay{"app.services.filmrelay"};
    sup::Imported chartrelay{"app.services.chartrelay"};
    sup::Imported coinrelay{"app.services.coinrelay"};
    sup::Imported chartroll{"app.services.chartroll"};
};
extern State st;
extern sup::Globals G;

// Names read per row by the measured health and read-model summaries.
inline const sup::Name n_role_state{"role_state"};
inline const sup::Name n_status{"status"};
inline const sup::Name n_branch_code{"branch_code"};
inline const sup::Name n_branch_name{"branch_name"};
inline const sup::Name n_last_seen_at{"last_seen_at"};
inline const sup::Name n_role{"role"};
inline const sup::Name n_value{"value"};
inline const sup::Name n_id{"id"};
inline const sup::Name n_owner_branch_code{"owner_branch_code"};
inline const sup::Name n_state{"state"};
inline const sup::Name n_updated_at{"updated_at"};
inline const sup::Name n_deleted_at{"deleted_at"};
inline const sup::Name n_rebuilt_at{"rebuilt_at"};

[[noreturn]] inline void refuse(const char *code) { sup::raise_value_error(code); }
[[noreturn]] inline void forbid(const char *code) { sup::raise(PyExc_PermissionError, std::string_view(code)); }

py::object now();                             // utc_now_naive()
py::object normalize(py::handle code);        // normalize_branch_code(code)
py::object serialize(py::handle value);       // serialize_datetime(value)
py::object role_state();                      // outpostdesk.role_state()
py::list read_all(py::handle session, const char *model);  // session.exec(select(Model)).all()

// The rows of a model counted by their stored values of `keys` (equal texts
// group together, as the rows would fold in memory): one tuple per group,
// (key values..., count, aggregates...), from
// select(Model.k..., func.count(), aggregates...).group_by(Model.k...).
std::vector<py::tuple> grouped(py::handle session, const char *model, std::initializer_list<const char *> keys,
                               std::initializer_list<py::object> aggregates = {});
py::object latest(const char *model, const char *column);  // func.max(Model.column)
// _status_counts of the rows the groups stand for: the key text of column
// `at` weighted by the group's count at `count_at`
py::dict grouped_status_counts(const std::vector<py::tuple> &groups, size_t at, size_t count_at);

// readers.cpp
py::object feature_flags(py::handle session);  // configure_v18_runtime(session), read by key
void require_flag(py::handle flags, const char *key, const char *refusal);
py::list known_branches(py::handle session);
py::dict patient_identity(py::handle patient);
py::dict status_counts(py::handle rows, py::handle attribute);
py::object max_datetime(py::handle values);
void register_readers(py::module_ &m);      // _setting_bool .. _patient_identity
void register_aggregations(py::module_ &m); // _status_counts, _max_datetime

// overview.cpp
void register_overview(py::module_ &m);

// health.cpp
void register_health(py::module_ &m);

// readmodels.cpp
void register_readmodels(py::module_ &m);

// operations.cpp
void register_operations(py::module_ &m);

}  // namespace chainsteward
