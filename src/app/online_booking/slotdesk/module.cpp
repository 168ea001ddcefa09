// The online booking service, patient side: the command dispatcher and its
// refusals, the idempotent operation log, the booking documents, patient
// matching, abuse limits, input validation and the six patient commands.
#include "internal.hpp"

namespace slotdesk {

// Shared by the slotdesk sources and empty of use until the module's init binds it. Lookups go by
// name at call time, so an attribute replaced on the module from Python is what the next call
// sees.
sup::Globals G;

namespace {

// The __init__ of BookingRefused. A missing extra becomes an empty dict, so a handler can merge it
// without testing for None.
py::object refused_init(py::handle self, py::handle code, py::handle field, py::handle extra) {
    py::handle base(PyExc_Exception);
    // Only the code goes to Exception, so str(e) gives the bare reply code, such as
    // "invalid_link", and args holds nothing else.
    base.attr("__init__")(self, code);
    sup::setattr(self, "code", code);
    sup::setattr(self, "field", field);
    // dict(extra): a copy of its own, also when it is given a dict
    py::handle dict_type(reinterpret_cast<PyObject *>(&PyDict_Type));
    sup::setattr(self, "extra", extra.is_none() ? py::object(py::dict()) : dict_type(extra));
    return py::none();
}

}  // namespace

// Does not return: refuse("invalid_input", "op_key") leaves as an exception with that code, that
// field and an empty extra. Code after a call may rely on the tested condition being false.
void refuse(const char *code, const char *field, py::handle extra) {
    sup::raise_instance(G("BookingRefused")(code, field, extra));
}

bool is_refusal(const py::error_already_set &e) { return sup::error_matches(e, G("BookingRefused")); }

// The name is looked up in the module's globals, so it has to be bound there, as IntegrityError is
// in the init below.
bool is_error(const py::error_already_set &e, const char *name) { return sup::error_matches(e, G(name)); }

}  // namespace slotdesk

using namespace slotdesk;

namespace slotdesk {
State st;
}  // namespace slotdesk

// The names imported here become attributes of the module, and G finds them there: manage_view's
// G("rules"), for example, depends on the binding below. Dropping a binding that looks idle here
// breaks its users only when they run.
SUP_MODULE(slotdesk, "Online booking service, patient side: commands, operation log, bookings.") {
    // Comes first, so that G already refers to this module when later steps or registered
    // functions use it.
    G.bind(m);
    m.attr("json") = st.json.obj();
    m.attr("re") = st.re.obj();
    m.attr("unicodedata") = st.unicodedata.obj();
    sup::bind_names(m, st.datetime, "datetime timedelta timezone");
    sup::bind_names(m, st.typing, "Any Optional");
    sup::bind_names(m, st.fastapi, "HTTPException");
    sup::bind_names(m, st.sqlalchemy, "func");
    sup::bind_names(m, st.exc, "IntegrityError OperationalError DBAPIError");
    sup::bind_names(m, st.sqlmodel, "Session select");
    sup::bind_names(m, st.gatekit, "_app_tz _now_local_naive audit");
    sup::bind_names(m, st.cache, "invalidate_prefix");
    sup::bind_names(m, st.logging_utils, "log_exception");
    sup::bind_names(m, st.app_models, "Appointment Patient User");
    sup::bind_names(m, st.visitbook, "sync_appointment_arrival_timestamp");
    sup::bind_names(m, st.chartdesk,
                    "find_phone_duplicate_patients normalize_patient_phone_key patient_phone_country_code "
                    "validate_triple_name");
    sup::bind_names(m, st.clockkit, "utc_now_naive");
    sup::bind_names(m, st.online_booking, "ONLINE_BOOKING_AUDIT_ENTITY");
    // These four are bound as whole modules, and their functions are fetched at each use, as in
    // G("crypto").attr("unseal").
    m.attr("availability") = st.availability.obj();
    m.attr("crypto") = st.crypto.obj();
    m.attr("edition") = st.edition.obj();
    m.attr("rules") = st.rules.obj();
    sup::bind_names(m, st.app_online_booking_models, "OnlineBooking OnlineBookingBlocklist OnlineBookingOp");
    sup::bind_names(m, st.kinfinder, "clean_display_name names_match");

    m.attr("ALLOWED_COMMANDS") = py::make_tuple("booking.slots", "booking.create", "booking.status", "booking.view",
                                                "booking.cancel", "booking.reschedule");
    m.attr("MAX_PATIENT_COMMAND_BYTES") = kMaxPatientCommandBytes;
    // The keys mix refusal codes, such as "invalid_link", with words that manage_view returns as a
    // status, such as "pending", so the spelling has to stay the same in both places.
    m.attr("PATIENT_MESSAGES") = py::dict(
        "slot_taken"_a = "الموعد ده اتحجز حالًا، اختار وقت تاني.",
        "unavailable"_a = "خدمة الحجز غير متاحة حاليًا، اتصل بالعيادة.",
        "busy"_a = "النظام مشغول، حاول مرة تانية.",
        "checking"_a = "جاري التأكد من حجزك…",
        "rejected"_a = "تعذر إتمام الحجز أونلاين، برجاء الاتصال بالعيادة.",
        "confirmed"_a = "تم تأكيد موعدك.",
        "pending"_a = "تم استلام حجزك وبانتظار تأكيد العيادة.",
        "cancelled"_a = "تم إلغاء الموعد بنجاح.",
        "invalid_link"_a = "الرابط غير صالح أو انتهت صلاحيته.",
        "contact_clinic"_a = "للتعديل أو الإلغاء الآن تواصل مع العيادة.",
        "invalid_input"_a = "برجاء مراجعة البيانات المطلوبة.",
        "unknown_op"_a = "لا يوجد حجز بهذا الطلب.");
    // is_active reads this tuple, so adding a status here also opens cancelling and rescheduling
    // to it in the manage view.
    m.attr("ACTIVE_STATUSES") = py::make_tuple("Scheduled", "Confirmed");
    // purge_expired_ops reads this attribute and the next one through G, not the C++ constants, so
    // a changed attribute takes effect at its next run.
    m.attr("OP_RETENTION_DAYS") = kOpRetentionDays;
    m.attr("OP_PURGE_BATCH") = kOpPurgeBatch;
    m.attr("TOKEN_GRACE_HOURS") = kTokenGraceHours;
    m.attr("MAX_NOTE_LENGTH") = kMaxNoteLength;
    m.attr("MAX_NAME_LENGTH") = kMaxNameLength;
    m.attr("MAX_BOOKING_CODE_ATTEMPTS") = kMaxBookingCodeAttempts;
    m.attr("REVIEW_REASON_POSSIBLE_FILE") = "possible_existing_file";
    m.attr("ONLINE_NOTE_PREFIX") = "\U0001F310 حجز أونلاين";
    // Lower case only, which is why op_key folds the key first. The third group must start with 4
    // and the fourth with 8, 9, a or b, so a version 1 UUID is refused.
    m.attr("_UUID4_RE") = m.attr("re").attr("compile")(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

    // The class does not exist yet when its __init__ is built, so a bare namespace carrying the
    // class's __qualname__ is passed as the owner.
    py::object owner = st.types.attr("SimpleNamespace")();
    owner.attr("__qualname__") = "BookingRefused";
    py::dict ns("__doc__"_a = "A patient command refused with a reply code, the payload field at fault and "
                              "further reply members.",
                "__init__"_a = sup::function(m, "__init__(self, code, field='', extra=None)", &refused_init,
                                             nullptr, owner));
    // The name must stay the one that refuse and is_refusal look up. Deriving from Exception means
    // a broad "except Exception" also catches a refusal.
    sup::add_class(m, "BookingRefused", py::make_tuple(py::handle(PyExc_Exception)), ns);

    register_replies(m);
    register_oplog(m);
    register_aftereffects(m);
    register_phones(m);
    register_clinic_time(m);
    register_documents(m);
    register_intake(m);
    register_create(m);
    register_manage(m);
    register_changes(m);
    register_queries(m);
    register_staff_list(m);
    register_staff_review(m);
    register_staff_care(m);

    // What a star import gives. BookingRefused and the underscored helpers are not in the list and
    // have to be imported by name.
    sup::set_all(m,
                 "ALLOWED_COMMANDS MAX_PATIENT_COMMAND_BYTES PATIENT_MESSAGES handle_command match_patient "
                 "list_bookings bookings_summary resolve_review reissue_manage_link list_blocklist block_phone "
                 "unblock_phone online_flags_for_appointments purge_expired_ops");
}
