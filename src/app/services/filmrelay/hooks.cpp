// The session handlers, registered once per process on the ORM's session
// class: before each flush the new and changed attachments go to the capture
// with their operation ("create" for a new row, "void" when deleted_at was
// set in this flush, "update" for any other net change); deleted rows travel
// not. The manifests of those attachments are loaded by one query for the
// flush. After commit and after rollback the capture marks are dropped.
#include "internal.hpp"

#include <shared/sync/capture.hpp>

namespace filmrelay {

namespace {

bool any_change(py::handle state) {
    for (py::handle attribute : sup::getattr(state, n_attrs))
        if (sup::truthy(sup::getattr(attribute, n_history).attr(n_has_changes.get())())) return true;
    return false;
}

// The operation of a stored attachment in this flush, or None when it has no
// net change.
py::object operation_of_stored(py::handle att) {
    py::object inspect = G("sqlalchemy_inspect");
    if (sup::truthy(sup::getattr(att, "deleted_at")) && branchsync::capture::has_changes(inspect, att, py::str("deleted_at")))
        return py::str("void");
    if (any_change(inspect(att))) return py::str("update");
    return py::none();
}

py::object before_flush(py::handle orm_session, py::handle, py::handle) {
    py::object model = G("Attachment");
    if (!branchsync::capture::touches(orm_session, model)) return py::none();  // the type test before anything else
    if (!capture_enabled(orm_session)) return py::none();               // nothing would be captured
    // new then dirty, both listed before the loop: the rows the capture adds
    // are not walked, and the new ones are those of the first list
    py::list candidates = sup::steal(PySequence_List(sup::getattr(orm_session, n_new).ptr()));
    Py_ssize_t created = PyList_GET_SIZE(candidates.ptr());
    for (py::handle dirty : sup::getattr(orm_session, n_dirty)) candidates.append(dirty);
    py::list attachments, operations, uids;
    Py_ssize_t i = 0;
    for (py::handle instance : candidates) {
        bool is_new = i++ < created;
        if (!sup::isinstance(instance, model)) continue;
        py::object operation = is_new ? py::object(py::str("create")) : operation_of_stored(instance);
        if (operation.is_none()) continue;
        attachments.append(instance);
        operations.append(operation);
        uids.append(sup::str_or_empty(sup::getattr(instance, n_global_uid)));
    }
    if (attachments.empty()) return py::none();
    hold_manifests_for_flush(orm_session, uids);
    try {
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(attachments.ptr()); ++k)
            capture_attachment_event(orm_session, attachments[k], operations[k]);
    } catch (...) {
        release_manifests_for_flush(orm_session);
        throw;
    }
    release_manifests_for_flush(orm_session);
    return py::none();
}

py::object clear_marks(py::handle orm_session) {
    branchsync::capture::forget(orm_session, {G("_CAPTURED_SESSION_KEY")});
    return py::none();
}

}  // namespace

void register_hooks(py::module_ &m) {
    sup::def(m, "_capture_transactional_v17_metadata(orm_session, flush_context, instances)", &before_flush);
    sup::def(m, "_clear_v17_capture_after_commit(orm_session)", &clear_marks);
    sup::def(m, "_clear_v17_capture_after_rollback(orm_session)", &clear_marks);
    // once per process: a reload of the module finds its handlers in place
    branchsync::capture::listen_once(st.orm_session.get(), "filmrelay",
                              {{"before_flush", m.attr("_capture_transactional_v17_metadata")},
                               {"after_commit", m.attr("_clear_v17_capture_after_commit")},
                               {"after_rollback", m.attr("_clear_v17_capture_after_rollback")}});
}

}  // namespace filmrelay
