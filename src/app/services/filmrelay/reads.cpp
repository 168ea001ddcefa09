// The read side: the manifest view, one attachment's status, a patient's live
// manifests across branches page by page, the sentence that says where
// another branch's file is kept, and local previews (made from the held
// object file when none is stored). Only a newly made preview writes: its key
// on the manifest, in the caller's session.
#include "internal.hpp"

#include <sup/nullable.hpp>

#include <utility>

namespace filmrelay {

namespace {


// The two halves of the sentence enclose the branch code. The space that ends the first and the
// comma that opens the second belong to the text.
constexpr const char *kRemoteFileBefore = "الملف محفوظ في فرع ";
constexpr const char *kRemoteFileAfter = "، ولا يُنقل بين الفروع. افتحه من جهاز ذلك الفرع.";

// Gives None for an unknown uid; the callers turn that into attachment_manifest_not_found.
py::object manifest_by_uid(py::handle session, py::handle uid) {
    return sup::first_where(session, G("select"), G("AttachmentManifest"), "attachment_uid", uid);
}

// A chosen part of the row: created_at, deleted_at and the sync fields are not shown. A null size
// becomes 0 and a null or zero revision becomes 1, while the text fields pass through as stored,
// None included.
py::dict serialize_manifest(py::handle row) {
    py::object revision = sup::getattr(row, "revision");
    return py::dict("attachment_uid"_a = sup::getattr(row, n_attachment_uid),
                    "patient_uid"_a = sup::getattr(row, n_patient_uid),
                    "owner_branch_code"_a = sup::getattr(row, "owner_branch_code"),
                    "origin_branch_code"_a = sup::getattr(row, "origin_branch_code"),
                    "filename"_a = sup::getattr(row, "filename"), "content_type"_a = sup::getattr(row, "content_type"),
                    "size_bytes"_a = sup::int_or_zero(sup::getattr(row, "size_bytes")),
                    "content_sha256"_a = sup::getattr(row, "content_sha256"),
                    "storage_key"_a = sup::getattr(row, "storage_key"),
                    "preview_storage_key"_a = sup::getattr(row, "preview_storage_key"),
                    "binary_state"_a = sup::getattr(row, "binary_state"),
                    "revision"_a = sup::to_int(sup::truthy(revision) ? revision : py::object(py::int_(1))),
                    "verified_at"_a = sup::iso_datetime_or_none(sup::getattr(row, "verified_at")));
}

// Whether the object file of the manifest's hash is held here, and where the
// file is otherwise: ("local_file_exists", "stored_at_branch").
std::pair<bool, py::object> held(py::handle session, py::handle row) {
    // The answer comes from the object store by hash, not from the row's binary_state or owner, so
    // another branch's attachment counts as local when its object is held here.
    bool local = object_held(session, sup::getattr(row, "content_sha256"));
    return {local, local ? py::object(py::str("")) : sup::getattr(row, "owner_branch_code")};
}

py::object attachment_status(py::handle session, py::handle attachment_uid) {
    py::object row = manifest_by_uid(session, attachment_uid);
    // refuse raises, so the row is present from here on.
    if (row.is_none()) refuse("attachment_manifest_not_found");
    auto [local, where] = held(session, row);
    return py::dict("manifest"_a = serialize_manifest(row), "local_file_exists"_a = local, "stored_at_branch"_a = where);
}

// int(v or 0), or `dflt` when that is 0, kept within [low, high]
py::object bounded(py::handle v, long dflt, long low, long high) {
    // With the page limits used below (50, 1, 200), None and 0 give 50, 500 gives 200 and -4 gives
    // 1. The default is put in before the range is applied.
    py::object n = sup::int_or_zero(v);
    if (!sup::truthy(n)) n = py::int_(dflt);
    if (sup::greater(n, py::int_(high))) return py::int_(high);
    if (sup::less(n, py::int_(low))) return py::int_(low);
    return n;
}

// Goes from the local patient id to the patient uid and selects manifests by that uid, because a
// manifest carries no local id. An unknown patient and a patient without a uid are refused
// separately, before any manifest is queried.
py::object institutional_patient_attachment_manifests(py::handle session, py::handle patient_id,
                                                      py::handle branch_code, py::handle offset, py::handle limit) {
    py::object id = sup::to_int(patient_id);
    py::object patient = session.attr("get")(G("Patient"), id);
    if (patient.is_none()) refuse("patient_not_found");
    py::object uid = patient_uid_of(patient);
    if (!sup::truthy(uid)) refuse("patient_uid_missing");
    py::object code = normalize_branch_code(branch_code);

    py::object model = G("AttachmentManifest");
    auto col = [&](const char *name) { return sup::getattr(model, name); };
    py::object stmt =
        sup::where(G("select")(model), {sup::sql_eq(col("patient_uid"), uid), col("deleted_at").attr("is_")(py::none())});
    // An empty branch code adds no condition and so means all branches.
    if (sup::truthy(code)) stmt = sup::where(stmt, {sup::sql_eq(col("owner_branch_code"), code)});
    py::object used_offset = sup::int_or_zero(offset);
    // A negative offset becomes 0. The result reports the offset and limit actually used, so a
    // caller that pages should go on from those and not from what it asked for.
    if (sup::less(used_offset, py::int_(0))) used_offset = py::int_(0);
    py::object used_limit = bounded(limit, 50, 1, 200);
    // The id settles the order of rows with the same created_at. Without it the database could
    // order them differently from one page to the next, and a row could be repeated or missed.
    stmt = stmt.attr("order_by")(col("created_at").attr("desc")(), col("id").attr("desc")())
               .attr("offset")(used_offset)
               .attr("limit")(used_limit);

    py::list items;
    for (py::handle row : sup::all(session, stmt)) {
        py::dict item = serialize_manifest(row);
        // Held is asked once for every row of the page, so the limit of 200 also bounds the number
        // of object checks.
        auto [local, where] = held(session, row);
        item.attr("update")(py::dict("local_file_exists"_a = local, "stored_at_branch"_a = where));
        items.append(item);
    }
    return py::dict("patient_id"_a = id, "patient_uid"_a = uid, "branch_code"_a = code, "offset"_a = used_offset,
                    "limit"_a = used_limit, "items"_a = items);
}

// Uses the same test as the ownership guard, so the sentence appears when both codes are known and
// differ. An attachment without an owner gives "", and so does an object that lacks the attribute.
py::object remote_file_message(py::handle att) {
    py::object local = role_identity().local_code;
    py::object owner = normalize_branch_code(sup::getattr_or(att, "owner_branch_code", py::str("")));
    if (sup::truthy(local) && sup::truthy(owner) && !sup::equals(local, owner))
        return py::str(kRemoteFileBefore) + sup::to_str(owner) + py::str(kRemoteFileAfter);
    return py::str("");
}

// (<storage root> / key).resolve()
py::object under_storage_root(py::handle key) {
    // Joining does not confine the result: an absolute key replaces the root, and ".." can climb
    // out of it. The caller therefore tests the resolved path against the preview root before
    // reading.
    return (path_of(G("STORAGE_ROOT_PATH")) / key).attr(n_resolve.get())();
}

// Tries the stored preview first, then makes one from the held object, and reads whichever path
// results after one last check. A deleted manifest is answered like a missing one.
py::object read_local_preview(py::handle session, py::handle attachment_uid) {
    py::object row = manifest_by_uid(session, sup::stripped_str_or_empty(attachment_uid));
    if (row.is_none() || sup::truthy(sup::getattr(row, "deleted_at"))) refuse("attachment_manifest_not_found");

    py::object path = py::none();
    py::str stored = sup::stripped_str_or_empty(sup::getattr(row, "preview_storage_key"));
    if (sup::truthy(stored)) {
        py::object candidate = under_storage_root(stored);
        // A stored key that leads outside the preview root is not followed; path stays None and a
        // preview is made anew.
        if (safe_path_under(candidate, G("V17_PREVIEW_ROOT"))) path = candidate;
    }
    // Also covers a key whose file is gone from disk, so a lost preview is made again while the
    // object is held.
    if (path.is_none() || !is_file(path)) {
        py::object sha = sup::getattr(row, "content_sha256");
        py::object source = object_path_for_sha256(sha);
        // Without the object there is nothing to draw from. This is told apart from an empty key
        // below, which means that no preview could be made for this content type.
        if (!object_held(session, sha)) refuse("attachment_preview_not_available");
        py::object key = create_preview(source, sha, sup::getattr(row, "content_type"));
        if (!sup::truthy(key)) refuse("attachment_preview_not_supported");
        // The new key is only added to the session. If the caller does not commit, the row keeps
        // its old key and the next read comes through this branch again.
        sup::setattr(row, "preview_storage_key", key);
        sup::setattr(row, "updated_at", now());
        session.attr("add")(row);
        path = under_storage_root(key);
    }
    // Applies to both ways of getting here, the stored preview and the new one, so the bytes
    // returned come from an existing file under the preview root.
    if (!safe_path_under(path, G("V17_PREVIEW_ROOT")) || !is_file(path)) refuse("attachment_preview_not_available");
    return py::make_tuple(path_of(path).attr("read_bytes")(), py::str("image/png"));
}

py::object serialize_fn(py::handle manifest) { return serialize_manifest(manifest); }

}  // namespace

void register_reads(py::module_ &m) {
    sup::def(m, "remote_file_message(att)", &remote_file_message,
             "Returns the Arabic message shown for an attachment whose file is kept at another branch\n"
             "(naming that branch), or '' for one owned here. Raises nothing ordinary.");
    sup::def(m, "_serialize_manifest(manifest)", &serialize_fn);
    sup::def(m, "attachment_status(session, *, attachment_uid)", &attachment_status,
             "Returns {'manifest': the attachment's manifest as a dict, 'local_file_exists': whether\n"
             "its file is held here undamaged, 'stored_at_branch': the owning branch when it is not}.\n"
             "Raises ValueError 'attachment_manifest_not_found'.");
    sup::def(m,
             "institutional_patient_attachment_manifests(session, *, patient_id, branch_code='', offset=0, limit=50)",
             &institutional_patient_attachment_manifests,
             "Returns one patient's attachment manifests across the branches (optionally one\n"
             "branch), newest first, a page of at most `limit` (1-200) from `offset`, each with\n"
             "local_file_exists and stored_at_branch: {'patient_id', 'patient_uid', 'branch_code',\n"
             "'offset', 'limit', 'items'}. Raises ValueError 'patient_not_found' and\n"
             "'patient_uid_missing'.");
    sup::def(m, "read_local_preview(session, *, attachment_uid)", &read_local_preview,
             "Returns (PNG bytes, 'image/png') of an attachment's preview, made from the held file\n"
             "when there is none yet (the manifest records it, not committed). Raises ValueError\n"
             "'attachment_manifest_not_found' (also for a deleted one),\n"
             "'attachment_preview_not_available' and 'attachment_preview_not_supported'.");
}

}  // namespace filmrelay
