// WhatsApp messaging: template and test sends, the appointment reminder
// cycle, bulk campaigns (creation, batches, documents), and the message log
// listing and webhook operations of app.services.whatsapp.logs offered again
// under this module's names.
#include "courier.hpp"

namespace chatcourier {

sup::Globals G;
State st;

void refuse(const char *message) { sup::raise(G("WhatsAppConfigurationError"), message); }

std::vector<py::object> unpack(py::handle value, std::size_t n) {
    std::vector<py::object> items;
    for (py::handle item : value) {
        if (items.size() == n)
            sup::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < n)
        sup::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                         std::to_string(items.size()) + ")");
    return items;
}

}  // namespace chatcourier

using namespace chatcourier;

SUP_MODULE(chatcourier, "WhatsApp template sends, appointment reminders, bulk campaigns and the webhook.") {
    G.bind(m);
    sup::bind_names(m, st.gatekit,
                    "Appointment Patient User _clinic_timezone_name _now_local_naive set_setting utc_now_naive");
    sup::bind_names(m, st.clockkit, "format_clinic_datetime");
    st.engine.bind(m);
    sup::bind_names(m, st.logging_utils, "log_exception log_runtime_event");
    sup::bind_names(m, st.models, "WhatsAppCampaign WhatsAppMessageLog");
    sup::bind_names(m, st.sqlmodel, "Session select");
    sup::bind_names(m, st.common,
                    "DEFAULT_BULK_BATCH_SIZE DEFAULT_TEMPLATE_LANGUAGE MAX_BULK_BATCH_SIZE _CAMPAIGN_AUDIENCE_TYPES "
                    "_SKIP_APPOINTMENT_STATUSES MessageSendResult WhatsAppConfigurationError WhatsAppContext "
                    "normalize_phone_e164 _extract_template_param_keys=extract_template_param_keys "
                    "_read_config=read_config _safe_json_dict=safe_json_dict");
    sup::bind_names(m, st.filters,
                    "PatientCampaignProfile _campaign_filters_summary=campaign_filters_summary "
                    "_campaign_match_pairs=campaign_match_pairs _campaign_template_parts=campaign_template_parts "
                    "_normalize_campaign_filters=normalize_campaign_filters "
                    "_preview_bulk_campaign_audience=preview_bulk_campaign_audience");
    sup::bind_names(m, st.graph_api,
                    "_graph_messages_url=graph_messages_url _perform_graph_request=perform_graph_request");
    sup::bind_names(m, st.templates, "build_context prepare_template_message");
    sup::bind_names(m, st.logs,
                    "_apply_webhook_status_updates=apply_webhook_status_updates _complete_log=complete_message_log "
                    "_create_log=create_message_log _existing_successful_log=existing_successful_log "
                    "_list_message_logs=list_message_logs _refresh_campaign_metrics=refresh_campaign_metrics "
                    "_serialize_log=serialize_log _verify_webhook_token=verify_webhook_token "
                    "_verify_webhook_signature=verify_webhook_signature");

    sup::def(m,
             "send_template_message(session, *, to_phone, context, appointment_id=None, patient_id=None, "
             "actor_user_id=None, campaign_id=None, source='system', event_key='', template_name='', "
             "template_language='', template_preview='')",
             &send_template_message);
    sup::def(m,
             "send_test_message(session, *, to_phone='', actor_user_id=None, patient_name='مريض تجريبي', "
             "date_text='2026-03-29', time_text='03:00 PM', doctor_name='د. تجريبي')",
             &send_test_message);

    sup::def(m, "run_automated_reminder_cycle_with_session(session, *, actor_user_id=None)",
             &run_automated_reminder_cycle_with_session);
    sup::def(m, "run_automated_reminder_cycle()", &run_automated_reminder_cycle);

    sup::def(m, "serialize_campaign(session, campaign)", &serialize_campaign);
    sup::def(m, "list_campaigns(session, limit=30)", &list_campaigns);
    sup::def(m, "create_bulk_campaign(session, *, actor_user_id=None, payload=None)", &create_bulk_campaign);
    sup::def(m, "preview_bulk_campaign_audience(session, *, payload=None)", &preview_bulk_campaign_audience);

    sup::def(m, "_campaign_already_done(session, campaign_id, patient_id)", &campaign_already_done);
    sup::def(m, "process_bulk_campaign_with_session(session, campaign_id, *, actor_user_id=None)",
             &process_bulk_campaign_with_session);
    sup::def(m, "process_bulk_campaign(campaign_id)", &process_bulk_campaign);
    sup::def(m,
             "process_bulk_campaign_until_done_with_session(session, campaign_id, *, actor_user_id=None, "
             "max_cycles=1000)",
             &process_bulk_campaign_until_done_with_session);
    sup::def(m, "process_bulk_campaign_until_done(campaign_id, *, actor_user_id=None, max_cycles=1000)",
             &process_bulk_campaign_until_done);

    sup::def(m, "serialize_log(session, row)", &serialize_log);
    sup::def(m, "list_message_logs(session, limit=100)", &list_message_logs);
    sup::def(m, "verify_webhook_token(session, verify_token)", &verify_webhook_token);
    sup::def(m, "verify_webhook_signature(session, raw_body, signature)", &verify_webhook_signature);
    sup::def(m, "apply_webhook_status_updates(session, payload)", &apply_webhook_status_updates);
}
