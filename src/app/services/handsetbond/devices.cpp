// Device rows: the stored digests, the per-user device limit (one, fixed),
// the device uid and platform a device reports, the single-device policy, and
// revoking, deleting and writing out devices.
#include "internal.hpp"

#include <string>
#include <vector>

namespace handsetbond {

namespace {


// Model.column.is_(None)
py::object is_null(py::handle col) { return col.attr("is_")(py::none()); }

// The one limit the functions below share: it is what get_mobile_device_limit returns, what
// set_mobile_device_limit accepts, what the policy measures each user against, and the cap on the
// numbers next_device_number hands out.
py::object hard_max() { return G("MOBILE_DEVICE_LIMIT_HARD_MAX"); }

}  // namespace

// ---------------------------------------------------------------- digests

py::object secret_digest(py::handle value) {
    // The digest is keyed with JWT_SECRET, so a change of that setting changes the digest of the
    // same value, and digests stored earlier stop matching.
    py::object secret = sup::str_or_empty(sup::getattr_or(G("settings"), "JWT_SECRET", py::str("")));
    return sup::hmac_sha256_hex(sup::utf8(secret), sup::str_or_empty(value));
}

// Unkeyed, unlike secret_digest: the result depends on the value alone, so stored device digests
// still match after JWT_SECRET changes.
py::object device_secret_digest(py::handle value) { return sup::sha256_hex(sup::str_or_empty(value)); }

// ---------------------------------------------------------------- the device limit

py::object get_mobile_device_limit(py::handle) { return hard_max(); }

// The database counts unrevoked rows per user and the loop picks the largest count. A user without
// active devices yields no row at all, so the starting 0 is the answer when nobody has one. Counts
// of 1, 3 and 2 move best from 0 to 1 to 3, and 3 is returned.
py::object max_active_devices_for_any_user(py::handle session) {
    py::object MobileDevice = G("MobileDevice");
    py::object count = G("func").attr("count")(sup::getattr(MobileDevice, "id"));
    py::object stmt = G("select")(sup::getattr(MobileDevice, "user_id"), count)
                          .attr("where")(is_null(sup::getattr(MobileDevice, "revoked_at")))
                          .attr("group_by")(sup::getattr(MobileDevice, "user_id"));
    py::object best = py::int_(0);
    for (py::handle row : sup::exec_all(session, stmt)) {
        // Column 0 is the user id and column 1 the count, in the order the select names them.
        py::object n = sup::int_or_zero(row[py::int_(1)]);
        if (sup::greater(n, best)) best = n;
    }
    return best;
}

// The value is only checked, never stored: the policy call below writes the setting itself. Both
// refusals come before any row is touched, so a rejected value leaves devices and setting as they
// were.
py::object set_mobile_device_limit(py::handle session, py::handle value) {
    py::object limit;
    try {
        limit = sup::to_int(value);
    } catch (py::error_already_set &e) {
        // Only ordinary errors of the conversion turn into a 400; anything else passes through
        // unchanged.
        if (!sup::is_ordinary(e)) throw;
        refuse_from(400, "mobile_device_limit_invalid", e.value());
    }
    if (!sup::equals(limit, hard_max())) refuse(400, "mobile_device_limit_fixed_to_one");
    // None means no user filter, so accepting the limit trims the devices of every user, even when
    // the stored setting already holds it.
    enforce_single_active_device_policy(session, py::none());
    return hard_max();
}

// ---------------------------------------------------------------- what a device reports

py::object normalize_device_uid(py::handle value) {
    py::str uid = sup::stripped_str_or_empty(value);
    // The whole trimmed text has to match, not just a part of it. A missing value becomes empty
    // text and goes through the same test.
    if (G("_DEVICE_UID_RE").attr("fullmatch")(uid).is_none()) refuse(400, "mobile_device_id_invalid");
    return uid;
}

// An unfamiliar platform is mapped, not refused, so it cannot stop a caller the way a malformed
// uid does. " Android " becomes "android", while "windows" becomes "unknown".
py::object normalize_platform(py::handle value) {
    py::object text = sup::truthy(value) ? sup::to_str(value) : py::str("unknown");
    py::str word = sup::lower(sup::strip(text));
    // Words are compared whole, so "iphone" alone does not count as "iphone-pwa" and ends as
    // "unknown".
    for (const char *known : {"android", "ios", "iphone-pwa", "android-pwa", "pwa", "unknown"})
        if (sup::str_eq(word, known)) return word;
    return py::str("unknown");
}

// ---------------------------------------------------------------- device rows

py::object active_devices_for_user(py::handle session, py::handle user_id) {
    // A device is active while its revoked_at is NULL; no other column decides it. The id settles
    // the order of rows that share a device number.
    py::object MobileDevice = G("MobileDevice");
    py::object stmt = select(MobileDevice)
                          .attr("where")(sup::sql_eq(sup::getattr(MobileDevice, "user_id"), sup::to_int(user_id)),
                                         is_null(sup::getattr(MobileDevice, "revoked_at")))
                          .attr("order_by")(sup::getattr(MobileDevice, "device_number").attr("asc")(),
                                            sup::getattr(MobileDevice, "id").attr("asc")());
    return sup::exec_all(session, stmt);
}

// (str(last_seen_at) or "", str(paired_at) or "", int(id or 0)): the greater
// key is the more recently used device.
py::object device_recency_key(py::handle row) {
    // Tuples compare from left to right, so pairing time matters only between equal last-seen
    // values, and the id only when both times are equal. A missing time becomes empty text, which
    // sorts before any timestamp and spares a comparison of None with a date. A device that was
    // seen once therefore beats one never seen, however recently the latter was paired.
    return py::make_tuple(sup::str_none_as_empty(sup::getattr(row, "last_seen_at")),
                          sup::str_none_as_empty(sup::getattr(row, "paired_at")),
                          sup::int_or_zero(sup::getattr(row, "id")));
}

// Every user keeps only the most recent of their active devices; the stored
// device limit is put right to "1". Commits only when something changed.
py::object enforce_single_active_device_policy(py::handle session, py::handle user_id) {
    // Works in one pass over the active rows: group them by user, stamp the surplus ones, correct
    // the setting, then commit everything together.
    py::object MobileDevice = G("MobileDevice");
    py::object stmt = select(MobileDevice).attr("where")(is_null(sup::getattr(MobileDevice, "revoked_at")));
    if (!user_id.is_none())
        stmt = stmt.attr("where")(sup::sql_eq(sup::getattr(MobileDevice, "user_id"), sup::to_int(user_id)));
    py::dict by_user;  // int(user_id) -> [rows], in the order read
    for (py::handle row : sup::exec_all(session, stmt)) {
        py::object key = sup::to_int(sup::getattr(row, "user_id"));
        // setdefault returns the list held in the dictionary, so the append below changes the
        // stored group and not a copy.
        py::object rows = by_user.attr("setdefault")(key, py::list());
        rows.attr("append")(row);
    }
    // One timestamp serves all rows revoked in this run and the setting's updated_at.
    py::object stamp = now();
    long revoked = 0;
    for (auto item : by_user) {
        py::list rows = py::reinterpret_borrow<py::list>(item.second);
        // The limit only decides whether a user's devices are trimmed; the trimming below then
        // leaves a single row. With a limit of one, a user with one device is skipped untouched.
        if (!sup::greater(py::int_(py::len(rows)), hard_max())) continue;
        // max() by the recency key: the first of equal keys stays.
        py::object keep = rows[0];
        py::object keep_key = device_recency_key(keep);
        // Three devices never seen and without a pairing time, read with ids 4, 9 and 6, compare
        // by id alone: keep moves from 4 to 9 and stays there, so 4 and 6 are revoked and the
        // count grows by 2.
        for (py::handle row : rows) {
            py::object key = device_recency_key(row);
            if (sup::greater(key, keep_key)) {
                keep = py::reinterpret_borrow<py::object>(row);
                keep_key = key;
            }
        }
        for (py::handle row : rows) {
            // Compares object identity, which works because keep was taken from this same list.
            if (row.is(keep)) continue;
            sup::setattr(row, "revoked_at", stamp);
            session.attr("add")(row);
            ++revoked;
        }
    }
    // Tracked apart from the revoked count, because a corrected setting needs a commit too but
    // must not show in the returned number.
    bool setting_changed = false;
    py::object SystemSetting = G("SystemSetting");
    py::object key = G("MOBILE_DEVICE_LIMIT_KEY");
    py::object setting = session.attr("get")(SystemSetting, key);
    if (setting.is_none()) {
        session.attr("add")(SystemSetting("key"_a = key, "value"_a = "1"));
        setting_changed = true;
    } else if (!sup::str_eq(sup::strip(sup::str_none_as_empty(sup::getattr(setting, "value"))), "1")) {
        // Reached for a missing, blank or different value. The test trims first, so " 1 " counts
        // as right and is left as it stands.
        sup::setattr(setting, "value", py::str("1"));
        sup::setattr(setting, "updated_at", stamp);
        session.attr("add")(setting);
        setting_changed = true;
    }
    // The commit covers the whole session, including changes the caller had pending. When nothing
    // was revoked or corrected, the caller's transaction stays open.
    if (revoked > 0 || setting_changed) session.attr("commit")();
    return py::int_(revoked);
}

// Picks the lowest number no active device holds and writes nothing. Revoked devices are not in
// the set, so their numbers become free again. With a limit of 1 and number 1 taken, the loop ends
// at 2 and the call is refused.
py::object next_device_number(py::handle session, py::handle user_id, py::handle limit) {
    py::set taken;
    for (py::handle row : active_devices_for_user(session, user_id))
        taken.add(sup::to_int(sup::getattr(row, "device_number")));
    py::object bound = sup::to_int(limit);
    // A caller may lower the limit but not raise it above the fixed maximum. A limit of 0 or less
    // skips the loop and goes straight to the refusal.
    if (sup::greater(bound, hard_max())) bound = hard_max();
    for (long long n = 1; !sup::greater(py::int_(n), bound); ++n)
        if (!sup::contains(taken, py::int_(n))) return py::int_(n);
    // refuse throws, so no return follows it.
    refuse(409, "mobile_device_limit_reached");
}

// ---------------------------------------------------------------- revocation

namespace {

// Looks up by primary key and also finds revoked devices, which delete_revoked_device depends on.
py::object device_or_404(py::handle session, py::handle device_id) {
    py::object row = session.attr("get")(G("MobileDevice"), sup::to_int(device_id));
    if (row.is_none()) refuse(404, "mobile_device_not_found");
    return row;
}

// The model's field names: model_fields on pydantic 2, __fields__ before.
py::object field_names(py::handle model) {
    // Both attributes are keyed by field name, so looping over either one gives the names
    // delete_revoked_device copies.
    py::object fields = sup::getattr_or_none(model, "model_fields");
    if (fields.is_none()) fields = sup::getattr(model, "__fields__");
    return fields;
}

}  // namespace

py::object revoke_device(py::handle session, py::handle device_id) {
    py::object row = device_or_404(session, device_id);
    // A repeated call keeps the first revocation time and commits nothing.
    if (sup::getattr(row, "revoked_at").is_none()) {
        sup::setattr(row, "revoked_at", now());
        session.attr("add")(row);
        session.attr("commit")();
        // Reads the row back after the commit, so the caller gets the values as stored.
        session.attr("refresh")(row);
    }
    return row;
}

py::object delete_revoked_device(py::handle session, py::handle device_id) {
    py::object row = device_or_404(session, device_id);
    // Deleting is the second of two steps: an active device has to go through a revocation first.
    if (sup::getattr(row, "revoked_at").is_none()) refuse(409, "mobile_device_must_be_revoked_before_delete");
    py::object MobileDevice = G("MobileDevice");
    // The fields are copied while the row still exists, since its attributes may no longer be
    // loadable once the delete is committed. The copy is never added to the session, so it does
    // not bring the row back.
    py::dict values;
    for (py::handle name : field_names(MobileDevice)) values[name] = row.attr(name);
    py::object copy = MobileDevice(**values);
    session.attr("delete")(row);
    session.attr("commit")();
    return copy;
}

py::object revoke_all_user_devices(py::handle session, py::handle user_id) {
    py::object uid = sup::to_int(user_id);
    py::list devices = active_devices_for_user(session, uid);
    py::object stamp = now();
    py::object Token = G("MobilePairingToken");
    // Pending offers are those neither used nor revoked; the others keep the timestamps they have.
    py::object stmt = select(Token).attr("where")(sup::sql_eq(sup::getattr(Token, "user_id"), uid),
                                                  is_null(sup::getattr(Token, "used_at")),
                                                  is_null(sup::getattr(Token, "revoked_at")));
    py::list pending = sup::exec_all(session, stmt);
    for (py::handle row : devices) {
        sup::setattr(row, "revoked_at", stamp);
        session.attr("add")(row);
    }
    for (py::handle row : pending) {
        sup::setattr(row, "revoked_at", stamp);
        session.attr("add")(row);
    }
    // Offers alone are enough for a commit, yet only devices are counted in the result: no devices
    // and two pending offers commit and return 0.
    if (py::len(devices) > 0 || py::len(pending) > 0) session.attr("commit")();
    return py::int_(py::len(devices));
}

namespace {

py::str iso_or_empty(py::handle v) { return v.is_none() ? py::str("") : sup::iso_datetime(v); }

}  // namespace

py::object serialize_device(py::handle row, py::handle user) {
    py::object user_name = py::str(""), username = py::str("");
    if (!user.is_none()) {
        py::object full = sup::getattr_or_none(user, "full_name");
        py::object login = sup::getattr_or_none(user, "username");
        // The full name wins and the login stands in when it is missing or empty. Only this
        // display name is trimmed; username keeps the login's text as it is.
        user_name = sup::strip(sup::str_or_empty(sup::truthy(full) ? full : login));
        username = sup::str_or_empty(login);
    }
    py::object platform = sup::getattr(row, "platform");
    py::object revoked_at = sup::getattr(row, "revoked_at");
    // active is derived from revoked_at, so the two cannot disagree in the output. A missing id
    // becomes 0, whereas user_id and device_number must convert to integers or the call raises.
    return py::dict("id"_a = sup::int_or_zero(sup::getattr(row, "id")),
                    "user_id"_a = sup::to_int(sup::getattr(row, "user_id")), "user_name"_a = user_name,
                    "username"_a = username, "device_number"_a = sup::to_int(sup::getattr(row, "device_number")),
                    "device_name"_a = sup::str_or_empty(sup::getattr(row, "device_name")),
                    "platform"_a = sup::truthy(platform) ? sup::to_str(platform) : py::str("unknown"),
                    "paired_at"_a = iso_or_empty(sup::getattr(row, "paired_at")),
                    "last_seen_at"_a = iso_or_empty(sup::getattr(row, "last_seen_at")),
                    "revoked_at"_a = iso_or_empty(revoked_at), "active"_a = revoked_at.is_none());
}

// ---------------------------------------------------------------- definitions

void register_limits(py::module_ &m) {
    sup::def(m, "_secret_digest(value)", &secret_digest);
    sup::def(m, "device_secret_digest(value)", &device_secret_digest,
             "Returns the SHA-256 hex of a device key, as stored for a paired device. Raises nothing\n"
             "ordinary.");
    // Python callers still pass a session, though the C++ function leaves it unnamed because the
    // answer is fixed.
    sup::def(m, "get_mobile_device_limit(session)", &get_mobile_device_limit,
             "Returns how many active devices a user may pair: MOBILE_DEVICE_LIMIT_HARD_MAX (one).\n"
             "Raises nothing.");
    sup::def(m, "max_active_devices_for_any_user(session)", &max_active_devices_for_any_user,
             "Returns the largest number of active (unrevoked) devices any one user has. Raises the\n"
             "database's errors.");
    sup::def(m, "set_mobile_device_limit(session, value)", &set_mobile_device_limit,
             "Accepts only the fixed limit of one device per user, then applies the single-device\n"
             "policy. Returns the limit. Raises HTTPException 400 'mobile_device_limit_invalid' for a\n"
             "value int() refuses and 'mobile_device_limit_fixed_to_one' for any other number.");
}

void register_device_rows(py::module_ &m) {
    sup::def(m, "normalize_device_uid(value)", &normalize_device_uid,
             "Returns a device uid (trimmed) when it is well formed. Raises HTTPException 400\n"
             "'mobile_device_id_invalid' otherwise.");
    sup::def(m, "normalize_platform(value)", &normalize_platform,
             "Returns the platform word of a device (android, ios, iphone-pwa, android-pwa, pwa),\n"
             "'unknown' for anything else. Raises nothing ordinary.");
    sup::def(m, "active_devices_for_user(session, user_id)", &active_devices_for_user,
             "Returns the user's unrevoked devices, by device number then id. Raises ValueError or\n"
             "TypeError for an id int() refuses.");
    sup::def(m, "_device_recency_key(row)", &device_recency_key);
    // The star makes user_id keyword-only in Python; leaving it out applies the policy to every
    // user.
    sup::def(m, "enforce_single_active_device_policy(session, *, user_id=None)", &enforce_single_active_device_policy,
             "Revokes every active device but the most recently seen (or paired) one of each user (or\n"
             "of one user), and pins the device-limit setting to 1; commits when anything changed.\n"
             "Returns how many devices were revoked. Raises the database's errors.");
    sup::def(m, "_next_device_number(session, user_id, limit)", &next_device_number);
}

void register_revocation(py::module_ &m) {
    sup::def(m, "revoke_device(session, device_id)", &revoke_device,
             "Revokes a device (once; committed). Returns the device row. Raises HTTPException 404\n"
             "'mobile_device_not_found'.");
    sup::def(m, "delete_revoked_device(session, device_id)", &delete_revoked_device,
             "Deletes a revoked device and commits. Returns a detached copy of the deleted row. Raises\n"
             "HTTPException 404 'mobile_device_not_found' and 409\n"
             "'mobile_device_must_be_revoked_before_delete'.");
    sup::def(m, "revoke_all_user_devices(session, user_id)", &revoke_all_user_devices,
             "Revokes all of a user's active devices and pending pairing offers, committing when any.\n"
             "Returns how many devices were revoked. Raises ValueError or TypeError for an id int()\n"
             "refuses.");
    sup::def(m, "serialize_device(row, user=None)", &serialize_device,
             "Returns a device as the API shows it: id, user_id, user_name, username, device_number,\n"
             "device_name, platform ('unknown' when blank), paired_at, last_seen_at, revoked_at (ISO\n"
             "text or '') and active. Raises ValueError or TypeError for a user id int() refuses.");
}

}  // namespace handsetbond
