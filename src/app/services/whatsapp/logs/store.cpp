// The message log store.
//
// A log is created "pending" before a send and committed, so the attempt is
// visible whatever happens next. Each completion replaces the status (trimmed,
// lower-cased, "pending" when empty) and stamps, with one reading of the
// clock, the first time the log reached a successful status (sent_at), was
// delivered, was read (a read without a delivery also stamps the delivery)
// and the latest failure. A campaign log's completion recounts its campaign.
//
// Campaign counters are derived state: they are recounted from all of the
// campaign's logs with one grouped count by stored status; each distinct
// status is then normalised here with the interpreter's own strip and lower,
// so the counts equal those of a walk over every log.
#include "logs.hpp"

using namespace pybind11::literals;

namespace logs {

namespace {

// Writes message logs and the campaign figures drawn from them. Creating and completing a log both
// end in commit_and_reread, so each is its own commit and takes along anything else pending in the
// session. Completion goes on to refresh_campaign_metrics after its commit, which makes a second
// one for the campaign. existing_successful_log reads without writing, and lets a caller see
// whether an event's message has already gone out.
constexpr Py_ssize_t kResponseChars = 20000;
constexpr Py_ssize_t kProviderIdChars = 255;
constexpr Py_ssize_t kErrorChars = 4000;

// Counts characters of the Python text, not bytes, so an Arabic letter counts as one. A shorter
// text comes back whole.
py::object first_chars(py::handle text, Py_ssize_t n) { return text[py::slice(0, n, 1)]; }

// The refresh loads the row as the database now holds it, including an id assigned on insert, so
// callers can read its fields at once.
void commit_and_reread(py::handle session, py::handle row) {
    session.attr("add")(row);
    session.attr("commit")();
    session.attr("refresh")(row);
}

}  // namespace

py::object create_message_log(py::handle session, py::handle appointment_id, py::handle patient_id,
                              py::handle actor_user_id, py::handle campaign_id, py::handle source,
                              py::handle event_key, py::handle prepared, py::handle clinic_number,
                              py::handle status) {
    py::str source_text = sup::strip(sup::to_str(sup::truthy(source) ? source : py::str("system")));
    // The first fallback covers None and ""; this one covers a source of blanks, which is empty
    // only after trimming.
    if (!sup::truthy(source_text)) source_text = py::str("system");
    py::str key = sup::strip(sup::str_none_as_empty(event_key));
    // The status is tested, and stored below, exactly as passed, without the trimming and
    // lower-casing that completion applies. Callers should therefore pass the normalised word.
    py::object sent_at = G("_TERMINAL_STATUSES").contains(status) ? G("utc_now_naive")() : py::none();

    py::object row = G("WhatsAppMessageLog")(
        "appointment_id"_a = appointment_id, "patient_id"_a = patient_id, "actor_user_id"_a = actor_user_id,
        "campaign_id"_a = campaign_id, "source"_a = source_text, "event_key"_a = key,
        "provider_name"_a = G("WHATSAPP_PROVIDER_NAME"), "template_name"_a = sup::getattr(prepared, "template_name"),
        "template_language"_a = sup::getattr(prepared, "template_language"),
        "to_number"_a = sup::getattr(prepared, "to_number"), "clinic_number"_a = clinic_number,
        "preview_text"_a = sup::getattr(prepared, "preview_text"),
        "body_params_json"_a = sup::json_dumps(sup::getattr(prepared, "body_params")), "status"_a = status,
        "sent_at"_a = sent_at);
    commit_and_reread(session, row);
    return row;
}

py::object complete_message_log(py::handle session, py::handle row, py::handle status, py::handle response_data,
                                py::handle provider_message_id, py::handle error_detail) {
    py::object now = G("utc_now_naive")();
    py::str word = status_word(status);
    // A blank or None status counts as "pending" and so sets none of the sent, delivered, read or
    // failed times below.
    if (!sup::truthy(word)) word = py::str("pending");

    sup::setattr(row, "status", word);
    sup::setattr(row, "updated_at", now);
    // None means no answer to record and keeps the stored one; an empty dictionary is an answer
    // and is written as "{}".
    if (!response_data.is_none())
        sup::setattr(row, "response_json", first_chars(sup::json_dumps(response_data), kResponseChars));
    // Without a new id the stored one is kept, so a later completion does not lose the id given by
    // an earlier one.
    py::object message_id = sup::truthy(provider_message_id) ? py::reinterpret_borrow<py::object>(provider_message_id)
                                                              : sup::getattr(row, "provider_message_id");
    sup::setattr(row, "provider_message_id", first_chars(sup::str_or_empty(message_id), kProviderIdChars));
    // Written on every completion, so a success after a failure also removes the old error text.
    sup::setattr(row, "error_detail", first_chars(sup::str_or_empty(error_detail), kErrorChars));

    // A repeated or later success finds sent_at set and leaves the first time in place.
    if (is_terminal(word) && sup::getattr(row, "sent_at").is_none()) sup::setattr(row, "sent_at", now);
    if (sup::str_eq(word, "delivered") && sup::getattr(row, "delivered_at").is_none())
        sup::setattr(row, "delivered_at", now);
    // If a log without a delivery becomes read at 10:05, both read_at and delivered_at become
    // 10:05. A "delivered" that arrives at 10:06 finds the field set and keeps 10:05.
    if (sup::str_eq(word, "read") && sup::getattr(row, "read_at").is_none()) {
        sup::setattr(row, "read_at", now);
        if (sup::getattr(row, "delivered_at").is_none()) sup::setattr(row, "delivered_at", now);
    }
    // Has no test for an earlier value, unlike the times above, so each new failure moves
    // failed_at forward.
    if (sup::str_eq(word, "failed")) sup::setattr(row, "failed_at", now);

    commit_and_reread(session, row);
    py::object campaign_id = sup::getattr(row, "campaign_id");
    // Must follow the commit and reread, so that the recount includes this log under its new
    // status. A log without a campaign skips it.
    if (sup::truthy(campaign_id)) refresh_campaign_metrics(session, campaign_id);
    return py::reinterpret_borrow<py::object>(row);
}

py::object existing_successful_log(py::handle session, py::handle event_key) {
    py::str key = sup::strip(sup::str_none_as_empty(event_key));
    // A blank key would otherwise match the logs stored without a key, which have nothing to do
    // with each other.
    if (!sup::truthy(key)) return py::none();
    py::object Log = G("WhatsAppMessageLog");
    py::object stmt = G("select")(Log)
                          .attr("where")(sup::sql_eq(Log.attr("event_key"), key))
                          .attr("order_by")(Log.attr("id").attr("desc")());
    // Walks from the newest log down and stops at the first success. The test runs here and not in
    // the query because the stored status needs normalising first.
    for (py::handle row : sup::all(session, stmt))
        if (is_terminal(status_word(sup::getattr(row, "status")))) return py::reinterpret_borrow<py::object>(row);
    return py::none();
}

py::object refresh_campaign_metrics(py::handle session, py::handle campaign_id) {
    py::object campaign = session.attr("get")(G("WhatsAppCampaign"), sup::int_or_zero(campaign_id));
    // An unknown campaign gives an empty dictionary and nothing is written.
    if (campaign.is_none()) return py::dict();

    py::object Log = G("WhatsAppMessageLog");
    py::object status_col = Log.attr("status");
    // Groups by the status as stored, so "Sent" and "sent" may arrive as two groups; both are
    // normalised below and add to the same counter.
    py::object stmt = G("select")(status_col, G("func").attr("count")(Log.attr("id")))
                          .attr("where")(sup::sql_eq(Log.attr("campaign_id"), sup::getattr(campaign, "id")))
                          .attr("group_by")(status_col);
    long long accepted = 0, delivered = 0, read = 0, failed = 0, skipped = 0;
    for (py::handle group : session.attr("execute")(stmt).attr("all")()) {
        py::str word = status_word(group[py::int_(0)]);
        long long n = sup::to_ll(group[py::int_(1)]);
        // The counters are cumulative: a read message was also delivered and accepted. With 5
        // sent, 3 delivered and 2 read, accepted is 10, delivered 5 and read 2. Pending and
        // unknown words add to no counter, so the figures need not sum to the number of logs.
        if (sup::str_eq(word, "accepted") || sup::str_eq(word, "sent")) {
            accepted += n;
        } else if (sup::str_eq(word, "delivered")) {
            accepted += n, delivered += n;
        } else if (sup::str_eq(word, "read")) {
            accepted += n, delivered += n, read += n;
        } else if (sup::str_eq(word, "failed")) {
            failed += n;
        } else if (sup::str_eq(word, "skipped_duplicate")) {
            skipped += n;
        }
    }

    // The totals replace the old values and are not added to them, so running this twice over the
    // same logs gives the same counts.
    sup::setattr(campaign, "accepted_count", py::int_(accepted));
    sup::setattr(campaign, "delivered_count", py::int_(delivered));
    sup::setattr(campaign, "read_count", py::int_(read));
    sup::setattr(campaign, "failed_count", py::int_(failed));
    sup::setattr(campaign, "skipped_count", py::int_(skipped));
    sup::setattr(campaign, "updated_at", G("utc_now_naive")());
    // Repeats the five totals under shorter keys. A new counter has to be added to the columns, to
    // this summary and to the returned dictionary.
    sup::setattr(campaign, "summary_json",
                 sup::json_dumps(py::dict("accepted"_a = accepted, "delivered"_a = delivered, "read"_a = read,
                                          "failed"_a = failed, "skipped"_a = skipped)));
    commit_and_reread(session, campaign);
    return py::dict("accepted_count"_a = accepted, "delivered_count"_a = delivered, "read_count"_a = read,
                    "failed_count"_a = failed, "skipped_count"_a = skipped);
}

}  // namespace logs
