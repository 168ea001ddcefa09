// JSON documents kept as files that are replaced whole: the text is sorted and
// indented, and a write leaves at the target either the previous complete file
// or the new one.
//
//     sup::write_json_document(path, doc);   // path: str or path object
//
// Written through sup/atomicwrite.hpp; nothing is locked: one writer owns the
// file at a time.
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// json.dumps(doc, ensure_ascii=False, indent=2, sort_keys=True) + "\n"
py::str json_document_text(py::handle doc);

// The text above written by sup::atomicwrite::write_file (parent folders
// created, leftover temporaries of killed writes removed, a new
// "<name>.<32 hex>.tmp" beside the target fsynced, renamed onto it, the folder
// fsynced). On any failure the temporary file is removed and the error
// (OSError, or the serialisation's TypeError/ValueError) goes on to the
// caller; the target is untouched.
void write_json_document(py::handle path, py::handle doc);

}  // namespace sup
