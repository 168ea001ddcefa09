// Person names typed by different people compared on a normal form that
// drops what Arabic typing varies: invisible format characters (joiners,
// bidi marks and controls, zero-width spaces), compatibility forms, marks,
// tatweel, alef and hamza variants, teh marbuta / heh, alef maksura / yeh,
// white space and case. Pure text functions; the patterns and the table are
// built at load.
#include <sup/function.hpp>
#include <sup/module.hpp>
#include <sup/py.hpp>
#include <sup/typedtext.hpp>

namespace kinfinder {

namespace py = pybind11;

struct State {
    sup::Imported re{"re"};
    sup::Imported normalize{"unicodedata", "normalize"};
    sup::Keep diacritics_re;  // _DIACRITICS_RE
    sup::Keep space_re;       // _SPACE_RE
    sup::Keep char_map;       // _CHAR_MAP
    sup::Keep tatweel;        // _TATWEEL
    sup::Keep blank, empty;   // " ", ""
};
State st;

py::object sub(const sup::Keep &pattern, py::handle repl, py::handle text) {
    return pattern.get().attr("sub")(repl, text);
}

// _SPACE_RE.sub(" ", text).strip()
py::str tidy_space(py::handle text) { return sup::strip(sub(st.space_re, st.blank.get(), text)); }

py::object normalize_person_name(py::handle value) {
    py::object text = sup::visible_text(sup::str_or_empty(value));
    text = st.normalize.call("NFKC", text);
    text = sub(st.diacritics_re, st.empty.get(), text);
    text = text.attr("replace")(st.tatweel.get(), st.empty.get());
    text = text.attr("translate")(st.char_map.get());
    return sup::casefold(tidy_space(text));
}

py::object names_match(py::handle left, py::handle right) {
    py::object a = normalize_person_name(left);
    if (PyUnicode_GET_LENGTH(a.ptr()) == 0) return py::bool_(false);
    return py::bool_(sup::equals(a, normalize_person_name(right)));
}

py::object clean_display_name(py::handle value) { return tidy_space(sup::str_or_empty(value)); }

}  // namespace kinfinder

using namespace kinfinder;

SUP_MODULE(kinfinder, "Person-name matching across Arabic typing variants.") {
    py::object compile = st.re.attr("compile");
    st.blank.set(py::str(" "));
    st.empty.set(py::str(""));

    st.diacritics_re.set(compile(sup::text("[\u0610-\u061A\u064B-\u065F\u0670\u06D6-\u06ED]")));
    st.tatweel.set(sup::text("\u0640"));
    py::object maketrans = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type))
                               .attr("maketrans");
    st.char_map.set(maketrans(sup::text("\u0623\u0625\u0622\u0671\u0629\u0649"),
                              sup::text("\u0627\u0627\u0627\u0627\u0647\u064A")));
    st.space_re.set(compile(R"(\s+)"));
    m.attr("_DIACRITICS_RE") = st.diacritics_re.obj();
    m.attr("_TATWEEL") = st.tatweel.obj();
    m.attr("_CHAR_MAP") = st.char_map.obj();
    m.attr("_SPACE_RE") = st.space_re.obj();

    sup::def(m, "normalize_person_name(value)", &normalize_person_name,
             "Returns the form under which two spellings of a person's name compare equal: NFKC,\n"
             "Arabic diacritics and tatweel removed, alef, teh marbuta and alef maksura variants\n"
             "folded, blanks collapsed, casefolded; '' for None. Raises only what str(value) raises.");
    sup::def(m, "names_match(left, right)", &names_match,
             "Returns whether two names are the same person's name by normalize_person_name; False\n"
             "when the left one is blank. Raises only what str() raises.");
    sup::def(m, "clean_display_name(value)", &clean_display_name,
             "Returns the name as typed with its blanks collapsed and trimmed; '' for None. Raises only\n"
             "what str(value) raises.");
}
