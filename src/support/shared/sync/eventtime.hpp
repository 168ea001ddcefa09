// Branch sync (clinical and financial records between the branches and main:
// the replica apply of chartrelay and coinrelay) shares this engine.
//
// The occurrence time carried by a sync event ("occurred_at_utc"), as the
// naive UTC date-time the replica and ledger tables store.
//
//     py::object when = branchsync::event_time_utc(sup::mapping_get(event, "occurred_at_utc"));
#pragma once

#include <pybind11/pybind11.h>

namespace branchsync {

namespace py = pybind11;

// None when the value is absent or false; else datetime.fromisoformat(
// str(value).replace("Z", "+00:00")), a zoned result converted to UTC before
// its zone is dropped (a naive text is kept as written); None when any step
// fails with an ordinary error.
py::object event_time_utc(py::handle value);

}  // namespace branchsync
