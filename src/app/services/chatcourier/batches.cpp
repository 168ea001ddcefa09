// Bulk campaign batches.
//
// Each batch recomputes the audience from the stored filters, drops the
// recipients whose event key "campaign:<id>:patient:<id>" already has a
// successful log, and sends the template to the first `batch_size` of those
// left, in match order. A recipient whose send raises is logged, counted as
// processed and stays pending for the next batch; the session is rolled back
// after such a failure so the rest of the batch and the closing writes run on
// a clean session. The campaign goes "running" before the first send and
// "completed" once a batch covers all pending recipients; its counters are
// recounted from the logs after every batch.
#include "courier.hpp"

#include <climits>

using namespace pybind11::literals;

namespace chatcourier {

namespace {

// Cycle cap of the until-done loop when the caller gives none, or 0.
constexpr long long kDefaultCycles = 1000;

// The check for earlier sends and the send itself both build their key here, and they must agree
// or a recipient could be messaged again. The ids pass through to_int, so 7 and "7" give the same
// key: campaign 7 and patient 42 make "campaign:7:patient:42".
py::str event_key(py::handle campaign_id, py::handle patient_id) {
    return py::str("campaign:{}:patient:{}").format(sup::to_int(campaign_id), sup::to_int(patient_id));
}

// The first truthy of the values, else the last one.
py::object first_truthy(std::initializer_list<py::handle> values) {
    // Stays a null handle for an empty list, so callers pass at least one value, with their final
    // fallback last.
    py::handle last;
    for (py::handle v : values) {
        if (sup::truthy(v)) return py::reinterpret_borrow<py::object>(v);
        last = v;
    }
    // The result takes its own reference, because the values in the caller's list are often
    // temporaries that end with the calling expression.
    return py::reinterpret_borrow<py::object>(last);
}

// The extra template values of one recipient, from the campaign profile.
py::dict extra_context(py::handle profile) {
    py::str empty("");
    // Gives each template slot a value: None and other falsy values become the empty text.
    auto or_empty = [&](const char *name) {
        py::object v = sup::getattr(profile, name);
        return sup::truthy(v) ? v : py::object(empty);
    };
    py::object alert_names = sup::getattr(profile, "alert_names");
    py::object alert_keys = sup::getattr(profile, "alert_keys");
    // The balance is sent as text with two decimals, 1234.5 as "1234.50", and a balance that is
    // missing counts as zero. The count comes from alert_keys while the joined text comes from
    // alert_names, so the two are filled independently.
    return py::dict(
        "age"_a = or_empty("age"), "last_visit_date"_a = or_empty("last_visit_date"),
        "last_doctor_name"_a = or_empty("last_doctor_name"),
        "outstanding_balance"_a = py::str("{:.2f}").format(sup::float_or_zero(sup::getattr(profile, "due_balance"))),
        "alert_names"_a = sup::truthy(alert_names) ? py::object(py::str(sup::text("، ")).attr("join")(alert_names))
                                                   : py::object(empty),
        "alert_count"_a = sup::truthy(alert_keys) ? py::len(alert_keys) : 0);
}

// The template of a campaign's sends: the campaign's own, else the configured one.
struct Template {
    py::object name, language, preview;
};

// Each part is chosen on its own: the campaign's value, then the campaign setting, then a more
// general setting. A campaign can thus set its own name and still take the configured language or
// preview.
Template campaign_template(py::handle row, py::handle config) {
    py::str empty("");
    py::object default_language = G("DEFAULT_TEMPLATE_LANGUAGE");
    // A language of blanks is truthy, so it wins this choice and is then stripped to nothing; the
    // second test below puts the default language in its place.
    py::str language = sup::strip(sup::to_str(first_truthy(
        {sup::getattr(row, "template_language"), sup::getattr(config, "campaign_template_language"),
         sup::getattr(config, "reminder_template_language"), default_language})));
    return Template{
        sup::strip(sup::to_str(first_truthy({sup::getattr(row, "template_name"),
                                             sup::getattr(config, "campaign_template_name"),
                                             sup::getattr(config, "reminder_template_name"), empty}))),
        sup::truthy(language) ? py::object(language) : default_language,
        sup::strip(sup::to_str(first_truthy({sup::getattr(row, "template_preview"),
                                             sup::getattr(config, "campaign_template_preview"),
                                             sup::getattr(config, "general_template"), empty}))),
    };
}

}  // namespace

// True when a successful log exists under the recipient's event key; a failed attempt alone leaves
// the recipient eligible.
py::object campaign_already_done(py::handle session, py::handle campaign_id, py::handle patient_id) {
    return py::bool_(!G("_existing_successful_log")(session, event_key(campaign_id, patient_id)).is_none());
}

py::object process_bulk_campaign_with_session(py::handle session, py::handle campaign_id, py::handle actor_user_id) {
    py::object Campaign = G("WhatsAppCampaign");
    py::object row = session.attr("get")(Campaign, sup::int_or_zero(campaign_id));
    // The code below uses row without another check, so it relies on refuse not returning.
    if (row.is_none()) refuse("الحملة غير موجودة");
    // A completed campaign gives back its document without sending, and without the two batch
    // figures added at the end of a full run.
    if (sup::str_eq(sup::lower(sup::str_or_empty(sup::getattr(row, "status"))), "completed"))
        return serialize_campaign(session, row);

    py::object config = G("_read_config")(session);
    // Checked before anything is written, so a refused call leaves the campaign's status and times
    // as they were.
    if (!sup::truthy(sup::getattr(config, "enabled"))) refuse("واتساب غير مفعل من الإعدادات");

    py::object now = G("utc_now_naive")();
    sup::setattr(row, "status", py::str("running"));
    py::object started_at = sup::getattr(row, "started_at");
    // Only the first batch sets the start time; later ones keep it.
    sup::setattr(row, "started_at", sup::truthy(started_at) ? started_at : now);
    sup::setattr(row, "updated_at", now);
    session.attr("add")(row);
    // Committing now puts the running status out of reach of the rollback that follows a failed
    // send.
    session.attr("commit")();
    session.attr("refresh")(row);
    py::object row_id = sup::getattr(row, "id");

    py::object filters_json = sup::getattr_or_none(row, "filters_json");
    py::object filters = G("_safe_json_dict")(sup::truthy(filters_json) ? filters_json : py::str("{}"));
    py::object audience_type = sup::getattr(row, "audience_type");
    // The match call returns three values, and the third holds the patient and profile pairs used
    // below.
    std::vector<py::object> audience = unpack(
        G("_campaign_match_pairs")(
            session, "include_archived"_a = sup::truthy(sup::getattr(row, "include_archived")),
            "audience_type"_a = sup::to_str(sup::truthy(audience_type) ? audience_type : py::str("all_active_patients")),
            "filters"_a = filters),
        3);

    py::object already_done = G("_campaign_already_done");
    // Collects all who are left, not just this batch, because the remaining count is taken from
    // its size.
    std::vector<std::vector<py::object>> pending;
    for (py::handle pair : audience[2]) {
        std::vector<py::object> patient_profile = unpack(pair, 2);
        if (sup::truthy(already_done(session, row_id, sup::to_int(sup::getattr(patient_profile[0], "id")))))
            continue;
        pending.push_back(std::move(patient_profile));
    }

    py::object batch_size = sup::getattr(row, "batch_size");
    long long n = sup::to_ll(sup::truthy(batch_size) ? batch_size : G("DEFAULT_BULK_BATCH_SIZE"));
    // At least one recipient is taken per batch; with zero or less nothing would be sent and the
    // campaign could not advance.
    n = std::max(1LL, n);

    py::object send = G("send_template_message");
    long long processed = 0;
    for (const auto &recipient : pending) {
        if (processed >= n) break;
        const py::object &patient = recipient[0];
        const py::object &profile = recipient[1];
        // Counted before the attempt, so a failed send uses up a place in the batch and the loop
        // cannot exceed n attempts.
        ++processed;
        py::object patient_id = sup::getattr(patient, "id");
        py::str key = event_key(row_id, patient_id);
        py::object full_name = sup::getattr_or(patient, "full_name", py::str(""));
        py::object doctor_name = sup::getattr(profile, "last_doctor_name");
        // This stands outside the try: an error while building the context ends the whole batch,
        // unlike an error in the send.
        py::object context = G("build_context")(
            session, "patient"_a = patient, "patient_name"_a = sup::stripped_str_or_empty(full_name),
            "doctor_name"_a = sup::to_str(sup::truthy(doctor_name) ? doctor_name : py::str("Doctor")),
            "extra_context"_a = extra_context(profile));
        try {
            // Read for each recipient inside the try, so an error in choosing the template is
            // handled like a failed send.
            Template tpl = campaign_template(row, config);
            py::object phone = sup::getattr_or(patient, "phone", py::str(""));
            py::object row_actor = sup::getattr(row, "actor_user_id");
            // The caller's actor id goes before the one stored on the campaign, and the event key
            // passed here is the one later batches look for.
            send(session, "to_phone"_a = sup::str_or_empty(phone), "context"_a = context,
                 "patient_id"_a = sup::to_int(patient_id),
                 "actor_user_id"_a = sup::truthy(actor_user_id) ? py::reinterpret_borrow<py::object>(actor_user_id)
                                                                : row_actor,
                 "campaign_id"_a = sup::to_int(row_id), "source"_a = "bulk_campaign", "event_key"_a = key,
                 "template_name"_a = tpl.name, "template_language"_a = tpl.language,
                 "template_preview"_a = tpl.preview);
        } catch (py::error_already_set &e) {
            // The rollback comes before the test of the error kind, so the session is restored
            // even when the error is passed on.
            sup::roll_back_for(session, e);
            if (!sup::is_ordinary(e)) throw;
            G("log_exception")("whatsapp_bulk_campaign_item_failed", e.value(), "campaign_id"_a = row_id,
                               "patient_id"_a = patient_id);
        }
    }

    // Failed sends count as processed here. With 10 pending and a batch size of 4, 6 remain; with
    // 3 pending, none do.
    long long remaining = static_cast<long long>(pending.size()) - processed;
    py::object utc_now = G("utc_now_naive");
    sup::setattr(row, "last_batch_at", utc_now());
    sup::setattr(row, "updated_at", utc_now());
    // An audience with nobody pending also ends here, so such a campaign completes without a send.
    if (remaining <= 0) {
        sup::setattr(row, "status", py::str("completed"));
        sup::setattr(row, "completed_at", utc_now());
    }
    session.attr("add")(row);
    session.attr("commit")();

    // The recount runs after the commit, and the campaign is fetched again afterwards so that the
    // returned document is built from the refreshed row.
    G("_refresh_campaign_metrics")(session, row_id);
    // the campaign's document, then the figures of this batch
    py::object doc = serialize_campaign(session, session.attr("get")(Campaign, row_id));
    doc["processed_in_last_batch"] = processed;
    doc["remaining_estimated"] = std::max(0LL, remaining);
    return doc;
}

py::object process_bulk_campaign(py::handle campaign_id) {
    OwnSession session;
    // With no actor given, the sends carry the campaign's own actor id.
    return process_bulk_campaign_with_session(session.get(), campaign_id, py::none());
}

py::object process_bulk_campaign_until_done_with_session(py::handle session, py::handle campaign_id,
                                                         py::handle actor_user_id, py::handle max_cycles) {
    // The bounds are compared as Python integers before the conversion, so a huge value becomes
    // LLONG_MAX instead of overflowing. None and 0 mean 1000 cycles, and -3 means 1.
    py::object asked = sup::to_int(sup::truthy(max_cycles) ? max_cycles : py::int_(kDefaultCycles));
    long long cycles = sup::greater(asked, py::int_(LLONG_MAX)) ? LLONG_MAX
                       : sup::less(asked, py::int_(1))          ? 1
                                                                 : sup::to_ll(asked);
    py::object last = py::dict();
    // The cap is needed because a recipient whose send failed can be pending again in the next
    // cycle, so the remaining count need not fall each time. At least one cycle runs, so the empty
    // dict above is always replaced.
    for (long long i = 0; i < cycles; ++i) {
        last = process_bulk_campaign_with_session(session, campaign_id, actor_user_id);
        py::object status = sup::mapping_get(last, "status");
        if (sup::str_eq(sup::lower(sup::str_or_empty(status)), "completed")) break;
        // A document without this figure reads as zero and ends the loop too.
        if (sup::ll_or_zero(sup::mapping_get(last, "remaining_estimated")) <= 0) break;
    }
    return last;
}

py::object process_bulk_campaign_until_done(py::handle campaign_id, py::handle actor_user_id, py::handle max_cycles) {
    // One session serves all cycles and lives until the last document is returned.
    OwnSession session;
    return process_bulk_campaign_until_done_with_session(session.get(), campaign_id, actor_user_id, max_cycles);
}

}  // namespace chatcourier
