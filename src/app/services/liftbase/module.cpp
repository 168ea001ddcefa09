// app.services.liftbase: the common ground of the Windows upgrade machinery.
//
// Imports at load: re, datetime, pathlib, dataclasses (the records). At call
// time, through the support library: json (the journal).
#include "liftbase.hpp"

namespace liftbase {
State st;
sup::Globals G;
}  // namespace liftbase

SUP_MODULE(liftbase, "Upgrade foundation: install identity and versions, mode decision, preflight, transaction journal.") {
    liftbase::G.bind(m);
    liftbase::define_identity(m);
    liftbase::define_mode(m);
    liftbase::define_preflight(m);
    liftbase::define_journal(m);
}
