// Branch metadata and row annotation: each dashboard taking part in a
// multi-branch answer is described by its branch, and its rows carry that
// branch, with identifiers prefixed by the branch code ("ABC:7", the plain
// value kept as "source_id") so rows of several branches stay apart in one
// merged dashboard.
#include "internal.hpp"

namespace chainglance {

namespace {

// A report time carrying an offset is read as UTC without its zone, so it
// compares with the naive UTC clock.
py::object as_naive_utc(py::object moment) {
    // None is tested first because it has no utcoffset to call; a time that is already naive is
    // returned unchanged and so is taken to be UTC.
    if (moment.is_none() || moment.attr("utcoffset")().is_none()) return moment;
    // The shift to UTC has to come before the zone is dropped: 12:00+03:00 becomes 09:00, while
    // dropping the zone first would leave 12:00 and make the report look three hours newer.
    return moment.attr("astimezone")(st.utc.get()).attr("replace")("tzinfo"_a = py::none());
}

py::dict branch_meta(py::handle branch_id, py::handle branch_code, py::handle branch_name, py::handle reported_at,
                     py::handle generated_at, py::handle connection_state) {
    py::object now = G("utc_now_naive")();
    py::object reported = as_naive_utc(G("_parse_datetime")(reported_at));
    // A missing report time counts as stale, and testing it first keeps None out of the
    // subtraction. The comparison is strict, so with the 15 minutes set at registration a report
    // exactly 15 minutes old is still fresh, and one dated ahead of the clock gives a negative age
    // and is fresh too.
    bool stale = reported.is_none() || sup::greater(now - reported, G("STALE_AFTER"));
    // The fallback is the branch code as passed in, not its normalized form.
    py::object name = or_else(or_else(branch_name, branch_code), py::str("الفرع"));
    return py::dict("branch_id"_a = branch_id, "branch_code"_a = G("normalize_branch_code")(branch_code),
                    "branch_name"_a = sup::strip(sup::to_str(name)), "reported_at"_a = iso(reported_at),
                    "generated_at"_a = iso(generated_at), "connection_state"_a = sup::str_or_empty(connection_state),
                    "stale"_a = stale);
}

// A value with no identity to prefix: missing, None or "" (0 and False are prefixed).
bool no_identifier(py::handle v) { return v.is_none() || sup::str_eq(v, ""); }

// Builds a new list and leaves the caller's rows as they were. Run it once per row: a second pass
// would turn "ABC:7" into "ABC:ABC:7" and overwrite source_id with "ABC:7".
py::list annotate_rows(py::handle rows, py::handle meta, py::handle id_fields) {
    py::list out;
    if (!sup::is_list(rows)) return out;
    py::str code = sup::to_str(or_else(sup::mapping_get(meta, "branch_code"), py::str("BRANCH")));
    py::object branch_id = sup::mapping_get(meta, "branch_id");
    py::object branch_name = sup::mapping_get(meta, "branch_name");
    // Copied to a list once because the fields are walked again for each row, which a one-shot
    // iterable would not survive.
    py::list fields = py::list(py::reinterpret_borrow<py::object>(id_fields));
    Py_ssize_t position = -1;
    for (py::handle entry : py::reinterpret_borrow<py::list>(rows)) {
        // Counts skipped entries too, so a row key reflects the place in the incoming list: a
        // dict, a None and a dict give "ABC:0" and "ABC:2".
        ++position;
        if (!sup::is_dict(entry)) continue;
        py::dict copy = sup::deep_copy(entry);
        copy.attr("update")(py::dict("branch_id"_a = branch_id, "branch_code"_a = code, "branch_name"_a = branch_name));
        for (py::handle field : fields) {
            py::object value = sup::mapping_get(copy, field);
            if (no_identifier(value)) continue;
            // The source_ copy keeps the value's own type, while the prefixed one is text: the
            // number 7 stays 7 in source_id and becomes "ABC:7" in id.
            copy[py::str("source_") + field] = value;
            copy[field] = code + py::str(":") + sup::to_str(value);
        }
        // A key already on the row is kept. A generated one is distinct only within its own list,
        // since numbering restarts at 0 with each call.
        if (!copy.contains("_row_key")) copy["_row_key"] = code + py::str(":" + std::to_string(position));
        out.append(copy);
    }
    return out;
}

// `name` trimmed, then " — " and the branch name.
py::str with_branch(py::handle name, py::handle meta) {
    return py::str("{} — {}").format(sup::strip(sup::to_str(name)), sup::to_str(sup::mapping_get(meta, "branch_name")));
}

// Deep-copies the payload once, then replaces the row lists inside that copy. A payload that is
// not a dict is treated as empty, and the result still has both top-level lists and a reports
// dict.
py::object annotate_dashboard(py::handle payload, py::handle meta) {
    py::object annotate = G("_annotate_rows");
    // The fields go by keyword because the registered signature makes id_fields keyword-only.
    auto rows_of = [&](py::handle value, py::handle fields) { return annotate(value, meta, "id_fields"_a = fields); };
    py::dict copy = sup::deep_copy(sup::is_dict(payload) ? payload : py::dict());
    copy["today_appointments"] = rows_of(sup::mapping_get(copy, "today_appointments"), st.appointment_ids.get());
    copy["recent_patients"] = rows_of(sup::mapping_get(copy, "recent_patients"), st.id.get());
    py::object found = sup::mapping_get(copy, "reports");
    // When reports is a dict this is the same object held by the copy, not another copy, so the
    // edits below land in the result.
    py::dict reports = sup::is_dict(found) ? py::reinterpret_borrow<py::dict>(found) : py::dict();
    for (const char *name : {"debtors", "creditors", "treatment_followups"}) {
        // A report that is absent or not a dict is passed over, so no key is created for it here.
        py::object report = sup::mapping_get(reports, name);
        if (sup::is_dict(report))
            report["rows"] = rows_of(sup::mapping_get(report, "rows"), st.patient_row_ids.get());
    }
    py::object doctors = sup::mapping_get(reports, "doctor_income");
    if (sup::is_dict(doctors)) {
        py::object rows = rows_of(sup::mapping_get(doctors, "rows"), st.doctor_income_ids.get());
        doctors["rows"] = rows;
        // The list already stored in the report holds these same row dicts, so renaming them here
        // changes the stored rows.
        for (py::handle row : rows) {
            py::object name = or_else(or_else(sup::mapping_get(row, "doctor_name"), sup::mapping_get(row, "label")),
                                      py::str("غير محدد"));
            row["doctor_name"] = with_branch(name, meta);
        }
    }
    py::object daily = sup::mapping_get(reports, "daily_income");
    if (sup::is_dict(daily)) {
        py::object rows = rows_of(sup::mapping_get(daily, "doctor_totals"), st.doctor_total_ids.get());
        daily["doctor_totals"] = rows;
        for (py::handle row : rows) {
            // Here label is preferred and rewritten, with doctor_name as the fallback and left
            // untouched; the doctor-income rows above do the reverse.
            py::object label = or_else(or_else(sup::mapping_get(row, "label"), sup::mapping_get(row, "doctor_name")),
                                       py::str("غير محدد"));
            row["label"] = with_branch(label, meta);
        }
    }
    // Needed when reports was missing or not a dict, as the new empty one is not yet part of the
    // copy.
    copy["reports"] = reports;
    return copy;
}

}  // namespace

void register_annotation(py::module_ &m) {
    st.utc.set(st.datetime.attr("timezone").attr("utc"));
    // A one-element tuple rather than a bare string, which would be walked letter by letter as
    // field names.
    st.id.set(py::make_tuple("id"));
    st.appointment_ids.set(py::make_tuple("id", "patient_id"));
    st.patient_row_ids.set(py::make_tuple("patient_id", "id"));
    st.doctor_income_ids.set(py::make_tuple("doctor_id", "doctor_user_id", "id"));
    st.doctor_total_ids.set(py::make_tuple("doctor_id"));
    // A timedelta, to compare with the difference of two datetimes; it is looked up on each call,
    // so a changed value applies from the next one.
    m.attr("STALE_AFTER") = st.datetime.attr("timedelta")("minutes"_a = 15);
    sup::def(m,
             "_branch_meta(*, branch_id, branch_code, branch_name, reported_at, generated_at, connection_state='')",
             &branch_meta);
    sup::def(m, "_annotate_rows(rows, meta, *, id_fields=('id',))", &annotate_rows);
    sup::def(m, "annotate_dashboard(payload, meta)", &annotate_dashboard,
             "Returns a copy of a branch's dashboard marked for the main server's combined view: each\n"
             "row of today's appointments, recent patients and the debtors, creditors, follow-ups and\n"
             "doctor-income reports gets the branch id, code and name, its ids prefixed with the\n"
             "branch code (the original kept as source_<field>) and a _row_key; doctor names carry the\n"
             "branch name. Anything that is not a dict or list where one is expected is left out.\n"
             "Raises nothing ordinary.");
}

}  // namespace chainglance
