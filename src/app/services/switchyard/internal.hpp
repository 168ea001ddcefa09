// Shared declarations of the epoch ledger's source files.
#pragma once

#include <string>
#include <sup/ids.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/settings.hpp>
#include <sup/statecache.hpp>
#include <shared/sync/imports.hpp>

namespace switchyard {

namespace py = pybind11;

using namespace pybind11::literals;

// The module's handles, set once in its body.
struct State {
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported outpostdesk{"app.services.outpostdesk"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported datetime{"datetime"};
    sup::Imported compare_digest{"hmac", "compare_digest"};
    sup::Imported json_dumps{"json", "dumps"};
    sup::Imported models{"app.models"};
    sup::Imported runtime_paths{"app.runtime_paths"};
    sup::Imported pathlib{"pathlib"};
    sup::Imported sync_v19_contract{"app.sync_v19_contract"};
    // the replicating engines, read when a restore notice is written or applied
    // (they import this module themselves: at call time)
    sup::ImportedAtCall chartrelay{"app.services.chartrelay"};
    sup::ImportedAtCall coinrelay{"app.services.coinrelay"};
    sup::Keep module;       // this module: constants and imported names are read at call time
    sup::Keep select, func, or_, and_, timedelta_15min, kw_file, kw_sorted;
    sup::Keep SystemSetting, SyncOutbox, SyncInbox, SyncConflict, SyncDeadLetter, SyncShadowComparison, SyncPeerEpoch,
        SyncCutoverState, SyncReconciliationRun, BranchRegistry, Patient, ClinicalRecordReplica, FinancialRecordReplica,
        AttachmentManifest, InstitutionalFinancialBalance;
    // outpostdesk's own role_state, normalize_branch_code and current_role as loaded
    sup::Keep own_role_state, own_normalize, own_current_role;
    sup::statefile::PathMemo epoch_path, role_path;
    // version of a peer's stored earlier identities -> their lookup form (judgement.cpp)
    sup::Keep identity_lookups;
};
extern State st;
extern sup::Globals G;  // module globals read at call time (NameError when absent)

py::object now();
inline py::str now_iso() { return sup::iso_datetime(now()); }

// the three epoch fields, in their order
inline constexpr const char *kEpochKeys[] = {"node_epoch", "restore_epoch", "authority_epoch"};

// The integer reading: a false value gives `dflt`, anything else int(value).
py::object int_reading(py::handle v, long dflt);
// The text reading: a false value gives `dflt`, a text itself, else str(value).
py::object text_reading(py::handle v, py::handle dflt);
// json.dumps(obj, ensure_ascii=False, sort_keys=True)
py::str json_sorted(py::handle obj);

// settings store
py::str setting_text(py::handle session, py::handle key, py::handle dflt);
bool setting_bool(py::handle session, py::handle key, bool dflt);
void set_setting(py::handle session, py::handle key, py::handle value);

// epochs.cpp
py::dict ensure_local_epoch_state();
void register_epochs(py::module_ &m);
// judgement.cpp
void register_judgement(py::module_ &m);
// cutover.cpp
void register_cutover(py::module_ &m);
// restorenotice.cpp
void register_restore_notice(py::module_ &m);

// interned names of the epoch paths, read through these everywhere in the module;
// the epoch judgement runs per inbound event (bench_sync, bench_chartrelay)
inline sup::Name n_node_epoch{"node_epoch"};
inline sup::Name n_restore_epoch{"restore_epoch"};
inline sup::Name n_authority_epoch{"authority_epoch"};
inline sup::Name n_node_instance_uid{"node_instance_uid"};
inline sup::Name n_engine_version{"engine_version"};
inline sup::Name n_shadow_only{"shadow_only"};
inline sup::Name n_branch_code{"branch_code"};
inline sup::Name n_role{"role"};
inline sup::Name n_role_state{"role_state"};
inline sup::Name n_normalize_branch_code{"normalize_branch_code"};
inline sup::Name n_current_role{"current_role"};
inline sup::Name n_EPOCH_FILE{"_EPOCH_FILE"};
inline sup::Name n_V19_ENGINE_VERSION{"V19_ENGINE_VERSION"};
inline sup::Name n_ROLE_FILE{"_ROLE_FILE"};

}  // namespace switchyard
