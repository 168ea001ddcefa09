// Shared toolkit of the API: the facade of host models, query builders and
// framework names, plus settings, clinic time, audit, roles, the signed-in
// user across a restore, model serialisation and the JSON backup restore.
#include "internal.hpp"

#include <shared/money/storedbound.hpp>

#include <shared/restore/flushcheck.hpp>
#include <shared/restore/openingtimes.hpp>
#include <shared/restore/handovertable.hpp>
#include <shared/restore/rowperson.hpp>

#include <datetime.h>
#include <shared/restore/catalogue.hpp>

namespace gatekit {

// Builds the gatekit Python module at import and raises the toolkit's HTTP refusals. The module
// body binds the host's modules, models and framework names as module globals, fills st with
// objects kept from the load, then exposes the C++ operations under Python names and hands some of
// them to the restore guards. G reads the globals at call time, while the objects set on st here
// stay as the load saw them. The order matters, because later steps read attributes that earlier
// ones placed on the module.
State st;
// Tied to the module by G.bind at the start of the module body; a lookup through it has to come
// after that.
sup::Globals G;

// Builds the exception from the module's current HTTPException, makes it the pending Python error
// under its own type, and throws error_already_set, which takes that pending error over. If the
// constructor itself fails, its error propagates instead. PyErr_SetObject takes its own
// references, so exc may be released while the throw unwinds.
void http_error(int status, py::handle detail) {
    py::object exc = G("HTTPException")(status, detail);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void http_error(int status, std::string_view detail) { http_error(status, sup::text(detail)); }

// Uses the same global that http_error raises from, so rebinding HTTPException in the module
// changes the raising and the matching together.
bool is_http_exception(const py::error_already_set &e) { return sup::error_matches(e, G("HTTPException")); }

}  // namespace gatekit

using namespace gatekit;

SUP_MODULE(gatekit, "Shared toolkit of the API routes and services.") {
    // The macro fills a pointer that datetime.h declares static, so it serves this source file
    // alone. It reports failure by leaving the pointer null with a Python error set, which the
    // next line turns into a failed import.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    G.bind(m);
    // These two checks run before any host name is bound or any listener is registered, so an
    // error from them ends the import without leaving guards half installed.
    restore::require_consistent();  // the JSON restore reads its tables from the catalogue
    restore::require_patient_tables_rowed(st.models.obj());  // ... and its patient tables have their rows

    sup::bind_names(m, st.datetime, "datetime timedelta");
    sup::bind_names(m, st.zoneinfo, "ZoneInfo");
    sup::bind_names(m, st.typing, "Optional List Any");
    sup::bind_names(m, st.fastapi, "Body Depends File Form HTTPException Response UploadFile");
    sup::bind_names(m, st.encoders, "jsonable_encoder");
    sup::bind_names(m, st.responses, "FileResponse HTMLResponse");
    // Session is needed as a global: _clinic_timezone_name opens its own through G when the caller
    // gives none or the caller's read fails.
    sup::bind_names(m, st.sqlmodel, "Session select delete");
    // SQLAlchemy's text function goes by the name sql_text here.
    sup::bind_names(m, st.sqlalchemy, "func sql_text=text");
    // Binds the modules themselves under their own names, so that an operation can reach them
    // through G, as _clinic_timezone_name does with time.
    for (const sup::Imported *mod : {&st.csv, &st.base64, &st.hashlib, &st.hmac, &st.io, &st.os, &st.json, &st.threading,
                                     &st.time, &st.re, &st.secrets, &st.urllib, &st.uuid})
        m.attr(mod->module()) = mod->obj();
    // engine has to be bound before st.loaded_engine is taken from it further down. The
    // get_session name comes from the same host module.
    sup::bind_names(m, st.app_db, "engine get_session");
    sup::bind_names(m, st.deps, "get_current_user get_user_permissions require_perm");
    sup::bind_names(m, st.permissions, "PERMISSIONS_CATALOG expand_permissions has_permission");
    sup::bind_names(m, st.models,
                    "User Role RolePermission UserRole Patient PatientFamilyLink PatientFileNumberBlock "
                    "PatientFileNumberLedger PatientFileAlias PatientDuplicateCandidate PatientMergeRecord "
                    "PatientChangeRequest Attachment Appointment Expense ToothEntry DiagnosisRecord "
                    "TreatmentPlanItem PriceItem PrescriptionCategory DrugTemplate Prescription PrescriptionItem "
                    "Invoice InvoiceItem Payment AuditLog SystemSetting WhatsAppCampaign WhatsAppMessageLog LabVendor "
                    "LabPayment");
    sup::bind_names(m, st.security,
                    "create_token create_refresh_token decode_refresh_token hash_password verify_password");
    // The zone fallback reads APP_TIMEZONE from this global at each call, so a replaced settings
    // object is noticed.
    sup::bind_names(m, st.settings, "settings");
    sup::bind_names(m, st.clockkit, "today_local_iso utc_now_naive");
    sup::bind_names(m, st.runtime_paths, "STORAGE_ROOT UPLOADS_ROOT BRANDING_ROOT");

    // Kept for an identity test: while the module's engine is still this object, the zone lookup
    // uses app.db's current engine, and once the two differ it uses the module's. Setting this
    // later, after a rebind, would hide the rebind.
    st.loaded_engine.set(m.attr("engine"));
    // Captures a padded date anywhere in a text: 2024-05-01T10:00 yields 2024-05-01, while
    // 2024-5-1 does not match. The pattern does not check the calendar, so 2024-99-99 matches too.
    st.date_re.set(st.re.attr("compile")(R"((\d{4}-\d{2}-\d{2}))"));
    // A reference from the load: rebinding jsonable_encoder in the module later does not change
    // this one, unlike a lookup through G.
    st.jsonable.set(m.attr("jsonable_encoder"));
    // Both UTC conversions of the clinic time functions use this object, one to convert into and
    // the other to label the incoming digits.
    st.utc.set(st.datetime.attr("timezone").attr("utc"));

    // Joined once at load, so a BRANDING_ROOT rebound afterwards does not move this path.
    m.attr("BRAND_LOGO_PATH") = st.path.attr("join")(m.attr("BRANDING_ROOT"), "logo.png");
    // Reads the classes back from the module, so it has to stay below the binding of the
    // app.models names.
    m.attr("_GATEKIT_REEXPORTED_MODELS") =
        py::make_tuple(m.attr("PatientFamilyLink"), m.attr("PrescriptionCategory"), m.attr("DrugTemplate"),
                       m.attr("Prescription"), m.attr("PrescriptionItem"), m.attr("WhatsAppCampaign"),
                       m.attr("WhatsAppMessageLog"));
    // The empty name makes the first lookup without a session read the setting. The dictionary is
    // changed in place and looked up by name at each call, so setting its name to None forces a
    // fresh read.
    m.attr("_TZ_CACHE") = py::dict("name"_a = py::none(), "ts"_a = 0.0);
    sup::set_all(m,
                 "Body Depends File Form Response UploadFile HTMLResponse FileResponse func csv base64 hashlib "
                 "hmac io urllib uuid get_session get_current_user get_user_permissions require_perm create_token "
                 "create_refresh_token decode_refresh_token hash_password verify_password today_local_iso "
                 "WhatsAppMessageLog WhatsAppCampaign PrescriptionItem Prescription DrugTemplate "
                 "PrescriptionCategory PatientFamilyLink");

    sup::def(m, "serialize_model(obj: Any) -> Any", &serialize_model,
             "Returns a JSON-ready document of a model row (every column, dates as ISO text; a\n"
             "patient row with the official file-number view), of a pydantic model, or of any value\n"
             "FastAPI's encoder takes; None for None. Raises the encoder's errors for a value it\n"
             "cannot encode.");
    sup::def(m, "_scalar_ids(rows: List[Any]) -> List[int]", &scalar_ids);
    sup::def(m, "_legacy_payment_date_from_backup_row(row: dict) -> Optional[str]", &legacy_payment_date_from_backup_row);
    // The bulk restore path runs this payment-date preparation before a row is validated, as
    // _model_from_backup_row does; the order matters because validation sees the prepared row.
    sup::def(m, "_prepare_legacy_payment_row_for_restore(model: type, row: dict) -> dict", &prepare_legacy_payment_row_for_restore);
    // write_backup_rows promises the same validation as this function without building instances,
    // so a change to the checks here has to be matched there, or a table's result would depend on
    // the path taken.
    sup::def(m, "_model_from_backup_row(model: type, row: dict)", &model_from_backup_row);
    // Rows inserted with explicit ids do not advance a PostgreSQL sequence. With the sequence at 5
    // and restored ids up to 40, the next generated id would be 6 and collide with a restored row.
    sup::def(m, "_sync_postgres_sequence(session: Session, model: type)", &sync_postgres_sequence);
    sup::def(m, "_restore_json_backup(session: Session, payload: dict, actor: Optional[User] = None) -> dict", &restore_json_backup);
    // The parameters of this and the next handlers follow SQLAlchemy's event calls, which pass
    // them by position: session and flush context after a flush, session, transaction and
    // connection at a begin, and mapper, connection and target for a row. Their number and order
    // cannot be changed freely.
    sup::def(m, "_refuse_rows_of_another_person(orm_session, flush_context)", &refuse_rows_of_another_person);
    sup::def(m, "_stamp_session_start(orm_session, transaction, connection)", &stamp_session_start);
    sup::def(m, "_note_inserted_row(mapper, connection, target)", &note_inserted_row);
    sup::def(m, "_note_edited_row(mapper, connection, target)", &note_edited_row);
    sup::def(m, "_note_row_before_update(mapper, connection, target)", &note_row_before_update);
    // The handlers are read back as Python callables, so their definitions above have to come
    // first; a missing one raises AttributeError and fails the import.
    restore::guard_patient_rows(m.attr("_refuse_rows_of_another_person"), m.attr("_stamp_session_start"),
                                m.attr("_note_inserted_row"), m.attr("_note_edited_row"),
                                m.attr("_note_row_before_update"));
    // the clock the sessions and loaded records are stamped by; the save check
    // moves it onto the database's (a test replaces it to skew this process)
    m.attr("_process_clock") = st.time.attr("time");
    // the offsets of this process's clock to each engine's, one for every
    // module that stamps sessions (shared/restore/sessionclock.hpp)
    m.attr("_clock_offsets") = st.weakref.attr("WeakKeyDictionary")();
    sup::def(m, "_note_loaded_row(state, context)", &note_loaded_row);
    // A refresh event also passes the attribute names being refreshed, which is why it has its own
    // handler with a third parameter beside the load handler.
    sup::def(m, "_note_refreshed_row(state, context, attrs)", &note_refreshed_row);
    restore::keep_opening_times(m, m.attr("_note_loaded_row"), m.attr("_note_refreshed_row"));
    register_statement_gate(m);
    // the database's refusal of a money constraint, for any writer (the restore's included), as the
    // money refusal naming its table and field
    money::stored::register_money_refusals(m);
    // the database's refusal of a row naming a patient id's former person, for any writer, as the
    // save check's refusal
    restore::register_handover_refusals(m);
    restore::register_handover_keys(m);
    sup::def(m, "_patient_reach(session: Session) -> dict", &rows_patient_reach);
    sup::def(m, "_tables_now_reaching_others(session: Session, patients_changed: bool, reach_before: dict) -> list",
             &tables_reaching_others);
    // validate_date_range finds this function by its Python name and passes its own labels.
    // Renaming it here alone would still import, then fail with NameError at the first range
    // check.
    sup::def(m, "validate_iso_date(value: str, field_label: str = 'التاريخ') -> str", &validate_iso_date,
             "Returns a date text 'YYYY-MM-DD' (trimmed; month and day of one or two digits) when it\n"
             "names a real calendar date. Raises\n"
             "HTTPException 400 '<field_label> يجب أن يكون بصيغة YYYY-MM-DD' otherwise.");
    sup::def(m, "validate_date_range(from_date: str, to_date: str) -> tuple", &validate_date_range,
             "Returns (from_date, to_date), both checked by validate_iso_date. Raises HTTPException 400\n"
             "for a bad date or (Arabic detail) when the start comes after the end.");
    // The default lives in this signature text, since the C++ function takes its session without
    // one. With None the lookup goes through _TZ_CACHE.
    sup::def(m, "_clinic_timezone_name(session: Optional[Session] = None) -> str", &clinic_timezone_name);
    // The conversions call _app_tz with no argument and so depend on the None default written
    // here.
    sup::def(m, "_app_tz(session: Optional[Session] = None) -> ZoneInfo", &app_tz);
    sup::def(m, "_now_local_naive() -> datetime", &now_local_naive);
    sup::def(m, "_parse_iso_local(dt_str: str) -> datetime", &parse_iso_local);
    // _date_range_start_end_utc looks this name up and expects a pair, the start at index 0 and
    // the end at index 1. It then passes each through _to_utc_naive, also found by name.
    sup::def(m, "_date_range_start_end(from_date: str, to_date: str) -> tuple", &date_range_start_end);
    sup::def(m, "_to_utc_naive(local_dt: datetime) -> datetime", &to_utc_naive);
    sup::def(m, "_utc_naive_to_local_naive(utc_dt: datetime) -> datetime", &utc_naive_to_local_naive);
    sup::def(m, "_date_range_start_end_utc(from_date: str, to_date: str) -> tuple", &date_range_start_end_utc);
    sup::def(m, "get_setting(session: Session, key: str, default: str = '') -> str", &get_setting,
             "Returns a system setting's value, or `default` when the setting is missing or null.\n"
             "Raises the database's errors.");
    m.attr("_SETTING_CACHE_TTL") = 60;
    // The zone lookup calls this by position with session, key and fallback, so the parameter
    // order is part of the contract.
    sup::def(m, "get_setting_cached(session: Session, key: str, default: str = '') -> str", &get_setting_cached,
             "Returns a system setting's value through the shared cache (read from the database and\n"
             "cached for a short time on a miss); `default` for a blank key. A cache that fails is\n"
             "bypassed. Raises the database's errors.");
    sup::def(m, "invalidate_setting_cache(key: str) -> None", &invalidate_setting_cache,
             "Drops one setting from the shared cache (nothing for a blank key; a failing cache is\n"
             "ignored). Returns None. Raises nothing ordinary.");
    // The commit covers the whole session, so other changes the caller has pending in it are
    // committed along with the setting.
    sup::def(m, "set_setting(session: Session, key: str, value: str)", &set_setting,
             "Stores a system setting (key trimmed, None or '' as ''), commits and drops it from the\n"
             "cache. Returns the SystemSetting row. Raises HTTPException 400 'Invalid key' for a blank\n"
             "key, and the database's errors.");
    sup::def(m, "_user_role_names(user: Optional[User], session: Session) -> List[str]", &user_role_names);
    sup::def(m, "_is_admin(user: Optional[User], session: Session) -> bool", &is_admin);
    sup::def(m, "_user_permission_names(user: Optional[User], session: Session) -> List[str]", &user_permission_names);
    sup::def(m, "issue_auth_session_for_user(user: Optional[User]) -> Optional[dict]", &issue_auth_session_for_user,
             "Returns a new auth session for a user, {'access_token', 'refresh_token', 'token_type':\n"
             "'bearer'}, or None for no user or one without a username. Raises the token maker's\n"
             "errors.");
    // Take the snapshot before the restore replaces the users, and hand it to
    // preserve_auth_session_user afterwards. The empty result for an unknown user is accepted
    // there and gives None.
    sup::def(m, "snapshot_auth_session_user(session: Session, user_or_id: Any) -> dict", &snapshot_auth_session_user,
             "Returns what a restore needs to bring the signed-in user back: username, email, full\n"
             "name, password hash, auth version and roles with their permissions; {} when the user\n"
             "(a User, an id, or an object with a username) is not found. Raises the database's\n"
             "errors.");
    sup::def(m, "_next_available_local_email(session: Session, username: str) -> str", &next_available_local_email);
    // The bare star makes commit a keyword argument, so a positional third value is refused. With
    // commit false the caller still has to commit, or the recreated user is lost with the
    // transaction.
    sup::def(m, "preserve_auth_session_user(session: Session, snapshot: dict, *, commit: bool = True) -> Optional[dict]", &preserve_auth_session_user,
             "After a restore, finds the snapshot's user by username or email (or re-creates it, active,\n"
             "with a free local email and a random password when none is kept), brings back its roles\n"
             "and permissions, and commits each step (or flushes, with commit false). Returns {'user',\n"
             "'auth_session'}, or None for a snapshot without a username or email. Raises the\n"
             "database's errors.");
    sup::def(m, "_admin_role_ids(session: Session) -> set", &admin_role_ids);
    sup::def(m, "_doctor_role_ids(session: Session) -> set", &doctor_role_ids);
    // The key texts identify rows already stored in the settings, so changing one would leave an
    // existing value unread under its former key.
    m.attr("_FOUNDATION_ADMIN_SETTING_KEY") = "access.foundation_admin_user_id";
    m.attr("_FOUNDATION_ADMIN_DOCTOR_SEEDED_KEY") = "access.foundation_admin_doctor_seeded";
    sup::def(m, "_foundation_admin_user_id(session: Session) -> Optional[int]", &foundation_admin_user_id);
    sup::def(m, "_ensure_foundation_admin_doctor_role(session: Session) -> None", &ensure_foundation_admin_doctor_role);
    sup::def(m, "_is_clinical_doctor(user: Optional[User], session: Session) -> bool", &is_clinical_doctor);
    sup::def(m, "_clinical_users(session: Session, include_inactive: bool = True) -> List[User]", &clinical_users);
    sup::def(m, "_require_clinical_doctor(session: Session, user_id: int, label: str = 'الطبيب') -> User", &require_clinical_doctor);
    sup::def(m, "_setting_bool(session: Session, key: str, default: bool = False) -> bool", &setting_bool);
    sup::def(m, "_setting_int(session: Session, key: str, default: int = 0, min_value: Optional[int] = None, max_value: Optional[int] = None) -> int", &setting_int);
    sup::def(m, "_setting_json(session: Session, key: str, default: Any)", &setting_json);
    m.attr("_AUDIT_RETENTION_KEY") = "audit.retention_limit";
    sup::def(m, "audit_retention_limit(session: Session, default: int = 50000) -> int", &audit_retention_limit,
             "Returns how many audit rows are kept: the retention setting, within 1000 to 1000000.\n"
             "Raises the settings read's errors.");
    // With the defaults one call deletes at most 25 times 2000, that is 50000 rows; a longer
    // backlog takes further calls. Committing after a batch also commits whatever else the session
    // holds.
    sup::def(m, "trim_audit_log(session: Session, limit: Optional[int] = None, *, batch_size: int = 2000, max_batches: int = 25) -> int", &trim_audit_log,
             "Deletes the oldest audit rows beyond `limit` (the retention setting when None; at least\n"
             "1000 kept), in batches of `batch_size` (100-10000), at most `max_batches` (1-500), each\n"
             "committed. Returns how many rows were deleted. Raises the database's errors.");
    // With the default commit the caller's other pending changes are committed too. Pass
    // commit=False in the middle of a larger transaction; the audit row then stays or goes with
    // that transaction, since a savepoint does not outlive a rollback of the outer one.
    sup::def(m, "audit(session: Session, actor_id: Optional[int], action: str, entity: str, entity_id: Optional[int] = None, meta: Optional[dict] = None, *, commit: bool = True)", &audit,
             "Records an audit row (the meta as JSON) in its own savepoint, so a failing audit write\n"
             "never fails the caller's work; commits the session when `commit`. Returns the AuditLog\n"
             "row, or None when it could not be written. Raises only the commit's errors.");
}
