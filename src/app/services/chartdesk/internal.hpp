// Shared declarations of the patient-records module's source files.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

#include <initializer_list>
#include <string_view>

namespace chartdesk {

namespace py = pybind11;

// ---- kept objects (set in the module body) -------------------------------------

extern sup::Keep g_ns;                 // this module's namespace
extern sup::Keep g_HTTPException;      // fastapi.HTTPException (through the toolkit)
extern sup::Keep g_get_setting, g_set_setting, g_scalar_ids, g_utc_now_naive;
extern sup::Keep g_select, g_delete, g_func, g_or;
extern sup::Keep g_IntegrityError;     // sqlalchemy.exc.IntegrityError
extern sup::Keep g_normalize_phone_key, g_equivalent_phone_digit_keys;
extern sup::Keep g_invoice_totals;
extern sup::Keep g_runtime_paths;      // app.runtime_paths (storage root read per call)
extern sup::Keep g_credit_notes, g_internal_credit_method;

extern sup::Keep g_Patient, g_SystemSetting, g_PatientFileAlias, g_Invoice, g_Payment, g_InvoiceItem,
    g_Prescription, g_PrescriptionItem, g_PrescriptionAftercareItem, g_Appointment, g_WhatsAppMessageLog,
    g_Expense, g_ToothEntry, g_DiagnosisRecord, g_TreatmentPlanItem, g_PatientFamilyLink, g_Attachment,
    g_AuditLog;

// ---- helpers -----------------------------------------------------------------------

// A module global looked up when the call runs (NameError when absent).
extern sup::Globals G;

// raise HTTPException(status, detail) / HTTPException(status)
[[noreturn]] void http_error(int status, std::string_view detail);
[[noreturn]] void http_error(int status);

// str(v or "").strip()
py::str text_form(py::handle v);
// every character of a non-empty text is a digit (str.isdigit)
bool all_digits(py::handle s);
bool contains(py::handle haystack, const char *needle);

// Rich comparisons that keep SQL expressions.
py::object x_eq(py::handle a, py::handle b);
py::object x_ne(py::handle a, py::handle b);
py::object x_ge(py::handle a, py::handle b);
py::object x_in(py::handle column, py::handle values);
py::object col(const sup::Keep &model, const char *name);
py::object select_(py::handle what);
using sup::where;  // stmt.where(*conds)
// Python comparisons and arithmetic on objects
bool py_lt(py::handle a, py::handle b);
bool py_gt(py::handle a, py::handle b);
bool py_eq(py::handle a, py::handle b);
py::object py_add(py::handle a, long long b);

// ---- operations shared between files ------------------------------------------------

// fields.cpp
bool truthy_flag(py::handle value);
void register_fields(py::module_ &m);

// phones.cpp
void register_phones(py::module_ &m);

// numbers.cpp
void register_numbers(py::module_ &m);

// create.cpp
void register_create(py::module_ &m);

// remove.cpp
void register_remove(py::module_ &m);

}  // namespace chartdesk
