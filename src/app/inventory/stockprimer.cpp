// The catalogue of scientific consumption baselines and its suggestions.
//
// The catalogue is a JSON file in `baselines/` beside this module, read on
// first use and kept for the life of the process (a failed read is tried
// again on the next call). A suggestion is made for every catalogue profile
// of the requested material category, scored by how its usage category fits
// the procedure's category and name (100 equal, 70 one contains the other,
// else 0), and the list is ranked by score, usage category and catalogue id.
#include <sup/module.hpp>
#include <sup/names.hpp>
#include <sup/orm.hpp>
#include <sup/py.hpp>

#include <algorithm>
#include <vector>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

// catalog() reads the path and the kept document through these globals and stores the document
// there, so setting the module attributes _CATALOG_PATH or _catalog_document from Python changes
// what the next call uses.
sup::Globals G;
struct State {
    sup::Imported pathlib{"pathlib"};
    // Filled when the module is initialised, before catalog() can be called from Python.
    sup::Keep path_type;  // pathlib.Path
};
State st;

constexpr Py_ssize_t kSummaryLength = 500;

// mapping.get(key, dflt)
py::object entry(py::handle mapping, const char *key, py::handle dflt = Py_None) {
    // The default stands in for an absent key, not for a stored None, which is returned as it is.
    // PyDict_GetItemString gives a borrowed reference, hence the borrow here; stealing it would
    // drop a reference the dict still owns.
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemString(mapping.ptr(), key);
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return mapping.attr("get")(key, dflt);
}

// The text of a catalogue value: str(value or "")
py::str entry_text(py::handle mapping, const char *key) { return sup::str_or_empty(entry(mapping, key)); }

// The default replaces an absent key as well as a null or empty value, since entry_text turns all
// of these into an empty text.
py::str text_or(py::handle mapping, const char *key, const char *dflt) {
    py::str t = entry_text(mapping, key);
    return PyUnicode_GET_LENGTH(t.ptr()) ? t : py::str(dflt);
}

py::str replace(py::handle s, const char *old, const char *with) {
    return py::reinterpret_steal<py::str>(sup::check(PyUnicode_Replace(s.ptr(), py::str(old).ptr(), py::str(with).ptr(), -1)));
}


// Brings categories and names into one comparable form: " Light-Cured Resin " becomes
// "light_cured_resin", and None becomes an empty text. Trimming comes first, so outer spaces
// vanish instead of turning into underscores; each inner space or hyphen gives its own underscore.
py::str norm(py::handle value) {
    py::str s = sup::lower(sup::stripped_str_or_empty(value));
    return replace(replace(s, "-", "_"), " ", "_");
}

// Callers get the kept document itself, not a copy, so changing it would change later suggestions
// too.
py::object catalog() {
    py::object doc = G("_catalog_document");
    if (!doc.is_none()) return doc;
    py::object path = st.path_type.call(G("_CATALOG_PATH"));
    doc = sup::json_loads(path.attr("read_text")("encoding"_a = "utf-8"));
    // Stored after reading and parsing have both succeeded; an exception before this point leaves
    // None in place, which is what makes the next call try again.
    if (PyDict_SetItemString(G.dict().ptr(), "_catalog_document", doc.ptr()) < 0) throw py::error_already_set();
    return doc;
}

// Builds a new dict of four texts, so other keys of the catalogue entry don't reach the caller and
// the kept document isn't shared through it.
py::object source_record(py::handle source) {
    return py::dict("id"_a = entry_text(source, "id"), "publisher"_a = entry_text(source, "publisher"),
                    "title"_a = entry_text(source, "title"), "url"_a = entry_text(source, "url"));
}

// Scans the sources in catalogue order, and the first of several with the same id wins. Both sides
// are compared as text, so a numeric id 7 finds the source "7". An unknown id gives None.
py::object find_source(py::handle doc, py::handle source_id) {
    py::str wanted = sup::str_or_empty(source_id);
    for (py::handle source : entry(doc, "sources", py::list()))
        if (sup::equals(entry_text(source, "id"), wanted)) return source_record(source);
    return py::none();
}

py::object source_summary(py::handle source_id) { return find_source(catalog(), source_id); }

// Expects texts already passed through norm. The two passes matter: with usage "filling" and
// tokens "filling_large" and "filling", a single pass would stop at 70 on the first token, whereas
// the exact match on the second gives 100. Without tokens the score is 0.
int match_score(py::handle usage, const std::vector<py::str> &tokens) {
    for (const py::str &token : tokens)
        if (sup::equals(usage, token)) return 100;
    for (const py::str &token : tokens)
        if (sup::contains(token, usage) || sup::contains(usage, token)) return 70;
    return 0;
}

// Baseline and range values are passed on as the catalogue holds them and may be None, while
// descriptive fields are turned into text.
py::dict suggestion(py::handle doc, py::handle profile, int score) {
    py::list sources;
    py::list pieces;
    for (py::handle source_id : entry(profile, "source_ids", py::list())) {
        py::object source = find_source(doc, source_id);
        // An id without a matching source is left out of both the source list and the summary, so
        // the two stay in step.
        if (source.is_none()) continue;
        sources.append(source);
        pieces.append(py::str("{}: {}").format(source["publisher"], source["title"]));
    }
    py::str summary = py::str("; ").attr("join")(pieces);
    // Length and cut count code points, not bytes, so a character outside ASCII is not split into
    // broken bytes. The cut may fall inside a title; the list of sources stays complete.
    if (PyUnicode_GET_LENGTH(summary.ptr()) > kSummaryLength)
        summary = py::reinterpret_steal<py::str>(sup::check(PyUnicode_Substring(summary.ptr(), 0, kSummaryLength)));

    return py::dict("catalog_id"_a = entry_text(profile, "id"),
                    "material_category"_a = entry_text(profile, "material_category"),
                    "usage_category"_a = entry_text(profile, "usage_category"),
                    "suggested_baseline"_a = entry(profile, "baseline_value"),
                    "baseline_unit"_a = entry_text(profile, "baseline_unit"), "range_min"_a = entry(profile, "range_min"),
                    "range_max"_a = entry(profile, "range_max"), "confidence"_a = text_or(profile, "confidence", "Manual"),
                    "evidence_grade"_a = text_or(profile, "evidence_grade", "Manual"),
                    "reference_product"_a = entry_text(profile, "reference_product"), "sources"_a = sources,
                    "source_summary"_a = summary,
                    "auto_seed_allowed"_a = py::bool_(sup::truthy(entry(profile, "auto_seed_allowed"))),
                    "baseline_mode"_a = entry_text(profile, "baseline_mode"),
                    "safety_note"_a = entry_text(profile, "safety_note"), "match_score"_a = score);
}

int code_point_order(py::handle a, py::handle b) {
    int r = PyUnicode_Compare(a.ptr(), b.ptr());
    // PyUnicode_Compare returns -1 both for "less" and for failure, so the error state has to tell
    // them apart.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

py::object scientific_suggestions(py::handle material_category, py::handle procedure_category,
                                  py::handle procedure_name) {
    py::str material = norm(material_category);
    std::vector<py::str> tokens;
    for (py::handle raw : {procedure_category, procedure_name}) {
        py::str token = norm(raw);
        // An empty token would count as contained in any usage category and lift it to 70, so it
        // is dropped here.
        if (PyUnicode_GET_LENGTH(token.ptr()) == 0 || sup::str_eq(token, "general")) continue;
        // There are at most two tokens, so comparing with the first is enough to avoid a
        // duplicate.
        if (tokens.empty() || !sup::equals(tokens.front(), token)) tokens.push_back(token);
    }

    py::object doc = catalog();
    struct Ranked {
        int score;
        py::dict record;
    };
    std::vector<Ranked> ranked;
    for (py::handle profile : entry(doc, "profiles", py::list())) {
        if (!sup::equals(norm(entry(profile, "material_category")), material)) continue;
        // The score ranks a profile but never excludes it; the material category alone decides
        // whether it is listed.
        int score = match_score(norm(entry(profile, "usage_category")), tokens);
        ranked.push_back({score, suggestion(doc, profile, score)});
    }
    // With scores 70 "b", 100 "z" and 70 "a" the order becomes "z", "a", "b". The texts compared
    // are the catalogue's own spelling, not the normalised one, so upper case sorts before lower
    // case. Profiles equal in all three keys keep their catalogue order because the sort is
    // stable.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked &a, const Ranked &b) {
        if (a.score != b.score) return a.score > b.score;
        int usage = code_point_order(a.record["usage_category"], b.record["usage_category"]);
        if (usage != 0) return usage < 0;
        return code_point_order(a.record["catalog_id"], b.record["catalog_id"]) < 0;
    });
    py::list out;
    for (Ranked &r : ranked) out.append(r.record);
    return out;
}

}  // namespace

SUP_MODULE(stockprimer, "Scientific consumption baselines and their suggestions.") {
    G.bind(m);
    py::object path_type = st.pathlib.attr("Path");
    st.path_type.set(path_type);
    // resolve() makes the path absolute at import, so a later change of the working directory
    // doesn't affect the first read.
    m.attr("_CATALOG_PATH") = path_type(m.attr("__file__"))
                                  .attr("resolve")()
                                  .attr("parent")
                                  .attr("joinpath")("baselines", "consumption_baselines_v1.json");
    // None marks the catalogue as not read yet; catalog() tests for exactly this value.
    m.attr("_catalog_document") = py::none();
    sup::def(m, "_norm(value)", &norm);
    sup::def(m, "catalog()", &catalog,
             "Returns the catalogue of scientific consumption baselines (the dict of the bundled\n"
             "consumption_baselines_v1.json), read once and then kept for the process.\n"
             "Raises OSError when the file cannot be read and ValueError when it is no valid JSON.");
    sup::def(m, "_source_summary(source_id)", &source_summary);
    // Callers must pass the arguments by keyword. If both procedure arguments are left at their
    // defaults, no token remains, each profile scores 0 and the list is ordered by usage category
    // and id alone.
    sup::def(m, "scientific_suggestions(*, material_category, procedure_category='', procedure_name='')",
             &scientific_suggestions,
             "Returns the catalogue's baseline profiles for a material category as a list of\n"
             "suggestion dicts (baseline, unit, range, confidence, evidence grade, sources and a source\n"
             "summary of at most 500 characters, match_score), best first: a profile whose usage\n"
             "category equals the procedure category or name scores 100, one that contains or is\n"
             "contained in it 70, others 0. Categories compare trimmed, lowercased, with '-' and ' '\n"
             "read as '_'; 'general' matches nothing. Raises what catalog() raises.");
}
