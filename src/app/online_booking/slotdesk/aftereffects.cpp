// What a command leaves besides its rows: the audit record, written in the
// command's transaction, and the two after-commit steps (cache drops, doctor
// notification) that log their own failures and never fail a command.
#include "internal.hpp"

namespace slotdesk {

namespace {

// The cached patient views that a new patient makes stale; a write for a known patient leaves them
// in place.
const char *const kPatientPrefixes[] = {"patients:list", "patients:family_summary", "patients:family_group",
                                        "patients:family_files_total", "patients:actual_total"};

// commit=False keeps the record in the caller's open transaction: it is stored with the change it
// describes, or rolled back with it.
py::object record_audit(py::handle session, py::handle action, py::handle entity_id, py::handle meta, py::handle actor_id) {
    G("audit")(session, actor_id, action, G("ONLINE_BOOKING_AUDIT_ENTITY"), entity_id, meta, "commit"_a = false);
    return py::none();
}

py::object is_postgres(py::handle session) { return py::bool_(sup::is_postgresql(session)); }

// One try covers all the drops, so the first failure is logged and ends the rest. The command is
// already committed by then and must still report success.
py::object invalidate_after_write(py::handle new_patient) {
    py::object invalidate = G("invalidate_prefix");
    try {
        invalidate("reports");
        if (sup::truthy(new_patient))
            for (const char *prefix : kPatientPrefixes) invalidate(prefix);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        G("log_exception")("online_booking_cache_invalidation_failed", e.value());
    }
    return py::none();
}

// The event is the name of a function in the notifications module, looked up at call time; a
// misspelt name is therefore logged like a failed delivery and does not surface in the command.
py::object notify_doctor_logged(py::handle event, py::handle appointment_id) {
    try {
        // Fetching the module inside the try means that a failure to obtain it is logged too.
        py::object notifications = st.notifications.obj();
        py::object send = py::reinterpret_steal<py::object>(sup::check(PyObject_GetAttr(notifications.ptr(), event.ptr())));
        send(appointment_id);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        G("log_exception")("online_booking_mobile_notify_failed", e.value());
    }
    return py::none();
}

}  // namespace

// Commands run by patients have no staff user, so the actor is None.
void audit(py::handle session, const char *action, py::handle entity_id, py::handle meta) {
    record_audit(session, py::str(action), entity_id, meta, py::none());
}

// Looks the step up by its registered Python name rather than calling the C++ function, as
// notify_doctor does, so a replacement under that name takes effect for the commands too.
void after_write(bool new_patient) { G("_invalidate_after_write")(py::bool_(new_patient)); }

void notify_doctor(const char *event, py::handle appointment_id) { G("_notify_doctor")(event, appointment_id); }

void register_aftereffects(py::module_ &m) {
    sup::def(m, "_audit(session, action, entity_id, meta, actor_id=None)", &record_audit);
    sup::def(m, "_is_postgres(session)", &is_postgres);
    sup::def(m, "_invalidate_after_write(new_patient)", &invalidate_after_write);
    sup::def(m, "_notify_doctor(event, appointment_id)", &notify_doctor_logged);
}

}  // namespace slotdesk
