// Quantities in prescription text, and the guard that keeps every one of
// them through a translation.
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
//
// Around a dose word:
//   - before: the quantity that ends where a gap of blanks, separators,
//     dashes and range words ("to", "or", "الى", "او") before the word starts;
//   - after: the quantity that starts after blanks and the words "و", "الا",
//     "إلا"; a whole number there is not the dose word's ("قرص 3 مرات");
//   - a strength: a whole number above 20 before the word across blanks
//     only, with no quantity before it ("Metrodex 500 قرص").
// A dose word is bare when it has no quantity before it (a strength aside,
// where allowed) and none after it: only then does it stand for "1".
//
// The guard, `keeps_quantities(arabic, english)`:
//   1. list the quantities of both lines, in order, as written;
//   2. on the English line mark each "1" followed by " tablet", " capsule"
//      or " effervescent tablet" that is bare: the "1" the Arabic side
//      writes as the noun alone;
//   3. the lists must be equal once some marked "1"s of the English list
//      are left out. Equal quantities are copied texts, so "6-8" and "6 8"
//      agree, ".5" and "5" do not.
// Every translated line passes the guard or is returned untranslated.
#include "internal.hpp"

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
    // English
    {"half", 0}, {"quarter", 0}, {"quarters", 0}, {"third", 0}, {"thirds", 0}, {"one", 1}, {"two", 2},
    {"three", 3}, {"four", 4}, {"five", 5}, {"six", 6}, {"seven", 7}, {"eight", 8}, {"nine", 9},
    {"ten", 10}, {"eleven", 11}, {"twelve", 12},
};

// Words across which a quantity still stands before a dose word, and words
// between a dose word and the quantity after it.
const char *const kRangeWords[] = {"to", "or", "الى", "إلى", "او", "أو"};
const char *const kJoinWords[] = {"و", "الا", "إلا"};

// The English nouns a bare "1" stands before, longest first.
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

Quantity quantity_after(const Chars &c, Py_ssize_t e) {
    Py_ssize_t i = e;
    for (;;) {
        while (i < c.n && is_space(c[i])) ++i;
        if (i < c.n && run_of(c[i]) == Run::arabic) {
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

// A whole number above 20 (its digits, leading zeros aside, make more than "20").
bool above_twenty(const Chars &c, const Quantity &q) {
    std::string digits;
    for (Py_ssize_t i = q.begin; i < q.end; ++i) {
        int d = Py_UNICODE_TODECIMAL(c[i]);
        if (digits.empty() && d == 0) continue;
        digits.push_back(static_cast<char>('0' + d));
    }
    return digits.size() > 2 || (digits.size() == 2 && digits > "20");
}

}  // namespace

bool is_strength(const Chars &c, const Before &before) {
    const Quantity &q = before.quantity;
    return before.blanks_only && q.number && q.whole && above_twenty(c, q) &&
           !quantity_before(c, q.begin).quantity.found();
}

bool is_bare(const Chars &c, Py_ssize_t b, Py_ssize_t e, bool strength_allowed) {
    Before before = quantity_before(c, b);
    if (before.quantity.found() && !(strength_allowed && is_strength(c, before))) return false;
    return !quantity_after(c, e).found();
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

struct Listed {
    std::u32string text;
    bool skippable;
};

std::vector<Listed> listed_quantities(const Chars &c, bool mark_bare_ones) {
    std::vector<Listed> out;
    for (const Quantity &q : quantities(c)) {
        std::u32string text = c.slice(q.begin, q.end);
        bool skippable = false;
        if (mark_bare_ones && text == U"1") {
            Py_ssize_t e = noun_after_one(c, q.begin);
            skippable = e >= 0 && is_bare(c, q.begin, e, true);
        }
        out.push_back({std::move(text), skippable});
    }
    return out;
}

}  // namespace

bool keeps_quantities(py::handle arabic, py::handle english) {
    Chars a(arabic.ptr()), en(english.ptr());
    std::vector<Listed> left = listed_quantities(a, false), right = listed_quantities(en, true);
    // Left out English "1"s are all the text "1": a run of "1"s on the English
    // side holds `required` fixed and `optional` marked ones, and faces the
    // run of "1"s of the Arabic side at the same place, whose length must lie
    // between the two.
    size_t i = 0, j = 0;
    while (j < right.size()) {
        if (right[j].text != U"1") {
            if (i >= left.size() || left[i].text != right[j].text) return false;
            ++i, ++j;
            continue;
        }
        size_t required = 0, optional = 0, ones = 0;
        for (; j < right.size() && right[j].text == U"1"; ++j) ++(right[j].skippable ? optional : required);
        for (; i < left.size() && left[i].text == U"1"; ++i) ++ones;
        if (ones < required || ones > required + optional) return false;
    }
    return i == left.size();
}

py::object keep_quantities_or_source(py::handle line, py::handle translated, py::handle source_language) {
    py::str source = sup::str_none_as_empty(line), out = sup::str_none_as_empty(translated);
    bool from_english = is_en(language_of(source_language));
    bool kept = from_english ? keeps_quantities(out, source) : keeps_quantities(source, out);
    return kept ? out : source;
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

    py::list words;
    for (const QuantityWord &w : kQuantityWords) words.append(sup::text(w.text));
    m.attr("_QUANTITY_WORDS") = py::tuple(words);
}

}  // namespace dosagepad
