// Dosage forms: eight codes ("mixed" takes everything else), their labels,
// and the English words by which a drug name may end in its form.
#include "internal.hpp"

#include <algorithm>
#include <iterator>

namespace dosagepad {

namespace {

// The code and the words must be written in lower case, because form_code and strip_form_words
// lower-case their input before comparing.
struct Form {
    const char *code, *ar, *en, *short_en;
    std::vector<const char *> words;
};

// A row's position is also its index in st.form_labels, and "mixed" must stay last because kMixed
// is taken from the end of the table.
const Form kForms[] = {
    {"tablet", "أقراص", "Tablet", "Tab", {"tablet", "tablets", "tab"}},
    {"capsule", "كبسولات", "Capsule", "Cap", {"capsule", "capsules", "cap"}},
    {"syrup", "شراب", "Syrup", "Syr", {"syrup", "syr"}},
    {"suspension", "معلق", "Suspension", "Susp", {"suspension", "susp"}},
    {"mouthwash", "مضمضة", "Mouthwash", "Mouthwash", {"mouthwash", "mouth rinse", "mouthrinse"}},
    {"gel", "جل", "Gel", "Gel", {"gel"}},
    {"drop", "قطرات", "Drops", "Drops", {"drop", "drops"}},
    {"mixed", "متنوع", "Mixed", "", {}},
};
constexpr size_t kMixed = std::size(kForms) - 1;

// A null from the lookup means either a missing key or a raised Python error, so the error is
// checked before an unknown code falls back to kMixed.
size_t index_of(py::handle code) {
    PyObject *i = PyDict_GetItemWithError(st.form_index.ptr(), code.ptr());
    if (!i) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return kMixed;
    }
    return static_cast<size_t>(PyLong_AsSsize_t(i));
}

}  // namespace

// Must run before the other functions here, which read the labels, index and suffixes it stores in
// st.
void register_forms(py::module_ &m) {
    py::dict index, meta, tokens;
    py::list allowed;
    std::vector<std::string> words;
    st.form_labels.resize(std::size(kForms));
    for (size_t i = 0; i < std::size(kForms); ++i) {
        const Form &f = kForms[i];
        FormLabels &l = st.form_labels[i];
        l.code.set(py::reinterpret_steal<py::object>(sup::check(PyUnicode_InternFromString(f.code))));
        l.ar.set(sup::text(f.ar));
        l.en.set(sup::text(f.en));
        l.short_en.set(sup::text(f.short_en));
        index[l.code.get()] = py::int_(i);
        allowed.append(l.code.obj());
        meta[l.code.get()] = py::dict(py::arg("ar") = l.ar.obj(), py::arg("en") = l.en.obj(), py::arg("short_en") = l.short_en.obj());
        // A form without words ("mixed") keeps its labels and allowed code but gets no entry in
        // _FORM_TOKENS.
        if (f.words.empty()) continue;
        py::tuple list(f.words.size());
        for (size_t k = 0; k < f.words.size(); ++k) {
            list[k] = sup::text(f.words[k]);
            if (std::find(words.begin(), words.end(), f.words[k]) == words.end()) words.emplace_back(f.words[k]);
        }
        tokens[l.code.get()] = list;
    }
    // strip_form_words stops at the first suffix that matches, so longer words are tried first;
    // words of equal length keep the table's order.
    std::stable_sort(words.begin(), words.end(), [](const std::string &a, const std::string &b) {
        return a.size() > b.size();  // ASCII words: bytes are characters
    });
    py::tuple suffixes(words.size());
    // The leading blank lets a word match only when it stands apart: "Brandex tab" ends in " tab",
    // while "Brandextab" or a bare "tab" does not.
    for (size_t k = 0; k < words.size(); ++k) suffixes[k] = sup::text(" " + words[k]);
    st.form_index.set(index);
    st.form_suffixes.set(suffixes);

    m.attr("_ALLOWED_DOSAGE_FORMS") = py::frozenset(allowed);
    m.attr("_DOSAGE_FORM_META") = meta;
    m.attr("_FORM_TOKENS") = tokens;
}

// Only the codes themselves are recognised, not the form words: "Tablet" gives "tablet", but
// "tablets" gives "mixed", as does empty text.
py::str form_code(py::handle value) {
    py::str text = sup::str_none_as_empty(value);
    if (!is_empty(text)) {
        py::str code = sup::lower(sup::strip(text));
        size_t i = index_of(code);
        if (i != kMixed) return py::reinterpret_borrow<py::str>(st.form_labels[i].code.get());
    }
    return py::reinterpret_borrow<py::str>(st.form_labels[kMixed].code.get());
}

py::object normalize_dosage_form(py::handle value) { return form_code(value); }

py::object dosage_form_label(py::handle value, py::handle language, py::handle short_) {
    const FormLabels &l = st.form_labels[index_of(form_code(value))];
    // The short label wins over the language. For "mixed" it is empty, so format_drug_display_name
    // adds no form to the line.
    if (sup::truthy(short_)) return l.short_en.obj();
    return is_en(language_of(language)) ? l.en.obj() : l.ar.obj();
}

// Every form word is a candidate whatever `dosage_form` names: the form's own
// words are among them already.
py::object strip_form_words(py::handle value, py::handle /*dosage_form*/) {
    py::str text = collapse(sup::str_none_as_empty(value));
    if (is_empty(text)) return text;
    py::str lowered = sup::lower(text);
    for (py::handle suffix : py::reinterpret_borrow<py::tuple>(st.form_suffixes.get())) {
        Py_ssize_t hit = PyUnicode_Tailmatch(lowered.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (hit < 0) throw py::error_already_set();
        if (!hit) continue;
        // The cut is made in text, not in its lower-cased copy, so the name keeps its capitals:
        // "Brandex Tablets" has 15 characters, less 8 for " tablets", leaving "Brandex".
        Py_ssize_t keep = std::max<Py_ssize_t>(0, PyUnicode_GET_LENGTH(text.ptr()) - PyUnicode_GET_LENGTH(suffix.ptr()));
        py::str rest = py::reinterpret_steal<py::str>(sup::check(PyUnicode_Substring(text.ptr(), 0, keep)));
        // One suffix at most is removed: "Brandex syrup susp" becomes "Brandex syrup".
        return collapse(rest);
    }
    return text;
}

}  // namespace dosagepad
