#include "sup/deepcopy.hpp"

#include <unordered_map>

#include "sup/module.hpp"

namespace sup {

namespace {

struct State {
    Imported deepcopy{"copy", "deepcopy"};
};
State st;

struct NotJson {};  // a value the direct copy does not handle

bool is_atom(PyObject *v) {
    return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyBool_Check(v);
}

class Copier {
public:
    py::object copy(PyObject *v) {
        if (is_atom(v)) return py::reinterpret_borrow<py::object>(v);
        Depth guard(depth_);
        auto seen = memo_.find(v);
        if (seen != memo_.end()) return py::reinterpret_borrow<py::object>(seen->second);
        if (PyDict_CheckExact(v)) {
            py::dict out;
            memo_.emplace(v, out.ptr());
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(v, &pos, &key, &value)) {
                if (!is_atom(key)) throw NotJson{};
                py::object item = copy(value);
                if (PyDict_SetItem(out.ptr(), key, item.ptr()) < 0) throw py::error_already_set();
            }
            return std::move(out);
        }
        if (PyList_CheckExact(v)) {
            Py_ssize_t n = PyList_GET_SIZE(v);
            py::list out(n);
            memo_.emplace(v, out.ptr());
            // only atoms and plain containers are touched: no Python code runs to change `v`
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::object item = copy(PyList_GET_ITEM(v, i));
                PyList_SET_ITEM(out.ptr(), i, item.release().ptr());
            }
            return std::move(out);
        }
        throw NotJson{};
    }

private:
    // Nesting deeper than this goes to copy.deepcopy, whose recursion limit answers it.
    static constexpr int kMaxDepth = 200;
    struct Depth {
        explicit Depth(int &d) : d_(d) {
            if (++d_ > kMaxDepth) {
                --d_;
                throw NotJson{};
            }
        }
        ~Depth() { --d_; }
        int &d_;
    };
    int depth_ = 0;
    std::unordered_map<PyObject *, PyObject *> memo_;  // original -> its copy (owned by the result)
};

}  // namespace

py::object deep_copy(py::handle value) {
    try {
        Copier copier;
        return copier.copy(value.ptr());
    } catch (NotJson &) {
        return st.deepcopy.call(value);
    }
}

}  // namespace sup
