// Message log documents: one log with the names of its patient, appointment,
// campaign and acting user, and the newest logs as documents.
#include "logs.hpp"

using namespace pybind11::literals;

namespace logs {

namespace {

// Turns stored message logs into dictionaries for display. list_message_logs bounds the limit,
// reads the newest rows and passes each to serialize_log, which looks up the related rows and
// merges their names with the log's own fields. Nothing here writes or commits.
constexpr long long kDefaultLimit = 100;
constexpr long long kMaxLimit = 300;

// The row of `model` whose key is the reference, or None when the reference is unset or finds none.
py::object related(py::handle session, const char *model, py::handle reference) {
    // None, 0 or an empty reference is answered without asking the session.
    if (!sup::truthy(reference)) return py::none();
    return session.attr("get")(G(model), sup::to_int(reference));
}

// int(v) when v is set, else None
py::object id_or_none(py::handle v) { return sup::truthy(v) ? sup::to_int(v) : py::none(); }

// Lets a missing related row give None for its fields, so a log whose patient is gone can still be
// shown.
py::object attr_of_or_none(py::handle related_row, const char *name) {
    return related_row.is_none() ? py::none() : sup::getattr(related_row, name);
}

// The acting user's full name, else the user name, trimmed; None when that leaves nothing.
py::object actor_name(py::handle user) {
    if (user.is_none()) return py::none();
    py::object name = sup::getattr(user, "full_name");
    // The user name steps in when the full name is None or empty; this choice is made before the
    // trimming.
    if (!sup::truthy(name)) name = sup::getattr(user, "username");
    py::str trimmed = sup::stripped_str_or_empty(name);
    if (!sup::truthy(trimmed)) return py::none();
    return trimmed;
}

}  // namespace

py::object serialize_log(py::handle session, py::handle row) {
    // Up to four lookups are made for each log, so a listing of 100 logs can ask the session for
    // as many as 400 related rows.
    py::object patient = related(session, "Patient", sup::getattr(row, "patient_id"));
    py::object appointment = related(session, "Appointment", sup::getattr(row, "appointment_id"));
    py::object user = related(session, "User", sup::getattr(row, "actor_user_id"));
    py::object campaign = related(session, "WhatsAppCampaign", sup::getattr(row, "campaign_id"));

    // Unset text columns are shown as "", whereas unset times, references and looked-up names stay
    // None. Readers of the document can rely on every key being present.
    auto text_of = [&](const char *name) { return sup::str_or_empty(sup::getattr(row, name)); };
    py::object body_params_json = sup::getattr(row, "body_params_json");
    // The id keys come from the log's own columns and not from the related rows, so a reference
    // that finds nothing still shows its id beside a None name.
    return py::dict(
        "id"_a = sup::int_or_zero(sup::getattr(row, "id")), "created_at"_a = sup::getattr(row, "created_at"),
        "updated_at"_a = sup::getattr(row, "updated_at"),
        "appointment_id"_a = id_or_none(sup::getattr(row, "appointment_id")),
        "patient_id"_a = id_or_none(sup::getattr(row, "patient_id")),
        "campaign_id"_a = id_or_none(sup::getattr(row, "campaign_id")),
        "campaign_title"_a = attr_of_or_none(campaign, "title"),
        "patient_name"_a = attr_of_or_none(patient, "full_name"),
        "patient_file_no"_a = attr_of_or_none(patient, "global_file_no"),
        "appointment_start_at"_a = attr_of_or_none(appointment, "start_at"), "actor_name"_a = actor_name(user),
        "source"_a = text_of("source"), "event_key"_a = text_of("event_key"),
        "provider_name"_a = text_of("provider_name"), "provider_message_id"_a = text_of("provider_message_id"),
        "template_name"_a = text_of("template_name"), "template_language"_a = text_of("template_language"),
        "to_number"_a = text_of("to_number"), "clinic_number"_a = text_of("clinic_number"),
        "preview_text"_a = text_of("preview_text"),
        "body_params"_a = G("safe_json_dict")(sup::truthy(body_params_json) ? body_params_json : py::str("{}")),
        "status"_a = text_of("status"), "error_detail"_a = text_of("error_detail"),
        "sent_at"_a = sup::getattr(row, "sent_at"), "delivered_at"_a = sup::getattr(row, "delivered_at"),
        "read_at"_a = sup::getattr(row, "read_at"), "failed_at"_a = sup::getattr(row, "failed_at"));
}

py::object list_message_logs(py::handle session, py::handle limit) {
    // None and 0 both mean the default, so a limit of 0 gives up to 100 logs and not one.
    py::object asked = sup::truthy(limit) ? sup::to_int(limit) : py::int_(kDefaultLimit);
    // The bounds are compared as Python integers before the conversion to long long, so a number
    // too large for 64 bits becomes 300 and cannot overflow. A limit of -5 becomes 1, and 50 stays
    // 50.
    long long n = sup::greater(asked, py::int_(kMaxLimit)) ? kMaxLimit
                  : sup::less(asked, py::int_(1))          ? 1
                                                            : sup::to_ll(asked);
    py::object Log = G("WhatsAppMessageLog");
    // Newest means highest id here; created_at plays no part in the order.
    py::object stmt = G("select")(Log).attr("order_by")(Log.attr("id").attr("desc")()).attr("limit")(n);
    py::list out;
    for (py::handle row : sup::all(session, stmt)) out.append(serialize_log(session, row));
    return out;
}

}  // namespace logs
