// The modules the written-rows engine imports, as its State's fields,
// imported before the body of each module the engine is linked into runs.
#pragma once

#include "sup/module.hpp"

namespace written {

struct State {
    sup::Imported BindParameter{"sqlalchemy.sql.elements", "BindParameter"};
    sup::Imported ClauseElement{"sqlalchemy.sql.elements", "ClauseElement"};
    sup::Imported Null{"sqlalchemy.sql.elements", "Null"};
};
inline State st;

}  // namespace written
