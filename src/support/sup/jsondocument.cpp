/*
 * Turns a document into sorted, indented JSON text ending in a newline and writes it to a path.
 * The keyword dict is built on first use and kept, while json.dumps and Path are imported with the
 * module.
 */
#include "sup/jsondocument.hpp"

#include "sup/atomicwrite.hpp"
#include "sup/errors.hpp"
#include "sup/module.hpp"
#include "sup/paths.hpp"
#include "sup/text.hpp"


namespace sup {

namespace {
struct State {
    Imported dumps{"json", "dumps"};
    Imported Path{"pathlib", "Path"};
};
State st;
Keep g_kw;

void ensure_loaded() {
    if (g_kw) return;
    using namespace pybind11::literals;
    g_kw.set(py::dict("ensure_ascii"_a = false, "indent"_a = 2, "sort_keys"_a = true));
}
}  // namespace

py::str json_document_text(py::handle doc) {
    ensure_loaded();
    py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(doc));
    py::str body = py::reinterpret_steal<py::str>(check(PyObject_Call(st.dumps.ptr(), args.ptr(), g_kw.ptr())));
    return py::reinterpret_steal<py::str>(check(PyUnicode_Concat(body.ptr(), py::str("\n").ptr())));
}

void write_json_document(py::handle path, py::handle doc) {
    using namespace pybind11::literals;
    ensure_loaded();
    py::object target = st.Path.call(path);
    // The text is complete before write_file is called, so a document that cannot be serialised
    // raises before that call.
    std::string text = utf8(json_document_text(doc));
    atomicwrite::write_file(fspath(target), text);
}

}  // namespace sup
