// Creation of a patient with a local file number and a master identity,
// made again with fresh numbers when a number clashes.
#include "internal.hpp"

#include <sup/membership.hpp>
#include <sup/reusedstmt.hpp>
#include <sup/rollback.hpp>

#include <optional>

namespace chartdesk {

namespace {

// Every attempt takes a local number, has the patient master prepare the identity, then adds,
// flushes, registers and commits on the caller's session. A clash rolls the session back, and the
// lowered text of its error decides both whether another attempt follows and which 409 message
// ends the run. After the commit the patient is read again and the first file number locked.
// register_create must have run before, since it builds the statement that refresh_patient uses.
constexpr const char *kLocalNumberClash = "تعذر تخصيص رقم ملف محلي مميز للمريض. أعد المحاولة.";
constexpr const char *kOfficialNumberClash =
    "تم منع تعارض في رقم الملف المؤسسي. راجع مركز المريض المؤسسي ثم أعد المحاولة.";

// Both halves are needed: "unique constraint failed: patients.file_no" matches, while a text that
// only mentions file_no does not. The searched words are lower case, so callers pass lowered text.
bool file_no_clash_text(py::handle lowered) {
    return sup::str_contains(lowered, "file_no") &&
           (sup::str_contains(lowered, "unique") || sup::str_contains(lowered, "duplicate"));
}

py::str lowered_text(py::handle exc) { return sup::lower(sup::str_or_empty(exc)); }

// A clash that fresh numbers can resolve. The patient master's refusal of an
// unusable supplied official number names "global_file" too, but the same
// payload would be refused again: it reaches the caller at once.
bool retryable_text(py::handle lowered) {
    // Must come before the searches, as this text contains "global_file" and would otherwise be
    // retried. Only the exact text is caught; a longer message that includes it goes on to the
    // searches.
    if (sup::str_eq(lowered, "invalid_global_file_number")) return false;
    return file_no_clash_text(lowered) || sup::str_contains(lowered, "global_file") ||
           sup::str_contains(lowered, "collision");
}

py::object is_file_no_unique_violation(py::handle exc) { return py::bool_(file_no_clash_text(lowered_text(exc))); }

// Patient(file_no=local_file_no, **prepared)
py::object build_patient(py::handle local_file_no, py::handle prepared) {
    py::str key("file_no");
    // The merge below overrides keys already present, so without this check a file_no in prepared
    // would silently replace the allocated number.
    if (sup::contains(prepared, key)) {
        py::object type = st.Patient.obj();
        PyErr_Format(PyExc_TypeError, "%U.%U() got multiple values for keyword argument 'file_no'",
                     sup::getattr(type, "__module__").ptr(), sup::getattr(type, "__qualname__").ptr());
        throw py::error_already_set();
    }
    py::dict kw("file_no"_a = local_file_no);
    if (PyDict_Merge(kw.ptr(), prepared.ptr(), 1) < 0) throw py::error_already_set();
    return sup::steal(PyObject_Call(st.Patient.ptr(), py::tuple().ptr(), kw.ptr()));
}

py::tuple unpack_pair(py::handle value) {
    py::tuple pair = sup::steal(PySequence_Tuple(value.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(pair.ptr());
    if (n != 2) {
        if (n > 2)
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        else
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        throw py::error_already_set();
    }
    return pair;
}

// session.refresh(patient) through a statement built once: the object's
// attributes expired, then its row read into it again. An identity that does
// not bind as an integer, or a row no longer there, takes session.refresh,
// which raises as it does.
void refresh_patient(py::handle session, py::handle patient) {
    session.attr("expire")(patient);
    py::object identity = sup::getattr(st.inspect.call(patient), "identity");
    // A single-column primary key gives a one-item tuple; an object with no database identity
    // gives None and goes to session.refresh.
    if (PyTuple_CheckExact(identity.ptr()) && PyTuple_GET_SIZE(identity.ptr()) == 1) {
        py::handle id = PyTuple_GET_ITEM(identity.ptr(), 0);
        if (sup::bindable_int(id)) {
            py::object row =
                sup::first(session, st.patient_reload_stmt.get(), py::dict("patient_id"_a = py::reinterpret_borrow<py::object>(id)));
            // The session returns its own object for a row it holds, so the same object coming
            // back shows that this patient was filled.
            if (row.is(patient)) return;
        }
    }
    session.attr("refresh")(patient);
}

py::object create_patient_with_retry(py::handle session, py::handle patient_data, py::handle max_attempts,
                                     py::handle remote_identity) {
    py::object limit = sup::int_or_zero(max_attempts);
    // With max_attempts 3 the attempts are 0 to 2 and last_index is 2: a clash at 0 or 1 may be
    // retried, one at 2 may not. With 0 the loop still runs once, and last_index is -1, so nothing
    // is retried.
    py::object attempts_obj = sup::greater(limit, py::int_(1)) ? limit : py::object(py::int_(1));
    long long attempts = sup::to_ll(attempts_obj);
    py::object last_index = limit - py::int_(1);

    py::object master = st.chartroll.obj();
    py::object conflict_type = master.attr("PatientMasterConflict");
    py::object prepare = master.attr("prepare_new_patient_identity");
    py::object register_identity = master.attr("register_patient_identity");

    std::optional<py::error_already_set> last_error;
    bool retryable = false;
    py::object last_exc = py::none();
    // A clash rolls the attempt back; true when another attempt follows.
    auto absorbed = [&](py::error_already_set &e, long long attempt) {
        // After a failed flush the session refuses further work until it is rolled back, so this
        // precedes any new attempt.
        session.attr("rollback")();
        last_exc = e.value();
        // Copied because the caught error ends with its handler, while the final throw happens
        // after the loop.
        last_error = e;
        retryable = retryable_text(lowered_text(last_exc));
        return retryable && sup::less(py::int_(attempt), last_index);
    };
    for (long long attempt = 0; attempt < attempts; ++attempt) {
        py::object local_file_no;
        try {
            // Allocated anew on each attempt: the rollback released the allocation lock, so
            // another registration may hold the earlier number by now.
            local_file_no = G("next_patient_file_no")(session);
        } catch (py::error_already_set &e) {
            // the counter's first row written by a concurrent registration (SQLite) is a
            // clash like the others; every other failure of the allocation reaches the caller
            if (!sup::is_ordinary(e) || !sup::error_matches(e, st.IntegrityError.get())) throw;
            if (absorbed(e, attempt)) continue;
            break;
        }
        py::object patient;
        try {
            py::tuple result = unpack_pair(prepare(session, patient_data, "remote_identity"_a = remote_identity));
            py::object prepared = result[0], block_id = result[1];
            patient = build_patient(local_file_no, prepared);
            session.attr("add")(patient);
            session.attr("flush")();
            register_identity(session, patient, "block_id"_a = block_id, "local_alias_file_no"_a = local_file_no);
            session.attr("commit")();
        } catch (py::error_already_set &e) {
            // A conflict from the master counts as a clash even when its text is not retryable;
            // absorbed then returns false, and the error is thrown again after the loop.
            bool clash = sup::is_ordinary(e) &&
                         (sup::error_matches(e, st.IntegrityError.get()) || sup::error_matches(e, conflict_type));
            if (!clash) {
                sup::roll_back_for(session, e);
                throw;
            }
            if (absorbed(e, attempt)) continue;
            break;
        }
        // The patient is committed by now, so a rollback here covers only these two steps. The
        // lock is set only once a patient exists, hence its place after the insert.
        try {
            refresh_patient(session, patient);
            G("lock_patient_file_start")(session);
        } catch (py::error_already_set &e) {
            sup::roll_back_for(session, e);
            throw;
        }
        return patient;
    }

    // The loop runs at least once and is left only by the return or by a break after absorbed, so
    // last_error is set here.
    if (!retryable) throw *last_error;
    py::str lowered = lowered_text(last_exc);
    // Tested first, so a unique clash whose text holds both "file_no" and "global_file" gets the
    // local message.
    if (file_no_clash_text(lowered)) http_error(409, kLocalNumberClash);
    if (sup::str_contains(lowered, "global_file") || sup::str_contains(lowered, "collision"))
        http_error(409, kOfficialNumberClash);
    throw *last_error;
}

}  // namespace

void register_create(py::module_ &m) {
    py::object patient = st.Patient.obj();
    // The name patient_id must match the key refresh_patient passes. populate_existing makes the
    // query overwrite the attributes of an object the session already holds.
    st.patient_reload_stmt.set(
        sup::where(st.select.call(patient), {sup::sql_eq(patient.attr("id"), sup::bindparam("patient_id"))})
            .attr("execution_options")("populate_existing"_a = true));
    sup::def(m, "_is_file_no_unique_violation(exc)", &is_file_no_unique_violation);
    sup::def(m, "create_patient_with_retry(session, patient_data, max_attempts=3, *, remote_identity=False)",
             &create_patient_with_retry,
             "Creates a patient with the lowest free local file number and registers its master\n"
             "identity (the official number, or a remote one with `remote_identity`), committing;\n"
             "on a number clash it rolls back and tries again with fresh numbers, at most\n"
             "`max_attempts` times, then locks the first file number. Returns the refreshed Patient.\n"
             "Raises HTTPException 409 (Arabic detail) when the local or the official number still\n"
             "clashes, the master's refusals that fresh numbers cannot mend, and any other error\n"
             "after a rollback.");
}

}  // namespace chartdesk
