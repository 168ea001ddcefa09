// Declarations of the way back: the restore steps (restore.cpp), the
// rollback to the safety snapshot (rollback.cpp), the migration with
// automatic rollback (migrate.cpp) and the write barrier in the database
// (writemark.cpp), registered from module.cpp.
#pragma once

#include "schemarewind.hpp"

// The schemas an earlier build's rollbacks kept of the databases they
// replaced, as SQL's text of a regular expression: each was named
// "replaced_<transaction>_<UTC YYYYmmddHHMMSS>_<6 hex>" (the transaction
// folded to at most 20 lower-case letters, digits and "_"), with "_1", "_2",
// .. after it for the schemas other than "public". That stamped name is all
// such a schema carries of the rollback that made it; no rollback keeps one
// any more, so a clinic schema that merely starts "replaced_" is the
// clinic's own: watched, emptied and restored like every other.
#define KEPT_SCHEMA_PATTERN "'^replaced_[a-z0-9_]{0,20}_[0-9]{14}_[0-9a-f]{6}(_[1-9][0-9]*)?$'"

namespace schemarewind {

void register_restore(py::module_ &m);
void register_rollback(py::module_ &m);
void register_migrate(py::module_ &m);
void register_writemark(py::module_ &m);

}  // namespace schemarewind
