// Sync epoch ledger: this server's node identity and epochs in the epoch
// file, stamping and judging of outbox events, the cutover state, the
// reconciliation runs and node health.
#include <cstdio>

#include "internal.hpp"

namespace switchyard {

// Filled by the module init below and read throughout the namespace: `now()`, `json_sorted` and
// the restore notice need its `select`, models and keyword dicts in place before they run.
State st;
sup::Globals G;

py::object now() { return sup::steal(PyObject_CallNoArgs(G("utc_now_naive").ptr())); }

// Falsy input (null handle, None, 0, empty text) gives `dflt`, so a stored 0 read with a default
// of 1 comes back as 1.
py::object int_reading(py::handle v, long dflt) {
    if (!v || !sup::truthy(v)) return py::int_(dflt);
    // The exact check keeps bool out: True is an int subclass, so it goes on to `to_int` instead
    // of being returned as a bool.
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    return sup::to_int(v);
}

// `dflt` is returned as it stands, without conversion to text, and also replaces 0 and the empty
// string.
py::object text_reading(py::handle v, py::handle dflt) {
    if (!v || !sup::truthy(v)) return py::reinterpret_borrow<py::object>(dflt);
    if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    return sup::to_str(v);
}

// Sorted keys make the text independent of insertion order: {"b": 1, "a": 2} gives {"a": 2, "b":
// 1}. The restore notice hashes this text as its `payload_hash`, so equal payloads hash alike.
py::str json_sorted(py::handle obj) {
    return py::reinterpret_steal<py::str>(sup::check(PyObject_Call(
        st.json_dumps.ptr(), py::make_tuple(py::reinterpret_borrow<py::object>(obj)).ptr(), st.kw_sorted.ptr())));
}

// ---- settings store -----------------------------------------------------------

namespace {
// A function rather than a value, because the model is set only in the module init, after the
// `Settings` alias is compiled.
py::handle settings_model() { return st.SystemSetting.get(); }
}  // namespace

// a NULL value reads as str(None)
using Settings = sup::SettingsOf<settings_model, sup::NullValue::as_str, now>;

py::str setting_text(py::handle session, py::handle key, py::handle dflt) { return Settings::text(session, key, dflt); }
bool setting_bool(py::handle session, py::handle key, bool dflt) { return Settings::flag(session, key, dflt); }
void set_setting(py::handle session, py::handle key, py::handle value) { Settings::store(session, key, value); }

}  // namespace switchyard

using namespace switchyard;

SUP_MODULE(switchyard, "Sync epoch ledger and cutover state.") {
    st.module.set(py::reinterpret_borrow<py::object>(m));
    G.bind(m);
    m.attr("utc_now_naive") = st.clockkit.attr("utc_now_naive");
    // `record_restore_notice` reads `V19_ENGINE_VERSION` back through `G`, so the name has to be
    // on this module.
    sup::bind_names(m, st.sync_v19_contract, "V19_ENGINE_VERSION normalize_phase epoch_decision cutover_gate");
    py::object sa = st.sqlalchemy.obj();
    st.select.set(sa.attr("select"));
    st.func.set(sa.attr("func"));
    st.or_.set(sa.attr("or_"));
    st.and_.set(sa.attr("and_"));
    st.timedelta_15min.set(st.datetime.attr("timedelta")("minutes"_a = 15));
    st.kw_file.set(py::dict("ensure_ascii"_a = false, "indent"_a = 2, "sort_keys"_a = true));
    st.kw_sorted.set(py::dict("ensure_ascii"_a = false, "sort_keys"_a = true));
    st.identity_lookups.set(py::dict());
    py::object models = st.models.obj();
    st.SystemSetting.set(models.attr("SystemSetting"));
    st.SyncOutbox.set(models.attr("SyncOutbox"));
    st.SyncInbox.set(models.attr("SyncInbox"));
    st.SyncConflict.set(models.attr("SyncConflict"));
    st.SyncDeadLetter.set(models.attr("SyncDeadLetter"));
    st.SyncShadowComparison.set(models.attr("SyncShadowComparison"));
    st.SyncPeerEpoch.set(models.attr("SyncPeerEpoch"));
    st.SyncCutoverState.set(models.attr("SyncCutoverState"));
    st.SyncReconciliationRun.set(models.attr("SyncReconciliationRun"));
    st.BranchRegistry.set(models.attr("BranchRegistry"));
    st.Patient.set(models.attr("Patient"));
    // Matched against a notice's "clinical" list, the next model against "financial". With the
    // peer at node 2, restore 3, a listed copy at node 2, restore 1 moves up to 2 and 3; a copy
    // with restore epoch 0 is not selected.
    st.ClinicalRecordReplica.set(models.attr("ClinicalRecordReplica"));
    st.FinancialRecordReplica.set(models.attr("FinancialRecordReplica"));
    st.AttachmentManifest.set(models.attr("AttachmentManifest"));
    st.InstitutionalFinancialBalance.set(models.attr("InstitutionalFinancialBalance"));

    // constants
    py::object root = st.runtime_paths.attr("STORAGE_ROOT_PATH");
    // Built once at import, so a later change of `STORAGE_ROOT_PATH` does not move it. This only
    // joins the path and creates no directory.
    m.attr(n_EPOCH_FILE.get()) = st.pathlib.attr("Path")(root, "enterprise", "sync_epoch_v19.json");
    m.attr("_CUTOVER_KEY") = "enterprise-v19";

    // functions
    sup::def(m, "_setting_text(session, key, default='')", &Settings::text_fn);
    sup::def(m, "_setting_bool(session, key, default=False)", &Settings::flag_fn);
    sup::def(m, "_set_setting(session, key, value)", &Settings::store_fn);
    register_epochs(m);
    register_judgement(m);
    register_cutover(m);
    // Registration only stores the functions; `stamp_outbox` is looked up when a notice is
    // recorded, so it must be on the module by then.
    register_restore_notice(m);
}
