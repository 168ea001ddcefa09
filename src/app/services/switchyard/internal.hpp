// Shared declarations of the epoch ledger's source files.
#pragma once

#include <sup/ids.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/settings.hpp>

#include <string>

namespace switchyard {

namespace py = pybind11;

extern sup::Keep g_module;   // this module: constants and imported names are read at call time
extern sup::Keep g_outpost;  // app.services.outpostdesk; its members are read at call time
extern sup::Keep g_select, g_func, g_or, g_timedelta_15min, g_compare_digest, g_json_dumps, g_kw_file,
    g_kw_sorted;
extern sup::Keep g_SystemSetting, g_SyncOutbox, g_SyncInbox, g_SyncConflict, g_SyncDeadLetter,
    g_SyncShadowComparison, g_SyncPeerEpoch, g_SyncCutoverState, g_SyncReconciliationRun, g_BranchRegistry,
    g_Patient, g_ClinicalRecordReplica, g_FinancialRecordReplica, g_AttachmentManifest,
    g_InstitutionalFinancialBalance;

// a name of this module's namespace, looked up now
py::object global(const char *name);
py::object now();
inline py::str now_iso() { return sup::iso_datetime(now()); }
py::object outpost(const char *name);

using sup::call_kw;
using sup::first;
py::object first_where(py::handle session, py::handle model, const char *column, py::handle value);
bool less(py::handle a, py::handle b);
py::str cut(py::handle s, Py_ssize_t n);
inline std::string uuid36() { return sup::uuid4_text(); }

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

}  // namespace switchyard
