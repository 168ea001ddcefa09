// Dosage instructions between Arabic and English.
//
// A translation normalises the text in line mode, detects the source script
// when no source language is given, and rewrites each line in three passes:
// the hour and day rules (numbers copied as matched), the ordered phrase
// table of the direction, and a clean-up (no white space before an ASCII
// comma, no double spaces, edge punctuation stripped). Every rewrite is a
// `re` substitution with a pattern compiled at load.
//
// No rewrite changes a dose. English-side patterns carry word boundaries,
// and the "1 tablet" family refuses a number ("½" or a digit) before the
// "1", directly or across a blank, a decimal separator (".", "," or U+066B),
// a range mark ("-", "–", "/") or "to": "21 tablets", "0.1 tablet",
// "0.5-1 tablet" and "1/2 to 1 tablet" keep every figure. On the Arabic side
// a count before "قرص", "قرص فوار" or "كبسولة" (a number, "½" or a fraction
// word) is kept and the English noun follows it, in the plural above one;
// "مرة" after a number is "times"; the nouns are rewritten only as whole
// words (an Arabic letter or mark on either side refuses them), apart from
// the definite article and its joined forms before them, which read "the".
//
// Every number a pattern starts with is guarded against a digit before it
// and taken possessively, and white space between items is possessive too:
// a long run of digits or blanks is scanned once, never split every way.
// Only single items are possessive: the interpreter's engine (3.11.2) lets a
// possessive optional group match where its body fails ("(?:\.\d)?+x" finds
// ".x"), so groups stay ordinary.
//
// Each step also names a literal that every match of its pattern contains.
// A line without that literal cannot match, so the substitution is skipped;
// the result is the same, only the work is saved. Arabic letters have no
// case, so on the Arabic side the literal is a plain substring test. On the
// English side the line is folded the way `re` compares letters without case
// (ASCII letters lower-cased, U+0130 and U+0131 as "i", U+017F as "s",
// U+212A as "k", any other non-ASCII character matching no ASCII letter).
#include "internal.hpp"

#include <iterator>

namespace dosagepad {

sup::Name n_ar{"ar"}, n_en{"en"};

namespace {

struct Step {
    const char *pattern;
    const char *replacement;  // fixed text, or a template of the rule's groups
    const char *literal;
};

// An Arabic letter or mark (the digits, punctuation and separators of the
// block excluded): a dose word next to one is part of a longer word.
#define AR_LETTER R"([\u0610-\u061A\u0620-\u065F\u066E-\u06D3\u06D5-\u06EF\u06FA-\u06FF])"
#define NOT_AFTER "(?!" AR_LETTER ")"
// A dose word standing alone: no letter before it, and no number before it,
// directly or across a blank, a decimal separator or a range mark (those
// before a count are taken by the count steps first).
#define LONE                                                                                        \
    "(?<!" AR_LETTER ")"                                                                           \
    R"((?<![\d½])(?<![\d½][\s.,٫/–-])(?<![\d½]\s[.,٫/–-])(?<![\d½][.,٫/–-]\s)(?<![\d½]\s[.,٫/–-]\s))"
// A count before a dose word: group 1 a number ("2", "0.5", "1,5", "0٫5",
// "1/2", "1½", "½"), group 2 a fraction word, also the end of a longer word
// ("وربع", "أربع"): a count is never taken for the "1" of a lone noun.
#define COUNT                                                                                       \
    R"((?:(?<![\d.,٫/])(\d++(?:[.,٫/]\d++)?½?|½)\s*+|(نصف|ربع|ثلث)\s++))"
// The definite article, alone or joined to "و", "ب" or "ل", before a dose word.
#define ARTICLE "(?<!" AR_LETTER R"()(وال|بال|لل|ال))"
// "1 tablet" and the like, refused after a number, directly or across a
// blank, a separator or "to", and after a fraction word (and, by NOT_AFTER,
// before an Arabic letter that would make the Arabic word a longer one).
#define ONE                                                                                         \
    R"(\b(?<![\d½][\s.,٫/–-])(?<![\d½]\s[.,٫/–-])(?<![\d½][.,٫/–-]\s)(?<![\d½]\s[.,٫/–-]\s))"   \
    R"((?<![\d½]to\s)(?<![\d½]\sto\s)(?<!نصف\s)(?<!ربع\s)(?<!ثلث\s)1 )"

// Phrase table, Arabic to English, in order (case-insensitive).
const Step kArToEn[] = {
    {R"(الجرعة\s*تحدد\s*بالوزن)", "Dose is weight-based", "الجرعة"},
    {R"(غالبا|غالبًا)", "usually", "غالب"},
    {R"(عادة)", "usually", "عادة"},
    {R"(عند\s+اللزوم)", "as needed", "اللزوم"},
    {R"(حسب\s+الحاجة)", "when needed", "الحاجة"},
    {R"(حسب\s+تعليمات\s+الطبيب)", "as directed by the doctor", "تعليمات"},
    {R"(حسب\s+تقييم\s+الطبيب)", "as directed by the doctor", "تقييم"},
    {R"(بعد\s+الأكل)", "after meals", "الأكل"},
    {R"(قبل\s+الإفطار)", "before breakfast", "الإفطار"},
    {R"(قبل\s+الأكل|قبل\s+الطعام)", "before meals", "قبل"},
    {R"(مرة\s+يومي(?:ا|ًا))", "once daily", "مرة"},
    {R"(مرتين\s+يومي(?:ا|ًا))", "twice daily", "مرتين"},
    {R"(عدة\s+مرات\s+يومي(?:ا|ًا))", "several times daily", "عدة"},
    {R"(يوضع)", "apply", "يوضع"},
    {R"(طبقة\s+رقيقة)", "a thin layer", "رقيقة"},
    {R"(على\s+المنطقة\s+المصابة)", "to the affected area", "المصابة"},
    {R"(على\s+المنطقة)", "to the area", "المنطقة"},
    {R"(موضعي(?:ا|ًا))", "topically", "موضعي"},
    {R"(داخل\s+الفم)", "inside the mouth", "داخل"},
    {R"(بعد\s+تنظيف\s+الفم)", "after oral cleaning", "تنظيف"},
    {R"(مضمضة)", "rinse", "مضمضة"},
    {R"(بكميات\s+صغيرة)", "in small amounts", "بكميات"},
    {LONE R"(قرص\s+فوار)" NOT_AFTER, "1 effervescent tablet", "فوار"},
    {LONE R"(قرص)" NOT_AFTER, "1 tablet", "قرص"},
    {LONE R"(كبسولة)" NOT_AFTER, "1 capsule", "كبسولة"},
    {R"(شراب)", "syrup", "شراب"},
    {R"(جل)", "gel", "جل"},
    {R"(مرة)", "once", "مرة"},
    {R"(يومي(?:ا|ًا))", "daily", "يومي"},
    {R"(لمدة\s+قصيرة)", "for a short period", "قصيرة"},
};

// Phrase table, English to Arabic, in order (case-insensitive).
const Step kEnToAr[] = {
    {R"(\bdose is weight-based\b)", "الجرعة تُحدد بالوزن", "weight"},
    {R"(\busually\b)", "غالبًا", "usually"},
    {R"(\bas needed\b)", "عند اللزوم", "needed"},
    {R"(\bwhen needed\b)", "حسب الحاجة", "needed"},
    {R"(\bas directed by the doctor\b)", "حسب تعليمات الطبيب", "directed"},
    {R"(\bafter meals?\b)", "بعد الأكل", "meal"},
    {R"(\bbefore breakfast\b)", "قبل الإفطار", "breakfast"},
    {R"(\bbefore meals?\b)", "قبل الأكل", "meal"},
    {R"(\bonce daily\b)", "مرة يوميًا", "once"},
    {R"(\btwice daily\b)", "مرتين يوميًا", "twice"},
    {R"(\bseveral times daily\b)", "عدة مرات يوميًا", "several"},
    {R"(\bapply\b)", "يوضع", "apply"},
    {R"(\ba thin layer\b)", "طبقة رقيقة", "thin"},
    {R"(\bto the affected area\b)", "على المنطقة المصابة", "affected"},
    {R"(\bto the area\b)", "على المنطقة", "area"},
    {R"(\btopically\b)", "موضعيًا", "topically"},
    {R"(\binside the mouth\b)", "داخل الفم", "mouth"},
    {R"(\bafter oral cleaning\b)", "بعد تنظيف الفم", "oral"},
    {R"(\brinse\b)", "مضمضة", "rinse"},
    {R"(\bin small amounts\b)", "بكميات صغيرة", "amounts"},
    {ONE R"(effervescent tablet\b)" NOT_AFTER, "قرص فوار", "effervescent"},
    {ONE R"(tablet\b)" NOT_AFTER, "قرص", "tablet"},
    {ONE R"(capsule\b)" NOT_AFTER, "كبسولة", "capsule"},
    {R"(\bsyrup\b)", "شراب", "syrup"},
    {R"(\bgel\b)", "جل", "gel"},
    {R"(\bfor a short period\b)", "لمدة قصيرة", "period"},
};

// Hour and day rules, Arabic to English (case-sensitive). The first two take
// an optional second number: their replacement is built by `range_text`.
// Hours take a second number after a blank, a dash or both; times daily only
// after a dash ("1 3 مرات" is two figures, not a range).
const Step kHoursArToEn[] = {
    {R"(كل\s++(\d++)\s*+[–-]?\s*+(\d++)?\s*+ساع(?:ة|ات))", nullptr, "كل"},
    {R"((?<!\d)(\d++)\s*+(?:[–-]\s*+(\d++)?\s*+)?مرات\s++يومي(?:ا|ًا))", nullptr, "مرات"},
    {R"(لمدة\s++(\d++)\s*+أيام?)", R"(for \1 days)", "لمدة"},
    {R"((?<!\d)(\d++)\s*+ثانية)", R"(\1 seconds)", "ثانية"},
};

// Counts before a dose word, Arabic to English (case-sensitive), run between
// the hour and day rules and the phrase table. The first four build their
// replacement (`dose_count`, `dose_with_article`).
const Step kCountsArToEn[] = {
    {COUNT R"((قرص\s++فوار|قرص))" NOT_AFTER, nullptr, "قرص"},
    {COUNT R"((كبسولة))" NOT_AFTER, nullptr, "كبسولة"},
    {ARTICLE R"((قرص\s++فوار|قرص))" NOT_AFTER, nullptr, "قرص"},
    {ARTICLE R"((كبسولة))" NOT_AFTER, nullptr, "كبسولة"},
    {R"((?<!\d)(\d++)\s*+مرة)", R"(\1 times)", "مرة"},
};

// Hour and day rules, English to Arabic (case-insensitive).
const Step kHoursEnToAr[] = {
    {R"(\bevery\s++(\d++)\s*+-\s*+(\d++)\s*+hours?\b)", R"(كل \1-\2 ساعات)", "hour"},
    {R"(\bevery\s++(\d++)\s*+hours?\b)", R"(كل \1 ساعات)", "hour"},
    {R"(\b(?<!\d)(\d++)\s*+-\s*+(\d++)\s*+times\s*+daily\b)", R"(\1-\2 مرات يوميًا)", "times"},
    {R"(\b(?<!\d)(\d++)\s*+times\s*+daily\b)", R"(\1 مرات يوميًا)", "times"},
    {R"(\bfor\s++(\d++)\s*+days?\b)", R"(لمدة \1 أيام)", "day"},
    {R"(\b(?<!\d)(\d++)\s*+seconds?\b)", R"(\1 ثانية)", "second"},
};

py::str code(const sup::Name &language) { return py::reinterpret_borrow<py::str>(language.get()); }

struct Direction {
    const std::vector<Compiled> *rules, *counts, *table;  // counts may be null
    bool latin;
};

// The line as `re` sees its letters without case, one byte per character.
std::string fold(PyObject *s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    std::string out(static_cast<size_t>(n), '\x80');
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        char f = '\x80';
        if (c < 0x80)
            f = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
        else if (c == 0x0130 || c == 0x0131)
            f = 'i';
        else if (c == 0x017F)
            f = 's';
        else if (c == 0x212A)
            f = 'k';
        out[static_cast<size_t>(i)] = f;
    }
    return out;
}

bool holds(py::handle line, py::handle literal) {
    Py_ssize_t at = PyUnicode_Find(line.ptr(), literal.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw py::error_already_set();
    return at >= 0;
}

// sub(repl, line) of a pattern's bound `sub`.
py::str call_sub(py::handle sub, py::handle repl, py::handle line) {
    PyObject *args[] = {repl.ptr(), line.ptr()};
    return py::reinterpret_steal<py::str>(sup::check(PyObject_Vectorcall(sub.ptr(), args, 2, nullptr)));
}

// One line through a list of steps, each on the result of the one before.
class Line {
public:
    Line(py::str text, bool latin) : text_(std::move(text)), latin_(latin) {
        if (latin_) folded_ = fold(text_.ptr());
    }
    void run(const std::vector<Compiled> &steps) {
        for (const Compiled &step : steps) {
            bool may_match = latin_ ? folded_.find(step.folded) != std::string::npos
                                    : holds(text_, step.literal.get());
            if (!may_match) continue;
            py::str next = call_sub(step.sub.get(), step.replacement.get(), text_);
            if (next.ptr() == text_.ptr()) continue;
            text_ = std::move(next);
            if (latin_) folded_ = fold(text_.ptr());
        }
    }
    py::str take() { return std::move(text_); }

private:
    py::str text_;
    bool latin_;
    std::string folded_;
};

bool has_space_run(PyObject *s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    bool prev = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        bool space = Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i));
        if (space && prev) return true;
        prev = space;
    }
    return false;
}

// White space before an ASCII comma goes, runs of white space become one
// space, and " ,؛;.-" are stripped from both ends.
py::str clean_up(py::str line) {
    if (holds(line, st.comma.get())) line = call_sub(st.space_comma_sub.get(), st.comma.get(), line);
    if (has_space_run(line.ptr())) line = call_sub(st.space_run_sub.get(), st.space.get(), line);
    return py::reinterpret_steal<py::str>(
        sup::check(PyObject_CallFunctionObjArgs(st.str_strip.ptr(), line.ptr(), st.edge.ptr(), nullptr)));
}

const Direction kArabicToEnglish{&st.hours_ar_en, &st.counts_ar_en, &st.table_ar_en, false};
const Direction kEnglishToArabic{&st.hours_en_ar, nullptr, &st.table_en_ar, true};

py::str translate_line(const Direction &d, py::str line) {
    Line l(std::move(line), d.latin);
    l.run(*d.rules);
    if (d.counts) l.run(*d.counts);
    l.run(*d.table);
    return clean_up(l.take());
}

// "every " + first [+ "-" + second] + " hours" and the like: the rules whose
// second number is optional.
py::object range_text(py::handle match, const char *prefix, const char *suffix) {
    py::tuple groups = match.attr("groups")();
    std::string out = prefix;
    out += sup::utf8(groups[0]);
    if (!groups[1].is_none()) {
        out += "-";
        out += sup::utf8(groups[1]);
    }
    out += suffix;
    return sup::text(out);
}

py::object every_hours(py::handle match) { return range_text(match, "every ", " hours"); }
py::object times_daily(py::handle match) { return range_text(match, "", " times daily"); }

// The English noun of a dose word matched on the Arabic side.
std::string dose_noun(py::handle word, bool plural) {
    std::string w = sup::utf8(word);
    std::string noun = w == "قرص" ? "tablet" : w == "كبسولة" ? "capsule" : "effervescent tablet";
    return plural ? noun + "s" : noun;
}

// Digits of `s` from `at` up to the first non-digit, leading zeros dropped.
std::string digit_run(PyObject *s, Py_ssize_t &at) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    std::string out;
    for (; at < n; ++at) {
        int d = Py_UNICODE_TODECIMAL(PyUnicode_READ_CHAR(s, at));
        if (d < 0) break;
        if (out.empty() && d == 0) continue;
        out += static_cast<char>('0' + d);
    }
    return out;
}

bool greater(const std::string &a, const std::string &b) {
    return a.size() != b.size() ? a.size() > b.size() : a > b;
}

// Whether a count ("2", "0.5", "1,5", "1/2", "1½") is above one.
bool above_one(py::handle count) {
    PyObject *s = count.ptr();
    Py_ssize_t at = 0, n = PyUnicode_GET_LENGTH(s);
    std::string whole = digit_run(s, at);
    if (at < n && PyUnicode_READ_CHAR(s, at) == '/') {
        ++at;
        return greater(whole, digit_run(s, at));
    }
    if (greater(whole, "1")) return true;
    if (whole != "1") return false;
    for (; at < n; ++at) {  // the part after the separator, or "½"
        Py_UCS4 c = PyUnicode_READ_CHAR(s, at);
        if (c == 0x00BD || Py_UNICODE_TODECIMAL(c) > 0) return true;
    }
    return false;
}

// The count as written, then the English noun (plural above one).
py::object dose_count(py::handle match) {
    py::object number = match.attr("group")(1);
    py::object count = number.is_none() ? match.attr("group")(2) : number;
    bool plural = !number.is_none() && above_one(number);
    return sup::text(sup::utf8(count) + " " + dose_noun(match.attr("group")(3), plural));
}

// The article and its joined conjunction or preposition, then the noun.
py::object dose_with_article(py::handle match) {
    std::string article = sup::utf8(match.attr("group")(1));
    const char *lead = article == "وال" ? "and the " : article == "بال" ? "with the " : article == "لل" ? "for the " : "the ";
    return sup::text(lead + dose_noun(match.attr("group")(2), false));
}

void compile_steps(const Step *steps, size_t n, std::vector<Compiled> &out, py::handle compile, int flags, bool latin) {
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
        out[i].pattern.set(compile(sup::text(steps[i].pattern), flags));
        out[i].sub.set(out[i].pattern.attr("sub"));
        if (steps[i].replacement) out[i].replacement.set(sup::text(steps[i].replacement));
        out[i].literal.set(sup::text(steps[i].literal));
        out[i].folded = latin ? steps[i].literal : nullptr;
    }
}

py::tuple table_attr(const Step *steps, const std::vector<Compiled> &compiled, size_t n) {
    py::tuple t(n);
    for (size_t i = 0; i < n; ++i) t[i] = py::make_tuple(compiled[i].pattern.obj(), sup::text(steps[i].replacement));
    return t;
}

py::object apply_rules(const Direction &d, py::handle text) {
    Line l(sup::str_none_as_empty(text), d.latin);
    l.run(*d.rules);
    return l.take();
}

}  // namespace

void register_instructions(py::module_ &m) {
    py::object re = sup::import("re");
    py::object compile = re.attr("compile");
    int ignorecase = re.attr("IGNORECASE").cast<int>();
    compile_steps(kHoursArToEn, std::size(kHoursArToEn), st.hours_ar_en, compile, 0, false);
    compile_steps(kCountsArToEn, std::size(kCountsArToEn), st.counts_ar_en, compile, 0, false);
    compile_steps(kHoursEnToAr, std::size(kHoursEnToAr), st.hours_en_ar, compile, ignorecase, true);
    compile_steps(kArToEn, std::size(kArToEn), st.table_ar_en, compile, ignorecase, false);
    compile_steps(kEnToAr, std::size(kEnToAr), st.table_en_ar, compile, ignorecase, true);
    st.hours_ar_en[0].replacement.set(sup::function(m, "_every_hours(match)", &every_hours));
    st.hours_ar_en[1].replacement.set(sup::function(m, "_times_daily(match)", &times_daily));
    py::object count = sup::function(m, "_dose_count(match)", &dose_count);
    py::object article = sup::function(m, "_dose_with_article(match)", &dose_with_article);
    for (int i : {0, 1}) st.counts_ar_en[i].replacement.set(count);
    for (int i : {2, 3}) st.counts_ar_en[i].replacement.set(article);

    st.comma.set(py::str(","));
    st.space.set(py::str(" "));
    st.edge.set(sup::text(" ,؛;.-"));
    st.str_strip.set(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type)).attr("strip"));
    st.space_comma_sub.set(compile(R"(\s+,)").attr("sub"));
    st.space_run_sub.set(compile(R"(\s{2,})").attr("sub"));

    m.attr("InstructionLanguage") = sup::import("typing", "Literal")[py::make_tuple("ar", "en")];
    m.attr("_ALLOWED_INSTRUCTION_LANGUAGES") = py::frozenset(py::make_tuple(code(n_ar), code(n_en)));
    m.attr("_AR_TO_EN_REPLACEMENTS") = table_attr(kArToEn, st.table_ar_en, std::size(kArToEn));
    m.attr("_EN_TO_AR_REPLACEMENTS") = table_attr(kEnToAr, st.table_en_ar, std::size(kEnToAr));
}

py::str language_of(py::handle value) {
    py::str text = sup::str_none_as_empty(value);
    if (is_empty(text)) return code(n_ar);
    py::str word = sup::lower(sup::strip(text));
    if (sup::str_eq(word, "en")) return code(n_en);
    return code(n_ar);
}

bool is_en(py::handle language) { return language.ptr() == n_en.ptr(); }

py::object normalize_instruction_language(py::handle value) { return language_of(value); }

py::object translate_instruction_text(py::handle text, py::handle target_language, py::handle source_language) {
    std::vector<py::str> lines = collapse_lines(sup::str_none_as_empty(text));
    if (lines.empty()) return py::reinterpret_borrow<py::str>(st.empty.get());
    py::str normalized = join_lines(lines);
    py::str target = language_of(target_language);
    py::str source_word = sup::str_none_as_empty(source_language);
    py::str source = !is_empty(source_word) ? language_of(source_word)
                     : has_arabic(normalized)  ? code(n_ar)
                                               : code(n_en);
    if (source.ptr() == target.ptr()) return is_en(target) ? normalized : latinize(normalized);

    const Direction &d = is_en(source) ? kEnglishToArabic : kArabicToEnglish;
    std::vector<py::str> kept;
    kept.reserve(lines.size());
    for (py::str &line : lines) {
        py::str out = translate_line(d, std::move(line));
        if (!is_empty(out)) kept.push_back(std::move(out));
    }
    py::str joined = sup::strip(join_lines(kept));
    if (!is_en(target)) joined = latinize(joined);
    return is_empty(joined) ? normalized : joined;
}

py::object replace_hours_and_days_ar_to_en(py::handle text) { return apply_rules(kArabicToEnglish, text); }
py::object replace_hours_and_days_en_to_ar(py::handle text) { return apply_rules(kEnglishToArabic, text); }

}  // namespace dosagepad
