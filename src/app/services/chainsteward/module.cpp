// Multi-branch administration read layer: feature flags and shared readers,
// one patient across the branches, sync health, the read-model dashboard,
// the operations counts and the change-request and duplicate centres.
//
// It keeps no state: every flag is read from the settings store at the call
// that needs it, and every view reads its tables afresh through the caller's
// session. Its only write is the balance read model that the financial
// summary flushes when the patient overview asks for all branches.
#include "internal.hpp"

namespace chainsteward {

State st;
sup::Globals G;

py::object now() { return sup::steal(PyObject_CallNoArgs(G("utc_now_naive").ptr())); }

py::object normalize(py::handle code) { return G("normalize_branch_code")(code); }

py::object serialize(py::handle value) { return G("serialize_datetime")(value); }

py::object role_state() { return st.outpostdesk.get().attr(n_role_state.get())(); }

py::list read_all(py::handle session, const char *model) { return sup::exec_all(session, G("select")(G(model))); }

std::vector<py::tuple> grouped(py::handle session, const char *model, std::initializer_list<const char *> keys,
                               std::initializer_list<py::object> aggregates) {
    py::object Model = G(model);
    py::list columns, selected;
    for (const char *key : keys) {
        columns.append(Model.attr(key));
        selected.append(Model.attr(key));
    }
    selected.append(G("func").attr("count")());
    for (auto &aggregate : aggregates) selected.append(aggregate);
    py::object stmt = G("select")(*selected).attr("group_by")(*columns);
    std::vector<py::tuple> out;
    for (py::handle row : sup::exec_all(session, stmt)) out.push_back(sup::steal(PySequence_Tuple(row.ptr())));
    return out;
}

py::object latest(const char *model, const char *column) { return G("func").attr("max")(G(model).attr(column)); }

py::dict grouped_status_counts(const std::vector<py::tuple> &groups, size_t at, size_t count_at) {
    py::dict counts;
    py::str unknown("UNKNOWN");
    for (auto &group : groups) {
        py::object value = group[at];
        py::object key = sup::upper(sup::to_str(sup::truthy(value) ? value : py::object(unknown)));
        py::object seen = sup::mapping_get(counts, key);
        py::object n = group[count_at];
        counts[key] = seen.is_none() ? n : sup::steal(PyNumber_Add(seen.ptr(), n.ptr()));
    }
    py::list keys = sup::steal(PyDict_Keys(counts.ptr()));
    if (PyList_Sort(keys.ptr()) < 0) throw py::error_already_set();
    py::dict ordered;
    for (py::handle key : keys) ordered[key] = counts[key];
    return ordered;
}

}  // namespace chainsteward

using namespace chainsteward;

SUP_MODULE(chainsteward, "Multi-branch administration read layer.") {
    G.bind(m);

    // standard facilities
    m.attr("json") = st.json.obj();
    m.attr("defaultdict") = st.collections.attr("defaultdict");
    m.attr("datetime") = st.datetime.attr("datetime");
    m.attr("timedelta") = st.timedelta.obj();

    // the ORM, the contract, the host
    sup::bind_names(m, st.sqlmodel, "Session select");
    sup::bind_names(m, st.sqlalchemy, "func");
    sup::bind_names(m, st.enterprise_admin_v18_contract,
                    "health_level normalize_branch_code normalize_scope ownership_badge permission_visibility "
                    "serialize_datetime");
    sup::bind_names(m, st.models,
                    "AttachmentManifest AttachmentTransferJob BranchRegistry ClinicalRecordReplica "
                    "FinancialRecordReplica InstitutionalFinancialBalance Patient PatientChangeRequest "
                    "PatientDuplicateCandidate SyncConflict SyncDeadLetter SyncInbox SyncOutbox SyncShadowComparison "
                    "SystemSetting");
    sup::bind_names(m, st.clockkit, "utc_now_naive");
    m.attr("outpostdesk") = st.outpostdesk.obj();

    // the other engines' reads
    sup::bind_names(m, st.filmrelay, "institutional_patient_attachment_manifests");
    sup::bind_names(m, st.chartrelay, "institutional_clinical_timeline");
    sup::bind_names(m, st.coinrelay, "institutional_patient_financial_summary");
    sup::bind_names(m, st.chartroll, "list_duplicate_candidates list_patient_change_requests");

    // setting key -> default, in the order the flags are reported
    m.attr("_FEATURE_DEFAULTS") = py::dict(
        "enterprise.v18.institutional_ui.enabled"_a = true, "enterprise.v18.branch_filters.enabled"_a = true,
        "enterprise.v18.admin_centers.enabled"_a = true, "enterprise.v18.sync_health.enabled"_a = true,
        "enterprise.v18.server_permission_matrix.enabled"_a = true);

    // functions, in their order
    register_readers(m);
    register_overview(m);
    register_aggregations(m);
    register_health(m);
    register_readmodels(m);
    register_operations(m);
}
