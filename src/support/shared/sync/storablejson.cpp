/*
 * Judges a JSON value with one loop over an explicit stack: containers push their members one
 * level deeper, texts and integers go to a check of their own, and the first failure ends the
 * walk. Floats, None and other types pass unchecked.
 */
#include "shared/sync/storablejson.hpp"

#include "sup/errors.hpp"

#include <cstring>
#include <utility>
#include <vector>

namespace branchsync {

using namespace sup;

namespace {

bool storable_text(PyObject *text) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) {  // a lone surrogate
        // The answer is the return value alone; an exception left set would surface in a later,
        // unrelated Python call.
        PyErr_Clear();
        return false;
    }
    return std::memchr(utf8, '\0', static_cast<std::size_t>(size)) == nullptr;
}

bool storable_integer(PyObject *number) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    // -1 is also a legal value, so only a set exception means failure; 2**63 sets overflow instead
    // and is refused below.
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return overflow == 0;
}

}  // namespace

bool storable_json(py::handle value, std::size_t max_depth) {
    // (item, its depth); items are borrowed from their containers, which no
    // Python code runs to change while the walk lasts
    std::vector<std::pair<PyObject *, std::size_t>> stack{{value.ptr(), 1}};
    while (!stack.empty()) {
        auto [item, depth] = stack.back();
        stack.pop_back();
        if (PyUnicode_Check(item)) {
            if (!storable_text(item)) return false;
        } else if (PyLong_Check(item)) {
            // bool is a subclass of int, so True and False come here and pass.
            if (!storable_integer(item)) return false;
        } else if (PyDict_Check(item)) {
            // Only containers are measured: with max_depth 1, [5] passes although 5 has depth 2,
            // and [[5]] is refused at the inner list.
            if (depth > max_depth) return false;
            PyObject *key = nullptr, *member = nullptr;
            Py_ssize_t at = 0;
            while (PyDict_Next(item, &at, &key, &member)) {
                stack.emplace_back(key, depth + 1);
                stack.emplace_back(member, depth + 1);
            }
        } else if (PyList_Check(item) || PyTuple_Check(item)) {
            if (depth > max_depth) return false;
            Py_ssize_t n = PySequence_Fast_GET_SIZE(item);
            PyObject **items = PySequence_Fast_ITEMS(item);
            for (Py_ssize_t i = 0; i < n; ++i) stack.emplace_back(items[i], depth + 1);
        }
    }
    return true;
}

void require_storable_json(py::handle value, const char *error, std::size_t max_depth) {
    if (!storable_json(value, max_depth)) raise_value_error(error);
}

}  // namespace branchsync
