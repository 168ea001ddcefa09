// Staff care of single bookings and phones: a new manage link (the old
// token voided, also in the stored create results a replay would unseal),
// the phone blocklist (by booking or by number; keys leave only masked), and
// the online flags the appointment lists show.
#include "internal.hpp"
#include <sup/idsequence.hpp>
#include <sup/typedtext.hpp>

#include <sup/time.hpp>

#include <sup/nullable.hpp>

namespace slotdesk {

namespace {

constexpr const char *kBadPhone = "رقم الموبايل غير صالح";
constexpr const char *kNotBlocked = "الرقم غير موجود في قائمة الحظر";
// Both bounds are inclusive and count the digits phone_digits finds, not the characters typed.
constexpr long long kMinPhoneDigits = 8;
constexpr long long kMaxPhoneDigits = 15;

py::object column(const char *model, const char *name) { return sup::getattr(G(model), name); }

// Empties the sealed token of the booking's stored create results.
void void_stored_tokens(py::handle session, py::handle booking_id) {
    py::object stmt = sup::where(G("select")(G("OnlineBookingOp")),
                                 {sup::sql_eq(column("OnlineBookingOp", "booking_id"), booking_id),
                                  sup::sql_eq(column("OnlineBookingOp", "op_type"), py::str("create"))});
    // The changed rows are only added to the session; the caller commits them together with the
    // new token hash. Rows whose token is missing or already emptied are left untouched.
    for (auto row : sup::all(session, stmt)) {
        py::object result = G("_op_payload")(row);
        if (!sup::truthy(sup::mapping_get(result, "sealed_token"))) continue;
        result["sealed_token"] = py::str("");
        // The edited result is serialised back into the column, keeping its other members, so a
        // replay still gives the rest of the stored reply.
        sup::setattr(row, "result_json", sup::json_dumps(result));
        session.attr("add")(row);
    }
}

// str(connection_status(session).get("worker_host") or "").strip()
py::str worker_host(py::handle session) {
    py::object status = G("rules").attr("connection_status")(session);
    return sup::stripped_str_or_empty(sup::mapping_get(status, "worker_host"));
}

// The key a stored row names now: a key written before digits were folded
// is read through refold_legacy_key, so one phone is one entry whatever its age.
py::object current_key(py::handle stored, py::object &country_code, py::handle session) {
    // A key already in today's form returns at once without a settings read. The caller owns
    // country_code and passes the same variable for a whole batch: a null object means not read
    // yet, so the country code is fetched at most once, and only when an older key turns up.
    if (!legacy_key(stored)) return py::reinterpret_borrow<py::object>(stored);
    if (!country_code) country_code = G("patient_phone_country_code")(session);
    return refold_legacy_key(stored, country_code);
}

py::object blocklist_row(py::handle row, py::object &country_code, py::handle session) {
    // The mask is applied to the refolded key, so an old and a new row of one phone show the same
    // masked text. The full key is not put into the row.
    py::object key = current_key(sup::getattr(row, "phone_key"), country_code, session);
    return py::dict("id"_a = sup::getattr(row, "id"), "phone_masked"_a = G("_mask_phone_key")(key),
                    "created_at"_a = sup::iso_datetime_or_none(sup::getattr(row, "created_at")));
}

// The blocklist rows naming `key`: the row stored with it, then the older rows
// whose keys refold to it, by id.
py::list rows_blocking(py::handle session, py::handle key) {
    py::object L = G("OnlineBookingBlocklist");
    py::list rows;
    py::object stmt = sup::where(G("select")(L), {sup::sql_eq(L.attr("phone_key"), key)}).attr("order_by")(L.attr("id"));
    for (auto row : sup::all(session, stmt)) rows.append(row);
    py::object code;
    // legacy_condition only narrows the candidates in SQL; the match itself is decided in the
    // loop, by refolding each stored key and comparing it with the wanted one.
    py::object legacy = sup::where(G("select")(L), {legacy_condition(L.attr("phone_key"))}).attr("order_by")(L.attr("id"));
    // A row stored with exactly this key was already added by the first query, so it is skipped
    // here and no row is listed twice.
    for (auto row : sup::all(session, legacy))
        if (!sup::equals(sup::getattr(row, "phone_key"), key) &&
            sup::equals(current_key(sup::getattr(row, "phone_key"), code, session), key))
            rows.append(row);
    return rows;
}

// the key of the payload's booking, or of its number (8 to 15 digits)
py::object key_to_block(py::handle session, py::handle payload) {
    py::object booking_id = sup::mapping_get(payload, "booking_id");
    // None, an empty text and 0 all count as no booking, and the phone is used instead. When both
    // are given, the booking wins and the phone is not looked at.
    if (!booking_id.is_none() && !sup::str_eq(booking_id, "") && !sup::equals(booking_id, py::int_(0))) {
        py::tuple pair = admin_booking(session, sup::to_int(booking_id));
        py::object stored = sup::getattr(pair[0], "phone_key");
        return legacy_key(stored) ? refold_legacy_key(stored, G("patient_phone_country_code")(session)) : stored;
    }
    py::str phone = sup::stripped_str_or_empty(sup::mapping_get(payload, "phone"));
    // a letter or sign among the digits ("O" or "°" for zero) would block another number
    if (sup::holds_stand_in(phone)) http_refuse(400, kBadPhone);
    // Seven digits are refused, eight to fifteen pass and sixteen are refused. An empty phone has
    // none and gets the same 400.
    long long digits = static_cast<long long>(py::len(phone_digits(phone)));
    if (digits < kMinPhoneDigits || digits > kMaxPhoneDigits) http_refuse(400, kBadPhone);
    return phone_key(session, phone);
}

}  // namespace

// Changes the booking, its stored results and the audit entry in one transaction, so the old link
// stops matching at the same commit that brings in the new one. The plain token leaves only in the
// returned reply; the booking row receives its hash.
py::object reissue_manage_link(py::handle session, py::handle booking_id, py::handle actor_id) {
    py::tuple pair = admin_booking(session, booking_id);
    py::object booking = pair[0], appointment = pair[1];
    // Called before anything is changed, so a refusal here leaves the booking and its present link
    // as they were.
    admin_owner(appointment);

    py::object token = G("crypto").attr("new_manage_token")();
    sup::setattr(booking, "manage_token_hash", G("crypto").attr("hash_manage_token")(token));
    // The expiry counts from the appointment's end, not from the moment of reissue, so repeated
    // reissues do not lengthen it.
    sup::setattr(booking, "token_expires_at", sup::plus_or_max(sup::getattr(appointment, "end_at"), hours(kTokenGraceHours)));
    sup::setattr(booking, "updated_at", G("utc_now_naive")());
    session.attr("add")(booking);
    py::object id = sup::getattr(booking, "id");
    void_stored_tokens(session, id);
    G("_audit")(session, "online_booking.manage_link_reissued", id, py::dict("booking_id"_a = id), actor_id);
    // read before the commit: a failing status read leaves the old link in place
    py::str host = worker_host(session);
    session.attr("commit")();

    // The token follows "#", and browsers do not send that part of an address to the server.
    // Without a worker host the address is empty, but manage_token is still returned.
    py::object url = sup::truthy(host) ? py::object(py::str("https://") + host + py::str("/m#") + token) : py::str("");
    return py::dict("ok"_a = true, "booking_id"_a = sup::to_int(id), "booking_code"_a = sup::getattr(booking, "booking_code"),
                    "manage_token"_a = token, "manage_url"_a = url);
}

py::object list_blocklist(py::handle session) {
    py::object stmt = G("select")(G("OnlineBookingBlocklist")).attr("order_by")(
        column("OnlineBookingBlocklist", "created_at").attr("desc")());
    py::list items;
    // Shared by all rows of the listing, so the country code is read once at most. Rows are not
    // merged: an old and a new row of one phone appear as two items.
    py::object code;
    for (auto row : sup::all(session, stmt)) items.append(blocklist_row(row, code, session));
    return py::dict("items"_a = items);
}

// Blocking the same phone twice is harmless: the second call finds the existing row and returns
// its id, with no new row, audit entry or commit.
py::object block_phone(py::handle session, py::handle payload_arg, py::handle actor_id) {
    // A missing payload becomes an empty dict, which has neither booking nor phone and so ends in
    // the 400 for an invalid number.
    py::dict payload = sup::truthy(payload_arg) ? py::dict(py::reinterpret_borrow<py::object>(payload_arg)) : py::dict();
    refuse_foreign_keys(payload, {"booking_id", "phone"});
    py::object key = key_to_block(session, payload);
    // The digit count in key_to_block covers only a typed number. A booking's stored key skips it,
    // so an empty one is caught here, before it could become a blocklist entry.
    if (!sup::truthy(key)) http_refuse(400, kBadPhone);

    // The row stored with today's key comes first and older ones follow by id, so listed[0] is the
    // exact match when there is one.
    py::list listed = rows_blocking(session, key);
    if (!listed.empty())
        return py::dict("ok"_a = true, "id"_a = sup::getattr(listed[0], "id"), "already_blocked"_a = true);
    py::object row = G("OnlineBookingBlocklist")("phone_key"_a = key, "created_by"_a = actor_id);
    session.attr("add")(row);
    // The flush sends the insert, so the database assigns the id that the audit entry and the
    // reply need, while the transaction stays open until the audit is added.
    session.attr("flush")();
    py::object id = sup::getattr(row, "id");
    G("_audit")(session, "online_booking.phone_blocked", id,
                py::dict("blocklist_id"_a = id, "phone"_a = G("_mask_phone_key")(key)), actor_id);
    session.attr("commit")();
    return py::dict("ok"_a = true, "id"_a = id, "already_blocked"_a = false);
}

py::object unblock_phone(py::handle session, py::handle blocklist_id, py::handle actor_id) {
    py::object id = sup::to_int(blocklist_id);
    py::object row = session.attr("get")(G("OnlineBookingBlocklist"), id);
    if (row.is_none()) http_refuse(404, kNotBlocked);
    py::object code;
    py::object key = current_key(sup::getattr(row, "phone_key"), code, session);
    // The id and the masked phone are collected before the row is marked for deletion, so the
    // audit does not depend on a deleted row.
    py::dict meta("blocklist_id"_a = sup::getattr(row, "id"), "phone"_a = G("_mask_phone_key")(key));
    // every row naming the same phone goes: an unblocked phone books again
    session.attr("delete")(row);
    // rows_blocking returns a finished list, so deleting inside the loop does not disturb it. The
    // row asked for may still be in that list and is skipped, having been deleted just above.
    for (auto other : rows_blocking(session, key))
        if (!sup::equals(sup::getattr(other, "id"), sup::getattr(row, "id"))) session.attr("delete")(other);
    G("_audit")(session, "online_booking.phone_unblocked", id, meta, actor_id);
    session.attr("commit")();
    return py::dict("ok"_a = true);
}

py::object online_flags_for_appointments(py::handle session, py::handle appointment_ids) {
    // A text can be iterated too: "123" would otherwise be taken as the ids 1, 2 and 3.
    sup::refuse_text_ids(appointment_ids, "appointment_ids");
    py::set ids;
    for (auto value : appointment_ids) {
        py::object id = sup::int_or_zero(value);
        // Zero and negative ids are dropped and the set removes repeats, so 5, 0, -2, 5 leaves
        // only 5. With nothing left, the empty result is returned without a query.
        if (sup::greater(id, py::int_(0))) ids.add(id);
    }
    py::dict flags;
    if (py::len(ids) == 0) return flags;
    py::object stmt = sup::where(G("select")(column("OnlineBooking", "appointment_id"), column("OnlineBooking", "review_required")),
                                 {sup::in_sorted(column("OnlineBooking", "appointment_id"), ids)});
    // Only appointments with an online booking get a key. A missing key means the appointment was
    // not booked online, while a false review means it was, but is not flagged.
    for (auto row : session.attr("execute")(stmt).attr("all")())
        flags[sup::to_int(row[py::int_(0)])] = py::dict("review"_a = sup::truthy(row[py::int_(1)]));
    return flags;
}

void register_staff_care(py::module_ &m) {
    sup::def(m, "reissue_manage_link(session, booking_id, actor_id)", &reissue_manage_link,
             "Staff: gives a booking a new manage link (the old token voided, also in stored results),\n"
             "audits and commits. Returns {'ok': True, 'booking_id', 'booking_code', 'manage_token',\n"
             "'manage_url'}. Raises HTTPException 404 for an unknown booking or appointment and 403\n"
             "for another branch's booking (Arabic details).");
    sup::def(m, "list_blocklist(session)", &list_blocklist,
             "Staff: returns {'items': [...]}, the blocked phones with masked keys, newest first.\n"
             "Raises the database's errors.");
    sup::def(m, "block_phone(session, payload, actor_id)", &block_phone,
             "Staff: blocks a phone (given, or a booking's) from booking online, audits and commits.\n"
             "Returns {'ok': True, 'id', 'already_blocked'}. Raises HTTPException 400 naming unknown\n"
             "payload fields or for an invalid phone, and the booking refusals for a booking id.");
    sup::def(m, "unblock_phone(session, blocklist_id, actor_id)", &unblock_phone,
             "Staff: removes a phone from the blocklist, audits and commits. Returns {'ok': True}.\n"
             "Raises HTTPException 404 (Arabic detail) for an unknown entry.");
    sup::def(m, "online_flags_for_appointments(session, appointment_ids)", &online_flags_for_appointments,
             "Returns {appointment id: {'review': bool}} for the appointments booked online. Raises\n"
             "TypeError when `appointment_ids` is a text, not a sequence of ids.");
}

}  // namespace slotdesk
