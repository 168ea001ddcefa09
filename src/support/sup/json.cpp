/*
 * Runs the interpreter's own json functions, so the text is what Python code would produce. The
 * four dump functions differ in the keyword dict they pass to dumps_with. Whichever function is
 * called first fills the shared Keeps through ensure_json, and later calls reuse them.
 */
#include "sup/json.hpp"

#include "sup/errors.hpp"
#include "sup/module.hpp"

namespace sup {

namespace {

struct State {
    Imported json{"json"};
};
State st;

}  // namespace


namespace {

// json.dumps and json.loads with the keyword sets used, kept for the
// interpreter's lifetime.
Keep g_json_dumps, g_json_loads, g_kw_default, g_kw_indented, g_kw_canonical, g_kw_sorted_text;

void ensure_json() {
    if (g_json_dumps) return;
    py::object json = st.json.obj();
    g_json_loads.set(json.attr("loads"));
    using namespace pybind11::literals;
    g_kw_default.set(py::dict("ensure_ascii"_a = false));
    g_kw_indented.set(py::dict("ensure_ascii"_a = false, "indent"_a = 2));
    g_kw_canonical.set(py::dict("ensure_ascii"_a = false, "sort_keys"_a = true, "separators"_a = py::make_tuple(",", ":")));
    g_kw_sorted_text.set(py::dict("ensure_ascii"_a = false, "sort_keys"_a = true,
                                  "default"_a = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type))));
    // Set last because it is the flag tested on entry: if an earlier step throws, the next call
    // starts the whole set again.
    g_json_dumps.set(json.attr("dumps"));
}

// The Keep comes by reference since it may still be empty at the call; its pointer is read after
// ensure_json has filled it.
py::str dumps_with(py::handle obj, const Keep &kw) {
    ensure_json();
    py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(obj));
    return py::reinterpret_steal<py::str>(check(PyObject_Call(g_json_dumps.ptr(), args.ptr(), kw.ptr())));
}

}  // namespace

py::str json_dumps(py::handle obj) { return dumps_with(obj, g_kw_default); }
py::str json_dumps_indented(py::handle obj) { return dumps_with(obj, g_kw_indented); }
// The dict {"b": 1, "a": 2} gives {"a":2,"b":1}, so insertion order does not affect the text.
py::str json_canonical(py::handle obj) { return dumps_with(obj, g_kw_canonical); }
py::str json_sorted_text(py::handle obj) { return dumps_with(obj, g_kw_sorted_text); }

py::object json_loads(py::handle text) {
    ensure_json();
    return steal(PyObject_CallOneArg(g_json_loads.ptr(), text.ptr()));
}

}  // namespace sup
