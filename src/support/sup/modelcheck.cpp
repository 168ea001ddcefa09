#include "sup/modelcheck.hpp"
#include "sup/module.hpp"

#include "sup/raise_from.hpp"

namespace sup {

namespace {

// pydantic 2 has no validate_model: it is taken only when a pydantic-1
// model's row is checked, so a module linking this loads without it.
struct State {
    ImportedAtCall validate_model{"pydantic", "validate_model"};
};
State st;

}  // namespace


py::dict validated_fields(py::handle model, py::handle row) {
    if (!PyObject_HasAttrString(model.ptr(), "__fields__")) {
        py::dict copy;
        if (PyDict_Update(copy.ptr(), row.ptr()) < 0) throw py::error_already_set();
        return copy;
    }
    static PyObject *validate = nullptr;
    if (!validate) validate = py::object(st.validate_model.obj()).release().ptr();
    py::tuple checked = py::reinterpret_borrow<py::object>(validate)(model, row);
    py::object error = checked[2];
    if (!error.is_none()) raise_instance(error);
    return checked[0];
}

}  // namespace sup
