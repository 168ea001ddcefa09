// Shared toolkit of the API: the facade of host models, query builders and
// framework names, plus settings, clinic time, audit, roles, the signed-in
// user across a restore, model serialisation and the JSON backup restore.
#include "internal.hpp"

#include <shared/restore/handovers.hpp>
#include <shared/restore/rowperson.hpp>

#include <datetime.h>
#include <shared/restore/catalogue.hpp>

namespace gatekit {

State st;
sup::Globals G;

void http_error(int status, py::handle detail) {
    py::object exc = G("HTTPException")(status, detail);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void http_error(int status, std::string_view detail) { http_error(status, sup::text(detail)); }

bool is_http_exception(const py::error_already_set &e) { return sup::error_matches(e, G("HTTPException")); }

}  // namespace gatekit

using namespace gatekit;

SUP_MODULE(gatekit, "Shared toolkit of the API routes and services.") {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    G.bind(m);
    restore::require_consistent();  // the JSON restore reads its tables from the catalogue

    sup::bind_names(m, st.datetime, "datetime timedelta");
    sup::bind_names(m, st.zoneinfo, "ZoneInfo");
    sup::bind_names(m, st.typing, "Optional List Any");
    sup::bind_names(m, st.fastapi, "Body Depends File Form HTTPException Response UploadFile");
    sup::bind_names(m, st.encoders, "jsonable_encoder");
    sup::bind_names(m, st.responses, "FileResponse HTMLResponse");
    sup::bind_names(m, st.sqlmodel, "Session select delete");
    sup::bind_names(m, st.sqlalchemy, "func sql_text=text");
    for (const sup::Imported *mod : {&st.csv, &st.base64, &st.hashlib, &st.hmac, &st.io, &st.os, &st.json, &st.threading,
                                     &st.time, &st.re, &st.secrets, &st.urllib, &st.uuid})
        m.attr(mod->module()) = mod->obj();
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
    sup::bind_names(m, st.settings, "settings");
    sup::bind_names(m, st.clockkit, "today_local_iso utc_now_naive");
    sup::bind_names(m, st.runtime_paths, "STORAGE_ROOT UPLOADS_ROOT BRANDING_ROOT");

    st.loaded_engine.set(m.attr("engine"));
    st.date_re.set(st.re.attr("compile")(R"((\d{4}-\d{2}-\d{2}))"));
    st.jsonable.set(m.attr("jsonable_encoder"));
    st.utc.set(st.datetime.attr("timezone").attr("utc"));

    m.attr("BRAND_LOGO_PATH") = st.path.attr("join")(m.attr("BRANDING_ROOT"), "logo.png");
    m.attr("_GATEKIT_REEXPORTED_MODELS") =
        py::make_tuple(m.attr("PatientFamilyLink"), m.attr("PrescriptionCategory"), m.attr("DrugTemplate"),
                       m.attr("Prescription"), m.attr("PrescriptionItem"), m.attr("WhatsAppCampaign"),
                       m.attr("WhatsAppMessageLog"));
    m.attr("_TZ_CACHE") = py::dict("name"_a = py::none(), "ts"_a = 0.0);
    sup::set_all(m,
                 "Body Depends File Form Response UploadFile HTMLResponse FileResponse func csv base64 hashlib "
                 "hmac io urllib uuid get_session get_current_user get_user_permissions require_perm create_token "
                 "create_refresh_token decode_refresh_token hash_password verify_password today_local_iso "
                 "WhatsAppMessageLog WhatsAppCampaign PrescriptionItem Prescription DrugTemplate "
                 "PrescriptionCategory PatientFamilyLink");

    sup::def(m, "serialize_model(obj: Any) -> Any", &serialize_model);
    sup::def(m, "_scalar_ids(rows: List[Any]) -> List[int]", &scalar_ids);
    sup::def(m, "_legacy_payment_date_from_backup_row(row: dict) -> Optional[str]", &legacy_payment_date_from_backup_row);
    sup::def(m, "_prepare_legacy_payment_row_for_restore(model: type, row: dict) -> dict", &prepare_legacy_payment_row_for_restore);
    sup::def(m, "_model_from_backup_row(model: type, row: dict)", &model_from_backup_row);
    sup::def(m, "_sync_postgres_sequence(session: Session, model: type)", &sync_postgres_sequence);
    sup::def(m, "_restore_json_backup(session: Session, payload: dict, actor: Optional[User] = None) -> dict", &restore_json_backup);
    sup::def(m, "_refuse_rows_of_another_person(orm_session, flush_context)", &refuse_rows_of_another_person);
    sup::def(m, "_stamp_session_start(orm_session, transaction, connection)", &stamp_session_start);
    sup::def(m, "_note_inserted_row(mapper, connection, target)", &note_inserted_row);
    sup::def(m, "_note_edited_row(mapper, connection, target)", &note_edited_row);
    sup::def(m, "_note_row_before_update(mapper, connection, target)", &note_row_before_update);
    restore::guard_patient_rows(m.attr("_refuse_rows_of_another_person"), m.attr("_stamp_session_start"),
                                m.attr("_note_inserted_row"), m.attr("_note_edited_row"),
                                m.attr("_note_row_before_update"));
    // the clock the sessions and loaded records are stamped by; the save check
    // moves it onto the database's (a test replaces it to skew this process)
    m.attr("_process_clock") = st.time.attr("time");
    sup::def(m, "_note_loaded_row(state, context)", &note_loaded_row);
    sup::def(m, "_note_refreshed_row(state, context, attrs)", &note_refreshed_row);
    restore::keep_opening_times(m, m.attr("_note_loaded_row"), m.attr("_note_refreshed_row"));
    register_statement_gate(m);
    sup::def(m, "_patient_reach(session: Session) -> dict", &rows_patient_reach);
    sup::def(m, "_tables_now_reaching_others(session: Session, patients_changed: bool, reach_before: dict) -> list",
             &tables_reaching_others);
    sup::def(m, "validate_iso_date(value: str, field_label: str = 'التاريخ') -> str", &validate_iso_date);
    sup::def(m, "validate_date_range(from_date: str, to_date: str) -> tuple", &validate_date_range);
    sup::def(m, "_clinic_timezone_name(session: Optional[Session] = None) -> str", &clinic_timezone_name);
    sup::def(m, "_app_tz(session: Optional[Session] = None) -> ZoneInfo", &app_tz);
    sup::def(m, "_now_local_naive() -> datetime", &now_local_naive);
    sup::def(m, "_parse_iso_local(dt_str: str) -> datetime", &parse_iso_local);
    sup::def(m, "_date_range_start_end(from_date: str, to_date: str) -> tuple", &date_range_start_end);
    sup::def(m, "_to_utc_naive(local_dt: datetime) -> datetime", &to_utc_naive);
    sup::def(m, "_utc_naive_to_local_naive(utc_dt: datetime) -> datetime", &utc_naive_to_local_naive);
    sup::def(m, "_date_range_start_end_utc(from_date: str, to_date: str) -> tuple", &date_range_start_end_utc);
    sup::def(m, "get_setting(session: Session, key: str, default: str = '') -> str", &get_setting);
    m.attr("_SETTING_CACHE_TTL") = 60;
    sup::def(m, "get_setting_cached(session: Session, key: str, default: str = '') -> str", &get_setting_cached);
    sup::def(m, "invalidate_setting_cache(key: str) -> None", &invalidate_setting_cache);
    sup::def(m, "set_setting(session: Session, key: str, value: str)", &set_setting);
    sup::def(m, "_user_role_names(user: Optional[User], session: Session) -> List[str]", &user_role_names);
    sup::def(m, "_is_admin(user: Optional[User], session: Session) -> bool", &is_admin);
    sup::def(m, "_user_permission_names(user: Optional[User], session: Session) -> List[str]", &user_permission_names);
    sup::def(m, "issue_auth_session_for_user(user: Optional[User]) -> Optional[dict]", &issue_auth_session_for_user);
    sup::def(m, "snapshot_auth_session_user(session: Session, user_or_id: Any) -> dict", &snapshot_auth_session_user);
    sup::def(m, "_next_available_local_email(session: Session, username: str) -> str", &next_available_local_email);
    sup::def(m, "preserve_auth_session_user(session: Session, snapshot: dict, *, commit: bool = True) -> Optional[dict]", &preserve_auth_session_user);
    sup::def(m, "_admin_role_ids(session: Session) -> set", &admin_role_ids);
    sup::def(m, "_doctor_role_ids(session: Session) -> set", &doctor_role_ids);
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
    sup::def(m, "audit_retention_limit(session: Session, default: int = 50000) -> int", &audit_retention_limit);
    sup::def(m, "trim_audit_log(session: Session, limit: Optional[int] = None, *, batch_size: int = 2000, max_batches: int = 25) -> int", &trim_audit_log);
    sup::def(m, "audit(session: Session, actor_id: Optional[int], action: str, entity: str, entity_id: Optional[int] = None, meta: Optional[dict] = None, *, commit: bool = True)", &audit);
}
