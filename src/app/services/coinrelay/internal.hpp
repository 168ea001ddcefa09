// Shared declarations of the financial sync module's source files.
#pragma once

#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <shared/sync/syncrecord.hpp>
#include <shared/sync/imports.hpp>

namespace coinrelay {

namespace py = pybind11;
using namespace pybind11::literals;

// Objects kept from the module's load.
struct State {
    sup::Imported datetime{"datetime", "datetime"};
    sup::Imported orm{"sqlalchemy.orm"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported select{"sqlmodel", "select"};
    sup::Imported new_global_uid{"app.globalmint", "new_global_uid"};
    sup::Imported financial_sync_v16_contract{"app.financial_sync_v16_contract"};
    sup::Imported models{"app.models"};
    sup::Imported utc_now_naive{"app.clockkit", "utc_now_naive"};
    sup::Imported invoice_totals_many{"app.services.tillcore", "invoice_totals_many"};
    sup::Imported exam_fee_prefix{"app.services.tillcore", "_EXAM_FEE_NOTE_PREFIX"};
    sup::Imported logging{"logging"};
    sup::Imported hashlib{"hashlib"};
    sup::Imported json{"json"};
    sup::Imported uuid{"uuid"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported outpostdesk{"app.services.outpostdesk"};
    sup::ImportedAtCall exc{"sqlalchemy.exc"};
    sup::Keep module;       // this module (its _RUNTIME_FLAGS is read at call time)
    sup::Keep flags;        // _RUNTIME_FLAGS as created
    sup::Keep shapes, table_to_entity, model_types;
    // financial contract
    sup::Keep entity_types, canonical_json, can_mutate_financial_record, normalize_branch_code, normalize_operation,
        paginate_rows, payment_effective_amount, record_amount, revision_relation, validate_event_payload;
    sup::Keep inspect, or_, and_;
    sup::Keep logger;
    // host models
    sup::Keep Expense, FinancialLedgerEntry, FinancialRecordReplica, InstitutionalFinancialBalance, Invoice, Patient,
        SyncConflict, SyncOutbox, SystemSetting, User, InvoiceItem, Payment;
};
extern State st;

// Interned: read per event on the capture and inbound apply paths that
// bench_coinrelay measures; every read of these names in the module goes through them.
inline sup::Name n_empty{""};
inline sup::Name n_legacy{"LEGACY"};
inline sup::Name n_update{"update"};
inline sup::Name n_table{"table"};
inline sup::Name n_select{"select"};
inline sup::Name n_delete{"delete"};
inline sup::Name n_actor_key{"quorvel_v16_actor"};
inline sup::Name n_ROLE_MAIN{"ROLE_MAIN"};
inline sup::Name n_V16_ENGINE_VERSION{"V16_ENGINE_VERSION"};
inline sup::Name n_V16_SCHEMA_VERSION{"V16_SCHEMA_VERSION"};
inline sup::Name n_actor_field{"actor_field"};
inline sup::Name n_amount{"amount"};
inline sup::Name n_apply_key{"quorvel_sync_v16_apply"};
inline sup::Name n_attrs{"attrs"};
inline sup::Name n_balance{"balance"};
inline sup::Name n_begin_nested{"begin_nested"};
inline sup::Name n_branch_code{"branch_code"};
inline sup::Name n_branches{"branches"};
inline sup::Name n_created_at{"created_at"};
inline sup::Name n_delete_row{"delete"};
inline sup::Name n_discount{"discount"};
inline sup::Name n_doctor_field{"doctor_field"};
inline sup::Name n_entity_type{"entity_type"};
inline sup::Name n_event_uid{"event_uid"};
inline sup::Name n_expense{"expense"};
inline sup::Name n_fields{"fields"};
inline sup::Name n_global_file_no{"global_file_no"};
inline sup::Name n_global_uid{"global_uid"};
inline sup::Name n_has_changes{"has_changes"};
inline sup::Name n_history{"history"};
inline sup::Name n_id{"id"};
inline sup::Name n_invoice_field{"invoice_field"};
inline sup::Name n_invoice_total{"invoice_total"};
inline sup::Name n_invoice_uid{"invoice_uid"};
inline sup::Name n_is_reversal{"is_reversal"};
inline sup::Name n_is_reversed{"is_reversed"};
inline sup::Name n_isoformat{"isoformat"};
inline sup::Name n_items{"items"};
inline sup::Name n_legacy_apply_key{"quorvel_sync_legacy_apply"};
inline sup::Name n_name{"name"};
inline sup::Name n_next_sequence{"next_live_outbox_sequence"};
inline sup::Name n_notes{"notes"};
inline sup::Name n_occurred_at_utc{"occurred_at_utc"};
inline sup::Name n_open_invoice_count{"open_invoice_count"};
inline sup::Name n_operation{"operation"};
inline sup::Name n_origin_branch_code{"origin_branch_code"};
inline sup::Name n_owner_branch_code{"owner_branch_code"};
inline sup::Name n_page_size{"page_size"};
inline sup::Name n_paid{"paid"};
inline sup::Name n_patient_field{"patient_field"};
inline sup::Name n_patient_id{"patient_id"};
inline sup::Name n_patient_uid{"patient_uid"};
inline sup::Name n_payload_json{"payload_json"};
inline sup::Name n_payment_total{"payment_total"};
inline sup::Name n_read_only{"read_only"};
inline sup::Name n_record{"record"};
inline sup::Name n_reversed_by_user_id{"reversed_by_user_id"};
inline sup::Name n_revision{"revision"};
inline sup::Name n_seen_key{"quorvel_v16_capture_seen"};
inline sup::Name n_sequence_key_name{"_LIVE_SEQUENCE_SESSION_KEY"};
inline sup::Name n_source_actor_name{"source_actor_name"};
inline sup::Name n_source_actor_ref{"source_actor_ref"};
inline sup::Name n_source_doctor_name{"source_doctor_name"};
inline sup::Name n_source_doctor_ref{"source_doctor_ref"};
inline sup::Name n_state{"state"};
inline sup::Name n_status{"status"};
inline sup::Name n_suppressed_key{"quorvel_v16_capture_suppressed"};
inline sup::Name n_tablename{"__tablename__"};
inline sup::Name n_tombstone_field{"tombstone_field"};
inline sup::Name n_total{"total"};
inline sup::Name n_treatment_plan_item_id{"treatment_plan_item_id"};
// a line's money columns, read by the capture
inline sup::Name n_qty{"qty"};
inline sup::Name n_unit_price{"unit_price"};
inline sup::Name n_voided_at{"voided_at"};

// This server's place in the network: normalised branch code, role word and
// whether it works as MAIN or BRANCH of a multi-branch clinic.
using Identity = branchsync::Identity;
// An id read from a record: int(value or 0), and whether it is above 0.
using RecordId = branchsync::RecordId;

// runtime.cpp
py::dict runtime_flags();  // the module's current _RUNTIME_FLAGS
// flags[key], a missing entry reading as `missing`
bool flag_on(const char *key, bool missing);
Identity role_identity();
py::object normalize_branch_code(py::handle value);
void set_actor_context(py::handle session, py::handle actor);
py::dict actor_context(py::handle session);
inline py::str display_name(py::handle user) { return branchsync::display_name(user); }
py::object safe_value(py::handle value);
py::dict record_snapshot(py::handle instance, py::handle shape);
void register_runtime(py::module_ &m);

// records.cpp
// The entity type of an instance by its table name, or None.
py::object entity_of(py::handle instance);
py::object spec_of(py::handle entity);
// The invoice a record belongs to (_invoice_for_instance), read at the first
// need and then kept, so that one capture reads it once:
//     InvoiceOf invoice(session, record, shape);
//     py::str patient_uid = resolve_patient_uid(session, record, shape, invoice);
//     py::str invoice_uid = resolve_invoice_uid(invoice);
class InvoiceOf {
public:
    InvoiceOf(py::handle session, py::handle instance, py::handle shape);
    py::object get();  // the Invoice, or None

private:
    py::handle session_, instance_, shape_;
    py::object invoice_;  // null until read
};
py::str resolve_patient_uid(py::handle session, py::handle instance, py::handle shape, InvoiceOf &invoice);
py::str resolve_invoice_uid(InvoiceOf &invoice);
py::object doctor_snapshot(py::handle session, py::handle instance, py::handle shape, py::handle branch_code);
py::object actor_snapshot(py::handle session, py::handle instance, py::handle shape, py::handle branch_code);
bool tombstoned(py::handle instance, py::handle shape, py::handle raw_operation);
bool is_reversal(py::handle instance);
bool expense_financial_change(py::handle instance, py::handle raw_operation);
void register_records(py::module_ &m);

// capture.cpp
void register_capture(py::module_ &m);

// apply.cpp
// ValueError "invalid_financial_amount" unless the event's amount, the record's money values and the
// amount the record yields (record_amount) are finite: for an inbound event and for a local write alike
// (amount_is_yielded: `amount` is that record_amount already)
void check_money(py::handle entity_type, py::handle record, py::handle amount, bool amount_is_yielded = false);
void register_apply(py::module_ &m);

// bound.cpp
// The database's bound on a money record's own attributes (amount, qty,
// unit_price, discount, and qty times unit_price), checked before a flush
// writes it: ValueError "invalid_financial_amount: <table>.<field>".
void bound_money(py::handle instance);
// The database's refusal of a money constraint, for any writer, as that same refusal.
void register_bound(py::module_ &m);

// balances.cpp (branch balances and the read model)
void register_balances(py::module_ &m);

// institutional.cpp (summary, ledger, reconciliation)
void register_institutional(py::module_ &m);

}  // namespace coinrelay
