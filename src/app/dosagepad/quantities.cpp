// Quantities in prescription text, the closed lists that say where a dose
// word may stand for "1", and the guard of translated lines.
//
// A quantity is, by the table below:
//   - a number: decimal digits of any script, parts joined by ".", ",",
//     U+066B, U+066C, "/" or U+2044 ("0.5", "1,200,000", "0٫5", "1/2"), with a
//     separator right before its first digit taken with it (".5") and a
//     vulgar fraction right after its last ("1½");
//   - a vulgar fraction alone (U+00BC..U+00BE, U+2150..U+215E);
//   - a whole word of kQuantityWords (Arabic fraction and number words with
//     their dialect spellings, a few English ones), alone or with "و" joined
//     before it ("ونصف").
// The table says what a count is ("اتنين قرص" is two tablets); it never says
// where a "1" is safe, since no table of quantities is complete.
//
// A dose word stands for "1" only by the closed world: what stands directly
// before it is the line start, a punctuation mark (not after a figure or a
// quantity word: "نص، قرص" is no "1"), a bullet at the line start, a word of
// kBeforeWords (with or without a joined "و") or a strength (a whole number
// right after a Latin word that is not on that list: "Concor 5 قرص"; any
// other number there, "Concor 2.5 قرص", leaves the line untranslated); and
// what stands directly after it is the line end, a punctuation mark (not
// before a figure), a word of kAfterWords (also after "و") or figures
// followed by a word of kUnitWords ("قرص 3 مرات"); and no fraction follows
// it across blanks, punctuation or a join word ("قرص (نص)", "قرص مع نص"). The same test, on the English side, says where "1 tablet"
// may become the Arabic noun alone (no strength there). The lists are words
// known not to be quantities: the phrase words of the translation tables
// and the common instruction verbs and prepositions; a word on none of them
// is unknown, whatever it means.
//
// The guard, `keeps_quantities`, reads no word: it lists the numbers of both
// lines (digit runs of any script with their separators, vulgar fractions),
// in order, as written, and requires them equal, but for a "1" before an
// English dose noun where the closed-world test on the Arabic side allows it
// (a dose word it may stand for, or a copied "1"). Every translated line
// passes the guard or is returned untranslated.
#include "internal.hpp"

#include <algorithm>
#include <iterator>
#include <string>

namespace dosagepad {

namespace {

struct QuantityWord {
    const char *text;
    int value;  // 0 for a fraction
};

// The words that count as a quantity. Spellings with "ة" also count with
// "ه", and a first alif ("ا", "أ", "إ") in any of its three forms.
const QuantityWord kQuantityWords[] = {
    // fractions
    {"نصف", 0}, {"نص", 0}, {"ربع", 0}, {"ثلث", 0}, {"تلت", 0}, {"ثلثين", 0}, {"تلتين", 0}, {"أرباع", 0},
    {"أثلاث", 0},
    // one to twelve, both genders, formal and spoken
    {"واحد", 1}, {"واحدة", 1}, {"اثنين", 2}, {"اتنين", 2}, {"اثنان", 2}, {"اثنتين", 2}, {"اثنتان", 2},
    {"تنين", 2}, {"ثلاث", 3}, {"ثلاثة", 3}, {"تلات", 3}, {"تلاتة", 3}, {"أربع", 4}, {"أربعة", 4},
    {"خمس", 5}, {"خمسة", 5}, {"ست", 6}, {"ستة", 6}, {"سبع", 7}, {"سبعة", 7}, {"ثمان", 8}, {"ثماني", 8},
    {"ثمانية", 8}, {"تمن", 8}, {"تمان", 8}, {"تمانية", 8}, {"تسع", 9}, {"تسعة", 9}, {"عشر", 10},
    {"عشرة", 10}, {"إحدى", 11}, {"أحد", 11}, {"حداشر", 11}, {"اثنا", 12}, {"اثني", 12}, {"اتناشر", 12},
    // beyond: the spoken teens, the tens, a hundred
    {"تلتاشر", 13}, {"أربعتاشر", 14}, {"خمستاشر", 15}, {"ستاشر", 16}, {"سبعتاشر", 17}, {"تمنتاشر", 18},
    {"تسعتاشر", 19}, {"عشرين", 20}, {"عشرون", 20}, {"ثلاثين", 30}, {"تلاتين", 30}, {"أربعين", 40},
    {"خمسين", 50}, {"ستين", 60}, {"سبعين", 70}, {"ثمانين", 80}, {"تمانين", 80}, {"تسعين", 90}, {"مئة", 100},
    {"مائة", 100},
    // Gulf, Iraqi, Levantine, Maghrebi and Egyptian forms
    {"ثنتين", 2}, {"ثنتان", 2}, {"ثنين", 2}, {"تنتين", 2}, {"اتنتين", 2}, {"جوج", 2}, {"زوج", 2},
    {"تماني", 8}, {"شطر", 0}, {"ثمن", 0}, {"تربع", 0}, {"أثمان", 0},
    // English
    {"half", 0}, {"quarter", 0}, {"quarters", 0}, {"third", 0}, {"thirds", 0}, {"one", 1}, {"two", 2},
    {"three", 3}, {"four", 4}, {"five", 5}, {"six", 6}, {"seven", 7}, {"eight", 8}, {"nine", 9},
    {"ten", 10}, {"eleven", 11}, {"twelve", 12},
};

// Words across which a quantity still stands before a dose word (the
// multiplier "x" among them: "x 2 قرص" is a count, not a strength), and
// words between a dose word and the quantity after it ("قرص مع نص" is a
// tablet and a half).
const char *const kRangeWords[] = {"to", "or", "and", "x", "الى", "إلى", "او", "أو"};
const char *const kJoinWords[] = {"و", "الا", "إلا", "مع", "زائد", "زايد", "and", "with", "plus"};

// The closed lists: words known not to be quantities, before a dose word,
// after one, and after a number after one. Compared with marks dropped and
// ASCII lower-cased; a word also counts with "و" joined before it.
const char *const kBeforeWords[] = {
    // instruction verbs
    "خذ", "خذي", "خذوا", "تناول", "تناولي", "يؤخذ", "تؤخذ", "يعطى", "تعطى", "اعط", "أعط", "استعمل", "استعملي",
    "استخدم", "ضع", "امضغ", "اشرب", "يذاب", "عدد",
    // prepositions and conjunctions
    "بعد", "قبل", "مع", "عند", "ثم",
    // the last words of the table phrases
    "الأكل", "الاكل", "الطعام", "الإفطار", "الافطار", "اللزوم", "الحاجة", "الطبيب", "يوميا", "صباحا", "مساء",
    "مساءا", "ليلا", "النوم", "ساعة", "ساعات", "أيام", "ايام", "مرات",
    // English
    "take", "give", "use", "chew", "swallow", "dissolve", "apply", "insert", "place", "put", "then", "with",
    "after", "before", "daily", "once", "twice", "meals", "meal", "breakfast", "needed", "doctor", "usually",
    "hours", "hour", "days", "times", "seconds", "morning", "evening", "night", "bedtime",
};
const char *const kAfterWords[] = {
    "كل", "يوميا", "صباحا", "مساء", "مساءا", "ليلا", "بعد", "قبل", "عند", "لمدة", "مرة", "مرتين", "حسب", "على",
    "داخل", "ثم", "مع", "في", "عادة", "غالبا", "تحت",
    // English
    "every", "each", "per", "a", "after", "before", "once", "twice", "daily", "as", "when", "for", "at", "in",
    "on", "with", "usually", "then", "morning", "evening", "night", "bedtime",
};
const char *const kUnitWords[] = {
    "مرات", "مرة", "ساعات", "ساعة", "أيام", "ايام", "يوم", "يوما", "أسبوع", "اسبوع", "أسابيع", "دقائق", "دقيقة",
    "ثانية", "ثواني",
    // English
    "times", "time", "hours", "hour", "days", "day", "seconds", "second", "minutes", "weeks",
};

// Punctuation that parts a dose word from its neighbours.
const char32_t kBoundaryPunctuation[] = U",،;؛:.()[]!?؟«»\"";

// The English nouns a "1" of a dose word stands before, longest first.
const char *const kDoseNouns[] = {"effervescent tablet", "tablet", "capsule"};

std::u32string code_points(const char *utf8) {
    py::str s = sup::text(utf8);
    std::u32string out;
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s.ptr()); i < n; ++i) out.push_back(PyUnicode_READ_CHAR(s.ptr(), i));
    return out;
}

bool is_digit(Py_UCS4 c) { return Py_UNICODE_ISDECIMAL(c); }
bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }
bool is_lead_separator(Py_UCS4 c) { return c == '.' || c == ',' || c == 0x066B || c == 0x066C; }
bool is_separator(Py_UCS4 c) { return is_lead_separator(c) || c == '/' || c == 0x2044; }
bool is_dash(Py_UCS4 c) { return c == '-' || c == 0x2013; }
bool is_ascii_letter(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
Py_UCS4 ascii_lower(Py_UCS4 c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
bool is_mark(Py_UCS4 c) { return (c >= 0x064B && c <= 0x065F) || c == 0x0670; }
bool in_number(Py_UCS4 c) { return is_digit(c) || is_separator(c) || is_vulgar(c); }

// A word run: Arabic letters and marks, or ASCII letters.
enum class Run { none, arabic, latin };
Run run_of(Py_UCS4 c) { return is_arabic_letter(c) ? Run::arabic : is_ascii_letter(c) ? Run::latin : Run::none; }

bool listed(const std::vector<std::u32string> &words, const std::u32string &w) {
    for (const auto &x : words)
        if (x == w) return true;
    return false;
}

}  // namespace

Chars::Chars(PyObject *s) : kind(PyUnicode_KIND(s)), data(PyUnicode_DATA(s)), n(PyUnicode_GET_LENGTH(s)) {}

std::u32string Chars::slice(Py_ssize_t b, Py_ssize_t e) const {
    std::u32string out;
    for (Py_ssize_t i = b; i < e; ++i) out.push_back((*this)[i]);
    return out;
}

bool is_vulgar(Py_UCS4 c) { return (c >= 0x00BC && c <= 0x00BE) || (c >= 0x2150 && c <= 0x215E); }

bool near_number(Py_UCS4 c) { return in_number(c) || is_dash(c); }

bool is_arabic_letter(Py_UCS4 c) {
    return (c >= 0x0610 && c <= 0x061A) || (c >= 0x0620 && c <= 0x065F) || (c >= 0x066E && c <= 0x06D3) ||
           (c >= 0x06D5 && c <= 0x06EF) || (c >= 0x06FA && c <= 0x06FF);
}

namespace {

// The word c[b:e) as looked up: marks dropped, ASCII lower-cased.
std::u32string word_key(const Chars &c, Py_ssize_t b, Py_ssize_t e) {
    std::u32string w;
    for (Py_ssize_t i = b; i < e; ++i)
        if (!is_mark(c[i])) w.push_back(ascii_lower(c[i]));
    return w;
}

// The table value of a word, with "و" joined before it or not; -1 when the
// word is no quantity.
int word_value(const std::u32string &w) {
    auto it = st.quantity_words.find(w);
    if (it != st.quantity_words.end()) return it->second;
    if (w.size() > 1 && w[0] == U'\u0648') {
        it = st.quantity_words.find(w.substr(1));
        if (it != st.quantity_words.end()) return it->second;
    }
    return -1;
}

Py_ssize_t run_end(const Chars &c, Py_ssize_t i) {
    Run r = run_of(c[i]);
    while (i < c.n && run_of(c[i]) == r) ++i;
    return i;
}

Py_ssize_t run_begin(const Chars &c, Py_ssize_t e) {
    Run r = run_of(c[e - 1]);
    while (e > 0 && run_of(c[e - 1]) == r) --e;
    return e;
}

// The number starting at i (a digit, or a lead separator before a digit).
Quantity number_at(const Chars &c, Py_ssize_t i) {
    Quantity q;
    q.begin = i;
    q.whole = true;
    if (!is_digit(c[i])) {
        ++i;
        q.whole = false;
    }
    while (i < c.n && is_digit(c[i])) ++i;
    while (i + 1 < c.n && is_separator(c[i]) && is_digit(c[i + 1])) {
        q.whole = false;
        ++i;
        while (i < c.n && is_digit(c[i])) ++i;
    }
    if (i < c.n && is_vulgar(c[i])) {
        q.whole = false;
        ++i;
    }
    q.end = i;
    q.number = true;
    return q;
}

bool starts_number(const Chars &c, Py_ssize_t i) {
    if (is_digit(c[i])) return i == 0 || !is_digit(c[i - 1]);
    return is_lead_separator(c[i]) && i + 1 < c.n && is_digit(c[i + 1]) && (i == 0 || !is_digit(c[i - 1]));
}

}  // namespace

Quantity quantity_at(const Chars &c, Py_ssize_t i) {
    if (i >= c.n) return {};
    Py_UCS4 ch = c[i];
    if (starts_number(c, i)) return number_at(c, i);
    if (is_vulgar(ch)) {
        Quantity q;
        q.begin = i, q.end = i + 1;
        return q;
    }
    Run r = run_of(ch);
    if (r == Run::none || (i > 0 && run_of(c[i - 1]) == r)) return {};
    Py_ssize_t e = run_end(c, i);
    int value = word_value(word_key(c, i, e));
    if (value < 0) return {};
    Quantity q;
    q.begin = i, q.end = e, q.value = value;
    return q;
}

std::vector<Quantity> quantities(const Chars &c) {
    std::vector<Quantity> out;
    Py_ssize_t i = 0;
    while (i < c.n) {
        Quantity q = quantity_at(c, i);
        if (q.found()) {
            out.push_back(q);
            i = q.end;
        } else if (run_of(c[i]) != Run::none) {
            i = run_end(c, i);
        } else {
            ++i;
        }
    }
    return out;
}

// The quantity ending at e, if any.
Quantity quantity_ending(const Chars &c, Py_ssize_t e) {
    if (e <= 0) return {};
    Py_UCS4 ch = c[e - 1];
    if (in_number(ch)) {
        Py_ssize_t b = e;
        while (b > 0 && in_number(c[b - 1])) --b;
        Quantity last;
        for (Py_ssize_t i = b; i < e;) {  // the run read forward, as the list reads it
            Quantity q = starts_number(c, i) || is_vulgar(c[i]) ? quantity_at(c, i) : Quantity{};
            if (q.found()) {
                last = q;
                i = q.end;
            } else {
                last = {};
                ++i;
            }
        }
        return last.found() && last.end == e ? last : Quantity{};
    }
    if (run_of(ch) == Run::none) return {};
    return quantity_at(c, run_begin(c, e));
}

Before quantity_before(const Chars &c, Py_ssize_t b) {
    Before r;
    Py_ssize_t i = b;
    for (;;) {
        while (i > 0 && (is_space(c[i - 1]) || is_separator(c[i - 1]) || is_dash(c[i - 1]))) {
            if (!is_space(c[i - 1])) r.blanks_only = false;
            --i;
        }
        if (i > 0 && run_of(c[i - 1]) != Run::none) {
            Py_ssize_t w = run_begin(c, i);
            if (listed(st.range_words, word_key(c, w, i))) {
                r.blanks_only = false;
                i = w;
                continue;
            }
        }
        break;
    }
    r.quantity = quantity_ending(c, i);
    return r;
}

namespace {
bool is_boundary(Py_UCS4 ch);
}

// Blanks, punctuation and "+" are passed over too: a fraction after them
// ("قرص، ونص", "قرص (نص)", "1 tablet, half") still belongs to the dose word.
Quantity quantity_after(const Chars &c, Py_ssize_t e) {
    Py_ssize_t i = e;
    for (;;) {
        while (i < c.n && (is_space(c[i]) || is_boundary(c[i]) || c[i] == '+')) ++i;
        if (i < c.n && run_of(c[i]) != Run::none) {
            Py_ssize_t w = run_end(c, i);
            if (listed(st.join_words, word_key(c, i, w))) {
                i = w;
                continue;
            }
        }
        break;
    }
    Quantity q = quantity_at(c, i);
    return q.found() && !(q.number && q.whole) ? q : Quantity{};
}

namespace {

bool is_boundary(Py_UCS4 ch) {
    for (Py_UCS4 p : kBoundaryPunctuation)
        if (p == ch) return true;
    return false;
}
bool is_bullet(Py_UCS4 ch) { return is_dash(ch) || ch == U'•' || ch == U'*'; }
bool is_word(Py_UCS4 ch) { return run_of(ch) != Run::none; }

Py_ssize_t blanks_back(const Chars &c, Py_ssize_t i) {
    while (i > 0 && is_space(c[i - 1])) --i;
    return i;
}
Py_ssize_t blanks_forward(const Chars &c, Py_ssize_t i) {
    while (i < c.n && is_space(c[i])) ++i;
    return i;
}

// A closed-list word, alone or with "و" joined before it.
bool known(const std::unordered_set<std::u32string> &words, const std::u32string &w) {
    if (words.count(w)) return true;
    return w.size() > 1 && w[0] == U'\u0648' && words.count(w.substr(1));
}

}  // namespace

Side before_side(const Chars &c, Py_ssize_t b) {
    Py_ssize_t i = blanks_back(c, b);
    if (i == 0) return Side::safe;
    Py_UCS4 ch = c[i - 1];
    if (is_word(ch)) return known(st.before_words, word_key(c, run_begin(c, i), i)) ? Side::safe : Side::unknown;
    if (is_digit(ch)) {
        Py_ssize_t j = i;
        while (j > 0 && is_digit(c[j - 1])) --j;
        if (j > 0 && !is_space(c[j - 1])) return Side::unknown;
        Py_ssize_t k = blanks_back(c, j);
        if (k > 0 && run_of(c[k - 1]) == Run::latin) {
            std::u32string w = word_key(c, run_begin(c, k), k);
            if (!st.before_words.count(w) && !listed(st.range_words, w)) return Side::strength;
        }
        return Side::unknown;
    }
    if (is_boundary(ch)) {  // safe unless a quantity stands behind it ("نص، قرص", "[نص] قرص")
        Py_ssize_t k = i - 1;
        while (k > 0 && (is_space(c[k - 1]) || is_boundary(c[k - 1]))) --k;
        return k > 0 && (in_number(c[k - 1]) || quantity_ending(c, k).found()) ? Side::unknown : Side::safe;
    }
    if (is_bullet(ch) && blanks_back(c, i - 1) == 0) return Side::safe;
    return Side::unknown;
}

bool after_safe(const Chars &c, Py_ssize_t e) {
    Py_ssize_t i = blanks_forward(c, e);
    if (i == c.n) return true;
    Py_UCS4 ch = c[i];
    if (is_word(ch)) {
        Py_ssize_t w = run_end(c, i);
        std::u32string key = word_key(c, i, w);
        if (known(st.after_words, key)) return true;
        if (key != U"\u0648") return false;
        i = blanks_forward(c, w);  // "و" alone, then a known word
        if (i == c.n || !is_word(c[i])) return false;
        return known(st.after_words, word_key(c, i, run_end(c, i)));
    }
    if (is_digit(ch)) {  // whole figures (one, a range, a pair) and then their unit
        while (i < c.n && (is_digit(c[i]) || is_dash(c[i]) || is_space(c[i]))) ++i;
        return i < c.n && is_word(c[i]) && st.unit_words.count(word_key(c, i, run_end(c, i))) > 0;
    }
    if (is_boundary(ch)) {
        Py_ssize_t k = blanks_forward(c, i + 1);
        return !(k < c.n && in_number(c[k]));
    }
    return false;
}

bool after_unknown_word(const Chars &c, Py_ssize_t b) {
    // back to the first of the figures joined to b ("5+25", "5 - 10"); two
    // figures side by side ("1 000 قرص") are no known count either
    auto joiner = [&](Py_ssize_t k) { return is_dash(c[k]) || c[k] == '+'; };
    for (;;) {
        Py_ssize_t k = blanks_back(c, b);
        if (k == 0 || !(near_number(c[k - 1]) || c[k - 1] == '+')) break;
        if (k < b && !joiner(k - 1) && !joiner(b)) return true;
        b = k - 1;
    }
    Py_ssize_t k = blanks_back(c, b);
    if (k == 0) return false;
    // a mark glued before the figures, read as no known one ("2\u200b1 قرص")
    if (k == b && !is_boundary(c[k - 1]) && run_of(c[k - 1]) == Run::none) return true;
    Run r = run_of(c[k - 1]);
    if (r == Run::none) return false;
    std::u32string w = word_key(c, run_begin(c, k), k);
    // a Latin word: a drug name, unless listed ("Concor 2.5 قرص" is no count)
    if (r == Run::latin) return !st.before_words.count(w) && !listed(st.range_words, w);
    return !known(st.before_words, w) && word_value(w) < 0;
}

bool dose_safe(const Chars &c, Py_ssize_t b, Py_ssize_t e) {
    return before_side(c, b) != Side::unknown && after_safe(c, e);
}

namespace {

// The end of the dose noun after the "1" at [b, b+1), or -1.
Py_ssize_t noun_after_one(const Chars &c, Py_ssize_t b) {
    Py_ssize_t at = b + 1;
    if (at >= c.n || c[at] != U' ') return -1;
    ++at;
    for (const std::u32string &noun : st.dose_nouns) {
        Py_ssize_t e = at + static_cast<Py_ssize_t>(noun.size());
        if (e > c.n) continue;
        bool same = true;
        for (size_t k = 0; k < noun.size() && same; ++k) same = ascii_lower(c[at + static_cast<Py_ssize_t>(k)]) == noun[k];
        if (!same) continue;
        if (e < c.n && (run_of(c[e]) != Run::none || is_digit(c[e]) || c[e] == '_')) continue;
        return e;
    }
    return -1;
}

// The numbers of a line in order: digit runs with their separators, vulgar
// fractions. Words are not read: the guard knows no quantity table.
std::vector<Quantity> numbers(const Chars &c) {
    std::vector<Quantity> out;
    Py_ssize_t i = 0;
    while (i < c.n) {
        if (starts_number(c, i)) {
            out.push_back(number_at(c, i));
            i = out.back().end;
        } else if (is_vulgar(c[i])) {
            Quantity q;
            q.begin = i, q.end = i + 1, q.number = true;
            out.push_back(q);
            ++i;
        } else {
            ++i;
        }
    }
    return out;
}

// A listed item: a number's text, or (`dose`) a dose word that may stand for "1".
struct Listed {
    std::u32string text;
    bool optional = false, dose = false;
};

const std::u32string kOne = U"1";

}  // namespace

bool one_safe(const Chars &c, Py_ssize_t b, Py_ssize_t e) {
    bool own = b == 0 || !near_number(c[b - 1]);
    return own && before_side(c, b) == Side::safe && after_safe(c, e) && !quantity_after(c, e).found();
}

bool keeps_quantities(py::handle arabic, py::handle english, bool from_english) {
    Chars a(arabic.ptr()), en(english.ptr());
    std::vector<Listed> left, right;
    // the Arabic line: its numbers and, from Arabic, its dose words that may stand for "1"
    std::vector<std::pair<Py_ssize_t, Listed>> at;
    for (const Quantity &q : numbers(a)) at.push_back({q.begin, {a.slice(q.begin, q.end)}});
    if (!from_english)
        for (const DoseWord &d : dose_words(arabic))
            if (!d.article && dose_safe(a, d.begin, d.end)) at.push_back({d.begin, {std::u32string(), false, true}});
    std::stable_sort(at.begin(), at.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    for (auto &p : at) left.push_back(std::move(p.second));
    // the English line: its numbers, a "1" before a dose noun marked
    for (const Quantity &q : numbers(en)) {
        Listed item{en.slice(q.begin, q.end)};
        if (item.text == kOne) {
            Py_ssize_t e = noun_after_one(en, q.begin);
            item.optional = e >= 0 && (!from_english || one_safe(en, q.begin, e));
        }
        right.push_back(std::move(item));
    }
    // Equal in order. A run of "1"s on the English side (`required` not
    // before a dose noun, `optional` before one) faces the run of "1"s and
    // dose words of the Arabic side. From Arabic each "1" before a dose noun
    // is a copied "1" or the "1" of a dose word; from English the marked "1"s
    // are those the Arabic noun alone may stand for.
    size_t i = 0, j = 0;
    auto skip_doses = [&] {
        while (i < left.size() && left[i].dose) ++i;
    };
    while (j < right.size()) {
        if (right[j].text != kOne) {
            skip_doses();
            if (i >= left.size() || left[i].text != right[j].text) return false;
            ++i, ++j;
            continue;
        }
        size_t required = 0, optional = 0, ones = 0, doses = 0;
        for (; j < right.size() && right[j].text == kOne; ++j) ++(right[j].optional ? optional : required);
        for (; i < left.size() && (left[i].dose || left[i].text == kOne); ++i) ++(left[i].dose ? doses : ones);
        size_t total = required + optional;
        bool fits = from_english ? (ones >= required && ones <= total)
                                 : (required <= ones && ones <= total && total <= ones + doses);
        if (!fits) return false;
    }
    skip_doses();
    return i == left.size();
}

py::object keep_quantities_or_source(py::handle line, py::handle translated, py::handle source_language) {
    py::str source = sup::str_none_as_empty(line), out = sup::str_none_as_empty(translated);
    py::str read_source = reading_line(source), read_out = reading_line(out);
    bool from_english = is_en(language_of(source_language));
    bool kept = from_english ? keeps_quantities(read_out, read_source, true)
                             : keeps_quantities(read_source, read_out, false);
    return kept && same_doses(read_source, read_out) ? out : source;
}

void register_quantities(py::module_ &m) {
    st.quantity_words.clear();
    st.range_words.clear();
    st.join_words.clear();
    st.dose_nouns.clear();
    for (const QuantityWord &w : kQuantityWords) {
        std::u32string base = code_points(w.text);
        std::vector<std::u32string> spellings{base};
        if (base.back() == U'\u0629') spellings.push_back(base.substr(0, base.size() - 1) + U'\u0647');
        size_t n = spellings.size();
        for (size_t k = 0; k < n; ++k) {
            Py_UCS4 first = spellings[k][0];
            if (first == U'\u0627' || first == U'\u0623' || first == U'\u0625')
                for (char32_t alif : {U'\u0627', U'\u0623', U'\u0625'}) spellings.push_back(alif + spellings[k].substr(1));
        }
        for (const auto &s : spellings) st.quantity_words.emplace(s, w.value);
    }
    for (const char *w : kRangeWords) st.range_words.push_back(code_points(w));
    for (const char *w : kJoinWords) st.join_words.push_back(code_points(w));
    for (const char *w : kDoseNouns) st.dose_nouns.push_back(code_points(w));
    auto fill = [&](std::unordered_set<std::u32string> &set, const char *const *words, size_t n, const char *name) {
        set.clear();
        py::list listed;
        for (size_t k = 0; k < n; ++k) {
            set.insert(code_points(words[k]));
            listed.append(sup::text(words[k]));
        }
        m.attr(name) = py::tuple(listed);
    };
    fill(st.before_words, kBeforeWords, std::size(kBeforeWords), "_KNOWN_BEFORE_DOSE");
    fill(st.after_words, kAfterWords, std::size(kAfterWords), "_KNOWN_AFTER_DOSE");
    fill(st.unit_words, kUnitWords, std::size(kUnitWords), "_UNIT_WORDS");

    py::list words;
    for (const QuantityWord &w : kQuantityWords) words.append(sup::text(w.text));
    m.attr("_QUANTITY_WORDS") = py::tuple(words);
    st.nfkc_form.set(py::str("NFKC"));
}

}  // namespace dosagepad
