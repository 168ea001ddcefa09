// The modules the sync engine imports for the module that calls it; each
// module using the engine names this list in its State's `engines`.
#pragma once

#include "sup/module.hpp"

namespace branchsync {

inline constexpr sup::Imports imports{
    .at_load = {"sqlalchemy.event"},
    .at_call = {"app.models", "sqlalchemy", "sqlalchemy.orm.util", "app.services.switchyard", "logging", "datetime", "unicodedata", "uuid"}};

}  // namespace branchsync
