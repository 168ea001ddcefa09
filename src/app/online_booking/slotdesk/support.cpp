// Shared operations of the service: its audit record, phone digits, phone
// keys and their masked form, the UTC start of the clinic-local day, and the
// two after-commit steps (cache drops, doctor notification) that log their
// own failures and never fail a command.
#include "internal.hpp"

namespace slotdesk {

namespace {

// These list prefixes are dropped only when a patient was created; other writes drop just
// "reports".
const char *const kPatientPrefixes[] = {"patients:list", "patients:family_summary", "patients:family_group",
                                        "patients:family_files_total", "patients:actual_total"};

// With commit false the audit record joins the caller's open transaction, so it is kept or rolled
// back together with the change it describes. The host's audit takes the actor second, ahead of
// the action, unlike this signature.
py::object audit_fn(py::handle session, py::handle action, py::handle entity_id, py::handle meta, py::handle actor_id) {
    G("audit")(session, actor_id, action, G("ONLINE_BOOKING_AUDIT_ENTITY"), entity_id, meta, "commit"_a = false);
    return py::none();
}

// Keeps the last three characters and puts one bullet in place of each earlier one: a key of 10
// characters gives 7 bullets and 3 characters. A key of three or fewer gets no bullets, and None
// gives an empty string.
py::object mask_phone_key(py::handle key) {
    py::str text = sup::str_or_empty(key);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    py::str bullets = py::str("•") * py::int_(n > 3 ? n - 3 : 0);
    return bullets + py::str(text[py::slice(n > 3 ? n - 3 : 0, n, 1)]);
}

py::object is_postgres(py::handle session) { return py::bool_(sup::is_postgresql(session)); }

// One try covers the whole run, so a failure on an early prefix leaves the later ones undropped.
// The error is logged and the caller's finished write still counts as done.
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

// The event is itself the name of the function to look up in the notifications module. Import and
// lookup sit inside the try, so a failing import or an unknown event is logged like a failed send.
py::object notify_doctor_fn(py::handle event, py::handle appointment_id) {
    try {
        py::object notifications = sup::import("app.mobile_cloud.notifications");
        py::object send = py::reinterpret_steal<py::object>(sup::check(PyObject_GetAttr(notifications.ptr(), event.ptr())));
        send(appointment_id);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        G("log_exception")("online_booking_mobile_notify_failed", e.value());
    }
    return py::none();
}

}  // namespace

// Form for C++ callers with no staff member at hand: the actor is recorded as None.
void audit(py::handle session, const char *action, py::handle entity_id, py::handle meta) {
    audit_fn(session, py::str(action), entity_id, meta, py::none());
}

// Keeps what Unicode counts as a digit, without converting it: "+20 (10) ٣" gives "2010٣", the
// Arabic-Indic digit unchanged. None or an empty value gives an empty string.
py::object phone_digits(py::handle phone) {
    py::str text = sup::truthy(phone) ? sup::to_str(phone) : py::str("");
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    std::u32string kept;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISDIGIT(ch)) kept.push_back(ch);
    }
    return sup::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size())));
}

// The country code is read through the session on each call, and the normalized key is cut to
// kPhoneKeyLength characters.
py::object phone_key(py::handle session, py::handle phone) {
    py::object code = G("patient_phone_country_code")(session);
    py::object key = G("normalize_patient_phone_key")(phone, code);
    return key[py::slice(0, kPhoneKeyLength, 1)];
}

py::object local_day_start_utc(py::handle now_local) {
    py::object datetime = G("datetime");
    // Only the date of now_local is used, so it must already be in clinic time. The zone is
    // attached to midnight without shifting the clock and then converted: at UTC+2, any time on 10
    // May gives 9 May 22:00. The zone is dropped at the end, leaving a naive UTC value.
    py::object midnight = datetime.attr("combine")(now_local.attr("date")(), datetime.attr("min").attr("time")());
    py::object zoned = midnight.attr("replace")("tzinfo"_a = G("_app_tz")());
    return zoned.attr("astimezone")(G("timezone").attr("utc")).attr("replace")("tzinfo"_a = py::none());
}

py::object minutes(py::handle count) { return G("timedelta")("minutes"_a = sup::to_int(count)); }

py::object hours(long long count) { return G("timedelta")("hours"_a = count); }

// Goes through G by the name bound in register_support rather than calling invalidate_after_write
// directly; notify_doctor does the same.
void after_write(bool new_patient) { G("_invalidate_after_write")(py::bool_(new_patient)); }

void notify_doctor(const char *event, py::handle appointment_id) { G("_notify_doctor")(event, appointment_id); }

void register_support(py::module_ &m) {
    sup::def(m, "_audit(session, action, entity_id, meta, actor_id=None)", &audit_fn);
    sup::def(m, "_phone_digits(phone)", &phone_digits);
    sup::def(m, "_phone_key(session, phone)", &phone_key);
    sup::def(m, "_mask_phone_key(phone_key)", &mask_phone_key);
    sup::def(m, "_local_day_start_utc(now_local)", &local_day_start_utc);
    sup::def(m, "_is_postgres(session)", &is_postgres);
    sup::def(m, "_invalidate_after_write(new_patient)", &invalidate_after_write);
    sup::def(m, "_notify_doctor(event, appointment_id)", &notify_doctor_fn);
}

}  // namespace slotdesk
