// A restore's reads of the stored rows on PostgreSQL, once its table lock is
// held (gatekit's JSON restore and strongroom's partial restore share this).
//
// A restore locks the patient tables (SHARE ROW EXCLUSIVE) and then judges
// whose each stored row is. A save under way when the lock was asked for is
// waited for, and its rows must be judged too: the restore's transaction
// reads at READ COMMITTED, where each statement sees what was committed when
// it started. At REPEATABLE READ or SERIALIZABLE the transaction keeps the
// one snapshot its first read took (the session's start-of-transaction
// stamp, the restore's read of the kept settings), before the lock: a
// prescription saved while the restore waited would be invisible to the
// judgment, and stay on an id the restore gives to another person.
#pragma once

#include <pybind11/pybind11.h>

namespace restore {

namespace py = pybind11;

// The refusal where a transaction already open keeps one snapshot.
extern const char *const kOneSnapshotTransaction;

// Called before a restore's first statement. On PostgreSQL a session with no
// transaction begins one at READ COMMITTED (a pooled connection left at
// another level included; it goes back to the pool at its own); false when
// the transaction, already open, reads at another level (SHOW, which takes
// no snapshot, tells). True on other dialects.
bool reads_committed_rows(py::handle session);

}  // namespace restore
