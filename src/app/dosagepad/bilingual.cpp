// An instruction held in Arabic and English: a missing field, or one written
// in the other script, is translated from its partner.
#include "internal.hpp"

namespace dosagepad {

namespace {

py::str lines_of(py::handle value) { return join_lines(collapse_lines(sup::str_none_as_empty(value))); }

struct Pair {
    py::str ar, en;
};

// A field that shows nothing: empty, or format characters and marks only. The
// module's reading form, not sup::visible_text: tatweel and stray combining marks
// show nothing in a dose line either, and the rules read the same form.
bool blank(py::handle s) { return is_empty(reading_line(s)); }

Pair complete(py::handle ar_text, py::handle en_text) {
    Pair p{lines_of(ar_text), lines_of(en_text)};
    // English first: a rebuilt English text is what a bad Arabic text comes from.
    if (!blank(p.ar) && (blank(p.en) || has_arabic(p.en)))
        p.en = translate_instruction_text(p.ar, code(n_en), code(n_ar));
    if (!blank(p.en) && (blank(p.ar) || has_latin(p.ar)))
        p.ar = translate_instruction_text(p.en, code(n_ar), code(n_en));
    return p;
}

}  // namespace

py::object ensure_bilingual_instruction_text(py::handle ar_text, py::handle en_text) {
    Pair p = complete(ar_text, en_text);
    return py::make_tuple(p.ar, p.en);
}

py::object resolve_instruction_text(py::handle ar_text, py::handle en_text, py::handle preferred_language) {
    bool english = is_en(language_of(preferred_language));
    Pair p = complete(ar_text, en_text);
    if (english && !blank(p.en)) return p.en;
    if (!english && !blank(p.ar)) return p.ar;
    return !blank(p.en) ? p.en : p.ar;
}

}  // namespace dosagepad
