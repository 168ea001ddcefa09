// Checks of a patient record's fields: full name, mobile phone, birth year,
// free JSON object fields and medical alerts; yes/no flags stored as text.
#include "internal.hpp"

#include <sup/settings.hpp>
#include <sup/typedtext.hpp>

#include <ctime>

namespace chartdesk {

namespace {

// The checks trim the text form of a value, then either return what the caller should keep or
// raise HTTPException 400. Both JSON checks go through json_object_field, which yields the parsed
// object along with its text; the medical alerts check inspects the object but returns the text.
// Nothing is kept between calls, and the session is never touched.
constexpr const char *kNameRefusal = "Full name must be at least 3 parts";
constexpr const char *kPhoneRequired = "رقم الموبايل مطلوب";
constexpr const char *kPhoneLetters = "رقم الموبايل لازم يكون أرقام بس، من غير حروف";
constexpr const char *kYearInvalid = "سنة الميلاد غير صحيحة";
constexpr const char *kYearOutOfRange = "سنة الميلاد خارج النطاق المنطقي";
// The two suffixes start with a space because field_refusal joins them directly to the field name.
constexpr const char *kJsonInvalidSuffix = " يجب أن يكون JSON صالحًا";
constexpr const char *kJsonNotObjectSuffix = " يجب أن يكون كائن JSON";
constexpr const char *kAlertsField = "التنبيهات الطبية";
constexpr const char *kAllergyNeedsDrug =
    "يجب تحديد اسم دواء واحد على الأقل مسبب للحساسية أو كتابته في خانة أدوية أخرى";

// int(text) of a text, or nothing when the interpreter refuses it.
bool parse_int(py::handle text, py::object &out) {
    PyObject *r = PyNumber_Long(text.ptr());
    if (r) {
        out = py::reinterpret_steal<py::object>(r);
        return true;
    }
    // Only ValueError means that the text is no number; anything else goes to the caller. The
    // pending error must be cleared before returning, or it would surface in a later Python call.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

int current_utc_year() {
    std::time_t now = std::time(nullptr);
    std::tm t;
    gmtime_r(&now, &t);
    // tm_year counts from 1900, so 124 stands for 2024.
    return t.tm_year + 1900;
}

[[noreturn]] void field_refusal(py::handle field_name, const char *suffix) {
    py::str message = sup::steal(PyUnicode_Concat(sup::to_str(field_name).ptr(), sup::text(suffix).ptr()));
    py::object exc = st.HTTPException.call(400, message);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// The parsed object and its one-line JSON text.
struct JsonObject {
    py::object value;
    py::str text;
};

JsonObject json_object_field(py::handle raw, py::handle field_name) {
    py::str text = sup::strip(sup::str_or_empty(raw));
    // A blank field counts as an empty object, so it passes the dict check and comes back as "{}".
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) text = py::str("{}");
    py::object parsed;
    try {
        parsed = sup::json_loads(text);
    } catch (py::error_already_set &e) {
        if (!sup::is_ordinary(e)) throw;
        field_refusal(field_name, kJsonInvalidSuffix);
    }
    // Valid JSON is not enough: "[1]" and "null" both parse, yet are refused here with the second
    // message.
    if (!PyDict_Check(parsed.ptr())) field_refusal(field_name, kJsonNotObjectSuffix);
    return {parsed, sup::json_dumps(parsed)};
}

// The names of the drugs in a list: text forms that are not empty.
bool has_drug_name(py::handle list) {
    // One usable name is enough: ["", "aspirin"] passes, while a list of blanks or an empty list
    // does not.
    for (py::handle item : list)
        if (PyUnicode_GET_LENGTH(sup::strip(sup::str_or_empty(item)).ptr()) > 0) return true;
    return false;
}

// str(value or "").strip().lower() in ("1", "true", "yes", "on")
py::object truthy_flag(py::handle value) { return py::bool_(sup::is_truth_word(sup::str_or_empty(value))); }

void validate_triple_name(py::handle full_name) {
    py::str text = sup::strip(sup::str_or_empty(full_name));
    // Splitting on a single space leaves empty pieces where spaces repeat, so only the others are
    // counted: "A  B C" gives four pieces and three parts. A tab does not separate, so "A\tB C"
    // has two parts.
    py::object pieces = text.attr("split")(" ");
    Py_ssize_t parts = 0;
    for (py::handle piece : pieces)
        if (PyUnicode_GET_LENGTH(piece.ptr()) > 0) ++parts;
    if (parts < 3) http_error(400, kNameRefusal);
}

py::object validate_patient_phone(py::handle phone) {
    py::str text = sup::strip(sup::str_or_empty(phone));
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) http_error(400, kPhoneRequired);
    // a letter or sign among the digits ("O" or "°" for zero) would key another number
    if (sup::holds_stand_in(text)) http_error(400, kPhoneLetters);
    return text;
}

py::object validate_birth_year(py::handle value) {
    py::str text = sup::strip(sup::str_or_empty(value));
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::none();
    py::object year;
    // The text goes through Python's int(), so "1990.5" is refused here as invalid rather than cut
    // to 1990.
    if (!parse_int(text, year)) http_error(400, kYearInvalid);
    py::int_ low(1900), high(current_utc_year());
    // Both ends are allowed: 1900 and the current UTC year pass, 1899 does not. The comparison is
    // made on Python ints, so a very long number is out of range instead of overflowing.
    if (sup::less(year, low) || sup::greater(year, high)) http_error(400, kYearOutOfRange);
    return year;
}

py::object parse_json_object_field(py::handle raw, py::handle field_name) {
    return json_object_field(raw, field_name).text;
}

py::object parse_medical_alerts_field(py::handle raw) {
    JsonObject alerts = json_object_field(raw, sup::text(kAlertsField));
    // A borrowed reference, valid while alerts holds the parsed dict; null when the key is absent.
    PyObject *allergy = PyDict_GetItemString(alerts.value.ptr(), "drug_allergy");
    // A missing, null, false or empty drug_allergy declares no allergy, so there is nothing to
    // name.
    if (!allergy || !sup::truthy(allergy)) return alerts.text;

    // These defaults also decide for values that are neither dict nor list: a bare true or a plain
    // string counts as enabled with no drug named, and is refused.
    bool enabled = true;
    bool named = false;
    bool other = false;
    if (PyDict_Check(allergy)) {
        PyObject *flag = PyDict_GetItemString(allergy, "enabled");
        // Only a JSON false switches the allergy off; a missing flag, null or 0 leaves it enabled.
        enabled = flag != Py_False;
        PyObject *meds = PyDict_GetItemString(allergy, "medications");
        if (meds && PyList_Check(meds)) named = has_drug_name(meds);
        PyObject *rest = PyDict_GetItemString(allergy, "other");
        other = PyUnicode_GET_LENGTH(sup::strip(sup::str_or_empty(rest ? rest : Py_None)).ptr()) > 0;
    } else if (PyList_Check(allergy)) {
        named = has_drug_name(allergy);
    }
    // {"enabled": true, "medications": [" "], "other": ""} is refused, as nothing is named; with
    // "enabled": false the same entry passes.
    if (enabled && !named && !other) http_error(400, kAllergyNeedsDrug);
    return alerts.text;
}

}  // namespace

// Unlike the registrations that prepare statements, this one stores nothing in st; the checks read
// HTTPException from there when they refuse.
void register_fields(py::module_ &m) {
    sup::def(m, "_truthy_flag(value)", &truthy_flag);
    sup::def(m, "validate_triple_name(full_name)", &validate_triple_name,
             "Returns None when the patient's name has at least three blank-separated parts. Raises\n"
             "HTTPException 400 'Full name must be at least 3 parts' otherwise.");
    sup::def(m, "validate_patient_phone(phone)", &validate_patient_phone,
             "Returns the phone trimmed. Raises HTTPException 400 (Arabic detail) for a blank phone or\n"
             "one holding letters.");
    sup::def(m, "validate_birth_year(value)", &validate_birth_year,
             "Returns the birth year as an int, or None when blank. Raises HTTPException 400 (Arabic\n"
             "detail) for a value that is no whole number or outside 1900 to the current year.");
    sup::def(m, "parse_json_object_field(raw, field_name)", &parse_json_object_field,
             "Returns a JSON-object field as its canonical JSON text ('{}' when blank). Raises\n"
             "HTTPException 400 '<field_name> يجب أن يكون JSON صالحًا' for invalid JSON and\n"
             "'... يجب أن يكون كائن JSON' for JSON that is no object.");
    sup::def(m, "parse_medical_alerts_field(raw)", &parse_medical_alerts_field,
             "Returns the medical alerts as JSON text, checked as parse_json_object_field does; an\n"
             "enabled drug allergy must name at least one drug or another medicine. Raises\n"
             "HTTPException 400 (Arabic detail) otherwise.");
}

}  // namespace chartdesk
