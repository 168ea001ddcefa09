// Local preparation: a file on this server becomes an attachment's content
// (checked, hashed, placed in the store with a preview, the attachment's sync
// fields filled and its manifest brought up to date), and the backfill that
// adopts older attachments lacking that metadata, a bounded batch per call.
#include "internal.hpp"

#include <sup/fileops.hpp>
#include <sup/paths.hpp>
#include <sup/scope.hpp>

namespace filmrelay {

namespace {

py::object prepare_fn(py::handle session, py::handle att, py::handle patient, py::handle source_path,
                      py::handle actor, py::handle remove_source) {
    return prepare_local_attachment(session, att, patient, source_path, actor, remove_source);
}

py::object backfill_fn(py::handle session, py::handle limit) {
    return backfill_existing_attachment_metadata(session, limit);
}

// int(limit or 0) or 25, kept within 1 to 250
py::object batch_size(py::handle limit) {
    // None and 0 give 25, 1000 gives 250 and -3 gives 1. The comparisons are made on Python
    // integers, so a huge number is capped and does not overflow.
    py::object n = sup::int_or_zero(limit);
    if (!sup::truthy(n)) return py::int_(25);
    if (sup::greater(n, py::int_(250))) return py::int_(250);
    if (sup::less(n, py::int_(1))) return py::int_(1);
    return n;
}

// Attachments that are live and lack a hash, a size or a patient uid, by id.
py::list attachments_lacking_metadata(py::handle session, py::handle limit) {
    py::object model = G("Attachment");
    py::handle or_ = st.or_.get();
    auto col = [&](const char *name) { return sup::getattr(model, name); };
    // Null and empty are tested separately because in SQL a comparison with NULL is never true.
    // One missing value of the three is enough to select the attachment.
    py::object lacking =
        or_(col("content_sha256").attr("is_")(py::none()), sup::sql_eq(col("content_sha256"), py::str("")),
            col("size_bytes").attr("is_")(py::none()), sup::sql_eq(col("size_bytes"), py::int_(0)),
            col("patient_uid").attr("is_")(py::none()), sup::sql_eq(col("patient_uid"), py::str("")));
    // Deleted attachments are left out. The id order makes the batch under the limit predictable,
    // oldest ids first.
    py::object stmt = sup::where(G("select")(model), {col("deleted_at").attr("is_")(py::none()), lacking});
    stmt = stmt.attr("order_by")(col("id").attr("asc")()).attr("limit")(limit);
    return sup::all(session, stmt);
}

// The adoption of one attachment, in a savepoint rolled back when it fails:
// a skipped attachment keeps its stored values, so half-assigned fields can
// neither be committed nor fail the caller's flush. False when it failed.
bool adopt(py::handle session, py::handle att, py::handle patient, py::handle path) {
    py::object savepoint = session.attr("begin_nested")();
    try {
        sup::with_scope(savepoint, [&](py::handle) {
            // With no actor the stored uploader stays as it is, and with remove_source false the
            // older file stays where it was.
            prepare_local_attachment(session, att, patient, path, py::none(), py::bool_(false));
        });
        return true;
    } catch (py::error_already_set &e) {
        // Only ordinary errors count as a skipped attachment; others go on to the caller and end
        // the backfill.
        if (!sup::is_ordinary(e)) throw;
        return false;
    }
}

}  // namespace

// The file work comes first: the source is checked, hashed and copied into the store before the
// attachment is assigned anything. A missing source, a refused size or a failed copy therefore
// leaves its fields alone. The manifest is written from the finished fields, and the source is
// removed last.
py::object prepare_local_attachment(py::handle session, py::handle att, py::handle patient, py::handle source_path,
                                    py::handle actor, py::handle remove_source) {
    py::object source = path_of(source_path).attr(n_resolve.get())();
    if (!is_file(source)) refuse("attachment_source_missing");
    // The result is dropped: the call has an effect here only if it raises for the filename, and
    // it stands before the hashing and copying so that they are not done in vain.
    G("safe_extension")(sup::getattr(att, "filename"));
    // The size is measured on the file itself; whatever size_bytes the attachment held is
    // overwritten with it below.
    py::object size = G("validate_total_size")(py::int_(sup::fileops::file_size(sup::fspath(source))));
    py::object digest = file_sha256(source);
    // The place in the store follows from the digest alone, so two attachments with the same bytes
    // share one object file.
    py::object target = object_path_for_sha256(digest);
    atomic_copy_to_object(source, target, digest);
    py::object local = role_identity().local_code;

    // An existing uid is kept because the manifest row is found by it; a new one would leave the
    // old row behind and start a second.
    py::object uid = sup::getattr(att, n_global_uid);
    sup::setattr(att, n_global_uid, sup::truthy(uid) ? sup::to_str(uid) : sup::text(sup::uuid4_text()));
    py::object patient_uid = patient_uid_of(patient);
    // Manifests are matched to a patient by this uid, so an attachment without one is refused
    // before it is added to the session.
    if (!sup::truthy(patient_uid)) refuse("missing_attachment_patient_uid");
    sup::setattr(att, n_patient_uid, patient_uid);
    // An owner already set is kept, and only an empty one becomes this server. On local "B1",
    // empty owner and origin both become "B1"; with owner "B2" and no origin, both become "B2".
    py::object owner = normalize_branch_code(sup::getattr(att, "owner_branch_code"));
    if (!sup::truthy(owner)) owner = local;
    sup::setattr(att, "owner_branch_code", owner);
    py::object origin = normalize_branch_code(sup::getattr(att, "origin_branch_code"));
    sup::setattr(att, "origin_branch_code", sup::truthy(origin) ? origin : owner);
    sup::setattr(att, "filename", G("safe_display_filename")(sup::getattr(att, "filename")));
    sup::setattr(att, "content_type", G("normalize_content_type")(sup::getattr(att, "content_type")));
    sup::setattr(att, "content_sha256", digest);
    sup::setattr(att, "storage_key", G("content_addressed_storage_key")(digest));
    // The content type is read back from the attachment, so this must follow its normalisation
    // above. The preview is made from the stored object, not from the source.
    sup::setattr(att, "preview_storage_key", create_preview(target, digest, sup::getattr(att, "content_type")));
    sup::setattr(att, "size_bytes", size);
    sup::setattr(att, "binary_state", py::str("LOCAL_AVAILABLE"));
    sup::setattr(att, "is_cache_copy", py::bool_(false));
    sup::setattr(att, "verified_at", now());
    sup::setattr(att, "last_transfer_error", py::str(""));
    // From here on the attachment points at the stored object, which is what allows the source to
    // be removed below.
    sup::setattr(att, n_path, sup::to_str(target));
    if (!actor.is_none()) sup::setattr(att, "uploaded_by_user_id", sup::getattr(actor, n_id));

    session.attr("add")(att);
    // Must follow all the assignments above, since the upsert builds the manifest by reading the
    // attachment.
    py::object manifest = upsert_manifest_from_attachment(session, att, py::str(""));
    // A source that already is the stored object must stay, or the only copy would be deleted.
    // Removal waits until the manifest is written, so an earlier error leaves the source in place.
    if (sup::truthy(remove_source) && !sup::equals(source, target))
        sup::fileops::unlink_quietly(sup::fspath(source));
    return manifest;
}

// Each candidate ends as adopted or skipped, so the two add up to scanned. With three candidates,
// one without a patient, one whose file lies outside the roots and one prepared, the counts are 3
// scanned, 1 adopted and 2 skipped.
py::dict backfill_existing_attachment_metadata(py::handle session, py::handle limit) {
    py::list candidates = attachments_lacking_metadata(session, batch_size(limit));
    // Roots and stored paths are both resolved, so links and ".." are followed before one is
    // tested against the other.
    py::object roots = py::make_tuple(path_of(G("STORAGE_ROOT_PATH")).attr(n_resolve.get())(),
                                      path_of(G("UPLOADS_ROOT_PATH")).attr(n_resolve.get())());
    long long scanned = 0, adopted = 0, skipped = 0;
    for (py::handle att : candidates) {
        ++scanned;
        // A null patient id is looked up as 0; if no patient comes back, the attachment is
        // skipped, as there is no patient uid to give it.
        py::object patient =
            session.attr("get")(G("Patient"), sup::int_or_zero(sup::getattr(att, n_patient_id)));
        if (patient.is_none()) {
            ++skipped;
            continue;
        }
        py::object path;
        try {
            // A path that cannot be resolved costs only this attachment; the batch goes on.
            path = path_of(sup::str_or_empty(sup::getattr(att, n_path))).attr(n_resolve.get())();
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
            ++skipped;
            continue;
        }
        // The stored path is data from the database, so it must be an existing file under one of
        // the two roots before its content is taken into the store. The loop stops at the first
        // root that contains it.
        bool allowed = false;
        if (is_file(path))
            for (py::handle root : roots)
                if ((allowed = safe_path_under(path, root))) break;
        if (!allowed) {
            ++skipped;
            continue;
        }
        if (adopt(session, att, patient, path))
            ++adopted;
        else
            ++skipped;
    }
    return py::dict("attachment_backfill_scanned"_a = scanned, "attachment_backfill_adopted"_a = adopted,
                    "attachment_backfill_skipped"_a = skipped);
}

void register_preparation(py::module_ &m) {
    sup::def(m,
             "prepare_local_attachment(session, att, *, patient, source_path, actor=None, remove_source=True)",
             &prepare_fn,
             "Makes a file on this server an attachment's content: checked, hashed, placed in the\n"
             "content-addressed store (with a preview where the type allows one), the attachment's\n"
             "sync fields and patient uid filled, and its manifest brought up to date; the source\n"
             "file is removed afterwards unless `remove_source` is false. Adds, does not commit.\n"
             "Returns the AttachmentManifest. Raises ValueError 'attachment_source_missing',\n"
             "'missing_attachment_patient_uid', the store's refusals\n"
             "('attachment_content_address_collision', 'attachment_source_hash_changed',\n"
             "'attachment_storage_path_escape'), and OSError.");
    sup::def(m, "backfill_existing_attachment_metadata(session, limit=25)", &backfill_fn,
             "Adopts up to `limit` (1-250) older attachments that lack sync metadata, each prepared\n"
             "from its stored file. Returns {'attachment_backfill_scanned', 'attachment_backfill_adopted',\n"
             "'attachment_backfill_skipped'}. Raises the database's errors.");
}

}  // namespace filmrelay
