// Report requests: the name looked up in the catalogue, each parameter of the
// report cleaned by the kind its name gives (search text, ids, dates), the
// rest dropped.
#include "internal.hpp"

namespace peerlens {

namespace {

// Shared by the date, number and missing-date refusals, so a caller cannot tell from the error
// which parameter was wrong.
const char *const kBadParams = "invalid_report_params";

// Blank input returns the default as it is, without checking it, so '' can stand for "no date".
// Other text must pass the shape, the ASCII and the calendar test in turn, and the trimmed text is
// returned, not a date object. For example '2024-02-30' has the right shape but is refused by
// fromisoformat.
py::object clean_date(py::handle value, py::handle dflt) {
    py::str text = sup::strip(sup::str_none_as_empty(value));
    if (py::len(text) == 0) return py::reinterpret_borrow<py::object>(dflt);
    if (G("_DATE_RE").attr("match")(text).is_none()) sup::raise_value_error(kBadParams);
    // In a Python text pattern \d also matches decimal digits of other scripts, so the shape test
    // alone would let those through.
    if (!sup::truthy(text.attr("isascii")())) sup::raise_value_error(kBadParams);
    try {
        st.fromisoformat.call(text);
    } catch (py::error_already_set &e) {
        // Errors that do not count as ordinary are passed on unchanged; the rest become the same
        // refusal as a wrong shape.
        if (!sup::is_ordinary(e)) throw;
        sup::raise_value_error(kBadParams);
    }
    return text;
}

py::object clean_int(py::handle value, py::handle minimum) {
    py::str text = sup::strip(sup::str_none_as_empty(value));
    // Blank becomes 0 and the minimum then decides: a blank lab_id (minimum 0) gives 0, a blank
    // patient_id (minimum 1) is refused.
    if (py::len(text) == 0) text = py::str("0");
    // isdecimal refuses signs, points and inner spaces, so '-1' and '1.5' fail here. Twelve
    // characters allow at most 999999999999.
    if (!sup::truthy(text.attr("isdecimal")()) || py::len(text) > 12) sup::raise_value_error(kBadParams);
    py::object number = sup::to_int(text);
    if (sup::less(number, minimum)) sup::raise_value_error(kBadParams);
    return number;
}

py::object clean_report_request(py::handle report, py::handle raw) {
    py::str name = sup::lower(sup::stripped_str_or_empty(report));
    py::object reports = G("REPORTS");
    if (!sup::contains(reports, name)) sup::raise_value_error("invalid_report");
    py::object report_entry = reports[name];
    py::object values = sup::truthy(raw) ? py::reinterpret_borrow<py::object>(raw) : py::object(py::dict());
    py::object defaults = sup::mapping_get(G("_DATE_DEFAULTS"), name);
    // A report without an entry in _DATE_DEFAULTS gets '' for both ends, which clean_date hands
    // back for a blank date.
    py::object start = defaults.is_none() ? py::object(py::str("")) : defaults[py::int_(0)];
    py::object end = defaults.is_none() ? py::object(py::str("")) : defaults[py::int_(1)];
    py::dict params;
    // The loop runs over the catalogue's parameters, not over the request, so each declared
    // parameter ends up in the result even when the request left it out.
    for (py::handle key : sup::getattr(report_entry, "params")) {
        py::object value = sup::mapping_get(values, key);
        // The kind is chosen by the parameter's name. A name without a branch of its own falls to
        // the last one and is cleaned as an end date, so a new kind of parameter needs its own
        // branch here.
        if (sup::str_eq(key, "q"))
            params[key] = sup::truncate(sup::stripped_str_or_empty(value), 80);
        else if (sup::str_eq(key, "patient_id"))
            params[key] = G("_clean_int")(value, "minimum"_a = 1);
        else if (sup::str_eq(key, "lab_id") || sup::str_eq(key, "doctor_id"))
            params[key] = G("_clean_int")(value, "minimum"_a = 0);
        else if (sup::str_eq(key, "from_date") || sup::str_eq(key, "start_date"))
            params[key] = G("_clean_date")(value, start);
        else
            params[key] = G("_clean_date")(value, end);
    }
    // Neither report has default dates, so a blank date arrives here as '' and is refused. The
    // labs ledger has no defaults either, but its blank dates are let through.
    if (sup::str_eq(name, "doctors") || sup::str_eq(name, "appointments")) {
        if (!sup::truthy(params["from_date"]) || !sup::truthy(params["to_date"])) sup::raise_value_error(kBadParams);
    }
    return py::make_tuple(name, params);
}

}  // namespace

void register_cleaning(py::module_ &m) {
    sup::def(m, "_clean_date(value, default='')", &clean_date);
    // The minimum is keyword-only, which is why clean_report_request passes it by name.
    sup::def(m, "_clean_int(value, *, minimum)", &clean_int);
    sup::def(m, "clean_report_request(report, raw)", &clean_report_request,
             "Checks a report request against the catalogue. Returns (report name, params): the name\n"
             "trimmed and lowercased, and only that report's parameters, cleaned: q trimmed to 80\n"
             "characters, patient_id a whole number from 1, lab_id and doctor_id from 0, dates\n"
             "'YYYY-MM-DD' (the report's defaults when blank). Raises ValueError 'invalid_report' for\n"
             "an unknown report and 'invalid_report_params' for a bad value or a doctors or\n"
             "appointments report without both dates.");
}

}  // namespace peerlens
