// Pairing offers: creating a single-use pending pairing for a user, finding it
// again by its token or code, and completing it from the user's device, which
// records the device and hands it a device secret once.
#include "internal.hpp"

#include <sup/errors.hpp>

namespace handsetbond {

namespace {

// A longer device name is cut to this length before it is stored; complete_pairing does not refuse
// it.
constexpr Py_ssize_t kDeviceNameChars = 160;

// secrets.token_urlsafe(32): 43 characters
py::object new_secret() { return G("secrets").attr("token_urlsafe")(32); }

// f"{secrets.randbelow(10**10):010d}"
py::str new_code() {
    // The draw ranges from 0 to 9999999999, which needs the 64-bit literal.
    py::object n = G("secrets").attr("randbelow")(py::int_(10000000000LL));
    // Zero padding keeps the length fixed: a draw of 42 becomes "0000000042". find_pairing refuses
    // a code of any length but ten, so the padding and that check must change together.
    return py::str(py::str("{:010d}").attr("format")(n));
}

// The digest key is empty without a server secret: pairings are not offered then.
bool pairing_secret_configured() {
    // A missing attribute and a null or empty value all end as length 0, hence false.
    // create_pairing turns that into a 503 before it makes a token or code.
    return py::len(sup::str_or_empty(sup::getattr_or(G("settings"), "JWT_SECRET", py::str("")))) > 0;
}

// session.commit(); an IntegrityError rolls back and becomes 409
// "mobile_device_pairing_conflict".
void commit_device(py::handle session) {
    try {
        session.attr("commit")();
    } catch (py::error_already_set &e) {
        // Errors of another kind pass through unchanged, without a rollback here.
        if (!sup::error_matches(e, G("IntegrityError"))) throw;
        // A SQLAlchemy session whose flush failed accepts no further work until it is rolled back.
        // The rollback also drops the pending used_at, so the offer is not used up by a failed
        // completion. It has to come before refuse_from, which does not return.
        session.attr("rollback")();
        refuse_from(409, "mobile_device_pairing_conflict", e.value());
    }
}

}  // namespace

// ---------------------------------------------------------------- creation

py::object create_pairing(py::handle session, py::handle user_id, py::handle created_by_user_id) {
    // The worker is looked up first, so a refusal there ends the call before the user is read or
    // the device policy is applied.
    py::tuple worker = clinic_worker(session);
    py::object relay = worker[0], pwa = worker[1];
    py::object user = session.attr("get")(G("User"), sup::to_int(user_id));
    // An unknown user and an inactive one get the same answer, so the caller cannot tell them
    // apart.
    if (user.is_none() || !sup::truthy(sup::getattr(user, "is_active"))) refuse(404, "mobile_pairing_user_not_found");
    if (!pairing_secret_configured()) refuse(503, "mobile_pairing_secret_unconfigured");
    py::object uid = sup::to_int(user_id);
    enforce_single_active_device_policy(session, uid);
    py::object limit = get_mobile_device_limit(session);
    // The count must be strictly below the limit. With a limit of 1, no active device lets the
    // offer through and one active device gives 409.
    if (!sup::less(py::int_(py::len(active_devices_for_user(session, uid))), limit))
        refuse(409, "mobile_device_limit_reached");
    // One reading of the clock feeds both created_at and expires_at, so they lie exactly the
    // configured time apart: an offer made at 10:00 with 15 minutes expires at 10:15.
    py::object created = now();
    // The plain token and code live only in this call and in the returned offer. The row receives
    // digests, so neither can be shown again later from the database.
    py::object token = new_secret();
    py::str code = new_code();
    py::object clinic_id = get_or_create_clinic_id(session);
    py::object ttl = G("timedelta")("minutes"_a = G("PAIRING_TTL_MINUTES"));
    py::object pairing = G("MobilePairingToken")(
        "user_id"_a = uid, "created_by_user_id"_a = sup::to_int(created_by_user_id), "clinic_id"_a = clinic_id,
        "token_hash"_a = secret_digest(token), "code_hash"_a = secret_digest(code), "created_at"_a = created,
        "expires_at"_a = created + ttl);
    session.attr("add")(pairing);
    session.attr("commit")();
    // The refresh loads the stored row again, including the generated id and the expiry that the
    // offer reports below.
    session.attr("refresh")(pairing);

    py::object transport = G("get_transport_public_metadata")();
    // The two payloads carry one secret each: the link behind the QR code has the token and an
    // empty code, the manual value has the code and an empty token. Either one is enough for
    // find_pairing.
    py::object token_link = pairing_payload(clinic_id, transport, token, py::str(""), relay);
    py::object qr_payload = pwa_qr_url(pwa, token_link);
    py::object manual = pairing_payload(clinic_id, transport, py::str(""), code, relay);
    py::object full = sup::getattr(user, "full_name"), login = sup::getattr(user, "username");
    // The user name falls back from full_name to username to an empty string. remote_ready only
    // says that a relay address is set; no connection is tried here.
    py::dict offer(
        "pairing_id"_a = sup::int_or_zero(sup::getattr(pairing, "id")), "clinic_id"_a = clinic_id,
        "user_id"_a = sup::int_or_zero(sup::getattr(user, "id")),
        "user_name"_a = sup::truthy(full) ? full : (sup::truthy(login) ? login : py::object(py::str(""))),
        "token"_a = token, "code"_a = code, "display_code"_a = display_pairing_code(code),
        "expires_at"_a = sup::iso_datetime(sup::getattr(pairing, "expires_at")),
        "ttl_minutes"_a = G("PAIRING_TTL_MINUTES"), "single_use"_a = true,
        "transport_public_key"_a = transport[py::str("public_key")],
        "transport_key_id"_a = transport[py::str("key_id")],
        "transport_crypto_suite"_a = transport[py::str("crypto_suite")], "control_plane_url"_a = relay,
        "relay_base"_a = relay, "pwa_url"_a = pwa, "remote_ready"_a = sup::truthy(relay), "qr_payload"_a = qr_payload,
        "manual_pairing_value"_a = manual);
    // The image encodes the same string that the offer returns as qr_payload.
    offer["qr_svg_data_uri"] = qr_svg_data_uri(qr_payload);
    return offer;
}

// ---------------------------------------------------------------- lookup

py::object find_pairing(py::handle session, py::handle token_in, py::handle code_in, py::handle lock_for_update) {
    py::str token = sup::stripped_str_or_empty(token_in);
    py::str code = sup::stripped_str_or_empty(code_in);
    // Both values are stripped first, so null or a string of blanks counts as not given.
    if (py::len(token) == 0 && py::len(code) == 0) refuse(400, "mobile_pairing_secret_required");
    py::object Token = G("MobilePairingToken");
    py::object condition;
    // The token wins when both are given; the code is then neither checked nor used.
    if (py::len(token) > 0) {
        // The row holds no plain token, so the input is digested with the same function that
        // create_pairing used and the digests are compared.
        condition = sup::sql_eq(sup::getattr(Token, "token_hash"), secret_digest(token));
    } else {
        // str.isdigit(): any Unicode digit passes; none is converted.
        if (py::len(code) != 10 || !sup::truthy(code.attr("isdigit")())) refuse(400, "mobile_pairing_code_invalid");
        // The code is digested as text, so its leading zeros count.
        condition = sup::sql_eq(sup::getattr(Token, "code_hash"), secret_digest(code));
    }
    py::object stmt = select(Token).attr("where")(condition);
    // On databases with row locks, a second completion of the same offer waits here until the
    // first one commits or rolls back. populate_existing then overwrites a copy the session
    // already holds, so used_at and revoked_at are the values read under the lock.
    if (sup::truthy(lock_for_update))
        stmt = stmt.attr("with_for_update")().attr("execution_options")("populate_existing"_a = true);
    py::object row = sup::exec_first(session, stmt);
    // Only existence is judged here. Used, expired and revoked offers are returned too, and
    // complete_pairing tells them apart.
    if (row.is_none()) refuse(404, "mobile_pairing_not_found");
    return row;
}

// ---------------------------------------------------------------- completion

py::object complete_pairing(py::handle session, py::handle authenticated_user_id, py::handle token, py::handle code,
                            py::handle device_uid, py::handle device_name, py::handle platform) {
    enforce_single_active_device_policy(session, sup::to_int(authenticated_user_id));
    // Passing true takes the row lock, which lasts until the transaction ends. Testing used_at
    // below and setting it later therefore act as one step against a competing request.
    py::object pairing = find_pairing(session, token, code, py::bool_(true));
    py::object stamp = now();
    // The order of the checks picks the answer when several apply: an offer both used and expired
    // gives 409, not 410.
    if (!sup::getattr(pairing, "revoked_at").is_none()) refuse(410, "mobile_pairing_revoked");
    if (!sup::getattr(pairing, "used_at").is_none()) refuse(409, "mobile_pairing_already_used");
    // The expiry moment itself is already too late: an offer expiring at 10:15:00 is refused at
    // exactly 10:15:00.
    if (sup::less_equal(sup::getattr(pairing, "expires_at"), stamp)) refuse(410, "mobile_pairing_expired");
    py::object user_id = sup::to_int(authenticated_user_id);
    // Holding the token or code is not enough; the authenticated user must be the one the offer
    // was made for.
    if (!sup::equals(sup::to_int(sup::getattr(pairing, "user_id")), user_id)) refuse(403, "mobile_pairing_wrong_user");
    py::str clinic = sup::to_str(get_or_create_clinic_id(session));
    py::str pairing_clinic = sup::str_or_empty(sup::getattr(pairing, "clinic_id"));
    if (!sup::digest_equals(sup::utf8(pairing_clinic), sup::utf8(clinic))) refuse(403, "mobile_pairing_wrong_clinic");
    py::object uid = normalize_device_uid(device_uid);
    py::object secret = new_secret();
    py::object digest = device_secret_digest(secret);
    py::object MobileDevice = G("MobileDevice");
    // The lookup is by device id alone, without the user, so a row belonging to somebody else is
    // found as well. The branches below rely on that.
    py::object device =
        sup::exec_first(session, select(MobileDevice).attr("where")(sup::sql_eq(sup::getattr(MobileDevice, "device_uid"), uid)));
    py::object limit = get_mobile_device_limit(session);

    // This case must stay ahead of the limit check. With a limit of 1, a device that is already
    // active would fill the only place itself and could not renew its secret.
    if (!device.is_none() && sup::getattr(device, "revoked_at").is_none()) {
        // The user's own active device: a new secret, nothing else changes.
        if (!sup::equals(sup::to_int(sup::getattr(device, "user_id")), user_id)) refuse(409, "mobile_device_already_paired");
        // Overwriting the digest means the device's earlier secret no longer matches the row.
        sup::setattr(device, "device_secret_hash", digest);
        sup::setattr(device, "last_seen_at", stamp);
        sup::setattr(pairing, "used_at", stamp);
        session.attr("add")(device);
        session.attr("add")(pairing);
        commit_device(session);
        session.attr("refresh")(device);
        return py::make_tuple(device, secret);
    }

    // A new device id or a revoked row arrives here, and either would add an active device, so the
    // limit applies.
    if (!sup::less(py::int_(py::len(active_devices_for_user(session, user_id))), limit))
        refuse(409, "mobile_device_limit_reached");
    py::object number = next_device_number(session, user_id, limit);
    py::object name = sup::truncate(sup::stripped_str_or_empty(device_name), kDeviceNameChars);
    py::object word = normalize_platform(platform);
    if (device.is_none()) {
        device = MobileDevice("user_id"_a = user_id, "device_uid"_a = uid, "device_secret_hash"_a = digest,
                              "device_number"_a = number, "device_name"_a = name, "platform"_a = word,
                              "paired_at"_a = stamp, "last_seen_at"_a = stamp);
    } else {
        // A revoked row of this device is taken into use again, possibly by another user.
        sup::setattr(device, "user_id", user_id);
        // A returning device also gets a fresh secret; the one from before its revocation does not
        // come back.
        sup::setattr(device, "device_secret_hash", digest);
        sup::setattr(device, "device_number", number);
        sup::setattr(device, "device_name", name);
        sup::setattr(device, "platform", word);
        sup::setattr(device, "paired_at", stamp);
        sup::setattr(device, "last_seen_at", stamp);
        // Clearing revoked_at is what makes the row active again, as the test further up reads it.
        sup::setattr(device, "revoked_at", py::none());
    }
    // The used mark and the device row go into the same commit, so an offer is not spent without
    // its device being stored.
    sup::setattr(pairing, "used_at", stamp);
    session.attr("add")(device);
    session.attr("add")(pairing);
    commit_device(session);
    session.attr("refresh")(device);
    // The plain secret leaves only through this return value; the row keeps its digest.
    return py::make_tuple(device, secret);
}

void register_pairing(py::module_ &m) {
    sup::def(m, "create_pairing(session, *, user_id, created_by_user_id)", &create_pairing,
             "Creates a single-use pairing offer for an active user's phone (a token and a 10-digit\n"
             "code, valid PAIRING_TTL_MINUTES, stored only as digests) and commits. Returns the offer:\n"
             "pairing_id, clinic_id, user, token, code and display_code, expiry, the transport key,\n"
             "relay and PWA URLs, the QR payload and the manual pairing value. Raises HTTPException\n"
             "409 'mobile_cloud_not_ready' or 503 'mobile_cloud_host_invalid' before the mobile cloud\n"
             "is set up, 404 'mobile_pairing_user_not_found', 503 'mobile_pairing_secret_unconfigured'\n"
             "and 409 'mobile_device_limit_reached'.");
    // The lock is off by default, so a plain lookup does not hold up a completion.
    sup::def(m, "_find_pairing(session, *, token='', code='', lock_for_update=False)", &find_pairing);
    sup::def(m,
             "complete_pairing(session, *, authenticated_user_id, token='', code='', device_uid, device_name='', "
             "platform='unknown')",
             &complete_pairing,
             "Pairs the authenticated user's device with an offer (by token or code), under a row\n"
             "lock on the offer: the device (new, or a revoked row of the same device taken back) gets\n"
             "a new key, the offer is used up, and the single-device policy is applied; committed.\n"
             "Returns (device row, device key). Raises HTTPException 400\n"
             "'mobile_pairing_secret_required' or 'mobile_pairing_code_invalid', 404\n"
             "'mobile_pairing_not_found', 410 'mobile_pairing_revoked' or 'mobile_pairing_expired',\n"
             "409 'mobile_pairing_already_used', 403 'mobile_pairing_wrong_user' or\n"
             "'mobile_pairing_wrong_clinic', 409 'mobile_device_already_paired',\n"
             "'mobile_device_limit_reached' or 'mobile_device_pairing_conflict', and 400\n"
             "'mobile_device_id_invalid'.");
}

}  // namespace handsetbond
