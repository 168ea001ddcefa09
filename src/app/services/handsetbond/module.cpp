// Mobile pairing: device rows and the single-device policy, device revocation,
// the clinic id, pairing links and QR images, and pairing creation and
// completion. Every function works in the caller's session; those that say so
// commit it.
//
// Secrets at rest: pairing tokens and codes only as HMAC-SHA256 digests keyed
// with the server secret `settings.JWT_SECRET` (no pairing is offered while it
// is empty), device secrets only as SHA-256 digests.
#include "internal.hpp"

namespace handsetbond {

sup::Globals G;

void refuse(int status, const char *code) {
    sup::raise_instance(G("HTTPException")("status_code"_a = status, "detail"_a = code));
}

void refuse_from(int status, const char *code, py::handle cause) {
    sup::raise_from(G("HTTPException")("status_code"_a = status, "detail"_a = code), cause);
}

py::object now() { return G("utc_now_naive")(); }

py::object select(py::handle model) { return G("select")(model); }


}  // namespace handsetbond

using namespace handsetbond;

namespace handsetbond {
State st;
}  // namespace handsetbond

// Loading runs no query.
SUP_MODULE(handsetbond, "Mobile pairing: devices, the clinic id, pairing offers and their completion.") {
    G.bind(m);
    m.attr("base64") = st.base64.obj();
    sup::bind_names(m, st.io, "BytesIO");
    m.attr("re") = st.re.obj();
    m.attr("secrets") = st.secrets.obj();
    sup::bind_names(m, st.parse, "urlencode urlsplit");
    sup::bind_names(m, st.datetime, "timedelta");
    sup::bind_names(m, st.fastapi, "HTTPException status");
    sup::bind_names(m, st.sqlalchemy, "func update");
    sup::bind_names(m, st.exc, "IntegrityError");
    sup::bind_names(m, st.sqlmodel, "Session select");
    sup::bind_names(m, st.app_models, "MobileDevice MobilePairingToken SystemSetting User");
    sup::bind_names(m, st.settings, "settings");
    sup::bind_names(m, st.clockkit, "utc_now_naive");
    sup::bind_names(m, st.wirecipher, "get_transport_public_metadata");

    m.attr("MOBILE_DEVICE_LIMIT_KEY") = "mobile.devices_per_user";
    m.attr("MOBILE_CLINIC_ID_KEY") = "mobile.clinic_id";
    m.attr("MOBILE_DEVICE_LIMIT_DEFAULT") = 1;
    m.attr("MOBILE_DEVICE_LIMIT_HARD_MAX") = 1;
    m.attr("PAIRING_TTL_MINUTES") = 15;
    m.attr("_DEVICE_UID_RE") = m.attr("re").attr("compile")("^[A-Za-z0-9._:-]{12,128}$");

    register_limits(m);
    register_clinic_id(m);
    register_device_rows(m);
    register_links(m);
    register_pairing(m);
    register_revocation(m);
}
