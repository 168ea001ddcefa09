// The modules the restore engine imports, as its State's fields: the `Imported`
// ones before the body of each module the engine is linked into runs, the
// `ImportedAtCall` ones (modules that import the engine's users) when read.
#pragma once

#include "sup/module.hpp"

namespace restore {

struct State {
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported schema{"sqlalchemy.schema"};
    sup::Imported event{"sqlalchemy.event"};
    sup::Imported orm{"sqlalchemy.orm"};
    sup::ImportedAtCall models{"app.models"};
    sup::Imported json{"json"};
    sup::Imported Path{"pathlib", "Path"};
    // this process's clock, replaceable (a test moves it off the database's)
    sup::ImportedAtCall process_clock{"app.gatekit", "_process_clock"};
    sup::Imported time{"time"};
    // engine -> (the database's clock less this process's, this process's
    // clock less its monotonic one, the latest database time read), a
    // weakref.WeakKeyDictionary kept on gatekit (app.gatekit._clock_offsets,
    // read once at first use): one for the process, as every module linked
    // with this engine holds a State of its own, and a time one of them reads
    // (a restore's) is a floor for the stamps of all of them
    sup::ImportedAtCall shared_clock_offsets{"app.gatekit", "_clock_offsets"};
    sup::Keep clock_offsets;
};
inline State st;

}  // namespace restore
