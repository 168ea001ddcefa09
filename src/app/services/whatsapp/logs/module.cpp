// WhatsApp message logs: one row per template message tried, completed with
// the platform's answer and its later delivery reports; the campaign counters
// derived from them; the log documents; the webhook's token and signature
// checks and its delivery statuses.
#include "logs.hpp"

namespace logs {

sup::Globals G;

py::str status_word(py::handle status) { return sup::lower(sup::strip(sup::str_none_as_empty(status))); }

bool is_terminal(py::handle word) { return G("_TERMINAL_STATUSES").contains(word); }

}  // namespace logs

using namespace logs;

namespace logs {
State st;
}  // namespace logs

SUP_MODULE(logs, "WhatsApp message logs, their documents, campaign counters and the webhook.") {
    G.bind(m);
    sup::bind_names(m, st.typing, "Any Optional");
    sup::bind_names(m, st.sqlmodel, "Session select");
    sup::bind_names(m, st.sqlalchemy, "func");
    sup::bind_names(m, st.models, "WhatsAppCampaign WhatsAppMessageLog");
    sup::bind_names(m, st.gatekit, "Appointment Patient User set_setting utc_now_naive");
    sup::bind_names(m, st.common,
                    "WHATSAPP_PROVIDER_NAME _TERMINAL_STATUSES PreparedMessage safe_json_dict");

    sup::def(m,
             "create_message_log(session: Session, *, appointment_id: Optional[int], patient_id: Optional[int], "
             "actor_user_id: Optional[int], campaign_id: Optional[int], source: str, event_key: str, "
             "prepared: PreparedMessage, clinic_number: str, status: str = 'pending') -> WhatsAppMessageLog",
             &create_message_log);
    sup::def(m,
             "complete_message_log(session: Session, row: WhatsAppMessageLog, *, status: str, "
             "response_data: Any = None, provider_message_id: str = '', error_detail: str = '') "
             "-> WhatsAppMessageLog",
             &complete_message_log);
    sup::def(m, "existing_successful_log(session: Session, event_key: str) -> Optional[WhatsAppMessageLog]",
             &existing_successful_log);
    sup::def(m, "refresh_campaign_metrics(session: Session, campaign_id: int) -> dict", &refresh_campaign_metrics);

    sup::def(m, "serialize_log(session: Session, row: WhatsAppMessageLog) -> dict", &serialize_log);
    sup::def(m, "list_message_logs(session: Session, limit: int = 100) -> list", &list_message_logs);

    sup::def(m, "verify_webhook_token(session: Session, verify_token: Optional[str], *, read_config) -> bool",
             &verify_webhook_token);
    sup::def(m,
             "verify_webhook_signature(session: Session, raw_body: Optional[bytes], signature: Optional[str], *, "
             "read_config) -> bool",
             &verify_webhook_signature);
    sup::def(m, "apply_webhook_status_updates(session: Session, payload: Optional[dict]) -> dict",
             &apply_webhook_status_updates);
}
