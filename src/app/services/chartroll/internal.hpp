// Shared declarations of the patient-master module's source files.
#pragma once

#include <string>
#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/settings.hpp>

#include <shared/restore/imports.hpp>

namespace chartroll {

namespace py = pybind11;
using namespace pybind11::literals;

// The module's handles, set once in its body.
struct State {
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported models{"app.models"};
    sup::Imported json{"json"};
    sup::Imported app_services_outpostdesk{"app.services.outpostdesk"};
    sup::Imported InstanceState{"sqlalchemy.orm.state", "InstanceState"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported globalmint{"app.globalmint"};
    sup::Imported patient_master_v14_contract{"app.patient_master_v14_contract"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Keep module;       // this module
    sup::Keep outpostdesk;  // app.services.outpostdesk (members read at call time)
    sup::Keep conflict;     // PatientMasterConflict
    // sqlalchemy
    sup::Keep select, func, or_, cast, String, update, delete_, bindparam;
    // host models
    sup::Keep Patient, Ledger, Block, Alias, SystemSetting, BranchRegistry, Request, AuditLog, Candidate, MergeRecord,
        FamilyLink;
    // Point lookups built once (their cache keys are computed once): ledger
    // row / ledger id by :n, alias by (:s, :n, :k), patient by official number
    // :n, id of another patient (:pid) holding official number :n
    sup::Keep q_ledger_by_no, q_ledger_id_by_no, q_alias, q_patient_by_no, q_holder;
    // SELECT (max patient number), (max ledger number), (max block end)
    sup::Keep max_numbers;
    // the free numbers of a range inserted as ledger rows, and the plain insert
    sup::Keep fill_postgresql, fill_postgresql_gaps, fill_sqlite, fill_sqlite_gaps, ledger_insert;
    sup::Keep patient_columns;                      // frozenset of the Patient column names
    // ((model, column name, (other columns of each unique set with it, ...)), ...)
    // in the order a merge moves them
    sup::Keep relations;
    sup::Keep merged, pending, nbsp, space, empty;  // texts
    sup::Keep minted_uid;                           // new_global_uid as loaded
    // largest value the alias number column holds; a bigger query skips the alias clause
    long long alias_max = 0;
};
extern State st;

constexpr long long kCentralLock = 140014001;
constexpr long long kBranchBlockLock = 140014002;
constexpr long long kReservationLock = 140014003;

// ---- lookups ----------------------------------------------------------------

extern sup::Globals G;  // module globals read at call time (NameError when absent)
py::object now();       // utc_now_naive()

// ---- refusals -----------------------------------------------------------------

[[noreturn]] void conflict(const char *code);
[[noreturn]] void invalid(const char *code);
[[noreturn]] void denied(const char *code);

// ---- values -------------------------------------------------------------------

// max(a, b) / min(a, b)
py::object pmax(py::handle a, py::handle b);
py::object pmin(py::handle a, py::handle b);
// a + b, a - b
py::object add(py::handle a, long long b);
py::object sub(py::handle a, py::handle b);
// str(a or b or ...) of the first true value; "" when none is
py::str first_text(std::initializer_list<py::handle> values);
// int(v or 0), 0 when it does not convert
py::object number_or_zero(py::handle v);
// Python's `a, b, c = value`
py::tuple unpack(py::handle value, Py_ssize_t n);
// select(what)
py::object select_(py::handle what);

// ---- operations shared between files -------------------------------------------

// settings.cpp
py::object setting_row(py::handle session, py::handle key);
py::str setting_text(py::handle session, py::handle key, py::handle dflt);
bool setting_bool(py::handle session, py::handle key, bool dflt);
py::object setting_int(py::handle session, py::handle key, py::handle dflt, py::handle minimum, py::handle maximum);
// returns the row (hold it to keep it in the session's identity map)
py::object set_setting(py::handle session, py::handle key, py::handle value);
py::tuple local_branch_identity();
py::str normalize(py::handle code);  // outpostdesk.normalize_branch_code
void register_settings(py::module_ &m);

// numbers.cpp
void advisory_lock(py::handle session, py::handle key);
void advisory_lock(py::handle session, long long key);
constexpr const char *kFileStartKey = "patient.file_no_start";
py::object central_next_value(py::handle session);
// the same from the texts of the two settings, read by the caller
py::object central_next_value(py::handle session, py::str start_text, py::str stored_text);
py::tuple allocate_global_file_number(py::handle session);
void register_numbers(py::module_ &m);

// identity.cpp
void register_patient_identity(py::handle session, py::handle patient, py::handle block_id,
                               py::handle local_alias_file_no, py::handle allow_alias_conflict);
void register_identity(py::module_ &m);

// reconcile.cpp
void register_reconcile(py::module_ &m);

// blocks.cpp
void assert_range_safe(py::handle session, py::handle branch_code, py::handle block_start, py::handle block_end,
                       py::handle allow_exact_block_id);
void reserve_ledger_range(py::handle session, py::handle block);
py::dict serialize_block(py::handle block);
// On the main server only: the active registry row of `branch_code`, whose
// normalised form is left in `code` (refusals main_role_required,
// invalid_branch_code, active_branch_not_found).
py::object active_branch_on_main(py::handle session, py::handle branch_code, py::str &code);
py::object reserve_block_for_branch(py::handle session, py::handle branch_code, py::handle size,
                                    py::handle actor_user_id);
void register_blocks(py::module_ &m);

// inventory.cpp
void register_inventory(py::module_ &m);

// search.cpp, duplicates.cpp, merge.cpp, changes.cpp, archive.cpp
void register_search(py::module_ &m);
void register_duplicates(py::module_ &m);
void register_merge(py::module_ &m);
void register_changes(py::module_ &m);
void register_archive(py::module_ &m);

}  // namespace chartroll
