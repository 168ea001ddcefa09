// Sync epoch ledger: this server's node identity and epochs in the epoch
// file, stamping and judging of outbox events, the cutover state, the
// reconciliation runs and node health.
#include "internal.hpp"

#include <sup/settings.hpp>


#include <cstdio>

namespace switchyard {

sup::Keep g_module, g_outpost;
sup::Keep g_select, g_func, g_or, g_timedelta_15min, g_compare_digest, g_json_dumps, g_kw_file, g_kw_sorted;
sup::Keep g_SystemSetting, g_SyncOutbox, g_SyncInbox, g_SyncConflict, g_SyncDeadLetter, g_SyncShadowComparison,
    g_SyncPeerEpoch, g_SyncCutoverState, g_SyncReconciliationRun, g_BranchRegistry, g_Patient,
    g_ClinicalRecordReplica, g_FinancialRecordReplica, g_AttachmentManifest, g_InstitutionalFinancialBalance;

py::object global(const char *name) { return sup::global(PyModule_GetDict(g_module.ptr()), name); }

py::object now() { return sup::steal(PyObject_CallNoArgs(global("utc_now_naive").ptr())); }

py::object outpost(const char *name) { return sup::getattr(g_outpost.get(), name); }

py::object first_where(py::handle session, py::handle model, const char *column, py::handle value) {
    return sup::first_where(session, g_select.get(), model, column, value);
}

bool less(py::handle a, py::handle b) { return sup::compare_bool(a, b, Py_LT); }

py::str cut(py::handle s, Py_ssize_t n) {
    if (PyUnicode_GET_LENGTH(s.ptr()) <= n) return py::reinterpret_borrow<py::str>(s);
    return py::reinterpret_steal<py::str>(sup::check(PyUnicode_Substring(s.ptr(), 0, n)));
}

py::object int_reading(py::handle v, long dflt) {
    if (!v || !sup::truthy(v)) return py::int_(dflt);
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    return sup::to_int(v);
}

py::object text_reading(py::handle v, py::handle dflt) {
    if (!v || !sup::truthy(v)) return py::reinterpret_borrow<py::object>(dflt);
    if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    return sup::to_str(v);
}

py::str json_sorted(py::handle obj) {
    return py::reinterpret_steal<py::str>(sup::check(
        PyObject_Call(g_json_dumps.ptr(), py::make_tuple(py::reinterpret_borrow<py::object>(obj)).ptr(),
                      g_kw_sorted.ptr())));
}

// ---- settings store -----------------------------------------------------------

namespace {

// get-by-primary-key: identity map first, then the database
py::object setting_row(py::handle session, py::handle key) { return sup::setting_row(session, g_SystemSetting.get(), key); }

py::object setting_text_fn(py::handle session, py::handle key, py::handle dflt) {
    return setting_text(session, key, dflt);
}
py::object setting_bool_fn(py::handle session, py::handle key, py::handle dflt) {
    return py::bool_(setting_bool(session, key, sup::truthy(dflt)));
}
py::object set_setting_fn(py::handle session, py::handle key, py::handle value) {
    set_setting(session, key, value);
    return py::none();
}

}  // namespace

// a NULL value reads as str(None)
py::str setting_text(py::handle session, py::handle key, py::handle dflt) {
    return sup::setting_text(session, g_SystemSetting.get(), key, dflt, sup::NullValue::as_str);
}

bool setting_bool(py::handle session, py::handle key, bool dflt) {
    return sup::setting_bool(session, g_SystemSetting.get(), key, dflt, sup::NullValue::as_str);
}

void set_setting(py::handle session, py::handle key, py::handle value) {
    py::object row = setting_row(session, key);
    py::str text = sup::to_str(value);
    sup::store_setting(session, g_SystemSetting.get(), row, key, text, now);
}

}  // namespace switchyard

using namespace switchyard;

SUP_MODULE(switchyard, "Sync epoch ledger and cutover state.") {
    g_module.set(py::reinterpret_borrow<py::object>(m));
    m.attr("utc_now_naive") = sup::import("app.clockkit", "utc_now_naive");
    g_outpost.set(py::module_::import("app.services.outpostdesk"));
    py::module_ contract = py::module_::import("app.sync_v19_contract");
    for (const char *name : {"V19_ENGINE_VERSION", "normalize_phase", "epoch_decision", "cutover_gate"})
        m.attr(name) = contract.attr(name);

    py::module_ sa = py::module_::import("sqlalchemy");
    g_select.set(sa.attr("select"));
    g_func.set(sa.attr("func"));
    g_or.set(sa.attr("or_"));
    py::dict minutes;
    minutes["minutes"] = 15;
    g_timedelta_15min.set(call_kw(sup::import("datetime", "timedelta"), minutes));
    g_compare_digest.set(sup::import("hmac", "compare_digest"));
    g_json_dumps.set(sup::import("json", "dumps"));
    py::dict file_kw;
    file_kw["ensure_ascii"] = false;
    file_kw["indent"] = 2;
    file_kw["sort_keys"] = true;
    g_kw_file.set(file_kw);
    py::dict sorted_kw;
    sorted_kw["ensure_ascii"] = false;
    sorted_kw["sort_keys"] = true;
    g_kw_sorted.set(sorted_kw);

    py::module_ models = py::module_::import("app.models");
    g_SystemSetting.set(models.attr("SystemSetting"));
    g_SyncOutbox.set(models.attr("SyncOutbox"));
    g_SyncInbox.set(models.attr("SyncInbox"));
    g_SyncConflict.set(models.attr("SyncConflict"));
    g_SyncDeadLetter.set(models.attr("SyncDeadLetter"));
    g_SyncShadowComparison.set(models.attr("SyncShadowComparison"));
    g_SyncPeerEpoch.set(models.attr("SyncPeerEpoch"));
    g_SyncCutoverState.set(models.attr("SyncCutoverState"));
    g_SyncReconciliationRun.set(models.attr("SyncReconciliationRun"));
    g_BranchRegistry.set(models.attr("BranchRegistry"));
    g_Patient.set(models.attr("Patient"));
    g_ClinicalRecordReplica.set(models.attr("ClinicalRecordReplica"));
    g_FinancialRecordReplica.set(models.attr("FinancialRecordReplica"));
    g_AttachmentManifest.set(models.attr("AttachmentManifest"));
    g_InstitutionalFinancialBalance.set(models.attr("InstitutionalFinancialBalance"));

    py::object root = sup::import("app.runtime_paths", "STORAGE_ROOT_PATH");
    m.attr("_EPOCH_FILE") = sup::import("pathlib", "Path")(root, "enterprise", "sync_epoch_v19.json");
    m.attr("_CUTOVER_KEY") = "enterprise-v19";

    sup::def(m, "_setting_text(session, key, default='')", &setting_text_fn);
    sup::def(m, "_setting_bool(session, key, default=False)", &setting_bool_fn);
    sup::def(m, "_set_setting(session, key, value)", &set_setting_fn);
    register_epochs(m);
    register_judgement(m);
    register_cutover(m);
}
