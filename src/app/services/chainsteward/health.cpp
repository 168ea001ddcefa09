// Sync health: pending outbox rows, open conflicts and dead letters, failed
// and active attachment transfers and stale registry rows (status exactly
// "active", not seen for 24 hours) make the counts; each known branch gets
// its share: outbox rows and dead letters without a branch count toward
// every branch, conflicts only toward the branch they came from. The verdict
// is the contract's health_level of the counts.
//
// The sync tables are counted by their stored texts in the database (one
// row per distinct status and branch codes, with its count and latest
// time) and the groups folded here by the same rules a row would meet, so
// the document is the one a row-by-row count gives. The registry is read
// whole: its rows are matched to the known branches one by one.
#include "internal.hpp"

#include <vector>

namespace chainsteward {

namespace {

// str(value or "")
py::str status_text(py::handle value) { return sup::str_or_empty(value); }

bool is_one_of(py::handle word, std::initializer_list<const char *> words) {
    for (const char *w : words)
        if (sup::str_eq(word, w)) return true;
    return false;
}

// a group of rows that share one normalised branch code
struct Coded {
    py::object code;
    long long count;
};

long long share(const std::vector<Coded> &groups, py::handle code, bool empty_counts) {
    long long n = 0;
    for (auto &g : groups)
        if ((empty_counts && !sup::truthy(g.code)) || sup::equals(g.code, code)) n += g.count;
    return n;
}

long long total(const std::vector<Coded> &groups) {
    long long n = 0;
    for (auto &g : groups) n += g.count;
    return n;
}

bool seen_before(py::handle last_seen, py::handle cutoff) { return last_seen.is_none() || sup::less(last_seen, cutoff); }

long long count_of(const py::tuple &group, size_t at) { return sup::ll_or_zero(group[at]); }

py::object sync_health_dashboard(py::handle session) {
    require_flag(feature_flags(session), "enterprise.v18.sync_health.enabled", "enterprise_v18_sync_health_disabled");
    py::object current = now();
    py::object cutoff = sup::steal(PyNumber_Subtract(current.ptr(), st.timedelta.call("hours"_a = 24).ptr()));
    py::list branches = known_branches(session);

    py::list registry = read_all(session, "BranchRegistry");
    // (status, target, branch, count, latest created_at)
    auto outbox = grouped(session, "SyncOutbox", {"status", "target_branch_code", "branch_code"},
                          {latest("SyncOutbox", "created_at")});
    auto inbox = grouped(session, "SyncInbox", {"status"}, {latest("SyncInbox", "applied_at")});
    auto conflicts = grouped(session, "SyncConflict", {"status", "source_branch_code"});
    auto dead_letters = grouped(session, "SyncDeadLetter", {"status", "source_branch_code"});
    auto jobs = grouped(session, "AttachmentTransferJob", {"status"});
    auto shadows = grouped(session, "SyncShadowComparison", {"result"});

    std::vector<Coded> pending, open_conflicts, open_dead;
    py::list pending_times;
    for (auto &g : outbox) {
        if (!is_one_of(sup::upper(status_text(g[0])), {"PENDING", "RETRY", "SENDING", "RECEIVED"})) continue;
        py::object code = normalize(g[1]);
        if (!sup::truthy(code)) code = normalize(g[2]);
        pending.push_back({code, count_of(g, 3)});
        pending_times.append(g[4]);
    }
    for (auto &g : conflicts)
        if (sup::str_eq(sup::lower(status_text(g[0])), "open")) open_conflicts.push_back({normalize(g[1]), count_of(g, 2)});
    for (auto &g : dead_letters)
        if (sup::str_eq(sup::upper(status_text(g[0])), "OPEN")) open_dead.push_back({normalize(g[1]), count_of(g, 2)});
    long long failed = 0, active = 0, stale = 0;
    for (auto &g : jobs) {
        py::str word = sup::upper(status_text(g[0]));
        if (is_one_of(word, {"FAILED", "QUARANTINED"})) failed += count_of(g, 1);
        if (is_one_of(word, {"PENDING", "TRANSFERRING", "RETRY", "FAILED"})) active += count_of(g, 1);
    }
    std::vector<std::pair<py::object, py::object>> coded_registry;  // (code, row)
    for (py::handle row : registry) {
        if (sup::equals(sup::getattr(row, n_status), sup::text("active")) &&
            seen_before(sup::getattr(row, n_last_seen_at), cutoff))
            ++stale;
        coded_registry.emplace_back(normalize(sup::getattr(row, n_branch_code)), py::reinterpret_borrow<py::object>(row));
    }

    py::list branch_rows;
    for (py::handle entry : branches) {
        py::object code = normalize(entry[n_branch_code.get()]);
        bool is_stale = false;
        for (auto &[registered, row] : coded_registry) {
            if (!sup::equals(registered, code)) continue;
            is_stale = seen_before(sup::getattr(row, n_last_seen_at), cutoff);
            break;
        }
        py::dict row = sup::steal(PyDict_Copy(entry.ptr()));
        row.attr("update")(py::dict("backlog"_a = share(pending, code, true),
                                    "open_conflicts"_a = share(open_conflicts, code, false),
                                    "dead_letters"_a = share(open_dead, code, true), "stale"_a = is_stale));
        branch_rows.append(row);
    }

    py::dict metrics("outbox"_a = grouped_status_counts(outbox, 0, 3), "inbox"_a = grouped_status_counts(inbox, 0, 1),
                     "conflicts"_a = grouped_status_counts(conflicts, 0, 2),
                     "dead_letters"_a = grouped_status_counts(dead_letters, 0, 2),
                     "attachment_transfers"_a = grouped_status_counts(jobs, 0, 1),
                     "shadow_comparisons"_a = grouped_status_counts(shadows, 0, 1));
    py::dict counts("backlog"_a = total(pending), "open_conflicts"_a = total(open_conflicts),
                    "open_dead_letters"_a = total(open_dead), "active_attachment_transfers"_a = active,
                    "failed_attachment_transfers"_a = failed, "stale_branches"_a = stale);

    auto newest = [&](const char *model, const char *column) {
        py::list times;
        times.append(sup::scalar(session, G("select")(latest(model, column))));
        return max_datetime(times);
    };
    py::object balances_at = newest("InstitutionalFinancialBalance", "rebuilt_at");
    py::object clinical_at = newest("ClinicalRecordReplica", "updated_at");
    py::object manifests_at = newest("AttachmentManifest", "updated_at");
    py::object financial_at = newest("FinancialRecordReplica", "updated_at");
    py::object health = G("health_level")("backlog"_a = counts["backlog"], "conflicts"_a = counts["open_conflicts"],
                                          "dead_letters"_a = counts["open_dead_letters"],
                                          "failed_attachments"_a = counts["failed_attachment_transfers"],
                                          "stale_branches"_a = counts["stale_branches"]);

    py::list applied_times;
    for (auto &g : inbox) applied_times.append(g[2]);
    py::dict read_models("clinical_last_updated_at"_a = clinical_at, "financial_last_updated_at"_a = financial_at,
                         "financial_balance_last_rebuilt_at"_a = balances_at,
                         "attachments_last_updated_at"_a = manifests_at);
    return py::dict("health"_a = health, "generated_at"_a = serialize(current), "counts"_a = counts,
                    "metrics"_a = metrics, "branches"_a = branch_rows,
                    "oldest_pending_event_at"_a = max_datetime(pending_times),
                    "last_applied_event_at"_a = max_datetime(applied_times), "read_models"_a = read_models);
}

}  // namespace

void register_health(py::module_ &m) {
    sup::def(m, "sync_health_dashboard(session)", &sync_health_dashboard,
             "Returns the synchronisation health of the branches: a health level, counts (backlog,\n"
             "open conflicts and dead letters, active and failed attachment transfers, stale\n"
             "branches), status counts of the outbox, inbox, conflicts, dead letters, transfers and\n"
             "shadow comparisons, one row per branch, the oldest pending and last applied event\n"
             "times and the read models' last updates. Raises PermissionError\n"
             "'enterprise_v18_sync_health_disabled' while the feature is off.");
}

}  // namespace chainsteward
