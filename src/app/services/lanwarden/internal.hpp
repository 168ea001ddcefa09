// Shared declarations of the LAN access module's source files.
//
// The module's functions call one another through the module's globals (G),
// as Python code would, so a function replaced on the module (the platform
// test, the tool runner, a check) is the one used.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/py.hpp>

#include <utility>

namespace lanwarden {

namespace py = pybind11;
using namespace pybind11::literals;

// Imported objects, set once in the module body.
struct State {
    sup::Imported re{"re"};
    sup::Imported re_sub{"re", "sub"};
    sup::Imported os{"os"};
    sup::Imported time{"time"};
    sup::Imported socket{"socket"};
    sup::Imported subprocess{"subprocess"};
    sup::Imported ntpath_join{"ntpath", "join"};
    sup::Imported Path{"pathlib", "Path"};
    sup::Imported b64encode{"base64", "b64encode"};
    sup::ImportedAtCall qrcode{"qrcode"};
    sup::ImportedAtCall svg{"qrcode.image.svg"};
    sup::ImportedAtCall settings{"app.settings"};
};
extern State st;
extern sup::Globals G;

// str(os.environ.get(name) or "").strip()
py::str env_text(const char *name);
// os.environ.get(name)
py::object env_get(const char *name);

// `a, b = pair`: the two items of a sequence; ValueError / TypeError as unpacking raises.
std::pair<py::object, py::object> unpack2(py::handle pair);

// identity.cpp
void register_identity(py::module_ &m);
// windows.cpp
void register_windows(py::module_ &m);
// access.cpp
void register_access(py::module_ &m);
// shortcut.cpp
void register_shortcut(py::module_ &m);

}  // namespace lanwarden
