// The appointment reminder cycle.
//
// One run: stop at once when messaging or automation is switched off or the
// configuration is incomplete; otherwise read the appointments that start in
// [now + lead, now + lead + window) of the clinic's local time, ordered by
// start then id, and for each one that is not in a skipped status and has a
// patient with a usable phone send the reminder template under the event key
// "appointment:<id>:reminder:<lead>", so later runs whose window still covers
// it answer a duplicate. A send that raises counts as failed and is logged;
// the session is rolled back then, so the failure's leftovers cannot break the
// following reminders nor the last-run setting written at the end.
#include "courier.hpp"

using namespace pybind11::literals;

namespace chatcourier {

namespace {

py::dict stopped(const char *reason) { return py::dict("ok"_a = true, "ran"_a = false, "reason"_a = reason); }

py::object minutes(py::handle n) { return st.timedelta.get()("minutes"_a = n); }

// session.get(model, int(reference or 0))
py::object row_by_reference(py::handle session, const char *model, py::handle reference) {
    return session.attr("get")(G(model), sup::int_or_zero(reference));
}

}  // namespace

py::object run_automated_reminder_cycle_with_session(py::handle session, py::handle actor_user_id) {
    py::object config = G("_read_config")(session);
    if (!sup::truthy(sup::getattr(config, "enabled"))) return stopped("whatsapp_disabled");
    if (!sup::truthy(sup::getattr(config, "automated_enabled"))) return stopped("automation_disabled");
    if (!sup::truthy(sup::getattr(config, "is_ready"))) return stopped("config_incomplete");

    py::object now = G("_now_local_naive")();
    py::object lead = sup::getattr(config, "reminder_lead_minutes");
    py::object start = now + minutes(lead);
    py::object end = start + minutes(sup::getattr(config, "scan_window_minutes"));

    py::object Appointment = G("Appointment");
    py::object start_at = Appointment.attr("start_at");
    py::object stmt = G("select")(Appointment)
                          .attr("where")(sup::sql_ge(start_at, start), sup::sql_lt(start_at, end))
                          .attr("order_by")(start_at.attr("asc")(), Appointment.attr("id").attr("asc")());
    py::list appointments = sup::all(session, stmt);

    long long sent = 0, failed = 0, skipped = 0;
    py::object format = G("format_clinic_datetime");
    py::object window_start = format(start, G("_clinic_timezone_name")(session));
    py::object window_end = format(end, G("_clinic_timezone_name")(session));

    py::object skip_statuses = G("_SKIP_APPOINTMENT_STATUSES");
    for (py::handle appointment : appointments) {
        py::str status = sup::lower(sup::strip(sup::str_none_as_empty(sup::getattr(appointment, "status"))));
        if (skip_statuses.contains(status)) {
            ++skipped;
            continue;
        }
        py::object patient = row_by_reference(session, "Patient", sup::getattr(appointment, "patient_id"));
        py::object doctor = row_by_reference(session, "User", sup::getattr(appointment, "doctor_user_id"));
        py::object phone = py::str("");
        if (!patient.is_none())
            phone = G("normalize_phone_e164")(sup::str_or_empty(sup::getattr(patient, "phone")),
                                              sup::getattr(config, "default_country_code"));
        if (patient.is_none() || !sup::truthy(phone)) {
            ++skipped;
            continue;
        }
        py::object context = G("build_context")(session, "appointment"_a = appointment, "patient"_a = patient,
                                                "doctor"_a = doctor);
        py::object appointment_id = sup::getattr(appointment, "id");
        py::object patient_id = sup::getattr(patient, "id");
        py::object event_key = py::str("appointment:{}:reminder:{}").format(sup::to_int(appointment_id), lead);

        try {
            py::object result = G("send_template_message")(
                session, "to_phone"_a = phone, "context"_a = context, "appointment_id"_a = sup::to_int(appointment_id),
                "patient_id"_a = sup::to_int(patient_id), "actor_user_id"_a = actor_user_id,
                "source"_a = "appointment_reminder", "event_key"_a = event_key,
                "template_name"_a = sup::getattr(config, "reminder_template_name"),
                "template_language"_a = sup::getattr(config, "reminder_template_language"),
                "template_preview"_a = sup::getattr(config, "reminder_template_preview"));
            if (sup::truthy(sup::getattr(result, "ok")) && !sup::truthy(sup::getattr(result, "skipped_duplicate")))
                ++sent;
            else
                ++skipped;
        } catch (py::error_already_set &e) {
            sup::roll_back_for(session, e);
            if (!sup::is_ordinary(e)) throw;
            ++failed;
            G("log_exception")("whatsapp_reminder_item_failed", e.value(), "appointment_id"_a = appointment_id,
                               "patient_id"_a = patient_id);
        }
    }

    G("set_setting")(session, "whatsapp.last_reminder_run_at", sup::iso_datetime(G("utc_now_naive")()));
    return py::dict("ok"_a = true, "ran"_a = true, "reason"_a = "processed", "checked"_a = py::len(appointments),
                    "sent"_a = sent, "failed"_a = failed, "skipped"_a = skipped, "window_start"_a = window_start,
                    "window_end"_a = window_end);
}

py::object run_automated_reminder_cycle() {
    OwnSession session;
    return run_automated_reminder_cycle_with_session(session.get(), py::none());
}

}  // namespace chatcourier
