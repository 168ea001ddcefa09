// Dosage instructions between Arabic and English.
//
// A translation normalises the text in line mode and takes each line in its
// reading form (text.cpp: format characters and tatweel out, presentation
// forms folded), which is also the text it returns; it detects the source script
// when no source language is given, and rewrites each line in three passes:
// the hour and day rules (numbers copied as matched), the ordered phrase
// table of the direction, and a clean-up (no white space before an ASCII
// comma, no double spaces, edge punctuation stripped). Every rewrite is a
// `re` substitution with a pattern compiled at load. Last, the translated
// line must keep the figures of the line it came from (quantities.cpp) and
// read the same dose for every dose word and the same frequencies, intervals
// and durations (reader.cpp, which knows none of these tables): when it does
// not, the line is kept as it came. Two lines
// where a quantity on one touches a dose word on the next, as written or as
// translated, are both kept as they came.
//
// Phrases are whole words. On the English side every pattern is bounded by
// `\b`; on the Arabic side no Arabic letter or mark may stand before a phrase
// or after it (its own trailing marks, a tanween say, are taken with it),
// apart from a joined conjunction, preposition or article before it (و, ب,
// ل, ال, وال, بال, لل), which reads "and", "with", "for", "the", "and the",
// "with the", "for the".
//
// Dose words are decided on the line as it came (its reading form), before
// any rewrite, and each match of a dose step takes its decision in turn:
//   - with a quantity after them ("قرص ونصف"), or with a neighbour the
//     closed lists do not know (quantities.cpp), the line stays untranslated:
//     a fraction is never left behind an English noun, and no "1" is added
//     beside a word that might be a quantity;
//   - with an article, "the tablet" and the like;
//   - after a figure after a Latin word ("Concor 5 قرص", "Panadol 2 قرص"),
//     a count or a strength no reader can tell, the line stays untranslated;
//   - with a quantity before them they keep it and become the English noun,
//     plural above one ("2 قرص" gives "2 tablets", "نص قرص" gives "نص
//     tablet", "30 قرص" gives "30 tablets"), but a number right after an
//     Arabic word on no list ("بروفين 400 قرص") leaves the line untranslated;
//   - with known neighbours only, "1 tablet", "1 capsule", "1 effervescent
//     tablet";
//   - "1 tablet" and the like in English become the Arabic noun only where
//     the closed lists allow it on both sides; elsewhere they stay as written.
// "مرة" after a number is "times"; the reader keeps the line as it came
// wherever that number may be a name's, a strength's, a time's or a date's.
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

#include <sup/closure.hpp>

#include <algorithm>
#include <iterator>

namespace dosagepad {

namespace {

// How a step's matches are replaced.
enum class Kind {
    fixed,    // the replacement text, or a template of the rule's groups
    built,    // a function of the match, set at registration
    phrase,   // an Arabic phrase as a whole word, its joined clitic read first (`phrase`)
    dose,     // an Arabic dose word, decided on the line as it came (`decide_dose`)
    one_dose  // an English "1 noun", decided on the line as it came (`decide_one`)
};

struct Step {
    const char *pattern;
    const char *replacement;
    const char *literal;
    Kind kind = Kind::fixed;
};

// An Arabic letter or mark (the digits, punctuation and separators of the
// block excluded), and the marks a word may end in.
#define AR_LETTER R"([\u0610-\u061A\u0620-\u065F\u066E-\u06D3\u06D5-\u06EF\u06FA-\u06FF])"
#define AR_MARKS R"([\u064B-\u065F\u0670]*+)"
#define NOT_AFTER "(?!" AR_LETTER ")"
#define WORD_START "(?<!" AR_LETTER ")"
// The end of a word that may carry marks after it (a tanween left behind).
#define WORD_END R"((?![\u0620-\u064A\u066E\u066F\u0671-\u06D3\u06D5\u06EE\u06EF\u06FA-\u06FF]))"
// An Arabic phrase: no letter before it but its joined clitic (group 1), no
// letter after it but its own marks.
#define CLITIC R"((وال|بال|لل|ال|و|ب|ل)?)"

// Phrase table, Arabic to English, in order (case-insensitive). Each
// pattern is taken as a whole word with its clitic (CLITIC, AR_MARKS).
const Step kArToEn[] = {
    {R"(الجرعة\s*تحدد\s*بالوزن)", "Dose is weight-based", "الجرعة", Kind::phrase},
    {R"(غالبا|غالبًا)", "usually", "غالب", Kind::phrase},
    {R"(عادة)", "usually", "عادة", Kind::phrase},
    {R"(عند\s+اللزوم)", "as needed", "اللزوم", Kind::phrase},
    {R"(حسب\s+الحاجة)", "when needed", "الحاجة", Kind::phrase},
    {R"(حسب\s+تعليمات\s+الطبيب)", "as directed by the doctor", "تعليمات", Kind::phrase},
    {R"(حسب\s+تقييم\s+الطبيب)", "as directed by the doctor", "تقييم", Kind::phrase},
    {R"(بعد\s+الأكل)", "after meals", "الأكل", Kind::phrase},
    {R"(قبل\s+الإفطار)", "before breakfast", "الإفطار", Kind::phrase},
    {R"(قبل\s+الأكل|قبل\s+الطعام)", "before meals", "قبل", Kind::phrase},
    {R"(مرة\s+يومي(?:ا|ًا))", "once daily", "مرة", Kind::phrase},
    {R"(مرتين\s+يومي(?:ا|ًا))", "twice daily", "مرتين", Kind::phrase},
    {R"(عدة\s+مرات\s+يومي(?:ا|ًا))", "several times daily", "عدة", Kind::phrase},
    {R"(يوضع)", "apply", "يوضع", Kind::phrase},
    {R"(طبقة\s+رقيقة)", "a thin layer", "رقيقة", Kind::phrase},
    {R"(على\s+المنطقة\s+المصابة)", "to the affected area", "المصابة", Kind::phrase},
    {R"(على\s+المنطقة)", "to the area", "المنطقة", Kind::phrase},
    {R"(موضعي(?:ا|ًا))", "topically", "موضعي", Kind::phrase},
    {R"(داخل\s+الفم)", "inside the mouth", "داخل", Kind::phrase},
    {R"(بعد\s+تنظيف\s+الفم)", "after oral cleaning", "تنظيف", Kind::phrase},
    {R"(مضمضة)", "rinse", "مضمضة", Kind::phrase},
    {R"(بكميات\s+صغيرة)", "in small amounts", "بكميات", Kind::phrase},
    {R"(قرص\s+فوار)", "1 effervescent tablet", "فوار", Kind::dose},
    {R"(قرص)", "1 tablet", "قرص", Kind::dose},
    {R"(كبسولة)", "1 capsule", "كبسولة", Kind::dose},
    {R"(شراب)", "syrup", "شراب", Kind::phrase},
    {R"(جل)", "gel", "جل", Kind::phrase},
    {R"(مرة)", "once", "مرة", Kind::phrase},
    {R"(يومي(?:ا|ًا))", "daily", "يومي", Kind::phrase},
    {R"(لمدة\s+قصيرة)", "for a short period", "قصيرة", Kind::phrase},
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
    {R"(\b1 effervescent tablet\b)" NOT_AFTER, "قرص فوار", "effervescent", Kind::one_dose},
    {R"(\b1 tablet\b)" NOT_AFTER, "قرص", "tablet", Kind::one_dose},
    {R"(\b1 capsule\b)" NOT_AFTER, "كبسولة", "capsule", Kind::one_dose},
    {R"(\bsyrup\b)", "شراب", "syrup"},
    {R"(\bgel\b)", "جل", "gel"},
    {R"(\bfor a short period\b)", "لمدة قصيرة", "period"},
};

// Hour and day rules, Arabic to English (case-sensitive), on whole words (a
// mark after the last, like the tanween of "يومياً", stays behind the English
// words). The first two take
// an optional second number: their replacement is built by `range_text`.
// Hours take a second number after a blank, a dash or both; times daily only
// after a dash ("1 3 مرات" is two figures, not a range).
const Step kHoursArToEn[] = {
    {WORD_START R"(كل\s++(\d++)\s*+[–-]?\s*+(\d++)?\s*+ساع(?:ة|ات))" WORD_END, nullptr, "كل", Kind::built},
    {R"((?<!\d)(\d++)\s*+(?:[–-]\s*+(\d++)?\s*+)?مرات\s++يومي(?:ا|ًا))" WORD_END, nullptr, "مرات", Kind::built},
    {WORD_START R"(لمدة\s++(\d++)\s*+أيام?)" WORD_END, R"(for \1 days)", "لمدة"},
    {R"((?<!\d)(\d++)\s*+ثانية)" WORD_END, R"(\1 seconds)", "ثانية"},
};

// "مرة" after a number, Arabic to English (case-sensitive), run between the
// hour and day rules and the phrase table.
const Step kTimesArToEn[] = {
    {R"((?<!\d)(\d++)\s*+مرة)" AR_MARKS NOT_AFTER, R"(\1 times)", "مرة"},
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

const Direction kArabicToEnglish{&st.hours_ar_en, &st.times_ar_en, &st.table_ar_en, false};
const Direction kEnglishToArabic{&st.hours_en_ar, nullptr, &st.table_en_ar, true};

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
std::string digit_run(const Chars &c, Py_ssize_t &at, Py_ssize_t end) {
    std::string out;
    for (; at < end; ++at) {
        int d = Py_UNICODE_TODECIMAL(c[at]);
        if (d < 0) break;
        if (out.empty() && d == 0) continue;
        out += static_cast<char>('0' + d);
    }
    return out;
}

bool greater(const std::string &a, const std::string &b) {
    return a.size() != b.size() ? a.size() > b.size() : a > b;
}

// Whether a quantity before a dose word counts above one: a number ("2",
// "0.5", "1,5", "1/2", "1½") by its value, a word by its table value.
bool above_one(const Chars &c, const Quantity &q) {
    if (!q.number) return q.value > 1;
    Py_ssize_t at = q.begin, n = q.end;
    std::string whole = digit_run(c, at, n);
    if (at < n && (c[at] == '/' || c[at] == 0x2044)) {
        ++at;
        return greater(whole, digit_run(c, at, n));
    }
    if (greater(whole, "1")) return true;
    if (whole != "1") return false;
    for (; at < n; ++at) {  // the part after the separator, or a vulgar fraction
        Py_UCS4 ch = c[at];
        if (is_vulgar(ch) || Py_UNICODE_TODECIMAL(ch) > 0) return true;
    }
    return false;
}

// What a joined clitic reads in English; `article` when it carries "the".
const char *clitic_lead(const std::string &clitic, bool &article) {
    article = clitic == "ال" || clitic == "وال" || clitic == "بال" || clitic == "لل";
    if (clitic == "ال") return "the ";
    if (clitic == "وال") return "and the ";
    if (clitic == "بال") return "with the ";
    if (clitic == "لل") return "for the ";
    if (clitic == "و") return "and ";
    if (clitic == "ب") return "with ";
    if (clitic == "ل") return "for ";
    return "";
}

std::string group_text(py::handle match, int g) {
    py::object t = match.attr("group")(g);
    return t.is_none() ? std::string() : sup::utf8(t);
}

// A character the English text of an Arabic phrase would join into one word
// or number with: a digit, a number mark or a Latin letter.
bool joins(Py_UCS4 ch) { return near_number(ch) || (ch < 0x80 && Py_UNICODE_ISALPHA(ch)); }

// The English of an Arabic phrase at [b, e) of the line, set apart by a space
// from a digit, number mark or Latin letter on either side.
py::object apart(const Chars &c, Py_ssize_t b, Py_ssize_t e, const std::string &text) {
    std::string out = b > 0 && joins(c[b - 1]) ? " " + text : text;
    if (e < c.n && joins(c[e])) out += " ";
    return sup::text(out);
}

struct Span {
    py::str line;
    Py_ssize_t begin, end;
};

Span span_of(py::handle match) {
    return {match.attr("string"), match.attr("start")().cast<Py_ssize_t>(), match.attr("end")().cast<Py_ssize_t>()};
}

// An Arabic phrase with its clitic: the clitic's English, then the step's text.
py::object phrase(py::handle english, py::handle match) {
    bool article = false;
    std::string text = clitic_lead(group_text(match, 1), article);
    text += sup::utf8(english);
    Span at = span_of(match);
    return apart(Chars(at.line.ptr()), at.begin, at.end, text);
}

// The decisions of the dose steps for the line being translated, by step
// index, taken in match order by the steps' replacement functions.
constexpr size_t kMaxSteps = 32;
static_assert(std::size(kArToEn) <= kMaxSteps && std::size(kEnToAr) <= kMaxSteps);
struct Decisions {
    std::vector<py::object> texts[kMaxSteps];
    size_t next[kMaxSteps] = {};
};
thread_local Decisions *current_decisions = nullptr;

struct UsingDecisions {
    explicit UsingDecisions(Decisions *d) : saved(current_decisions) { current_decisions = d; }
    ~UsingDecisions() { current_decisions = saved; }
    Decisions *saved;
};

// What an Arabic dose word becomes, decided on the line as it came; None to
// leave the line untranslated.
py::object decide_dose(const Chars &c, const DoseWord &d) {
    bool article = false;
    std::string lead = clitic_lead(group_text(d.match, 1), article);
    py::object word = d.match.attr("group")(2);
    if (quantity_after(c, d.end).found()) return py::none();
    if (article) return sup::text(lead + dose_noun(word, false));
    if (!after_safe(c, d.end)) return py::none();
    Side side = before_side(c, d.begin);
    // a figure between a Latin word and the dose word is a count or a strength: no "1"
    if (side == Side::strength) return py::none();
    Before before = quantity_before(c, d.begin);
    if (before.quantity.found()) {
        // a number after an unknown Arabic word (a drug name, it may be) is
        // neither a known count nor a known strength
        if (before.quantity.number && after_unknown_word(c, before.quantity.begin)) return py::none();
        return sup::text(lead + dose_noun(word, above_one(c, before.quantity)));
    }
    if (side == Side::safe) return sup::text(lead + "1 " + dose_noun(word, false));
    return py::none();
}

}  // namespace

std::vector<DoseWord> dose_words(py::handle line) {
    std::vector<DoseWord> out;
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> taken;
    for (size_t k = 0; k < std::size(kArToEn); ++k) {
        if (kArToEn[k].kind != Kind::dose || !holds(line, st.table_ar_en[k].literal.get())) continue;
        py::object it = st.table_ar_en[k].pattern.attr("finditer")(line);
        std::vector<std::pair<Py_ssize_t, Py_ssize_t>> mine;
        for (py::handle m : it) {
            Py_ssize_t b = m.attr("start")().cast<Py_ssize_t>(), e = m.attr("end")().cast<Py_ssize_t>();
            // a dose word an earlier step takes ("قرص" of "قرص فوار"); the spans
            // taken are disjoint and sorted, so the one starting last before e decides
            auto after = std::upper_bound(taken.begin(), taken.end(), std::make_pair(e, Py_ssize_t(-1)));
            if (after != taken.begin() && std::prev(after)->second > b) continue;
            bool article = false;
            clitic_lead(group_text(m, 1), article);
            out.push_back({b, e, k, article, py::reinterpret_borrow<py::object>(m)});
            mine.push_back({b, e});
        }
        std::vector<std::pair<Py_ssize_t, Py_ssize_t>> merged;
        merged.reserve(taken.size() + mine.size());
        std::merge(taken.begin(), taken.end(), mine.begin(), mine.end(), std::back_inserter(merged));
        taken.swap(merged);
    }
    std::stable_sort(out.begin(), out.end(), [](const DoseWord &x, const DoseWord &y) { return x.begin < y.begin; });
    return out;
}

namespace {

// Whether an English line may hold a "1 noun" step's match.
bool holds_any_one(const py::str &line) {
    std::string folded = fold(line.ptr());
    for (size_t k = 0; k < std::size(kEnToAr); ++k)
        if (kEnToAr[k].kind == Kind::one_dose && folded.find(kEnToAr[k].literal) != std::string::npos) return true;
    return false;
}

// The decisions of an Arabic line; false when a dose word leaves it untranslated.
bool decide_doses(const py::str &line, Decisions &out) {
    Chars c(line.ptr());
    for (const DoseWord &d : dose_words(line)) {
        py::object text = decide_dose(c, d);
        if (text.is_none()) return false;
        out.texts[d.step].push_back(std::move(text));
    }
    return true;
}

// The decisions of an English line: the Arabic noun where the closed lists
// allow it, the match as written elsewhere.
void decide_ones(const py::str &line, const Step *steps, size_t n, Decisions &out) {
    Chars c(line.ptr());
    for (size_t k = 0; k < n; ++k) {
        if (steps[k].kind != Kind::one_dose) continue;
        const Compiled &step = st.table_en_ar[k];
        py::object it = step.pattern.attr("finditer")(line);
        for (py::handle m : it) {
            Py_ssize_t b = m.attr("start")().cast<Py_ssize_t>(), e = m.attr("end")().cast<Py_ssize_t>();
            out.texts[k].push_back(one_safe(c, b, e) ? sup::text(steps[k].replacement) : m.attr("group")(0));
        }
    }
}

// One line translated; the line itself when a dose word leaves it
// untranslated or the translation would not keep its numbers.
py::str translate_line(const Direction &d, const py::str &line) {
    Decisions decisions;
    if (d.latin) {
        if (holds_any_one(line)) decide_ones(line, kEnToAr, std::size(kEnToAr), decisions);
    } else if (!decide_doses(line, decisions)) {
        return line;
    }
    UsingDecisions using_them(&decisions);
    Line l(line, d.latin);
    l.run(*d.rules);
    if (d.counts) l.run(*d.counts);
    l.run(*d.table);
    py::str out = clean_up(l.take());
    bool kept = d.latin ? keeps_quantities(out, line, true) : keeps_quantities(line, out, false);
    return kept && same_doses(line, out) ? out : line;
}

// The next decision of a dose step, set apart from a digit, number mark or
// Latin letter beside it; the match as it stands when none is left.
py::object decided(py::handle step, py::handle match) {
    size_t k = step.cast<size_t>();
    Decisions *d = current_decisions;
    if (!d || d->next[k] >= d->texts[k].size()) return match.attr("group")(0);
    py::object text = d->texts[k][d->next[k]++];
    Span at = span_of(match);
    std::string out = sup::utf8(text);
    if (out == sup::utf8(match.attr("group")(0))) return text;
    return apart(Chars(at.line.ptr()), at.begin, at.end, out);
}

// The pattern a step compiles to: an Arabic phrase or dose word as a whole
// word with its clitic, anything else as written.
std::string pattern_of(const Step &step) {
    if (step.kind == Kind::phrase) return WORD_START CLITIC "(?:" + std::string(step.pattern) + ")" AR_MARKS NOT_AFTER;
    if (step.kind == Kind::dose) return WORD_START CLITIC "(" + std::string(step.pattern) + ")" AR_MARKS NOT_AFTER;
    return step.pattern;
}

void compile_steps(const Step *steps, size_t n, std::vector<Compiled> &out, py::handle compile, int flags, bool latin) {
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
        out[i].pattern.set(compile(sup::text(pattern_of(steps[i])), flags));
        out[i].sub.set(out[i].pattern.attr("sub"));
        if (steps[i].kind == Kind::fixed) out[i].replacement.set(sup::text(steps[i].replacement));
        out[i].literal.set(sup::text(steps[i].literal));
        out[i].folded = latin ? steps[i].literal : nullptr;
    }
}

// The replacement functions of the phrase, dose-word and "1 noun" steps.
void register_replacements(py::module_ &m, const Step *steps, std::vector<Compiled> &compiled) {
    for (size_t i = 0; i < compiled.size(); ++i) {
        py::str text = sup::text(steps[i].replacement);
        if (steps[i].kind == Kind::phrase) compiled[i].replacement.set(sup::closure(m, "_phrase(match)", &phrase, text));
        if (steps[i].kind == Kind::dose || steps[i].kind == Kind::one_dose)
            compiled[i].replacement.set(sup::closure(m, "_dose_word(match)", &decided, py::int_(i)));
    }
}

py::tuple table_attr(const Step *steps, const std::vector<Compiled> &compiled, size_t n) {
    py::tuple t(n);
    for (size_t i = 0; i < n; ++i) t[i] = py::make_tuple(compiled[i].pattern.obj(), sup::text(steps[i].replacement));
    return t;
}

// The literal each step's matches contain, in table order.
py::tuple literals_attr(const Step *steps, size_t n) {
    py::tuple t(n);
    for (size_t i = 0; i < n; ++i) t[i] = sup::text(steps[i].literal);
    return t;
}

py::object apply_rules(const Direction &d, py::handle text) {
    Line l(sup::str_none_as_empty(text), d.latin);
    l.run(*d.rules);
    return l.take();
}

}  // namespace

namespace {

// The last word of each alternative of a phrase or a replacement, marks
// dropped and ASCII lower-cased: a word known before or after a dose word.
void add_last_words(const char *text, bool pattern, std::vector<std::u32string> &out) {
    std::string t = text;
    if (pattern) {
        for (const char *opt : {"(?:ا|ًا)", "\\b", "\\s+", "\\s*", "?"}) {
            std::string o = opt;
            for (size_t at; (at = t.find(o)) != std::string::npos;) t.replace(at, o.size(), o == "(?:ا|ًا)" ? "ا" : " ");
        }
    }
    py::str whole = sup::text(t);
    PyObject *o = whole.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    auto letter = [](Py_UCS4 c) { return is_arabic_letter(c) || (c < 0x80 && Py_UNICODE_ISALPHA(c)); };
    auto mark = [](Py_UCS4 c) { return (c >= 0x064B && c <= 0x065F) || c == 0x0670; };
    Py_ssize_t end = n;
    for (Py_ssize_t i = n; i >= 0; --i) {
        bool bar = i == 0 || (pattern && PyUnicode_READ_CHAR(o, i - 1) == '|');
        if (!bar) continue;
        // the last run of letters in [i, end)
        Py_ssize_t e = end;
        while (e > i && !letter(PyUnicode_READ_CHAR(o, e - 1))) --e;
        Py_ssize_t b = e;
        while (b > i && letter(PyUnicode_READ_CHAR(o, b - 1))) --b;
        std::u32string w;
        for (Py_ssize_t k = b; k < e; ++k) {
            Py_UCS4 c = PyUnicode_READ_CHAR(o, k);
            if (!mark(c)) w.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
        if (!w.empty()) out.push_back(w);
        end = i - 1;
    }
}

// The phrase tables' last words join the closed lists, so that every phrase
// the tables know may stand beside a dose word ("rinse 1 tablet").
void register_table_words(py::module_ &m) {
    std::vector<std::u32string> words;
    for (const Step &step : kArToEn) {
        if (step.kind != Kind::phrase) continue;
        add_last_words(step.pattern, true, words);
        add_last_words(step.replacement, false, words);
    }
    for (const Step &step : kEnToAr) {
        if (step.kind == Kind::one_dose) continue;
        add_last_words(step.pattern, true, words);
        add_last_words(step.replacement, false, words);
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    py::list table;
    for (const std::u32string &w : words) {
        st.before_words.insert(w);
        st.after_words.insert(w);
        table.append(py::reinterpret_steal<py::str>(sup::check(
            PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, w.data(), static_cast<Py_ssize_t>(w.size())))));
    }
    m.attr("_TABLE_LAST_WORDS") = py::tuple(table);
    for (const char *name : {"_KNOWN_BEFORE_DOSE", "_KNOWN_AFTER_DOSE"}) {
        py::list listed(m.attr(name));
        for (py::handle w : table)
            if (!listed.contains(w)) listed.append(w);
        m.attr(name) = py::tuple(listed);
    }
}

}  // namespace

void register_instructions(py::module_ &m) {
    py::object re = st.re.obj();
    py::object compile = re.attr("compile");
    int ignorecase = re.attr("IGNORECASE").cast<int>();
    compile_steps(kHoursArToEn, std::size(kHoursArToEn), st.hours_ar_en, compile, 0, false);
    compile_steps(kTimesArToEn, std::size(kTimesArToEn), st.times_ar_en, compile, 0, false);
    compile_steps(kHoursEnToAr, std::size(kHoursEnToAr), st.hours_en_ar, compile, ignorecase, true);
    compile_steps(kArToEn, std::size(kArToEn), st.table_ar_en, compile, ignorecase, false);
    compile_steps(kEnToAr, std::size(kEnToAr), st.table_en_ar, compile, ignorecase, true);
    st.hours_ar_en[0].replacement.set(sup::function(m, "_every_hours(match)", &every_hours));
    st.hours_ar_en[1].replacement.set(sup::function(m, "_times_daily(match)", &times_daily));
    register_replacements(m, kArToEn, st.table_ar_en);
    register_replacements(m, kEnToAr, st.table_en_ar);
    register_table_words(m);

    st.comma.set(py::str(","));
    st.space.set(py::str(" "));
    st.edge.set(sup::text(" ,؛;.-"));
    st.str_strip.set(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type)).attr("strip"));
    st.space_comma_sub.set(compile(R"(\s+,)").attr("sub"));
    st.space_run_sub.set(compile(R"(\s{2,})").attr("sub"));

    m.attr("InstructionLanguage") = st.typing.attr("Literal")[py::make_tuple("ar", "en")];
    m.attr("_ALLOWED_INSTRUCTION_LANGUAGES") = py::frozenset(py::make_tuple(code(n_ar), code(n_en)));
    m.attr("_AR_TO_EN_REPLACEMENTS") = table_attr(kArToEn, st.table_ar_en, std::size(kArToEn));
    m.attr("_EN_TO_AR_REPLACEMENTS") = table_attr(kEnToAr, st.table_en_ar, std::size(kEnToAr));
    m.attr("_AR_TO_EN_LITERALS") = literals_attr(kArToEn, std::size(kArToEn));
    m.attr("_EN_TO_AR_LITERALS") = literals_attr(kEnToAr, std::size(kEnToAr));
}

py::str language_of(py::handle value) {
    py::str text = sup::str_none_as_empty(value);
    if (is_empty(text)) return code(n_ar);
    py::str word = sup::lower(sup::strip(text));
    if (sup::equals(word, code(n_en))) return code(n_en);
    return code(n_ar);
}

bool is_en(py::handle language) { return language.ptr() == n_en.ptr(); }

py::object normalize_instruction_language(py::handle value) { return language_of(value); }

// The lines of a text in line mode, each in its reading form, none empty.
std::vector<py::str> reading_lines(py::handle text) {
    std::vector<py::str> lines;
    for (py::str &line : collapse_lines(sup::str_none_as_empty(text))) {
        py::str read = reading_form(line);
        if (read.ptr() != line.ptr()) read = collapse(read);
        if (!is_empty(read)) lines.push_back(std::move(read));
    }
    return lines;
}

// Whether a line break between two lines changes nothing of what they read:
// read as one line they read what each reads on its own. Where it parts
// what one line would join (a range "1 -" then "2 مرات يوميا"), no reader
// can tell which was meant.
bool parted_alike(const py::str &upper, const py::str &lower) {
    py::object upper_reads = read_quantities_py(upper), lower_reads = read_quantities_py(lower);
    if (upper_reads.is_none() || lower_reads.is_none()) return true;  // each line's own guard decides
    py::object joined = read_quantities_py(py::str(upper) + py::str(" ") + py::str(lower));
    if (joined.is_none()) return true;  // the line break parts what one line could not hold
    py::list apart = py::list(upper_reads) + py::list(lower_reads), together = py::list(joined);
    apart.attr("sort")();
    together.attr("sort")();
    return apart.equal(together);
}

py::object translate_instruction_text(py::handle text, py::handle target_language, py::handle source_language) {
    std::vector<py::str> lines = reading_lines(text);
    if (lines.empty()) return py::reinterpret_borrow<py::str>(st.empty.get());
    py::str normalized = join_lines(lines);
    py::str target = language_of(target_language);
    py::str source_word = sup::str_none_as_empty(source_language);
    py::str source = !is_empty(source_word) ? language_of(source_word)
                     : has_arabic(normalized)  ? code(n_ar)
                                               : code(n_en);
    if (source.ptr() == target.ptr()) return is_en(target) ? normalized : latinize(normalized);

    const Direction &d = is_en(source) ? kEnglishToArabic : kArabicToEnglish;
    // each line with its translation; a line the clean-up leaves empty goes
    std::vector<std::pair<py::str, py::str>> done;
    done.reserve(lines.size());
    for (py::str &line : lines) {
        py::str out = translate_line(d, line);
        if (!is_empty(out)) done.emplace_back(line, std::move(out));
    }
    // a quantity on one line that counts a dose word on the next, or a figure
    // opening a line before "مرة" that may be the line before's, in the text
    // as written or as translated, keeps both lines as written
    // as written; so do two lines that read otherwise as one line than apart
    std::vector<bool> as_written(done.size(), false);
    for (size_t i = 0; i + 1 < done.size(); ++i) {
        if (dose_across(done[i].first, done[i + 1].first) || dose_across(done[i].second, done[i + 1].second) ||
            count_across(done[i].first, done[i + 1].first) || count_across(done[i].second, done[i + 1].second) ||
            !parted_alike(done[i].first, done[i + 1].first))
            as_written[i] = as_written[i + 1] = true;
    }
    std::vector<py::str> kept;
    kept.reserve(done.size());
    for (size_t i = 0; i < done.size(); ++i) kept.push_back(as_written[i] ? done[i].first : done[i].second);
    py::str joined = sup::strip(join_lines(kept));
    if (!is_en(target)) joined = latinize(joined);
    return is_empty(joined) ? normalized : joined;
}

py::object replace_hours_and_days_ar_to_en(py::handle text) { return apply_rules(kArabicToEnglish, text); }
py::object replace_hours_and_days_en_to_ar(py::handle text) { return apply_rules(kEnglishToArabic, text); }

}  // namespace dosagepad
