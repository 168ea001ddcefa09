/*
 * Hands a module the host's engine at load and later decides which engine to use: bind() keeps the
 * engine it stored, and current() compares the module's global with it by identity, reading app.db
 * afresh when they match.
 */
#include "sup/hostengine.hpp"

#include "sup/module.hpp"
#include "sup/names.hpp"

namespace sup {

namespace {
struct State {
    Imported db{"app.db"};
};
State st;
}  // namespace

void HostEngine::bind(py::module_ &m) {
    py::object db = st.db.obj();
    py::object engine = db.attr("engine");
    m.attr("engine") = engine;
    // Old references from an earlier bind are dropped here, so binding again does not leak them.
    Py_XDECREF(db_);
    Py_XDECREF(loaded_);
    ns_ = m.attr("__dict__").ptr();  // the module keeps its dict alive
    db_ = db.release().ptr();
    loaded_ = engine.release().ptr();
}

py::object HostEngine::current() const {
    py::object own = global(ns_, "engine");
    if (own.ptr() != loaded_) return own;
    return py::reinterpret_borrow<py::object>(db_).attr("engine");
}

}  // namespace sup
