// The modules the upgrade engine imports, as its State's fields: the `Imported`
// ones before the body of each module the engine is linked into runs, the
// `ImportedAtCall` ones (modules that import the engine's users) when read.
#pragma once

#include "sup/module.hpp"

namespace upgrade {

struct State {
    sup::Imported os{"os"};
    sup::Imported ntpath{"ntpath"};
    sup::Imported shutil{"shutil"};
    sup::Imported dataclasses{"dataclasses"};
    sup::Imported urllib_parse{"urllib.parse"};
    sup::Imported http_client{"http.client"};
    sup::ImportedAtCall liftbase{"app.services.liftbase"};
};
inline State st;

}  // namespace upgrade
