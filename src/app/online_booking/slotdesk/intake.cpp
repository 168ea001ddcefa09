// What a booking request passes before a doctor is locked: the match of the
// typed name and phone to an existing patient, the abuse limits (blocklist,
// active bookings of the phone, its bookings of the last 24 hours, the
// clinic's bookings of the day; the new patients of the day are counted by
// the creation), the validation of the typed input, and the slot-taken reply
// with alternative free times.
//
// Every limit refuses when its count is greater than or equal to the limit;
// the counts take no lock, so two requests of one phone are each counted
// without the other.
#include "internal.hpp"

#include <sup/typedtext.hpp>

#include <string>

namespace slotdesk {

namespace {

// Caps the file references handed on for a review, not the patients examined.
constexpr Py_ssize_t kMaxCandidates = 10;
// The digit range is inclusive at both ends, and the length limit counts the separators too.
constexpr Py_ssize_t kMinPhoneDigits = 8, kMaxPhoneDigits = 15, kMaxPhoneLength = 24;

// Every limit raises the same refusal code with no field; which limit it was travels only in the
// "_reason" detail.
[[noreturn]] void rejected(const char *reason) { refuse("rejected", "", py::dict("_reason"_a = reason)); }

// A control character (C0, DEL, C1); the cleaning has already turned white space into blanks.
bool has_control(py::handle text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return true;
    }
    return false;
}

// The typed text as text without its invisible format characters (sup/typedtext.hpp);
// `bidi` tells whether an embedding, override or isolate was among them.
py::str visible_text(py::handle value, bool &bidi) {
    py::str text = sup::str_or_empty(value);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    std::u32string kept;
    bool dropped = false;
    // Reset on each call, so a caller must read the flag before it passes the same variable in
    // again.
    bidi = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (sup::is_invisible_format(c)) {
            dropped = true;
            bidi = bidi || sup::is_bidi_control(c);
            continue;
        }
        kept.push_back(c);
    }
    // Without a dropped character the original text is returned and the copy is discarded.
    if (!dropped) return text;
    // Python copies the buffer and picks the narrowest storage that fits, so the result compares
    // equal to the same text typed without the marks. A text made only of invisible characters
    // becomes empty.
    return sup::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size())));
}

// A letter of a name: str.isalpha, less the modifier letters (category Lm:
// the tatweel, modifier apostrophes and marks), which spell nothing alone.
bool name_letter(Py_UCS4 c) {
    // Setting bit 0x20 folds capitals onto small letters, and the unsigned subtraction makes
    // anything below 'a' very large. 'A' gives 0 and passes, '[' gives 26 and fails, '1' wraps
    // around and fails.
    if (c < 128) return (c | 0x20) - 'a' < 26u;
    if (!Py_UNICODE_ISALPHA(c)) return false;
    py::object category = G("unicodedata").attr("category")(sup::steal(PyUnicode_FromOrdinal(static_cast<int>(c))));
    return !sup::str_eq(category, "Lm");
}

// Parts of a cleaned name (split at blanks) that hold a letter.
Py_ssize_t lettered_parts(py::handle name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    const int kind = PyUnicode_KIND(name.ptr());
    const void *data = PyUnicode_DATA(name.ptr());
    Py_ssize_t parts = 0;
    bool letter = false;
    // The loop runs one step past the end and reads a blank there, which closes the last part.
    // "Ann - Lee" gives 2, because the dash is a part without a letter.
    for (Py_ssize_t i = 0; i <= n; ++i) {
        Py_UCS4 c = i < n ? PyUnicode_READ(kind, data, i) : U' ';
        if (c == U' ') {
            if (letter) ++parts;
            letter = false;
        } else if (!letter && name_letter(c)) {
            letter = true;
        }
    }
    return parts;
}

py::object count_of(py::handle session, py::handle stmt) { return sup::int_or_zero(sup::scalar(session, stmt)); }

// Counts bookings under one or two conditions. The default is an empty handle, and the test below
// checks for that null pointer, not for the truth of the SQL expression, which SQLAlchemy refuses
// to evaluate.
py::object booking_count(py::handle conditions_first, py::handle conditions_second = py::handle()) {
    py::object B = G("OnlineBooking");
    py::object stmt = G("select")(G("func").attr("count")(B.attr("id")));
    if (conditions_second) return sup::where(stmt, {conditions_first, conditions_second});
    return sup::where(stmt, {conditions_first});
}

// How many stored keys of `stmt` name this phone once refolded.
long long legacy_matches(py::handle session, py::handle stmt, py::handle phone_key) {
    // The comparison happens here and not in SQL because an old key must be refolded with the
    // country code first. Each row counts, so two bookings under one old key add 2.
    long long n = 0;
    py::object code;
    for (py::handle key : sup::all(session, stmt)) {
        // The country code is fetched at the first row only, so a phone check with no old keys in
        // the table costs no extra lookup.
        if (!code) code = G("patient_phone_country_code")(session);
        if (sup::equals(refold_legacy_key(key, code), phone_key)) ++n;
    }
    return n;
}

// Builds the query for active bookings: an active status and an end not yet past. An appointment
// ending at 10:30 still counts at 10:30 and no longer at 10:31. The caller picks the selected
// column, so the count and the list of old keys share the same filters.
py::object active_statement(py::handle selected, py::handle key_condition, py::handle now_local) {
    py::object B = G("OnlineBooking"), A = G("Appointment");
    py::object stmt = G("select")(selected).attr("select_from")(B).attr("join")(
        A, sup::sql_eq(A.attr("id"), B.attr("appointment_id")));
    stmt = sup::where(stmt, {key_condition, A.attr("status").attr("in_")(py::list(G("ACTIVE_STATUSES"))),
                             sup::sql_ge(A.attr("end_at"), now_local)});
    py::object edition = G("edition");
    stmt = edition.attr("live_appointments")(stmt, A);
    return edition.attr("booking_branch_filter")(stmt, B);
}

// Adds the bookings under the current key, counted in SQL, to those under old keys that refold to
// it: 2 and 1 give 3. The two key conditions have to pick separate rows, or a booking would count
// twice.
py::object active_bookings_for_phone(py::handle session, py::handle phone_key, py::handle now_local) {
    py::object B = G("OnlineBooking");
    py::object count = count_of(session, active_statement(G("func").attr("count")(B.attr("id")),
                                                          sup::sql_eq(B.attr("phone_key"), phone_key), now_local));
    long long legacy = legacy_matches(
        session, active_statement(B.attr("phone_key"), legacy_condition(B.attr("phone_key")), now_local), phone_key);
    return legacy ? py::object(count + py::int_(legacy)) : count;
}

py::object check_limits_fn(py::handle session, py::handle limits, py::handle phone_key, py::handle now_local) {
    check_limits(session, limits, phone_key, now_local);
    return py::none();
}

bool phone_character(Py_UCS4 ch) {
    return sup::is_digit_char(ch) || ch == ' ' || ch == '(' || ch == ')' || ch == '+' || ch == '-';
}

// Checks the digit count, the total length and then each character. "+1 (555) 010-0199" passes
// with 11 digits in 17 characters; a letter anywhere fails it, even when the digits are enough.
bool phone_acceptable(py::handle phone) {
    Py_ssize_t digits = PyUnicode_GET_LENGTH(phone_digits(phone).ptr());
    Py_ssize_t n = PyUnicode_GET_LENGTH(phone.ptr());
    if (digits < kMinPhoneDigits || digits > kMaxPhoneDigits || n > kMaxPhoneLength) return false;
    int kind = PyUnicode_KIND(phone.ptr());
    const void *data = PyUnicode_DATA(phone.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!phone_character(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

Py_ssize_t length(py::handle text) { return PyUnicode_GET_LENGTH(text.ptr()); }

}  // namespace

// Attaches a patient only when exactly one live, unarchived patient of the phone also matches by
// name. Two relatives who share a phone and a matching name give no patient and a review, as does
// one patient whose name differs. A phone without live patients gives no patient and no review.
py::object match_patient(py::handle session, py::handle full_name, py::handle phone) {
    py::object edition = G("edition");
    py::object names_match = G("names_match");
    py::list live, exact;
    for (py::handle patient : G("find_phone_duplicate_patients")(session, phone, "include_archived"_a = true)) {
        if (!sup::truthy(edition.attr("patient_is_live")(patient))) continue;
        live.append(patient);
        // An archived patient stays in `live`, so the booking gets a review and names the file,
        // but it is never attached automatically.
        if (sup::truthy(sup::getattr_or(patient, "is_archived", Py_False))) continue;
        if (sup::truthy(names_match(sup::getattr(patient, "full_name"), full_name))) exact.append(patient);
    }
    if (exact.size() == 1)
        return py::dict("patient"_a = exact[0], "review"_a = false, "candidates"_a = py::list());
    py::list candidates;
    for (py::handle patient : live) {
        if (static_cast<Py_ssize_t>(candidates.size()) >= kMaxCandidates) break;
        py::object ref = edition.attr("patient_file_ref")(patient);
        // A patient without a file reference is named by the row id, as in "id:7"; the prefix
        // keeps it apart from a file reference.
        if (ref.is_none()) ref = py::str("id:") + sup::to_str(sup::getattr(patient, "id"));
        candidates.append(ref);
    }
    // The review flag comes from all live patients, not from the shortened candidate list.
    return py::dict("patient"_a = py::none(), "review"_a = !live.empty(), "candidates"_a = candidates);
}

// Returns quietly when all limits allow the booking and raises at the first that does not, so the
// order of the checks decides which reason is recorded.
void check_limits(py::handle session, py::handle limits, py::handle phone_key, py::handle now_local) {
    py::object now_utc = G("utc_now_naive")();
    py::object L = G("OnlineBookingBlocklist"), B = G("OnlineBooking");
    py::object blocked = sup::where(G("select")(L.attr("id")), {sup::sql_eq(L.attr("phone_key"), phone_key)});
    if (!session.attr("execute")(blocked).attr("first")().is_none()) rejected("blocked");
    // Blocked phones stored under an old key form cannot be found by equality, so they are read
    // and refolded one by one.
    py::object legacy_blocked = sup::where(G("select")(L.attr("phone_key")), {legacy_condition(L.attr("phone_key"))});
    if (legacy_matches(session, legacy_blocked, phone_key) > 0) rejected("blocked");

    if (sup::greater_equal(active_bookings_for_phone(session, phone_key, now_local), sup::to_int(limits["active_per_phone"])))
        rejected("active_per_phone");

    // A sliding window, unlike the clinic limit below, which starts again at local midnight. No
    // status condition is set, so a booking row counts whatever has become of its appointment.
    py::object since = now_utc - hours(24);
    py::object recent = count_of(session, booking_count(sup::sql_eq(B.attr("phone_key"), phone_key),
                                                        sup::sql_ge(B.attr("created_at"), since)));
    long long legacy = legacy_matches(session,
                                      sup::where(G("select")(B.attr("phone_key")),
                                                 {legacy_condition(B.attr("phone_key")), sup::sql_ge(B.attr("created_at"), since)}),
                                      phone_key);
    if (legacy) recent = recent + py::int_(legacy);
    if (sup::greater_equal(recent, sup::to_int(limits["new_per_phone_24h"]))) rejected("new_per_phone_24h");

    // created_at is compared in UTC, so the local midnight is converted first. For a clinic three
    // hours ahead of UTC the day starts at 21:00 UTC of the evening before.
    py::object day_start = local_day_start_utc(now_local);
    py::object today = count_of(session, booking_count(sup::sql_ge(B.attr("created_at"), day_start)));
    if (sup::greater_equal(today, sup::to_int(limits["daily_clinic"]))) rejected("daily_clinic");
}

// Counts today's create records whose stored result carries the new_patient flag. The flag sits
// inside the JSON text, so the rows are read and decoded here instead of being counted in SQL.
py::object new_patients_today(py::handle session, py::handle now_local) {
    py::object day_start = local_day_start_utc(now_local);
    py::object O = G("OnlineBookingOp");
    py::object stmt = sup::where(G("select")(O.attr("result_json")),
                                 {sup::sql_eq(O.attr("op_type"), py::str("create")),
                                  sup::sql_ge(O.attr("created_at"), day_start)});
    long long count = 0;
    for (py::handle text : sup::all(session, stmt)) {
        py::object doc;
        try {
            doc = sup::json_loads(sup::truthy(text) ? py::reinterpret_borrow<py::object>(text) : py::str("{}"));
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            // A record that cannot be decoded is left out of the count, so one damaged row does
            // not stop every booking of the day.
            continue;
        }
        // The type check comes first because valid JSON may also be a list or a number, which has
        // no keys.
        if (PyDict_Check(doc.ptr()) && sup::truthy(sup::mapping_get(doc, "new_patient"))) ++count;
    }
    return py::int_(count);
}

// Checks the fields in a fixed order, name, phone, reason, note and start, and refuses at the
// first bad one with its field name. The returned values are the cleaned ones, and the rest of the
// creation uses these and not the payload.
py::object validated_create_input(py::handle, py::handle payload, py::handle active_rules) {
    py::object clean = G("clean_display_name");
    bool bidi = false;
    // invisible format characters are dropped; one that reorders the name refuses it
    py::str name = clean(visible_text(sup::mapping_get(payload, "full_name"), bidi));
    // The length is measured after the cleaning, so dropped characters and surplus blanks do not
    // count against the limit.
    if (bidi || length(name) == 0 || length(name) > sup::to_ll(G("MAX_NAME_LENGTH")) || has_control(name))
        refuse("invalid_input", "full_name");
    try {
        G("validate_triple_name")(name);
    } catch (py::error_already_set &e) {
        // Only the validator's own HTTPException becomes a field refusal; another error is a real
        // failure and passes on.
        if (!is_error(e, "HTTPException")) throw;
        refuse("invalid_input", "full_name");
    }
    // Asks for three parts that each hold a letter, so a dash or a number cannot stand in for one
    // of the names.
    if (lettered_parts(name) < 3) refuse("invalid_input", "full_name");

    // Stripped twice because dropping an invisible character at an end can uncover a blank behind
    // it. The bidi flag is not consulted for the phone: such marks are often copied along with a
    // number, and removing them leaves the digits intact.
    py::str phone = sup::strip(visible_text(sup::strip(sup::str_or_empty(sup::mapping_get(payload, "phone"))), bidi));
    if (!phone_acceptable(phone)) refuse("invalid_input", "phone");

    py::str reason = clean(sup::mapping_get(payload, "reason"));
    if (has_control(reason)) refuse("invalid_input", "reason");
    if (length(reason) > 0) {
        // The reason must equal a listed one exactly after cleaning. An empty reason skips this
        // test and is refused only when the rules require one.
        int listed = PySequence_Contains(py::object(active_rules["visit_reasons"]).ptr(), reason.ptr());
        if (listed < 0) throw py::error_already_set();
        if (!listed) refuse("invalid_input", "reason");
    } else if (sup::truthy(active_rules["reason_required"])) {
        refuse("invalid_input", "reason");
    }

    // Reordering marks are dropped from the note without refusing it, unlike in the name.
    py::str note = clean(visible_text(sup::mapping_get(payload, "note"), bidi));
    if (length(note) > sup::to_ll(G("MAX_NOTE_LENGTH")) || has_control(note)) refuse("invalid_input", "note");

    py::object start = G("availability").attr("parse_slot_start")(sup::mapping_get(payload, "start"));
    if (start.is_none()) refuse("invalid_input", "start");
    return py::dict("full_name"_a = name, "phone"_a = phone, "reason"_a = reason, "note"_a = note, "start"_a = start);
}

// Joins the parts that are not empty, so a missing reason or note leaves no stray dash: prefix,
// "Checkup" and an empty note give the prefix, a dash and "Checkup".
py::object online_notes(py::handle reason, py::handle note) {
    py::object prefix = G("ONLINE_NOTE_PREFIX");
    py::list parts;
    for (py::handle part : {py::handle(prefix), reason, note})
        if (sup::truthy(part)) parts.append(part);
    return py::str(" — ").attr("join")(parts);
}

// The session is rolled back first: that ends the caller's transaction and
// releases its doctor locks.
py::object slot_taken(py::handle session, py::handle doctor_public_id, py::handle start) {
    session.attr("rollback")();
    // An empty doctor id means the patient made no choice, so the alternatives are searched across
    // all online doctors.
    py::object wanted = sup::truthy(doctor_public_id) ? py::reinterpret_borrow<py::object>(doctor_public_id) : py::str("any");
    // Offers three days beginning with the day asked for: a start on the 5th lists the 5th, 6th
    // and 7th.
    py::object listing = G("availability").attr("list_slots")(session, "doctor_public_id"_a = wanted,
                                                              "date_from"_a = start.attr("date")(), "days"_a = 3);
    py::object days = sup::mapping_get(listing, "days");
    bool refused = sup::truthy(sup::mapping_get(listing, "error"));
    // This is returned, not raised, so callers must look at "ok". When the listing fails or has no
    // days, the reply still goes out with an empty list.
    return fail(py::str("slot_taken"), py::str(""),
                py::dict("slots"_a = (refused || !sup::truthy(days)) ? py::object(py::list()) : days));
}

void register_intake(py::module_ &m) {
    sup::def(m, "match_patient(session, full_name, phone)", &match_patient,
             "Matches a typed name and phone to an existing patient. Returns {'patient': the one live\n"
             "patient of that phone whose name matches, or None; 'review': True when the phone's\n"
             "patients leave it uncertain; 'candidates': their ids}. Raises the database's errors.");
    sup::def(m, "_active_bookings_for_phone(session, phone_key, now_local)", &active_bookings_for_phone);
    sup::def(m, "_check_limits(session, limits, phone_key, now_local)", &check_limits_fn);
    sup::def(m, "_new_patients_today(session, now_local)", &new_patients_today);
    // The complete set of keys that create_booking lets through parse_payload; a new request field
    // has to be added here or every request that sends it is refused.
    m.attr("CREATE_FIELDS") = py::frozenset(py::make_tuple("op_key", "doctor_public_id", "start", "reason", "note",
                                                           "full_name", "phone", "branch_code", "lang", "request_id"));
    sup::def(m, "_validated_create_input(session, payload, active_rules)", &validated_create_input);
    sup::def(m, "_online_notes(reason, note)", &online_notes);
    sup::def(m, "_slot_taken(session, doctor_public_id, start)", &slot_taken);
}

}  // namespace slotdesk
