// Prescription text: Arabic and Latin letter tests, white space and digits,
// dosage forms, drug names and strengths, and dosage instructions carried
// between Arabic and English. Plain functions over text; the patterns and
// tables are built here, once, and only read afterwards.
#include "internal.hpp"

namespace dosagepad {

// The one definition behind the extern in internal.hpp, shared by all the source files of the
// namespace. Its patterns and word tables are empty until the module body below fills them, so
// code that runs earlier, such as a static initialiser elsewhere, must not read them.
State st;

}  // namespace dosagepad

using namespace dosagepad;

// The body runs in three stages: the patterns, then the tables of the other source files, then the
// Python bindings. A new pattern or table belongs before the bindings, and before any register
// call that reads it.
SUP_MODULE(dosagepad, "Prescription text: drug names, dosage forms and dosage instructions in Arabic and English.") {
    py::object re = st.re.obj();
    py::object compile = re.attr("compile");
    st.empty.set(py::str(""));

    // The range is the whole Arabic block, so a digit such as "٣" or the comma "،" matches as well
    // as a letter. is_arabic_letter in quantities.cpp is narrower and leaves those out; the two
    // tests are not interchangeable.
    st.arabic_re.set(compile(sup::text("[\u0600-\u06FF]")));
    // ASCII letters only: an accented letter such as "é" does not match by itself.
    st.latin_re.set(compile("[A-Za-z]"));
    // Python gets the same pattern objects that st holds. Rebinding these module attributes from
    // Python changes nothing for C++ code, which reads st.
    m.attr("_ARABIC_TEXT_RE") = st.arabic_re.obj();
    m.attr("_LATIN_TEXT_RE") = st.latin_re.obj();
    // maketrans pairs the two strings by position, "٠" with "0" up to "٩" with "9", and raises
    // ValueError when their lengths differ, so both must be edited together. It is looked up on
    // the str type because it is a static method there.
    m.attr("_ARABIC_TO_LATIN_DIGITS") =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type))
            .attr("maketrans")(sup::text("٠١٢٣٤٥٦٧٨٩"), "0123456789");

    // The start rule is split into three lookbehinds because Python's re takes only fixed-width
    // ones, here one, two and two characters. In "X 875 / 125 mg" the match cannot begin at 125,
    // which follows "/ ", so it begins at 875 and takes both numbers. "X 3 1000 mg" gives no
    // match: 1000 follows a digit and a blank, and "3 1000" is no thousands group. The closing "$"
    // ties the strength to the end of the text, and a denominator needs its own figure, as in "5
    // mg/5 ml". The possessive "++" and "?+" need a Python whose re supports them; otherwise
    // compile raises.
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
    // The lazy left part stops before the blanks, which "\s*" takes, so "A (b)" gives "A" and "b".
    // Since inner holds no bracket and must close the text, "A (b) (c)" gives "A (b)" and "c",
    // while "A ()", "(b)" and "A (b (c))" do not match.
    st.legacy_re.set(compile(R"(^(?P<left>.+?)\s*\((?P<inner>[^()]+)\)\s*$)"));

    // Goes first: it clears and fills the quantity words and the closed lists, and also sets the
    // "NFKC" text kept for text.cpp.
    register_quantities(m);
    register_instructions(m);
    // Must follow register_quantities, because the reader's tables are built from the closed lists
    // filled there; run earlier, it would find them empty.
    register_reader();
    register_forms(m);

    // In each binding the signature text gives the Python names, defaults and keyword-only marks,
    // and its parameters stand in the order of the C++ function's. Those are all py::handle, so
    // the compiler does not notice two that are swapped.
    sup::def(m, "contains_arabic_letters(value)", &contains_arabic_letters,
             "Returns whether the text holds an Arabic letter ('' for None).\n"
             "Other values are read through str(); raises nothing ordinary.");
    sup::def(m, "contains_latin_letters(value)", &contains_latin_letters,
             "Returns whether the text holds a Latin letter ('' for None).\n"
             "Other values are read through str(); raises nothing ordinary.");
    sup::def(m, "latinize_digits(value)", &latinize_digits,
             "Returns the text with Arabic-Indic digits written as ASCII digits ('' for None).\n"
             "Other values are read through str(); raises nothing ordinary.");
    sup::def(m, "arabize_digits(value)", &arabize_digits,
             "Returns the text as Arabic instructions show it: with ASCII digits, Arabic-Indic digits\n"
             "converted (the same as latinize_digits).\n"
             "Other values are read through str(); raises nothing ordinary.");
    sup::def(m, "normalize_spaces(value, *, allow_newlines=False)", &normalize_spaces,
             "Returns the text with runs of blanks collapsed to one space, trimmed, Arabic-Indic digits\n"
             "made ASCII; with `allow_newlines` each line so and empty lines dropped. '' for None.\n"
             "Other values are read through str(); raises nothing ordinary.");

    sup::def(m, "normalize_instruction_language(value)", &normalize_instruction_language,
             "Returns 'en' for 'en' in any case and blanks, else 'ar' (None and '' included).\n"
             "Other values are read through str(); raises nothing ordinary.");
    sup::def(m, "_replace_hours_and_days_ar_to_en(text)", &replace_hours_and_days_ar_to_en);
    sup::def(m, "_replace_hours_and_days_en_to_ar(text)", &replace_hours_and_days_en_to_ar);
    sup::def(m, "translate_instruction_text(text, target_language, source_language=None)",
             &translate_instruction_text,
             "Translates a prescription instruction between Arabic and English line by line (hours,\n"
             "days, doses and the phrasebook), the source guessed from the script when not given; a\n"
             "quantity whose dose word is on the next line keeps both lines as written. Returns the\n"
             "translated text with ASCII digits, the cleaned text itself when source and target agree\n"
             "or nothing translates, '' for an empty text.\n"
             "Other values are read through str(); raises nothing ordinary.");
    // Compares both lines in their reading form but returns one of the texts as passed in. For "خذ
    // قرص يوميا", "Take 1 tablet daily" passes the number check, as the dose word may stand for
    // the "1"; "Take 2 tablets daily" fails it, as no Arabic number matches the 2, and the source
    // line comes back. same_doses must agree as well.
    sup::def(m, "_guard_translated_line(line, translated, source_language)", &keep_quantities_or_source);
    sup::def(m, "_read_doses(line)", &read_doses_py);
    sup::def(m, "_read_quantities(line)", &read_quantities_py);

    sup::def(m, "normalize_dosage_form(value)", &normalize_dosage_form,
             "Returns the dosage-form code of `value` (tablet, capsule, syrup, suspension, ... by code,\n"
             "trimmed, any case), 'mixed' for anything else.\n"
             "Other values are read through str(); raises nothing ordinary.");
    sup::def(m, "dosage_form_label(value, language='en', *, short=False)", &dosage_form_label,
             "Returns the label of a dosage form: English or Arabic by `language`, or the short English\n"
             "one ('Tab', 'Cap', ...) with `short`.\n"
             "Other values are read through str(); raises nothing ordinary.");
    sup::def(m, "_strip_form_words(value, dosage_form=None)", &strip_form_words);

    sup::def(m, "split_strength(value)", &split_strength,
             "Splits a drug name from a trailing strength such as '500 mg', '5 mg/5 ml' or '1,000 IU'.\n"
             "Returns (name, strength), strength '' when the text ends in none.\n"
             "Other values are read through str(); raises nothing ordinary.");
    sup::def(m, "_looks_like_scientific_name(value)", &looks_like_scientific_name);
    sup::def(m, "split_legacy_drug_name(name, dosage_form=None)", &split_legacy_drug_name,
             "Splits an old one-field drug name 'brand (generic)' or 'generic (brand)' into a dict of\n"
             "commercial_name, scientific_name and strength (form words and the strength taken off the\n"
             "name); a name without brackets is all commercial_name.\n"
             "Other values are read through str(); raises nothing ordinary.");
    // Every argument is keyword-only and defaults to None, so a caller may pass legacy_name alone.
    sup::def(m,
             "hydrate_drug_fields(*, commercial_name=None, scientific_name=None, strength=None, dosage_form=None, "
             "legacy_name=None)",
             &hydrate_drug_fields,
             "Returns the drug's fields completed from its old one-field name where they are blank:\n"
             "{'commercial_name', 'scientific_name', 'strength', 'dosage_form' (a form code),\n"
             "'display_name'}.\n"
             "Other values are read through str(); raises nothing ordinary.");
    // Unlike hydrate_drug_fields, the first four keywords have no default and must be given, even
    // if as None; only fallback_name may be left out.
    sup::def(m,
             "format_drug_display_name(*, commercial_name, scientific_name, strength, dosage_form, "
             "fallback_name=None)",
             &format_drug_display_name,
             "Returns the name a prescription shows: the commercial name (else the fallback, else the\n"
             "scientific name), the strength and the short form label, then '(scientific name)' when\n"
             "it is not already in the line.\n"
             "Other values are read through str(); raises nothing ordinary.");

    // Arabic comes first in both the arguments and the returned pair.
    sup::def(m, "ensure_bilingual_instruction_text(ar_text, en_text)", &ensure_bilingual_instruction_text,
             "Returns (ar, en) of an instruction with both languages filled in: a missing side, or one\n"
             "written in the other script, is translated from its partner.\n"
             "Other values are read through str(); raises nothing ordinary.");
    sup::def(m, "resolve_instruction_text(ar_text, en_text, preferred_language)", &resolve_instruction_text,
             "Returns the instruction text to print in `preferred_language`, completed as\n"
             "ensure_bilingual_instruction_text does, or the other language when that one shows\n"
             "nothing.\n"
             "Other values are read through str(); raises nothing ordinary.");
}
