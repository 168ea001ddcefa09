// Prescription text: Arabic and Latin letter tests, white space and digits,
// dosage forms, drug names and strengths, and dosage instructions carried
// between Arabic and English. Plain functions over text; the patterns and
// tables are built here, once, and only read afterwards.
#include "internal.hpp"

namespace dosagepad {

State st;

}  // namespace dosagepad

using namespace dosagepad;

SUP_MODULE(dosagepad, "Prescription text: drug names, dosage forms and dosage instructions in Arabic and English.") {
    py::object re = st.re.obj();
    py::object compile = re.attr("compile");
    st.empty.set(py::str(""));

    st.arabic_re.set(compile(sup::text("[\u0600-\u06FF]")));
    st.latin_re.set(compile("[A-Za-z]"));
    m.attr("_ARABIC_TEXT_RE") = st.arabic_re.obj();
    m.attr("_LATIN_TEXT_RE") = st.latin_re.obj();
    m.attr("_ARABIC_TO_LATIN_DIGITS") =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type))
            .attr("maketrans")(sup::text("٠١٢٣٤٥٦٧٨٩"), "0123456789");

    st.strength_re.set(compile(
        // A strength starts at a number's start: never after a digit, a number
        // separator (".", ",", U+066B, U+066C, "/", U+2044, an apostrophe, "+"),
        // a dash after a digit, or a digit, "+" or "/" and a blank. The number
        // is taken whole: thousands grouped by ",", U+066C, a blank or an
        // apostrophe before exactly three digits ("1,200,000", "1 200 000",
        // "1'200'000"), a decimal ("0.5", "0,5", "0٫5"), numbers joined by "+"
        // or "/" with or without blanks ("875+125", "875 / 125"). Blanks are
        // single spaces here (the text is normalised first). Digits are taken
        // possessively, so a long run of digits is tried once, not from each
        // of its digits.
        R"((?P<strength>(?<![\d.,٫٬/⁄'’+])(?<!\d[–-])(?<![\d+/⁄] ))"
        R"((?:\d{1,3}(?:[,٬]\d{3})+|\d{1,3}(?:[ '’]\d{3})+|\d++(?:[.,٫]\d++)?))"
        R"((?: ?+[+/⁄] ?+(?:\d{1,3}(?:[,٬]\d{3})+|\d{1,3}(?:[ '’]\d{3})+|\d++(?:[.,٫]\d++)?))*)"
        R"(\s*+(?:mg|g|gm|mcg|ug|ml|iu|%))"
        R"((?:\s*+/\s*+\d++(?:[.,٫]\d++)?\s*+(?:ml|l|g|mg|mcg|ug))?)$)",
        re.attr("IGNORECASE")));
    m.attr("_STRENGTH_RE") = st.strength_re.obj();
    st.legacy_re.set(compile(R"(^(?P<left>.+?)\s*\((?P<inner>[^()]+)\)\s*$)"));

    register_quantities(m);
    register_instructions(m);
    register_reader();
    register_forms(m);

    sup::def(m, "contains_arabic_letters(value)", &contains_arabic_letters);
    sup::def(m, "contains_latin_letters(value)", &contains_latin_letters);
    sup::def(m, "latinize_digits(value)", &latinize_digits);
    sup::def(m, "arabize_digits(value)", &arabize_digits);
    sup::def(m, "normalize_spaces(value, *, allow_newlines=False)", &normalize_spaces);

    sup::def(m, "normalize_instruction_language(value)", &normalize_instruction_language);
    sup::def(m, "_replace_hours_and_days_ar_to_en(text)", &replace_hours_and_days_ar_to_en);
    sup::def(m, "_replace_hours_and_days_en_to_ar(text)", &replace_hours_and_days_en_to_ar);
    sup::def(m, "translate_instruction_text(text, target_language, source_language=None)",
             &translate_instruction_text);
    sup::def(m, "_guard_translated_line(line, translated, source_language)", &keep_quantities_or_source);
    sup::def(m, "_read_doses(line)", &read_doses_py);
    sup::def(m, "_read_quantities(line)", &read_quantities_py);

    sup::def(m, "normalize_dosage_form(value)", &normalize_dosage_form);
    sup::def(m, "dosage_form_label(value, language='en', *, short=False)", &dosage_form_label);
    sup::def(m, "_strip_form_words(value, dosage_form=None)", &strip_form_words);

    sup::def(m, "split_strength(value)", &split_strength);
    sup::def(m, "_looks_like_scientific_name(value)", &looks_like_scientific_name);
    sup::def(m, "split_legacy_drug_name(name, dosage_form=None)", &split_legacy_drug_name);
    sup::def(m,
             "hydrate_drug_fields(*, commercial_name=None, scientific_name=None, strength=None, dosage_form=None, "
             "legacy_name=None)",
             &hydrate_drug_fields);
    sup::def(m,
             "format_drug_display_name(*, commercial_name, scientific_name, strength, dosage_form, "
             "fallback_name=None)",
             &format_drug_display_name);

    sup::def(m, "ensure_bilingual_instruction_text(ar_text, en_text)", &ensure_bilingual_instruction_text);
    sup::def(m, "resolve_instruction_text(ar_text, en_text, preferred_language)", &resolve_instruction_text);
}
