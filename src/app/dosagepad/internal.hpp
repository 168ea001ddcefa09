// Internal declarations shared by the prescription-text source files.
//
// Every text a function receives is taken as `sup::str_none_as_empty` gives
// it (None is the empty text, anything else its str()); results are str
// objects, never None.
#pragma once

#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/py.hpp>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace dosagepad {

namespace py = pybind11;

// A translation step ready to run: the pattern's bound `sub`, its replacement
// object and its literal (a str on the Arabic side, folded ASCII on the
// English side).
struct Compiled {
    sup::Keep pattern;
    sup::Keep sub;
    sup::Keep replacement;
    sup::Keep literal;
    const char *folded;
};

// The labels of one dosage form.
struct FormLabels {
    sup::Keep code, ar, en, short_en;
};

// The module's patterns and tables, built once in its body and only read afterwards.
struct State {
    sup::Imported re{"re"};
    sup::Imported typing{"typing"};
    sup::Imported category{"unicodedata", "category"};
    sup::Imported nfkc{"unicodedata", "normalize"};
    sup::Keep arabic_re;    // _ARABIC_TEXT_RE
    sup::Keep latin_re;     // _LATIN_TEXT_RE
    sup::Keep strength_re;  // _STRENGTH_RE
    sup::Keep legacy_re;    // brand (generic) / generic (brand)
    sup::Keep empty;        // ""
    // forms.cpp: the labels by form index, {code: index}, and " " + form word
    // (every distinct word once, longest first)
    std::vector<FormLabels> form_labels;
    sup::Keep form_index, form_suffixes;
    // instructions.cpp: the steps of each direction, and the texts and bound
    // methods of the clean-up
    std::vector<Compiled> hours_ar_en, times_ar_en, hours_en_ar, table_ar_en, table_en_ar;
    // quantities.cpp: every spelling of a quantity word with its value (0 a
    // fraction); the words a gap before or after a dose word may hold; the
    // English nouns after a "1", longest first
    std::unordered_map<std::u32string, int> quantity_words;
    std::vector<std::u32string> range_words, join_words, dose_nouns;
    sup::Keep comma, space, edge, str_strip, space_comma_sub, space_run_sub;
    // text.cpp: unicodedata.category, unicodedata.normalize and "NFKC"
    sup::Keep nfkc_form;
    // quantities.cpp: the closed lists of words known not to be quantities
    // (before a dose word, after one, after a number after one)
    std::unordered_set<std::u32string> before_words, after_words, unit_words;
};
extern State st;

// The instruction languages, interned: a language is compared by identity on
// the translation path (bench_dosagepad); code(n_en) is the str "en" itself.
inline sup::Name n_ar{"ar"}, n_en{"en"};
inline py::str code(const sup::Name &language) { return py::reinterpret_borrow<py::str>(language.get()); }

// ---- text.cpp: primitives ----
bool is_empty(py::handle s);
// Arabic-Indic digits made ASCII; the same object back when there are none.
py::str latinize(py::handle s);
// One line: runs of white space made one space, both ends trimmed, digits ASCII.
py::str collapse(py::handle s);
// Format characters, tatweel and marks on no letter out, compatibility forms
// folded; the same object back when nothing changes.
py::str reading_form(py::handle s);
// A format character (category Cf: joiners, directional marks, soft hyphen).
bool is_format(Py_UCS4 c);
// One line as every rule reads it: collapse(reading_form(s)).
inline py::str reading_line(py::handle s) { return collapse(reading_form(s)); }
// Line mode: the normalised lines, none empty.
std::vector<py::str> collapse_lines(py::handle s);
py::str join_lines(const std::vector<py::str> &lines);
bool has_arabic(py::handle s);
bool has_latin(py::handle s);

py::object contains_arabic_letters(py::handle value);
py::object contains_latin_letters(py::handle value);
py::object latinize_digits(py::handle value);
py::object arabize_digits(py::handle value);
py::object normalize_spaces(py::handle value, py::handle allow_newlines);

// ---- instructions.cpp: languages and translation ----
void register_instructions(py::module_ &m);
// "ar" or "en" as interned objects.
py::str language_of(py::handle value);
bool is_en(py::handle code);
py::object normalize_instruction_language(py::handle value);
py::object translate_instruction_text(py::handle text, py::handle target_language, py::handle source_language);
py::object replace_hours_and_days_ar_to_en(py::handle text);
py::object replace_hours_and_days_en_to_ar(py::handle text);
// The Arabic dose words of a line, in order: their span (clitic included),
// which dose step matches them, whether they carry an article, the match.
struct DoseWord {
    Py_ssize_t begin, end;
    size_t step;
    bool article;
    py::object match;
};
std::vector<DoseWord> dose_words(py::handle line);

// ---- quantities.cpp: quantities and the guard of translated lines ----
// The characters of a str, read in place.
struct Chars {
    int kind;
    const void *data;
    Py_ssize_t n;
    explicit Chars(PyObject *s);
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
    std::u32string slice(Py_ssize_t b, Py_ssize_t e) const;
};
// An Arabic letter or mark (the block's digits, punctuation and separators
// excluded).
bool is_arabic_letter(Py_UCS4 c);
// U+00BC..U+00BE, U+2150..U+215E.
bool is_vulgar(Py_UCS4 c);
// A digit, a number separator, a vulgar fraction or a dash.
bool near_number(Py_UCS4 c);
// One quantity of a text: [begin, end); `value` of a word (0 a fraction);
// `whole` for a number of digits only.
struct Quantity {
    Py_ssize_t begin = -1, end = -1;
    int value = 0;
    bool number = false, whole = false;
    bool found() const { return begin >= 0; }
};
// The quantity before a position, and whether only blanks stand between.
struct Before {
    Quantity quantity;
    bool blanks_only = true;
};
// What stands directly before a dose word by the closed lists.
enum class Side { safe, strength, unknown };
void register_quantities(py::module_ &m);
Quantity quantity_at(const Chars &c, Py_ssize_t i);
Quantity quantity_ending(const Chars &c, Py_ssize_t e);
std::vector<Quantity> quantities(const Chars &c);
Before quantity_before(const Chars &c, Py_ssize_t b);
Quantity quantity_after(const Chars &c, Py_ssize_t e);
Side before_side(const Chars &c, Py_ssize_t b);
bool after_safe(const Chars &c, Py_ssize_t e);
// Whether a word on no list stands right before the figures joined to b: an
// Arabic word that is no quantity, or a Latin word (a drug name) that is no
// instruction or range word.
bool after_unknown_word(const Chars &c, Py_ssize_t b);
// An Arabic dose word at [b, e) that may stand for "1".
bool dose_safe(const Chars &c, Py_ssize_t b, Py_ssize_t e);
// An English "1 noun" at [b, e) that the Arabic noun alone may stand for.
bool one_safe(const Chars &c, Py_ssize_t b, Py_ssize_t e);
// Whether the English line holds the numbers of the Arabic one (both in
// their reading form), `from_english` naming the direction.
bool keeps_quantities(py::handle arabic, py::handle english, bool from_english);
py::object keep_quantities_or_source(py::handle line, py::handle translated, py::handle source_language);

// ---- reader.cpp: the quantity a reader takes for each dose word ----
// The quantities of a line's dose words in order ("2", "1/2", "1+1/2",
// "1-2", "pl" for a plural with no count, "the" for a definite noun);
// `readable` false when a figure or quantity word touches a dose phrase in
// a way the reader does not know.
struct Doses {
    bool readable = true;
    std::vector<std::string> quantities;
};
Doses read_doses(py::handle line);
// The frequencies, intervals, durations and other counts of time of a line
// in order ("frequency 3", "frequency 1-2", "frequency several", "interval
// 8 h", "duration 5 d", "count 30 s"); `readable` false when a figure stands
// before a frequency word where no reader can tell its role ("Concor 5
// مرة", "1- 3 مرات" read otherwise, "3 - 2 مرات"), or "مرة" is no frequency
// ("كل مرة", "أول مرة", "مرة أخرى").
struct Schedule {
    bool readable = true;
    std::vector<std::string> items;
};
Schedule read_schedule(py::handle line);
// Both lines readable, with the same quantity for every dose word and the
// same frequencies, intervals and durations in the same order.
bool same_doses(py::handle source, py::handle translated);
// Whether a quantity on one line touches a dose word on the next ("نص" then
// "قرص", "قرص" then "ونص"), read as if the break were a blank.
bool dose_across(py::handle upper, py::handle lower);
// Whether a figure opening the lower line before a singular "مرة" may be
// the upper line's (a name's or strength's: "Concor" then "5 مرة يوميا"),
// read as if the break were a blank.
bool count_across(py::handle upper, py::handle lower);
py::object read_doses_py(py::handle line);
// The doses, then the schedule, of a line as "role value" texts; None when
// either is unreadable.
py::object read_quantities_py(py::handle line);
// The reader's word tables, built from the closed lists once they are complete.
void register_reader();

// ---- forms.cpp ----
void register_forms(py::module_ &m);
py::str form_code(py::handle value);
py::object normalize_dosage_form(py::handle value);
py::object dosage_form_label(py::handle value, py::handle language, py::handle short_);
py::object strip_form_words(py::handle value, py::handle dosage_form);

// ---- drugs.cpp ----
py::object split_strength(py::handle value);
py::object looks_like_scientific_name(py::handle value);
py::object split_legacy_drug_name(py::handle name, py::handle dosage_form);
py::object hydrate_drug_fields(py::handle commercial_name, py::handle scientific_name, py::handle strength,
                               py::handle dosage_form, py::handle legacy_name);
py::object format_drug_display_name(py::handle commercial_name, py::handle scientific_name, py::handle strength,
                                    py::handle dosage_form, py::handle fallback_name);

// ---- bilingual.cpp ----
py::object ensure_bilingual_instruction_text(py::handle ar_text, py::handle en_text);
py::object resolve_instruction_text(py::handle ar_text, py::handle en_text, py::handle preferred_language);

}  // namespace dosagepad
