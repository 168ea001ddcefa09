// Only the owning branch changes an attachment: the guard, and the two local
// writes that go through it (touch: a new revision and a fresh manifest;
// archive: deleted and "ARCHIVED", then touched). Nothing is flushed here; the
// outbox event follows from the caller's next flush.
#include "internal.hpp"

namespace filmrelay {

namespace {


// Compares normalised codes and refuses only when both are known and differ. Local "B1" with owner
// "B2" raises, while an attachment without an owner passes.
void assert_local_attachment_owner(py::handle att) {
    py::object local = role_identity().local_code;
    py::object owner = normalize_branch_code(sup::getattr(att, "owner_branch_code"));
    if (sup::truthy(local) && sup::truthy(owner) && !sup::equals(local, owner))
        sup::raise(PyExc_PermissionError, "cross_branch_attachment_read_only");
}

// max((int(revision or 0) or 1) + 1, 1)
py::object next_revision(py::handle att) {
    // Null and 0 count as revision 1, so the first change gives 2, and 4 gives 5. A negative
    // number is lifted to the floor: -5 becomes -4, then 1.
    py::object revision = sup::int_or_zero(sup::getattr(att, "revision"));
    if (!sup::truthy(revision)) revision = py::int_(1);
    py::object raised = revision + py::int_(1);
    return sup::less(raised, py::int_(1)) ? py::object(py::int_(1)) : raised;
}

// The guard runs first, so a refusal leaves the attachment unchanged. Revision and time must be
// set before the upsert, which reads the revision and updated_at from the attachment. The empty
// event uid keeps the one already on the manifest row.
void touch_attachment_metadata(py::handle session, py::handle att) {
    assert_local_attachment_owner(att);
    sup::setattr(att, "revision", next_revision(att));
    sup::setattr(att, "updated_at", now());
    session.attr("add")(att);
    upsert_manifest_from_attachment(session, att, py::str(""));
}

// Checks the owner before its own assignments, although touch checks again, because otherwise a
// refused attachment would already be marked deleted. Both fields are set before the touch so that
// the manifest written there shows the deletion. Archiving again renews deleted_at and raises the
// revision once more.
void archive_attachment(py::handle session, py::handle att) {
    assert_local_attachment_owner(att);
    sup::setattr(att, "deleted_at", now());
    sup::setattr(att, "binary_state", py::str("ARCHIVED"));
    touch_attachment_metadata(session, att);
}

py::object assert_fn(py::handle att) {
    assert_local_attachment_owner(att);
    return py::none();
}

py::object touch_fn(py::handle session, py::handle att) {
    touch_attachment_metadata(session, att);
    return py::none();
}

py::object archive_fn(py::handle session, py::handle att) {
    archive_attachment(session, att);
    return py::none();
}

}  // namespace

void register_ownership(py::module_ &m) {
    sup::def(m, "assert_local_attachment_owner(att)", &assert_fn,
             "Returns None when this server may change the attachment (it owns it, or no owner is\n"
             "set). Raises PermissionError('cross_branch_attachment_read_only') otherwise.");
    sup::def(m, "touch_attachment_metadata(session, att)", &touch_fn,
             "Records a change of an attachment this server owns: its revision raised by one, updated\n"
             "now, and its manifest brought up to date (added, not committed). Returns None. Raises\n"
             "PermissionError('cross_branch_attachment_read_only') for another branch's attachment.");
    sup::def(m, "archive_attachment(session, att)", &archive_fn,
             "Archives an attachment this server owns: deleted now, binary state 'ARCHIVED', and the\n"
             "change recorded as touch_attachment_metadata does. Returns None. Raises\n"
             "PermissionError('cross_branch_attachment_read_only') for another branch's attachment.");
}

}  // namespace filmrelay
