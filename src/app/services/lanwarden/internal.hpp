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
    static constexpr sup::Imports imports{
        .at_load = {"re", "os", "time", "socket", "subprocess", "ntpath", "pathlib", "base64"},
        .at_call = {"qrcode", "qrcode.image.svg", "app.settings", "json"}};
    sup::Keep os;          // os (environ and name read per call)
    sup::Keep time;        // time (monotonic read per call)
    sup::Keep socket;      // socket
    sup::Keep subprocess;  // subprocess (run read per call)
    sup::Keep ntpath_join; // ntpath.join
    sup::Keep Path;        // pathlib.Path
    sup::Keep re_sub;      // re.sub
    sup::Keep b64encode;   // base64.b64encode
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
