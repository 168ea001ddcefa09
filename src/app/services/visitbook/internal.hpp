// Shared declarations of the appointment module's source files.
#pragma once

#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

#include <datetime.h>

#include <string_view>

namespace visitbook {

namespace py = pybind11;

// The module's globals. Imported names (models, helpers of other modules,
// host functions) are module attributes read at call time, so a replaced
// attribute takes effect on the next call.
extern sup::Globals G;

// Interned attribute names and texts.
extern sup::Name n_id;
extern sup::Name n_patient_id;
extern sup::Name n_doctor_user_id;
extern sup::Name n_start_at;
extern sup::Name n_status;
extern sup::Name n_arrived_at;
extern sup::Name n_patient_uid;
extern sup::Name n_global_uid;
extern sup::Name n_source_doctor_name;
extern sup::Name n_full_name;
extern sup::Name n_username;
extern sup::Name n_phone;
extern sup::Name n_global_file_no;
extern sup::Name n_medical_alerts;
extern sup::Name n_is_foreign;
extern sup::Name n_review;
extern sup::Name s_scheduled;
extern sup::Name s_confirmed;
extern sup::Name s_arrived;
extern sup::Name s_in_treatment;
extern sup::Name s_no_show;
extern sup::Name s_cancelled;
extern sup::Name s_empty;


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

}  // namespace visitbook
