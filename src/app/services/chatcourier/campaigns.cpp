// Bulk campaigns: the campaign document, the listing of the newest
// campaigns, creation of a campaign for an audience, and the audience preview.
//
// Creation sends nothing: it checks the configuration and the request, counts
// the audience with the host's filters and stores a "pending" row; the
// batches are sent by process_bulk_campaign*.
#include "courier.hpp"

using namespace pybind11::literals;

namespace chatcourier {

namespace {

// Turns campaign rows into Python dicts and builds new rows from a caller's payload.
// serialize_campaign is the shared exit: list_campaigns and create_bulk_campaign both pass their
// rows through it, so a row with null fields still yields the same keys. Creation goes from
// configuration to payload, template, batch size, filters and audience, and adds the row last, so
// a refusal on the way stores nothing.
constexpr long long kDefaultListLimit = 30;
constexpr long long kMaxListLimit = 100;

// getattr(row, name, missing) or replacement
py::object attr_or_else(py::handle row, const char *name, py::handle missing, py::handle replacement) {
    py::object v = sup::getattr_or(row, name, missing);
    // Absence and emptiness have separate defaults: a campaign with a null or empty status gives
    // "pending" although `missing` is "". The borrow takes a reference of its own, because the
    // replacement handle owns none.
    return sup::truthy(v) ? v : py::reinterpret_borrow<py::object>(replacement);
}

// int(getattr(row, name, dflt) or dflt)
py::object count_of(py::handle row, const char *name, py::handle dflt = py::int_(0)) {
    // A null counter becomes 0, and a batch size of 0 becomes the given default. The temporary int
    // behind the default handle lives until the caller's full expression ends, which is after the
    // result has been built.
    return sup::to_int(attr_or_else(row, name, dflt, dflt));
}

// A null or zero actor id, an unknown user and a blank name all give None rather than an error.
py::object actor_name(py::handle session, py::handle campaign) {
    py::object actor_id = sup::getattr_or_none(campaign, "actor_user_id");
    if (!sup::truthy(actor_id)) return py::none();
    py::object user = session.attr("get")(G("User"), sup::to_int(actor_id));
    if (user.is_none()) return py::none();
    py::object name = sup::getattr_or(user, "full_name", py::str(""));
    if (!sup::truthy(name)) name = sup::getattr_or(user, "username", py::str(""));
    py::str trimmed = sup::stripped_str_or_empty(name);
    if (!sup::truthy(trimmed)) return py::none();
    return trimmed;
}

// The preview's parameter keys in order of first occurrence, without repeats.
py::list preview_keys(py::handle campaign) {
    py::object preview = attr_or_else(campaign, "template_preview", py::str(""), py::str(""));
    py::list keys;
    py::set seen;
    for (py::handle key : G("_extract_template_param_keys")(preview)) {
        if (seen.contains(key)) continue;
        seen.add(key);
        keys.append(key);
    }
    return keys;
}

// int(v); then at most `high`, at least 1
py::object clamped(py::handle v, py::handle high) {
    py::object n = sup::to_int(v);
    // With a `high` of 100, 250 becomes 100, 0 and -5 become 1, and 30 stays. The floor is applied
    // last, so the result is at least 1 even when `high` is lower.
    if (sup::greater(n, high)) n = py::reinterpret_borrow<py::object>(high);
    if (sup::less(n, py::int_(1))) n = py::int_(1);
    return n;
}

}  // namespace

py::object serialize_campaign(py::handle session, py::handle campaign) {
    py::object actor = actor_name(session, campaign);
    py::object filters = G("_safe_json_dict")(attr_or_else(campaign, "filters_json", py::str(""), py::str("{}")));
    py::list variables = preview_keys(campaign);

    py::str empty("");
    py::object audience_type =
        attr_or_else(campaign, "audience_type", py::str("all_active_patients"), py::str("all_active_patients"));
    py::object default_batch = G("DEFAULT_BULK_BATCH_SIZE");
    // The summary is made from the same filters and audience type that the dict returns, defaults
    // included, so text and data agree.
    py::object filters_summary = G("_campaign_filters_summary")(filters, audience_type);
    return py::dict(
        "id"_a = count_of(campaign, "id"), "title"_a = attr_or_else(campaign, "title", empty, empty),
        "status"_a = attr_or_else(campaign, "status", empty, py::str("pending")),
        "created_at"_a = sup::getattr_or_none(campaign, "created_at"),
        "updated_at"_a = sup::getattr_or_none(campaign, "updated_at"),
        "started_at"_a = sup::getattr_or_none(campaign, "started_at"),
        "completed_at"_a = sup::getattr_or_none(campaign, "completed_at"), "actor_name"_a = actor,
        "audience_type"_a = audience_type,
        "include_archived"_a = sup::truthy(sup::getattr_or(campaign, "include_archived", Py_False)),
        "template_name"_a = attr_or_else(campaign, "template_name", empty, empty),
        "template_language"_a = attr_or_else(campaign, "template_language", empty, G("DEFAULT_TEMPLATE_LANGUAGE")),
        "template_preview"_a = attr_or_else(campaign, "template_preview", empty, empty),
        "template_variables"_a = variables, "batch_size"_a = count_of(campaign, "batch_size", default_batch),
        "total_patients"_a = count_of(campaign, "total_patients"),
        "eligible_patients"_a = count_of(campaign, "eligible_patients"),
        "accepted_count"_a = count_of(campaign, "accepted_count"),
        "delivered_count"_a = count_of(campaign, "delivered_count"),
        "read_count"_a = count_of(campaign, "read_count"), "failed_count"_a = count_of(campaign, "failed_count"),
        "skipped_count"_a = count_of(campaign, "skipped_count"),
        "last_batch_at"_a = sup::getattr_or_none(campaign, "last_batch_at"), "filters"_a = filters,
        "filters_summary"_a = filters_summary, "error_detail"_a = attr_or_else(campaign, "error_detail", empty, empty));
}

py::object list_campaigns(py::handle session, py::handle limit) {
    // A limit of None or 0 means 30 here and does not reach the floor of 1; a negative one does.
    py::object n = clamped(sup::truthy(limit) ? limit : py::int_(kDefaultListLimit), py::int_(kMaxListLimit));
    py::object Campaign = G("WhatsAppCampaign");
    // Newest means highest id; created_at plays no part in the order.
    py::object stmt = G("select")(Campaign).attr("order_by")(Campaign.attr("id").attr("desc")()).attr("limit")(n);
    py::list out;
    // Each row with an actor id costs a User lookup through the session, up to 100 for a full
    // list.
    for (py::handle row : sup::all(session, stmt)) out.append(serialize_campaign(session, row));
    return out;
}

py::object create_bulk_campaign(py::handle session, py::handle actor_user_id, py::handle payload) {
    py::object config = G("_read_config")(session);
    if (!sup::truthy(sup::getattr(config, "enabled"))) refuse("واتساب غير مفعل من الإعدادات");
    if (!sup::truthy(sup::getattr(config, "phone_number_id")) || !sup::truthy(sup::getattr(config, "access_token")))
        refuse("إعدادات Cloud API غير مكتملة");

    py::object data = sup::truthy(payload) ? py::reinterpret_borrow<py::object>(payload) : py::dict();
    py::object asked_audience = data.attr("get")("audience_type");
    py::str audience_type =
        sup::strip(sup::to_str(sup::truthy(asked_audience) ? asked_audience : py::str("all_active_patients")));
    // The first default covers null and empty input, this one covers text that was only spaces
    // before the strip.
    if (!sup::truthy(audience_type)) audience_type = py::str("all_active_patients");
    if (!G("_CAMPAIGN_AUDIENCE_TYPES").contains(audience_type)) refuse("نوع الجمهور غير مدعوم");
    // The all_patients audience takes in archived patients even when the payload sends
    // include_archived as false.
    bool include_archived =
        sup::truthy(data.attr("get")("include_archived")) || sup::str_eq(audience_type, "all_patients");

    // The parts are used below as template name, language and preview, in that order; any other
    // number of items raises ValueError.
    std::vector<py::object> parts = unpack(G("_campaign_template_parts")(session, data), 3);

    py::object asked_title = data.attr("get")("title");
    py::str title = sup::strip(sup::to_str(sup::truthy(asked_title) ? asked_title : py::str("")));
    if (!sup::truthy(title))
        title = py::str(sup::text("حملة واتساب ") + G("utc_now_naive")().attr("date")().attr("isoformat")());

    // The first truthy value wins: payload, then configuration, then the constant. A payload value
    // of 0 therefore moves on to the configuration, while -5 is kept and clamped to 1.
    py::object batch_size = data.attr("get")("batch_size");
    if (!sup::truthy(batch_size)) batch_size = sup::getattr(config, "bulk_batch_size");
    if (!sup::truthy(batch_size)) batch_size = G("DEFAULT_BULK_BATCH_SIZE");
    batch_size = clamped(batch_size, G("MAX_BULK_BATCH_SIZE"));

    py::object filters = G("_normalize_campaign_filters")(data, "audience_type"_a = audience_type);
    std::vector<py::object> audience =
        unpack(G("_campaign_match_pairs")(session, "include_archived"_a = include_archived,
                                          "audience_type"_a = audience_type, "filters"_a = filters),
               3);
    // The first item's length is the total and the third's the eligible count: lists of 120 and 95
    // entries are stored as 120 and 95.
    py::ssize_t eligible = py::len(audience[2]);

    py::object row = G("WhatsAppCampaign")(
        "actor_user_id"_a = actor_user_id, "title"_a = title, "audience_type"_a = audience_type,
        "include_archived"_a = include_archived, "template_name"_a = parts[0], "template_language"_a = parts[1],
        "template_preview"_a = parts[2], "batch_size"_a = batch_size, "status"_a = "pending",
        "total_patients"_a = py::len(audience[0]), "eligible_patients"_a = eligible,
        "filters_json"_a = sup::json_dumps(filters),
        "summary_json"_a = sup::json_dumps(
            py::dict("accepted"_a = 0, "delivered"_a = 0, "read"_a = 0, "failed"_a = 0, "skipped"_a = 0)));
    // The commit also writes whatever else is pending in the caller's session. The refresh then
    // reloads the row, so the database-assigned id is present for the event and the returned dict.
    session.attr("add")(row);
    session.attr("commit")();
    session.attr("refresh")(row);

    // Logged after the commit, so a failed commit leaves no event for a campaign that does not
    // exist.
    G("log_runtime_event")("whatsapp_bulk_campaign_created", "campaign_id"_a = sup::getattr(row, "id"),
                           "eligible_patients"_a = eligible, "audience_type"_a = audience_type);
    return serialize_campaign(session, row);
}

py::object preview_bulk_campaign_audience(py::handle session, py::handle payload) {
    return G("_preview_bulk_campaign_audience")(session, "payload"_a = payload);
}

}  // namespace chatcourier
