// Internal declarations shared by the slotdesk source files.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>
#include <sup/raise_from.hpp>
#include <sup/rollback.hpp>
#include <sup/sqlexpr.hpp>

namespace slotdesk {

namespace py = pybind11;
using namespace pybind11::literals;

constexpr long long kMaxPatientCommandBytes = 8192;
constexpr long long kOpRetentionDays = 7;
constexpr long long kOpPurgeBatch = 200;
constexpr long long kTokenGraceHours = 24;
constexpr long long kMaxNoteLength = 200;
constexpr long long kMaxNameLength = 120;
constexpr long long kMaxBookingCodeAttempts = 8;
constexpr long long kReviewReasonLength = 400;
constexpr long long kPhoneKeyLength = 32;

// The module's globals read at call time: the names imported at load
// (select, func, audit, log_exception, the host models, the package's
// modules availability / crypto / edition / rules ...), its constants and
// its own functions.
extern sup::Globals G;

// raise BookingRefused(code, field, extra)
[[noreturn]] void refuse(const char *code, const char *field = "", py::handle extra = py::none());
// isinstance(e, BookingRefused)
bool is_refusal(const py::error_already_set &e);
// isinstance(e, G(name)) for an exception class imported at load
bool is_error(const py::error_already_set &e, const char *name);

// replies.cpp
py::object fail(py::handle code, py::handle field = py::str(""), py::handle extra = py::none());
void register_replies(py::module_ &m);

// oplog.cpp
py::object op_key(py::handle payload);
py::object stored_op(py::handle session, py::handle key);
py::object replay(py::handle row, py::handle expected_type);
void record_op(py::handle session, py::handle key, const char *op_type, py::handle booking_id, py::handle public_doc,
               py::dict internal = py::dict());
void register_oplog(py::module_ &m);

// aftereffects.cpp: the audit record and the after-commit steps
void audit(py::handle session, const char *action, py::handle entity_id, py::handle meta);
// appointment after its commit: cache drops, doctor notification
void after_write(bool new_patient);
void notify_doctor(const char *event, py::handle appointment_id);
void register_aftereffects(py::module_ &m);

// phones.cpp
py::object phone_digits(py::handle phone);
py::object phone_key(py::handle session, py::handle phone);
// A stored key that is not made of ASCII digits alone (stored before digits were folded, or digit-free).
bool legacy_key(py::handle key);
// The key that a key stored before digits were folded has now.
py::object refold_legacy_key(py::handle key, py::handle country_code);
// SQL condition: the stored key in `column` is such a key.
py::object legacy_condition(py::handle column);
void register_phones(py::module_ &m);

// clinictime.cpp
py::object local_day_start_utc(py::handle now_local);
// minutes / hours as a timedelta
py::object minutes(py::handle count);
py::object hours(long long count);
void register_clinic_time(py::module_ &m);

// documents.cpp
py::object parse_payload(py::handle payload, py::handle allowed);
void feature_gate(py::handle session, bool accepting);
py::object new_booking_code(py::handle session);
py::object public_booking(py::handle booking, py::handle appointment, py::handle doctor_name,
                          py::handle doctor_public_id, py::handle result_mode);
py::object doctor_identity(py::handle session, py::handle doctor_user_id);
// the clinic-local now: `now` when given, else _now_local_naive()
py::object local_now(py::handle now);
void register_documents(py::module_ &m);

// intake.cpp (matching, limits, validation, the slot-taken reply)
py::object match_patient(py::handle session, py::handle full_name, py::handle phone);
void check_limits(py::handle session, py::handle limits, py::handle phone_key, py::handle now_local);
py::object new_patients_today(py::handle session, py::handle now_local);
py::object validated_create_input(py::handle session, py::handle payload, py::handle active_rules);
py::object online_notes(py::handle reason, py::handle note);
py::object slot_taken(py::handle session, py::handle doctor_public_id, py::handle start);
void register_intake(py::module_ &m);

// create.cpp
// Called from the handler of an error raised in the protected block of a
// writing command: rolls back, then re-raises a refusal, answers a unique-key
// race with the replay of the winner's operation (else "busy"), logs a
// database, lock or HTTP error under `busy_event` as "busy", and re-raises
// anything else.
py::object block_failure(const py::error_already_set &e, py::handle session, py::handle key, const char *op_type,
                         const char *busy_event);
void register_create(py::module_ &m);

// manage.cpp
py::tuple booking_by_token(py::handle session, py::handle token, py::handle now_local);
void owner_or_refuse(py::handle appointment);
void register_manage(py::module_ &m);

// changes.cpp: cancelling and rescheduling
void register_changes(py::module_ &m);

// queries.cpp: status and slots; the handler table
void register_queries(py::module_ &m);

// stafflist.cpp
py::object cancelled_by_patient_ids(py::handle session, py::handle booking_ids);
void register_staff_list(py::module_ &m);

// staffreview.cpp
// raise HTTPException(status_code=status, detail=detail)
[[noreturn]] void http_refuse(int status, const char *detail);
void refuse_foreign_keys(py::handle payload, std::initializer_list<const char *> allowed);
// the (booking, appointment) of a local booking with a live appointment, 404 otherwise
py::object admin_booking(py::handle session, py::handle booking_id);
// 403 when another branch owns the appointment
py::object admin_owner(py::handle appointment);
void register_staff_review(py::module_ &m);

// staffcare.cpp
void register_staff_care(py::module_ &m);

// The module's imports, one field each.
struct State {
    sup::Imported json{"json"};
    sup::Imported re{"re"};
    sup::Imported unicodedata{"unicodedata"};
    sup::Imported availability{"app.online_booking.availability"};
    sup::Imported crypto{"app.online_booking.crypto"};
    sup::Imported edition{"app.online_booking.edition"};
    sup::Imported rules{"app.online_booking.rules"};
    sup::Imported types{"types"};
    sup::Imported datetime{"datetime"};
    sup::Imported typing{"typing"};
    sup::Imported fastapi{"fastapi"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported exc{"sqlalchemy.exc"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported gatekit{"app.gatekit"};
    sup::Imported cache{"app.cache"};
    sup::Imported logging_utils{"app.logging_utils"};
    sup::Imported app_models{"app.models"};
    sup::Imported visitbook{"app.services.visitbook"};
    sup::Imported chartdesk{"app.services.chartdesk"};
    sup::Imported clockkit{"app.clockkit"};
    sup::Imported online_booking{"app.online_booking"};
    sup::Imported app_online_booking_models{"app.online_booking.models"};
    sup::Imported kinfinder{"app.online_booking.kinfinder"};
    sup::ImportedAtCall notifications{"app.mobile_cloud.notifications"};
};
extern State st;

}  // namespace slotdesk
