// Merge links followed to the surviving patient, and the clinic-wide patient
// search over names, phones, e-mails, uids, numbers and former numbers.
#include "records.hpp"

#include <climits>

namespace chartroll {

namespace {

// Largest value the alias number column holds; a bigger query skips the alias clause.

bool is_merged(py::handle patient) {
    // A None status counts as not merged; other values are compared as text, so a status that is
    // not a plain string still works.
    py::object status = sup::getattr(patient, "master_status");
    if (status.is_none()) return false;
    return sup::equals(sup::to_str(status), st.merged.get());
}

// Yields None when no row matches, which the callers use to try the next uid column or to stop
// following links.
py::object by_uid(py::handle session, const char *column, py::handle uid) {
    py::object P = st.Patient.obj();
    return sup::first(session, sup::where(select_(P), {sup::sql_eq(sup::getattr(P, column), uid)}));
}

// Turns the Python max_hops into a step count that saturates instead of failing: a value too large
// for long long becomes LLONG_MAX, and zero, negative or hugely negative values become 1. So
// max_hops=0 still follows one link.
long long hop_count(py::handle max_hops) {
    py::object v = sup::to_int(max_hops);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // -1 is also a valid converted value, so only the pending Python error tells a failure from a
    // real -1.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0 || n < 1) return 1;
    return n;
}

py::object resolve_fn(py::handle session, py::handle patient, py::handle max_hops) {
    return resolve_merged_patient(session, patient, hop_count(max_hops));
}

// None counts as blank. No-break spaces become ordinary ones, then splitting without a separator
// cuts at runs of whitespace and drops the ends, so tabs and double blanks collapse: "  Ali \t
// Hassan " becomes "Ali Hassan".
py::str normalized_query(py::handle query) {
    py::str text = query.is_none() ? py::str("") : sup::to_str(query);
    py::object spaced = sup::steal(PyUnicode_Replace(text.ptr(), st.nbsp.ptr(), st.space.ptr(), -1));
    py::object parts = sup::steal(PyUnicode_Split(spaced.ptr(), nullptr, -1));
    py::object joined = sup::steal(PyUnicode_Join(st.space.ptr(), parts.ptr()));
    return sup::strip(joined);
}

py::object like(py::handle expr, py::handle pattern) { return expr.attr("like")(pattern); }

// The column is lowered here but the pattern is not, so the caller must pass a pattern already in
// lower case. The coalesce keeps a NULL column from turning the comparison into NULL.
py::object text_clause(py::handle P, const char *name, py::handle pattern) {
    py::object func = st.func.obj();
    py::object coalesced = func.attr("coalesce")(sup::getattr(P, name), st.empty.get());
    return like(func.attr("lower")(coalesced), pattern);
}

// The cast to text lets LIKE find the digits anywhere in a number: a query of 12 also matches
// 3125.
py::object number_clause(py::handle P, const char *name, py::handle pattern) {
    return like(st.cast.get()(sup::getattr(P, name), st.String.get()), pattern);
}

// Patient ids of the active aliases with number `compact`, ascending; empty
// unless the query is all digits (of any script).
py::list alias_patient_ids(py::handle session, py::handle compact) {
    py::list out;
    if (PyUnicode_GET_LENGTH(compact.ptr()) == 0) return out;
    // isdecimal refuses signs, points and letters, so the conversion below gets digits only and
    // cannot yield a negative number.
    py::object decimal = sup::steal(PyObject_CallMethod(compact.ptr(), "isdecimal", nullptr));
    if (!sup::truthy(decimal)) return out;
    py::object n = sup::to_int(compact);
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // A number beyond the column's range cannot belong to a stored alias, so the query is not run
    // at all.
    if (overflow || value > st.alias_max) return out;
    py::object A = st.Alias.obj();
    py::object stmt = sup::where(select_(A.attr("patient_id")), {sup::sql_eq(A.attr("alias_file_no"), n),
                                                                 sup::sql_eq(A.attr("is_active"), py::bool_(true))});
    // Several aliases may point to the same patient; the set keeps one id for each, and the loop
    // skips null and zero ids.
    py::set ids;
    for (py::handle pid : sup::all(session, stmt)) {
        if (pid.is_none() || !sup::truthy(pid)) continue;
        ids.add(sup::to_int(pid));
    }
    if (PySet_GET_SIZE(ids.ptr()) == 0) return out;
    out = py::reinterpret_steal<py::list>(sup::check(PySequence_List(ids.ptr())));
    // A set has no dependable order; sorting makes the id list the same for the same aliases.
    if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
    return out;
}

py::object institutional_search(py::handle session, py::handle query, py::handle limit, py::handle include_archived) {
    py::list result;
    py::str text = normalized_query(query);
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return result;

    // A falsy limit, 0 as well as None, means 50; others are forced into 1 to 200, so -5 gives 1
    // and 1000 gives 200.
    py::object lim = clamp(sup::to_int(sup::truthy(limit) ? limit : py::int_(50)), 1, 200);
    long long effective = sup::to_ll(lim);
    // More rows than the limit are read because several can resolve to one patient and others are
    // dropped in the loop below. A limit of 50 reads up to 200 rows; a limit of 200 reads 600, not
    // 800.
    long long window = std::min<long long>(effective * 4, 600);

    py::str lowered = sup::lower(text);
    py::str pattern = py::str("%" + sup::utf8(lowered) + "%");
    // Number clauses use the query without its blanks, so "12 34" finds file number 1234, while
    // the text clauses keep the single blanks between words.
    py::object compact = sup::steal(PyUnicode_Replace(lowered.ptr(), st.space.ptr(), st.empty.ptr(), -1));
    py::str number_pattern = py::str("%" + sup::utf8(compact) + "%");

    py::object P = st.Patient.obj();
    py::list clauses;
    for (const char *name : {"full_name", "phone", "email", "patient_uid"}) clauses.append(text_clause(P, name, pattern));
    for (const char *name : {"global_file_no", "file_no", "id"}) clauses.append(number_clause(P, name, number_pattern));
    py::list ids = alias_patient_ids(session, compact);
    // The IN clause is added only when there are ids; without it the other seven clauses still
    // form the OR.
    if (py::len(ids)) clauses.append(P.attr("id").attr("in_")(ids));

    py::object any = sup::steal(PyObject_Call(st.or_.ptr(), py::tuple(clauses).ptr(), nullptr));
    py::object stmt = sup::where(select_(P), {any});
    // The sort must precede the limit, as it decides which rows fall inside the window. The id
    // breaks ties, so equal file numbers keep a fixed order. Results follow the order of the
    // matched rows, not of the patients they resolve to.
    stmt = order_by(stmt, {P.attr("is_archived").attr("asc")(),
                           P.attr("global_file_no").attr("asc")().attr("nulls_last")(), P.attr("id").attr("asc")()});
    stmt = stmt.attr("limit")(window);

    bool with_archived = sup::truthy(include_archived);
    py::set reported;
    for (py::handle row : sup::all(session, stmt)) {
        py::object resolved = resolve_merged_patient(session, row, 10);
        if (resolved.is_none()) continue;
        // The archived flag is tested on the resolved patient, not on the matched row: an archived
        // chart that was merged can still lead to an unarchived survivor.
        if (!with_archived && sup::truthy(sup::getattr(resolved, "is_archived"))) continue;
        py::object rid = sup::int_or_zero(sup::getattr(resolved, "id"));
        if (!sup::less(py::int_(0), rid)) continue;
        // Repeats are judged by the resolved id, so a merged chart and its survivor that both
        // match appear once, at the place of the earlier row.
        int seen = PySet_Contains(reported.ptr(), rid.ptr());
        if (seen < 0) throw py::error_already_set();
        if (seen) continue;
        reported.add(rid);
        result.append(resolved);
        if (static_cast<long long>(PyList_GET_SIZE(result.ptr())) >= effective) break;
    }
    return result;
}

}  // namespace

// Follows links until a chart is not merged, has a blank link, points to no known chart or repeats
// a target, and returns the last chart reached. When the steps run out, that chart may itself
// still be merged.
py::object resolve_merged_patient(py::handle session, py::handle patient, long long steps) {
    py::object current = py::reinterpret_borrow<py::object>(patient);
    // Holds the link targets followed, not the charts. If A links to B and B back to A, the third
    // step meets B again while standing on A, so A is returned, given at least three steps.
    py::set visited;
    for (long long step = 0; step < steps; ++step) {
        if (current.is_none() || !is_merged(current)) return current;
        py::object link = sup::getattr(current, "merged_into_patient_uid");
        py::str target = sup::strip(sup::str_none_as_empty(link));
        if (PyUnicode_GET_LENGTH(target.ptr()) == 0) return current;
        int seen = PySet_Contains(visited.ptr(), target.ptr());
        if (seen < 0) throw py::error_already_set();
        if (seen) return current;
        visited.add(target);
        py::object found = by_uid(session, "patient_uid", target);
        // The link is tried as a patient_uid first; global_uid is consulted only when that finds
        // nothing.
        if (found.is_none()) found = by_uid(session, "global_uid", target);
        if (found.is_none()) return current;
        current = found;
    }
    return current;
}

// Takes the same links as resolve_merged_patient but collects each chart reached. The starting
// patient is not in the list, so an empty result means there was nothing to follow.
py::list merge_chain(py::handle session, py::handle patient, long long steps) {
    py::list chain;
    py::object current = py::reinterpret_borrow<py::object>(patient);
    if (current.is_none()) return chain;
    // The start is not in the chain, so its id is kept apart to catch a loop back to it: with A
    // linked to B and B to A, the chain is just B.
    py::object start = sup::getattr(current, "id");
    for (long long step = 0; step < steps && is_merged(current); ++step) {
        py::str target = sup::strip(sup::str_none_as_empty(sup::getattr(current, "merged_into_patient_uid")));
        if (PyUnicode_GET_LENGTH(target.ptr()) == 0) break;
        py::object found = by_uid(session, "patient_uid", target);
        if (found.is_none()) found = by_uid(session, "global_uid", target);
        if (found.is_none()) break;
        // a loop of merges ends the chain before it meets a chart again
        py::object id = sup::getattr(found, "id");
        bool seen = sup::equals(id, start);
        // Charts are compared by id, since the same chart can be reached through either of its
        // uids.
        for (py::handle at : chain)
            if (sup::equals(sup::getattr(at, "id"), id)) seen = true;
        if (seen) break;
        chain.append(found);
        current = found;
    }
    return chain;
}

namespace {
py::object merge_chain_fn(py::handle session, py::handle patient, py::handle max_hops) {
    return merge_chain(session, patient, hop_count(max_hops));
}
}  // namespace

void register_search(py::module_ &m) {
    py::object sa = st.sqlalchemy.obj();
    py::object column_type = st.Alias.attr("__table__").attr("c").attr("alias_file_no").attr("type");
    // The limit follows the mapped column type: a BigInteger column takes the full long long
    // range, others stop at INT_MAX. This must run before the first search, because
    // alias_patient_ids compares against it.
    st.alias_max = PyObject_IsInstance(column_type.ptr(), sa.attr("BigInteger").ptr()) == 1 ? LLONG_MAX : INT_MAX;
    sup::def(m, "resolve_merged_patient(session, patient, *, max_hops=10)", &resolve_fn,
             "Returns the patient a merged patient now lives on, following merge links (at most\n"
             "`max_hops`, stopping at a loop, a missing target or an unmerged patient); the patient\n"
             "itself when not merged, None for None. Raises the database's errors.");
    sup::def(m, "merge_chain(session, patient, *, max_hops=10)", &merge_chain_fn,
             "The charts a merged patient was merged into in turn, its survivor last where the chain\n"
             "ends on an unmerged chart (at most `max_hops`, ending before a chart met again, at a\n"
             "missing target or an unmerged patient); [] for a patient not merged or None.");
    sup::def(m, "institutional_search(session, query, *, limit=50, include_archived=True)", &institutional_search,
             "Searches patients by name, phone, email, uid, official or local number, id or an alias\n"
             "number (case-insensitive, blanks ignored for numbers), each hit resolved to the patient\n"
             "it was merged into, without repeats, unarchived first, at most `limit` (1 to 200). []\n"
             "for a blank query. Raises ValueError or TypeError for a limit int() refuses.");
}

}  // namespace chartroll
