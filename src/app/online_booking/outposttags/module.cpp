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

namespace {

struct State {
    static constexpr sup::Imports imports{
        .at_load = {"json", "re", "base64", "app.online_booking.crypto", "app.online_booking.edition",
                    "app.online_booking.rules", "fastapi", "app.gatekit", "app.clockkit", "app.online_booking.models"},
        .at_call = {"app.cloud_services.branch_settings"}};
};

}  // namespace

SUP_MODULE(outposttags, "Booking-page branch codes, their registry, the worker messages and applying a code.",
           State::imports) {
    G.bind(m);
    m.attr("json") = sup::import("json");
    m.attr("re") = sup::import("re");
    m.attr("base64") = sup::import("base64");
    sup::bind_names(m, "fastapi", "HTTPException");
    sup::bind_names(m, "app.gatekit", "get_setting");
    sup::bind_names(m, "app.clockkit", "utc_now_naive");
    sup::bind_names(m, "app.online_booking.models", "OnlineBookingConnection");
    m.attr("crypto") = sup::import("app.online_booking.crypto");
    m.attr("edition") = sup::import("app.online_booking.edition");
    m.attr("rules") = sup::import("app.online_booking.rules");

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
