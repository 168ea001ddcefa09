// The modules the dashboard engine imports, as its State's fields: the `Imported`
// ones before the body of each module the engine is linked into runs, the
// `ImportedAtCall` ones (modules that import the engine's users) when read.
#pragma once

#include "sup/module.hpp"

namespace dashboard {

struct State {
    sup::Imported datetime{"datetime"};
};
inline State st;

}  // namespace dashboard
