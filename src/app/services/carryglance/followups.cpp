// Treatment follow-ups: patients with at least one treatment plan item done
// and at least one pending, less those whose current row staff dismissed.
// A dismissal stores the row's signature "done:pending:latest update", so it
// holds only while those figures stay the same.
#include "internal.hpp"

#include <shared/dashboard/followups.hpp>

#include <shared/dashboard/jsonsetting.hpp>

#include <algorithm>
#include <map>
#include <tuple>
#include <string>
#include <vector>

namespace carryglance {

namespace {

// Running tally for one patient. latest and last_day hold text and are compared as strings, which
// orders ISO values of one format by time; both begin empty, so the first non-empty value replaces
// them.
struct Summary {
    long long done = 0, pending = 0, cancelled = 0;
    py::list titles;
    std::string latest, last_day;
};

py::object read_json_setting(py::handle session, py::handle key) {
    return dashboard::read_json_object_setting(G("get_setting"), session, key);
}

}  // namespace

py::dict followup_projection(py::handle session) {
    py::object dismissed = read_json_setting(session, G("_TREATMENT_FOLLOWUPS_DISMISS_KEY"));
    py::object Item = G("TreatmentPlanItem");
    py::object stmt = G("select")(Item).attr("order_by")(Item.attr("updated_at").attr("desc")(), Item.attr("id").attr("desc")());

    std::map<long long, size_t> index;
    // Summaries sit in a vector in first-met order, and index maps a patient id to its position. A
    // position stays valid when push_back moves the elements, where a stored pointer would not.
    std::vector<std::pair<long long, Summary>> patients;
    for (py::handle item : sup::all(session, stmt)) {
        long long pid = sup::ll_or_zero(sup::getattr_or(item, "patient_id", py::int_(0)));
        if (pid <= 0) continue;
        auto [it, fresh] = index.emplace(pid, patients.size());
        if (fresh) patients.push_back({pid, Summary()});
        // Taken after the push_back above and used only within this pass, because the next new
        // patient may reallocate the vector and leave the reference dangling.
        Summary &s = patients[it->second].second;
        py::object status = sup::getattr_or(item, "status", py::str("Planned"));
        if (is_done(status)) {
            ++s.done;
        } else if (is_cancelled(status)) {
            // Cancelled items count neither as done nor as pending, so a patient with 2 done and 1
            // cancelled item is no candidate. Any status that neither test recognises falls
            // through to pending.
            ++s.cancelled;
        } else {
            ++s.pending;
            py::str title = sup::strip(sup::str_or_empty(sup::getattr_or(item, "title", py::none())));
            // At most three distinct, non-blank titles are kept. Since the query runs newest
            // update first, they come from the most recently updated pending items; the pending
            // count goes on rising past three.
            if (PyUnicode_GetLength(title.ptr()) && !s.titles.contains(title) && PyList_GET_SIZE(s.titles.ptr()) < 3)
                s.titles.append(title);
        }
        // Runs for done, pending and cancelled items alike, so touching even a cancelled item
        // moves latest, changes the signature and ends an earlier dismissal.
        std::string updated = sup::utf8(iso_or_empty(sup::getattr_or(item, "updated_at", py::none())));
        if (updated > s.latest) s.latest = updated;
        std::string day = sup::utf8(day_of(sup::getattr_or(item, "date", py::none())));
        if (day > s.last_day) s.last_day = day;
    }

    // These pointers aim into patients, so nothing may be added to that vector from here on.
    std::vector<std::pair<long long, Summary *>> candidates;
    py::dict found;
    std::vector<long long> ids;
    for (auto &[pid, s] : patients)
        if (s.done > 0 && s.pending > 0) candidates.push_back({pid, &s}), ids.push_back(pid);
    // Patients are read with one query for all candidates, and none at all when there are no
    // candidates.
    if (!ids.empty()) {
        py::object Patient = G("Patient");
        py::list id_list;
        for (long long id : ids) id_list.append(py::int_(id));
        for (py::handle p : sup::all(session, sup::where(G("select")(Patient), {Patient.attr("id").attr("in_")(id_list)})))
            found[py::int_(sup::ll_or_zero(p.attr("id")))] = p;
    }

    std::vector<dashboard::FollowupRow> rows;
    for (auto &[pid, s] : candidates) {
        py::object patient = found.attr("get")(py::int_(pid));
        // An item can refer to a patient id with no row; such candidates and archived patients are
        // dropped here, after the grouping.
        if (patient.is_none() || sup::truthy(sup::getattr_or(patient, "is_archived", Py_False))) continue;
        py::object name = sup::getattr_or(patient, "full_name", py::none());
        py::object phone = sup::getattr_or(patient, "phone", py::none());
        // With 2 done, 1 pending and latest text T the signature is "2:1:T". It is also placed in
        // the row, so a dismissal can store exactly the text compared below.
        std::string signature = dashboard::followup_signature(s->done, s->pending, s->latest);
        py::object patient_name = sup::truthy(name) ? py::object(sup::to_str(name)) : py::object(py::str("—"));
        py::object file_no = sup::getattr_or(patient, "global_file_no", py::none());
        py::object patient_phone = sup::truthy(phone) ? py::object(sup::to_str(phone)) : py::object(py::str(""));
        py::dict doc("patient_id"_a = py::int_(pid), "patient_name"_a = patient_name, "patient_file_no"_a = file_no,
                     "patient_phone"_a = patient_phone, "done_count"_a = s->done, "pending_count"_a = s->pending,
                     "cancelled_count"_a = s->cancelled, "pending_titles"_a = s->titles,
                     "latest_updated_at"_a = sup::text(s->latest), "last_item_date"_a = sup::text(s->last_day),
                     "signature"_a = sup::text(signature));
        // A row is hidden only if the setting holds this very signature for the patient;
        // completing one more item turns "2:1:T" into another text and the row returns.
        if (dashboard::followup_dismissed(dismissed, pid, signature)) continue;
        rows.push_back({s->pending, s->done, s->latest, doc});
    }
    return dashboard::followup_block(std::move(rows));
}

namespace {

py::object followup_projection_fn(py::handle s) { return followup_projection(s); }

}  // namespace

void register_followups(py::module_ &m) {
    sup::def(m, "_read_json_setting(session, key)", &read_json_setting);
    sup::def(m, "_followup_projection(session)", &followup_projection_fn);
}

}  // namespace carryglance
