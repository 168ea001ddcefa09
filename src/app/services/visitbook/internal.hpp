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

// Interned names: the appointment listing and the arrival stamp are measured
// (bench/bench_visitbook.py); each name is used in this form throughout.
// Attribute names:
inline sup::Name n_id{"id"};
inline sup::Name n_patient_id{"patient_id"};
inline sup::Name n_doctor_user_id{"doctor_user_id"};
inline sup::Name n_start_at{"start_at"};
inline sup::Name n_status{"status"};
inline sup::Name n_arrived_at{"arrived_at"};
inline sup::Name n_patient_uid{"patient_uid"};
inline sup::Name n_global_uid{"global_uid"};
inline sup::Name n_source_doctor_name{"source_doctor_name"};
inline sup::Name n_full_name{"full_name"};
inline sup::Name n_username{"username"};
inline sup::Name n_phone{"phone"};
inline sup::Name n_global_file_no{"global_file_no"};
inline sup::Name n_medical_alerts{"medical_alerts"};
inline sup::Name n_is_foreign{"is_foreign"};
inline sup::Name n_review{"review"};
inline sup::Name n_scheduled{"Scheduled"};
inline sup::Name n_confirmed{"Confirmed"};
inline sup::Name n_arrived{"Arrived"};
inline sup::Name n_in_treatment{"In Treatment"};
inline sup::Name n_no_show{"No-show"};
inline sup::Name n_cancelled{"Cancelled"};
inline sup::Name n_empty{""};
// Keys and texts of the appointment documents:
inline sup::Name n_patient_name{"patient_name"};
inline sup::Name n_patient_file_no{"patient_file_no"};
inline sup::Name n_patient_global_file_no{"patient_global_file_no"};
inline sup::Name n_patient_phone{"patient_phone"};
inline sup::Name n_patient_medical_alerts{"patient_medical_alerts"};
inline sup::Name n_doctor_name{"doctor_name"};
inline sup::Name n_doctor_username{"doctor_username"};
inline sup::Name n_sync_state{"sync_state"};
inline sup::Name n_next_appointment_id{"next_appointment_id"};
inline sup::Name n_next_appointment_start_at{"next_appointment_start_at"};
inline sup::Name n_is_online_booking{"is_online_booking"};
inline sup::Name n_online_review_required{"online_review_required"};
inline sup::Name n_synced_read_only{"synced_read_only"};
inline sup::Name n_local_owner{"local_owner"};
inline sup::Name n_empty_json{"{}"};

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

// The module's imports, one field each.
struct State {
    sup::Imported gatekit{"app.gatekit"};
    sup::Imported datetime{"datetime"};
    sup::Imported constants{"app.constants"};
    sup::Imported logging_utils{"app.logging_utils"};
    sup::Imported cache{"app.cache"};
    sup::Imported rostergrid{"app.services.rostergrid"};
    sup::Imported tillcore{"app.services.tillcore"};
    sup::Imported ledgerlens{"app.services.ledgerlens"};
    sup::Imported chartrelay{"app.services.chartrelay"};
    sup::ImportedAtCall slotdesk{"app.online_booking.slotdesk"};
};
extern State st;

}  // namespace visitbook
