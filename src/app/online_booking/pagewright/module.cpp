// Setup of the clinic's public booking page on the edge platform: the worker
// bundle and its upload metadata, the connection status and the setup guards,
// the stored authorization with its token refresh, and the provisioning lock.
#include "internal.hpp"

namespace pagewright {

// Both objects are shared by the module's source files through their extern declarations. G has no
// module to read from until SUP_MODULE calls bind, so no G("name") lookup may run before that.
sup::Globals G;
State st;

py::str new_secret() {
    unsigned char raw[32];
    sup::random_bytes(raw, sizeof raw);
    return py::str(sup::hex(raw, sizeof raw));
}

// Call this from a catch block around platform work, because an error it does not know leaves it
// again as an exception. The re-authorization test comes first and ignores the stage. Only a
// CloudflareError carries the stage on to _cf_fail, so a failed upload arrives there with
// "deploy_failed".
py::object platform_failure(const py::error_already_set &e, py::handle session, py::handle stage) {
    if (sup::error_matches(e, G("_NeedsReauthorization"))) return fail_reply(G("REAUTH"));
    if (!sup::error_matches(e, G("provisioning").attr("CloudflareError"))) throw e;
    return G("_cf_fail")(session, e.value(), stage);
}

// The function never returns, so callers such as configured_row may use a row after the check
// without another null test.
[[noreturn]] void http_error(int status, std::string_view detail) {
    sup::raise_instance(G("HTTPException")(status, sup::text(detail)));
}

}  // namespace pagewright

using namespace pagewright;
using namespace pybind11::literals;

SUP_MODULE(pagewright, "Booking page setup: worker bundle, status, guards, stored authorization, provisioning lock.") {
    G.bind(m);
    // Both patterns are compiled once at load and kept in st. oauth_complete uses white_space to
    // refuse an authorization code with a blank anywhere in it.
    st.non_alnum.set(st.re.attr("compile")("[^a-z0-9]+"));
    st.white_space.set(st.re.attr("compile")("\\s"));

    // The names become attributes of this module because G("get_setting") and the like look them
    // up there, not in the module they come from.
    sup::bind_names(m, st.gatekit, "get_setting");
    sup::bind_names(m, st.clockkit, "utc_now_naive");
    m.attr("crypto") = st.crypto.obj();
    m.attr("edition") = st.edition.obj();
    m.attr("rules") = st.rules.obj();
    m.attr("provisioning") = st.provisioning.obj();
    sup::bind_names(m, st.models, "OnlineBookingCfAuth OnlineBookingConnection OnlineBookingOAuthPending");
    sup::bind_names(m, st.fastapi, "HTTPException");
    sup::bind_names(m, st.sqlalchemy, "text update");
    sup::bind_names(m, st.sqlmodel, "Session select");
    sup::bind_names(m, st.logging_utils, "log_runtime_event");

    // The path is resolved before its parent is taken, so a symbolic link to the module file leads
    // to the bundle beside the real file.
    m.attr("BUNDLE_DIR") = st.Path.call(m.attr("__file__")).attr("resolve")().attr("parent").attr("joinpath")("worker_bundle");
    m.attr("PAGE_ASSETS_MARKER") = "/* @qv-page-assets */ null";
    // The one-element tuple is turned into a list, which gives ["BookingRelay"]. Passing the
    // string alone would not make that list.
    m.attr("SQLITE_MIGRATION") = py::dict("new_tag"_a = "v1", "new_sqlite_classes"_a = py::list(py::make_tuple("BookingRelay")));

    m.attr("KEY_TURNSTILE_SITEKEY") = "online_booking.turnstile_sitekey";
    m.attr("KEY_TURNSTILE_MODE") = "online_booking.turnstile_mode";
    m.attr("KEY_ACCOUNT_NAME") = "online_booking.cf_account_name";
    m.attr("KEY_DEPLOYED_VERSION") = "online_booking.deployed_worker_version";
    m.attr("KEY_SCRIPT_NAME") = "online_booking.cf_script_name";
    // the other server holding the page while this one is refused, and one refused while this one held it
    m.attr("KEY_LIVE_SERVER") = "online_booking.live_server";
    m.attr("KEY_RIVAL_SERVER") = "online_booking.rival_server";
    m.attr("PAGE_KEYS") = py::dict("clinic_name"_a = "online_booking.page_clinic_name",
                                   "phone"_a = "online_booking.page_phone",
                                   "address"_a = "online_booking.page_address",
                                   "logo"_a = "online_booking.page_logo");
    m.attr("PAGE_LIMITS") = py::dict("clinic_name"_a = 120, "phone"_a = 40, "address"_a = 300);
    m.attr("MAX_LOGO_BYTES") = 102400;
    m.attr("_LOGO_RE") = st.re.attr("compile")("^data:image/(png|jpeg|webp);base64,[A-Za-z0-9+/=]+$");
    m.attr("CONNECTED_FRESH_S") = 120;
    m.attr("CONNECT_WAIT_S") = 300;
    m.attr("REAUTH") = "needs_reauthorization";
    m.attr("OAUTH_PENDING_TTL_S") = 600;
    // Rows outlive their 600 s validity by most of a day, so a late or repeated return still finds
    // its row and is answered with state_expired or state_replayed rather than state_invalid.
    m.attr("OAUTH_PENDING_KEEP_S") = 86400;
    m.attr("ACCESS_REFRESH_MARGIN_S") = 60;
    m.attr("SUBDOMAIN_ATTEMPTS") = 3;
    // The tag "QVONLPRV" read as one big-endian signed 64-bit integer.
    m.attr("PROVISIONING_LOCK_KEY") =
        py::int_(py::handle(reinterpret_cast<PyObject *>(&PyLong_Type)).attr("from_bytes")(py::bytes("QVONLPRV"), "big", "signed"_a = true));
    py::object callable = st.typing.attr("Callable");
    py::object client = m.attr("provisioning").attr("CloudflareClient");
    py::object oauth = m.attr("provisioning").attr("OAuthClient");
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    // Built as Callable[[str], CloudflareClient]. The inner list holds the argument types, so the
    // next line's empty list means a factory without arguments.
    m.attr("ClientFactory") = callable[py::make_tuple(py::list(py::make_tuple(str_type)), client)];
    m.attr("OAuthFactory") = callable[py::make_tuple(py::list(), oauth)];
    m.attr("TRANSIENT_OAUTH_ERRORS") =
        py::frozenset(py::make_tuple("network", "rate_limited", "temporarily_unavailable", "server_error"));
    sup::add_exception(m, "_NeedsReauthorization", PyExc_Exception,
                       "The stored Cloudflare authorization cannot be used; it must be granted again.");

    // The registrations come last because they may read what was set above: register_oauthflow
    // takes _b64url from m.provisioning while it runs.
    register_bundle(m);
    register_status(m);
    register_auth(m);
    register_lock(m);
    register_selection(m);
    register_forget(m);
    register_provision(m);
    register_worker(m);
    register_oauthflow(m);
    register_teardown(m);
    register_page(m);
}
