// Finance scope of one server: the hub identity secret by which a main server
// proves itself to its branches, this server's finance summary and live
// finance snapshot, and the main server's live fetch from a branch through
// the relay with the staff messages of its failures.
#include "internal.hpp"

namespace tillscope {

State st;
sup::Globals G;

}  // namespace tillscope

using namespace tillscope;

SUP_MODULE(tillscope, "Finance summary, live snapshot and the hub identity secret.", State::imports) {
    G.bind(m);
    m.attr("today_local_iso") = sup::import("app.clockkit", "today_local_iso");
    m.attr("utc_now_naive") = sup::import("app.clockkit", "utc_now_naive");
    m.attr("_ROLE_DIR") = sup::import("app.services.outpostdesk", "_ROLE_DIR");
    m.attr("invoice_totals_many") = sup::import("app.services.tillcore", "invoice_totals_many");
    py::module_ models = sup::import("app.models");
    for (const char *name : {"Invoice", "Patient", "Payment"}) m.attr(name) = models.attr(name);
    st.Invoice.set(models.attr("Invoice"));
    st.Patient.set(models.attr("Patient"));
    st.Payment.set(models.attr("Payment"));
    st.Session.set(sup::import("sqlmodel", "Session"));
    st.select.set(sup::import("sqlmodel", "select"));
    m.attr("Session") = st.Session.obj();
    m.attr("select") = st.select.obj();

    m.attr("HUB_IDENTITY_FILE") = m.attr("_ROLE_DIR").attr("__truediv__")("hub_identity_secret.json");
    m.attr("_LIVE_SNAPSHOT_LIMIT") = 40;

    register_secret(m);
    register_summary(m);
    register_livefetch(m);
}
