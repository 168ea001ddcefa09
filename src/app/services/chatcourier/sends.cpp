// Template and test sends.
//
// Every message goes through send_template_message: the configuration is
// checked, an event key that already has a successful log answers that log as
// a duplicate without sending, the host prepares the message, a "pending" log
// is committed before the request leaves, and the log is completed "accepted"
// with the platform's message id, or "failed" with the error, which is then
// raised again unchanged.
//
// A failure after the request rolls the session back before anything is
// recorded (a completion refused at commit leaves it unusable), then records
// the outcome in a fresh transaction: the platform's acceptance and message id
// when the platform took the message, so that it is not sent again, otherwise
// or when that write is refused too "failed". A write that fails in this is
// rolled back in turn; the caller gets the original error and a usable
// session.
#include "courier.hpp"

using namespace pybind11::literals;

namespace chatcourier {

namespace {

// The platform's message id: answer["messages"][0]["id"] as text, "" when the
// answer is no object or has no non-empty "messages" list. A first element
// that is not an object raises (AttributeError), as reading it with .get does.
py::str provider_message_id(py::handle answer) {
    if (!PyDict_Check(answer.ptr())) return py::str("");
    py::object messages = sup::mapping_get(answer, "messages");
    if (!PyList_Check(messages.ptr()) || PyList_GET_SIZE(messages.ptr()) == 0) return py::str("");
    py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(messages.ptr(), 0));
    return sup::str_or_empty(first.attr("get")("id"));
}

// One write of a send's outcome; a failure of it is rolled back and answered
// false, so that the send's own error is the one the caller sees.
template <class Write>
bool record(py::handle session, Write write) {
    try {
        write();
        return true;
    } catch (py::error_already_set &failure) {
        sup::roll_back_for(session, failure);
        if (!sup::is_ordinary(failure)) throw;
        return false;
    }
}

void check_configuration(py::handle config) {
    if (!sup::truthy(sup::getattr(config, "enabled"))) refuse("واتساب غير مفعل من الإعدادات");
    if (!sup::truthy(sup::getattr(config, "clinic_number"))) refuse("رقم واتساب العيادة مطلوب");
    if (!sup::truthy(sup::getattr(config, "phone_number_id"))) refuse("Phone Number ID مطلوب");
    if (!sup::truthy(sup::getattr(config, "access_token"))) refuse("Access Token مطلوب");
}

}  // namespace

py::object send_template_message(py::handle session, py::handle to_phone, py::handle context,
                                 py::handle appointment_id, py::handle patient_id, py::handle actor_user_id,
                                 py::handle campaign_id, py::handle source, py::handle event_key,
                                 py::handle template_name, py::handle template_language,
                                 py::handle template_preview) {
    py::object config = G("_read_config")(session);
    check_configuration(config);

    py::object earlier = G("_existing_successful_log")(session, event_key);
    if (!earlier.is_none())
        return G("MessageSendResult")(
            "ok"_a = true, "status"_a = "skipped_duplicate",
            "provider_message_id"_a = sup::str_or_empty(sup::getattr(earlier, "provider_message_id")),
            "skipped_duplicate"_a = true, "log_id"_a = sup::int_or_zero(sup::getattr(earlier, "id")));

    py::object prepared =
        G("prepare_template_message")(session, "to_phone"_a = to_phone, "template_name"_a = template_name,
                                      "template_language"_a = template_language, "context"_a = context,
                                      "template_preview"_a = template_preview);
    py::object row = G("_create_log")(session, "appointment_id"_a = appointment_id, "patient_id"_a = patient_id,
                                      "actor_user_id"_a = actor_user_id, "campaign_id"_a = campaign_id,
                                      "source"_a = source, "event_key"_a = event_key, "prepared"_a = prepared,
                                      "clinic_number"_a = sup::getattr(config, "clinic_number"));
    py::object log_id = sup::getattr(row, "id");
    py::object taken_answer, taken_id;  // set once the platform took the message
    bool recorded = false;             // the acceptance is committed
    try {
        py::object url =
            G("_graph_messages_url")(sup::getattr(config, "api_version"), sup::getattr(config, "phone_number_id"));
        py::object answer = G("_perform_graph_request")("url"_a = url,
                                                        "access_token"_a = sup::getattr(config, "access_token"),
                                                        "payload"_a = sup::getattr(prepared, "payload"));
        py::str message_id = provider_message_id(answer);
        taken_answer = answer;
        taken_id = message_id;
        G("_complete_log")(session, row, "status"_a = "accepted", "response_data"_a = answer,
                           "provider_message_id"_a = message_id);
        recorded = true;
        G("log_runtime_event")("whatsapp_message_sent", "appointment_id"_a = appointment_id,
                               "patient_id"_a = patient_id, "campaign_id"_a = campaign_id,
                               "log_id"_a = log_id, "source"_a = source);
        return G("MessageSendResult")("ok"_a = true, "status"_a = "accepted", "provider_message_id"_a = message_id,
                                      "log_id"_a = log_id, "response_data"_a = answer);
    } catch (py::error_already_set &e) {
        sup::roll_back_for(session, e);
        if (!sup::is_ordinary(e)) throw;
        if (!recorded && taken_id)
            recorded = record(session, [&] {
                G("_complete_log")(session, row, "status"_a = "accepted", "response_data"_a = taken_answer,
                                   "provider_message_id"_a = taken_id);
            });
        if (!recorded)
            record(session, [&] {
                G("_complete_log")(session, row, "status"_a = "failed", "error_detail"_a = sup::to_str(e.value()));
            });
        G("log_exception")("whatsapp_message_failed", e.value(), "appointment_id"_a = appointment_id,
                           "patient_id"_a = patient_id, "campaign_id"_a = campaign_id, "log_id"_a = log_id,
                           "source"_a = source);
        throw;
    }
}

py::object send_test_message(py::handle session, py::handle to_phone, py::handle actor_user_id,
                             py::handle patient_name, py::handle date_text, py::handle time_text,
                             py::handle doctor_name) {
    py::object config = G("_read_config")(session);
    py::object chosen = sup::truthy(to_phone) ? py::reinterpret_borrow<py::object>(to_phone)
                                              : sup::getattr(config, "test_recipient");
    py::str recipient = sup::stripped_str_or_empty(chosen);
    if (!sup::truthy(recipient)) refuse("رقم اختبار واتساب مطلوب");

    py::object context = G("build_context")(session, "patient_name"_a = patient_name, "date_text"_a = date_text,
                                            "time_text"_a = time_text, "doctor_name"_a = doctor_name);
    return G("send_template_message")(
        session, "to_phone"_a = recipient, "context"_a = context, "appointment_id"_a = py::none(),
        "patient_id"_a = py::none(), "actor_user_id"_a = actor_user_id, "source"_a = "manual_test",
        "event_key"_a = "", "template_name"_a = sup::getattr(config, "reminder_template_name"),
        "template_language"_a = sup::getattr(config, "reminder_template_language"),
        "template_preview"_a = sup::getattr(config, "reminder_template_preview"));
}

}  // namespace chatcourier
