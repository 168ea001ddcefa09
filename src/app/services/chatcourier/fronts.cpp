// The log listing and the webhook operations of app.services.whatsapp.logs,
// offered under this module's names: the webhook checks read the host's
// configuration reader, and null arguments become empty values.
#include "courier.hpp"

using namespace pybind11::literals;

namespace chatcourier {

py::object serialize_log(py::handle session, py::handle row) { return G("_serialize_log")(session, row); }

py::object list_message_logs(py::handle session, py::handle limit) {
    return G("_list_message_logs")(session, "limit"_a = limit);
}

py::object verify_webhook_token(py::handle session, py::handle verify_token) {
    return G("_verify_webhook_token")(session, verify_token, "read_config"_a = G("_read_config"));
}

py::object verify_webhook_signature(py::handle session, py::handle raw_body, py::handle signature) {
    return G("_verify_webhook_signature")(session, sup::truthy(raw_body) ? raw_body : py::bytes(""),
                                          sup::truthy(signature) ? signature : py::str(""),
                                          "read_config"_a = G("_read_config"));
}

py::object apply_webhook_status_updates(py::handle session, py::handle payload) {
    return G("_apply_webhook_status_updates")(session, sup::truthy(payload) ? payload : py::dict());
}

}  // namespace chatcourier
