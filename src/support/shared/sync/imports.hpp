// The modules the sync engine imports, as its State's fields: the `Imported`
// ones before the body of each module the engine is linked into runs, the
// `ImportedAtCall` ones (modules that import the engine's users) when read.
#pragma once

#include "sup/module.hpp"

namespace branchsync {

struct State {
    sup::Imported event{"sqlalchemy.event"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported orm_util{"sqlalchemy.orm.util"};
    sup::Imported logging{"logging"};
    sup::Imported datetime{"datetime"};
    sup::Imported unicodedata{"unicodedata"};
    sup::Imported uuid{"uuid"};
    sup::ImportedAtCall models{"app.models"};
    sup::ImportedAtCall switchyard{"app.services.switchyard"};
};
inline State st;

}  // namespace branchsync
