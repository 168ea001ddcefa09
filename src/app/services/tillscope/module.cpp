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

SUP_MODULE(tillscope, "Finance summary, live snapshot and the hub identity secret.") {
    G.bind(m);
    m.attr("today_local_iso") = st.clockkit.attr("today_local_iso");
    m.attr("utc_now_naive") = st.clockkit.attr("utc_now_naive");
    m.attr("_ROLE_DIR") = st.outpostdesk.attr("_ROLE_DIR");
    m.attr("invoice_totals_many") = st.tillcore.attr("invoice_totals_many");
    py::module_ models = st.models.obj();
    for (const char *name : {"Invoice", "Patient", "Payment"}) m.attr(name) = models.attr(name);
    st.Invoice.set(models.attr("Invoice"));
    st.Patient.set(models.attr("Patient"));
    st.Payment.set(models.attr("Payment"));
    m.attr("Session") = st.Session.obj();
    m.attr("select") = st.select.obj();

    m.attr("HUB_IDENTITY_FILE") = m.attr("_ROLE_DIR").attr("__truediv__")("hub_identity_secret.json");
    m.attr("_LIVE_SNAPSHOT_LIMIT") = 40;

    register_secret(m);
    register_summary(m);
    register_livefetch(m);
}
