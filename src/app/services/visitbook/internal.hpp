// Shared declarations of the appointment module's source files.
#pragma once

#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

#include <datetime.h>

#include <string_view>

namespace vb {

namespace py = pybind11;

// The module's namespace. Imported names (models, helpers of other modules,
// host functions) are module attributes read from it at call time, so a
// replaced attribute takes effect on the next call.
extern sup::Keep g_ns;
extern sup::Globals G;

// Interned attribute names and texts.
extern sup::Keep a_id, a_patient_id, a_doctor_user_id, a_start_at, a_end_at, a_status, a_arrived_at, a_deleted_at,
    a_patient_uid, a_global_uid, a_source_doctor_name, a_full_name, a_username, a_phone, a_global_file_no,
    a_medical_alerts, a_title, a_suggested_price, a_discount, a_executed_final_price, a_updated_at,
    a_treatment_plan_item_id, a_is_foreign, a_review, a_get;
extern sup::Keep s_scheduled, s_confirmed, s_arrived, s_in_treatment, s_no_show, s_cancelled, s_empty;

// getattr(obj, name, None)
py::object attr(py::handle obj, const sup::Keep &name);
// int(v or 0) as a C integer
long long id_of(py::handle v);
inline py::object integer(long long v) { return sup::steal(PyLong_FromLongLong(v)); }
// a == b, a < b, a > b by the interpreter's comparison
bool py_eq(py::handle a, py::handle b);
bool py_lt(py::handle a, py::handle b);
bool py_gt(py::handle a, py::handle b);
// Rich comparison keeping SQL expressions.
py::object cmp(py::handle a, py::handle b, int op);
using sup::where;  // stmt.where(*conds)

// HTTPException(status, detail) of the module's namespace.
[[noreturn]] void http_error(int status, std::string_view detail);
// The same, raised from `cause` (`raise ... from cause`).
[[noreturn]] void http_error_from(int status, std::string_view detail, const py::error_already_set &cause);
bool is_http_exception(const py::error_already_set &e);
// log_exception(event, **fields) with `e` as the exception being handled.
void log_handled(const py::error_already_set &e, const char *event, py::dict fields);

// ---- registration (one per source file) ----
void register_time_rules(py::module_ &m);
void register_slots(py::module_ &m);
void register_no_show(py::module_ &m);
void register_completion(py::module_ &m);
void register_documents(py::module_ &m);

}  // namespace vb
