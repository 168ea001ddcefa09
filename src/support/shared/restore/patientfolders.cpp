#include "shared/restore/patientfolders.hpp"

#include "sup/convert.hpp"
#include "sup/errors.hpp"
#include "sup/truth.hpp"
#include "sup/typedtext.hpp"

#include <algorithm>

namespace restore {

namespace {

long long folder_id(py::handle name) {
    py::object folded = sup::folded_text(name);
    if (!PyUnicode_Check(folded.ptr()) || py::len(folded) == 0 || py::len(folded) > 18) return 0;
    if (!sup::truthy(folded.attr("isascii")()) || !sup::truthy(folded.attr("isdigit")())) return 0;
    return sup::to_ll(py::int_(folded));
}

}  // namespace

py::set patient_folder_ids(py::handle roots) {
    py::set ids;
    for (py::handle root : roots) {
        if (root.is_none()) continue;
        py::object patients = root.attr("__truediv__")("patients");
        py::list entries;
        try {
            if (!sup::truthy(patients.attr("is_dir")())) continue;
            entries = py::reinterpret_steal<py::list>(sup::check(PySequence_List(patients.attr("iterdir")().ptr())));
        } catch (py::error_already_set &e) {
            if (!sup::error_matches(e, PyExc_OSError)) throw;
            continue;
        }
        for (py::handle entry : entries) {
            long long id = folder_id(entry.attr("name"));
            if (id > 0) ids.add(py::int_(id));
        }
    }
    return ids;
}

long long largest_patient_folder_id(py::handle roots) {
    long long top = 0;
    for (py::handle id : patient_folder_ids(roots)) top = std::max(top, sup::to_ll(id));
    return top;
}

}  // namespace restore
