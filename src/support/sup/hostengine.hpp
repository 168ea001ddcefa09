// The host's database engine for a module that binds `engine` from app.db at
// load and opens sessions of its own on it.
//
// The host (and the test suite) may swap `app.db.engine` at run time, and a
// caller may rebind the module's own `engine`. current() answers the module's
// `engine` when it was rebound since load, otherwise `app.db.engine` as it is
// now.
//
//     sup::HostEngine g_engine;                 // file scope
//     SUP_MODULE(x, "...") { g_engine.bind(m); }  // sets m.engine
//     py::object session = G("Session")(g_engine.current());
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>

namespace sup {

namespace py = pybind11;

class HostEngine {
public:
    constexpr HostEngine() = default;
    // m.engine = app.db.engine; remembers app.db and the engine bound.
    void bind(py::module_ &m);
    py::object current() const;

private:
    PyObject *ns_ = nullptr;      // the module's dict
    PyObject *db_ = nullptr;      // app.db
    PyObject *loaded_ = nullptr;  // the engine bound at load
};
static_assert(std::is_trivially_destructible_v<HostEngine>);

}  // namespace sup
