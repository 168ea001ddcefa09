// The webhook of the WhatsApp platform: the subscription's verify token, the
// "sha256=" signature of event bodies, and the delivery statuses they report.
//
// Both checks compare in constant time. A status post is walked entry ->
// changes -> value -> statuses; each item that names a known message id
// completes the newest log carrying that id (its delivery word when it is one
// of "sent", "delivered", "read", "failed", else the log's present status),
// with the whole item as the response data. Parts of a post that are not of
// the platform's shape (a member that is not a list of maps, a value that is
// not a map) are passed over.
#include "logs.hpp"

#include <sup/digest.hpp>

using namespace pybind11::literals;

namespace logs {

namespace {

const char *const kSignaturePrefix = "sha256=";

// mapping.get(key) or [] when it is a list, else []: the lists of a status post.
py::list list_member(py::handle mapping, const char *key) {
    py::object v = sup::mapping_get(mapping, key);
    if (PyList_Check(v.ptr())) return py::reinterpret_borrow<py::list>(v);
    return py::list();
}

bool is_delivery_word(py::handle word) {
    return sup::str_eq(word, "sent") || sup::str_eq(word, "delivered") || sup::str_eq(word, "read") ||
           sup::str_eq(word, "failed");
}

// The "title" of the item's first error, else the log's present error text, else "".
py::str failure_detail(py::handle item, py::handle log) {
    py::object errors = sup::mapping_get(item, "errors");
    py::object title = py::none();
    if (PyList_Check(errors.ptr()) && PyList_GET_SIZE(errors.ptr()) > 0) {
        py::handle first = PyList_GET_ITEM(errors.ptr(), 0);
        if (sup::is_mapping(first)) title = sup::mapping_get(first, "title");
    }
    if (sup::truthy(title)) return sup::to_str(title);
    return sup::str_or_empty(sup::getattr(log, "error_detail"));
}

py::object newest_log_with_message_id(py::handle session, py::handle message_id) {
    py::object Log = G("WhatsAppMessageLog");
    py::object stmt = G("select")(Log)
                          .attr("where")(sup::sql_eq(Log.attr("provider_message_id"), message_id))
                          .attr("order_by")(Log.attr("id").attr("desc")())
                          .attr("limit")(1);
    return sup::first(session, stmt);
}

}  // namespace

py::object verify_webhook_token(py::handle session, py::handle verify_token, py::handle read_config) {
    py::object config = read_config(session);
    py::str expected = sup::strip(sup::str_none_as_empty(sup::getattr(config, "verify_token")));
    if (!sup::truthy(expected)) return py::bool_(false);
    return py::bool_(sup::digest_equals(sup::utf8(expected), sup::utf8(sup::strip(sup::str_none_as_empty(verify_token)))));
}

py::object verify_webhook_signature(py::handle session, py::handle raw_body, py::handle signature,
                                    py::handle read_config) {
    py::object config = read_config(session);
    py::str secret = sup::strip(sup::str_none_as_empty(sup::getattr_or_none(config, "app_secret")));
    if (!sup::truthy(secret)) return py::bool_(false);
    py::str header = sup::strip(sup::str_none_as_empty(signature));
    if (!sup::startswith(header, py::str(kSignaturePrefix))) return py::bool_(false);
    py::object body = sup::truthy(raw_body) ? py::reinterpret_borrow<py::object>(raw_body) : py::bytes("");
    std::string expected = kSignaturePrefix + std::string(sup::hmac_sha256_hex(sup::utf8(secret), body));
    return py::bool_(sup::digest_equals(expected, sup::utf8(header)));
}

py::object apply_webhook_status_updates(py::handle session, py::handle payload) {
    py::object post = sup::truthy(payload) ? py::reinterpret_borrow<py::object>(payload) : py::dict();
    long long updated = 0;
    py::list statuses;
    if (!sup::is_mapping(post)) return py::dict("ok"_a = true, "updated"_a = updated, "statuses"_a = statuses);

    for (py::handle entry : list_member(post, "entry")) {
        if (!sup::is_mapping(entry)) continue;
        for (py::handle change : list_member(entry, "changes")) {
            if (!sup::is_mapping(change)) continue;
            py::object value = sup::mapping_get(change, "value");
            if (!sup::is_mapping(value)) continue;
            for (py::handle item : list_member(value, "statuses")) {
                if (!sup::is_mapping(item)) continue;
                py::str message_id = sup::stripped_str_or_empty(sup::mapping_get(item, "id"));
                py::str word = sup::lower(sup::stripped_str_or_empty(sup::mapping_get(item, "status")));
                if (!sup::truthy(message_id) || !sup::truthy(word)) continue;
                py::object log = newest_log_with_message_id(session, message_id);
                if (log.is_none()) continue;
                statuses.append(word);
                py::object new_status = is_delivery_word(word) ? py::object(word) : sup::getattr(log, "status");
                py::object error_detail = sup::str_eq(word, "failed") ? py::object(failure_detail(item, log))
                                                                      : sup::getattr(log, "error_detail");
                complete_message_log(session, log, new_status, item, message_id, error_detail);
                ++updated;
            }
        }
    }
    if (updated > 0)
        G("set_setting")(session, "whatsapp.last_webhook_status_at", sup::iso_datetime(G("utc_now_naive")()));
    return py::dict("ok"_a = true, "updated"_a = updated, "statuses"_a = statuses);
}

}  // namespace logs
