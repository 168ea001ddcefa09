// Parameters that take a sequence of ids (`invoice_ids`, `patient_ids`, ...).
//
//     sup::refuse_text_ids(invoice_ids, "invoice_ids");
//     for (py::handle v : invoice_ids) ...
//
// A text iterates by character, so "12" would read as the ids 1 and 2: str,
// bytes and bytearray, and any buffer of bytes or characters (memoryview,
// array of 'B' or 'u'), are refused with TypeError, as a value that cannot be
// iterated at all already is.
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

namespace py = pybind11;

// True for str, bytes and bytearray (and their subclasses), and for a buffer
// whose items are bytes or characters.
bool is_text_like(py::handle value);
// Raises TypeError("<param> must be a sequence of ids, not <type>") for a text.
void refuse_text_ids(py::handle value, const char *param);

}  // namespace sup
