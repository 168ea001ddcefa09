// An instruction held in Arabic and English: a missing field is translated
// from its partner; a written one is never rebuilt.
#include "internal.hpp"

#include <sup/typedtext.hpp>

namespace dosagepad {

namespace {

py::str lines_of(py::handle value) { return join_lines(collapse_lines(sup::str_none_as_empty(value))); }

// A field is shown unless it shows nothing in the form every rule reads
// (tatweel and marks on no letter taken out too).
bool shown(py::handle s) { return !sup::shows_nothing(reading_form(s)); }

struct Pair {
    py::str ar, en;
    bool ar_shown, en_shown;
};

Pair complete(py::handle ar_text, py::handle en_text) {
    py::str ar = lines_of(ar_text), en = lines_of(en_text);
    bool ar_shown = shown(ar), en_shown = shown(en);
    // A field that shows something is the doctor's own text and stays as it
    // was written, whatever script it holds (a Latin drug name in the Arabic
    // field, an Arabic line kept untranslated in the English one); only an
    // empty field is filled, from the other.
    if (ar_shown && !en_shown) {
        en = translate_instruction_text(ar, code(n_en), code(n_ar));
        en_shown = shown(en);
    } else if (en_shown && !ar_shown) {
        ar = translate_instruction_text(en, code(n_ar), code(n_en));
        ar_shown = shown(ar);
    }
    return {ar, en, ar_shown, en_shown};
}

}  // namespace

py::object ensure_bilingual_instruction_text(py::handle ar_text, py::handle en_text) {
    Pair p = complete(ar_text, en_text);
    return py::make_tuple(p.ar, p.en);
}

py::object resolve_instruction_text(py::handle ar_text, py::handle en_text, py::handle preferred_language) {
    bool english = is_en(language_of(preferred_language));
    Pair p = complete(ar_text, en_text);
    if (english && p.en_shown) return p.en;
    if (!english && p.ar_shown) return p.ar;
    return p.en_shown ? p.en : p.ar;
}

}  // namespace dosagepad
