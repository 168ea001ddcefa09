// Declarations shared by the toolkit's source files: the module state, the
// refusal helper and one entry per operation (defined one file per concern).
#pragma once

#include <sup/clinicrefusal.hpp>
#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/rollback.hpp>

#include <string>
#include <utility>
#include <vector>
#include <string_view>
#include <shared/restore/imports.hpp>

namespace gatekit {

// Interned names: read at every cursor of the clinic's engine
// (bench/bench_coinrelay.py's statement that writes no money)
inline sup::Name n_invoked_statement{"invoked_statement"};
inline sup::Name n_compiled{"compiled"};
inline sup::Name n_statement{"statement"};

namespace py = pybind11;
using namespace pybind11::literals;

// Objects the operations keep from the module's load.
struct State {
    sup::Imported app_db{"app.db"};
    sup::Imported re{"re"};
    sup::Imported datetime{"datetime"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported insert{"sqlalchemy", "insert"};
    sup::Imported sa_event{"sqlalchemy.event"};
    // the statements most often run, which write no table (statementgate.cpp)
    sup::Imported text_clause{"sqlalchemy.sql.elements", "TextClause"};
    sup::Imported select_statement{"sqlalchemy.sql.selectable", "Select"};
    sup::Imported model_select{"sqlmodel.sql.expression", "Select"};
    sup::Imported model_scalar_select{"sqlmodel.sql.expression", "SelectOfScalar"};
    sup::Imported orm_session{"sqlalchemy.orm", "Session"};
    sup::Imported thread_type{"threading", "Thread"};
    sup::Imported event_type{"threading", "Event"};
    sup::Imported queue_type{"queue", "SimpleQueue"};
    sup::Imported queue_empty{"queue", "Empty"};
    sup::Imported copy_context{"contextvars", "copy_context"};
    sup::Imported path{"os.path"};
    sup::Imported zoneinfo{"zoneinfo"};
    sup::Imported typing{"typing"};
    sup::Imported fastapi{"fastapi"};
    sup::Imported encoders{"fastapi.encoders"};
    sup::Imported responses{"fastapi.responses"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported deps{"app.deps"};
    sup::Imported permissions{"app.permissions"};
    sup::Imported models{"app.models"};
    sup::Imported security{"app.security"};
    sup::Imported settings{"app.settings"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported runtime_paths{"app.runtime_paths"};
    sup::Imported csv{"csv"};
    sup::Imported base64{"base64"};
    sup::Imported hashlib{"hashlib"};
    sup::Imported hmac{"hmac"};
    sup::Imported io{"io"};
    sup::Imported os{"os"};
    sup::Imported json{"json"};
    sup::Imported threading{"threading"};
    sup::Imported time{"time"};
    sup::Imported secrets{"secrets"};
    sup::Imported urllib{"urllib"};
    sup::Imported uuid{"uuid"};
    sup::Imported weakref{"weakref"};
    sup::ImportedAtCall cache{"app.cache"};
    sup::ImportedAtCall chartroll{"app.services.chartroll"};
    // the backup lock and the journalled file transaction the JSON restore moves patient folders in
    sup::ImportedAtCall backup_lock{"app.services.strongroom", "_backup_restore_global_lock"};
    sup::ImportedAtCall file_transaction{"app.services.rewindjournal", "RestoreFileTransaction"};
    sup::ImportedAtCall recover_journals{"app.services.rewindjournal", "recover_restore_journals"};
    sup::ImportedAtCall chartserial{"app.chartserial"};
    sup::Keep loaded_engine;    // app.db.engine as bound at load
    sup::Keep date_re;          // re.compile(r"(\d{4}-\d{2}-\d{2})")
    sup::Keep jsonable;         // fastapi.encoders.jsonable_encoder
    sup::Keep utc;              // datetime.timezone.utc
    sup::Keep table_info;       // per table: (column keys, is the patient table)
    sup::Keep patient_tables;   // the patient table's and the patient-bound tables' names (statementgate.cpp)
};
extern State st;

// The module's globals, read when a call runs (NameError when absent).
extern sup::Globals G;

// raise HTTPException(status, detail)
[[noreturn]] void http_error(int status, py::handle detail);
[[noreturn]] void http_error(int status, std::string_view detail);
// isinstance(e, HTTPException)
bool is_http_exception(const py::error_already_set &e);

// settings.cpp
py::object get_setting(py::handle session, py::handle key, py::handle dflt);
py::object get_setting_cached(py::handle session, py::handle key, py::handle dflt);
py::object invalidate_setting_cache(py::handle key);
py::object set_setting(py::handle session, py::handle key, py::handle value);
py::object setting_bool(py::handle session, py::handle key, py::handle dflt);
py::object setting_int(py::handle session, py::handle key, py::handle dflt, py::handle min_value, py::handle max_value);
py::object setting_json(py::handle session, py::handle key, py::handle dflt);
// clinictime.cpp
py::object validate_iso_date(py::handle value, py::handle field_label);
py::object validate_date_range(py::handle from_date, py::handle to_date);
py::object clinic_timezone_name(py::handle session);
py::object app_tz(py::handle session);
py::object now_local_naive();
py::object parse_iso_local(py::handle dt_str);
py::object date_range_start_end(py::handle from_date, py::handle to_date);
py::object to_utc_naive(py::handle local_dt);
py::object utc_naive_to_local_naive(py::handle utc_dt);
py::object date_range_start_end_utc(py::handle from_date, py::handle to_date);
// auditlog.cpp
py::object audit_retention_limit(py::handle session, py::handle dflt);
py::object trim_audit_log(py::handle session, py::handle limit, py::handle batch_size, py::handle max_batches);
py::object audit(py::handle session, py::handle actor_id, py::handle action, py::handle entity, py::handle entity_id,
                 py::handle meta, py::handle commit);
// roles.cpp
py::object user_role_names(py::handle user, py::handle session);
py::object is_admin(py::handle user, py::handle session);
py::object user_permission_names(py::handle user, py::handle session);
py::object admin_role_ids(py::handle session);
py::object doctor_role_ids(py::handle session);
py::object foundation_admin_user_id(py::handle session);
py::object ensure_foundation_admin_doctor_role(py::handle session);
py::object is_clinical_doctor(py::handle user, py::handle session);
py::object clinical_users(py::handle session, py::handle include_inactive);
py::object require_clinical_doctor(py::handle session, py::handle user_id, py::handle label);
// authuser.cpp
py::object issue_auth_session_for_user(py::handle user);
py::object snapshot_auth_session_user(py::handle session, py::handle user_or_id);
py::object next_available_local_email(py::handle session, py::handle username);
py::object preserve_auth_session_user(py::handle session, py::handle snapshot, py::handle commit);
// serial.cpp
py::object serialize_model(py::handle obj);
py::object scalar_ids(py::handle rows);
py::object legacy_payment_date_from_backup_row(py::handle row);
py::object prepare_legacy_payment_row_for_restore(py::handle model, py::handle row);
py::object model_from_backup_row(py::handle model, py::handle row);
py::object sync_postgres_sequence(py::handle session, py::handle model);
void sync_sequences_past(py::handle session, const std::vector<std::pair<std::string, long long>> &floors);
// restore.cpp
py::object restore_json_backup(py::handle session, py::handle payload, py::handle actor);
// after every flush: a new row naming a patient and the uid of another person
// (a save that waited for a restore) is refused
py::object refuse_rows_of_another_person(py::handle session, py::handle flush_context);
py::object stamp_session_start(py::handle session, py::handle transaction, py::handle connection);
py::object note_loaded_row(py::handle state, py::handle context);
py::object note_refreshed_row(py::handle state, py::handle context, py::handle attrs);
py::object rows_patient_reach(py::handle session);
py::object note_inserted_row(py::handle mapper, py::handle connection, py::handle target);
py::object note_edited_row(py::handle mapper, py::handle connection, py::handle target);
py::object note_row_before_update(py::handle mapper, py::handle connection, py::handle target);
py::object tables_reaching_others(py::handle session, py::handle patients_changed, py::handle reach_before);
// statementgate.cpp: at each cursor of the clinic's engine, the rows its
// statement writes to patient-bound tables past a flush are judged as a flush's
bool judge_patient_statement(py::handle context, py::handle statement, py::handle parameters,
                             const sup::CursorRun &run);
py::object note_session_connection(py::handle session, py::handle transaction, py::handle connection);
py::object forget_session_connections(py::handle session, py::handle transaction);
py::object note_flush_start(py::handle mapper, py::handle connection, py::handle target);
py::object note_flush_end(py::handle session, py::handle flush_context_or_transaction);
// the functions above, and their listeners once per process
void register_statement_gate(py::module_ &m);

}  // namespace gatekit
