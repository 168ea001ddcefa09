// Declarations of the way back: the restore steps (restore.cpp), the
// rollback to the safety snapshot (rollback.cpp), the migration with
// automatic rollback (migrate.cpp) and the write barrier in the database
// (writemark.cpp), registered from module.cpp.
#pragma once

#include "schemarewind.hpp"

namespace schemarewind {

void register_restore(py::module_ &m);
void register_rollback(py::module_ &m);
void register_migrate(py::module_ &m);
void register_writemark(py::module_ &m);

}  // namespace schemarewind
