// Branch links: the link error and relay targets, this server's instance and
// relay identity, link codes, the encrypted relay request and joining a main
// server by link code.
#include "internal.hpp"

#include <sup/raise_from.hpp>

namespace outposttie {

State st;
sup::Globals G;

py::object desk(const char *name) { return sup::getattr(st.outpostdesk.get(), name); }

// Only the code is passed; status 0 and an empty budget come from the defaults in the
// constructor's signature.
[[noreturn]] void raise_link(const char *code) { sup::raise_instance(G("LinkError")(code)); }

[[noreturn]] void raise_link(py::handle code, py::handle status, py::handle budget) {
    sup::raise_instance(G("LinkError")(code, "status"_a = status, "budget"_a = budget));
}

namespace {

// ValueError receives the code alone, so str(error) is exactly the code, while status and budget
// are plain attributes.
py::object link_error_init(py::handle self, py::handle code, py::handle status, py::handle budget) {
    py::handle(PyExc_ValueError).attr("__init__")(self, code);
    sup::setattr(self, "code", code);
    sup::setattr(self, "status", status);
    sup::setattr(self, "budget", budget);
    return py::none();
}

}  // namespace

}  // namespace outposttie

using namespace outposttie;

SUP_MODULE(outposttie, "Branch links to a main server through the cloud relay.") {
    G.bind(m);
    // Link expiry, the pairing time and the instance file's creation time all read the clock
    // through this module attribute.
    m.attr("utc_now_naive") = st.clockkit.attr("utc_now_naive");
    py::object compile = st.re.attr("compile");
    py::object dt = st.datetime.obj();
    st.utc.set(dt.attr("timezone").attr("utc"));

    // constants
    m.attr("INSECURE_TEST_ENV") = "QUORVEL_MOBILE_TEST_INSECURE_WS";
    // Lower case only, so hosts must be lowered before matching. The name has 1 to 253 characters,
    // starting and ending with a letter or digit; the optional port is checked for one to five
    // digits, not for its range.
    m.attr("_HOST_RE") = compile(R"(^[a-z0-9](?:[a-z0-9.-]{0,251}[a-z0-9])?(?::\d{1,5})?$)");
    m.attr("_RELAY_BRANCH_RE") = compile(R"(^[a-z0-9](?:[a-z0-9-]{0,30}[a-z0-9])?$)");
    m.attr("_CLINIC_RE") = compile(R"(^[A-Za-z0-9._:-]{8,128}$)");
    m.attr("_PUBLIC_KEY_RE") = compile(R"(^[A-Za-z0-9_-]{43}$)");
    m.attr("_KEY_ID_RE") = compile(R"(^[0-9a-f]{20}$)");
    // The same compiled patterns are kept in the state as well, so replacing a module attribute
    // later does not change these copies.
    st.host_re.set(m.attr("_HOST_RE"));
    st.branch_re.set(m.attr("_RELAY_BRANCH_RE"));
    st.clinic_re.set(m.attr("_CLINIC_RE"));
    st.public_key_re.set(m.attr("_PUBLIC_KEY_RE"));
    st.key_id_re.set(m.attr("_KEY_ID_RE"));
    m.attr("_BRANCH_RELAY_KEY") = "enterprise.branch_relay_identity.";
    m.attr("CODE_PREFIX") = "QVSB1.";
    m.attr("CODE_VERSION") = 1;
    m.attr("MAX_CODE_BYTES") = 2048;
    m.attr("LINK_VALIDITY") = dt.attr("timedelta")("hours"_a = 24);
    m.attr("SYNC_WAIT_S") = 12;
    // Bounds each single wait. With the factor below, a whole relay call gets 25.0 × 3 = 75
    // seconds by default.
    m.attr("HTTP_TIMEOUT_S") = 25.0;
    // the whole relay call's deadline, in time-outs
    m.attr("DEADLINE_FACTOR") = 3;
    // Reads the role folder while this module loads, so outpostdesk must be importable by then.
    m.attr("_IDENTITY_FILE") = desk("_ROLE_DIR").attr("__truediv__")("instance_identity.json");

    // the link error
    py::object owner = st.types.attr("SimpleNamespace")();
    owner.attr("__qualname__") = "LinkError";
    py::dict ns("__doc__"_a = "A failed branch link step: its code, the HTTP status and the relay's budget.",
                "__init__"_a = sup::function(m, "__init__(self, code, *, status=0, budget='')", &link_error_init,
                                             nullptr, owner));
    // With ValueError as its base, a caller's handler for ValueError also catches link errors.
    st.LinkError.set(sup::add_class(m, "LinkError", py::make_tuple(py::handle(PyExc_ValueError)), ns));

    register_targets(m);
    register_identity(m);
    register_linkcode(m);
    register_relay(m);
    register_join(m);

    sup::set_all(m,
                 "CODE_PREFIX LINK_VALIDITY LinkError RelayTarget branch_relay_target connect_with_link_code "
                 "decode_link_code encode_link_code get_instance_id issue_link_code local_relay_identity "
                 "relay_link_required relay_request remember_branch_relay target_from");
}
