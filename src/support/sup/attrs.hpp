// Attribute and mapping access: getattr/setattr and mapping.get.
//
//     py::object amount = sup::getattr_or_none(row, "amount");    // getattr(row, "amount", None)
//     sup::setattr(row, "status", py::str("paid"));               // row.status = "paid"
//     py::object v = sup::mapping_get(payload, "note");           // payload.get("note")
//     if (sup::hasattr(row, "close")) sup::call_method(row, "close");
//
// Names are plain text; a sup::Name only on a path a benchmark measures.
#pragma once

#include "sup/names.hpp"

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// getattr(obj, name): AttributeError when absent. A column already loaded on
// a mapped row is read from the row's __dict__, as the ORM attribute answers.
py::object getattr(py::handle obj, const char *name);
py::object getattr(py::handle obj, const Name &name);
// setattr(obj, name, value)
void setattr(py::handle obj, const char *name, py::handle value);
void setattr(py::handle obj, const Name &name, py::handle value);
// obj.name()
py::object call_method(py::handle obj, const char *name);
py::object call_method(py::handle obj, const Name &name);
// getattr(obj, name, default): only AttributeError gives the default.
py::object getattr_or(py::handle obj, const char *name, py::handle dflt);
py::object getattr_or(py::handle obj, const Name &name, py::handle dflt);
// the same for a name given as an object (TypeError unless it is a str)
py::object getattr_or(py::handle obj, py::handle name, py::handle dflt);
// getattr(obj, name, None)
inline py::object getattr_or_none(py::handle obj, const char *name) { return getattr_or(obj, name, Py_None); }
inline py::object getattr_or_none(py::handle obj, const Name &name) { return getattr_or(obj, name, Py_None); }

// hasattr(obj, name), any error of the lookup reading as false.
bool hasattr(py::handle obj, const char *name);
bool hasattr(py::handle obj, const Name &name);
// isinstance(obj, cls), cls a class or a tuple of classes.
bool isinstance(py::handle obj, py::handle cls);

// mapping.get(key): a dict is read directly, any other mapping through .get.
py::object mapping_get(py::handle mapping, const char *key);
py::object mapping_get(py::handle mapping, const Name &key);
py::object mapping_get(py::handle mapping, py::handle key);
// mapping[key]: KeyError (or the mapping's own error) when absent.
py::object getitem(py::handle mapping, const char *key);
py::object getitem(py::handle mapping, const Name &key);
// isinstance(v, collections.abc.Mapping); a dict answers without the import.
bool is_mapping(py::handle v);
// isinstance(v, dict) / isinstance(v, list)
inline bool is_dict(py::handle v) { return PyDict_Check(v.ptr()); }
inline bool is_list(py::handle v) { return PyList_Check(v.ptr()); }

}  // namespace sup
