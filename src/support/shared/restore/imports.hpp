// The modules the restore engine imports for the module that calls it; each
// module using the engine names this list in its State's `engines`.
#pragma once

#include "sup/module.hpp"

namespace restore {

inline constexpr sup::Imports imports{.at_load = {}, .at_call = {"sqlalchemy", "sqlalchemy.schema", "sqlalchemy.event", "sqlalchemy.orm", "app.models", "json"}};

}  // namespace restore
