// Whether a text may name one folder of a store made by this system: 1 to 64
// ASCII letters, digits, "_" and "-", so it is one plain name on every
// platform (no separator, no dot entry, no drive, no reserved character).
//
//     if (!sup::is_plain_folder_name(transaction_id)) refuse(...);
#pragma once

#include <pybind11/pybind11.h>

namespace sup {

// re.fullmatch("[A-Za-z0-9_-]{1,64}", text) for a str; False for any other type.
bool is_plain_folder_name(pybind11::handle text);

}  // namespace sup
