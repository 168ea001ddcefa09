// Drug names: strength at the end of a name, the legacy one-field name
// ("brand strength form (generic)" or "generic strength form (brand)"), the
// record of drug fields and the one-line display name.
#include "internal.hpp"

#include <cctype>
#include <iterator>

namespace dosagepad {

namespace {

// Substrings by which a lower-cased name reads as a scientific (generic) name.
const char *const kScientificKeywords[] = {
    "amoxicillin", "clavulanate", "ibuprofen", "paracetamol", "diclofenac", "metronidazole", "omeprazole",
    "cef",         "mycin",       "azole",     "cillin",      "profen",     "acid",          "vitamin",
};


bool looks_scientific(py::handle value) {
    py::str text = sup::lower(collapse(sup::str_none_as_empty(value)));
    if (is_empty(text)) return false;
    if (sup::str_contains(text, "/") || sup::str_contains(text, "+")) return true;
    for (const char *keyword : kScientificKeywords)
        if (sup::str_contains(text, keyword)) return true;
    return false;
}

py::str slice(py::handle s, Py_ssize_t begin, Py_ssize_t end) {
    return py::reinterpret_steal<py::str>(sup::check(PyUnicode_Substring(s.ptr(), begin, end)));
}

struct NameAndStrength {
    py::str name, strength;
};

// The units a number before a strength may carry ("Brandex 5 mg 10 ml").
bool is_unit(const std::u32string &w) {
    for (const char32_t *u : {U"mg", U"g", U"gm", U"mcg", U"ug", U"ml", U"l", U"iu"})
        if (w == u) return true;
    return false;
}

bool name_digits_end_at(const Chars &c, Py_ssize_t e);

// Whether the strength found at `start` belongs to a number before it, joined
// by a mark the pattern does not take ("875 - 125 mg", "2x500 mg", "1ʼ200 mg",
// "875 & 125 mg", "1ـ200 mg"). What may stand before a strength is known:
// the text's start, or a word after blanks or a mark, unless that word
// itself follows a number and is no unit ("2 x 500 mg"); a "%" strength and
// blanks ("Brandex 0.5% 10 g").
bool joined_to_number(py::handle text, Py_ssize_t start) {
    Chars c(text.ptr());
    auto letter = [&](Py_ssize_t k) { return Py_UNICODE_ISALPHA(c[k]) != 0; };
    auto digit = [&](Py_ssize_t k) { return Py_UNICODE_ISDECIMAL(c[k]) != 0; };
    Py_ssize_t i = start;
    while (i > 0 && !letter(i - 1) && !digit(i - 1)) --i;
    if (i == 0) return false;
    if (digit(i - 1) && name_digits_end_at(c, i) && i < start) return false;  // "Vitamin K2 100 mcg"
    if (digit(i - 1)) {
        bool percent = c[i] == U'%' && i + 1 < start;
        for (Py_ssize_t k = i + 1; k < start && percent; ++k) percent = Py_UNICODE_ISSPACE(c[k]);
        return !percent;
    }
    Py_ssize_t end = i;
    while (i > 0 && letter(i - 1)) --i;
    std::u32string word;
    for (Py_ssize_t k = i; k < end; ++k) word.push_back(c[k] < 0x80 ? std::tolower(static_cast<int>(c[k])) : c[k]);
    while (i > 0 && Py_UNICODE_ISSPACE(c[i - 1])) --i;
    // a number before the word, unless it is a name's own digits ("Brandex2 forte 5 mg")
    return i > 0 && digit(i - 1) && !is_unit(word) && !name_digits_end_at(c, i);
}

// ---- the strength at the end of a name, read by hand in one pass ----
//
// strength := numbers blank? unit (blank? "/" blank? number blank? unit2)? at the end
// numbers  := number (blank? ("+" | "/" | U+2044) blank? number)*
// number   := d{1,3} ("," | U+066C) ddd ... | d{1,3} (" " | "'" | U+2019) ddd ... | d+ ((. | , | U+066B) d+)?
//
// The text is read backwards from its end: the units are matched at fixed
// places, and the numbers by a small automaton over the characters before
// the unit, which marks every place where a run of numbers may start. The
// leftmost such place that starts a number wins, as a leftmost search
// would choose it, but in one pass: a long run of figures is never tried
// from each of its digits.

bool digit_at(const Chars &c, Py_ssize_t i) { return i >= 0 && i < c.n && Py_UNICODE_ISDECIMAL(c[i]); }
bool letter_at(const Chars &c, Py_ssize_t i) { return i >= 0 && i < c.n && Py_UNICODE_ISALPHA(c[i]); }
Py_UCS4 lower_at(const Chars &c, Py_ssize_t i) {
    Py_UCS4 ch = c[i];
    return ch >= 'A' && ch <= 'Z' ? ch + 32 : ch;
}
bool blank_at(const Chars &c, Py_ssize_t i) { return i >= 0 && Py_UNICODE_ISSPACE(c[i]); }

// The places where a unit of the list ends at `end`: their starts.
std::vector<Py_ssize_t> units_ending(const Chars &c, Py_ssize_t end, std::initializer_list<const char *> units) {
    std::vector<Py_ssize_t> out;
    for (const char *u : units) {
        Py_ssize_t n = static_cast<Py_ssize_t>(std::char_traits<char>::length(u)), b = end - n;
        if (b < 0) continue;
        bool same = true;
        for (Py_ssize_t k = 0; k < n && same; ++k) same = lower_at(c, b + k) == static_cast<Py_UCS4>(u[k]);
        if (same) out.push_back(b);
    }
    return out;
}

Py_ssize_t blanks_before(const Chars &c, Py_ssize_t i) {
    while (i > 0 && blank_at(c, i - 1)) --i;
    return i;
}

// States of the automaton that reads a run of numbers backwards.
enum : unsigned {
    N_START = 1u << 0,   // a number may end here (read nothing of it yet)
    G1 = 1u << 1, G2 = 1u << 2, G3 = 1u << 3,  // digits of a trailing comma group
    GS = 1u << 4,        // after a comma group's separator
    GA1 = 1u << 5, GA2 = 1u << 6, GA3 = 1u << 7,  // digits after it: a number may start
    S1 = 1u << 8, S2 = 1u << 9, S3 = 1u << 10, SS = 1u << 11,  // the same, blank-grouped
    SA1 = 1u << 12, SA2 = 1u << 13, SA3 = 1u << 14,
    D0 = 1u << 15,       // digits, no decimal separator read yet: a number may start
    DX = 1u << 16,       // after the decimal separator
    D1 = 1u << 17,       // digits before it: a number may start
    JA = 1u << 18,       // the blank after a join mark
    JB = 1u << 19,       // the join mark
    JC = 1u << 20,       // the blank before it: a number ends before JB or JC
};
constexpr unsigned kStarts = GA1 | GA2 | GA3 | SA1 | SA2 | SA3 | D0 | D1;

bool comma_group(Py_UCS4 ch) { return ch == ',' || ch == 0x066C; }
bool blank_group(Py_UCS4 ch) { return ch == ' ' || ch == '\'' || ch == 0x2019; }
bool decimal_mark(Py_UCS4 ch) { return ch == '.' || ch == ',' || ch == 0x066B; }
bool join_mark(Py_UCS4 ch) { return ch == '+' || ch == '/' || ch == 0x2044; }

unsigned step(unsigned from, Py_UCS4 ch) {
    bool d = Py_UNICODE_ISDECIMAL(ch);
    unsigned to = 0;
    if (from & (JB | JC)) from |= N_START;
    if (d) {
        if (from & N_START) to |= G1 | S1 | D0;
        if (from & G1) to |= G2;
        if (from & G2) to |= G3;
        if (from & GS) to |= GA1;
        if (from & GA1) to |= GA2;
        if (from & GA2) to |= GA3;
        if (from & S1) to |= S2;
        if (from & S2) to |= S3;
        if (from & SS) to |= SA1;
        if (from & SA1) to |= SA2;
        if (from & SA2) to |= SA3;
        if (from & D0) to |= D0;
        if (from & DX) to |= D1;
        if (from & D1) to |= D1;
    }
    if (comma_group(ch) && (from & (G3 | GA3))) to |= GS;
    if (blank_group(ch) && (from & (S3 | SA3))) to |= SS;
    if (decimal_mark(ch) && (from & D0)) to |= DX;
    if (join_mark(ch) && (from & (kStarts | JA))) to |= JB;
    if (ch == ' ' && (from & kStarts)) to |= JA;
    if (ch == ' ' && (from & JB)) to |= JC;
    return to;
}

// Every place where a run of numbers ending at `end` may start, passed to
// `take` from the right.
template <class Take>
void number_starts(const Chars &c, Py_ssize_t end, Take take) {
    unsigned state = N_START;
    for (Py_ssize_t i = end - 1; i >= 0 && state; --i) {
        state = step(state, c[i]);
        if (state & kStarts) take(i);
    }
}

// Digits that belong to a name: glued to a letter before them ("K2",
// "B12", "CoQ10", "D3"), or after a dash glued to one ("Brandex-5").
bool name_digits_end_at(const Chars &c, Py_ssize_t e) {
    if (!digit_at(c, e - 1)) return false;
    Py_ssize_t b = e;
    while (b > 0 && digit_at(c, b - 1)) --b;
    if (letter_at(c, b - 1)) return true;
    return b >= 2 && (c[b - 1] == '-' || c[b - 1] == 0x2013) && letter_at(c, b - 2);
}

// Whether a strength may start at s: not inside a word (but a plain number
// glued to a brand, "Brandex500mg") or a number, not
// after a dash after a figure, not after a figure and a blank (one number
// split in two), unless those digits are a name's own.
bool may_start(const Chars &c, Py_ssize_t s) {
    if (s == 0) return true;
    Py_UCS4 before = c[s - 1];
    if (Py_UNICODE_ISALPHA(before)) {
        // inside a word only a plain number running into its unit
        // ("Brandex500mg"), never a name's digits ("K2 100 mcg") nor a
        // factor's ("2x500 mg")
        Py_ssize_t w = s - 1;
        while (w > 0 && letter_at(c, w - 1)) --w;
        if (digit_at(c, w - 1)) return false;
        Py_ssize_t k = s;
        while (digit_at(c, k)) ++k;
        if (k < c.n && decimal_mark(c[k]) && digit_at(c, k + 1)) {
            ++k;
            while (digit_at(c, k)) ++k;
        }
        while (blank_at(c, k)) ++k;
        return k < c.n && (letter_at(c, k) || c[k] == '%');
    }
    if (Py_UNICODE_ISDECIMAL(before) || decimal_mark(before) || comma_group(before) || join_mark(before) ||
        before == '\'' || before == 0x2019)
        return false;
    if ((before == '-' || before == 0x2013) && (digit_at(c, s - 2) || letter_at(c, s - 2))) return false;
    // a group after a blank opening with a zero ("1 000") is a thousands
    // group of the number before it, never a number of its own
    if (before == ' ' && s >= 2 && (digit_at(c, s - 2) || join_mark(c[s - 2])))
        return digit_at(c, s - 2) && name_digits_end_at(c, s - 1) &&
               !(Py_UNICODE_TODECIMAL(c[s]) == 0 && digit_at(c, s + 1));
    return true;
}

// The start of the strength at the end of the text, or -1.
Py_ssize_t strength_start(const Chars &c) {
    Py_ssize_t best = -1;
    auto numbers_before_unit = [&](Py_ssize_t unit_begin) {
        Py_ssize_t e = blanks_before(c, unit_begin);
        if (!digit_at(c, e - 1)) return;
        number_starts(c, e, [&](Py_ssize_t s) {
            if (may_start(c, s) && (best < 0 || s < best)) best = s;
        });
    };
    // the unit at the end
    for (Py_ssize_t u : units_ending(c, c.n, {"mg", "g", "gm", "mcg", "ug", "ml", "iu", "%"})) numbers_before_unit(u);
    // or a concentration: unit "/" number unit2 at the end
    for (Py_ssize_t u2 : units_ending(c, c.n, {"ml", "l", "g", "mg", "mcg", "ug"})) {
        Py_ssize_t i = blanks_before(c, u2);
        if (!digit_at(c, i - 1)) continue;
        while (digit_at(c, i - 1)) --i;
        if (i >= 2 && decimal_mark(c[i - 1]) && digit_at(c, i - 2)) {
            --i;
            while (digit_at(c, i - 1)) --i;
        }
        i = blanks_before(c, i);
        if (i < 1 || c[i - 1] != '/') continue;
        i = blanks_before(c, i - 1);
        for (Py_ssize_t u : units_ending(c, i, {"mg", "g", "gm", "mcg", "ug", "ml", "iu", "%"})) numbers_before_unit(u);
    }
    return best;
}

// Whether the strength at `start`, after a name, opens with a figure and a
// blank before a group that could be a strength of its own ("Omega 3 300 mg",
// "Vitamin K 2 100 mcg"): the figure may be the name's. A whole thousand
// ("1 000", "50 000") or a number of more groups ("1 200 000") is one number.
bool name_figure_before_group(const Chars &c, Py_ssize_t start) {
    if (start == 0) return false;
    Py_ssize_t k = start;
    while (digit_at(c, k)) ++k;
    if (k - start > 3 || k >= c.n || c[k] != ' ') return false;
    Py_ssize_t g = k + 1;
    for (Py_ssize_t i = g; i < g + 3; ++i)
        if (!digit_at(c, i)) return false;
    if (digit_at(c, g + 3) || (g + 3 < c.n && blank_group(c[g + 3]) && digit_at(c, g + 4))) return false;
    return c[g] != '0';
}

// Every decimal digit as its ASCII digit: Persian and the other scripts
// fold as the Arabic-Indic digits do.
py::str ascii_digits(py::str text) {
    Chars c(text.ptr());
    std::u32string out;
    bool changed = false;
    for (Py_ssize_t i = 0; i < c.n; ++i) {
        Py_UCS4 ch = c[i];
        if (ch >= 0x80 && Py_UNICODE_ISDECIMAL(ch)) {
            ch = U'0' + static_cast<Py_UCS4>(Py_UNICODE_TODECIMAL(ch));
            changed = true;
        }
        out.push_back(ch);
    }
    if (!changed) return text;
    return py::reinterpret_steal<py::str>(
        sup::check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()))));
}

// Where the character at `at` of the reading form `read` stands in the
// written text `written` it was read from: the reading only drops marks,
// tatweel and blanks beside them and folds digits, so the two are walked
// side by side. -1 where they part (never for a reading of that text).
Py_ssize_t written_position(const Chars &written, const Chars &read, Py_ssize_t at) {
    auto fold = [](Py_UCS4 ch) {
        return ch >= 0x80 && Py_UNICODE_ISDECIMAL(ch) ? U'0' + static_cast<Py_UCS4>(Py_UNICODE_TODECIMAL(ch)) : ch;
    };
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0; i < written.n; ++i) {
        if (j == at) return i;
        if (fold(written[i]) == read[j]) ++j;
    }
    return j == at ? written.n : -1;
}

NameAndStrength strength_of(py::handle value) {
    // The strength is sought in the form every rule reads; the name part is
    // handed back as the doctor wrote it (a tatweel, a joiner or a mark in a
    // name is the name's own spelling).
    py::str written = collapse(sup::str_none_as_empty(value));
    py::str text = ascii_digits(reading_line(written));
    if (is_empty(text)) return {text, text};
    Chars c(text.ptr());
    Py_ssize_t start = strength_start(c);
    if (start < 0 || joined_to_number(text, start) || name_figure_before_group(c, start))
        return {written, py::reinterpret_borrow<py::str>(st.empty.get())};
    py::str strength = collapse(slice(text, start, c.n));
    Chars w(written.ptr());
    Py_ssize_t cut = written_position(w, c, start);
    // blanks and format marks between the name and its strength are neither's
    while (cut > 0 && (Py_UNICODE_ISSPACE(w[cut - 1]) || is_format(w[cut - 1]))) --cut;
    py::str name = cut < 0 ? collapse(slice(text, 0, start)) : collapse(slice(written, 0, cut));
    return {is_empty(name) ? written : name, strength};
}

py::dict split_record(py::handle commercial, py::handle scientific, py::handle strength) {
    return py::dict(py::arg("commercial_name") = commercial, py::arg("scientific_name") = scientific,
                    py::arg("strength") = strength);
}

py::str join_nonempty(std::initializer_list<py::handle> parts) {
    py::list kept;
    for (py::handle p : parts)
        if (!is_empty(p)) kept.append(p);
    return py::reinterpret_steal<py::str>(sup::check(PyUnicode_Join(py::str(" ").ptr(), kept.ptr())));
}

}  // namespace

py::object split_strength(py::handle value) {
    NameAndStrength r = strength_of(value);
    return py::make_tuple(r.name, r.strength);
}

py::object looks_like_scientific_name(py::handle value) { return py::bool_(looks_scientific(value)); }

py::object split_legacy_drug_name(py::handle name, py::handle dosage_form) {
    py::str text = collapse(sup::str_none_as_empty(name));
    if (is_empty(text)) return split_record(text, text, text);
    py::object match = st.legacy_re.attr("match")(text);
    if (match.is_none()) return split_record(text, st.empty.get(), st.empty.get());
    py::str left = collapse(match.attr("group")("left"));
    py::str inner = collapse(match.attr("group")("inner"));
    NameAndStrength parsed = strength_of(strip_form_words(left, dosage_form));
    if (looks_scientific(inner) && !looks_scientific(left))
        return split_record(parsed.name, inner, parsed.strength);  // brand (generic)
    return split_record(inner, parsed.name, parsed.strength);      // generic (brand)
}

py::object hydrate_drug_fields(py::handle commercial_name, py::handle scientific_name, py::handle strength,
                               py::handle dosage_form, py::handle legacy_name) {
    py::str form = form_code(dosage_form);
    py::dict legacy = split_legacy_drug_name(legacy_name, form);
    auto field = [&](py::handle explicit_value, const char *key) -> py::object {
        py::str own = collapse(sup::str_none_as_empty(explicit_value));
        return is_empty(own) ? legacy[key] : own;
    };
    py::object commercial = field(commercial_name, "commercial_name");
    py::object scientific = field(scientific_name, "scientific_name");
    py::object dose = field(strength, "strength");
    py::object display = format_drug_display_name(commercial, scientific, dose, form, collapse(sup::str_none_as_empty(legacy_name)));
    return py::dict(py::arg("commercial_name") = commercial, py::arg("scientific_name") = scientific,
                    py::arg("strength") = dose, py::arg("dosage_form") = form, py::arg("display_name") = display);
}

py::object format_drug_display_name(py::handle commercial_name, py::handle scientific_name, py::handle strength,
                                    py::handle dosage_form, py::handle fallback_name) {
    py::str commercial = collapse(sup::str_none_as_empty(commercial_name));
    py::str scientific = collapse(sup::str_none_as_empty(scientific_name));
    py::str dose = collapse(sup::str_none_as_empty(strength));
    py::str fallback = collapse(sup::str_none_as_empty(fallback_name));
    py::str form_label = dosage_form_label(dosage_form, st.empty.get(), py::bool_(true));
    py::str base = !is_empty(commercial) ? commercial : !is_empty(fallback) ? fallback : scientific;
    py::str line = collapse(join_nonempty({base, dose, is_empty(base) ? st.empty.get() : form_label}));
    if (!is_empty(commercial) && !is_empty(scientific) && !sup::contains(sup::lower(line), sup::lower(scientific))) {
        py::str bracketed = py::str("({})").format(scientific);
        line = join_nonempty({line, bracketed});
    }
    return collapse(line);
}

}  // namespace dosagepad
