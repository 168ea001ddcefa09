// The patient ids the clinic's folders of files still name (strongroom's
// restores and gatekit's JSON restore share this).
//
// A patient's files live in "patients/<id>" below the uploads root and below
// the imaging storage; such a folder can outlive its patient row (a deletion
// that left its files, an archive whose rows and files differ), and a new
// patient given that id would open the previous one's X-rays. A restore that
// sets the patient id counter sets it past the largest id these name.
#pragma once

#include <pybind11/pybind11.h>

namespace restore {

namespace py = pybind11;

// The largest id a "patients/<id>" entry below any of `roots` (pathlib paths) names,
// 0 for none. A name counts when, its digits folded and its invisible format
// characters dropped, it is nothing but ASCII digits; a root that cannot be
// read counts nothing.
long long largest_patient_folder_id(py::handle roots);

// The ids such entries below any of `roots` name, as a set of ints.
py::set patient_folder_ids(py::handle roots);

}  // namespace restore
