// The modules the upgrade engine imports for the module that calls it; each
// module using the engine names this list in its State's `engines`.
#pragma once

#include "sup/module.hpp"

namespace upgrade {

inline constexpr sup::Imports imports{
    .at_load = {},
    .at_call = {"app.services.liftbase", "os", "ntpath", "shutil", "dataclasses", "urllib.parse", "http.client"}};

}  // namespace upgrade
