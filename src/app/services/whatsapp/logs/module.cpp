// WhatsApp message logs: one row per template message tried, completed with
// the platform's answer and its later delivery reports; the campaign counters
// derived from them; the log documents; the webhook's token and signature
// checks and its delivery statuses.
#include "logs.hpp"

namespace logs {

// Defines the status helpers shared by the message log sources and publishes their functions to
// Python. On import the module is attached to `G`, the host names are bound to it, and each
// function is registered with its Python signature and help text. A message usually passes through
// create_message_log, then complete_message_log with the outcome, which in turn refreshes the
// campaign. Callers and tests may replace a bound name, since the functions read it through `G` at
// each call.
sup::Globals G;

// None becomes "" and " Read " becomes "read", so statuses that differ in case or outer blanks
// compare equal.
py::str status_word(py::handle status) { return sup::lower(sup::strip(sup::str_none_as_empty(status))); }

// A plain membership test that does not normalise: pass it a word from status_word, or " Sent "
// will not match "sent".
bool is_terminal(py::handle word) { return G("_TERMINAL_STATUSES").contains(word); }

}  // namespace logs

using namespace logs;

namespace logs {
State st;
}  // namespace logs

SUP_MODULE(logs, "WhatsApp message logs, their documents, campaign counters and the webhook.") {
    // Comes first because the functions registered below find their models and helpers through
    // `G`.
    G.bind(m);
    // Any and Optional appear in the signature texts below.
    sup::bind_names(m, st.typing, "Any Optional");
    sup::bind_names(m, st.sqlmodel, "Session select");
    sup::bind_names(m, st.sqlalchemy, "func");
    sup::bind_names(m, st.models, "WhatsAppCampaign WhatsAppMessageLog");
    sup::bind_names(m, st.gatekit, "Appointment Patient User set_setting utc_now_naive");
    sup::bind_names(m, st.common,
                    "WHATSAPP_PROVIDER_NAME _TERMINAL_STATUSES PreparedMessage safe_json_dict");

    // The names in the signature follow the order of the C++ parameters. All ten of those are
    // py::handle, so two swapped ones would still compile; change both places together.
    sup::def(m,
             "create_message_log(session: Session, *, appointment_id: Optional[int], patient_id: Optional[int], "
             "actor_user_id: Optional[int], campaign_id: Optional[int], source: str, event_key: str, "
             "prepared: PreparedMessage, clinic_number: str, status: str = 'pending') -> WhatsAppMessageLog",
             &create_message_log,
             "Records a WhatsApp message about to be sent (or skipped): its appointment, patient,\n"
             "actor, campaign, source ('system' when blank), event key, the prepared template, numbers,\n"
             "preview and body parameters, and status; a terminal status stamps sent_at. Commits and\n"
             "returns the new WhatsAppMessageLog row. Raises the database's errors.");
    // The defaults act differently: without response_data or provider_message_id the stored value
    // stays, but without error_detail the stored error is cleared.
    sup::def(m,
             "complete_message_log(session: Session, row: WhatsAppMessageLog, *, status: str, "
             "response_data: Any = None, provider_message_id: str = '', error_detail: str = '') "
             "-> WhatsAppMessageLog",
             &complete_message_log,
             "Records the outcome of a message: its status ('pending' when blank), the provider's\n"
             "answer (JSON, at most 20000 characters), message id and error detail (trimmed to the\n"
             "column sizes), and the sent, delivered, read and failed times the status implies; commits\n"
             "and refreshes the campaign's figures when the message belongs to one. Returns the row.\n"
             "Raises the database's errors.");
    // A later failure does not hide an earlier success: with log 7 failed and log 5 delivered, log
    // 5 is returned.
    sup::def(m, "existing_successful_log(session: Session, event_key: str) -> Optional[WhatsAppMessageLog]",
             &existing_successful_log,
             "Returns the newest log of an event key whose status is terminal (the message went out),\n"
             "or None for a blank key or none sent. Raises the database's errors.");
    // Can be called on its own to rebuild the figures, as it relies on no earlier counter values.
    // Its commit also covers whatever else is pending in the session.
    sup::def(m, "refresh_campaign_metrics(session: Session, campaign_id: int) -> dict", &refresh_campaign_metrics,
             "Recounts a campaign's messages by status (accepted counts sent, delivered and read ones;\n"
             "delivered counts read ones), stores the counts and their summary on the campaign and\n"
             "commits. Returns {'accepted_count', 'delivered_count', 'read_count', 'failed_count',\n"
             "'skipped_count'}, or {} for an unknown campaign. Raises the database's errors.");

    sup::def(m, "serialize_log(session: Session, row: WhatsAppMessageLog) -> dict", &serialize_log,
             "Returns a message log as the API shows it: ids, times, status, template, numbers,\n"
             "preview, body parameters, provider answer and errors, with the campaign title, patient\n"
             "name, appointment and actor name looked up. Raises the database's errors.");
    // The range applies after the default: 0 gives 100, a negative limit gives 1, and 1000 gives
    // 300.
    sup::def(m, "list_message_logs(session: Session, limit: int = 100) -> list", &list_message_logs,
             "Returns the newest message logs, at most `limit` (1 to 300), each as serialize_log gives\n"
             "it. Raises ValueError or TypeError for a limit int() refuses.");

    // `read_config` is keyword-only and has no default, so each caller must supply it.
    sup::def(m, "verify_webhook_token(session: Session, verify_token: Optional[str], *, read_config) -> bool",
             &verify_webhook_token,
             "Returns whether the token of a webhook verification request equals the configured verify\n"
             "token (trimmed, compared in constant time); False while none is configured. `read_config`\n"
             "reads the WhatsApp configuration. Raises what read_config raises.");
    // The body has to be the bytes as received. Parsing the JSON and writing it out again can
    // change spacing or key order, and with them the HMAC.
    sup::def(m,
             "verify_webhook_signature(session: Session, raw_body: Optional[bytes], signature: Optional[str], *, "
             "read_config) -> bool",
             &verify_webhook_signature,
             "Returns whether the 'sha256=' signature header is the HMAC-SHA256 of the raw body under\n"
             "the configured app secret (constant-time comparison); False without a secret or a\n"
             "well-formed header. Raises what read_config raises.");
    // Updates find their log by provider message id, which complete_message_log stores, so a log
    // completed without one gives a report nothing to match.
    sup::def(m, "apply_webhook_status_updates(session: Session, payload: Optional[dict]) -> dict",
             &apply_webhook_status_updates,
             "Applies the status updates of a WhatsApp webhook payload to the logs of the messages they\n"
             "name (newest log per provider message id): sent, delivered, read and failed move the\n"
             "status, with the first error's title for a failure; other words keep it. Stamps the last\n"
             "webhook time when anything changed. Returns {'ok': True, 'updated': n, 'statuses':\n"
             "[words]}; a malformed payload updates nothing. Raises the database's errors.");
}
