// Before a total restore: the booking tables are emptied inside a savepoint;
// when the archive has no booking section, the local booking rows are kept
// aside first together with the user and appointment identities they name,
// so that they can come back only where those identities survived.
#include "internal.hpp"
#include <sup/idsequence.hpp>

#include <algorithm>

namespace skyparcels {

using namespace pybind11::literals;

namespace {

// v.isoformat() where v has it, else str(v); "" for a false value
py::str start_text(py::handle v) {
    // None and an empty string both give "", so a missing start time has one single form when
    // identities are compared.
    if (!sup::truthy(v)) return py::str("");
    // A datetime of 1 May 2024, 09:30 gives "2024-05-01T09:30:00"; a value already held as text
    // passes through the last line unchanged.
    if (py::hasattr(v, "isoformat")) return sup::to_str(v.attr("isoformat")());
    return sup::to_str(v);
}

}  // namespace

// Maps each user id to its name, trimmed and lowercased, so "Admin " and "admin" count as the same
// identity. An id alone would not do, since after a restore the same number may belong to someone
// else.
py::object user_identities(py::handle session) {
    py::object user = py::tuple(G("_core")())[3];
    py::object rows = session.attr("execute")(st.select.call(user.attr("id"), user.attr("username"))).attr("all")();
    py::dict out;
    for (py::handle row : rows) {
        py::object id = at(row, 0);
        if (id.is_none()) continue;
        out[sup::to_int(id)] = sup::lower(sup::stripped_str_or_empty(at(row, 1)));
    }
    return out;
}

py::object appointment_identities(py::handle session, py::handle appointment_ids) {
    // Must precede the loop: a string is iterable too, and "12" would otherwise be taken as the
    // ids 1 and 2.
    sup::refuse_text_ids(appointment_ids, "appointment_ids");
    py::object appt = py::tuple(G("_core")())[0];
    py::set distinct;
    for (py::handle v : py::iter(appointment_ids))
        if (!v.is_none()) distinct.add(sup::to_int(v));
    // The set removes duplicates but has no order, so the ids are copied to a list and sorted,
    // which makes the batches below the same for the same input. PySequence_List returns a new
    // reference, hence the steal.
    py::list ids = py::reinterpret_steal<py::list>(sup::check(PySequence_List(distinct.ptr())));
    if (PyList_Sort(ids.ptr()) < 0) throw py::error_already_set();
    py::dict out;
    py::object id_col = appt.attr("id");
    py::ssize_t n = py::len(ids);
    // Keeps each IN list to 500 ids at most: 1,201 ids give runs of 500, 500 and 201, and no ids
    // give no query at all.
    for (py::ssize_t i = 0; i < n; i += 500) {
        py::list run = ids[py::slice(i, std::min(n, i + 500), 1)];
        py::object stmt = st.select.call(id_col, appt.attr("patient_id"), appt.attr("start_at"))
                              .attr("where")(id_col.attr("in_")(run));
        // An id without a row in the database is simply absent from the result.
        for (py::handle row : session.attr("execute")(stmt).attr("all")())
            out[sup::to_int(at(row, 0))] = py::make_tuple(sup::int_or_none(at(row, 1)), start_text(at(row, 2)));
    }
    return out;
}

py::object before_total_restore(py::handle session, py::handle payload) {
    py::dict state("failed"_a = false, "online_booking_mode"_a = "archive", "local_rows"_a = py::dict());
    // Declared outside the try so the handler can pass it on even when begin_nested itself raised;
    // it is then null, which rollback_quietly accepts.
    py::object nested;
    try {
        nested = session.attr("begin_nested")();
        py::object present = G("_existing_tables")(session);
        py::object models = G("_models")();
        bool archive_has_booking = sup::str_contains(G("_extension_sections")(payload), ONLINE_BOOKING);
        state["present"] = present;
        if (!archive_has_booking) {
            state["online_booking_mode"] = "preserve-local";
            py::dict local_rows;
            py::object dump_fn = G("_dump");
            bool any_rows = false;
            // The rows are copied before the deletes below, as afterwards this dict is the one
            // place that holds them. A table missing from the database gets no key, while an empty
            // one gets an empty list.
            for (const char *t : cascade_bound()) {
                if (!sup::str_contains(present, t)) continue;
                py::list rows;
                for (py::handle r : all_rows(session, models[py::str(t)])) rows.append(dump_fn(r));
                any_rows = any_rows || py::len(rows) > 0;
                local_rows[t] = rows;
            }
            state["local_rows"] = local_rows;
            // Without any kept row there is nothing to match, so both identity lookups are skipped
            // and their keys stay absent from the state.
            if (any_rows) {
                state["local_users"] = G("_user_identities")(session);
                py::list ids;
                py::object bookings = sup::mapping_get(local_rows, "online_booking");
                // Bookings without an appointment add None here, which _appointment_identities
                // drops.
                if (!bookings.is_none())
                    for (py::handle r : bookings) ids.append(sup::int_or_none(sup::mapping_get(r, "appointment_id")));
                state["local_appointments"] = G("_appointment_identities")(session, ids);
            }
        }
        // Runs in both modes and in the children-first order of cascade_bound(), so rows that
        // refer to others go before those they refer to.
        for (const char *t : cascade_bound())
            if (sup::str_contains(present, t)) bulk_delete(session, models[py::str(t)]);
        // Tied to the archive bringing its own booking section; in preserve-local mode this delete
        // is skipped.
        if (archive_has_booking && sup::str_contains(present, "online_booking_blocklist"))
            bulk_delete(session, models[py::str("online_booking_blocklist")]);
        // Sends pending changes while still inside the try, so a database error is handled below.
        // The commit after it ends the savepoint, not the caller's transaction.
        session.attr("flush")();
        nested.attr("commit")();
    } catch (py::error_already_set &e) {
        // The rollback comes before the check, so even an error that is passed on, such as a
        // keyboard interrupt, leaves no half-emptied tables behind in the savepoint.
        rollback_quietly(session, nested, e);
        if (!sup::is_ordinary(e)) throw;
        state["failed"] = true;
        G("log_exception")("total_restore_cloud_sections_prepare_failed", e.value());
    }
    return state;
}

}  // namespace skyparcels
