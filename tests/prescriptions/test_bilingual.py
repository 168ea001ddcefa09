import unicodedata
import pytest

from app import dosagepad as dp

T = dp.translate_instruction_text
AR = "قرص ٣ مرات يوميًا\n\n  بعد الأكل"
AR_NORM = "قرص 3 مرات يوميًا\nبعد الأكل"
EN_OF_AR = "1 tablet 3 times daily\nafter meals"
EN = "Apply gel  twice daily\r\n\nfor 5 days"
EN_NORM = "Apply gel twice daily\nfor 5 days"
AR_OF_EN = "يوضع جل مرتين يوميًا\nلمدة 5 أيام"


@pytest.mark.parametrize("ar,en,expected", [
    (None, None, ("", "")),
    (" \n ", "\t", ("", "")),
    (AR, None, (AR_NORM, EN_OF_AR)),
    (None, EN, (AR_OF_EN, EN_NORM)),
    (AR, EN, (AR_NORM, EN_NORM)),
    # a written field is the doctor's text, whatever its script: kept as written, never rebuilt
    (AR, "بعد الأكل", (AR_NORM, "بعد الأكل")),
    (AR, "after meals، twice", (AR_NORM, "after meals، twice")),
    # English field in Arabic script and no Arabic field: kept, and the Arabic translated from it
    (None, " بعد  الأكل ", ("بعد الأكل", "بعد الأكل")),
    # Latin letters in the Arabic field: kept beside a written English field ...
    ("Brandex بعد الأكل", EN, ("Brandex بعد الأكل", EN_NORM)),
    # ... and, with no English field, only the English is filled
    ("Brandex بعد الأكل", None, ("Brandex بعد الأكل", "Brandex after meals")),
    # a figure after a Latin word may be a count or a strength: both fields keep the doctor's text
    ("Brandex 500 قرص بعد الأكل", None, ("Brandex 500 قرص بعد الأكل", "Brandex 500 قرص بعد الأكل")),
    ("Augmentin 2 قرص كل 12 ساعة", "", ("Augmentin 2 قرص كل 12 ساعة", "Augmentin 2 قرص كل 12 ساعة")),
    # an unknown word before the dose word: the line stays as it came in both fields
    ("Brandex قرص بعد الأكل", None, ("Brandex قرص بعد الأكل", "Brandex قرص بعد الأكل")),
])
def test_ensure_bilingual_instruction_text(ar, en, expected):
    assert dp.ensure_bilingual_instruction_text(ar, en) == expected


def test_translations_are_the_translators():
    assert EN_OF_AR == T(AR_NORM, "en", "ar") and AR_OF_EN == T(EN_NORM, "ar", "en")


@pytest.mark.parametrize("ar,en,preferred,expected", [
    (AR, EN, " EN ", EN_NORM),
    (AR, EN, "en", EN_NORM),
    (AR, EN, "fr", AR_NORM),
    (AR, EN, "", AR_NORM),
    (AR, EN, None, AR_NORM),
    (AR, None, "en", EN_OF_AR),
    (None, EN, "ar", AR_OF_EN),
    (None, None, "en", ""),
    (None, None, "ar", ""),
])
def test_resolve_instruction_text(ar, en, preferred, expected):
    assert dp.resolve_instruction_text(ar, en, preferred) == expected


def test_fields_are_required():
    with pytest.raises(TypeError):
        dp.ensure_bilingual_instruction_text("x")
    with pytest.raises(TypeError):
        dp.resolve_instruction_text("x", "y")


# format characters, tatweel, a mark on no letter, the default-ignorables (Hangul
# filler, variation selector, grapheme joiner, a tag) and blanks between them
@pytest.mark.parametrize("invisible", ["\u200f", "\u200e\u2066", "\u00ad", "\ufeff\n\u200b", "\u0640", " \u064b",
                                       "\u3164", "\ufe0f\u034f", "\U000e0041\u3000", "\u2800", "\u2800\u00a0\u2800",
                                       "\x01\x7f", "\u115f\u1160\uffa0"])
def test_a_field_of_invisible_characters_counts_as_empty(invisible):
    assert dp.ensure_bilingual_instruction_text("قرص", invisible) == ("قرص", "1 tablet")
    assert dp.ensure_bilingual_instruction_text(invisible, "twice daily") == ("مرتين يوميًا", "twice daily")
    assert dp.resolve_instruction_text("قرص", invisible, "en") == "1 tablet"
    assert dp.resolve_instruction_text(invisible, "twice daily", "ar") == "مرتين يوميًا"


# Every character the interpreter takes for a blank (str.isspace) or for
# nothing to print among the separators, controls and format characters.
NOTHING = [chr(c) for c in range(0x110000)
           if chr(c).isspace() or (not chr(c).isprintable()
                                   and unicodedata.category(chr(c)) in ("Cc", "Cf", "Zs", "Zl", "Zp"))]


def test_every_blank_of_the_interpreter_counts_as_empty():
    for ch in NOTHING + ["\u2800"]:
        if ch == "\n":
            continue
        assert dp.ensure_bilingual_instruction_text("قرص", f"{ch}{ch}") == ("قرص", "1 tablet"), hex(ord(ch))
