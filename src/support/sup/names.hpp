// A module's own namespace: names bound from other modules at load, and
// module globals looked up at call time (so a replaced attribute is seen).
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace sup {

namespace py = pybind11;

// ns[name] of a namespace dict; NameError "name '<name>' is not defined" when absent.
py::object global(py::handle ns, const char *name);

// `from <modname> import <name>` on the imported module `mod`: a missing name is
// the interpreter's ImportError ("cannot import name ... from ... (file)").
py::object import_name(py::handle mod, const char *modname, const char *name);

// Sets module attributes from `module`'s members, named in a space-separated
// list; an entry "alias=source" binds member `source` as `alias`. A missing
// member fails as `from module import name` does.
void bind_names(py::module_ &m, const char *module, std::string_view names);

}  // namespace sup
