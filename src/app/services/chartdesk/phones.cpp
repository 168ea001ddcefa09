// Phone keys with the clinic's default country code, and the search for the
// patients whose stored phone has one of those keys.
//
// Stored phones stay as typed. Their digits are compared by value: the SQL
// key reads 0-9, and the few phones holding any other character (Arabic-Indic,
// Persian or full-width digits, format marks) are read here with their digits
// folded (app.dialnorm's digit text) and joined to the search by id.
#include "internal.hpp"

#include <sup/typedtext.hpp>

#include <string>

namespace chartdesk {

namespace {

// Registers four Python functions that turn a phone into comparable keys and find the patients
// sharing one. register_phones builds the SQL expressions and base statements once and keeps them
// in the shared state st, so it has to run before a search. A search reads the default country
// code, derives a target key and its equivalent digit keys, settles on a single SQL condition, and
// runs it over live patients and then, if asked, archived ones.
constexpr const char *kCountryCodeKey = "whatsapp.default_country_code";
constexpr const char *kDefaultCountryCode = "20";

// The digit characters of a text (str.isdigit) as their ASCII values, without leading "0"s.
py::str digits_without_leading_zeros(py::handle text) {
    // The PyUnicode macros below do not check their argument, so text must be a str; the caller
    // converts with to_str first.
    PyObject *o = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    std::u32string out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!sup::is_digit_char(c)) continue;
        c = sup::folded_digit(c);
        // Tested after folding, so a leading zero of another script is dropped too. Only zeros
        // before the first kept digit go: "+0020" gives "20", while "2002" stays whole.
        if (out.empty() && c == U'0') continue;
        out.push_back(c);
    }
    return sup::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

py::object patient_phone_country_code(py::handle session) {
    py::object raw = st.get_setting.call(session, kCountryCodeKey, kDefaultCountryCode);
    if (!sup::truthy(raw)) raw = py::str(kDefaultCountryCode);
    py::str code = digits_without_leading_zeros(sup::strip(sup::to_str(raw)));
    // Catches a setting that is not blank yet leaves nothing, such as "00" or "+".
    if (PyUnicode_GET_LENGTH(code.ptr()) == 0) return py::str(kDefaultCountryCode);
    return code;
}

py::object normalize_patient_phone_key(py::handle phone, py::handle default_country_code) {
    return st.normalize_phone_key.call(phone, default_country_code);
}

py::object patient_phone_equivalent_digit_keys(py::handle phone, py::handle default_country_code) {
    return st.equivalent_phone_digit_keys.call(phone, default_country_code);
}

py::object find_phone_duplicate_patients(py::handle session, py::handle phone, py::handle exclude_patient_id,
                                         py::handle include_archived) {
    py::object country_code = patient_phone_country_code(session);
    py::object target_key = normalize_patient_phone_key(phone, country_code);
    py::object candidate_keys = patient_phone_equivalent_digit_keys(phone, country_code);
    // An empty string key must not go on: text_key_expr turns a NULL phone into '', so the text
    // comparison would match patients who have no phone.
    if (!sup::truthy(target_key)) return py::list();

    py::object key_condition;
    // a phone holding a letter or sign for a digit is not keyed as the number its digits make: it matches only as typed
    if (sup::holds_stand_in(phone)) {
        key_condition = sup::sql_eq(st.text_key_expr.get(), sup::casefold(sup::strip(sup::visible_text(phone))));
    } else if (PyUnicode_Check(target_key.ptr()) && sup::truthy(target_key.attr("isdigit")())) {
        if (sup::truthy(candidate_keys))
            key_condition = st.digit_key_expr.get().attr("in_")(candidate_keys);
        else
            key_condition = sup::sql_eq(st.digit_key_expr.get(), target_key);
        // The same keys the SQL condition uses, with the same fallback to the target key, so both
        // routes accept the same numbers.
        py::object keys = sup::truthy(candidate_keys) ? py::object(py::set(candidate_keys))
                                                      : py::object(py::set(py::make_tuple(target_key)));
        py::object digits = st.dialnorm.attr("normalize_digits");
        py::list folded_ids;
        py::object dialect = sup::getattr_or_none(session.attr("get_bind")(), "dialect");
        bool postgres = sup::equals(sup::getattr_or(dialect, "name", py::str("")), py::str("postgresql"));
        // digit_key_expr drops whatever is not 0-9, so a stored "٢٠10" is keyed as "10" in SQL;
        // these rows are fetched to be keyed again in Python as "2010".
        py::handle non_ascii = postgres ? st.non_ascii_pg_stmt.get() : st.non_ascii_stmt.get();
        for (py::handle row : session.attr("execute")(non_ascii).attr("all")()) {
            py::object pair = py::reinterpret_borrow<py::object>(row);
            // Each row is (id, phone), in the column order of the select built in register_phones.
            if (sup::contains(keys, digits(pair[py::int_(1)]))) folded_ids.append(pair[py::int_(0)]);
        }
        // The scan ignores is_archived and the excluded patient; both still apply, because run
        // combines this condition with them.
        if (!folded_ids.empty())
            key_condition = st.or_.call(key_condition, st.Patient.attr("id").attr("in_")(folded_ids));
    } else {
        // A key that is not all digits is compared with the trimmed, lower-cased stored text.
        key_condition = sup::sql_eq(st.text_key_expr.get(), target_key);
    }
    py::object exclude_condition;
    // None and 0 both mean that nobody is excluded; exclude_condition then stays a null object,
    // which run tests for.
    if (sup::truthy(exclude_patient_id))
        exclude_condition = sup::sql_ne(st.Patient.attr("id"), sup::to_int(exclude_patient_id));

    auto run = [&](const sup::Keep &base) {
        py::object stmt = exclude_condition ? sup::where(base.get(), {key_condition, exclude_condition})
                                            : sup::where(base.get(), {key_condition});
        stmt = stmt.attr("order_by")(st.order_file_no.get(), st.order_id.get());
        return sup::all(session, stmt);
    };
    py::list found = run(st.live_stmt);
    if (sup::truthy(include_archived)) {
        py::list archived = run(st.archived_stmt);
        // Both indexes are clipped to the list's length, so this appends in place: live patients
        // come first, and each group keeps its own order.
        if (PyList_SetSlice(found.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, archived.ptr()) < 0)
            throw py::error_already_set();
    }
    return found;
}

}  // namespace

void register_phones(py::module_ &m) {
    py::object phone = st.Patient.attr("phone");
    // Without the "g" flag PostgreSQL replaces only the first match: "+20 10-5" would become "20
    // 10-5" instead of "20105".
    st.digit_key_expr.set(st.func.attr("regexp_replace")(phone, "[^0-9]", "", "g"));
    st.text_key_expr.set(st.func.attr("lower")(st.func.attr("btrim")(st.func.attr("coalesce")(phone, ""))));
    // a phone with a character beyond ASCII: more UTF-8 bytes than characters
    py::object bytes_of = st.sqlalchemy.attr("cast")(phone, st.sqlalchemy.attr("LargeBinary"));
    // An Arabic-Indic digit takes two bytes, so "٢٠1" has 5 bytes against 3 characters and is
    // selected. A NULL phone makes the comparison NULL and is left out.
    st.non_ascii_stmt.set(sup::where(st.select.call(st.Patient.attr("id"), phone),
                                     {sup::sql_ne(st.func.attr("length")(bytes_of), st.func.attr("length")(phone))}));
    // PostgreSQL counts the bytes of text directly with octet_length, so no cast is needed.
    st.non_ascii_pg_stmt.set(sup::where(st.select.call(st.Patient.attr("id"), phone),
                                        {sup::sql_ne(st.func.attr("octet_length")(phone),
                                                     st.func.attr("char_length")(phone))}));
    py::object archived = st.Patient.attr("is_archived");
    st.live_stmt.set(sup::where(st.select.call(st.Patient.get()), {sup::sql_eq(archived, py::bool_(false))}));
    // The opposite test to live_stmt, so no patient appears in both lists and joining them adds no
    // duplicates.
    st.archived_stmt.set(sup::where(st.select.call(st.Patient.get()), {sup::sql_eq(archived, py::bool_(true))}));
    // PostgreSQL sorts NULLs first in descending order; nullslast keeps patients without a file
    // number at the end.
    st.order_file_no.set(st.Patient.attr("global_file_no").attr("desc")().attr("nullslast")());
    // Breaks ties, notably among patients with no file number, so the order is stable.
    st.order_id.set(st.Patient.attr("id").attr("desc")());

    sup::def(m, "patient_phone_country_code(session)", &patient_phone_country_code,
             "Returns the clinic's default phone country code as digits without leading zeros, '20'\n"
             "when the setting is blank or holds no digits. Raises the settings read's errors.");
    sup::def(m, "normalize_patient_phone_key(phone, default_country_code='')", &normalize_patient_phone_key,
             "Returns the canonical key of a patient's phone (dialnorm.normalize_phone_key). Raises\n"
             "only what str() raises.");
    sup::def(m, "patient_phone_equivalent_digit_keys(phone, default_country_code='')",
             &patient_phone_equivalent_digit_keys,
             "Returns every digit key under which the same phone may be stored\n"
             "(dialnorm.equivalent_phone_digit_keys). Raises only what str() raises.");
    sup::def(m, "find_phone_duplicate_patients(session, phone, *, exclude_patient_id=None, include_archived=True)",
             &find_phone_duplicate_patients,
             "Returns the patients whose phone is the same number as `phone` in any of its spellings\n"
             "(country code, leading zeros, '00', digits of other scripts), optionally without one\n"
             "patient and without archived ones; a phone with a letter standing for a digit matches\n"
             "only as typed. [] for a phone without a key. Raises the database's errors.");
}

}  // namespace chartdesk
