// The connection test (status plus two probes of the booking data) and the
// booking page's texts and logo.
#include "internal.hpp"

namespace pagewright {

using namespace pybind11::literals;

namespace {

// The first four checks are read from one status document, which is also returned, so the checks
// and the status shown beside them agree. The last two query doctors and slots.
py::dict test_connection(py::handle session) {
    py::object availability = st.availability.obj();
    py::object doc = G("status")(session);
    bool configured = sup::truthy(doc["worker_host"]) && sup::truthy(doc["connected_secret"]);
    bool connected = sup::str_eq(doc["state"], "connected");
    bool heartbeat = sup::truthy(doc["last_seen_fresh"]);
    bool current = !sup::truthy(doc["update_available"]);
    py::list offered;
    // A doctor counts only when visible and given a public id, because the slots query below
    // addresses the doctor by that id.
    for (py::handle doctor : G("rules").attr("list_doctors")(session))
        if (sup::truthy(doctor["visible"]) && sup::truthy(doctor["public_id"])) offered.append(doctor);
    bool visible = py::len(offered) > 0, slots = false;
    if (visible) {
        // Only the first offered doctor is asked, for seven days. With no offered doctor the query
        // is skipped and slots stays false, so both checks fail together.
        try {
            py::object answer = availability.attr("list_slots")(
                session, "doctor_public_id"_a = offered[py::int_(0)]["public_id"], "days"_a = 7);
            // The check is about whether the query works, not whether there is room: a reply
            // without an error passes even if it lists no free slot.
            slots = !sup::truthy(sup::mapping_get(answer, "error"));
        } catch (py::error_already_set &e) {
            // An ordinary error becomes a failed check, so the caller still gets the other
            // results. Errors of other kinds go on to the caller.
            if (!sup::is_ordinary(e)) throw;
            slots = false;
        }
    }
    py::dict checks("configured"_a = configured, "connected"_a = connected, "heartbeat"_a = heartbeat,
                    "worker_current"_a = current, "doctors_visible"_a = visible, "slots_query"_a = slots);
    bool all = configured && connected && heartbeat && current && visible && slots;
    return py::dict("ok"_a = all, "checks"_a = checks, "status"_a = doc);
}

// An unset key reads as an empty string, so page_settings has each of its fields even before
// anything was saved.
py::object setting(py::handle session, py::handle key) { return G("get_setting")(session, key, ""); }

// The page's own texts and the clinic's general ones are returned side by side and not merged, so
// a caller can tell an empty page text from one that was set.
py::dict page_settings(py::handle session) {
    py::object keys = G("PAGE_KEYS");
    return py::dict("clinic_name"_a = setting(session, keys["clinic_name"]),
                    "phone"_a = setting(session, keys["phone"]), "address"_a = setting(session, keys["address"]),
                    "logo"_a = setting(session, keys["logo"]),
                    "default_language"_a = G("rules").attr("get_rules")(session)["default_language"],
                    "clinic_name_fallback"_a = setting(session, py::str("clinic.name")),
                    "phone_fallback"_a = setting(session, py::str("clinic.phone")),
                    "address_fallback"_a = setting(session, py::str("clinic.address")));
}

// str(value or "").strip()
py::str page_text(py::handle value) { return sup::strip(sup::str_or_empty(value)); }

// A partial update: fields missing from the payload keep their stored values, while a field sent
// empty is stored empty. Unknown names, lengths and the logo are all checked before the first
// write, so one bad text or logo stops the whole request.
py::dict update_page_settings(py::handle session, py::handle payload, py::handle actor_id) {
    py::object body = sup::truthy(payload) ? py::reinterpret_borrow<py::object>(payload) : py::dict();
    py::object keys = G("PAGE_KEYS");
    py::list unknown;
    for (py::handle key : body)
        if (!sup::contains(keys, key) && !sup::str_eq(key, "default_language")) unknown.append(key);
    if (py::len(unknown) > 0) {
        // Sorting makes the message the same whatever order the fields were sent in.
        unknown.attr("sort")();
        sup::raise_instance(G("HTTPException")(400, py::str("حقول غير معروفة: ") + py::str(", ").attr("join")(unknown)));
    }
    py::dict recorded;
    for (const char *field : {"clinic_name", "phone", "address"}) {
        if (!sup::contains(body, py::str(field))) continue;
        py::str value = page_text(body[field]);
        py::object limit = G("PAGE_LIMITS")[field];
        // The length is counted in characters after trimming, and the limit itself is allowed: a
        // clinic name of 120 passes and one of 121 is refused.
        if (sup::greater(py::int_(py::len(value)), limit))
            sup::raise_instance(G("HTTPException")(400, py::str("{}: الحد الأقصى {} حرف.").format(field, limit)));
        recorded[keys[field]] = value;
    }
    if (sup::contains(body, py::str("logo"))) {
        py::str value = page_text(body["logo"]);
        // An empty logo skips the format checks and is stored as empty, which is how a logo is
        // removed.
        if (sup::truthy(value)) {
            bool ok = !G("_LOGO_RE").attr("match")(value).is_none();
            if (ok) {
                // The pattern requires a comma before the data, so index 1 exists whenever this
                // line is reached.
                py::str data = value.attr("split")(",", 1)[py::int_(1)];
                // Four base64 characters carry three bytes, so the size is worked out without
                // decoding. 136532 characters give 102399 and pass, while 136536 give 102402 and
                // are refused. Padding signs are counted as data.
                ok = sup::less_equal(py::int_(static_cast<long long>(py::len(data)) * 3 / 4), G("MAX_LOGO_BYTES"));
            }
            if (!ok) http_error(400, "اللوجو لازم يكون PNG أو JPEG أو WEBP وأقل من 100KB.");
        }
        recorded[keys["logo"]] = value;
    }
    if (py::len(recorded) > 0) {
        py::list changed;
        // The audit record gets the last part of each key and no values:
        // "online_booking.page_phone" is listed as "page_phone".
        for (auto item : recorded) changed.append(py::str(item.first).attr("rsplit")(".", 1)[py::int_(-1)]);
        changed.attr("sort")();
        G("rules").attr("_write_settings")(session, recorded);
        G("rules").attr("_commit_with_audit")(session, actor_id, "online_booking.page_settings_updated",
                                              py::dict("keys"_a = changed));
        // The cache is dropped after the commit step. Dropped earlier, it could be filled again
        // with the old values by a reader in between.
        G("rules").attr("_invalidate")(recorded);
    }
    // The language belongs to the booking rules, so it goes through update_rules and is not part
    // of the recorded keys above.
    if (sup::contains(body, py::str("default_language")))
        G("rules").attr("update_rules")(session, py::dict("default_language"_a = body["default_language"]), actor_id);
    // The reply is read again after the writes, so it shows the stored, trimmed values rather than
    // the payload.
    return page_settings(session);
}

}  // namespace

void register_page(py::module_ &m) {
    sup::def(m, "test_connection(session)", &test_connection,
             "Checks the booking page end to end: configured, connected, heartbeat, worker current,\n"
             "doctors visible and a slots query. Returns {'ok': all passed, 'checks', 'status'}.\n"
             "Raises the database's errors.");
    sup::def(m, "page_settings(session)", &page_settings,
             "Returns the booking page's texts (clinic name, phone, address), logo and default\n"
             "language. Raises the database's errors.");
    sup::def(m, "update_page_settings(session, payload, actor_id=None)", &update_page_settings,
             "Updates the booking page's texts, logo and default language, audits and commits, and\n"
             "drops the cached settings. Returns page_settings(session). Raises HTTPException 400\n"
             "(Arabic detail) for unknown fields, a text over its limit, or a logo that is no PNG, JPEG\n"
             "or WEBP under 100 KB.");
}

}  // namespace pagewright
