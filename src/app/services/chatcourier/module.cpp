// WhatsApp messaging: template and test sends, the appointment reminder
// cycle, bulk campaigns (creation, batches, documents), and the message log
// listing and webhook operations of app.services.whatsapp.logs offered again
// under this module's names.
#include "courier.hpp"

namespace chatcourier {

// Holds the state shared by the whole namespace and the load step that makes the C++ functions
// callable from Python. Loading attaches G to the module, binds host names into it under the names
// that G is later asked for, and then registers each function with its Python signature. From then
// on calls depend on those names: refuse finds its exception class through G, and the campaign
// code checks the shape of host results with unpack.
sup::Globals G;
// The one definition behind the extern declaration; the bindings below read its imports, and
// OwnSession opens its sessions on its engine.
State st;

// The class is looked up on each call, so this works only once the names from st.common are bound.
// It does not return, and callers rely on that: the code after a failed check assumes that the
// check passed.
void refuse(const char *message) { sup::raise(G("WhatsAppConfigurationError"), message); }

std::vector<py::object> unpack(py::handle value, std::size_t n) {
    std::vector<py::object> items;
    for (py::handle item : value) {
        // The test comes before the append, so reading stops at item n + 1 and an endless iterator
        // ends too. With n = 3, a fourth item raises "too many values to unpack (expected 3)".
        if (items.size() == n)
            sup::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    // Two items for n = 3 raise "expected 3, got 2". Past this point the size is exactly n, so
    // callers index 0 to n - 1 without a check.
    if (items.size() < n)
        sup::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                         std::to_string(items.size()) + ")");
    return items;
}

}  // namespace chatcourier

using namespace chatcourier;

SUP_MODULE(chatcourier, "WhatsApp template sends, appointment reminders, bulk campaigns and the webhook.") {
    // G looks names up on this module object, which is why a name replaced there later is seen by
    // the next call.
    G.bind(m);
    sup::bind_names(m, st.gatekit,
                    "Appointment Patient User _clinic_timezone_name _now_local_naive set_setting utc_now_naive");
    sup::bind_names(m, st.clockkit, "format_clinic_datetime");
    st.engine.bind(m);
    sup::bind_names(m, st.logging_utils, "log_exception log_runtime_event");
    sup::bind_names(m, st.models, "WhatsAppCampaign WhatsAppMessageLog");
    sup::bind_names(m, st.sqlmodel, "Session select");
    // An entry `alias=name` binds the host's `name` under `alias`: read_config is reached as
    // G("_read_config"). The lookups are plain strings, so a changed alias must be changed at its
    // G calls too; the compiler does not notice a mismatch.
    sup::bind_names(m, st.common,
                    "DEFAULT_BULK_BATCH_SIZE DEFAULT_TEMPLATE_LANGUAGE MAX_BULK_BATCH_SIZE _CAMPAIGN_AUDIENCE_TYPES "
                    "_SKIP_APPOINTMENT_STATUSES MessageSendResult WhatsAppConfigurationError WhatsAppContext "
                    "normalize_phone_e164 _extract_template_param_keys=extract_template_param_keys "
                    "_read_config=read_config _safe_json_dict=safe_json_dict");
    // preview_bulk_campaign_audience needs its alias, because this module registers a function of
    // that name below, and that function calls the host's one through G.
    sup::bind_names(m, st.filters,
                    "PatientCampaignProfile _campaign_filters_summary=campaign_filters_summary "
                    "_campaign_match_pairs=campaign_match_pairs _campaign_template_parts=campaign_template_parts "
                    "_normalize_campaign_filters=normalize_campaign_filters "
                    "_preview_bulk_campaign_audience=preview_bulk_campaign_audience");
    sup::bind_names(m, st.graph_api,
                    "_graph_messages_url=graph_messages_url _perform_graph_request=perform_graph_request");
    sup::bind_names(m, st.templates, "build_context prepare_template_message");
    // The underscore keeps the host functions apart from the fronts registered below under the
    // plain names. Bound as serialize_log, the host function would be replaced by this module's
    // serialize_log, whose G lookup would then find itself and recurse.
    sup::bind_names(m, st.logs,
                    "_apply_webhook_status_updates=apply_webhook_status_updates _complete_log=complete_message_log "
                    "_create_log=create_message_log _existing_successful_log=existing_successful_log "
                    "_list_message_logs=list_message_logs _refresh_campaign_metrics=refresh_campaign_metrics "
                    "_serialize_log=serialize_log _verify_webhook_token=verify_webhook_token "
                    "_verify_webhook_signature=verify_webhook_signature");

    // The signature text gives Python the names and defaults; parameters after `*` are
    // keyword-only. Its order must match the C++ parameters, as all of them are py::handle and a
    // swapped pair would still compile.
    sup::def(m,
             "send_template_message(session, *, to_phone, context, appointment_id=None, patient_id=None, "
             "actor_user_id=None, campaign_id=None, source='system', event_key='', template_name='', "
             "template_language='', template_preview='')",
             &send_template_message,
             "Sends one WhatsApp template message through the Cloud API and logs it. An event key\n"
             "already sent successfully is not sent again: the result is 'skipped_duplicate'. Returns\n"
             "a MessageSendResult (ok, status 'accepted' or 'skipped_duplicate', provider_message_id,\n"
             "log_id, response_data). Raises WhatsAppConfigurationError (Arabic message) while WhatsApp\n"
             "is off or the clinic number, phone number id or access token is missing, the template\n"
             "preparation's refusals, and the provider's error (the log marked failed first).");
    sup::def(m,
             "send_test_message(session, *, to_phone='', actor_user_id=None, patient_name='مريض تجريبي', "
             "date_text='2026-03-29', time_text='03:00 PM', doctor_name='د. تجريبي')",
             &send_test_message,
             "Sends the reminder template to a test number with sample patient, date, time and doctor.\n"
             "Returns send_template_message's result. Raises WhatsAppConfigurationError (Arabic\n"
             "message) without a test number, and what send_template_message raises.");

    sup::def(m, "run_automated_reminder_cycle_with_session(session, *, actor_user_id=None)",
             &run_automated_reminder_cycle_with_session,
             "Sends the reminders of the appointments starting within the scan window after the lead\n"
             "time, once per appointment (by event key); a failing recipient is logged and counted.\n"
             "Returns {'ok', 'ran', 'reason', 'checked', 'sent', 'failed', 'skipped', 'window_start',\n"
             "'window_end'}, or {'ok': True, 'ran': False, 'reason': 'whatsapp_disabled' |\n"
             "'automation_disabled' | 'config_incomplete'}. Raises the database's errors.");
    sup::def(m, "run_automated_reminder_cycle()", &run_automated_reminder_cycle,
             "Runs run_automated_reminder_cycle_with_session in a session of its own. Returns its\n"
             "result. Raises what it raises.");

    sup::def(m, "serialize_campaign(session, campaign)", &serialize_campaign,
             "Returns a bulk campaign as the API shows it: its title, audience, template, batch size,\n"
             "status, counters, filters, times and creator's name. Raises the database's errors.");
    // The 30 here repeats kDefaultListLimit, which list_campaigns uses when None or 0 is passed;
    // change both together.
    sup::def(m, "list_campaigns(session, limit=30)", &list_campaigns,
             "Returns the newest campaigns (at most `limit`, 1 to 100) as serialize_campaign gives\n"
             "them. Raises ValueError or TypeError for a limit int() refuses.");
    // With the payload left out, audience, title and batch size take their defaults, and the
    // template parts are worked out from an empty dict.
    sup::def(m, "create_bulk_campaign(session, *, actor_user_id=None, payload=None)", &create_bulk_campaign,
             "Creates a pending bulk campaign from its title, audience type and filters, template and\n"
             "batch size, with its audience counted, and commits. Returns the campaign's dict. Raises\n"
             "WhatsAppConfigurationError (Arabic message) while WhatsApp is off, its Cloud API settings\n"
             "are incomplete, or for an unsupported audience type.");
    sup::def(m, "preview_bulk_campaign_audience(session, *, payload=None)", &preview_bulk_campaign_audience,
             "Returns the audience a campaign payload would reach (counts and a sample), without\n"
             "creating anything. Raises the audience rules' refusals.");

    sup::def(m, "_campaign_already_done(session, campaign_id, patient_id)", &campaign_already_done);
    sup::def(m, "process_bulk_campaign_with_session(session, campaign_id, *, actor_user_id=None)",
             &process_bulk_campaign_with_session,
             "Sends one batch of a campaign: the pending recipients without a successful send, up to\n"
             "the batch size; the campaign goes running, then completed once nothing is left; its\n"
             "counters are recounted; each write is committed. Returns the campaign's dict (with\n"
             "remaining_estimated). A completed campaign is returned as it is. Raises\n"
             "WhatsAppConfigurationError (Arabic message) for an unknown campaign or while WhatsApp is\n"
             "off.");
    // There is no actor_user_id parameter here, unlike in the other functions that process
    // batches.
    sup::def(m, "process_bulk_campaign(campaign_id)", &process_bulk_campaign,
             "Runs process_bulk_campaign_with_session in a session of its own. Returns its result.\n"
             "Raises what it raises.");
    // max_cycles counts batches, not recipients: at a batch size of 50, the default of 1000 covers
    // up to 50,000 recipients in one call.
    sup::def(m,
             "process_bulk_campaign_until_done_with_session(session, campaign_id, *, actor_user_id=None, "
             "max_cycles=1000)",
             &process_bulk_campaign_until_done_with_session,
             "Sends batches of a campaign until it is completed or nothing remains, at most\n"
             "`max_cycles` (at least 1) batches. Returns the last batch's campaign dict. Raises what\n"
             "process_bulk_campaign_with_session raises.");
    sup::def(m, "process_bulk_campaign_until_done(campaign_id, *, actor_user_id=None, max_cycles=1000)",
             &process_bulk_campaign_until_done,
             "Runs process_bulk_campaign_until_done_with_session in a session of its own. Returns its\n"
             "result. Raises what it raises.");

    sup::def(m, "serialize_log(session, row)", &serialize_log,
             "Returns a message log as the API shows it (the logs module's serialize_log). Raises the\n"
             "database's errors.");
    // The limit is passed on unchanged; the front does no clamping of its own, unlike
    // list_campaigns.
    sup::def(m, "list_message_logs(session, limit=100)", &list_message_logs,
             "Returns the newest message logs, at most `limit` (1 to 300). Raises ValueError or\n"
             "TypeError for a limit int() refuses.");
    // The front hands over this module's _read_config, so replacing that attribute changes the
    // configuration reader that both webhook checks are given.
    sup::def(m, "verify_webhook_token(session, verify_token)", &verify_webhook_token,
             "Returns whether a webhook verification token equals the configured one (constant-time);\n"
             "False while none is configured. Raises the configuration read's errors.");
    // A null body is checked as empty bytes and a null signature as an empty string.
    sup::def(m, "verify_webhook_signature(session, raw_body, signature)", &verify_webhook_signature,
             "Returns whether the 'sha256=' signature is the HMAC-SHA256 of the raw body under the\n"
             "configured app secret; False without a secret. Raises the configuration read's errors.");
    sup::def(m, "apply_webhook_status_updates(session, payload)", &apply_webhook_status_updates,
             "Applies a webhook's delivery statuses to the message logs (the logs module's\n"
             "apply_webhook_status_updates). Returns {'ok': True, 'updated', 'statuses'}. Raises the\n"
             "database's errors.");
}
