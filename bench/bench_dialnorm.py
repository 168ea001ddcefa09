"""dialnorm.equivalent_phone_digit_keys over 100k mixed phones, against a
plain Python rendition of the same function.

    PYTHONPATH=build/python:host /usr/bin/python3 bench/bench_dialnorm.py
"""

import random
import sys
import time
import unicodedata
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
for extra in (ROOT / "build" / "python", ROOT / "host"):
    if str(extra) not in sys.path:
        sys.path.append(str(extra))

from app import dialnorm  # noqa: E402
from benchlib import report  # noqa: E402


# ---- plain Python rendition -------------------------------------------------

# default-ignorable code points outside category Cf
_IGNORABLE = {0x034F, 0x115F, 0x1160, 0x17B4, 0x17B5, *range(0x180B, 0x1810), 0x2065, 0x3164, *range(0xFE00, 0xFE10),
              0xFFA0, *range(0xFFF0, 0xFFF9), *range(0x13439, 0x13440), *range(0xE0000, 0xE1000)}


def py_visible(text):
    return "".join(ch for ch in text if ch < "\xad" or not (unicodedata.category(ch) == "Cf" or ord(ch) in _IGNORABLE))


def py_normalize_digits(value):
    return "".join(str(unicodedata.digit(ch)) for ch in str(value or "") if ch.isdigit())


def py_normalize_country_code(value):
    return py_normalize_digits(value).lstrip("0")


def py_normalize_phone_key(phone, default_country_code=""):
    raw = py_visible(str(phone or "")).strip()
    digits = py_normalize_digits(raw)
    if not digits:
        return raw.casefold()
    country_code = py_normalize_country_code(default_country_code)
    explicit_plus = raw.startswith("+")
    explicit_00 = digits.startswith("00")
    if explicit_00:
        digits = digits[2:]
    if not country_code or explicit_plus:
        return digits
    if explicit_00:
        return digits
    if digits.startswith(country_code):
        return digits
    if digits.startswith("0"):
        return country_code + digits.lstrip("0")
    if len(digits) > 11:
        return digits
    return country_code + digits


def py_equivalent_phone_digit_keys(phone, default_country_code=""):
    raw = py_visible(str(phone or "")).strip()
    raw_digits = py_normalize_digits(raw)
    if not raw_digits:
        return ()
    country_code = py_normalize_country_code(default_country_code)
    canonical = py_normalize_phone_key(raw, country_code)
    keys = {raw_digits, canonical}
    if raw_digits.startswith("00") and len(raw_digits) > 2:
        keys.add(raw_digits[2:])
    if country_code and canonical.startswith(country_code):
        subscriber = canonical[len(country_code):].lstrip("0")
        if subscriber:
            keys.update((subscriber, "0" + subscriber, country_code + subscriber,
                         "00" + country_code + subscriber))
    keys.discard("")
    return tuple(sorted(keys))


# ---- inputs -----------------------------------------------------------------

ARABIC = str.maketrans("0123456789", "٠١٢٣٤٥٦٧٨٩")
PERSIAN = str.maketrans("0123456789", "۰۱۲۳۴۵۶۷۸۹")


def phones(n, seed=20):
    rnd = random.Random(seed)

    def sub(k=10):
        return "".join(rnd.choice("0123456789") for _ in range(k))

    forms = [
        lambda: "01" + sub(9),                                  # national, trunk zero
        lambda: "+20 " + sub(3) + " " + sub(3) + " " + sub(4),  # international, +
        lambda: "0020" + sub(10),                               # international, 00
        lambda: "(0" + sub(3) + ") " + sub(3) + "-" + sub(4),   # spaced
        lambda: ("01" + sub(9)).translate(ARABIC),              # Arabic-Indic
        lambda: "\u200e+" + ("20" + sub(10)).translate(PERSIAN) + "\u200f",  # Persian, bidi marks
        lambda: sub(rnd.randint(1, 4)),                         # short
        lambda: rnd.choice(["N/A", "none", " Unknown ", "-", "Straße"]),  # digit-free
        lambda: "+966 " + sub(9),
        lambda: sub(12),
    ]
    return [rnd.choice(forms)() for _ in range(n)]


def best_of(fn, data, cc, runs=5):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        for p in data:
            fn(p, cc)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    data = phones(100_000)
    mismatches = sum(dialnorm.equivalent_phone_digit_keys(p, "20") != py_equivalent_phone_digit_keys(p, "20")
                     for p in data)
    if mismatches:
        raise SystemExit(f"renditions disagree on {mismatches} phones")
    ours = best_of(dialnorm.equivalent_phone_digit_keys, data, "20")
    plain = best_of(py_equivalent_phone_digit_keys, data, "20")
    report("equivalent_phone_digit_keys, 100k mixed phones", ours, plain, goal=1.0)


if __name__ == "__main__":
    main()
