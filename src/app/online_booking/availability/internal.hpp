// Internal declarations shared by the availability source files.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

#include <datetime.h>

namespace availability {

namespace py = pybind11;
using namespace pybind11::literals;

constexpr long long kMaxSlotQueryDays = 14;
constexpr long long kLockTimeoutSeconds = 5;
constexpr const char *kSlotFormat = "%Y-%m-%dT%H:%M";

struct State {
    sup::Imported dataclasses{"dataclasses"};
    sup::Imported types{"types"};
    sup::Imported typing{"typing"};
    sup::Imported rules{"app.online_booking.rules"};
    sup::Imported edition{"app.online_booking.edition"};
    sup::Imported visitbook{"app.services.visitbook"};
    sup::Imported datetime{"datetime"};
    sup::Imported sqlmodel{"sqlmodel"};
    sup::Imported sqlalchemy{"sqlalchemy"};
    sup::Imported app_models{"app.models"};
    sup::Imported app_online_booking_models{"app.online_booking.models"};
    sup::Imported gatekit{"app.gatekit"};
    sup::Imported rostergrid{"app.services.rostergrid"};
    sup::Keep OnlineDoctor;         // the record class made at load
    sup::Keep OnlineBookingDoctor;  // app.online_booking.models
    sup::Keep Appointment;          // app.models
    sup::Keep timedelta, strptime;
};
extern State st;

// The module's globals read at call time.
extern sup::Globals G;

// Interned names of the slot listing, a measured path (bench/bench_availability.py).
inline sup::Name n_user{"user"};
inline sup::Name n_row{"row"};
inline sup::Name n_id{"id"};
inline sup::Name n_duration{"duration"};
inline sup::Name n_public_id{"public_id"};
inline sup::Name n_display_name{"display_name"};
inline sup::Name n_user_id{"user_id"};
inline sup::Name n_date{"date"};
inline sup::Name n_doctor_user_id{"doctor_user_id"};
inline sup::Name n_start_at{"start_at"};
inline sup::Name n_end_at{"end_at"};
inline sup::Name n_periods{"periods"};
inline sup::Name n_second{"second"};
inline sup::Name n_microsecond{"microsecond"};
inline sup::Name n_hour{"hour"};
inline sup::Name n_minute{"minute"};

// A naive date-time (or a date, at midnight) as microseconds on one linear
// clock, for the listing's comparisons; TypeError for an aware date-time or
// any other value, as the interpreter's comparison with a naive one would.
long long clock_us(py::handle value);
constexpr long long kMinuteUs = 60LL * 1000000LL;

// doctors.cpp
py::object online_doctors(py::handle session);
py::object find_online_doctor(py::handle doctors, py::handle public_id);
// int(doctor.duration): the slot length in minutes
long long doctor_duration(py::handle doctor);
void register_doctors(py::module_ &m);

// slotrules.cpp
py::list day_periods(py::handle doctor, py::handle day);
py::tuple window(py::handle session, py::handle now, py::handle active_rules);
void register_slot_rules(py::module_ &m);

// overlaps.cpp
py::dict busy_by_doctor(py::handle session, py::handle doctor_ids, py::handle start, py::handle end,
                        py::handle exclude_appointment_id);
void register_overlaps(py::module_ &m);

// listing.cpp
void register_listing(py::module_ &m);

}  // namespace availability
