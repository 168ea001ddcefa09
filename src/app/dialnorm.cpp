// Phone keys: one canonical key per phone number however it was typed
// (national with a trunk zero, international with "+" or "00", with or without
// the country code), and every key under which the same number may be stored.
//
// Digit characters are those of str.isdigit() (Numeric_Type Decimal or Digit).
// Every digit character is read as the ASCII digit of its value before any
// rule looks at it, so one number typed in Arabic-Indic, Persian, full-width
// or mixed digits has one key; and the invisible format characters (bidi
// marks and isolates, joiners, BOM; sup/typedtext.hpp) are dropped before the
// text is stripped or its "+" looked for. Keys stored before digits were
// folded may hold other scripts' digits: the booking service folds those
// (slotdesk, _refold_legacy_phone_key).
#include <sup/module.hpp>
#include <sup/py.hpp>
#include <sup/typedtext.hpp>

#include <algorithm>
#include <array>
#include <memory>

namespace {

namespace py = pybind11;

// Code points with inline room for ordinary phone numbers.
class Buf {
public:
    Buf() = default;
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;

    void reserve(size_t cap) {
        if (cap <= cap_) return;
        auto grown = std::make_unique<char32_t[]>(cap);
        std::copy(p_, p_ + n_, grown.get());
        heap_ = std::move(grown);
        p_ = heap_.get();
        cap_ = cap;
    }
    void push(char32_t c) {
        if (n_ == cap_) reserve(cap_ * 2);
        p_[n_++] = c;
    }
    void append(const char32_t *s, size_t len) {
        if (n_ + len > cap_) reserve(std::max(cap_ * 2, n_ + len));
        std::copy(s, s + len, p_ + n_);
        n_ += len;
    }
    const char32_t *data() const { return p_; }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    char32_t operator[](size_t i) const { return p_[i]; }

private:
    char32_t inline_[40];
    char32_t *p_ = inline_;
    size_t n_ = 0, cap_ = 40;
    std::unique_ptr<char32_t[]> heap_;
};

using sup::is_digit_char;

// Appends the digit characters of `s`, folded to ASCII; true when every
// character was an ASCII digit (the text is its own digit text).
bool collect_digits(PyObject *s, Buf &out) {
    if (PyUnicode_READY(s) < 0) throw py::error_already_set();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    out.reserve(static_cast<size_t>(n));
    bool all = true;
    if (kind == PyUnicode_1BYTE_KIND) {
        const Py_UCS1 *p = static_cast<const Py_UCS1 *>(data);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = p[i];
            if (c - U'0' < 10u) {
                out.push(c);
            } else {
                all = false;
                if (is_digit_char(c)) out.push(sup::folded_digit(c));
            }
        }
        return all;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c - '0' < 10u) {
            out.push(c);
        } else {
            all = false;
            if (is_digit_char(c)) out.push(sup::folded_digit(c));
        }
    }
    return all;
}

py::object make_str(const char32_t *p, size_t n) {
    Py_UCS4 maxc = 0;
    for (size_t i = 0; i < n; ++i) maxc = std::max<Py_UCS4>(maxc, p[i]);
    PyObject *s = sup::check(PyUnicode_New(static_cast<Py_ssize_t>(n), maxc));
    int kind = PyUnicode_KIND(s);
    void *data = PyUnicode_DATA(s);
    if (kind == PyUnicode_1BYTE_KIND) {
        Py_UCS1 *d = static_cast<Py_UCS1 *>(data);
        for (size_t i = 0; i < n; ++i) d[i] = static_cast<Py_UCS1>(p[i]);
    } else if (kind == PyUnicode_2BYTE_KIND) {
        Py_UCS2 *d = static_cast<Py_UCS2 *>(data);
        for (size_t i = 0; i < n; ++i) d[i] = static_cast<Py_UCS2>(p[i]);
    } else {
        Py_UCS4 *d = static_cast<Py_UCS4 *>(data);
        for (size_t i = 0; i < n; ++i) d[i] = p[i];
    }
    return py::reinterpret_steal<py::object>(s);
}

// Index of the first character after leading white space (str.strip's).
Py_ssize_t lead_space(PyObject *s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t i = 0;
    while (i < n && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) ++i;
    return i;
}

// `normalize_country_code`: digit text less its leading ASCII zeros.
void country_code(py::handle value, Buf &out) {
    py::str text = sup::str_or_empty(value);
    Buf digits;
    collect_digits(text.ptr(), digits);
    size_t i = 0;
    while (i < digits.size() && digits[i] == U'0') ++i;
    out.append(digits.data() + i, digits.size() - i);
}

bool starts_with(const char32_t *s, size_t n, const Buf &prefix) {
    return n >= prefix.size() && std::equal(prefix.data(), prefix.data() + prefix.size(), s);
}

// The phone key as (country code or nothing) + digits[off:].
struct Canonical {
    bool with_cc;
    size_t off;
};

Canonical canonical_of(const Buf &d, const Buf &cc, bool explicit_plus) {
    bool explicit_00 = d.size() >= 2 && d[0] == U'0' && d[1] == U'0';
    if (cc.empty() || explicit_plus || explicit_00) return {false, explicit_00 ? 2u : 0u};
    if (starts_with(d.data(), d.size(), cc)) return {false, 0};
    if (d[0] == U'0') {
        size_t off = 0;
        while (off < d.size() && d[off] == U'0') ++off;
        return {true, off};
    }
    if (d.size() > 11) return {false, 0};
    return {true, 0};
}

// A phone as typed: its visible text, the start of its stripped form, its digits.
struct Phone {
    py::str text;
    Py_ssize_t lo = 0;
    Buf digits;
    explicit Phone(py::handle phone)
        : text(py::reinterpret_steal<py::str>(sup::visible_text(sup::str_or_empty(phone)).release())) {
        collect_digits(text.ptr(), digits);
        if (!digits.empty()) lo = lead_space(text.ptr());
    }
    bool explicit_plus() const { return PyUnicode_READ_CHAR(text.ptr(), lo) == '+'; }
};

py::object normalize_digits(py::handle value) {
    py::str text = sup::str_or_empty(value);
    Buf digits;
    if (collect_digits(text.ptr(), digits) && PyUnicode_CheckExact(text.ptr())) return text;
    return make_str(digits.data(), digits.size());
}

py::object normalize_country_code(py::handle value) {
    Buf cc;
    country_code(value, cc);
    return make_str(cc.data(), cc.size());
}

py::object normalize_phone_key(py::handle phone, py::handle default_country_code) {
    Phone p(phone);
    if (p.digits.empty()) return sup::casefold(sup::strip(p.text));
    Buf cc;
    country_code(default_country_code, cc);
    Canonical c = canonical_of(p.digits, cc, p.explicit_plus());
    Buf key;
    if (c.with_cc) key.append(cc.data(), cc.size());
    key.append(p.digits.data() + c.off, p.digits.size() - c.off);
    return make_str(key.data(), key.size());
}

py::object equivalent_phone_digit_keys(py::handle phone, py::handle default_country_code) {
    Phone p(phone);
    const Buf &d = p.digits;
    if (d.empty()) return py::tuple();
    Buf cc;
    country_code(default_country_code, cc);
    Canonical c = canonical_of(d, cc, p.explicit_plus());

    // All keys side by side in one buffer, as (start, length) spans.
    Buf arena;
    arena.reserve(7 * (d.size() + cc.size() + 2));
    struct Span {
        size_t off, len;
    };
    std::array<Span, 7> keys;
    size_t count = 0;
    auto begin = [&] { return arena.size(); };
    auto end = [&](size_t start) { keys[count++] = {start, arena.size() - start}; };

    size_t k = begin();
    arena.append(d.data(), d.size());
    end(k);

    size_t canon_start = begin();
    if (c.with_cc) arena.append(cc.data(), cc.size());
    arena.append(d.data() + c.off, d.size() - c.off);
    end(canon_start);
    size_t canon_len = arena.size() - canon_start;

    if (d.size() > 2 && d[0] == U'0' && d[1] == U'0') {
        k = begin();
        arena.append(d.data() + 2, d.size() - 2);
        end(k);
    }

    if (!cc.empty() && starts_with(arena.data() + canon_start, canon_len, cc)) {
        size_t s = canon_start + cc.size(), e = canon_start + canon_len;
        while (s < e && arena[s] == U'0') ++s;
        if (s < e) {
            // copy the subscriber out first: appending may move the arena
            Buf sub;
            sub.append(arena.data() + s, e - s);
            const char32_t zero[] = {U'0', U'0'};
            k = begin();
            arena.append(sub.data(), sub.size());
            end(k);
            k = begin();
            arena.append(zero, 1);
            arena.append(sub.data(), sub.size());
            end(k);
            k = begin();
            arena.append(cc.data(), cc.size());
            arena.append(sub.data(), sub.size());
            end(k);
            k = begin();
            arena.append(zero, 2);
            arena.append(cc.data(), cc.size());
            arena.append(sub.data(), sub.size());
            end(k);
        }
    }

    const char32_t *base = arena.data();
    auto less = [base](const Span &a, const Span &b) {
        return std::lexicographical_compare(base + a.off, base + a.off + a.len, base + b.off, base + b.off + b.len);
    };
    auto same = [base](const Span &a, const Span &b) {
        return a.len == b.len && std::equal(base + a.off, base + a.off + a.len, base + b.off);
    };
    for (size_t i = 1; i < count; ++i)  // at most seven keys
        for (size_t j = i; j > 0 && less(keys[j], keys[j - 1]); --j) std::swap(keys[j], keys[j - 1]);

    PyObject *out = sup::check(PyTuple_New(static_cast<Py_ssize_t>(count)));
    py::object result = py::reinterpret_steal<py::object>(out);
    Py_ssize_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        if (keys[i].len == 0) continue;
        if (i > 0 && same(keys[i], keys[i - 1])) continue;
        PyTuple_SET_ITEM(out, n++, make_str(base + keys[i].off, keys[i].len).release().ptr());
    }
    if (static_cast<size_t>(n) != count) {
        py::object shorter = sup::steal(PyTuple_GetSlice(out, 0, n));
        return shorter;
    }
    return result;
}

}  // namespace

SUP_MODULE(dialnorm, "Canonical phone keys and their equivalents.") {
    sup::def(m, "normalize_digits(value)", &normalize_digits,
             "Returns the decimal digits of str(value) ('' for None) as ASCII digits, every other\n"
             "character dropped; digits of other scripts (Arabic-Indic and the like) are folded to\n"
             "0-9. Raises only what str(value) raises.");
    sup::def(m, "normalize_country_code(value)", &normalize_country_code,
             "Returns the digits of a country code such as '+20' or '0020' without leading zeros\n"
             "('20'); '' for None or a value without digits. Raises only what str(value) raises.");
    sup::def(m, "normalize_phone_key(phone, default_country_code='')", &normalize_phone_key,
             "Returns the canonical key of a phone number: its digits with the default country code\n"
             "put in front of a local number (its leading zeros dropped), a '00' prefix dropped, and a\n"
             "number written with '+' or already starting with the code kept as it is. A phone\n"
             "without digits gives its trimmed, casefolded text. Raises only what str() raises.");
    sup::def(m, "equivalent_phone_digit_keys(phone, default_country_code='')", &equivalent_phone_digit_keys,
             "Returns the sorted tuple of distinct digit keys under which the same phone may have been\n"
             "stored: its digits as written, its canonical key, without a '00' prefix and, when the\n"
             "key starts with the country code, the national number bare, with one leading zero, with\n"
             "the code and with '00' and the code. Empty for a phone without digits. Raises only what\n"
             "str() raises.");
}
