import pytest

from app import dosagepad as dp

AR_DIGITS = "٠١٢٣٤٥٦٧٨٩"
WHITE = "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
NOT_WHITE = "\u200b\u200c\u200d\u200e\u200f\u061c\ufeff"


@pytest.mark.parametrize("value,arabic,latin", [
    (None, False, False),
    ("", False, False),
    ("٣", True, False),
    ("\u060c", True, False),   # Arabic comma
    ("\u061b", True, False),   # Arabic semicolon
    ("\u061f", True, False),   # Arabic question mark
    ("\u0640", True, False),   # tatweel
    ("\u064b", True, False),   # vowel sign
    ("\u06f5", True, False),   # Persian digit
    ("\ufb50", False, False),  # presentation forms
    ("\ufdff", False, False),
    ("\ufe70", False, False),
    ("\u0750", False, False),  # Arabic Supplement
    ("é", False, False),
    ("123", False, False),
    ("x", False, True),
    ("قرص x", True, True),
    (5, False, False),
])
def test_letter_tests(value, arabic, latin):
    assert dp.contains_arabic_letters(value) is arabic
    assert dp.contains_latin_letters(value) is latin


@pytest.mark.parametrize("value,expected", [
    (None, ""),
    ("", ""),
    (AR_DIGITS, "0123456789"),
    ("١٢\u066b٥", "12\u066b5"),          # the decimal separator stays
    ("\u06f1\u06f2", "\u06f1\u06f2"),    # Persian digits stay
    ("٣ مرة", "3 مرة"),
    ("3", "3"),
    (12, "12"),
])
def test_digits(value, expected):
    assert dp.latinize_digits(value) == expected
    assert dp.arabize_digits(value) == expected


@pytest.mark.parametrize("value,one_line,lines", [
    (None, "", ""),
    ("", "", ""),
    ("  Brandex\t500\xa0mg  ", "Brandex 500 mg", "Brandex 500 mg"),
    ("a\u200bb c", "a\u200bb c", "a\u200bb c"),
    ("line one\r\nline two", "line one line two", "line one\nline two"),
    ("\n\n x \n\n\ty\n", "x y", "x\ny"),
    ("\n \n  \n", "", ""),
    ("a\u2028b", "a b", "a b"),
    # a lone carriage return is a blank in both modes: deleting it would join two figures
    ("a\rb", "a b", "a b"),
    ("لمدة 5\r10 مل", "لمدة 5 10 مل", "لمدة 5 10 مل"),
    ("a \r b", "a b", "a b"),
    ("٣\n٤", "3 4", "3\n4"),
    ("x" + WHITE + "y", "x y", "x\ny"),
    ("x" + NOT_WHITE + "y", "x" + NOT_WHITE + "y", "x" + NOT_WHITE + "y"),
    (7.5, "7.5", "7.5"),
])
def test_normalize_spaces(value, one_line, lines):
    assert dp.normalize_spaces(value) == one_line
    assert dp.normalize_spaces(value, allow_newlines=True) == lines


def test_white_space_is_the_interpreters():
    every = "".join(map(chr, range(0x3001)))
    assert "".join(ch for ch in every if ch.isspace()) == WHITE
    text = "a" + WHITE.replace("\n", "") + "b"
    assert dp.normalize_spaces(text, allow_newlines=True) == "a b"


def test_constants():
    assert dp._ARABIC_TEXT_RE.pattern == "[\u0600-\u06FF]" and dp._ARABIC_TEXT_RE.flags == 32
    assert dp._LATIN_TEXT_RE.pattern == "[A-Za-z]"
    assert "".join(AR_DIGITS).translate(dp._ARABIC_TO_LATIN_DIGITS) == "0123456789"
    with pytest.raises(TypeError):
        dp.normalize_spaces("x", True)
