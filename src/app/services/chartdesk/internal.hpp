// Declarations shared by the patient-records module's source files: the
// module state, the refusal helpers and each file's registration.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

#include <shared/restore/imports.hpp>

#include <string_view>

namespace chartdesk {

namespace py = pybind11;
using namespace pybind11::literals;

// Objects kept from the module's load (set in the module body and in each
// file's registration).
struct State {
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported update_{"sqlalchemy", "update"};
    sup::Imported inspect{"sqlalchemy", "inspect"};
    sup::Imported exc{"sqlalchemy.exc"};
    sup::Imported runtime_paths{"app.runtime_paths"};
    sup::Imported gatekit{"app.gatekit"};
    sup::Imported models{"app.models"};
    sup::Imported dialnorm{"app.dialnorm"};
    sup::Imported tillcore{"app.services.tillcore"};
    sup::Imported constants{"app.constants"};
    sup::Imported identity_key{"sqlalchemy.orm.util", "identity_key"};
    sup::ImportedAtCall chartroll{"app.services.chartroll"};
    // remove.cpp: a patient's folders go in a journalled file transaction under the backup lock,
    // waited for a bounded time
    sup::ImportedAtCall backup_lock{"app.services.strongroom", "_backup_restore_global_lock"};
    sup::Imported partial{"functools", "partial"};
    sup::ImportedAtCall file_transaction{"app.services.rewindjournal", "RestoreFileTransaction"};
    sup::ImportedAtCall recover_journals{"app.services.rewindjournal", "recover_restore_journals"};
    // names taken through the toolkit and the host
    sup::Keep HTTPException, get_setting, set_setting, scalar_ids, utc_now_naive;
    sup::Keep select, delete_, func, or_;
    sup::Keep IntegrityError;  // sqlalchemy.exc.IntegrityError
    sup::Keep normalize_phone_key, equivalent_phone_digit_keys;
    sup::Keep invoice_totals;
    sup::Keep credit_notes, internal_credit_method;
    // host models
    sup::Keep Patient, SystemSetting, PatientFileAlias, Invoice, Payment, InvoiceItem, Prescription, PrescriptionItem,
        PrescriptionAftercareItem, Appointment, WhatsAppMessageLog, Expense, ToothEntry, DiagnosisRecord,
        TreatmentPlanItem, PatientFamilyLink, Attachment, AuditLog, TreatmentInventoryConsumption;
    // phones.cpp: the two phone keys in SQL and the searches by archived state
    sup::Keep digit_key_expr;  // regexp_replace(Patient.phone, '[^0-9]', '', 'g')
    sup::Keep text_key_expr;   // lower(btrim(coalesce(Patient.phone, '')))
    sup::Keep non_ascii_stmt;     // select(Patient.id, Patient.phone) of the phones with a non-ASCII character
    sup::Keep non_ascii_pg_stmt;  // the same on PostgreSQL (octet_length <> char_length)
    sup::Keep live_stmt, archived_stmt;
    sup::Keep order_file_no, order_id;
    // numbers.cpp
    sup::Keep any_patient_stmt;  // select(Patient.id).limit(1)
    sup::Keep file_no_stmt;      // select(Patient.file_no) of the non-null numbers, ascending
    sup::Keep file_no_from_stmt;  // the same from a bound floor up
    sup::Keep setting_stmt;         // select(SystemSetting) of a bound key
    // create.cpp: a patient's row read into its object again (populate_existing)
    sup::Keep patient_reload_stmt;
    // remove.cpp: the audit table keeps entity ids as text
    bool audit_entity_id_is_text = false;
    // remove.cpp: ((model, (patient column, ...)), ...) of the tables emptied of
    // the patient's rows before the deletion's own steps, referring tables first
    sup::Keep other_patient_tables;
    // remove.cpp: ((model, (patient column, ...)), ...) of the tables whose
    // rows stay after the patient, their patient cleared
    sup::Keep kept_patient_tables;
    // remove.cpp: ((table, links), ...) of the tables whose rows cannot stand
    // once the deleted rows go, referring tables first: filed under the
    // deleted records by references alone (links None), or emptied by patient
    // column with required links to the rows that go (links ((column,
    // referred table, referred column, the table's (patient column, ...)),
    // ...)); {table name: ((column, referred table), ...)} of the references
    // carrying a row along with the rows that go (a link the deletion clears
    // carries none)
    sup::Keep resting_tables;
    sup::Keep deleted_table_refs;
    // remove.cpp: ((table, column, referred table, referred column, the table's (patient column, ...)), ...)
    // of the links that may be cleared from the rows of the tables emptied by patient column, which may be
    // another patient's and stay, to the rows the deletion removes
    sup::Keep links_cleared;
};
extern State st;

// The module's globals, read when a call runs (NameError when absent).
extern sup::Globals G;

// raise HTTPException(status, detail) / HTTPException(status)
[[noreturn]] void http_error(int status, std::string_view detail);
[[noreturn]] void http_error(int status);

void register_fields(py::module_ &m);
void register_phones(py::module_ &m);
void register_numbers(py::module_ &m);
void register_create(py::module_ &m);
void register_remove(py::module_ &m);

}  // namespace chartdesk
