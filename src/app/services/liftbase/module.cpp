// app.services.liftbase: the common ground of the Windows upgrade machinery.
#include "liftbase.hpp"

namespace liftbase {
State st;
sup::Globals G;
}  // namespace liftbase

SUP_MODULE(liftbase, "Upgrade foundation: install identity and versions, mode decision, preflight, transaction journal.") {
    liftbase::G.bind(m);
    liftbase::register_identity(m);
    liftbase::register_mode(m);
    liftbase::register_preflight(m);
    liftbase::register_journal(m);
}
