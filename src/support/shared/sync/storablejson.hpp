// Branch sync (clinical and financial records between the branches and main:
// the replica apply of chartrelay and coinrelay) shares this engine.
//
// Whether a JSON value from outside can be stored as it is by every database
// this system writes it to: each text (member names too) encodes as UTF-8 and
// holds no NUL, each integer fits in 64 signed bits, and arrays and objects
// nest at most `max_depth` deep (the value itself is depth 1). The value is
// walked with a stack of its own, so a value of any depth is judged without
// recursion and without converting it.
//
//     branchsync::require_storable_json(payload, "sync_event_unstorable");   // ValueError when not
//     if (!branchsync::storable_json(value, 8)) ...
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace branchsync {

namespace py = pybind11;

inline constexpr std::size_t STORABLE_JSON_DEPTH = 64;

bool storable_json(py::handle value, std::size_t max_depth = STORABLE_JSON_DEPTH);

// raise ValueError(error) unless storable_json(value, max_depth)
void require_storable_json(py::handle value, const char *error, std::size_t max_depth = STORABLE_JSON_DEPTH);

}  // namespace branchsync
