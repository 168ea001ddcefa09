// File numbers of a patient: the official (clinic-wide) and the local number
// read as positive integers, the pending test, and the payload view in which
// API clients see the official number as `file_no`.
#include <sup/module.hpp>
#include <sup/py.hpp>

namespace {

namespace py = pybind11;

// This key changes meaning: on a patient and in an incoming payload it is the local number, in the
// payload returned it is the official one.
sup::Name n_file_no{"file_no"};
sup::Name n_global_file_no{"global_file_no"};
sup::Name n_is_archived{"is_archived"};
sup::Name n_local_file_no{"local_file_no"};
sup::Name n_display_file_no{"display_file_no"};
sup::Name n_file_no_pending{"file_no_pending"};

// Shared by both number readers, which differ only in the attribute read. 12 gives 12; 0 and -3
// give None, so callers need to test for None only.
py::object positive_number(py::handle patient, const sup::Name &name) {
    if (patient.is_none()) return py::none();
    py::object n = sup::int_or_none(sup::getattr_or_none(patient, name));
    if (n.is_none()) return n;
    return sup::greater(n, py::int_(0)) ? n : py::none();
}

py::object official_patient_file_no(py::handle patient) { return positive_number(patient, n_global_file_no); }

py::object legacy_local_file_no(py::handle patient) { return positive_number(patient, n_file_no); }

py::object patient_file_number_pending(py::handle patient) {
    if (patient.is_none()) return py::bool_(false);
    // An official number settles the answer, so the archive flag is read only when there is none.
    if (!official_patient_file_no(patient).is_none()) return py::bool_(false);
    // A patient without the attribute counts as not archived and is therefore pending.
    return py::bool_(!sup::truthy(sup::getattr_or_none(patient, n_is_archived)));
}

// d[key] = v of a dict
void dict_set(py::handle d, const sup::Name &key, py::handle v) {
    // PyDict_SetItem takes its own references, so the caller keeps its objects and may store one
    // under several keys.
    if (PyDict_SetItem(d.ptr(), key.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// Works on a shallow copy, so the caller's mapping keeps its keys while the copy's are rewritten.
py::object apply_official_patient_identity_payload(py::handle data) {
    py::object out;
    if (data.is_none() || !sup::truthy(data))
        out = py::dict();
    else
        out = sup::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), data.ptr()));
    // Must be read before `file_no` is overwritten below, or the local number would be lost. With
    // file_no 7 and global_file_no 120 the result has local_file_no 7, file_no and display_file_no
    // 120, and file_no_pending False.
    py::object local = sup::mapping_get(out, n_file_no);
    // There is no test for above zero here, unlike in positive_number: a 0 stays 0 and counts as
    // given.
    py::object official = sup::int_or_none(sup::mapping_get(out, n_global_file_no));
    bool pending = official.is_none() && !sup::truthy(sup::mapping_get(out, n_is_archived));
    // All four keys are written on every call, with None where a number is absent, so clients can
    // rely on their presence.
    dict_set(out, n_local_file_no, local);
    dict_set(out, n_file_no, official);
    dict_set(out, n_display_file_no, official);
    dict_set(out, n_file_no_pending, pending ? Py_True : Py_False);
    return out;
}

}  // namespace

SUP_MODULE(chartserial, "The file-number view of a patient and its payload.") {
    // imports nothing

    sup::def(m, "official_patient_file_no(patient)", &official_patient_file_no,
             "Returns the patient's clinic-wide file number (`global_file_no`) as a positive int,\n"
             "or None when the patient is None or the number is missing, not a whole number or\n"
             "not above zero. Raises nothing for any patient object.");
    sup::def(m, "legacy_local_file_no(patient)", &legacy_local_file_no,
             "Returns the patient's local file number (`file_no`) as a positive int, or None when\n"
             "the patient is None or the number is missing, not a whole number or not above zero.\n"
             "Raises nothing for any patient object.");
    sup::def(m, "patient_file_number_pending(patient)", &patient_file_number_pending,
             "Returns True when the patient has no official file number yet and is not archived;\n"
             "False for None, for an archived patient and once the official number is set.\n"
             "Raises nothing for any patient object.");
    sup::def(m, "apply_official_patient_identity_payload(data)", &apply_official_patient_identity_payload,
             "Returns a new dict of the payload `data` as API clients see it: `local_file_no` is the\n"
             "given `file_no`, `file_no` and `display_file_no` the official number as int (None when\n"
             "absent or not a number), and `file_no_pending` True when there is none and the record is\n"
             "not archived. None or an empty payload gives a dict of those four keys only.\n"
             "Raises TypeError or ValueError when `data` is no mapping dict() accepts.");
}
