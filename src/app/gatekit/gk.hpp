// Internal helpers shared by the toolkit's source files.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

#include <initializer_list>
#include <string_view>

namespace gk {

namespace py = pybind11;

extern sup::Keep g_ns;          // the module's namespace
extern sup::Keep g_mapping;     // collections.abc.Mapping
extern sup::Keep g_app_db;      // app.db (engine read at call time)
extern sup::Keep g_loaded_engine;  // app.db.engine as bound at load
extern sup::Keep g_date_re;     // re.compile(r"(\d{4}-\d{2}-\d{2})")
extern sup::Keep g_jsonable;    // fastapi.encoders.jsonable_encoder
extern sup::Keep g_utc;         // datetime.timezone.utc
extern sup::Keep g_validate_model;  // pydantic.validate_model
extern sup::Keep g_statement_error; // sqlalchemy.exc.StatementError

// A module global looked up when the call runs (NameError when absent).
extern sup::Globals G;

[[noreturn]] void http_error(int status, py::handle detail);
[[noreturn]] void http_error(int status, std::string_view detail);
// True when the pending Python error is an HTTPException of the module's.
bool is_http_exception(const py::error_already_set &e);

// str(v or "").strip()
py::str txt(py::handle v);
// str(v or "").strip().lower()
py::str txt_lower(py::handle v);
bool is_mapping(py::handle v);
bool is_none(py::handle v);
bool empty(py::handle s);  // len(s) == 0 for text

// Rich comparisons that keep SQL expressions (pybind11's == gives a bool).
py::object eq(py::handle a, py::handle b);
py::object ne(py::handle a, py::handle b);
py::object lt(py::handle a, py::handle b);
bool py_lt(py::handle a, py::handle b);
bool py_gt(py::handle a, py::handle b);

py::object col(const char *model, const char *column);
py::object select_(py::handle what);
using sup::where;  // stmt.where(*conds)
py::object exec_all(py::handle session, py::handle stmt);
py::object exec_first(py::handle session, py::handle stmt);
py::object in_(py::handle column, py::handle values);
using sup::call_kw;
py::object attr_or(py::handle obj, const char *name, py::handle dflt);

// ---- operations (one definition per source file) ----
// settings.cpp
py::object get_setting(py::handle, py::handle, py::handle);
py::object get_setting_cached(py::handle, py::handle, py::handle);
py::object invalidate_setting_cache(py::handle);
py::object set_setting(py::handle, py::handle, py::handle);
py::object setting_bool(py::handle, py::handle, py::handle);
py::object setting_int(py::handle, py::handle, py::handle, py::handle, py::handle);
py::object setting_json(py::handle, py::handle, py::handle);
// clinictime.cpp
py::object validate_iso_date(py::handle, py::handle);
py::object validate_date_range(py::handle, py::handle);
py::object clinic_timezone_name(py::handle);
py::object app_tz(py::handle);
py::object now_local_naive();
py::object parse_iso_local(py::handle);
py::object date_range_start_end(py::handle, py::handle);
py::object to_utc_naive(py::handle);
py::object utc_naive_to_local_naive(py::handle);
py::object date_range_start_end_utc(py::handle, py::handle);
// auditlog.cpp
py::object audit_retention_limit(py::handle, py::handle);
py::object trim_audit_log(py::handle, py::handle, py::handle, py::handle);
py::object audit(py::handle, py::handle, py::handle, py::handle, py::handle, py::handle, py::handle);
// roles.cpp
py::object user_role_names(py::handle, py::handle);
py::object is_admin(py::handle, py::handle);
py::object user_permission_names(py::handle, py::handle);
py::object admin_role_ids(py::handle);
py::object doctor_role_ids(py::handle);
py::object foundation_admin_user_id(py::handle);
py::object ensure_foundation_admin_doctor_role(py::handle);
py::object is_clinical_doctor(py::handle, py::handle);
py::object clinical_users(py::handle, py::handle);
py::object require_clinical_doctor(py::handle, py::handle, py::handle);
// authuser.cpp
py::object issue_auth_session_for_user(py::handle);
py::object snapshot_auth_session_user(py::handle, py::handle);
py::object next_available_local_email(py::handle, py::handle);
py::object preserve_auth_session_user(py::handle, py::handle, py::handle);
// serial.cpp
py::object serialize_model(py::handle);
py::object scalar_ids(py::handle);
py::object legacy_payment_date_from_backup_row(py::handle);
py::object prepare_legacy_payment_row_for_restore(py::handle, py::handle);
py::object model_from_backup_row(py::handle, py::handle);
py::object sync_postgres_sequence(py::handle, py::handle);
// restore.cpp
py::object restore_json_backup(py::handle, py::handle, py::handle);

}  // namespace gk
