// The imaging wing: imaging archives (the radiology binaries apart from the
// database) and the automatic backup cycle with its worker.
#pragma once

#include "../internal.hpp"

namespace strongroom {

void register_imaging(py::module_ &m);  // imaging.cpp: imaging archives, safe extraction
void register_cycle(py::module_ &m);    // cycle.cpp: the automatic backup cycle and worker

}  // namespace strongroom
