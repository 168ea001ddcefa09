// Manifests: the 17-key document that describes an attachment to the other
// branches, and this server's manifest row (one per attachment uid) kept in
// step with the attachment. Normalising and validating the fields is the
// contract's; this file fixes which rule applies to which attribute.
#include "internal.hpp"

#include <sup/nullable.hpp>

#include <algorithm>

namespace filmrelay {

namespace {

// str(v or "")
py::object str_of(py::handle att, const char *name) { return sup::str_or_empty(sup::getattr(att, name)); }
// Overload for attribute names held as sup::Name. A null attribute reads as empty text, so the
// manifest never carries None for these fields.
py::object str_of(py::handle att, const sup::Name &name) { return sup::str_or_empty(sup::getattr(att, name)); }

// v.isoformat() if v else None
py::object iso_of(py::handle att, const char *name) { return sup::iso_datetime_or_none(sup::getattr(att, name)); }

// str(att.binary_state or "").upper() or "LOCAL_AVAILABLE"
py::object binary_state_of(py::handle att) {
    // The default is chosen after the upper-casing: "archived" gives "ARCHIVED", while None and ""
    // both give "LOCAL_AVAILABLE".
    py::str state = sup::upper(str_of(att, "binary_state"));
    return sup::truthy(state) ? py::object(state) : py::object(py::str("LOCAL_AVAILABLE"));
}

py::object patient_uid_fn(py::handle patient) { return patient_uid_of(patient); }

py::object manifest_fn(py::handle att, py::handle operation) { return manifest_from_attachment(att, operation); }

py::object upsert_fn(py::handle session, py::handle att, py::handle event_uid) {
    return upsert_manifest_from_attachment(session, att, event_uid);
}

}  // namespace

// The revision as the manifest states it: null and 0 both become 1, other numbers pass through, so
// 7 stays 7. It only reads; raising the number is next_revision's work.
py::object revision_of(py::handle att) {
    py::object revision = sup::int_or_zero(sup::getattr(att, "revision"));
    return sup::truthy(revision) ? revision : py::object(py::int_(1));
}

// Takes the patient's own patient_uid and turns to global_uid only when the first is null or
// empty. The result can still be empty text, so callers test it before they store it or query by
// it.
py::object patient_uid_of(py::handle patient) {
    py::object value = sup::getattr_or_none(patient, n_patient_uid);
    if (!sup::truthy(value)) value = sup::getattr_or_none(patient, n_global_uid);
    return sup::stripped_str_or_empty(value);
}

// Each value is read into a local first because C++ leaves the evaluation order of call arguments
// open. With the reads inside the py::dict call, the order in which attributes are loaded, and
// which failure surfaces first, could change between builds.
py::dict manifest_from_attachment(py::handle att, py::handle operation) {
    // in key order: each attribute read once, the owner again for the origin fallback
    py::object uid = str_of(att, n_global_uid);
    py::object patient = str_of(att, n_patient_uid);
    py::object owner = normalize_branch_code(sup::getattr(att, "owner_branch_code"));
    py::object origin = normalize_branch_code(sup::getattr(att, "origin_branch_code"));
    // A missing origin means the owner's: owner "B2" with an empty origin gives the same code for
    // both. The fallback tests the normalised origin, so a value that normalises to nothing falls
    // back too.
    if (!sup::truthy(origin)) origin = normalize_branch_code(sup::getattr(att, "owner_branch_code"));
    bool tombstoned = sup::truthy(sup::getattr(att, "deleted_at"));
    // The deletion mark goes to the contract beside the requested operation, because the upsert
    // asks for "update" even when the attachment has just been archived.
    py::object op = G("normalize_operation")(operation, "tombstoned"_a = tombstoned);
    py::object revision = revision_of(att);
    py::object filename = G("safe_display_filename")(sup::getattr(att, "filename"));
    py::object content_type = G("normalize_content_type")(sup::getattr(att, "content_type"));
    py::object size = sup::int_or_zero(sup::getattr(att, "size_bytes"));
    py::object sha = str_of(att, "content_sha256");
    py::object key = str_of(att, "storage_key");
    py::object preview = str_of(att, "preview_storage_key");
    py::object state = binary_state_of(att);
    py::object created = iso_of(att, "created_at");
    py::object updated = iso_of(att, "updated_at");
    py::object deleted = iso_of(att, "deleted_at");
    py::object note = str_of(att, "note");
    return py::dict("attachment_uid"_a = uid, "patient_uid"_a = patient, "owner_branch_code"_a = owner,
                    "origin_branch_code"_a = origin, "operation"_a = op, "revision"_a = revision,
                    "filename"_a = filename, "content_type"_a = content_type, "size_bytes"_a = size,
                    "content_sha256"_a = sha, "storage_key"_a = key, "preview_storage_key"_a = preview,
                    "binary_state"_a = state, "created_at"_a = created, "updated_at"_a = updated,
                    "deleted_at"_a = deleted, "note"_a = note);
}

// Finds or creates the row for the attachment's uid and copies the validated manifest onto it.
// Building and validating come first, so a payload that is refused raises before a row is looked
// up, created or changed.
py::object upsert_manifest_from_attachment(py::handle session, py::handle att, py::handle event_uid) {
    py::object v = G("validate_manifest_payload")(manifest_from_attachment(att, py::str("update")));
    py::object uid = v[n_attachment_uid.get()];
    py::object model = G("AttachmentManifest");
    // The rows put there by hold_manifests_for_flush. Without that call there is no dict here, and
    // each PyDict_Check below then leads to the plain query.
    py::object held = sup::mapping_get(sup::getattr(session, n_info), n_flush_manifests);
    py::object row = PyDict_Check(held.ptr()) ? sup::mapping_get(held, uid) : py::object(py::none());
    // A uid absent from the held rows is still looked up in the database, so the held dict need
    // not be complete.
    if (row.is_none()) row = sup::first_where(session, G("select"), model, "attachment_uid", uid);
    // A new row gets only its uid here. The assignments below serve new and existing rows alike,
    // so a field added to them covers both cases.
    if (row.is_none()) row = model("attachment_uid"_a = uid);
    // Writes the row back, new ones included, so a second upsert of the same uid while the dict is
    // held gets this object and does not create another row.
    if (PyDict_Check(held.ptr()) && PyDict_SetItem(held.ptr(), uid.ptr(), row.ptr()) < 0)
        throw py::error_already_set();

    // These keys must be present in the validated payload, since indexing raises for a missing
    // one. The preview key is optional and becomes empty text when absent.
    for (const char *key : {"patient_uid", "owner_branch_code", "origin_branch_code", "filename", "content_type",
                            "size_bytes", "content_sha256", "storage_key"})
        sup::setattr(row, key, v[key]);
    sup::setattr(row, "preview_storage_key", sup::str_or_empty(sup::mapping_get(v, "preview_storage_key")));
    sup::setattr(row, "binary_state", binary_state_of(att));
    sup::setattr(row, "is_cache_copy", py::bool_(sup::truthy(sup::getattr(att, "is_cache_copy"))));
    sup::setattr(row, "revision", v["revision"]);
    // The hash is taken over the validated payload, not over the row. Fields kept only on the row,
    // such as last_transfer_at and sync_event_uid, are therefore not passed to it.
    sup::setattr(row, "payload_hash", G("attachment_payload_hash")(v));
    // A given event uid wins, an empty one keeps what the row has, and a row without one gets "".
    // With "e1" stored, a call passing "" leaves "e1" in place.
    py::object sync_uid = sup::str_or_empty(event_uid);
    if (!sup::truthy(sync_uid)) sync_uid = sup::getattr(row, "sync_event_uid");
    if (!sup::truthy(sync_uid)) sync_uid = py::str("");
    sup::setattr(row, "sync_event_uid", sync_uid);
    // The row carries its own time of change, which is not the attachment's updated_at.
    sup::setattr(row, "updated_at", now());
    // Copied as they are, None included, so clearing deleted_at on the attachment also clears it
    // on the row.
    for (const char *key : {"verified_at", "deleted_at", "last_transfer_at"})
        sup::setattr(row, key, sup::getattr(att, key));
    sup::setattr(row, "last_transfer_error", str_of(att, "last_transfer_error"));
    session.attr("add")(row);
    return row;
}

// Loads the manifest rows of many attachments ahead of a flush, so that the upserts find them in
// session.info without one query each. Uids that have no row are simply not in the dict, and an
// empty list stores an empty dict without querying.
void hold_manifests_for_flush(py::handle session, py::handle uids) {
    py::dict held;
    py::object model = G("AttachmentManifest");
    py::object column = sup::getattr(model, n_attachment_uid);
    // The cast and PyList_GET_SIZE check nothing, so the caller must pass a real Python list.
    py::list all = py::reinterpret_borrow<py::list>(uids);
    const Py_ssize_t n = PyList_GET_SIZE(all.ptr()), piece = 500;
    // The IN lists hold at most 500 uids each. For 1200 uids the slices are 0 to 500, 500 to 1000
    // and 1000 to 1200.
    for (Py_ssize_t start = 0; start < n; start += piece) {
        py::object some = sup::steal(PyList_GetSlice(all.ptr(), start, std::min(n, start + piece)));
        // The ascending id order decides which row wins below when a uid has several: the one with
        // the lowest id.
        py::object stmt = sup::where(G("select")(model), {column.attr("in_")(some)}).attr("order_by")(
            sup::getattr(model, n_id).attr("asc")());
        for (py::handle row : sup::all(session, stmt)) {
            py::object uid = sup::getattr(row, n_attachment_uid);
            if (!sup::contains(held, uid)) held[uid] = row;  // the first row of a uid, as the lookup takes
        }
    }
    py::object info = sup::getattr(session, n_info);
    // Stored only after every query has succeeded, so a failure leaves session.info as it was. An
    // earlier held dict is replaced, not merged.
    if (PyObject_SetItem(info.ptr(), n_flush_manifests.ptr(), held.ptr()) < 0) throw py::error_already_set();
}

// Meant to be callable while a Python exception is pending: that exception is set aside, the held
// rows are dropped, and it is put back unchanged. Nothing raised in between gets out, as noexcept
// requires.
void release_manifests_for_flush(py::handle session) noexcept {
    PyObject *exc_type, *exc_value, *exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    PyObject *info = PyObject_GetAttr(session.ptr(), n_info.ptr());
    // Deleting a key that is not there raises KeyError, which is cleared, so releasing without a
    // hold, or twice, does nothing.
    if (info && PyDict_Check(info) && PyDict_DelItem(info, n_flush_manifests.ptr()) < 0) PyErr_Clear();
    Py_XDECREF(info);
    PyErr_Clear();
    PyErr_Restore(exc_type, exc_value, exc_tb);
}

void register_manifests(py::module_ &m) {
    sup::def(m, "_patient_uid(patient)", &patient_uid_fn);
    sup::def(m, "_manifest_from_attachment(att, operation='update')", &manifest_fn);
    sup::def(m, "_upsert_manifest_from_attachment(session, att, event_uid='')", &upsert_fn);
}

}  // namespace filmrelay
