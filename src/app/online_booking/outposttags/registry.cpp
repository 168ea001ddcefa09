// The main server's registry of booking-page branch codes: two JSON settings
// rows, the issued entries ({"v", "issued_at", "name", ...} per branch) and
// the revoked key versions. Bad content never fails a read: it reads as
// empty, or its bad entries are left out (and are gone after the next write).
// Issuing is the cloud-services settings' work; removing a branch records its
// next key version as revoked and commits both rows with one audit entry.
#include "internal.hpp"

namespace outposttags {

namespace {

constexpr const char *kNotMain = "أكواد الفروع بتطلع من MAIN بس.";
constexpr const char *kNotDeployed = "اربط صفحة الحجز بـ Cloudflare من MAIN الأول.";

// json.loads(get_setting(session, key, "{}") or "{}"), {} where it is no JSON object
py::dict setting_object(py::handle session, const char *key) {
    // The read stands outside the try, so a failing settings read reaches the caller; what is
    // swallowed below concerns the content alone.
    py::object raw = G("get_setting")(session, key, "{}");
    try {
        // A stored empty value is replaced by "{}" before parsing, since an empty text is no JSON.
        py::object data = sup::json_loads(sup::truthy(raw) ? raw : py::str("{}"));
        // Valid JSON of another kind, such as a list or a number, falls through to the empty dict
        // at the end.
        if (PyDict_Check(data.ptr())) return py::dict(data);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::dict();
}

// True when norm leaves the key as it is. Lookups here use normed codes, so an entry stored under
// another spelling could not be found by them and is left out on reading.
bool is_norm_key(py::handle key) { return sup::equals(key, norm(key)); }

bool is_main() { return sup::str_eq(G("edition").attr("provisioning_role")(), "main"); }

// json.dumps(data, sort_keys=True, ensure_ascii=...) with ", " and ": "
py::object written(py::handle data, bool ascii) {
    return G("json").attr("dumps")(data, "sort_keys"_a = true, "ensure_ascii"_a = ascii);
}

py::dict one_setting(const char *key, py::handle value) {
    // keyed by the settings-key texts (values, not literals)
    py::dict values;
    values[key] = value;
    return values;
}

void invalidate(const char *key) { G("rules").attr("_invalidate")(py::make_tuple(key)); }

// Replaces the whole issued row with `data`, so callers pass the full registry and not a single
// changed entry. The commit also takes in what the caller wrote to the session before;
// remove_from_directory relies on this to store its revoked row together with this one.
py::object save_issued(py::handle session, py::handle data, py::handle actor_id, py::handle action, py::handle meta) {
    G("rules").attr("_write_settings")(session, one_setting(kKeyIssued, written(data, false)));
    G("rules").attr("_commit_with_audit")(session, actor_id, action, meta);
    // Comes after the commit, so that a read prompted by the invalidation finds the new row and
    // not the old one.
    invalidate(kKeyIssued);
    return py::none();
}

}  // namespace

// Builds a new dict on each call, so a caller may pop or add entries; nothing is stored until
// save_issued gets the dict back.
py::dict issued(py::handle session) {
    py::dict kept;
    for (auto item : setting_object(session, kKeyIssued))
        if (is_norm_key(item.first) && PyDict_Check(item.second.ptr())) kept[item.first] = item.second;
    return kept;
}

py::dict revoked_versions(py::handle session) {
    py::dict kept;
    for (auto item : setting_object(session, kKeyRevoked)) {
        // Going through text accepts both 3 and "3" as version 3, while -1, 2.5, true and null
        // become "-1", "2.5", "True" and "None", fail isdecimal and are dropped.
        py::str digits = sup::to_str(item.second);
        if (is_norm_key(item.first) && sup::truthy(digits.attr("isdecimal")())) kept[item.first] = sup::to_int(digits);
    }
    return kept;
}

long long entry_version(py::handle entry) {
    try {
        py::object v = sup::mapping_get(entry, "v");
        // A missing, null or zero "v" counts as version 1. A value that cannot be converted raises
        // and ends at the 1 below, so one bad entry does not fail a whole listing.
        return sup::truthy(v) ? sup::to_ll(v) : 1;
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return 1;
}

py::object connection_row(py::handle session) { return session.attr("get")(G("OnlineBookingConnection"), 1); }

// The gate before a change to the registry: returns (connection row, unsealed secret without its
// "ms:" prefix) or raises 409. The role is checked first, so a server that is not the main one
// gets its own message and the row is not read.
py::object main_master(py::handle session) {
    if (!is_main()) http_error(409, kNotMain);
    py::object row = connection_row(session);
    py::object secret = py::none();
    // The secret stays None when there is no row or nothing sealed in it; the check below then
    // answers "not deployed".
    if (!row.is_none() && sup::truthy(sup::getattr(row, "encrypted_secret")))
        secret = G("crypto").attr("unseal")(sup::getattr(row, "encrypted_secret"));
    // The order matters: is_none is tested before worker_host is read, and the secret is tested
    // for truth before its prefix. A secret starting with "bk:" is refused like a missing one.
    if (row.is_none() || !sup::truthy(sup::getattr(row, "worker_host")) || !sup::truthy(secret) ||
        sup::startswith(secret, py::str("bk:")))
        http_error(409, kNotDeployed);
    // "ms:abc" gives "abc"; a secret without the prefix is returned whole.
    if (sup::startswith(secret, py::str("ms:"))) secret = secret[py::slice(3, py::len(secret), 1)];
    return py::make_tuple(row, secret);
}

py::object list_codes(py::handle session) {
    py::object role = G("edition").attr("provisioning_role")();
    if (!sup::str_eq(role, "main")) return py::dict("role"_a = role, "items"_a = py::list());
    py::dict registry = issued(session);
    py::object main_code = norm(G("edition").attr("local_branch_code")());
    py::list items;
    // The items follow the directory and not the registry: an issued code whose branch is no
    // longer in the directory is not listed, and a directory branch without a code still is.
    for (auto branch : G("edition").attr("directory_branches")(session)) {
        py::object code = norm(branch["code"]);
        if (!sup::truthy(code) || sup::equals(code, main_code)) continue;
        py::object entry = sup::mapping_get(registry, code);
        // A branch never issued gets an empty entry, which yields issued False, key_version 1 and
        // issued_at None in the item below.
        if (entry.is_none()) entry = py::dict();
        py::object name = sup::mapping_get(branch, "name");
        items.append(py::dict("code"_a = code, "name"_a = sup::truthy(name) ? name : py::str(""),
                              "issued"_a = sup::truthy(entry), "key_version"_a = entry_version(entry),
                              "issued_at"_a = sup::mapping_get(entry, "issued_at")));
    }
    return py::dict("role"_a = role, "main_code"_a = main_code, "items"_a = items);
}

py::object issue_code(py::handle session, py::handle branch, py::handle actor_id, py::handle revoke) {
    // Fetched when called, unlike the other imports in State; the checks, the writes and the
    // result all come from that module's issue_code.
    py::object settings = st.branch_settings.obj();
    return settings.attr("issue_code")(session, branch, actor_id, "revoke"_a = revoke);
}

py::object remove_from_directory(py::handle session, py::handle branch_arg, py::handle actor_id) {
    // Called for its checks alone, the returned pair is not used. It raises before anything is
    // written.
    main_master(session);
    py::object branch = norm(branch_arg);
    py::dict registry = issued(session);
    // A branch with no issued entry changes nothing and leaves no audit entry, so removing the
    // same branch twice does not raise its version a second time.
    if (registry.contains(branch)) {
        py::object entry = registry.attr("pop")(branch);
        py::dict revoked = revoked_versions(session);
        // An entry at "v": 2 records 3, and one without a readable version counts as 1 and records
        // 2. admin_messages takes the larger of the issued and the revoked version, so the worker
        // is still told the number once the entry is gone.
        revoked[branch] = entry_version(entry) + 1;
        // Must come before save_issued, whose commit stores both rows. Written after it, this row
        // would be left out of that commit.
        G("rules").attr("_write_settings")(session, one_setting(kKeyRevoked, written(revoked, true)));
        save_issued(session, registry, actor_id, py::str("online_booking.branch_removed"),
                    py::dict("branch"_a = branch, "key_version"_a = revoked[branch]));
        // save_issued invalidates just the issued key, so the revoked one needs its own call,
        // again after the commit.
        invalidate(kKeyRevoked);
    }
    return list_codes(session);
}

void register_registry(py::module_ &m) {
    sup::def(m, "_issued(session)", &issued);
    sup::def(m, "_revoked_versions(session)", &revoked_versions);
    sup::def(m, "_save_issued(session, data, actor_id, action, meta)", &save_issued);
    sup::def(m, "_main_master(session)", &main_master);
    sup::def(m, "list_codes(session)", &list_codes,
             "Returns the branch codes a main server has issued: {'role', 'main_code', 'items'}, one\n"
             "item per directory branch other than the main one (code, name, issued, key_version,\n"
             "issued_at); {'role', 'items': []} on any other server. Raises the settings read's own\n"
             "errors.");
    sup::def(m, "issue_code(session, branch, actor_id, revoke=False)", &issue_code,
             "Issues (or, with `revoke`, re-issues under the next key version) the booking-page code of\n"
             "a branch from the main server, records it and audits. Returns {'ok': True, 'branch',\n"
             "'key_version', 'code'}. Raises HTTPException 409 (Arabic detail) off a main server or\n"
             "before the booking page is deployed, and 400 for an invalid branch or the main one.");
    sup::def(m, "remove_from_directory(session, branch, actor_id)", &remove_from_directory,
             "Removes a branch from the issued codes and records its next key version as revoked, so\n"
             "its old code stops working; audits and commits. Returns list_codes(session). Raises\n"
             "HTTPException 409 (Arabic detail) off a main server or before the booking page is\n"
             "deployed.");
}

}  // namespace outposttags
