import inspect
import random
import sys
import unicodedata

import pytest

from app import dialnorm
from app.dialnorm import (
    equivalent_phone_digit_keys,
    normalize_country_code,
    normalize_digits,
    normalize_phone_key,
)

FOUR = ("00201234567890", "01234567890", "1234567890", "201234567890")
AR = "٠١٢٣٤٥٦٧٨٩٠"  # eleven Arabic-Indic digits
FW = "０１２３４５６７８９０"  # eleven full-width digits
LONG = "7" * 70

# phone, country code, phone key, equivalent keys
WORKED = [
    ("01234567890", "20", "201234567890", FOUR),
    ("+20 123 456 7890", "20", "201234567890", FOUR),
    ("00201234567890", "20", "201234567890", FOUR),
    ("201234567890", "20", "201234567890", FOUR),
    ("1234567890", "20", "201234567890", FOUR),
    ("(0123) 456-7890", "20", "201234567890", FOUR),
    ("+20 123 456 7890", "+20", "201234567890", FOUR),
    ("+20 123 456 7890", "0020", "201234567890", FOUR),
    ("123", "20", "20123", ("0020123", "0123", "123", "20123")),
    ("0", "20", "20", ("0", "20")),
    ("00", "20", "", ("00",)),
    ("2012345678", "20", "2012345678", ("002012345678", "012345678", "12345678", "2012345678")),
    ("12345678901", "20", "2012345678901",
     ("002012345678901", "012345678901", "12345678901", "2012345678901")),
    ("012345678901", "20", "2012345678901",
     ("002012345678901", "012345678901", "12345678901", "2012345678901")),
    ("123456789012", "20", "123456789012", ("123456789012",)),
    ("966123456789", "20", "966123456789", ("966123456789",)),
    ("+966 12 345 6789", "20", "966123456789", ("966123456789",)),
    ("00966123456789", "20", "966123456789", ("00966123456789", "966123456789")),
    ("0001234567890", "20", "01234567890", ("0001234567890", "01234567890")),
    ("+0201234567890", "20", "0201234567890", ("0201234567890",)),
    ("01234567890", "", "01234567890", ("01234567890",)),
    ("01234567890", "0", "01234567890", ("01234567890",)),
    ("01234567890", "00", "01234567890", ("01234567890",)),
    ("00201234567890", "", "201234567890", ("00201234567890", "201234567890")),
    (AR, "20", "201234567890", FOUR),  # digits of every script read as their values
    (12345, "20", "2012345", ("002012345", "012345", "12345", "2012345")),
    ("N/A", "20", "n/a", ()),
    ("+", "20", "+", ()),
    ("", "20", "", ()),
    (None, "20", "", ()),
    (0, "20", "", ()),
    # beyond the worked table
    (" \t+20 123 456 7890\n", 20, "201234567890", FOUR),  # + counts after the strip; integer country code
    ("(+20) 123 456 7890", "20", "201234567890", FOUR),     # + behind a bracket is no prefix
    ("  STRASSE  ", "20", "strasse", ()),
    ("  Straße ", "20", "strasse", ()),                    # full case folding
    ("\u2003\u3000tel\u00a0", "20", "tel", ()),           # Unicode white space
    (FW, "20", "201234567890", FOUR),                      # full-width digits
    ("01234567890", "٢٠", "201234567890", FOUR),           # country code in Arabic-Indic digits
    ("٠١٢٣4567890", "20", "201234567890", FOUR),           # mixed scripts
    ("x²1", "20", "2021", ("002021", "021", "2021", "21")),  # superscript two is the digit 2
    ("\u200e+44 20 7946 0958\u200f", "20", "442079460958", ("442079460958",)),  # bidi marks are dropped
    ("\u2066\ufeff0123\u200b456\u20697890", "20", "201234567890", FOUR),  # isolates, BOM, zero width
    ("\u200fN/A\u061c", "20", "n/a", ()),
    ("½ Ⅻ", "20", "½ ⅻ", ()),                              # numeric, no digit characters
    ("0" * 60 + "5", "20", "0" * 58 + "5", ("0" * 60 + "5", "0" * 58 + "5")),  # only two zeros go
    ("0" + LONG, "20", "20" + LONG, ("0020" + LONG, "0" + LONG, "20" + LONG, LONG)),
    ("9" * 100, "20", "9" * 100, ("9" * 100,)),
    ("+𝟎𝟏𝟐", "20", "012", ("012",)),                       # astral digits
]


@pytest.mark.parametrize("phone, cc, key, equivalents", WORKED)
def test_phone_key_and_equivalents(phone, cc, key, equivalents):
    assert normalize_phone_key(phone, cc) == key
    assert equivalent_phone_digit_keys(phone, cc) == equivalents
    assert equivalent_phone_digit_keys(phone=phone, default_country_code=cc) == equivalents


def test_equivalents_are_a_sorted_tuple_of_exact_str():
    keys = equivalent_phone_digit_keys("0" + AR[1:] + "123", "20")
    assert type(keys) is tuple and keys == tuple(sorted(set(keys)))
    assert all(type(k) is str and k for k in keys)
    assert "201234567890123" in keys


def test_default_country_code_is_empty():
    assert inspect.signature(normalize_phone_key).parameters["default_country_code"].default == ""
    assert normalize_phone_key("01234567890") == "01234567890"
    assert equivalent_phone_digit_keys("00201234567890") == ("00201234567890", "201234567890")


def test_digit_characters_are_those_of_str_isdigit():
    every = "".join(map(chr, range(sys.maxunicode + 1)))
    assert normalize_digits(every) == "".join(str(unicodedata.digit(c)) for c in every if c.isdigit())


@pytest.mark.parametrize("value, digits, cc", [
    ("+20", "20", "20"),
    (" 0020 ", "0020", "20"),
    (20, "20", "20"),
    ("0", "0", ""),
    ("00", "00", ""),
    ("", "", ""),
    (None, "", ""),
    (0, "", ""),
    (False, "", ""),
    ("a٠٢b", "02", "2"),   # an Arabic-Indic zero is a zero
    (12.5, "125", "125"),
])
def test_normalize_digits_and_country_code(value, digits, cc):
    assert normalize_digits(value) == digits
    assert normalize_country_code(value) == cc


def test_text_conversion_of_other_objects():
    class Phone:
        def __str__(self):
            return "+44 20 7946 0958"

    assert normalize_phone_key(Phone(), "20") == "442079460958"

    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        normalize_phone_key(Broken())
    # the country code is only converted for a phone with digits
    assert normalize_phone_key("n/a", Broken()) == "n/a"
    assert equivalent_phone_digit_keys("n/a", Broken()) == ()


@pytest.mark.parametrize("call", [
    lambda: normalize_digits(),
    lambda: normalize_digits("1", "2"),
    lambda: normalize_country_code(val="1"),
    lambda: normalize_phone_key(),
    lambda: normalize_phone_key("1", "2", "3"),
    lambda: equivalent_phone_digit_keys("1", country="20"),
    lambda: equivalent_phone_digit_keys("1", "20", phone="1"),
])
def test_wrong_calls_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_signatures():
    sig = {name: str(inspect.signature(getattr(dialnorm, name))) for name in (
        "normalize_digits", "normalize_country_code", "normalize_phone_key", "equivalent_phone_digit_keys")}
    assert sig == {
        "normalize_digits": "(value)",
        "normalize_country_code": "(value)",
        "normalize_phone_key": "(phone, default_country_code='')",
        "equivalent_phone_digit_keys": "(phone, default_country_code='')",
    }


# ---- digits of every script and invisible format characters

ZEROS = [c for c in map(chr, range(sys.maxunicode + 1)) if unicodedata.category(c) == "Nd" and unicodedata.digit(c) == 0]
FORMAT = [c for c in map(chr, range(sys.maxunicode + 1)) if unicodedata.category(c) == "Cf"] + ["\u3164", "\u034f",
                                                                                               "\ufe0f", "\u115f"]
# Default-ignorable code points outside category Cf (DerivedCoreProperties.txt)
IGNORABLE_NOT_CF = {0x034F, 0x115F, 0x1160, 0x17B4, 0x17B5, *range(0x180B, 0x180E), 0x180F, 0x3164,
                    *range(0xFE00, 0xFE10), 0xFFA0, *range(0xE0100, 0xE01F0)}


def _typed(rng, ascii_text):
    """The text with each digit in a script drawn anew and format characters strewn anywhere."""
    out = []
    for ch in ascii_text:
        for _ in range(rng.choice((0, 0, 0, 1, 2))):
            out.append(rng.choice(FORMAT))
        out.append(chr(ord(rng.choice(ZEROS)) + int(ch)) if ch.isdigit() else ch)
    if rng.random() < 0.5:
        out.append(rng.choice(FORMAT))
    return "".join(out)


def test_every_script_and_format_character_gives_the_ascii_key():
    assert len(ZEROS) > 60  # every decimal-digit script of the interpreter's database
    rng = random.Random(82)
    forms = ("0{s}", "+20 {s}", "0020{s}", "20{s}", "{s}", "(0{a}) {b}", "+966 {s}", "+44{s}", "00{s}")
    for _ in range(3000):
        subscriber = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 12)))
        ascii_phone = rng.choice(forms).format(s=subscriber, a=subscriber[:3], b=subscriber[3:])
        cc = rng.choice(("20", "+20", "966", ""))
        typed = _typed(rng, ascii_phone)
        assert normalize_phone_key(typed, _typed(rng, cc)) == normalize_phone_key(ascii_phone, cc), typed
        assert equivalent_phone_digit_keys(typed, cc) == equivalent_phone_digit_keys(ascii_phone, cc), typed
        assert all(k.isascii() for k in equivalent_phone_digit_keys(typed, cc))


def test_the_invisible_characters_are_format_controls_and_default_ignorables():
    dropped = set()
    for code in range(sys.maxunicode + 1):
        c = chr(code)
        if 0xD800 <= code <= 0xDFFF or c.isspace() or c.isdigit() or c == "+":
            continue
        if normalize_phone_key(c + "+4420", "20") == "4420":  # dropped: the "+" still leads
            dropped.add(code)
    cf = {ord(c) for c in FORMAT if unicodedata.category(c) == "Cf"}
    assert cf <= dropped
    extra = dropped - cf
    assert {c for c in extra if unicodedata.category(chr(c)) != "Cn"} == IGNORABLE_NOT_CF
    # the only unassigned ones are reserved default-ignorables
    assert all(0x2065 == c or 0xFFF0 <= c <= 0xFFF8 or 0xE0000 <= c <= 0xE0FFF or 0x13439 <= c <= 0x1343F
               for c in extra if unicodedata.category(chr(c)) == "Cn")
