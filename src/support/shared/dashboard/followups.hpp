// Dashboards (the clinic's home dashboard: its portable projection in
// carryglance and its SQL projection in dayglance) share this engine.
//
// The treatment follow-up block of the dashboard, shared by its portable and
// its SQL projection: patients with done and still open treatment items,
// left out while staff have dismissed them at their current state.
//
//     std::string sig = dashboard::followup_signature(done, pending, latest);
//     if (dashboard::followup_dismissed(dismissed, patient_id, sig)) continue;
//     rows.push_back({pending, done, latest, doc});
//     ...
//     return dashboard::followup_block(std::move(rows));
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace dashboard {

namespace py = pybind11;

struct FollowupRow {
    long long pending, done;
    std::string latest;  // ISO text of the latest item change ("" for none)
    py::dict doc;
};

// "<done>:<pending>:<latest>": the state a dismissal was made at.
std::string followup_signature(long long done, long long pending, const std::string &latest);
// str(dismissed.get(str(patient_id)) or "") == signature
bool followup_dismissed(py::handle dismissed, long long patient_id, const std::string &signature);
// {"rows": docs sorted by (pending, done, latest), largest first and stable,
//  "count": len(rows), "pending_total": sum of pending}
py::dict followup_block(std::vector<FollowupRow> rows);

}  // namespace dashboard
