// The clinic's first local file number and its lock, settings written inside
// the caller's transaction, and the choice of the lowest free local number.
#include "internal.hpp"

#include <sup/reusedstmt.hpp>
#include <sup/settings.hpp>

namespace chartdesk {

namespace {

constexpr const char *kStartKey = "patient.file_no_start";
constexpr const char *kStartLockKey = "patient.file_no_start_locked";
constexpr const char *kCounterKey = "patient.file_no_counter";
constexpr long long kDefaultStart = 1001;
constexpr const char *kStartInvalid = "أول رقم ملف يجب أن يكون رقمًا صحيحًا أكبر من صفر";
constexpr const char *kStartLocked = "تم قفل أول رقم ملف بعد تسجيل أول مريض ولا يمكن تغييره الآن";
constexpr const char *kAllocationLockSql = "SELECT pg_advisory_xact_lock(987654321)";

// The numbers of `values` that int() reads, in order; the others are passed
// over (SQLite keeps whatever text a row was given in an integer column).
py::list readable_numbers(py::handle values) {
    py::list out;
    for (py::handle v : values) {
        try {
            out.append(sup::to_int(v));
        } catch (py::error_already_set &e) {
            if (!sup::is_ordinary(e)) throw;
        }
    }
    return out;
}

py::object validate_patient_file_start_number(py::handle value) {
    py::str text = sup::strip(sup::str_or_empty(value));
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::int_(kDefaultStart);
    PyObject *r = PyNumber_Long(text.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        http_error(400, kStartInvalid);
    }
    py::object number = py::reinterpret_steal<py::object>(r);
    if (!sup::greater(number, py::int_(0))) http_error(400, kStartInvalid);
    return number;
}

// session.get(SystemSetting, key), a row the session does not hold read by a
// statement built once (the lookup session.get builds afresh on every call).
py::object setting_row(py::handle session, py::handle key) {
    py::object model = st.SystemSetting.obj();
    py::object held = session.attr("identity_map").attr("get")(st.identity_key.call(model, key));
    if (!held.is_none()) return session.attr("get")(model, key);
    return sup::first(session, st.setting_stmt.get(), py::dict("setting_key"_a = key));
}

// get_setting's answer of a settings row already read: its value, dflt
// without a row (None) or value
py::object value_or(py::handle row, const char *dflt) {
    py::object value = row.is_none() ? py::object(py::none()) : sup::getattr(row, "value");
    return value.is_none() ? py::object(py::str(dflt)) : value;
}

// get_setting(session, key, dflt)
py::object setting_or(py::handle session, const char *key, const char *dflt) {
    return value_or(setting_row(session, py::str(key)), dflt);
}

py::object has_any_patient(py::handle session) {
    py::object row = session.attr("execute")(st.any_patient_stmt.get()).attr("first")();
    return py::bool_(!row.is_none());
}

py::object get_patient_file_start_number(py::handle session) {
    return validate_patient_file_start_number(setting_or(session, kStartKey, "1001"));
}

py::object patient_file_start_lock_flag(py::handle session) {
    return py::bool_(sup::is_truth_word(sup::str_or_empty(setting_or(session, kStartLockKey, "0"))));
}

// The start is locked by its flag (its row already read) or by any patient.
bool locked_by(py::handle session, py::handle flag_row) {
    if (sup::is_truth_word(sup::str_or_empty(value_or(flag_row, "0")))) return true;
    return sup::truthy(has_any_patient(session));
}

bool start_locked(py::handle session) { return locked_by(session, setting_row(session, py::str(kStartLockKey))); }

py::object patient_file_start_locked(py::handle session) { return py::bool_(start_locked(session)); }

py::object update_patient_file_start_number(py::handle session, py::handle value) {
    if (start_locked(session)) http_error(409, kStartLocked);
    py::object number = validate_patient_file_start_number(value);
    st.set_setting.call(session, kStartKey, sup::to_str(number));
    st.set_setting.call(session, kStartLockKey, "0");
    return number;
}

py::object get_setting_row(py::handle session, py::handle key) {
    try {
        return session.attr("get")(st.SystemSetting.get(), key);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
    return py::none();
}

void set_setting_in_session(py::handle session, py::handle key, py::handle value) {
    py::object stored = sup::truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::str("");
    py::object row = get_setting_row(session, key);
    sup::store_setting(session, st.SystemSetting.get(), row, key, stored, [] { return st.utc_now_naive.call(); });
}

// The aliases of one branch from a floor up, built once (the branch code and
// the floor bound per call).
sup::ReusedStatement reserved_aliases;

py::object reserved_aliases_stmt(py::handle branch_code) {
    py::object alias = st.PatientFileAlias.obj();
    py::object number = alias.attr("alias_file_no");
    auto build = [&](py::handle branch, py::handle floor) {
        return sup::where(st.select.call(number),
                          {sup::sql_eq(alias.attr("alias_kind"), py::str("legacy_local")),
                           sup::sql_eq(alias.attr("source_branch_code"), branch), sup::sql_ge(number, floor)});
    };
    if (!PyUnicode_CheckExact(branch_code.ptr())) return build(branch_code, sup::bindparam("floor"));
    return reserved_aliases.get(alias, [&] { return build(sup::bindparam("branch"), sup::bindparam("floor")); });
}

py::list reserved_alias_file_numbers(py::handle session, py::handle floor_no) {
    py::list values;
    try {
        py::object identity = st.chartroll.attr("_local_branch_identity")();
        py::object pair = sup::steal(PySequence_Tuple(identity.ptr()));
        if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd", PyTuple_GET_SIZE(pair.ptr()));
            throw py::error_already_set();
        }
        py::object branch_code = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1));
        py::dict params("floor"_a = sup::to_int(floor_no));
        // bound only into the reused statement; another kind of value is built into a statement of its own
        if (PyUnicode_CheckExact(branch_code.ptr())) params["branch"] = branch_code;
        values = sup::all(session, reserved_aliases_stmt(branch_code), params);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        return py::list();
    }
    return readable_numbers(values);
}

py::list existing_patient_file_numbers(py::handle session, py::handle floor_no) {
    py::object floor = sup::to_int(floor_no);
    py::list out;
    py::object seen = sup::steal(PySet_New(nullptr));
    for (py::handle n : readable_numbers(sup::all(session, st.file_no_from_stmt.get(), py::dict("floor"_a = floor)))) {
        if (sup::less(n, floor)) continue;
        int has = PySet_Contains(seen.ptr(), n.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) continue;
        if (PySet_Add(seen.ptr(), n.ptr()) < 0) throw py::error_already_set();
        out.append(n);
    }
    for (py::handle v : reserved_alias_file_numbers(session, floor_no)) {
        int has = PySet_Contains(seen.ptr(), v.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) continue;
        if (PySet_Add(seen.ptr(), v.ptr()) < 0) throw py::error_already_set();
        out.append(v);
    }
    if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
    return out;
}

py::tuple first_available_patient_file_no(py::handle floor_no, py::handle existing_numbers) {
    py::object expected = py::reinterpret_borrow<py::object>(floor_no);
    py::object current_max = py::reinterpret_borrow<py::object>(floor_no) - py::int_(1);
    py::list numbers = sup::truthy(existing_numbers)
                           ? py::reinterpret_steal<py::list>(sup::check(PySequence_List(existing_numbers.ptr())))
                           : py::list();
    if (PyList_Sort(numbers.ptr()) < 0) throw py::error_already_set();
    for (py::handle value : numbers) {
        if (sup::greater(value, current_max)) current_max = py::reinterpret_borrow<py::object>(value);
        if (sup::less(value, expected)) continue;
        if (sup::equals(value, expected)) {
            expected = expected + py::int_(1);
            continue;
        }
        break;
    }
    return py::make_tuple(expected, current_max);
}

py::object peek_next_patient_file_no(py::handle session) {
    py::object start = get_patient_file_start_number(session);
    py::list existing = existing_patient_file_numbers(session, start);
    return first_available_patient_file_no(start, existing)[0];
}

// PostgreSQL: the allocation lock until the transaction ends. SQLite: its
// write lock, taken by a write that changes nothing (the counter row set to
// its own value) before the numbers are read, so that concurrent
// registrations read the numbers one after the other, as under the lock.
void take_allocation_lock(py::handle session) {
    try {
        py::object bind = session.attr("get_bind")();
        py::object dialect = sup::getattr_or_none(bind, "dialect");
        py::object name = sup::getattr_or(dialect, "name", py::str(""));
        if (sup::truthy(name) && sup::equals(name, py::str("postgresql"))) {
            sup::execute(session, kAllocationLockSql);
        } else if (sup::truthy(name) && sup::equals(name, py::str("sqlite"))) {
            py::object S = py::reinterpret_borrow<py::object>(st.SystemSetting.get());
            py::object touch = st.sqlalchemy.attr("update")(S)
                                   .attr("where")(sup::sql_eq(S.attr("key"), py::str(kCounterKey)))
                                   .attr("values")("value"_a = S.attr("value"));
            session.attr("execute")(touch);
        }
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
    }
}

py::object py_max(std::initializer_list<py::handle> values) {
    py::object best;
    for (py::handle v : values)
        if (!best || sup::greater(v, best)) best = py::reinterpret_borrow<py::object>(v);
    return best;
}

// A concurrent first writer of the lock row (SQLite: a unique clash at the
// commit) has locked the start already: rolled back, the row it wrote counts.
void lock_patient_file_start(py::handle session) {
    // the flag's row kept for the write's own read of it (the session holds its rows weakly)
    py::object flag_row = setting_row(session, py::str(kStartLockKey));
    if (!locked_by(session, flag_row)) return;
    try {
        st.set_setting.call(session, kStartLockKey, "1");
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e) || !sup::error_matches(e, st.IntegrityError.get())) throw;
        session.attr("rollback")();
        if (!sup::truthy(patient_file_start_lock_flag(session))) throw;
    }
}

py::object next_patient_file_no(py::handle session) {
    take_allocation_lock(session);
    py::object start = get_patient_file_start_number(session);
    py::list existing = existing_patient_file_numbers(session, start);
    py::tuple choice = first_available_patient_file_no(start, existing);
    py::object next_no = choice[0], current_max = choice[1];
    py::object counter = py_max({current_max + py::int_(1), next_no + py::int_(1), start});
    // through the session, so that its flush hooks and the model's hooks see the write
    set_setting_in_session(session, py::str(kCounterKey), sup::to_str(counter));
    // A unique clash here is the counter's first row written meanwhile by another
    // registration (SQLite has no allocation lock): it is raised, since the session's
    // transaction has failed and the caller retries with fresh numbers. Other flush
    // failures are left for the caller's next statement to report.
    try {
        session.attr("flush")();
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        if (sup::error_matches(e, st.IntegrityError.get())) throw;
    }
    return next_no;
}

py::object py_lock_patient_file_start(py::handle session) {
    lock_patient_file_start(session);
    return py::none();
}

py::object py_set_setting_in_session(py::handle session, py::handle key, py::handle value) {
    set_setting_in_session(session, key, value);
    return py::none();
}

}  // namespace

void register_numbers(py::module_ &m) {
    m.attr("PATIENT_FILE_START_KEY") = kStartKey;
    m.attr("PATIENT_FILE_START_LOCK_KEY") = kStartLockKey;
    m.attr("PATIENT_FILE_COUNTER_KEY") = kCounterKey;
    m.attr("DEFAULT_PATIENT_FILE_START") = kDefaultStart;

    py::object file_no = st.Patient.attr("file_no");
    st.any_patient_stmt.set(st.select.call(st.Patient.attr("id")).attr("limit")(1));
    st.file_no_stmt.set(sup::where(st.select.call(file_no), {file_no.attr("is_not")(py::none())})
                            .attr("order_by")(file_no.attr("asc")()));
    py::object setting = st.SystemSetting.obj();
    st.setting_stmt.set(
        sup::where(st.select.call(setting), {sup::sql_eq(setting.attr("key"), sup::bindparam("setting_key"))}));
    st.file_no_from_stmt.set(sup::where(st.file_no_stmt.get(), {sup::sql_ge(file_no, sup::bindparam("floor"))}));

    sup::def(m, "validate_patient_file_start_number(value)", &validate_patient_file_start_number,
             "Returns the first local file number as a positive int (1001 when blank). Raises\n"
             "HTTPException 400 (Arabic detail) for a value that is no whole number above zero.");
    sup::def(m, "_has_any_patient(session)", &has_any_patient);
    sup::def(m, "get_patient_file_start_number(session)", &get_patient_file_start_number,
             "Returns the clinic's first local file number from the settings (1001 by default).\n"
             "Raises HTTPException 400 for a stored value validate_patient_file_start_number refuses.");
    sup::def(m, "_patient_file_start_lock_flag(session)", &patient_file_start_lock_flag);
    sup::def(m, "patient_file_start_locked(session)", &patient_file_start_locked,
             "Returns whether the first file number can no longer change: its lock is set, or a\n"
             "patient exists. Raises the database's errors.");
    sup::def(m, "lock_patient_file_start(session)", &py_lock_patient_file_start,
             "Sets the start lock once a patient exists (inside the caller's transaction; a concurrent\n"
             "first writer's row counts). Returns None. Raises the database's errors.");
    sup::def(m, "update_patient_file_start_number(session, value)", &update_patient_file_start_number,
             "Sets the clinic's first local file number while it is not locked, and commits. Returns\n"
             "the new number. Raises HTTPException 409 (Arabic detail) once locked, and 400 for an\n"
             "invalid number.");
    sup::def(m, "_get_setting_row(session, key)", &get_setting_row);
    sup::def(m, "_set_setting_in_session(session, key, value)", &py_set_setting_in_session);
    sup::def(m, "_existing_patient_file_numbers(session, floor_no)", &existing_patient_file_numbers);
    sup::def(m, "_reserved_alias_file_numbers(session, floor_no)", &reserved_alias_file_numbers);
    sup::def(m, "_first_available_patient_file_no(floor_no, existing_numbers)", &first_available_patient_file_no);
    sup::def(m, "peek_next_patient_file_no(session)", &peek_next_patient_file_no,
             "Returns the lowest free local file number from the start, without taking it. Raises the\n"
             "database's errors.");
    sup::def(m, "next_patient_file_no(session)", &next_patient_file_no,
             "Takes the lowest free local file number for a new patient under the allocation lock\n"
             "(PostgreSQL's transaction lock, SQLite's write lock) and records the counter in the\n"
             "caller's transaction (flushed). Returns the number. Raises IntegrityError when a\n"
             "concurrent registration wrote the counter's first row (the caller retries).");
}

}  // namespace chartdesk
