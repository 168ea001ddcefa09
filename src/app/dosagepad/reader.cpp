// The dose reader: what a pharmacist reads for each dose word of a line.
//
// It knows no translation table. A line is cut into tokens (figures, words
// of one script, single punctuation marks); each dose word (Arabic قرص,
// كبسولة, حبة with their clitics, dual and plural forms, "قرص فوار"; English
// tablet(s), tab(s), capsule(s), cap(s), "effervescent tablet(s)") is read
// with the quantity stated for it:
//
//   quantity  := figure | figure "-" figure | figure (to|or|أو|إلى) figure
//              | number word | fraction word | "half a" | "a"
//              | figure ("و" fraction word | "ونص" | "الا" fraction word)
//              | nothing (the noun's number: singular 1, dual 2, plural "pl")
//              | article ("the" / "ال": definite, no count)
//
// A figure counts only when it stands alone: a blank on both sides, a
// phrase start before it (the line start, an instruction word of the
// closed lists, a comma, semicolon or opening bracket), and it is a whole
// number, a decimal or a small fraction ("1/2", "3/4"). A figure's words
// joined to a fraction word must be of the dose word's own script ("1 ونص
// tablet" is unreadable; "نص tablet", a word alone, reads a half). A noun that does not agree with
// its count ("1 tablets", "2 tablet", "1 أقراص") is read with a "~": it
// matches only the same disagreement on the other side, where the phrase
// was copied as written. Everything else
// a figure or a quantity word does near a dose word makes the line
// unreadable: a list marker ("1-", "2.", "(3)", "أ-"), a time ("8:30"), a
// date ("20/12"), a figure after a word the lists do not know (a strength
// or a drug name: "Panadol 2 قرص", "Concor 5 قرص"), a quantity behind
// punctuation ("ثلاث حبات (قرص)", "دو، قرص"), a quantity across a
// conjunction ("2 وقرص"), a quantity after the dose word that is not a
// whole count of a unit ("قرص ونص", "قرص 2"), an unknown word right before
// a bare dose word, a word of the other script beside a figure's noun.
//
// Beside the doses the reader reads the line's schedule (`read_schedule`):
// frequencies ("مرة", "مرتين", "N مرات", "عدة مرات", "once", "twice", "N
// times", "several times"), intervals ("كل N ساعات", "every N hours"),
// durations ("لمدة N أيام", "for N days") and other counts of time ("30
// ثانية"), each with its value, ranges included. A count of times must open a
// phrase: the line start, a list marker ("1- 3 مرات" is three times, never
// "1-3"), a listed word, punctuation, a dose word, a measure (a spoon, drops,
// a sachet...), a strength's unit, a unit of time, or a dash or full stop
// after one of those words; a
// figure before a singular "مرة" counts it only at a phrase start, since
// after a name, a strength, a dose word, a time or a date it may be theirs
// ("Concor 5 مرة يوميا", "قرص 500 مرة", "Vitamin D3 مرة", "الساعة 8 مرة").
// "مرة" with no figure is "once" only between listed neighbours ("كل مرة",
// "أول مرة", "مرة أخرى", "للمرة" are unreadable). A falling range ("3 - 2
// مرات"), two figures side by side or a figure glued to a word before a
// count of times leaves the line unreadable too.
//
// A line break parts no dose: a quantity ending one line ("نص", "2", "1-")
// before a dose word opening the next, or a dose word ending one line before
// a quantity opening the next ("ونص", "½"), is read as if on one line
// (`dose_across`); a count the next line opens with for a noun of its own,
// a list number opening it, or a fraction joined to its own line's noun is
// no such touch. Nor does it part a figure from the line before: a figure
// opening a line before a singular "مرة" counts it only where the line before
// ends at a phrase start, as on one line ("Concor" then "5 مرة يوميا" is
// unreadable, `count_across`).
#include "internal.hpp"

#include <optional>

namespace dosagepad {

namespace {

enum class Tok { num, word, punct };
enum class Number { singular, dual, plural };
enum class Clitic { none, article, conj, prep };

struct Token {
    Tok kind;
    Py_ssize_t b, e;
    bool space_before;
    bool latin = false;
    std::u32string key;   // marks dropped, ASCII lower-cased
    std::u32string fold;  // and alif, teh marbuta and alif maksura folded
    Py_UCS4 ch = 0;       // the mark of a punctuation token
};

struct Dose {
    bool found = false;
    Number number = Number::singular;
    Clitic clitic = Clitic::none;
};

bool is_digit(Py_UCS4 c) { return Py_UNICODE_ISDECIMAL(c); }
bool is_ascii_letter(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_mark(Py_UCS4 c) { return (c >= 0x064B && c <= 0x065F) || c == 0x0670; }
bool is_sep(Py_UCS4 c) { return c == '.' || c == ',' || c == 0x066B || c == 0x066C || c == '/' || c == 0x2044; }

Py_UCS4 fold_char(Py_UCS4 c) {
    if (c == 0x0623 || c == 0x0625 || c == 0x0622 || c == 0x0671) return 0x0627;
    if (c == 0x0629) return 0x0647;
    if (c == 0x0649) return 0x064A;
    if (c >= 'A' && c <= 'Z') return c + 32;
    return c;
}

std::u32string u(const char *utf8) {
    py::str s = sup::text(utf8);
    std::u32string out;
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s.ptr()); i < n; ++i)
        out.push_back(fold_char(PyUnicode_READ_CHAR(s.ptr(), i)));
    return out;
}

std::vector<Token> tokens(const Chars &c) {
    std::vector<Token> out;
    bool space = true;
    Py_ssize_t i = 0;
    while (i < c.n) {
        Py_UCS4 ch = c[i];
        if (Py_UNICODE_ISSPACE(ch)) {
            space = true;
            ++i;
            continue;
        }
        Token t{Tok::punct, i, i + 1, space};
        if (is_digit(ch) || is_vulgar(ch) || ((ch == '.' || ch == 0x066B) && i + 1 < c.n && is_digit(c[i + 1]))) {
            t.kind = Tok::num;
            Py_ssize_t k = i;
            if (!is_digit(ch) && !is_vulgar(ch)) ++k;
            while (k < c.n && is_digit(c[k])) ++k;
            while (k + 1 < c.n && is_sep(c[k]) && is_digit(c[k + 1])) {
                ++k;
                while (k < c.n && is_digit(c[k])) ++k;
            }
            if (k < c.n && is_vulgar(c[k]) && k > i) ++k;
            if (k == i) ++k;  // a vulgar fraction alone
            t.e = k;
        } else if (is_arabic_letter(ch) || is_ascii_letter(ch)) {
            t.kind = Tok::word;
            t.latin = is_ascii_letter(ch);
            Py_ssize_t k = i;
            while (k < c.n && (t.latin ? is_ascii_letter(c[k]) : is_arabic_letter(c[k]))) {
                if (!is_mark(c[k])) {
                    Py_UCS4 low = (c[k] >= 'A' && c[k] <= 'Z') ? c[k] + 32 : c[k];
                    t.key.push_back(low);
                    t.fold.push_back(fold_char(c[k]));
                }
                ++k;
            }
            t.e = k;
        } else {
            t.ch = ch == 0x0640 || ch == 0x2013 ? U'-' : ch;  // a tatweel standing alone is a dash
        }
        out.push_back(std::move(t));
        space = false;
        i = out.back().e;
    }
    return out;
}

struct Form {
    const char *text;
    Number number;
};
const Form kArabicDoses[] = {
    {"قرص", Number::singular},    {"قرصا", Number::singular},   {"قرصين", Number::dual},      {"قرصان", Number::dual},
    {"أقراص", Number::plural},    {"كبسولة", Number::singular}, {"كبسولتين", Number::dual},
    {"كبسولتان", Number::dual},   {"كبسولات", Number::plural},  {"حبة", Number::singular},
    {"حبتين", Number::dual},      {"حبتان", Number::dual},      {"حبات", Number::plural},
    {"حبوب", Number::plural},
};
const Form kEnglishDoses[] = {
    {"tablet", Number::singular},  {"tablets", Number::plural}, {"tab", Number::singular},
    {"tabs", Number::plural},      {"capsule", Number::singular}, {"capsules", Number::plural},
    {"cap", Number::singular},     {"caps", Number::plural},
};
// Joined clitics, longest first, and what each does to the noun.
struct Prefix {
    const char *text;
    Clitic clitic;
};
const Prefix kPrefixes[] = {
    {"وال", Clitic::article}, {"بال", Clitic::article}, {"فال", Clitic::article}, {"لل", Clitic::article},
    {"ال", Clitic::article},  {"وب", Clitic::prep},     {"ول", Clitic::prep},     {"فب", Clitic::prep},
    {"فل", Clitic::prep},     {"و", Clitic::conj},      {"ف", Clitic::conj},      {"ب", Clitic::prep},
    {"ل", Clitic::prep},
};
// Fraction words by value; the other quantity words are read by the
// quantity table (st.quantity_words), which gives a count or 0.
struct Fraction {
    const char *text;
    const char *value;
};
const Fraction kFractions[] = {
    {"نصف", "1/2"}, {"نص", "1/2"}, {"شطر", "1/2"}, {"ربع", "1/4"}, {"ثلث", "1/3"}, {"تلت", "1/3"},
    {"ثلثين", "2/3"}, {"تلتين", "2/3"}, {"ثمن", "1/8"}, {"half", "1/2"}, {"quarter", "1/4"}, {"third", "1/3"},
};
// Words that join two quantities or a quantity to a dose word.
const char *const kJoins[] = {"و", "او", "أو", "الا", "إلا", "مع", "زائد", "زايد", "and", "or", "with", "plus", "to",
                              "إلى", "الى"};
const char *const kRanges[] = {"to", "or", "او", "أو", "الى", "إلى"};

struct Tables {
    std::vector<std::pair<std::u32string, Number>> ar, en;
    std::vector<std::pair<std::u32string, Clitic>> prefixes;
    std::vector<std::pair<std::u32string, std::string>> fractions;
    std::vector<std::u32string> joins, ranges;
    std::unordered_set<std::u32string> known;  // the closed lists, folded
    std::vector<std::u32string> stems;         // what every dose noun holds
};
Tables build_tables() {
    Tables t;
    {
        for (const Form &f : kArabicDoses) t.ar.push_back({u(f.text), f.number});
        for (const Form &f : kEnglishDoses) t.en.push_back({u(f.text), f.number});
        for (const Prefix &p : kPrefixes) t.prefixes.push_back({u(p.text), p.clitic});
        for (const Fraction &f : kFractions) t.fractions.push_back({u(f.text), f.value});
        for (const char *w : kJoins) t.joins.push_back(u(w));
        for (const char *w : kRanges) t.ranges.push_back(u(w));
        for (const char *w : {"قرص", "كبسول", "أقراص", "حبة", "حبات", "حبتي", "حبتا", "حبوب", "tablet", "capsule"})
            t.stems.push_back(u(w));
        auto add = [&](const std::unordered_set<std::u32string> &words) {
            for (const auto &w : words) {
                std::u32string f;
                for (char32_t ch : w) f.push_back(fold_char(ch));
                t.known.insert(f);
            }
        };
        add(st.before_words);
        add(st.after_words);
        add(st.unit_words);
    }
    return t;
}
// Built when the module loads, after its closed lists (register_reader).
Tables &tables() {
    static Tables t = build_tables();
    return t;
}

bool among(const std::vector<std::u32string> &words, const std::u32string &w) {
    for (const auto &x : words)
        if (x == w) return true;
    return false;
}

Dose dose_of(const Token &t) {
    Dose d;
    if (t.kind != Tok::word) return d;
    Tables &tb = tables();
    if (t.latin) {
        for (const auto &f : tb.en)
            if (f.first == t.fold) return {true, f.second, Clitic::none};
        return d;
    }
    for (const auto &f : tb.ar)
        if (f.first == t.fold) return {true, f.second, Clitic::none};
    for (const auto &p : tb.prefixes) {
        if (t.fold.size() <= p.first.size() || t.fold.compare(0, p.first.size(), p.first) != 0) continue;
        std::u32string rest = t.fold.substr(p.first.size());
        for (const auto &f : tb.ar)
            if (f.first == rest) return {true, f.second, p.second};
    }
    return d;
}

// A fraction word, with "و" joined before it or not (`joined`).
std::optional<std::string> fraction_of(const Token &t, bool &joined) {
    joined = false;
    if (t.kind != Tok::word) return std::nullopt;
    for (const auto &f : tables().fractions)
        if (f.first == t.fold) return f.second;
    if (!t.latin && t.fold.size() > 1 && t.fold[0] == U'\u0648') {
        std::u32string rest = t.fold.substr(1);
        for (const auto &f : tables().fractions)
            if (f.first == rest) {
                joined = true;
                return f.second;
            }
    }
    return std::nullopt;
}

// A quantity word of the table (a count above 0, or 0 for a fraction or a
// fraction plural), with or without a joined "و"; -1 when the word is none.
int quantity_value(const Token &t) {
    if (t.kind != Tok::word) return -1;
    auto it = st.quantity_words.find(t.key);
    if (it != st.quantity_words.end()) return it->second;
    if (t.key.size() > 1 && t.key[0] == U'\u0648') {
        it = st.quantity_words.find(t.key.substr(1));
        if (it != st.quantity_words.end()) return it->second;
    }
    bool joined;
    return fraction_of(t, joined) ? 0 : -1;
}

bool is_quantity(const Token &t) { return t.kind == Tok::num || quantity_value(t) >= 0; }
bool is_join(const Token &t) { return t.kind == Tok::word && among(tables().joins, t.fold); }
bool is_known(const Token &t) {
    if (t.kind != Tok::word) return false;
    Tables &tb = tables();
    if (tb.known.count(t.fold)) return true;
    return !t.latin && t.fold.size() > 1 && t.fold[0] == U'\u0648' && tb.known.count(t.fold.substr(1));
}
// Whether a word token is the UTF-8 literal w (folded like the token).
bool is_word(const Token &t, const char *w) {
    if (t.kind != Tok::word) return false;
    const auto *p = reinterpret_cast<const unsigned char *>(w);
    size_t k = 0;
    while (*p) {
        Py_UCS4 c = *p++;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        c &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
        while (more-- > 0) c = (c << 6) | (*p++ & 0x3F);
        if (k >= t.fold.size() || t.fold[k++] != fold_char(c)) return false;
    }
    return k == t.fold.size();
}

// How a figure counts: below one, exactly one, a mixed number above one
// but below two, or two and more.
enum class Size { below, one, mixed, many, bad };

struct Figure {
    std::string text;
    Size size = Size::bad;
};

Figure figure_of(const Chars &c, const Token &t) {
    Figure f;
    std::string whole, rest;
    int seps = 0;
    bool slash = false, vulgar = false, in_whole = true;
    for (Py_ssize_t i = t.b; i < t.e; ++i) {
        Py_UCS4 ch = c[i];
        int d = Py_UNICODE_TODECIMAL(ch);
        if (d >= 0) {
            f.text += static_cast<char>('0' + d);
            (in_whole ? whole : rest) += static_cast<char>('0' + d);
        } else if (is_vulgar(ch)) {
            vulgar = true;
            f.text += "&" + std::to_string(static_cast<unsigned>(ch)) + ";";
        } else {
            ++seps;
            in_whole = false;
            slash = slash || ch == '/' || ch == 0x2044;
            f.text += (ch == '/' || ch == 0x2044) ? '/' : (ch == 0x066B ? '.' : (ch == 0x066C ? ',' : char(ch)));
        }
    }
    if (seps > 1) return f;
    auto value = [](const std::string &s) {
        size_t k = 0;
        while (k + 1 < s.size() && s[k] == '0') ++k;
        return s.substr(k);
    };
    std::string w = value(whole);
    if (slash) {  // a small fraction: "1/2", "2/3", "3/4", "1/8"
        std::string den = value(rest);
        if (vulgar || w.empty() || den.size() != 1 || w.size() != 1) return f;
        if (!(den == "2" || den == "3" || den == "4" || den == "8") || w[0] >= den[0] || w == "0") return f;
        f.size = Size::below;
        return f;
    }
    bool frac = vulgar || rest.find_first_not_of('0') != std::string::npos;
    if (w.empty() || w == "0") f.size = frac ? Size::below : Size::bad;
    else if (w == "1") f.size = frac ? Size::mixed : Size::one;
    else f.size = Size::many;
    return f;
}

// Whether a phrase may start right before token j: the line start, an
// instruction word of the closed lists, a comma, a semicolon, an opening
// bracket, or a bullet that opens the line.
bool phrase_start(const std::vector<Token> &t, Py_ssize_t j) {
    if (j < 0) return true;
    const Token &p = t[static_cast<size_t>(j)];
    if (p.kind == Tok::word) {
        if (!is_join(p)) return is_known(p);
        Py_ssize_t i = j - 1;  // "and 1 tablet": a count after a join, no quantity before it
        while (i >= 0 && t[static_cast<size_t>(i)].kind == Tok::punct) --i;
        return i < 0 || !is_quantity(t[static_cast<size_t>(i)]);
    }
    if (p.kind == Tok::num) return false;
    switch (p.ch) {
        case ',': case 0x060C: case ';': case 0x061B: case '(': case '[': return true;
        case '-': case 0x2022: case '*': return j == 0;
        default: return false;
    }
}

bool agrees(bool latin, Number n, Size s) {
    if (latin) {
        if (n == Number::plural) return s == Size::many || s == Size::mixed;
        return s == Size::below || s == Size::one || s == Size::mixed;
    }
    if (n == Number::dual) return false;
    if (n == Number::plural) return s == Size::many;
    return true;
}

const char *bare(Number n) { return n == Number::singular ? "1" : n == Number::dual ? "2" : "pl"; }

using Read = std::optional<std::string>;

// The quantity read before the dose word at k; none when unreadable.
Read before(const Chars &c, const std::vector<Token> &t, Py_ssize_t k, const Dose &d) {
    const Token &dose = t[static_cast<size_t>(k)];
    bool latin = dose.latin;
    Py_ssize_t j = k - 1;
    if (latin && j >= 0 && is_word(t[static_cast<size_t>(j)], "effervescent")) --j;
    auto at = [&](Py_ssize_t i) -> const Token & { return t[static_cast<size_t>(i)]; };
    // whether a quantity stands behind j across punctuation and joins
    auto quantity_behind = [&](Py_ssize_t i) {
        while (i >= 0 && (at(i).kind == Tok::punct || is_join(at(i)))) --i;
        return i >= 0 && is_quantity(at(i));
    };
    std::string the = std::string("the") + (d.number == Number::singular ? "" : bare(d.number));
    if (d.clitic == Clitic::article) return j >= 0 && quantity_behind(j) ? Read() : Read(the);
    if (latin && j >= 0 && is_word(at(j), "the")) return quantity_behind(j - 1) ? Read() : Read(the);
    if (d.clitic == Clitic::conj || d.clitic == Clitic::prep)
        return j >= 0 && quantity_behind(j) ? Read() : Read(bare(d.number));
    if (j < 0) return bare(d.number);
    const Token &p = at(j);
    if (p.kind == Tok::num) {
        if (j > 0 && !p.space_before && at(j - 1).kind != Tok::punct) return {};
        Figure f = figure_of(c, p);
        if (f.size == Size::bad) return {};
        std::string text = f.text;
        Size size = f.size;
        Py_ssize_t s = j - 1;
        // a range: "1-2", "1 - 2", "1 to 2", "1 أو 2"
        if (s >= 1 && at(s - 1).kind == Tok::num) {
            const Token &mid = at(s);
            bool dash = mid.kind == Tok::punct && mid.ch == '-' && mid.space_before == p.space_before;
            if (dash || (mid.kind == Tok::word && among(tables().ranges, mid.fold))) {
                Figure low = figure_of(c, at(s - 1));
                if (low.size == Size::bad) return {};
                // the low figure glued to a word ("و1-2", "x1-2") as a figure alone would be
                if (s - 1 > 0 && !at(s - 1).space_before && at(s - 2).kind != Tok::punct) return {};
                text = low.text + "-" + text;
                if (size == Size::below || (size == Size::one && low.size != Size::below)) return {};
                s -= 2;
            }
        }
        // "x 2 قرص": the multiplier before a count
        bool times = s >= 0 && (is_word(at(s), "x") || at(s).ch == 0x00D7) && phrase_start(t, s - 1);
        if (!times && !phrase_start(t, s)) return {};
        if (s >= 0 && at(s).kind == Tok::punct && s + 1 < static_cast<Py_ssize_t>(t.size()) && !at(s + 1).space_before &&
            at(s).ch != '(' && at(s).ch != '[')
            return {};
        return agrees(latin, d.number, size) ? text : text + "~";
    }
    if (p.kind == Tok::word) {
        bool joined = false;
        std::optional<std::string> frac = fraction_of(p, joined);
        if (frac) {
            Py_ssize_t s = j - 1;
            bool joins = joined;
            if (!joins && s >= 0 && (is_word(at(s), "و") || is_word(at(s), "الا") || is_word(at(s), "إلا"))) {
                joins = true;
                --s;
            }
            if (joins) {  // a figure and a fraction: "1 ونص", "2 الا ربع", in the noun's own script
                if (p.latin != latin) return {};
                bool minus = s + 1 < j && !is_word(at(s + 1), "و");
                if (s < 0 || at(s).kind != Tok::num) return {};
                if (s > 0 && !at(s).space_before && at(s - 1).kind != Tok::punct) return {};  // "و1 ونص"
                Figure f = figure_of(c, at(s));
                if (f.size != Size::one && f.size != Size::many) return {};
                if (!phrase_start(t, s - 1)) return {};
                std::string text = f.text + (minus ? "-" : "+") + *frac;
                return agrees(latin, d.number, Size::mixed) ? text : text + "~";
            }
            if (s >= 0 && quantity_behind(s)) return {};
            return agrees(latin, d.number, Size::below) ? *frac : *frac + "~";
        }
        if (latin && (is_word(p, "a") || is_word(p, "an"))) {  // "a tablet", "half a tablet"
            Py_ssize_t s = j - 1;
            if (s >= 0 && fraction_of(at(s), joined) && at(s).latin) {
                if (s > 0 && quantity_behind(s - 1)) return {};
                return *fraction_of(at(s), joined);
            }
            if (s >= 0 && quantity_behind(s)) return {};
            return d.number == Number::singular ? Read("1") : Read();
        }
        int v = quantity_value(p);
        if (v > 0) {  // a number word: "ثلاث حبات", "two tablets", "اتنين tablets"
            if (j > 0 && quantity_behind(j - 1)) return {};
            Size size = v == 1 ? Size::one : Size::many;
            bool fits = agrees(latin, d.number, size) || (!latin && d.number == Number::dual && v == 2);
            return fits ? std::to_string(v) : std::to_string(v) + "~";
        }
        if (v == 0) return {};  // a fraction plural ("أرباع") wants its count
        if (is_join(p)) return quantity_behind(j - 1) ? Read() : Read(bare(d.number));
        if (is_known(p)) return bare(d.number);
        return {};
    }
    // punctuation: the phrase starts at it only when no quantity, dose word
    // or unknown word stands behind it
    Py_ssize_t s = j;
    while (s >= 0 && at(s).kind == Tok::punct) --s;
    if (s < 0) return bare(d.number);
    if (is_quantity(at(s))) return {};
    bool fizzy = is_word(at(s), "فوار") || is_word(at(s), "فوارة");
    if (fizzy && s > 0 && dose_of(at(s - 1)).found) --s;  // "قرص فوار، قرص"
    if (Dose listed = dose_of(at(s)); listed.found) {
        // a list of dose words ("قرص، كبسولة"); behind a bracket or a colon a
        // dose word may be the noun this one restates ("ثلاث حبات (قرص)"),
        // and behind a comma a counted one may be its count ("حبتين، قرص",
        // as "دو، قرص" is two tablets)
        if (listed.number != Number::singular || (s > 0 && is_quantity(at(s - 1)))) return {};
        for (Py_ssize_t i = s + 1; i < j + 1; ++i) {
            if (at(i).kind == Tok::word) continue;  // its "فوار"
            Py_UCS4 ch = at(i).ch;
            if (!(ch == ',' || ch == 0x060C || ch == ';' || ch == 0x061B)) return {};
        }
        return bare(d.number);
    }
    if (!is_known(at(s))) return {};
    return bare(d.number);
}

// Whether what follows the dose word at k leaves it readable: no quantity
// after it across punctuation and joins, but for whole figures counting a
// unit ("قرص 3 مرات").
bool after_ok(const Chars &c, const std::vector<Token> &t, size_t k) {
    size_t a = k + 1;
    if (!t[k].latin && a < t.size() && (is_word(t[a], "فوار") || is_word(t[a], "فوارة"))) ++a;
    bool parted = false;  // a comma or semicolon: what follows may be a phrase of its own
    while (a < t.size() && (t[a].kind == Tok::punct || is_join(t[a]) || is_word(t[a], "a") || is_word(t[a], "an"))) {
        Py_UCS4 ch = t[a].ch;
        parted = parted || ch == ',' || ch == 0x060C || ch == ';' || ch == 0x061B;
        ++a;
    }
    if (a >= t.size()) return true;
    if (parted) {  // past a comma, the count of the next dose word ("قرص، نص قرص")
        size_t b = a;
        while (b < t.size() && (t[b].kind == Tok::num || (t[b].kind == Tok::punct && t[b].ch == '-') ||
                                quantity_value(t[b]) >= 0 || is_join(t[b]) || is_word(t[b], "a")))
            ++b;
        if (b < t.size() && b > a && dose_of(t[b]).found) return true;
    }
    if (t[a].kind == Tok::word) return quantity_value(t[a]) < 0;
    bool figure = false;  // two figures side by side ("قرص 2 3 مرات") are no count of a unit
    while (a < t.size() && (t[a].kind == Tok::num || (t[a].kind == Tok::punct && t[a].ch == '-'))) {
        if (t[a].kind == Tok::num && figure) return false;
        figure = t[a].kind == Tok::num;
        if (t[a].kind == Tok::num) {
            Figure f = figure_of(c, t[a]);
            if (f.size != Size::one && f.size != Size::many) return false;
            if (f.text.find_first_of(".,") != std::string::npos) return false;
        }
        ++a;
    }
    if (a >= t.size() || t[a].kind != Tok::word) return false;
    // the count of a unit ("3 مرات"), or, past a comma, of the next dose word
    return st.unit_words.count(t[a].key) > 0 || (parted && dose_of(t[a]).found);
}

// A word that holds a dose noun in a form the reader does not know
// ("للأقراصه", "tablets's", "capsuled"): unreadable, never passed over.
bool unknown_dose_form(const Token &t) {
    if (t.kind != Tok::word) return false;
    for (const std::u32string &stem : tables().stems)
        if (t.fold.find(stem) != std::u32string::npos) return true;
    return false;
}

}  // namespace

Doses read_doses(py::handle line) {
    Doses out;
    Chars c(line.ptr());
    std::vector<Token> t = tokens(c);
    auto fail = [&] {
        out.readable = false;
        out.quantities.clear();
        return out;
    };
    for (size_t k = 0; k < t.size(); ++k) {
        Dose d = dose_of(t[k]);
        if (!d.found && unknown_dose_form(t[k])) return fail();
        if (!d.found) continue;
        Read r = before(c, t, static_cast<Py_ssize_t>(k), d);
        if (!r || !after_ok(c, t, k)) return fail();
        out.quantities.push_back(*r);
    }
    return out;
}

namespace {

// ---- the other quantities of a line: frequencies, intervals, durations ----

// A figure or a quantity word counting what follows it, read with its value.
struct Count {
    bool found = false, readable = true;
    std::string value;
    Py_ssize_t first = -1;  // its first token
};

bool is_frequency_noun(const Token &t) {
    return is_word(t, "مرات") || is_word(t, "times") || is_word(t, "time");
}

// A word holding "مرة" with a clitic or an ending the reader does not know
// ("المرة", "لمرة", "للمرة", "مرتين" aside): refused, never passed over.
bool unknown_time_form(const Token &t) {
    if (t.kind != Tok::word || t.latin) return false;
    static const std::u32string stems[] = {u("مرة"), u("مرات"), u("مرتين"), u("مرتان")};
    for (const std::u32string &stem : stems) {
        if (t.fold == stem) return false;
        if (t.fold.size() <= stem.size() || t.fold.compare(t.fold.size() - stem.size(), stem.size(), stem) != 0) continue;
        std::u32string lead = t.fold.substr(0, t.fold.size() - stem.size());
        for (const auto &p : tables().prefixes)
            if (p.first == lead) return true;
    }
    return false;
}

// The unit of a word counted in time, or nullptr.
const char *time_unit(const Token &t) {
    if (t.kind != Tok::word) return nullptr;
    struct Unit {
        const char *word, *unit;
    };
    static const Unit units[] = {
        {"ساعة", "h"}, {"ساعات", "h"}, {"hour", "h"}, {"hours", "h"},
        {"يوم", "d"}, {"يوما", "d"}, {"أيام", "d"}, {"ايام", "d"}, {"أيا", "d"}, {"ايا", "d"}, {"day", "d"}, {"days", "d"},
        {"أسبوع", "w"}, {"اسبوع", "w"}, {"أسابيع", "w"}, {"week", "w"}, {"weeks", "w"},
        {"دقيقة", "min"}, {"دقائق", "min"}, {"minute", "min"}, {"minutes", "min"},
        {"ثانية", "s"}, {"ثواني", "s"}, {"second", "s"}, {"seconds", "s"},
        {"شهر", "mo"}, {"أشهر", "mo"}, {"month", "mo"}, {"months", "mo"},
    };
    for (const Unit &x : units)
        if (is_word(t, x.word)) return x.unit;
    return nullptr;
}

// The unit word of a strength ("500 mg 3 مرات"): what follows it is a phrase of its own.
bool strength_unit(const Token &t) {
    for (const char *w : {"mg", "g", "gm", "mcg", "ug", "ml", "iu", "ملغ", "مجم", "مل", "ملجم"})
        if (is_word(t, w)) return true;
    return t.kind == Tok::punct && t.ch == '%';
}

// A measure a dose is given in besides the dose words: a spoon, drops, puffs
// or sprays, a sachet, an injection, an ampoule, a suppository, a dose
// ("ملعقة 3 مرات يوميا", "2 drops 3 times daily").
bool measure_noun(const Token &t) {
    for (const char *w : {"ملعقة", "ملاعق", "ملعقتين", "ملعقتان", "نقطة", "نقط", "نقاط", "نقطتين", "نقطتان", "قطرة",
                          "قطرات", "قطرتين", "قطرتان", "بخة", "بخات", "بختين", "بختان", "رشة", "رشات", "رشتين", "رشتان",
                          "كيس", "أكياس", "اكياس", "كيسين", "كيسان", "حقنة", "حقن", "حقنتين", "حقنتان", "أمبول",
                          "أمبولة", "لبوس", "لبوسة", "جرعة", "جرعات", "جرعتين", "جرعتان", "spoon", "spoons", "spoonful",
                          "spoonfuls", "teaspoon", "teaspoons", "tablespoon", "tablespoons", "tsp", "tbsp", "drop",
                          "drops", "puff", "puffs", "spray", "sprays", "sachet", "sachets", "injection", "injections",
                          "ampoule", "ampoules", "suppository", "suppositories", "dose", "doses"})
        if (is_word(t, w)) return true;
    return false;
}

// Whether a phrase may follow word token j as it may follow a dose word: a
// listed word, a dose word, a measure, a strength's unit or a unit of time.
bool parts_phrases(const std::vector<Token> &t, Py_ssize_t j) {
    if (j < 0) return false;
    const Token &w = t[static_cast<size_t>(j)];
    return w.kind == Tok::word &&
           (is_known(w) || dose_of(w).found || measure_noun(w) || strength_unit(w) || time_unit(w));
}

// A dash (a blank on both sides) or a full stop (a blank after it) standing
// between two phrases at token j ("كل 8 ساعات - 3 مرات", "twice daily - once
// daily", "as needed. 3 times daily"); after a name or a figure it may join
// them ("Omega - 3", "5 - 3", "Concor 5. 3").
bool dash_between(const std::vector<Token> &t, Py_ssize_t j) {
    if (j < 1 || static_cast<size_t>(j + 1) >= t.size()) return false;
    const Token &p = t[static_cast<size_t>(j)];
    if (p.kind != Tok::punct || !t[static_cast<size_t>(j + 1)].space_before) return false;
    bool dash = (p.ch == '-' || p.ch == 0x2013) && p.space_before;
    return (dash || p.ch == '.') && parts_phrases(t, j - 1);
}

// A list marker opening the line and ending at token j: "1-", "2.", "3)",
// "(3)", "أ-", each before a blank.
bool marker_ends_at(const std::vector<Token> &t, Py_ssize_t j) {
    auto at = [&](Py_ssize_t i) -> const Token & { return t[static_cast<size_t>(i)]; };
    if (j < 0 || static_cast<size_t>(j + 1) >= t.size() || !at(j + 1).space_before) return false;
    const Token &mark = at(j);
    if (mark.kind != Tok::punct || mark.space_before) return false;
    Py_UCS4 ch = mark.ch;
    if (j == 1 && (ch == '-' || ch == '.' || ch == ')' || ch == ':')) {
        const Token &head = at(0);
        return head.kind == Tok::num || (head.kind == Tok::word && head.fold.size() == 1);
    }
    return j == 2 && ch == ')' && at(0).kind == Tok::punct && at(0).ch == '(' && at(1).kind == Tok::num;
}

// Whether a count may open a phrase after token j: the line start, a list
// marker, a phrase start of the dose reader, a dash between two phrases, a
// dose word (with its "فوار"), a measure, a strength's unit or a unit of time.
bool count_opens(const std::vector<Token> &t, Py_ssize_t j) {
    if (j < 0 || marker_ends_at(t, j)) return true;
    const Token &p = t[static_cast<size_t>(j)];
    if (p.kind == Tok::punct && p.ch != '-' && j > 0 && t[static_cast<size_t>(j - 1)].kind == Tok::num &&
        !p.space_before)
        return false;  // "8:", "20/": a figure's mark
    if (phrase_start(t, j) || dash_between(t, j)) return true;
    if (dose_of(p).found || strength_unit(p) || measure_noun(p) || time_unit(p)) return true;
    return (is_word(p, "فوار") || is_word(p, "فوارة")) && j > 0 && dose_of(t[static_cast<size_t>(j - 1)]).found;
}

std::string whole_value(const std::string &text, bool &whole) {
    whole = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    size_t k = 0;
    while (whole && k + 1 < text.size() && text[k] == '0') ++k;
    return text.substr(k);
}

bool less_than(const std::string &a, const std::string &b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The count standing right before token k: a figure, a range of figures
// ("1-2", "1 - 2", "1 to 2", "2 أو 3", and after "كل" "6 8"), a number
// word; none when nothing counts it, unreadable when a figure stands there
// in a way no reader can tell.
// `strict`: the count of a singular "مرة" opens a phrase only at a phrase
// start of the dose reader; after a dose word, a strength, a list marker or a
// name a figure there may be a strength ("قرص 500 مرة يوميا": 500 mg once daily).
Count count_before(const Chars &c, const std::vector<Token> &t, Py_ssize_t k, bool blank_range, bool strict = false) {
    Count n;
    auto at = [&](Py_ssize_t i) -> const Token & { return t[static_cast<size_t>(i)]; };
    Py_ssize_t j = k - 1;
    if (j < 0) return n;
    const Token &p = at(j);
    if (p.kind == Tok::word) {
        int v = quantity_value(p);
        if (v < 0) return n;
        n.found = true;
        n.first = j;
        if (v == 0 || (j > 0 && is_quantity(at(j - 1)))) n.readable = false;
        n.value = std::to_string(v);
        return n;
    }
    if (p.kind != Tok::num) return n;
    n.found = true;
    n.first = j;
    bool whole;
    Figure f = figure_of(c, p);
    std::string high = whole_value(f.text, whole);
    if (!whole || (j > 0 && !p.space_before && at(j - 1).kind != Tok::punct)) {  // "D3", "0.5", "8:30"
        n.readable = false;
        return n;
    }
    n.value = high;
    Py_ssize_t s = j - 1;
    // a range: the low figure, its mark, the high one
    Py_ssize_t low = -1;
    if (s >= 1 && at(s - 1).kind == Tok::num) {
        const Token &mid = at(s);
        bool dash = mid.kind == Tok::punct && mid.ch == '-' && mid.space_before == p.space_before;
        if (dash || (mid.kind == Tok::word && among(tables().ranges, mid.fold))) low = s - 1;
    } else if (blank_range && s >= 0 && at(s).kind == Tok::num && p.space_before) {
        low = s;
    }
    if (low >= 0) {
        std::string from = whole_value(figure_of(c, at(low)).text, whole);
        if (!whole || !less_than(from, high) || (low > 0 && !at(low).space_before && at(low - 1).kind != Tok::punct)) {
            n.readable = false;  // "3 - 2": a list number before a count, or no range
            return n;
        }
        n.value = from + "-" + high;
        n.first = low;
        s = low - 1;
    } else if (s >= 0 && at(s).kind == Tok::num) {
        n.readable = false;  // two figures side by side
        return n;
    }
    if (strict) {
        if (!phrase_start(t, s) || (s >= 0 && at(s).kind == Tok::punct && s == 0 && at(s).ch == '-')) n.readable = false;
        return n;
    }
    if (!count_opens(t, s) && !is_word(at(s), "كل") && !is_word(at(s), "every") && !is_word(at(s), "each") &&
        !is_word(at(s), "لمدة") && !is_word(at(s), "for"))
        n.readable = false;
    return n;
}

// Whether "مرة" at k, with no figure before it, reads "once": nothing
// before it but the line start, punctuation (a dash only between two
// phrases), a dose word, a measure, a strength's unit, a Latin word or a
// listed word other than "كل", nothing after it but the line end,
// punctuation, "واحدة", a Latin word or a listed word.
bool once_at(const std::vector<Token> &t, size_t k, bool counted) {
    if (k > 0 && !counted) {
        const Token &p = t[k - 1];
        if (p.kind == Tok::num || quantity_value(p) >= 0) return false;
        if (p.kind == Tok::word && !p.latin) {
            if (is_word(p, "كل")) return false;
            bool fizzy = (is_word(p, "فوار") || is_word(p, "فوارة")) && k > 1 && dose_of(t[k - 2]).found;
            if (!dose_of(p).found && !fizzy && !is_known(p) && !measure_noun(p) && !strength_unit(p)) return false;
        }
        if (p.kind == Tok::punct && p.ch == '-' && !marker_ends_at(t, static_cast<Py_ssize_t>(k - 1)) && k != 1 &&
            !dash_between(t, static_cast<Py_ssize_t>(k - 1)))
            return false;
    }
    if (k + 1 < t.size()) {
        const Token &x = t[k + 1];
        if (x.kind == Tok::num) return false;
        if (x.kind == Tok::word && !x.latin && !is_known(x) && !is_word(x, "واحدة") && !time_unit(x)) return false;
    }
    return true;
}

}  // namespace

Schedule read_schedule(py::handle line) {
    Schedule out;
    Chars c(line.ptr());
    std::vector<Token> t = tokens(c);
    auto fail = [&] {
        out.readable = false;
        out.items.clear();
        return out;
    };
    for (size_t k = 0; k < t.size(); ++k) {
        const Token &w = t[k];
        if (w.kind != Tok::word) continue;
        if (unknown_time_form(w)) return fail();
        Py_ssize_t i = static_cast<Py_ssize_t>(k);
        if (is_word(w, "مرة")) {
            // a figure before the singular counts it only where a phrase starts
            // ("2 مرة يوميا", "خذ 15 مرة"); elsewhere it may be a drug's, a
            // strength's, a time's or a date's ("Concor 5 مرة", "B12 مرة", "الساعة 8 مرة")
            Count n = count_before(c, t, i, false, true);
            if (n.found && !n.readable) return fail();
            if (!once_at(t, k, n.found)) return fail();
            out.items.push_back("frequency " + (n.found ? n.value : std::string("1")));
            if (k + 1 < t.size() && is_word(t[k + 1], "واحدة")) ++k;
            continue;
        }
        if (is_word(w, "مرتين") || is_word(w, "مرتان") || is_word(w, "once") || is_word(w, "twice")) {
            // a figure right before "once" may count it in Arabic ("5 مرة" is "5 times"
            // at a phrase start); none counts "twice", so a name's or strength's
            // figure there ("Concor 5 twice daily") is read as that
            bool once = is_word(w, "once");
            if (k > 0 && ((once && t[k - 1].kind == Tok::num) || quantity_value(t[k - 1]) >= 0)) return fail();
            out.items.push_back(once ? "frequency 1" : "frequency 2");
            continue;
        }
        if (is_frequency_noun(w)) {
            if (k > 0 && (is_word(t[k - 1], "عدة") || is_word(t[k - 1], "several"))) {
                out.items.push_back("frequency several");
                continue;
            }
            Count n = count_before(c, t, i, false);
            if (!n.found || !n.readable) return fail();
            out.items.push_back("frequency " + n.value);
            continue;
        }
        if (const char *unit = time_unit(w)) {
            Count n = count_before(c, t, i, true);
            if (!n.found) continue;  // "كل ساعة", "daily": no figure to keep
            if (!n.readable) return fail();
            Py_ssize_t b = n.first - 1;
            const char *role = "count ";
            if (b >= 0 && (is_word(t[static_cast<size_t>(b)], "كل") || is_word(t[static_cast<size_t>(b)], "every") ||
                           is_word(t[static_cast<size_t>(b)], "each")))
                role = "interval ";
            else if (b >= 0 && (is_word(t[static_cast<size_t>(b)], "لمدة") || is_word(t[static_cast<size_t>(b)], "for")))
                role = "duration ";
            else if (n.value.find('-') != std::string::npos)
                return fail();  // a range of what, no reader can tell
            out.items.push_back(role + n.value + " " + unit);
        }
    }
    return out;
}

bool same_doses(py::handle source, py::handle translated) {
    Doses a = read_doses(source), b = read_doses(translated);
    if (!a.readable || !b.readable || a.quantities != b.quantities) return false;
    Schedule x = read_schedule(source), y = read_schedule(translated);
    return x.readable && y.readable && x.items == y.items;
}

bool dose_across(py::handle upper, py::handle lower) {
    py::str spaced = py::reinterpret_steal<py::str>(sup::check(PyUnicode_Concat(upper.ptr(), st.space.ptr())));
    py::str joined = py::reinterpret_steal<py::str>(sup::check(PyUnicode_Concat(spaced.ptr(), lower.ptr())));
    Chars c(joined.ptr());
    std::vector<Token> t = tokens(c);
    Py_ssize_t split = PyUnicode_GET_LENGTH(upper.ptr());
    size_t first = 0;  // the first token of the lower line
    while (first < t.size() && t[first].b < split) ++first;
    if (first == 0 || first == t.size()) return false;
    // the last word or figure of the upper line, past its punctuation ("2-", "نص،")
    Py_ssize_t last = static_cast<Py_ssize_t>(first) - 1;
    while (last >= 0 && t[static_cast<size_t>(last)].kind == Tok::punct) --last;
    size_t head = first;  // the first word or figure of the lower line, past its bullets
    while (head < t.size() && t[head].kind == Tok::punct) ++head;
    if (last < 0 || head == t.size()) return false;
    const Token &tail = t[static_cast<size_t>(last)];
    // a quantity ending one line counts the dose word opening the next
    bool opens = dose_of(t[head]).found || (t[head].latin && is_word(t[head], "effervescent"));
    // but a quantity after a dose word of its own line ("قرص ½", "قرص 2"), or a
    // fraction joined to one ("قرص ونص", "قرص فوار الا ربع"), completes that one
    bool completes = false;
    {
        Py_ssize_t i = last - 1;
        while (i >= 0 && (t[static_cast<size_t>(i)].kind == Tok::punct || is_join(t[static_cast<size_t>(i)]))) --i;
        if (i > 0 && (is_word(t[static_cast<size_t>(i)], "فوار") || is_word(t[static_cast<size_t>(i)], "فوارة"))) --i;
        completes = i >= 0 && dose_of(t[static_cast<size_t>(i)]).found;
    }
    if (!completes && tail.kind == Tok::word && (tail.fold[0] == U'\u0648' || (last > 0 && is_join(t[static_cast<size_t>(last - 1)])))) {
        for (Py_ssize_t i = last - 1; i >= 0 && !completes; --i) completes = dose_of(t[static_cast<size_t>(i)]).found;
    }
    if (opens && !completes && (is_quantity(tail) || (tail.latin && (is_word(tail, "a") || is_word(tail, "an")))))
        return true;
    // a dose word ending one line is counted by what opens the next
    Py_ssize_t noun = last;
    if (noun > 0 && (is_word(tail, "فوار") || is_word(tail, "فوارة")) && dose_of(t[static_cast<size_t>(noun - 1)]).found)
        --noun;
    if (!dose_of(t[static_cast<size_t>(noun)]).found) return false;
    // a count the next line opens with for a dose word of its own ("قرص" then
    // "2 كبسولة") is that word's
    bool conj = t[head].kind == Tok::word && (is_join(t[head]) || t[head].fold[0] == U'\u0648');
    size_t b = head;
    // "and 1 tablet", "with 1 tablet": a figure after a join
    if (conj && is_join(t[head]) && head + 1 < t.size() && t[head + 1].kind == Tok::num) {
        conj = false;
        b = head + 1;
    }
    size_t counted = b;
    while (b < t.size() && (t[b].kind == Tok::num || (t[b].kind == Tok::punct && t[b].ch == '-') ||
                            (t[b].kind == Tok::word && quantity_value(t[b]) >= 0) || (b > counted && is_join(t[b]))))
        ++b;
    if (b + 1 < t.size() && is_word(t[b], "effervescent")) ++b;
    if (!conj && b > counted && b < t.size() && dose_of(t[b]).found) return false;
    // a list number opening the next line ("2. قرص", "(3) كبسولة") counts no dose word before it
    if (t[head].kind == Tok::num && head + 2 < t.size()) {
        const Token &mark = t[head + 1];
        Py_UCS4 ch = mark.ch;
        if (mark.kind == Tok::punct && (ch == '.' || ch == '-' || ch == ')' || ch == ':')) return false;
        if (mark.kind == Tok::word && mark.fold == U"\u0640") return false;  // a tatweel as a dash
    }
    return !after_ok(c, t, static_cast<size_t>(noun));
}

bool count_across(py::handle upper, py::handle lower) {
    py::str spaced = py::reinterpret_steal<py::str>(sup::check(PyUnicode_Concat(upper.ptr(), st.space.ptr())));
    py::str joined = py::reinterpret_steal<py::str>(sup::check(PyUnicode_Concat(spaced.ptr(), lower.ptr())));
    Chars c(joined.ptr());
    std::vector<Token> t = tokens(c);
    Py_ssize_t split = PyUnicode_GET_LENGTH(upper.ptr());
    size_t head = 0;  // the first token of the lower line
    while (head < t.size() && t[head].b < split) ++head;
    if (head == 0) return false;
    // a figure ending the upper line before a lower line that opens with
    // "مرة": read as one line the figure counts it ("2\nمرة يوميا" is twice
    // daily there), read line by line it is once; one owned by a name or a
    // strength ("Concor 5\nمرة يوميا") is the upper line's
    if (is_word(t[head], "مرة") && t[head - 1].kind == Tok::num) {
        Count n = count_before(c, t, static_cast<Py_ssize_t>(head), false, true);
        return n.found && n.readable;
    }
    // the figures opening the lower line ("5", "1-2") and the word after them
    size_t k = head;
    while (k < t.size() && (t[k].kind == Tok::num || (t[k].kind == Tok::punct && t[k].ch == '-' && k > head))) ++k;
    if (k == head || k >= t.size() || !is_word(t[k], "مرة")) return false;
    // read as on one line, the singular's figure must open a phrase there too
    Count n = count_before(c, t, static_cast<Py_ssize_t>(k), false, true);
    return n.found && !n.readable;
}

void register_reader() { tables(); }

py::object read_quantities_py(py::handle line) {
    py::str text = reading_line(sup::str_none_as_empty(line));
    Doses d = read_doses(text);
    Schedule s = read_schedule(text);
    if (!d.readable || !s.readable) return py::none();
    py::list out;
    for (const std::string &q : d.quantities) out.append(sup::text("dose " + q));
    for (const std::string &item : s.items) out.append(sup::text(item));
    return py::tuple(out);
}

py::object read_doses_py(py::handle line) {
    Doses d = read_doses(reading_line(sup::str_none_as_empty(line)));
    if (!d.readable) return py::none();
    py::list out;
    for (const std::string &q : d.quantities) out.append(sup::text(q));
    return py::tuple(out);
}

}  // namespace dosagepad
