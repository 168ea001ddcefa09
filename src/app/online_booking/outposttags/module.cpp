// Booking-page branch codes: the code format (encode_code, decode_code), the
// main server's registry of issued and revoked codes (list_codes, issue_code,
// remove_from_directory), the booking worker's administration messages
// (admin_messages) and applying a code on a branch server (apply_code).
#include "internal.hpp"

namespace outposttags {

sup::Globals G;

void http_error(int status, const char *detail) {
    sup::raise_instance(G("HTTPException")("status_code"_a = status, "detail"_a = sup::text(detail)));
}

bool full_match(const char *pattern, py::handle text) { return !G(pattern).attr("fullmatch")(text).is_none(); }

}  // namespace outposttags

using namespace outposttags;

namespace outposttags {
State st;
}  // namespace outposttags

SUP_MODULE(outposttags, "Booking-page branch codes, their registry, the worker messages and applying a code.") {
    G.bind(m);
    m.attr("json") = st.json.obj();
    m.attr("re") = st.re.obj();
    m.attr("base64") = st.base64.obj();
    sup::bind_names(m, st.fastapi, "HTTPException");
    sup::bind_names(m, st.gatekit, "get_setting");
    sup::bind_names(m, st.clockkit, "utc_now_naive");
    sup::bind_names(m, st.models, "OnlineBookingConnection");
    m.attr("crypto") = st.crypto.obj();
    m.attr("edition") = st.edition.obj();
    m.attr("rules") = st.rules.obj();

    m.attr("CODE_PREFIX") = kCodePrefix;
    py::object compile = m.attr("re").attr("compile");
    m.attr("_BRANCH_RE") = compile("^[a-z0-9](?:[a-z0-9-]{0,30}[a-z0-9])?$");
    m.attr("_HOST_RE") = compile("^[a-z0-9](?:[a-z0-9.-]{0,251}[a-z0-9])$");
    m.attr("_KEY_RE") = compile("^[0-9a-f]{64}$");
    m.attr("KEY_ISSUED") = kKeyIssued;
    m.attr("KEY_REVOKED") = kKeyRevoked;
    m.attr("MAX_ADMIN_BYTES") = kMaxAdminBytes;

    register_codes(m);
    register_registry(m);
    register_messages(m);
    register_apply(m);

    sup::set_all(m,
                 "CODE_PREFIX KEY_ISSUED KEY_REVOKED MAX_ADMIN_BYTES encode_code decode_code list_codes issue_code "
                 "remove_from_directory admin_messages apply_code");
}
