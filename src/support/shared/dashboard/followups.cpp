/*
 * Turns per-patient counts into the follow-up block: the caller compares a patient's signature
 * with the stored dismissal, skips the patient while they match, and passes the remaining rows to
 * be sorted and totalled.
 */
#include "shared/dashboard/followups.hpp"

#include "sup/convert.hpp"
#include "sup/text.hpp"

#include <algorithm>
#include <tuple>

namespace dashboard {

std::string followup_signature(long long done, long long pending, const std::string &latest) {
    return std::to_string(done) + ":" + std::to_string(pending) + ":" + latest;
}

bool followup_dismissed(py::handle dismissed, long long patient_id, const std::string &signature) {
    py::object stored = dismissed.attr("get")(py::str(std::to_string(patient_id)));
    // No entry reads as "", which equals no signature, since even 0:0: holds two colons.
    return sup::str_eq(sup::str_or_empty(stored), signature.c_str());
}

py::dict followup_block(std::vector<FollowupRow> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const FollowupRow &a, const FollowupRow &b) {
        // The greater tuple sorts first, so pending 2, done 0 precedes pending 1, done 9.
        return std::tie(a.pending, a.done, a.latest) > std::tie(b.pending, b.done, b.latest);
    });
    py::list docs;
    long long pending_total = 0;
    for (FollowupRow &r : rows) {
        docs.append(r.doc);
        pending_total += r.pending;
    }
    using namespace pybind11::literals;
    return py::dict("rows"_a = docs, "count"_a = py::int_(rows.size()), "pending_total"_a = pending_total);
}

}  // namespace dashboard
