// The OnlineDoctor record, the doctors offered online in display order, the
// lookup by public id, and the slot start text.
#include "internal.hpp"

#include <algorithm>
#include <vector>

namespace availability {

namespace {

// ---- OnlineDoctor properties ----

py::object user_id(py::handle self) { return sup::to_int(sup::getattr(sup::getattr(self, n_user), n_id)); }

py::object public_id(py::handle self) { return sup::getattr(sup::getattr(self, n_row), n_public_id); }

// The booking row's own name wins and is returned unchanged. Next comes the trimmed full name,
// then the username: with no own name, a full name of blanks and username "amy", the result is
// "amy".
py::object display_name(py::handle self) {
    py::object own = sup::getattr(sup::getattr(self, n_row), n_display_name);
    if (sup::truthy(own)) return own;
    py::object user = sup::getattr(self, n_user);
    py::str full = sup::strip(sup::str_or_empty(sup::getattr(user, "full_name")));
    if (PyUnicode_GET_LENGTH(full.ptr()) > 0) return full;
    return sup::str_or_empty(sup::getattr(user, "username"));
}

// ---- slot text ----

py::object parse_slot_start(py::handle value) {
    py::str text = sup::strip(sup::str_or_empty(value));
    // strptime also accepts single-digit months, days and hours; requiring 16 characters
    // (4+1+2+1+2+1+2+1+2) admits only the fully padded form. The count is taken after trimming.
    if (PyUnicode_GET_LENGTH(text.ptr()) != 16) return py::none();
    try {
        return st.strptime.call(text, kSlotFormat);
    } catch (py::error_already_set &e) {
        // Text of the right length can still name no real time, such as month 13 or hour 25; that
        // ValueError becomes None, and other errors go on to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return py::none();
}

py::object format_slot(py::handle value) { return value.attr("strftime")(kSlotFormat); }

// One doctor with the sort keys already worked out, so the comparison below reads plain fields and
// runs no Python attribute lookups, which could raise in the middle of the sort.
struct Listed {
    long long sort_order;
    py::str folded_name;
    long long user_id;
    py::object doctor;
};

}  // namespace

long long doctor_duration(py::handle doctor) { return sup::to_ll(sup::getattr(doctor, n_duration)); }

// A doctor whose slot length is not a positive number of minutes cannot be
// placed on a grid and is left out.
py::object online_doctors(py::handle session) {
    // The clinic's slot length, read once per listing, serves each doctor without an override of
    // their own.
    py::object slot_minutes = st.rules.attr("clinic_hours")(session)["slot_minutes"];
    py::dict users;
    for (py::handle user : G("_clinical_users")(session, "include_inactive"_a = false))
        users[sup::to_int(sup::getattr(user, n_id))] = user;

    py::object model = st.OnlineBookingDoctor.obj();
    py::object stmt = sup::where(G("select")(model), {sup::sql_eq(model.attr("visible"), Py_True)});
    std::vector<Listed> listed;
    for (py::handle row : sup::all(session, stmt)) {
        // A null result means either "not in the dict" or a failed lookup, and only PyErr_Occurred
        // tells them apart. A row whose user is not among the active clinical users is skipped.
        PyObject *found = PyDict_GetItemWithError(users.ptr(), sup::to_int(sup::getattr(row, n_doctor_user_id)).ptr());
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        // Borrowed from the users dict, which outlives the loop and keeps the object alive.
        py::handle user(found);
        py::object override_minutes = sup::getattr(row, "duration_override");
        // An override of None or 0 falls back to the clinic's value: 0 with a clinic slot of 30
        // gives 30. An override of -5 is taken as it is and drops the doctor on the next line.
        py::object duration = sup::truthy(override_minutes) ? sup::to_int(override_minutes) : sup::to_int(slot_minutes);
        if (sup::to_ll(duration) <= 0) continue;
        // Fetched after the checks above, so a doctor who is left out costs no schedule call.
        py::object periods = st.rules.attr("doctor_schedule")(session, sup::getattr(user, n_id))[n_periods.get()];
        // Arguments are positional and must follow the field order set in register_doctors.
        py::object doctor = st.OnlineDoctor.call(user, row, duration, periods);
        listed.push_back({sup::ll_or_zero(sup::getattr(row, "sort_order")),
                          sup::casefold(sup::getattr(doctor, n_display_name)),
                          sup::to_ll(sup::getattr(doctor, n_user_id)), doctor});
    }
    // Sort order 1 "Zoe" comes before sort order 2 "Amy"; within one sort order, "amy" and "Amy"
    // fold to the same text and the lower user id goes first.
    std::stable_sort(listed.begin(), listed.end(), [](const Listed &a, const Listed &b) {
        if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
        int c = PyUnicode_Compare(a.folded_name.ptr(), b.folded_name.ptr());
        if (c != 0) return c < 0;
        return a.user_id < b.user_id;
    });
    py::list out;
    for (const Listed &entry : listed) out.append(entry.doctor);
    return out;
}

py::object find_online_doctor(py::handle doctors, py::handle public_id) {
    py::str wanted = sup::strip(sup::str_or_empty(public_id));
    // Without this, a blank request could match a doctor whose public id is itself empty.
    if (PyUnicode_GET_LENGTH(wanted.ptr()) == 0) return py::none();
    for (py::handle doctor : doctors)
        if (sup::equals(sup::getattr(doctor, n_public_id), wanted)) return py::reinterpret_borrow<py::object>(doctor);
    return py::none();
}

// Has to run before the first online_doctors call, which builds its records from the class stored
// in st.OnlineDoctor at the end of the class setup.
void register_doctors(py::module_ &m) {
    py::object dataclasses = st.dataclasses.obj();
    py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyProperty_Type));
    // The properties are made before the class exists, so this object lends them the owner name
    // "OnlineDoctor".
    py::object owner = st.types.attr("SimpleNamespace")();
    owner.attr("__qualname__") = "OnlineDoctor";
    auto prop = [&](const char *sig, auto fn) { return property(sup::function(m, sig, fn, nullptr, owner)); };
    py::object any = st.typing.attr("Any");
    py::list fields;
    fields.append(py::make_tuple("user", any));
    fields.append(py::make_tuple("row", any));
    fields.append(py::make_tuple("duration", py::int_().get_type()));
    // Stays last because a dataclass field with a default cannot precede one without. The factory
    // gives each record its own list; dataclasses reject a plain list as a default.
    fields.append(py::make_tuple("periods", py::list().get_type(),
                                 dataclasses.attr("field")("default_factory"_a = py::list().get_type())));
    py::dict ns("user_id"_a = prop("user_id(self)", &user_id), "public_id"_a = prop("public_id(self)", &public_id),
                "display_name"_a = prop("display_name(self)", &display_name),
                "__doc__"_a = "A doctor offered online: the user, the online-booking row, the slot length in "
                              "minutes and the weekly periods.");
    py::object cls = dataclasses.attr("make_dataclass")("OnlineDoctor", fields, "namespace"_a = ns);
    // Names this module as the class's home, which is where pickle looks a class up.
    cls.attr("__module__") = m.attr("__name__");
    m.attr("OnlineDoctor") = cls;
    st.OnlineDoctor.set(cls);

    sup::def(m, "parse_slot_start(value)", &parse_slot_start,
             "Returns the naive datetime of a slot start written 'YYYY-MM-DDTHH:MM', or None for any\n"
             "other text. Raises nothing ordinary.");
    sup::def(m, "format_slot(value)", &format_slot,
             "Returns a datetime as a slot start text 'YYYY-MM-DDTHH:MM'. Raises AttributeError for a\n"
             "value without strftime.");
    sup::def(m, "online_doctors(session)", &online_doctors,
             "Returns the doctors offered online (visible online-booking rows of active clinical\n"
             "users with a positive slot length) as OnlineDoctor records with their weekly periods,\n"
             "by sort order, then name (casefolded), then user id. Raises the database's errors.");
    // Takes the doctors as an argument, so one online_doctors result can serve several lookups
    // without another query.
    sup::def(m, "find_online_doctor(doctors, public_id)", &find_online_doctor,
             "Returns the doctor among `doctors` whose public id is `public_id` (trimmed), or None.\n"
             "Raises nothing ordinary.");
}

}  // namespace availability
