// The json module's dumps/loads in the forms this system writes.
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// json.dumps(obj, ensure_ascii=False)
py::str json_dumps(py::handle obj);
// json.dumps(obj, ensure_ascii=False, indent=2): state files
py::str json_dumps_indented(py::handle obj);
// json.dumps(obj, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
py::str json_canonical(py::handle obj);
// json.dumps(obj, ensure_ascii=False, sort_keys=True, default=str): sorted keys,
// the standard separators, a value without a JSON form as its text
py::str json_sorted_text(py::handle obj);
// json.loads(text)
py::object json_loads(py::handle text);

}  // namespace sup
