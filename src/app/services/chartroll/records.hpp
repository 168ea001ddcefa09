// Helpers shared by the search, duplicate, merge, change-request and archive
// files of the patient-master module.
#pragma once

#include "internal.hpp"

namespace chartroll {

// The first non-empty of patient_uid and global_uid, as text ("" when none).
inline py::str uid_text(py::handle patient) {
    return first_text({sup::getattr(patient, "patient_uid"), sup::getattr(patient, "global_uid")});
}
// max(min(v, hi), lo) by the values' own comparison (no conversion).
py::object clamp(py::handle v, long long lo, long long hi);
// session.get(Patient, id), None for a None id
py::object get_patient(py::handle session, py::handle id);
// stmt.order_by(*keys)
py::object order_by(py::handle stmt, std::initializer_list<py::handle> keys);

// merge.cpp
py::object patient_identity_dict(py::handle patient);

// search.cpp
py::object resolve_merged_patient(py::handle session, py::handle patient, long long steps);
// the charts `patient` was merged into in turn (at most `steps`), ending
// before a chart met again: the survivor last where the last is not merged
py::list merge_chain(py::handle session, py::handle patient, long long steps);

}  // namespace chartroll
