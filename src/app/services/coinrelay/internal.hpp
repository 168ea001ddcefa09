// Shared declarations of the financial sync module's source files.
#pragma once

#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <shared/sync/syncrecord.hpp>

namespace coinrelay {

namespace py = pybind11;
using namespace pybind11::literals;

// Objects kept from the module's load.
struct State {
    sup::Keep module;       // this module (its _RUNTIME_FLAGS is read at call time)
    sup::Keep outpostdesk;  // app.services.outpostdesk, names read at each use
    sup::Keep flags;        // _RUNTIME_FLAGS as created
    sup::Keep shapes, table_to_entity, model_types;
    // financial contract
    sup::Keep entity_types, canonical_json, can_mutate_financial_record, normalize_branch_code, normalize_operation,
        paginate_rows, payment_effective_amount, record_amount, revision_relation, validate_event_payload;
    sup::Keep new_global_uid, utc_now_naive, inspect, select, or_, and_;
    sup::Keep exam_fee_prefix;  // the notes prefix of automatic exam-fee invoices
    sup::Keep invoice_totals_many;
    sup::Keep logger;
    // host models
    sup::Keep Expense, FinancialLedgerEntry, FinancialRecordReplica, InstitutionalFinancialBalance, Invoice, Patient,
        SyncConflict, SyncOutbox, SystemSetting, User;
};
extern State st;

// interned texts of the measured paths (capture, apply, balances and the institutional reads)
extern sup::Name n_empty;
extern sup::Name n_legacy;
extern sup::Name n_update;
extern sup::Name n_delete;
extern sup::Name n_actor_key;
extern sup::Name n_ROLE_MAIN;
extern sup::Name n_V16_ENGINE_VERSION;
extern sup::Name n_V16_SCHEMA_VERSION;
extern sup::Name n_actor_field;
extern sup::Name n_amount;
extern sup::Name n_apply_key;
extern sup::Name n_attrs;
extern sup::Name n_balance;
extern sup::Name n_begin_nested;
extern sup::Name n_branch_code;
extern sup::Name n_branches;
extern sup::Name n_created_at;
extern sup::Name n_delete_row;
extern sup::Name n_discount;
extern sup::Name n_doctor_field;
extern sup::Name n_entity_type;
extern sup::Name n_event_uid;
extern sup::Name n_expense;
extern sup::Name n_fields;
extern sup::Name n_global_file_no;
extern sup::Name n_global_uid;
extern sup::Name n_has_changes;
extern sup::Name n_history;
extern sup::Name n_id;
extern sup::Name n_invoice_field;
extern sup::Name n_invoice_total;
extern sup::Name n_invoice_uid;
extern sup::Name n_is_reversal;
extern sup::Name n_is_reversed;
extern sup::Name n_isoformat;
extern sup::Name n_items;
extern sup::Name n_legacy_apply_key;
extern sup::Name n_name;
extern sup::Name n_next_sequence;
extern sup::Name n_notes;
extern sup::Name n_occurred_at_utc;
extern sup::Name n_open_invoice_count;
extern sup::Name n_operation;
extern sup::Name n_origin_branch_code;
extern sup::Name n_owner_branch_code;
extern sup::Name n_page_size;
extern sup::Name n_paid;
extern sup::Name n_patient_field;
extern sup::Name n_patient_id;
extern sup::Name n_patient_uid;
extern sup::Name n_payload_json;
extern sup::Name n_payment_total;
extern sup::Name n_read_only;
extern sup::Name n_record;
extern sup::Name n_reversed_by_user_id;
extern sup::Name n_revision;
extern sup::Name n_seen_key;
extern sup::Name n_sequence_key_name;
extern sup::Name n_source_actor_name;
extern sup::Name n_source_actor_ref;
extern sup::Name n_source_doctor_name;
extern sup::Name n_source_doctor_ref;
extern sup::Name n_state;
extern sup::Name n_status;
extern sup::Name n_suppressed_key;
extern sup::Name n_tablename;
extern sup::Name n_tombstone_field;
extern sup::Name n_total;
extern sup::Name n_treatment_plan_item_id;
extern sup::Name n_voided_at;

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

// balances.cpp (branch balances and the read model)
void register_balances(py::module_ &m);

// institutional.cpp (summary, ledger, reconciliation)
void register_institutional(py::module_ &m);

}  // namespace coinrelay
