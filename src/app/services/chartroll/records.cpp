// Small helpers of the patient-record operations.
#include "records.hpp"

namespace chartroll {

// The upper bound goes in first and the lower one last, so lo wins if the two ever cross. With
// bounds 1 and 200, 500 gives 200 and -5 gives 1.
py::object clamp(py::handle v, long long lo, long long hi) {
    py::object low = py::int_(lo), high = py::int_(hi);
    return pmax(pmin(v, high), low);
}

py::object get_patient(py::handle session, py::handle id) {
    if (id.is_none()) return py::none();
    return session.attr("get")(st.Patient.get(), id);
}

py::object order_by(py::handle stmt, std::initializer_list<py::handle> keys) {
    py::tuple args(keys.size());
    size_t i = 0;
    // Borrowing adds a reference for the tuple to own, leaving the caller's handles untouched.
    for (py::handle k : keys) args[i++] = py::reinterpret_borrow<py::object>(k);
    py::object fn = stmt.attr("order_by");
    return sup::steal(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
}

}  // namespace chartroll
