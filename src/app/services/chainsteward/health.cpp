// Sync health: every sync table is read whole and counted in memory.
// Pending outbox rows, open conflicts and dead letters, failed and active
// attachment transfers and stale registry rows (status exactly "active",
// not seen for 24 hours) make the counts; each known branch gets its share:
// outbox rows and dead letters without a branch count toward every branch,
// conflicts only toward the branch they came from. The verdict is the
// contract's health_level of the counts.
#include "internal.hpp"

#include <vector>

namespace chainsteward {

namespace {

sup::Name n_status{"status"}, n_target_branch_code{"target_branch_code"}, n_branch_code{"branch_code"};
sup::Name n_source_branch_code{"source_branch_code"}, n_created_at{"created_at"}, n_applied_at{"applied_at"};
sup::Name n_last_seen_at{"last_seen_at"}, n_updated_at{"updated_at"}, n_rebuilt_at{"rebuilt_at"};

// str(row.status or "")
py::str status_text(py::handle row) { return sup::str_or_empty(sup::getattr(row, n_status)); }

bool is_one_of(py::handle word, std::initializer_list<const char *> words) {
    for (const char *w : words)
        if (sup::str_eq(word, w)) return true;
    return false;
}

// a row kept with its normalised branch code
struct Coded {
    py::object row;
    py::object code;
};

bool counts_toward(const Coded &c, py::handle code, bool empty_counts) {
    if (empty_counts && !sup::truthy(c.code)) return true;
    return sup::equals(c.code, code);
}

bool seen_before(py::handle last_seen, py::handle cutoff) { return last_seen.is_none() || sup::less(last_seen, cutoff); }

py::list attribute_values(const std::vector<py::object> &rows, const sup::Name &name) {
    py::list out;
    for (auto &row : rows) out.append(sup::getattr(row, name));
    return out;
}

py::list attribute_values(py::handle rows, const sup::Name &name) {
    py::list out;
    for (py::handle row : rows) out.append(sup::getattr(row, name));
    return out;
}

py::object sync_health_dashboard(py::handle session) {
    require_flag(feature_flags(session), "enterprise.v18.sync_health.enabled", "enterprise_v18_sync_health_disabled");
    py::object current = now();
    py::object cutoff = sup::steal(PyNumber_Subtract(current.ptr(), st.timedelta.call("hours"_a = 24).ptr()));
    py::list branches = known_branches(session);

    py::list registry = read_all(session, "BranchRegistry");
    py::list outbox = read_all(session, "SyncOutbox");
    py::list inbox = read_all(session, "SyncInbox");
    py::list conflicts = read_all(session, "SyncConflict");
    py::list dead_letters = read_all(session, "SyncDeadLetter");
    py::list jobs = read_all(session, "AttachmentTransferJob");
    py::list shadows = read_all(session, "SyncShadowComparison");

    std::vector<Coded> pending, open_conflicts, open_dead;
    std::vector<py::object> pending_rows;
    for (py::handle row : outbox) {
        if (!is_one_of(sup::upper(status_text(row)), {"PENDING", "RETRY", "SENDING", "RECEIVED"})) continue;
        py::object code = normalize(sup::getattr(row, n_target_branch_code));
        if (!sup::truthy(code)) code = normalize(sup::getattr(row, n_branch_code));
        pending.push_back({py::reinterpret_borrow<py::object>(row), code});
        pending_rows.push_back(py::reinterpret_borrow<py::object>(row));
    }
    for (py::handle row : conflicts)
        if (sup::str_eq(sup::lower(status_text(row)), "open"))
            open_conflicts.push_back({py::reinterpret_borrow<py::object>(row), normalize(sup::getattr(row, n_source_branch_code))});
    for (py::handle row : dead_letters)
        if (sup::str_eq(sup::upper(status_text(row)), "OPEN"))
            open_dead.push_back({py::reinterpret_borrow<py::object>(row), normalize(sup::getattr(row, n_source_branch_code))});
    long long failed = 0, active = 0, stale = 0;
    for (py::handle row : jobs) {
        py::str word = sup::upper(status_text(row));
        if (is_one_of(word, {"FAILED", "QUARANTINED"})) ++failed;
        if (is_one_of(word, {"PENDING", "TRANSFERRING", "RETRY", "FAILED"})) ++active;
    }
    std::vector<Coded> coded_registry;
    for (py::handle row : registry) {
        if (sup::equals(sup::getattr(row, n_status), text("active")) &&
            seen_before(sup::getattr(row, n_last_seen_at), cutoff))
            ++stale;
        coded_registry.push_back({py::reinterpret_borrow<py::object>(row), normalize(sup::getattr(row, n_branch_code))});
    }

    py::list branch_rows;
    for (py::handle entry : branches) {
        py::object code = normalize(entry[text("branch_code")]);
        long long backlog = 0, conflict_count = 0, dead_count = 0;
        for (auto &c : pending) backlog += counts_toward(c, code, true);
        for (auto &c : open_conflicts) conflict_count += counts_toward(c, code, false);
        for (auto &c : open_dead) dead_count += counts_toward(c, code, true);
        bool is_stale = false;
        for (auto &c : coded_registry) {
            if (!sup::equals(c.code, code)) continue;
            is_stale = seen_before(sup::getattr(c.row, n_last_seen_at), cutoff);
            break;
        }
        py::dict row = sup::steal(PyDict_Copy(entry.ptr()));
        row["backlog"] = backlog;
        row["open_conflicts"] = conflict_count;
        row["dead_letters"] = dead_count;
        row["stale"] = is_stale;
        branch_rows.append(row);
    }

    py::str status("status");
    py::dict metrics("outbox"_a = status_counts(outbox, status), "inbox"_a = status_counts(inbox, status),
                     "conflicts"_a = status_counts(conflicts, status),
                     "dead_letters"_a = status_counts(dead_letters, status),
                     "attachment_transfers"_a = status_counts(jobs, status),
                     "shadow_comparisons"_a = status_counts(shadows, py::str("result")));
    py::dict counts("backlog"_a = pending.size(), "open_conflicts"_a = open_conflicts.size(),
                    "open_dead_letters"_a = open_dead.size(), "active_attachment_transfers"_a = active,
                    "failed_attachment_transfers"_a = failed, "stale_branches"_a = stale);

    py::list balances = read_all(session, "InstitutionalFinancialBalance");
    py::list clinical = read_all(session, "ClinicalRecordReplica");
    py::list manifests = read_all(session, "AttachmentManifest");
    py::list financial = read_all(session, "FinancialRecordReplica");
    py::object health = G("health_level")("backlog"_a = counts["backlog"], "conflicts"_a = counts["open_conflicts"],
                                          "dead_letters"_a = counts["open_dead_letters"],
                                          "failed_attachments"_a = counts["failed_attachment_transfers"],
                                          "stale_branches"_a = counts["stale_branches"]);

    py::dict read_models("clinical_last_updated_at"_a = max_datetime(attribute_values(clinical, n_updated_at)),
                         "financial_last_updated_at"_a = max_datetime(attribute_values(financial, n_updated_at)),
                         "financial_balance_last_rebuilt_at"_a = max_datetime(attribute_values(balances, n_rebuilt_at)),
                         "attachments_last_updated_at"_a = max_datetime(attribute_values(manifests, n_updated_at)));
    return py::dict("health"_a = health, "generated_at"_a = serialize(current), "counts"_a = counts,
                    "metrics"_a = metrics, "branches"_a = branch_rows,
                    "oldest_pending_event_at"_a = max_datetime(attribute_values(pending_rows, n_created_at)),
                    "last_applied_event_at"_a = max_datetime(attribute_values(inbox, n_applied_at)),
                    "read_models"_a = read_models);
}

}  // namespace

void register_health(py::module_ &m) { sup::def(m, "sync_health_dashboard(session)", &sync_health_dashboard); }

}  // namespace chainsteward
