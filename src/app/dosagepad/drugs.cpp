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
    return i > 0 && digit(i - 1) && !is_unit(word);
}

NameAndStrength strength_of(py::handle value) {
    py::str text = reading_line(sup::str_none_as_empty(value));
    if (is_empty(text)) return {text, text};
    py::object match = st.strength_re.attr("search")(text);
    if (match.is_none() || joined_to_number(text, match.attr("start")().cast<Py_ssize_t>()))
        return {text, py::reinterpret_borrow<py::str>(st.empty.get())};
    py::str strength = collapse(match.attr("group")("strength"));
    py::str name = collapse(slice(text, 0, match.attr("start")().cast<Py_ssize_t>()));
    return {is_empty(name) ? text : name, strength};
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
