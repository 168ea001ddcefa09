// The multi-branch dashboard: dashboard snapshots and their storage per
// branch, branch metadata and row annotation, merges and aggregation across
// branches, and the scope payload the host serves.
#include "internal.hpp"

namespace chainglance {
State st;
sup::Globals G;
}

SUP_MODULE(chainglance, "The multi-branch home dashboard: snapshots, annotation, merges and scopes.") {
    using namespace chainglance;
    G.bind(m);
    sup::bind_names(m, st.time, "monotonic");
    sup::bind_names(m, st.sqlmodel, "select");
    sup::bind_names(m, st.models, "BranchRegistry");
    sup::bind_names(m, st.clockkit, "utc_now_naive");
    sup::bind_names(m, st.outpostdesk, "role_state normalize_branch_code");
    sup::bind_names(m, st.topglance, "build_dashboard_overview");

    m.attr("SNAPSHOT_SCHEMA_VERSION") = 1;
    m.attr("MAX_SNAPSHOT_BYTES") = 2000000;
    m.attr("SNAPSHOT_REFRESH_SECONDS") = 120;
    m.attr("_MAX_REMOTE_ROWS") = 120;
    m.attr("_SNAPSHOT_CACHE_LOCK") = st.threading.attr("Lock")();
    m.attr("_snapshot_cache_payload") = py::none();
    m.attr("_snapshot_cache_at") = 0.0;

    register_values(m);
    register_snapshots(m);
    register_annotation(m);
    register_merges(m);
    register_aggregation(m);
    register_scope(m);
}
